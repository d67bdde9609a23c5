/* The core allocator of the power framework: the system heap. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A block from the system heap, or null. */
void *core_malloc(size_t size);
/* Gives a block back; null is ignored. */
void core_free(void *ptr);

#ifdef __cplusplus
}
#endif
