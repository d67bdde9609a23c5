/* Generic queue: a FIFO of caller-owned items linked through a q_link at
 * the start of each item. The list is circular through the head, so a walk
 * ends at the head, never at a null. The queue never allocates.
 *
 * Every operation except q_cnt holds the head's recursive mutex. Misuse
 * (null head or link, a link that is not on the queue where one must be)
 * is fatal. */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct q_link {
    struct q_link *next;   /* null while the item is on no queue */
} q_link;

/* 'first' sits where a link keeps 'next', so the head closes the ring. */
typedef struct q_head {
    q_link *first;
    q_link *last;
    int32_t count;
    zvrt_mutex mutex;
} q_head;

/* Non-zero when the item matches. */
typedef int (*q_compare_func_type)(void *item, void *param);
typedef void (*q_action_func_type)(void *item, void *param);

q_head *q_init(q_head *q);
void q_destroy(q_head *q);
q_link *q_link_init(void *item, q_link *link);
void q_put(q_head *q, q_link *link);
void *q_get(q_head *q);
void *q_get_last(q_head *q);
int32_t q_cnt(q_head *q);
void *q_check(q_head *q);
void *q_last_check(q_head *q);
void *q_next(q_head *q, q_link *link);
/* Fatal when 'existing' is not on the queue. */
void q_insert_before(q_head *q, q_link *new_link, q_link *existing);
/* A link that is not on the queue is ignored. */
void q_delete(q_head *q, q_link *link);
/* 1 when the link was found and removed, else 0. */
int q_remove_item(q_head *q, q_link *link);
void *q_find_first(q_head *q, q_compare_func_type compare, void *param);
void *q_remove_first_match(q_head *q, q_compare_func_type compare, void *param,
                           q_action_func_type action, void *action_param);
void q_remove_match_with_action(q_head *q, q_compare_func_type compare, void *param,
                                q_action_func_type action);
/* Moves every item of src behind dst's items; src is left empty. */
void q_append_queue(q_head *dst, q_head *src);

#ifdef __cplusplus
}
#endif
