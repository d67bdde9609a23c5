/* Locked queues: a plain linked queue (lq_*) and an ordered queue (oq_*),
 * each guarded by its own mutex. Items are caller-owned and begin with their
 * link. Operations on two queues take the first queue's mutex, then the
 * second's. A null queue is fatal. */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lq_link {
    struct lq_link *next;
} lq_link;

typedef struct oq_link {
    struct oq_link *next;
    struct oq_link *prev;
    uint32_t key;
} oq_link;

/* Ordering modes of an ordered queue: an order OR a placement. */
#define OQ_ASCENDING 0x0001u
#define OQ_DESCENDING 0x0002u
#define OQ_BEFORE_EQUAL 0x1000u
#define OQ_AFTER_EQUAL 0x2000u

typedef struct lq_head {
    void *first;
    void *last;
    uint32_t count;
    uint32_t flags;   /* ordered queues: the ordering mode */
    zvrt_mutex mutex;
} lq_head;

/* Non-zero when the item matches. */
typedef int (*lq_compare_func)(void *item, void *user_data);

/* Plain queue (items begin with an lq_link). */
void lq_init(lq_head *q);
void lq_put(lq_head *q, void *item);
void lq_push_front(lq_head *q, void *item);
void *lq_get(lq_head *q);
void *lq_get_last(lq_head *q);
uint32_t lq_count(lq_head *q);
void *lq_peek_first(lq_head *q);
void *lq_peek_last(lq_head *q);
void *lq_next(lq_head *q, void *item);
void *lq_prev(lq_head *q, void *item);
/* 1 done; 0 when the reference item is not on the queue. */
int lq_insert_before(lq_head *q, void *item, void *ref);
int lq_insert_after(lq_head *q, void *item, void *ref);
/* 1 removed; 0 when the item is not on the queue. */
int lq_delete(lq_head *q, void *item);
void *lq_search(lq_head *q, lq_compare_func compare, void *user_data);
/* Moves all items of q2 to the end of q. */
void lq_append(lq_head *q, lq_head *q2);
/* Moves 'item' and everything behind it to the end of q2; 0 when the item is
 * not on q. */
int lq_split(lq_head *q, void *item, lq_head *q2);

/* Ordered queue (items begin with an oq_link). */
void oq_init(lq_head *q, uint32_t mode);
/* Does nothing for an unknown mode. */
void oq_insert(lq_head *q, void *item, uint32_t key);
void *oq_get(lq_head *q);
void *oq_get_last(lq_head *q);
uint32_t oq_count(lq_head *q);
void *oq_peek_first(lq_head *q);
void *oq_peek_last(lq_head *q);
void *oq_next(lq_head *q, void *item);
void *oq_prev(lq_head *q, void *item);
int oq_delete(lq_head *q, void *item);
void *oq_search(lq_head *q, lq_compare_func compare, void *user_data);
void oq_append(lq_head *q, lq_head *q2);
int oq_split(lq_head *q, void *item, lq_head *q2);
/* Merges q2 into q keeping the order; different modes or an empty q2 leave
 * both unchanged. */
void oq_merge(lq_head *q, lq_head *q2);

#ifdef __cplusplus
}
#endif
