/*
 * A guarded allocator over the system heap with optional size-class
 * caching.
 *
 * Every block carries 16 bytes around the caller's data: a head guard, its
 * size class, the requested size, and after the data (rounded up to a
 * multiple of 4) a tail guard. Freeing a block whose guards were overwritten
 * is a fatal error. The data is 4-byte aligned.
 *
 * While caching is on (enabled more often than disabled) a block of a size
 * class is taken at the class's size and goes back onto the class's free
 * list when freed, to serve the next request of that class: classes are 32
 * bytes apart up to 1024 and 1024 bytes apart up to 65536.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEMUTILS_HEAD_GUARD 0xABCDEF01u
#define MEMUTILS_TAIL_GUARD 0x10FEDCBAu
#define MEMUTILS_OVERHEAD 16u
#define MEMUTILS_CLASS_COUNT 95
#define MEMUTILS_CLASS_NONE (-1)       /* taken while caching was off */
#define MEMUTILS_CLASS_NO_CACHE (-2)   /* never cached: no class, or drained */

/* The caller's data, or null when the heap has none. A null file tags the
 * block with this allocator's own position (memutils_new; memutils_free is
 * memutils_delete). */
void *memutils_alloc(size_t size, const char *file, uint32_t line);
/* Null is ignored; overwritten guards are fatal. */
void memutils_free(void *ptr);
void memutils_enable_caching(void);   /* memutils_pool_begin */
/* Back to off: every cached block returns to the system heap
 * (memutils_pool_end). */
void memutils_disable_caching(void);
void memutils_report(void);

/* The class of a size (MEMUTILS_CLASS_NO_CACHE for 0 and from 65536 on) and
 * a class's block size. */
int32_t memutils_size_class(size_t size);
uint32_t memutils_class_block_size(int32_t size_class);
/* Blocks waiting on the free lists. */
uint32_t memutils_cached_blocks(void);
/* For tests that run several kernels in one process: forgets the lists,
 * the counter and the lock of an earlier one. */
void memutils_testing_forget(void);

#ifdef __cplusplus
}
#endif
