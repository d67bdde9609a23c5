// The kernel tick of the stand-in and the timer list that thread time-outs
// and application timers hang on.
#include "kernel_internal.h"

namespace simk {

// ---- timer list --------------------------------------------------------

void timer_insert(Kernel *k, tx_timer_entry *e) {
    e->seq = k->timer_seq++;
    e->active = 1;
    tx_timer_entry **pp = &k->timers;
    while (*pp && (*pp)->expiry_tick <= e->expiry_tick) pp = &(*pp)->next;
    e->next = *pp;
    *pp = e;
    rearm_internal_tick(k);
}

void timer_remove(Kernel *k, tx_timer_entry *e) {
    if (!e->active) return;
    for (tx_timer_entry **pp = &k->timers; *pp; pp = &(*pp)->next) {
        if (*pp == e) {
            *pp = e->next;
            break;
        }
    }
    e->next = nullptr;
    e->active = 0;
}

void tick_alarm_fire(sim_alarm *, void *ctx) {
    auto *k = static_cast<Kernel *>(ctx);
    std::lock_guard<std::mutex> g(g_lock);
    if (k != g_k || k->external_tick) return;
    k->tick_alarm_at = UINT64_MAX;
    k->tick_due = true;
    k->attention = true;
    notify_cpu(k);
}

// The stand-in's own tick: one alarm at the counter value of the next tick
// at which anything falls due, so idle stretches cost nothing.
void rearm_internal_tick(Kernel *k) {
    if (k->external_tick || k->stopping) return;
    uint64_t next_tick = UINT64_MAX;
    if (k->timers) next_tick = k->timers->expiry_tick;
    TX_THREAD *c = k->current;
    if (c && c->time_slice && c->state == TX_READY) {
        uint64_t s = k->tick + (c->slice_left ? c->slice_left : 1);
        if (s < next_tick) next_tick = s;
    }
    if (next_tick == UINT64_MAX) {
        if (k->tick_alarm_at != UINT64_MAX) {
            sim_alarm_cancel(&k->tick_alarm);
            k->tick_alarm_at = UINT64_MAX;
        }
        return;
    }
    uint64_t at = (next_tick - k->tick_offset) * TX_TICK_COUNTS;
    if (at == k->tick_alarm_at) return;
    k->tick_alarm_at = at;
    clock_arm(&k->tick_alarm, at);
}

// With the stand-in's own tick the kernel tick is the counter in 10 ms
// units. The list is only stepped when something falls due, so bring it up
// to date before anything reads or arms against it.
void sync_tick(Kernel *k) {
    if (k->external_tick || !k->scheduling || k->preboot) return;
    uint64_t now_tick = sim_clock_now() / TX_TICK_COUNTS + k->tick_offset;
    if (now_tick > k->tick) {
        process_ticks(k, now_tick);
        rearm_internal_tick(k);
    }
}

// ---- ticks and timers --------------------------------------------------

void process_ticks(Kernel *k, uint64_t new_tick) {
    uint64_t elapsed = new_tick - k->tick;
    k->tick = new_tick;
    bool timers_expired = false;
    while (k->timers && k->timers->expiry_tick <= k->tick) {
        tx_timer_entry *e = k->timers;
        k->timers = e->next;
        e->next = nullptr;
        e->active = 0;
        if (e->reload_ticks) {
            e->expiry_tick = k->tick + e->reload_ticks;
            e->seq = k->timer_seq++;
            e->active = 1;
            tx_timer_entry **pp = &k->timers;
            while (*pp && (*pp)->expiry_tick <= e->expiry_tick) pp = &(*pp)->next;
            e->next = *pp;
            *pp = e;
        }
        if (e->expire == timeout_expire) {
            timeout_expire(e);
        } else {
            TX_TIMER *t = reinterpret_cast<TX_TIMER *>(reinterpret_cast<char *>(e) -
                                                       offsetof(TX_TIMER, entry));
            // Queue for the timer thread unless it is queued already.
            if (!t->expired_queued) {
                t->expired_queued = 1;
                t->expired_next = nullptr;
                if (k->expired_tail) k->expired_tail->expired_next = t;
                else k->expired_head = t;
                k->expired_tail = t;
            }
            timers_expired = true;
        }
    }
    // Time slices.
    TX_THREAD *c = k->current;
    if (c && c->time_slice && c->state == TX_READY) {
        if (c->slice_left > elapsed) {
            c->slice_left -= static_cast<uint32_t>(elapsed);
        } else {
            c->slice_left = c->time_slice;
            if (k->ready_head[c->priority] != k->ready_tail[c->priority]) {
                ready_remove(k, c);
                ready_append(k, c);
            }
        }
    }
    if (timers_expired && k->timer_thread.state == TX_SUSPENDED) {
        k->timer_thread.state = TX_READY;
        ready_append(k, &k->timer_thread);
    }
    k->attention = true;
}

}  // namespace simk

using namespace simk;

extern "C" {

// ---- time and the tick ---------------------------------------------------------

uint32_t tx_time_get(void) {
    KLock l;
    sync_tick(l.k);
    return static_cast<uint32_t>(l.k->tick);
}

void tx_time_set(uint32_t ticks) {
    KLock l;
    // Pending expiries keep their distance from now.
    sync_tick(l.k);
    int64_t shift = int64_t(ticks) - int64_t(l.k->tick);
    for (tx_timer_entry *e = l.k->timers; e; e = e->next) e->expiry_tick += shift;
    l.k->tick = ticks;
    l.k->tick_offset += shift;
    rearm_internal_tick(l.k);
}

void tx_timer_interrupt(void) {
    KLock l;
    process_ticks(l.k, l.k->tick + 1);
}

uint32_t tx_timer_ticks_to_next_expiry(void) {
    KLock l;
    sync_tick(l.k);
    for (tx_timer_entry *e = l.k->timers; e; e = e->next) {
        if (e->deferrable) continue;
        uint64_t d = e->expiry_tick > l.k->tick ? e->expiry_tick - l.k->tick : 0;
        return d >= 0xFFFFFFFFull ? 0xFFFFFFFEu : static_cast<uint32_t>(d);
    }
    return 0xFFFFFFFFu;
}

void tx_timer_advance(uint32_t n) {
    KLock l;
    if (n) process_ticks(l.k, l.k->tick + n);
    preempt_check(l.lk, l.k);
}

}  // extern "C"
