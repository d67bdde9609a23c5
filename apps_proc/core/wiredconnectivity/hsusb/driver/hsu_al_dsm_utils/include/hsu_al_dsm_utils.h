/*
 * Packet-buffer helpers of the USB adaptation layers: the chain operations
 * the serial and network layers share, the one 2048-byte transmit bounce
 * buffer, the network receive pool, and the watch over the free-item levels
 * of the pools the layers read into (a starved pool that recovers restarts
 * the reads that waited for it).
 *
 * Misuse (a pool of item size 0, a split at a zero or impossible limit, an
 * item without data or already holding data in a fill, a bounce buffer given
 * back that is not the bounce buffer) is a fatal error.
 */
#pragma once

#include <stdint.h>

#include "dsm.h"
#include "dsm_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_AL_DSM_BOUNCE_SIZE 2048u
/* Received packets below this size move from large items to small ones. */
#define HSU_AL_DSM_COMPACT_THRESHOLD 10u

/* The watch table, the bounce buffer and its mutex (once; later calls do
 * nothing). Run by the USB start-up before the stack starts. */
void hsu_al_dsm_utils_init(void);

/* ---- chains ------------------------------------------------------------ */
uint32_t hsu_al_dsm_utils_chain_capacity(const dsm_item *chain);
uint32_t hsu_al_dsm_utils_chain_length(const dsm_item *chain);
/* ceil(bytes / item size) new empty items, or null (nothing kept) when the
 * pool runs out or bytes is 0. */
dsm_item *hsu_al_dsm_utils_new_chain(dsm_pool *pool, uint32_t bytes);
/* Copies the buffer into the chain's items in order: 1, or 0 when an
 * argument is missing or the chain is too small. */
int hsu_al_dsm_utils_fill_chain(const void *buffer, uint32_t length, dsm_item *chain);
/* Copies the chain's used bytes into the buffer: the byte count, 0 when
 * length is 0 or larger than the buffer. */
uint32_t hsu_al_dsm_utils_gather_chain(const dsm_item *chain, uint32_t length, void *buffer,
                                       uint32_t buffer_size);
dsm_item *hsu_al_dsm_utils_peek_queue(dsm_watermark *queue);
/* Splits *chain after the last whole item that ends at or before limit;
 * the rest goes to *tail (null when the chain stays whole). */
void hsu_al_dsm_utils_split_chain(dsm_pool *pool, dsm_item **chain, uint32_t length, dsm_item **tail,
                                  uint32_t limit);
/* Drops empty items; a large item holding fewer than threshold bytes is
 * copied into a small item (when one can be had) and freed. */
void hsu_al_dsm_utils_compact_chain(dsm_item **chain, uint32_t threshold);

/* ---- the bounce buffer ---------------------------------------------------- */
/* The buffer, or null while it is taken. */
void *hsu_al_dsm_utils_take_bounce(void);
void hsu_al_dsm_utils_give_bounce(void *buffer);
uint32_t hsu_al_dsm_utils_bounce_free(void);
/* The lowest free count seen. */
uint32_t hsu_al_dsm_utils_bounce_low_water(void);

/* ---- pool watch ------------------------------------------------------------ */
/* Pools of the table: the large-item pool; the first pool of 2048-byte items
 * registered (the diagnostic receive pool); the network receive pool.
 * Others are not watched. */
void hsu_al_dsm_utils_register_pool(dsm_pool *pool);
void hsu_al_dsm_utils_unregister_pool(dsm_pool *pool);
/* 1 while the pool is below its few level (0 for pools not watched). */
int hsu_al_dsm_utils_pool_low(const dsm_pool *pool);
/* Who restarts reads when a pool recovers (in the adaptation task, under
 * the giant lock): slot 0 the serial layer, slot 1 the network layer. */
typedef void (*hsu_al_dsm_restart_fn)(dsm_pool *pool);
#define HSU_AL_DSM_RESTART_SERIAL 0u
#define HSU_AL_DSM_RESTART_NETWORK 1u
void hsu_al_dsm_utils_set_restart(uint32_t slot, hsu_al_dsm_restart_fn fn);

/* The network receive pool (items of setting 17, count of setting 18, over
 * uncached memory), built on the first request; null when it cannot be. */
dsm_pool *hsu_al_dsm_utils_net_rx_pool(void);

#ifdef __cplusplus
}
#endif
