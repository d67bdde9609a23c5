/*
 * Packet-buffer pools: fixed-size items carved from one memory block, with
 * up to 25 memory levels that tell interested components when the pool runs
 * low (new callbacks) and recovers (free callbacks).
 *
 * Every call that takes or returns an item records the caller's source file
 * and line in it; the DSM_* macros of dsm.h pass them for you.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dsm_item;
struct dsm_pool;

#define DSM_POOL_COOKIE 0x7AB1E5E7u
#define DSM_HEADER_GUARD 0x4EAD4EADu
#define DSM_TRAILER_GUARD 0xF007F007u
/* Fill of a data area while its item is free. */
#define DSM_FREE_FILL 0xAAu

#define DSM_MEM_LEVEL_MAX 25
#define DSM_MEM_LEVEL_UNUSED (-2)
#define DSM_MEM_OP_NEW 0
#define DSM_MEM_OP_FREE 1

/* Largest item size; any larger request is cut to this. */
#define DSM_MAX_ITEM_SIZE 0xFFE0u

/* Called with the pool lock held; must not take from or return to the same pool. */
typedef void (*dsm_mem_event_cb)(struct dsm_pool *pool, int32_t level_id, int32_t op);
/* Called with the pool lock held each time an item goes back on the free stack. */
typedef void (*dsm_item_freed_cb)(void *arg, struct dsm_item *item);

typedef struct dsm_mem_level {
    int8_t level_id;                /* DSM_MEM_LEVEL_UNUSED while free */
    uint16_t threshold;             /* free-item count */
    dsm_mem_event_cb free_event_cb; /* free count climbed to the threshold */
    dsm_mem_event_cb new_event_cb;  /* free count fell below the threshold */
} dsm_mem_level;

typedef struct dsm_pool {
    uint32_t cookie;                /* DSM_POOL_COOKIE once initialised */
    uint8_t *item_array;            /* first item slot */
    struct dsm_item **free_stack;   /* one entry per item */
    uint16_t free_count;
    uint16_t item_count;
    uint16_t item_size;             /* multiple of 32; 0 for data-less items */
    uint16_t pad_size;
    uint16_t stats_min_free_count;  /* lowest free count seen */
    uint32_t empty_misses;          /* requests that found it empty, this episode */
    uint32_t last_episode_misses;   /* the same, for the last episode that ended */
    uint32_t empty_episodes;        /* times it ran empty */
    uint16_t free_count_init;
    uint16_t free_count_init_copy;
    int8_t mem_event_index;         /* highest level met, -1 for none */
    dsm_mem_level mem_levels[DSM_MEM_LEVEL_MAX];
    dsm_item_freed_cb item_freed_cb;
    void *item_freed_arg;
    struct dsm_pool *next;          /* every pool, newest first */
    uint32_t pool_id;               /* the creator's value */
    const char *file;
    uint32_t line;
    zvrt_mutex *lock;               /* from the system heap */
} dsm_pool;

/* Returns the item count. An already initialised pool is left alone. Fatal
 * when both item size and pad size are non-zero. */
uint16_t dsm_init_pool(dsm_pool *pool, uint8_t *block, uint32_t block_size, uint16_t item_size,
                       uint16_t pad_size, uint32_t creator_value, const char *file,
                       uint32_t line);
/* Level ids 0..24; fatal otherwise or when all 25 levels hold other ids. */
void dsm_reg_mem_event_level(dsm_pool *pool, int32_t level_id, uint16_t threshold);
/* op DSM_MEM_OP_NEW or DSM_MEM_OP_FREE; the level must be registered. */
void dsm_reg_mem_event_cb(dsm_pool *pool, int32_t level_id, int32_t op, dsm_mem_event_cb cb);
uint16_t dsm_get_mem_event_level(dsm_pool *pool, int32_t level_id);
/* Fatal while items are out or when the pool is unknown. */
void dsm_retire_pool(dsm_pool *pool);

/* Checks, fatal on any damage. dsm_item_check returns the room behind the
 * item's data pointer. */
uint32_t dsm_item_check(const struct dsm_item *item);
void dsm_packet_check(const struct dsm_item *packet);
void dsm_pool_check(const dsm_pool *pool);
void dsm_pool_check_items(dsm_pool *pool);
void dsm_check_all_pools(void);
/* The newest pool; the others follow through next. */
dsm_pool *dsm_pool_first(void);

#ifdef __cplusplus
}
#endif
