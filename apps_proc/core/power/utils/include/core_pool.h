/*
 * CorePool: fixed-size elements handed out in constant time from blocks that
 * the pool owns. A pool only grows; elements never go back to the heap.
 *
 * Each block starts with a header {next block, block size} followed by the
 * elements back to back at the element size. The first word of a free
 * element links it to the next free one, so an element is at least one
 * pointer wide. Argument errors are fatal; only core_pool_alloc reports
 * failure (null).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CorePoolConfig {
    uint32_t element_size;   /* bytes; raised to the size of the free link */
    uint32_t initial_count;  /* elements of the first block; 0: none until needed */
    uint32_t growth_count;   /* elements per growth block; 0: never grows */
} CorePoolConfig;

/* Usually static; core_pool_init fills every field. */
typedef struct CorePool {
    void *blocks;                   /* list of owned blocks */
    uint32_t growth_block_size;     /* bytes of one growth block, 0 when fixed */
    uint32_t block_count;
    void *free_list;
    uint32_t element_size;
    uint32_t element_count;         /* elements carved so far */
    void *(*allocator)(size_t size);
    CoreMutex *lock;                /* kind 0 */
} CorePool;

/* Fatal for a null pool or configuration, or when the first block cannot be
 * had. */
void core_pool_init(CorePool *pool, const CorePoolConfig *config);
/* An element (with whatever it held), or null when none is free and the
 * pool cannot grow. */
void *core_pool_alloc(CorePool *pool);
/* Fatal for a null pool or element. */
void core_pool_free(CorePool *pool, void *element);

#ifdef __cplusplus
}
#endif
