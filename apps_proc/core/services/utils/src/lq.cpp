/*
 * Implements two queues over the same head type: a plain one with single links and an ordered one
 * with double links and a key per item. The links lie at the start of the caller's items, so
 * nothing is allocated or freed here. After initialisation, the exported functions hold the head's
 * mutex while they walk or relink, and the helpers that move links take no lock themselves. An
 * empty queue has first and last both null and count 0, and each helper keeps the three in step.
 * Functions of one kind must not be used to relink items of the other, as the plain ones do not
 * maintain prev.
 */
#include "lq.h"

#include "err.h"
#include "zvrt_guard.h"

#define LQ_CHECK(q)                                                  \
    do {                                                             \
        if ((q) == nullptr) ERR_FATAL_IN("lq", 0, 0, 0);   \
    } while (0)

namespace {

// ---- plain queue: singly linked, null-terminated ---------------------------

lq_link *L(void *p) { return static_cast<lq_link *>(p); }

// Predecessor of item (null when it is first); *found tells whether it is on q.
lq_link *plain_prev(lq_head *q, void *item, bool *found) {
    lq_link *prev = nullptr;
    // A null item is never matched, as the walk ends at null, so callers may pass null and get
    // "not found".
    for (lq_link *cur = L(q->first); cur != nullptr; prev = cur, cur = cur->next) {
        if (cur == item) {
            *found = true;
            return prev;
        }
    }
    *found = false;
    return nullptr;
}

// prev must be the item's real predecessor, or null if the item is first; this is not checked.
void plain_unlink(lq_head *q, lq_link *prev, lq_link *item) {
    if (prev) prev->next = item->next;
    else q->first = item->next;
    // Removing the sole item sets last to the null prev, so both ends become null together.
    if (q->last == item) q->last = prev;
    item->next = nullptr;
    --q->count;
}

void plain_insert_after(lq_head *q, lq_link *prev, lq_link *item) {
    if (prev) {
        item->next = prev->next;
        prev->next = item;
    } else {
        item->next = L(q->first);
        q->first = item;
    }
    // Catches an append and also the first insert into an empty queue, where last and prev are
    // both null. A front insert into a filled queue leaves last alone.
    if (q->last == prev) q->last = item;
    ++q->count;
}

// ---- ordered queue: doubly linked, null-terminated -------------------------

oq_link *O(void *p) { return static_cast<oq_link *>(p); }

bool on_queue(lq_head *q, void *item) {
    // Compares addresses only, so the links of an item that is not on the queue are never
    // followed.
    for (oq_link *cur = O(q->first); cur != nullptr; cur = cur->next)
        if (cur == item) return true;
    return false;
}

// Finds the neighbours through the item's own links without a walk, so the caller must know that
// the item is on q.
void ordered_unlink(lq_head *q, oq_link *item) {
    if (item->prev) item->prev->next = item->next;
    else q->first = item->next;
    if (item->next) item->next->prev = item->prev;
    else q->last = item->prev;
    item->next = item->prev = nullptr;
    --q->count;
}

// Links item in front of 'before' (at the end when null).
void ordered_link_before(lq_head *q, oq_link *item, oq_link *before) {
    item->next = before;
    item->prev = before ? before->prev : O(q->last);
    if (item->prev) item->prev->next = item;
    else q->first = item;
    if (before) before->prev = item;
    else q->last = item;
    ++q->count;
}

bool mode_valid(uint32_t mode) {
    const uint32_t order = mode & 0x0FFF, place = mode & 0xF000;
    // Comparing with the two recombined parts rejects modes with bits set above the low 16.
    return mode == (order | place) && (order == OQ_ASCENDING || order == OQ_DESCENDING) &&
           (place == OQ_BEFORE_EQUAL || place == OQ_AFTER_EQUAL);
}

// True when a new key belongs in front of an item holding 'existing'.
bool goes_before(uint32_t mode, uint32_t key, uint32_t existing) {
    const bool before_equal = (mode & 0xF000) == OQ_BEFORE_EQUAL;
    // The two settings differ only for equal keys: ascending with key 5 against an existing 5
    // gives true for before-equal and false for after-equal.
    if ((mode & 0x0FFF) == OQ_ASCENDING) return before_equal ? key <= existing : key < existing;
    return before_equal ? key >= existing : key > existing;
}

// Serves both kinds of queue and reads ordered items through lq_link, so next must sit at the same
// place in both link types. The compare function runs with the mutex held, and the first item for
// which it returns non-zero is the result.
void *search(lq_head *q, lq_compare_func compare, void *user_data) {
    zvrt::MutexGuard g(&q->mutex);
    if (compare == nullptr) return nullptr;
    for (lq_link *cur = L(q->first); cur != nullptr; cur = cur->next)
        if (compare(cur, user_data)) return cur;
    return nullptr;
}

}  // namespace

extern "C" {

void lq_init(lq_head *q) {
    LQ_CHECK(q);
    q->first = q->last = nullptr;
    q->count = 0;
    q->flags = 0;
    zvrt_mutex_init(&q->mutex);
}

void lq_put(lq_head *q, void *item) {
    LQ_CHECK(q);
    LQ_CHECK(item);
    zvrt::MutexGuard g(&q->mutex);
    plain_insert_after(q, L(q->last), L(item));
}

void lq_push_front(lq_head *q, void *item) {
    LQ_CHECK(q);
    LQ_CHECK(item);
    zvrt::MutexGuard g(&q->mutex);
    plain_insert_after(q, nullptr, L(item));
}

void *lq_get(lq_head *q) {
    LQ_CHECK(q);
    zvrt::MutexGuard g(&q->mutex);
    lq_link *item = L(q->first);
    if (item) plain_unlink(q, nullptr, item);
    return item;
}

void *lq_get_last(lq_head *q) {
    LQ_CHECK(q);
    zvrt::MutexGuard g(&q->mutex);
    lq_link *item = L(q->last);
    if (item == nullptr) return nullptr;
    bool found;
    // Single links give no way back from the last item, so this walks the whole queue; oq_get_last
    // does not need to.
    lq_link *prev = plain_prev(q, item, &found);
    plain_unlink(q, prev, item);
    return item;
}

uint32_t lq_count(lq_head *q) {
    LQ_CHECK(q);
    zvrt::MutexGuard g(&q->mutex);
    return q->count;
}

void *lq_peek_first(lq_head *q) {
    LQ_CHECK(q);
    zvrt::MutexGuard g(&q->mutex);
    return q->first;
}

void *lq_peek_last(lq_head *q) {
    LQ_CHECK(q);
    zvrt::MutexGuard g(&q->mutex);
    return q->last;
}

void *lq_next(lq_head *q, void *item) {
    LQ_CHECK(q);
    LQ_CHECK(item);
    zvrt::MutexGuard g(&q->mutex);
    // Read straight from the item, without checking that it is on q; an item already removed has a
    // null next.
    return L(item)->next;
}

void *lq_prev(lq_head *q, void *item) {
    LQ_CHECK(q);
    zvrt::MutexGuard g(&q->mutex);
    bool found;
    lq_link *prev = plain_prev(q, item, &found);
    // Null stands both for "item is first" and for "item is not on the queue".
    return found ? prev : nullptr;
}

int lq_insert_before(lq_head *q, void *item, void *ref) {
    LQ_CHECK(q);
    LQ_CHECK(item);
    zvrt::MutexGuard g(&q->mutex);
    bool found;
    // If ref is first, prev is null and the insert goes to the front. If ref is absent, item is
    // left untouched.
    lq_link *prev = plain_prev(q, ref, &found);
    if (!found) return 0;
    plain_insert_after(q, prev, L(item));
    return 1;
}

int lq_insert_after(lq_head *q, void *item, void *ref) {
    LQ_CHECK(q);
    LQ_CHECK(item);
    zvrt::MutexGuard g(&q->mutex);
    bool found;
    plain_prev(q, ref, &found);
    if (!found) return 0;
    plain_insert_after(q, L(ref), L(item));
    return 1;
}

int lq_delete(lq_head *q, void *item) {
    LQ_CHECK(q);
    zvrt::MutexGuard g(&q->mutex);
    bool found;
    lq_link *prev = plain_prev(q, item, &found);
    if (!found) return 0;
    plain_unlink(q, prev, L(item));
    return 1;
}

void *lq_search(lq_head *q, lq_compare_func compare, void *user_data) {
    LQ_CHECK(q);
    return search(q, compare, user_data);
}

void lq_append(lq_head *q, lq_head *q2) {
    LQ_CHECK(q);
    LQ_CHECK(q2);
    // The mutex of q is taken before that of q2, here as in the splits and oq_merge, so the
    // argument order sets the lock order.
    zvrt::MutexGuard g1(&q->mutex);
    zvrt::MutexGuard g2(&q2->mutex);
    if (q2->first == nullptr) return;
    if (q->last) L(q->last)->next = L(q2->first);
    else q->first = q2->first;
    q->last = q2->last;
    q->count += q2->count;
    q2->first = q2->last = nullptr;
    q2->count = 0;
}

int lq_split(lq_head *q, void *item, lq_head *q2) {
    LQ_CHECK(q);
    LQ_CHECK(q2);
    zvrt::MutexGuard g1(&q->mutex);
    zvrt::MutexGuard g2(&q2->mutex);
    bool found;
    lq_link *prev = plain_prev(q, item, &found);
    if (!found) return 0;
    // Moves item and everything behind it to the end of q2. Splitting A B C D at C with X on q2
    // leaves A B with count 2 and gives X C D with count 3.
    uint32_t moved = 0;
    for (lq_link *cur = L(item); cur != nullptr; cur = cur->next) ++moved;
    if (q2->last) L(q2->last)->next = L(item);
    else q2->first = item;
    // Must come before q->last is cut back to prev below, or the moved tail would be lost.
    q2->last = q->last;
    q2->count += moved;
    if (prev) prev->next = nullptr;
    else q->first = nullptr;
    q->last = prev;
    q->count -= moved;
    return 1;
}

// ---- ordered queue -----------------------------------------------------------

void oq_init(lq_head *q, uint32_t mode) {
    lq_init(q);
    // Set after lq_init, which clears the flags. The mode is not checked until oq_insert, which
    // returns without linking the item if it is invalid.
    q->flags = mode;
}

void oq_insert(lq_head *q, void *item, uint32_t key) {
    LQ_CHECK(q);
    LQ_CHECK(item);
    zvrt::MutexGuard g(&q->mutex);
    if (!mode_valid(q->flags)) return;
    oq_link *it = O(item);
    it->key = key;
    // Most inserts land at the end: look at the last item before walking.
    oq_link *before = nullptr;
    if (q->last != nullptr && goes_before(q->flags, key, O(q->last)->key)) {
        // The last item is known to pass the test, so the walk stops before it can reach null.
        // With ascending, after-equal keys 10 20 30, a new 20 passes over 10 and 20 and lands in
        // front of 30.
        before = O(q->first);
        while (!goes_before(q->flags, key, before->key)) before = before->next;
    }
    ordered_link_before(q, it, before);
}

void *oq_get(lq_head *q) {
    LQ_CHECK(q);
    zvrt::MutexGuard g(&q->mutex);
    oq_link *item = O(q->first);
    if (item) ordered_unlink(q, item);
    return item;
}

void *oq_get_last(lq_head *q) {
    LQ_CHECK(q);
    zvrt::MutexGuard g(&q->mutex);
    oq_link *item = O(q->last);
    if (item) ordered_unlink(q, item);
    return item;
}

uint32_t oq_count(lq_head *q) { return lq_count(q); }
void *oq_peek_first(lq_head *q) { return lq_peek_first(q); }
void *oq_peek_last(lq_head *q) { return lq_peek_last(q); }

void *oq_next(lq_head *q, void *item) {
    LQ_CHECK(q);
    LQ_CHECK(item);
    zvrt::MutexGuard g(&q->mutex);
    return O(item)->next;
}

void *oq_prev(lq_head *q, void *item) {
    LQ_CHECK(q);
    LQ_CHECK(item);
    zvrt::MutexGuard g(&q->mutex);
    return O(item)->prev;
}

int oq_delete(lq_head *q, void *item) {
    LQ_CHECK(q);
    zvrt::MutexGuard g(&q->mutex);
    // The walk confirms membership first, because ordered_unlink would rewrite the ends and count
    // of q even for an item of another queue.
    if (item == nullptr || !on_queue(q, item)) return 0;
    ordered_unlink(q, O(item));
    return 1;
}

void *oq_search(lq_head *q, lq_compare_func compare, void *user_data) {
    LQ_CHECK(q);
    return search(q, compare, user_data);
}

// Joins the lists without comparing keys, so the result is sorted only if the keys of q2 belong
// after those of q; oq_merge interleaves them instead.
void oq_append(lq_head *q, lq_head *q2) {
    LQ_CHECK(q);
    LQ_CHECK(q2);
    zvrt::MutexGuard g1(&q->mutex);
    zvrt::MutexGuard g2(&q2->mutex);
    if (q2->first == nullptr) return;
    O(q2->first)->prev = O(q->last);
    if (q->last) O(q->last)->next = O(q2->first);
    else q->first = q2->first;
    q->last = q2->last;
    q->count += q2->count;
    q2->first = q2->last = nullptr;
    q2->count = 0;
}

int oq_split(lq_head *q, void *item, lq_head *q2) {
    LQ_CHECK(q);
    LQ_CHECK(q2);
    zvrt::MutexGuard g1(&q->mutex);
    zvrt::MutexGuard g2(&q2->mutex);
    if (item == nullptr || !on_queue(q, item)) return 0;
    oq_link *it = O(item);
    uint32_t moved = 0;
    for (oq_link *cur = it; cur != nullptr; cur = cur->next) ++moved;
    // Saved before the next line redirects it->prev to the tail of q2; the cut in q needs the old
    // value.
    oq_link *prev = it->prev;
    it->prev = O(q2->last);
    if (q2->last) O(q2->last)->next = it;
    else q2->first = it;
    q2->last = q->last;
    q2->count += moved;
    if (prev) prev->next = nullptr;
    else q->first = nullptr;
    q->last = prev;
    q->count -= moved;
    return 1;
}

void oq_merge(lq_head *q, lq_head *q2) {
    LQ_CHECK(q);
    LQ_CHECK(q2);
    zvrt::MutexGuard g1(&q->mutex);
    zvrt::MutexGuard g2(&q2->mutex);
    // Queues with different modes are left as they are, since one order could not serve both.
    if (q->flags != q2->flags || q2->first == nullptr) return;
    // Walk both lists once; an item of q2 goes ahead of q's item wherever its
    // own insert would have put it, so equal keys follow the mode.
    oq_link *at = O(q->first);
    // The position never moves back, because q2 is sorted the same way. Ascending and after-equal,
    // 1 3 5 merged with 3 4 gives 1 3 3 4 5, the second 3 coming from q2. Once the position is
    // null, the rest goes to the end.
    while (q2->first != nullptr) {
        oq_link *in = O(q2->first);
        while (at != nullptr && !goes_before(q->flags, in->key, at->key)) at = at->next;
        ordered_unlink(q2, in);
        ordered_link_before(q, in, at);
    }
}

}  // extern "C"
