/*
 * Watermark queues: a byte-counted queue of packets between a producer and a
 * consumer. The owner is called back when the byte count crosses the low or
 * high watermark, when the queue becomes non-empty or empty, and on every
 * enqueue; packets beyond the don't-exceed count or the packet limit are
 * dropped and counted. Priority packets (DSM_HIGHEST) go ahead of others.
 *
 * The owner sets the callbacks directly in the record after
 * dsm_queue_init. They run with the queue's lock held, on the thread that
 * enqueues or dequeues.
 */
#pragma once

#include <stdint.h>

#include "dsm.h"
#include "queue.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DSM_WM_COOKIE 0x0FF51DE5u
#define DSM_WM_NO_PACKET_LIMIT 0xFFFFFFFFu

struct dsm_watermark;
typedef void (*dsm_wm_cb)(struct dsm_watermark *queue, void *data);
typedef void (*dsm_wm_drop_cb)(struct dsm_watermark *queue, dsm_item *packet);

typedef struct dsm_watermark {
    uint32_t low_mark;
    uint32_t high_mark;
    uint32_t dont_exceed;
    uint32_t packet_limit;          /* DSM_WM_NO_PACKET_LIMIT: none */
    uint32_t current_bytes;
    uint32_t highest_bytes;
    uint64_t total_bytes;           /* bytes ever accepted */
    uint32_t dne_drop_packets;
    uint32_t limit_drop_packets;
    uint32_t dne_drop_bytes;
    uint32_t limit_drop_bytes;
    dsm_wm_cb on_each_enqueue;
    void *on_each_enqueue_data;
    dsm_wm_cb on_low;
    void *on_low_data;
    dsm_wm_cb on_gone_empty;
    void *on_gone_empty_data;
    dsm_wm_cb on_non_empty;
    void *on_non_empty_data;
    dsm_wm_cb on_high;
    void *on_high_data;
    dsm_wm_drop_cb on_drop;         /* just before a packet is dropped */
    uint32_t low_items;             /* item marks, 0: bytes alone decide */
    uint32_t high_items;
    uint32_t current_items;         /* items (not packets) queued */
    uint32_t over_high;             /* item marks: on_high called, on_low not yet */
    q_head *queue;                  /* the owner's */
    uint32_t lock_created;
    zvrt_mutex *lock;
    uint32_t cookie;                /* DSM_WM_COOKIE once initialised */
} dsm_watermark;

/* Clears the record (keeping the lock of an initialised one) and
 * initialises 'head' as its queue. */
void dsm_queue_init(dsm_watermark *queue, uint32_t dont_exceed, q_head *head);
/* The packet is queued or dropped; *packet is null afterwards. */
void dsm_enqueue(dsm_watermark *queue, dsm_item **packet, const char *file, uint32_t line);
/* A single item (no pkt_ptr), no packet limit and no priority placement. */
void dsm_enqueue_item(dsm_watermark *queue, dsm_item **item, const char *file, uint32_t line);
/* First packet or null. */
dsm_item *dsm_dequeue(dsm_watermark *queue, const char *file, uint32_t line);
/* Dequeues and frees every packet, running the callbacks. */
void dsm_empty_queue(dsm_watermark *queue, const char *file, uint32_t line);
int dsm_is_wm_empty(dsm_watermark *queue);
void dsm_set_low_wm(dsm_watermark *queue, uint32_t bytes);
void dsm_set_hi_wm(dsm_watermark *queue, uint32_t bytes);
/* Marks on the count of queued items as well as bytes, for queues whose
 * producers send small packets (each holds a pool item whatever its size):
 * on_high once the bytes pass the high mark or the items pass high_items,
 * on_low once both are below their low marks again. 0, 0: bytes alone. */
void dsm_set_item_wm(dsm_watermark *queue, uint32_t low_items, uint32_t high_items);
/* Also clears the don't-exceed drop counters. */
void dsm_set_dne(dsm_watermark *queue, uint32_t bytes);
/* Also clears the packet-limit drop counters. */
void dsm_set_pkt_limit(dsm_watermark *queue, uint32_t packets);
uint32_t dsm_wm_byte_count(dsm_watermark *queue);
/* Frees every queued packet without callbacks and clears the record. */
void dsm_queue_destroy(dsm_watermark *queue, const char *file, uint32_t line);

#ifdef __cplusplus
}
#endif

#define DSM_ENQUEUE(queue, pp) dsm_enqueue((queue), (pp), DSM_FILE, __LINE__)
#define DSM_ENQUEUE_ITEM(queue, pp) dsm_enqueue_item((queue), (pp), DSM_FILE, __LINE__)
#define DSM_DEQUEUE(queue) dsm_dequeue((queue), DSM_FILE, __LINE__)
#define DSM_EMPTY_QUEUE(queue) dsm_empty_queue((queue), DSM_FILE, __LINE__)
#define DSM_QUEUE_DESTROY(queue) dsm_queue_destroy((queue), DSM_FILE, __LINE__)
