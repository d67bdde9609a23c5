// Mutexes of the kernel stand-in, with priority inheritance.
#include <cstring>

#include "kernel_internal.h"

namespace simk {

// ---- priority inheritance ----------------------------------------------

namespace {
// The ready lists are indexed by priority, so a ready thread must come off its list under the old
// value and go back under the new one; changing the field first would make ready_remove search the
// wrong list.
void set_priority(Kernel *k, TX_THREAD *t, uint32_t p) {
    if (t->priority == p) return;
    bool ready = t->state == TX_READY && on_ready_list(k, t);
    if (ready) ready_remove(k, t);
    t->priority = p;
    if (ready) {
        // The running thread stays on its ready list, and going to the front keeps it ahead of its
        // new equals.
        if (t == k->current) ready_push_front(k, t);
        else ready_append(k, t);
    }
    k->attention = true;
}
}  // namespace

// Starts from the base priority each time, so the result can fall as well as rise: with base 10
// and inheriting waiters at 7 and 4 it gives 4, and 7 once the waiter at 4 has left.
void recompute_priority(Kernel *k, TX_THREAD *t, int depth) {
    uint32_t p = t->base_priority;
    for (TX_MUTEX *m = t->owned_mutexes; m; m = m->owned_next) {
        if (!m->inherit) continue;
        for (TX_THREAD *w = m->waiters.head; w; w = w->wait_next)
            if (w->priority < p) p = w->priority;
    }
    set_priority(k, t, p);
    // Pass the change on to whoever owns the mutex this thread waits for.
    if (depth < 16 && t->state == TX_MUTEX_SUSP && t->wait_object) {
        // The depth limit also ends the recursion when owners wait for each other in a circle.
        TX_MUTEX *m = static_cast<TX_MUTEX *>(t->wait_object);
        if (m->owner && m->inherit && m->owner != reinterpret_cast<TX_THREAD *>(&k->cpu))
            recompute_priority(k, m->owner, depth + 1);
    }
}

namespace {
void owned_remove(TX_THREAD *t, TX_MUTEX *m) {
    for (TX_MUTEX **pp = &t->owned_mutexes; *pp; pp = &(*pp)->owned_next) {
        if (*pp == m) {
            *pp = m->owned_next;
            m->owned_next = nullptr;
            return;
        }
    }
}

// Marks a mutex taken outside a running thread, including in initialisation or an interrupt. It is
// a Host address in a TX_THREAD pointer, so it may be compared but not dereferenced.
TX_THREAD *isr_owner(Kernel *k) { return reinterpret_cast<TX_THREAD *>(&k->cpu); }

void mutex_take(Kernel *k, TX_MUTEX *m, TX_THREAD *t) {
    m->owner = t;
    m->count = 1;
    if (t != isr_owner(k)) {
        m->owned_next = t->owned_mutexes;
        t->owned_mutexes = m;
    }
}

// Callers clear owner and count and unlink the mutex first: with no waiter it simply stays free,
// and otherwise mutex_take reuses owned_next for the new owner's list.
void mutex_hand_over(Kernel *k, TX_MUTEX *m) {
    // The most urgent waiter gets the mutex (first come among equals).
    TX_THREAD *best = nullptr;
    for (TX_THREAD *w = m->waiters.head; w; w = w->wait_next)
        if (!best || w->priority < best->priority) best = w;
    if (!best) return;
    // Ownership is set before the wake, so that wake weighs the remaining waiters against the new
    // owner before putting it on a ready list.
    mutex_take(k, m, best);
    wake(k, best, TX_SUCCESS);
    recompute_priority(k, best);
}
}  // namespace

// A thread that ends gives up every mutex it holds.
void release_all_mutexes(Kernel *k, TX_THREAD *t) {
    while (TX_MUTEX *m = t->owned_mutexes) {
        owned_remove(t, m);
        m->owner = nullptr;
        m->count = 0;
        mutex_hand_over(k, m);
    }
}

}  // namespace simk

using namespace simk;

extern "C" {

uint32_t tx_mutex_create(TX_MUTEX *m, const char *name, uint32_t inherit) {
    if (!m || m->id == TX_MUTEX_ID) return TX_MUTEX_ERROR;
    if (inherit > TX_INHERIT) return TX_INHERIT_ERROR;
    KLock l;
    std::memset(m, 0, sizeof *m);
    m->id = TX_MUTEX_ID;
    m->name = name;
    m->inherit = inherit;
    return TX_SUCCESS;
}

uint32_t tx_mutex_delete(TX_MUTEX *m) {
    if (!m || m->id != TX_MUTEX_ID) return TX_MUTEX_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (m->owner && m->owner != reinterpret_cast<TX_THREAD *>(&k->cpu)) {
        // Unlinked first, so that the waiters of this mutex no longer count towards the owner's
        // priority.
        owned_remove(m->owner, m);
        recompute_priority(k, m->owner);
    }
    while (TX_THREAD *w = m->waiters.head) wake(k, w, TX_DELETED);
    m->id = 0;
    m->owner = nullptr;
    preempt_check(l.lk, k);
    return TX_SUCCESS;
}

uint32_t tx_mutex_get(TX_MUTEX *m, uint32_t wait) {
    if (!m || m->id != TX_MUTEX_ID) return TX_MUTEX_ERROR;
    KLock l;
    Kernel *k = l.k;
    TX_THREAD *self = (tl_ctx == Ctx::Thread && !from_isr(k)) ? tl_self : isr_owner(k);
    if (!m->owner) {
        mutex_take(k, m, self);
        return TX_SUCCESS;
    }
    if (m->owner == self) {
        // Nested gets only count: three gets need three puts before anyone else can own it.
        m->count++;
        return TX_SUCCESS;
    }
    if (wait == TX_NO_WAIT) return TX_NOT_AVAILABLE;
    if (!can_wait(k)) return wait_refused(k, wait);
    // On success mutex_hand_over has already made this thread the owner with a count of 1, so
    // nothing is left to take here.
    uint32_t rc = block(l.lk, k, TX_MUTEX_SUSP, m, &m->waiters, wait, TX_NOT_AVAILABLE);
    (void)0;
    return rc;
}

uint32_t tx_mutex_put(TX_MUTEX *m) {
    if (!m || m->id != TX_MUTEX_ID) return TX_MUTEX_ERROR;
    KLock l;
    Kernel *k = l.k;
    TX_THREAD *self = (tl_ctx == Ctx::Thread && !from_isr(k)) ? tl_self : isr_owner(k);
    if (m->owner != self || m->count == 0) return TX_NOT_OWNED;
    if (--m->count) return TX_SUCCESS;
    m->owner = nullptr;
    if (self != isr_owner(k)) {
        owned_remove(self, m);
        // Drops what was inherited through this mutex before preempt_check compares the thread
        // with the waiter just made ready.
        recompute_priority(k, self);
    }
    mutex_hand_over(k, m);
    preempt_check(l.lk, k);
    return TX_SUCCESS;
}

}  // extern "C"
