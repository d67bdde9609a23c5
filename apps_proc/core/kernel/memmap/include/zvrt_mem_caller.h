/*
 * Which module is calling: for services that hand a module objects by
 * token and must accept them back only from the same module.
 */
#pragma once

#include "zvrt_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 with the calling thread's module memory in *out for a module thread;
 * 0 for a kernel thread (or no thread), *out zeroed. */
int zvrt_caller_user_space(zvrt_user_space *out);

/* zvrt_user_range_host for a module that is not the caller, as
 * zvrt_caller_user_space gave it during one of its requests: for a service
 * that fills that module's memory later from a thread of its own. Null as
 * there, and when the module's address space is gone. */
void *zvrt_space_range_host(const zvrt_user_space *space, uint32_t va, uint32_t size);

#ifdef __cplusplus
}
#endif
