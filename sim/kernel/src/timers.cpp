// Application timers of the kernel stand-in and the "System Timer Thread"
// that runs their functions.
#include <cstring>

#include "kernel_internal.h"

namespace simk {

// Drains the expired queue from the head, then suspends itself until it is made ready again. Timer
// functions run here with the kernel lock released, so they can call services that take it.
void timer_thread_entry(uint32_t) {
    for (;;) {
        std::unique_lock<std::mutex> lk(g_lock);
        Kernel *k = tl_kernel;
        // The head is read afresh each round because a function that ran unlocked may have deleted
        // or queued timers.
        while (TX_TIMER *t = k->expired_head) {
            k->expired_head = t->expired_next;
            if (!k->expired_head) k->expired_tail = nullptr;
            // The timer is fully off the queue before its function runs, so a delete from inside
            // that function has nothing to unlink.
            t->expired_next = nullptr;
            t->expired_queued = 0;
            if (t->id != TX_TIMER_ID) continue;
            // Copied while the lock is held: once it is released, the record may be deleted and
            // freed.
            void (*fn)(uint32_t) = t->function;
            uint32_t input = t->input;
            lk.unlock();
            fn(input);
            lk.lock();
        }
        // The lock stays held from the empty check to here, so a timer queued under it cannot slip
        // in before the suspend.
        TX_THREAD *self = tl_self;
        self->state = TX_SUSPENDED;
        ready_remove(k, self);
        k->current = nullptr;
        give_cpu(lk, k, self);
    }
}

namespace {
void app_timer_expire(tx_timer_entry *) {}  // marker: queued for the timer thread
}  // namespace

}  // namespace simk

using namespace simk;

extern "C" {

// The id is read before the record is cleared, so a new record must not hold TX_TIMER_ID by
// chance; zeroed memory will do.
uint32_t tx_timer_create(TX_TIMER *t, const char *name, void (*fn)(uint32_t), uint32_t input,
                         uint32_t initial, uint32_t reschedule, uint32_t auto_activate) {
    if (!t || t->id == TX_TIMER_ID) return TX_TIMER_ERROR;
    if (!fn) return TX_PTR_ERROR;
    if (initial == 0) return TX_TICK_ERROR;
    if (auto_activate > TX_AUTO_ACTIVATE) return TX_ACTIVATE_ERROR;
    KLock l;
    std::memset(t, 0, sizeof *t);
    t->id = TX_TIMER_ID;
    t->name = name;
    t->function = fn;
    t->input = input;
    t->entry.expiry_tick = initial;  // holds the initial ticks while inactive
    t->entry.reload_ticks = reschedule;
    t->entry.expire = app_timer_expire;
    if (auto_activate) {
        sync_tick(l.k);
        // From here expiry_tick is absolute: at tick 7 an initial of 5 expires at 12.
        t->entry.expiry_tick = l.k->tick + initial;
        timer_insert(l.k, &t->entry);
    }
    return TX_SUCCESS;
}

uint32_t tx_timer_delete(TX_TIMER *t) {
    if (!t || t->id != TX_TIMER_ID) return TX_TIMER_ERROR;
    KLock l;
    Kernel *k = l.k;
    timer_remove(k, &t->entry);
    // Off the timer thread's queue too: the record may be freed right after.
    if (t->expired_queued) {
        TX_TIMER *prev = nullptr;
        for (TX_TIMER *q = k->expired_head; q; prev = q, q = q->expired_next) {
            if (q != t) continue;
            if (prev) prev->expired_next = q->expired_next;
            else k->expired_head = q->expired_next;
            // Removing the last entry moves the tail back; if it was the only one, prev is null
            // and the queue is empty.
            if (k->expired_tail == q) k->expired_tail = prev;
            break;
        }
        t->expired_queued = 0;
        t->expired_next = nullptr;
    }
    // Later calls on this record now fail with TX_TIMER_ERROR, and tx_timer_create accepts it
    // again.
    t->id = 0;
    return TX_SUCCESS;
}

uint32_t tx_timer_activate(TX_TIMER *t) {
    if (!t || t->id != TX_TIMER_ID) return TX_TIMER_ERROR;
    KLock l;
    if (t->entry.active) return TX_ACTIVATE_ERROR;
    // While inactive this is a tick count, either the initial one or what a deactivation left.
    uint64_t initial = t->entry.expiry_tick;
    if (initial == 0) return TX_ACTIVATE_ERROR;
    sync_tick(l.k);
    t->entry.expiry_tick = l.k->tick + initial;
    timer_insert(l.k, &t->entry);
    return TX_SUCCESS;
}

// Turns the absolute expiry back into a count: due at 12 and stopped at 10, it keeps 2, and
// activating at 20 makes it due at 22. An inactive timer is left as it is and still gives
// TX_SUCCESS.
uint32_t tx_timer_deactivate(TX_TIMER *t) {
    if (!t || t->id != TX_TIMER_ID) return TX_TIMER_ERROR;
    KLock l;
    sync_tick(l.k);
    if (t->entry.active) {
        uint64_t remaining = t->entry.expiry_tick - l.k->tick;
        timer_remove(l.k, &t->entry);
        // Activating again continues with what was left.
        t->entry.expiry_tick = remaining ? remaining : 1;
    }
    return TX_SUCCESS;
}

// Works on an inactive timer only and does not start it; the new values count from the next
// activation.
uint32_t tx_timer_change(TX_TIMER *t, uint32_t initial, uint32_t reschedule) {
    if (!t || t->id != TX_TIMER_ID) return TX_TIMER_ERROR;
    if (initial == 0) return TX_TICK_ERROR;
    KLock l;
    if (t->entry.active) return TX_ACTIVATE_ERROR;
    t->entry.expiry_tick = initial;
    t->entry.reload_ticks = reschedule;
    return TX_SUCCESS;
}

uint32_t tx_timer_info_get(TX_TIMER *t, const char **name, uint32_t *active, uint32_t *remaining,
                           uint32_t *reschedule) {
    if (!t || t->id != TX_TIMER_ID) return TX_TIMER_ERROR;
    KLock l;
    sync_tick(l.k);
    if (name) *name = t->name;
    if (active) *active = t->entry.active;
    // An active timer's expiry is absolute, so the present tick is subtracted; an inactive one
    // already holds a count.
    if (remaining)
        *remaining = static_cast<uint32_t>(t->entry.active ? t->entry.expiry_tick - l.k->tick
                                                           : t->entry.expiry_tick);
    if (reschedule) *reschedule = t->entry.reload_ticks;
    return TX_SUCCESS;
}

}  // extern "C"
