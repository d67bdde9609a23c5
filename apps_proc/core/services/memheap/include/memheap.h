/* The system heap. On the host the C library owns malloc/free, so the
 * firmware's system-heap calls carry a sys_ prefix. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *sys_malloc(size_t size);
void *sys_calloc(size_t count, size_t size);
void *sys_realloc(void *ptr, size_t size);
void sys_free(void *ptr);
void *sys_malloc_with_caller(size_t size, void *caller);

#ifdef __cplusplus
}
#endif
