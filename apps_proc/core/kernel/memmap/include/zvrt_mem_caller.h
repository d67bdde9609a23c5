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

#ifdef __cplusplus
}
#endif
