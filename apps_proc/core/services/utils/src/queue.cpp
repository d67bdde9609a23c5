#include "queue.h"

#include <cstddef>

#include "err.h"
#include "zvrt_guard.h"

static_assert(offsetof(q_head, first) == offsetof(q_link, next),
              "the head closes the ring in the place of a link");

#define Q_FATAL_IF(cond, v)                                            \
    do {                                                               \
        if (cond) ERR_FATAL_IN("queue", err_ptr_word(v), 0, 0);        \
    } while (0)

namespace {

// The head's address marks the end of the ring; it is compared, never
// dereferenced as a link.
q_link *sentinel(q_head *q) { return reinterpret_cast<q_link *>(q); }

// Where the pointer to the link after 'l' lives: the head keeps it in 'first'.
q_link **next_of(q_head *q, q_link *l) { return l == sentinel(q) ? &q->first : &l->next; }

// Unlinks 'link' whose predecessor is 'prev'; the mutex is held.
void unlink_after(q_head *q, q_link *prev, q_link *link) {
    *next_of(q, prev) = link->next;
    if (q->last == link) q->last = prev;
    --q->count;
    link->next = nullptr;
}

// Predecessor of 'link' among the queue's items, or null; at most count
// links are visited, so a link that is not on the queue ends the walk.
q_link *find_prev(q_head *q, q_link *link) {
    q_link *prev = sentinel(q);
    for (int32_t i = 0; i < q->count; ++i) {
        q_link *cur = *next_of(q, prev);
        if (cur == nullptr) return nullptr;
        if (cur == link) return prev;
        prev = cur;
    }
    return nullptr;
}

void *remove_match(q_head *q, q_compare_func_type compare, void *compare_param,
                   q_action_func_type action, void *action_param) {
    zvrt::MutexGuard g(&q->mutex);
    q_link *prev = sentinel(q);
    for (int32_t i = 0; i < q->count; ++i) {
        q_link *cur = *next_of(q, prev);
        if (compare(cur, compare_param)) {
            if (cur == q->first) q_get(q);
            else unlink_after(q, prev, cur);
            if (action) action(cur, action_param);
            return cur;
        }
        prev = cur;
    }
    return nullptr;
}

}  // namespace

extern "C" {

q_head *q_init(q_head *q) {
    Q_FATAL_IF(q == nullptr, 0);
    q->first = q->last = sentinel(q);
    q->count = 0;
    zvrt_mutex_init(&q->mutex);
    return q;
}

void q_destroy(q_head *q) {
    Q_FATAL_IF(q == nullptr, 0);
    zvrt_mutex_lock(&q->mutex);
    q->first = q->last = nullptr;
    q->count = 0;
    zvrt_mutex_unlock(&q->mutex);
    zvrt_mutex_destroy(&q->mutex);
}

q_link *q_link_init(void *, q_link *link) {
    Q_FATAL_IF(link == nullptr, 0);
    link->next = nullptr;
    return link;
}

void q_put(q_head *q, q_link *link) {
    Q_FATAL_IF(q == nullptr, 0);
    Q_FATAL_IF(link == nullptr, q);
    zvrt::MutexGuard g(&q->mutex);
    link->next = sentinel(q);
    *next_of(q, q->last) = link;
    q->last = link;
    ++q->count;
}

void *q_get(q_head *q) {
    Q_FATAL_IF(q == nullptr, 0);
    zvrt::MutexGuard g(&q->mutex);
    if (q->count < 1) return nullptr;
    q_link *link = q->first;
    unlink_after(q, sentinel(q), link);
    return link;
}

void *q_get_last(q_head *q) {
    Q_FATAL_IF(q == nullptr, 0);
    zvrt::MutexGuard g(&q->mutex);
    if (q->count < 1) return nullptr;
    q_link *link = q->last;
    q_link *prev = find_prev(q, link);
    Q_FATAL_IF(prev == nullptr, link);
    unlink_after(q, prev, link);
    return link;
}

int32_t q_cnt(q_head *q) {
    Q_FATAL_IF(q == nullptr, 0);
    return q->count;
}

void *q_check(q_head *q) {
    Q_FATAL_IF(q == nullptr, 0);
    zvrt::MutexGuard g(&q->mutex);
    return q->count < 1 ? nullptr : q->first;
}

void *q_last_check(q_head *q) {
    Q_FATAL_IF(q == nullptr, 0);
    zvrt::MutexGuard g(&q->mutex);
    return q->count < 1 ? nullptr : q->last;
}

void *q_next(q_head *q, q_link *link) {
    Q_FATAL_IF(q == nullptr, 0);
    Q_FATAL_IF(link == nullptr, q);
    zvrt::MutexGuard g(&q->mutex);
    q_link *next = link->next;
    return next == sentinel(q) ? nullptr : next;
}

void q_insert_before(q_head *q, q_link *new_link, q_link *existing) {
    Q_FATAL_IF(q == nullptr, 0);
    Q_FATAL_IF(new_link == nullptr, q);
    zvrt::MutexGuard g(&q->mutex);
    // The walk is bounded by the count: a link that is not on the queue is a
    // caller's fault, not a reason to circle the ring for ever.
    q_link *prev = find_prev(q, existing);
    Q_FATAL_IF(prev == nullptr, existing);
    new_link->next = existing;
    *next_of(q, prev) = new_link;
    ++q->count;
}

int q_remove_item(q_head *q, q_link *link) {
    Q_FATAL_IF(q == nullptr, 0);
    Q_FATAL_IF(link == nullptr, q);
    zvrt::MutexGuard g(&q->mutex);
    q_link *prev = find_prev(q, link);
    if (prev == nullptr) return 0;
    unlink_after(q, prev, link);
    return 1;
}

void q_delete(q_head *q, q_link *link) { q_remove_item(q, link); }

void *q_find_first(q_head *q, q_compare_func_type compare, void *param) {
    Q_FATAL_IF(compare == nullptr, q);
    // Each step locks on its own: compare runs without the mutex.
    for (void *item = q_check(q); item != nullptr;
         item = q_next(q, static_cast<q_link *>(item))) {
        if (compare(item, param)) return item;
    }
    return nullptr;
}

void *q_remove_first_match(q_head *q, q_compare_func_type compare, void *param,
                           q_action_func_type action, void *action_param) {
    if (q == nullptr || compare == nullptr) return nullptr;
    return remove_match(q, compare, param, action, action_param);
}

void q_remove_match_with_action(q_head *q, q_compare_func_type compare, void *param,
                                q_action_func_type action) {
    if (q == nullptr || compare == nullptr) return;
    remove_match(q, compare, nullptr, action, param);
}

void q_append_queue(q_head *dst, q_head *src) {
    Q_FATAL_IF(dst == nullptr, 0);
    Q_FATAL_IF(src == nullptr, dst);
    zvrt::MutexGuard gs(&src->mutex);
    zvrt::MutexGuard gd(&dst->mutex);
    if (src->count < 1) return;
    *next_of(dst, dst->last) = src->first;
    src->last->next = sentinel(dst);
    dst->last = src->last;
    dst->count += src->count;
    src->first = src->last = sentinel(src);
    src->count = 0;
}

}  // extern "C"
