// Counting semaphores of the kernel stand-in.
#include <cstring>

#include "kernel_internal.h"

using namespace simk;

extern "C" {

// Semaphores live in control blocks the caller supplies, each holding a count and a list of
// waiting threads, all changed under KLock. A get takes from the count or blocks on the list, and
// a put serves the head waiter before it raises the count. The id word marks a live block: create
// refuses one that already carries it, and the other calls refuse one that does not.
uint32_t tx_semaphore_create(TX_SEMAPHORE *s, const char *name, uint32_t initial) {
    if (!s || s->id == TX_SEMAPHORE_ID) return TX_SEMAPHORE_ERROR;
    KLock l;
    std::memset(s, 0, sizeof *s);
    s->id = TX_SEMAPHORE_ID;
    s->name = name;
    s->count = initial;
    return TX_SUCCESS;
}

uint32_t tx_semaphore_delete(TX_SEMAPHORE *s) { return delete_object(s, TX_SEMAPHORE_ID, TX_SEMAPHORE_ERROR); }

uint32_t tx_semaphore_get(TX_SEMAPHORE *s, uint32_t wait) {
    if (!s || s->id != TX_SEMAPHORE_ID) return TX_SEMAPHORE_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (s->count) {
        s->count--;
        return TX_SUCCESS;
    }
    if (wait == TX_NO_WAIT) return TX_NO_INSTANCE;
    if (!can_wait(k)) return wait_refused(k, wait);
    return block(l.lk, k, TX_SEMAPHORE_SUSP, s, &s->waiters, wait, TX_NO_INSTANCE);
}

uint32_t tx_semaphore_put(TX_SEMAPHORE *s) {
    if (!s || s->id != TX_SEMAPHORE_ID) return TX_SEMAPHORE_ERROR;
    KLock l;
    // The instance goes straight to the waiter: with count 0 and one thread waiting, the count
    // stays 0.
    if (TX_THREAD *w = s->waiters.head) wake(l.k, w, TX_SUCCESS);
    else s->count++;
    preempt_check(l.lk, l.k);
    return TX_SUCCESS;
}

uint32_t tx_semaphore_prioritize(TX_SEMAPHORE *s) {
    if (!s || s->id != TX_SEMAPHORE_ID) return TX_SEMAPHORE_ERROR;
    KLock l;
    TX_THREAD *best = nullptr;
    // The strict comparison keeps the earliest of equals: waiters with priorities 5, 3, 3 become
    // 3, 5, 3, led by the first 3.
    for (TX_THREAD *w = s->waiters.head; w; w = w->wait_next)
        if (!best || w->priority < best->priority) best = w;
    if (best && best != s->waiters.head) {
        wait_list_remove(&s->waiters, best);
        best->wait_next = s->waiters.head;
        s->waiters.head = best;
        s->waiters.count++;
    }
    return TX_SUCCESS;
}

uint32_t tx_semaphore_info_get(TX_SEMAPHORE *s, const char **name, uint32_t *value,
                               TX_THREAD **first, uint32_t *count) {
    if (!s || s->id != TX_SEMAPHORE_ID) return TX_SEMAPHORE_ERROR;
    KLock l;
    if (name) *name = s->name;
    if (value) *value = s->count;
    if (first) *first = s->waiters.head;
    if (count) *count = s->waiters.count;
    return TX_SUCCESS;
}

}  // extern "C"
