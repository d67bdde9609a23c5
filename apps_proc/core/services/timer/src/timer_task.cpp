// The comparator interrupt, the task "timer" that processes expiries, the
// callback task "tmr_slave1" and the start-up of the service.
#include <cstring>

#include "intc.h"
#include "rcinit.h"
#include "timer.h"
#include "timer_internal.h"
#include "msg.h"
#include "timetick.h"

namespace timer_impl {

namespace {

// What an expiry delivers, copied under the lock so that the client may
// re-arm, clear or redefine the timer while its notification is on its way.
struct delivery {
    // Serves as an identity in messages and fatal errors. Delivery does not read through it, so
    // later changes to the client cannot alter this notification.
    timer_client *client;
    zvrt_signal *sigs;
    uint32_t mask;
    timer_t1_cb_type func1;
    timer_t2_cb_type func2;
    timer_cb_data_type data;
    timer_notify_type notify_type;
    uint8_t slave_index;
    void *owner;
    uint32_t owner_marker;
    uint64_t elapsed;            // counts since the timer was armed
};

// A pointer in a fatal error's parameters is its low 32 bits (err_ptr_word).

// The interrupt routine only stamps the time, quiets the comparator (its
// line is level-triggered) and wakes the task.
void comparator_isr(void *) {
    uint64_t count = 0;
    // The time is read before anything else so that check_lateness sees the moment of the
    // interrupt, not of the task's wake-up.
    timetick_get_count64(g.systimer, &count);
    g.isr_time = count;
    timetick_enable(g.systimer, 0);
    g.match_enabled = false;
    zvrt_signal_set(&g.task_sig, kSigInterrupt);
}

// Moves a record from the free list to the tail of the pending queue, so callbacks run in the
// order their timers were processed. A nonzero slave_index is fatal, and so is an empty free list:
// a callback is not dropped silently.
void post_callback(const delivery &d, slave_kind kind, uint32_t elapsed_ms) {
    if (d.slave_index != 0) ERR_FATAL_IN(kFile, d.slave_index, err_ptr_word(d.client), 0);
    zvrt_mutex_lock(&g.slave_lock);
    slave_cmd *c = g.slave_free;
    if (!c) ERR_FATAL_IN(kFile, kSlaveRecords, err_ptr_word(d.client), 0);
    g.slave_free = c->next;
    *c = slave_cmd{nullptr, kind, d.client, d.func1, d.func2, d.data, elapsed_ms};
    // With an empty queue the new record becomes head as well as tail.
    if (g.slave_tail) g.slave_tail->next = c;
    else g.slave_head = c;
    g.slave_tail = c;
    zvrt_mutex_unlock(&g.slave_lock);
    // Signalled after the record is linked, so the woken task finds it.
    zvrt_signal_set(&g.slave_sig, kSigSlaveWork);
}

// Runs in the timer task with the service lock released. Signals are set directly, while callbacks
// are queued for the callback task. An expiry with the module owner marker goes to the relay
// instead, and without a relay it is dropped.
void deliver(const delivery &d) {
    const uint64_t start = now();
    if (d.owner_marker == TIMER_MODULE_OWNER_MARKER) {
        if (g.relay) {
            // The relay gets a temporary client holding the notification and owner fields. It is
            // valid just for the call.
            timer_client n = {};
            n.sigs = d.sigs;
            n.mask = d.mask;
            n.func1 = d.func1;
            n.func2 = d.func2;
            n.data = d.data;
            n.notify_type = d.notify_type;
            n.owner = d.owner;
            n.owner_marker = d.owner_marker;
            g.relay(&n);
        }
    } else {
        const timer_notify_type kind = d.notify_type;
        if ((kind & (TIMER_UNSUPPORTED_KIND2_TYPE | TIMER_NATIVE_OS_SIGNAL2_TYPE)) || kind > 63)
            ERR_FATAL_IN(kFile, err_ptr_word(d.client), kind, 0);
        if ((kind & TIMER_NATIVE_OS_SIGNAL_TYPE) && d.sigs) zvrt_signal_set(d.sigs, d.mask);
        // A notification update may have cleared a callback and kept its kind.
        if ((kind & TIMER_FUNC1_CB_TYPE) && d.func1) post_callback(d, slave_kind::data_cb, 0);
        // The elapsed time runs from the last arming, which for a periodic timer is the previous
        // processed expiry.
        if ((kind & TIMER_FUNC2_CB_TYPE) && d.func2)
            post_callback(d, slave_kind::time_cb,
                          static_cast<uint32_t>(from_counts(d.elapsed, T_MSEC)));
    }
    // Callbacks are merely queued by now, so this leaves out their run time, which slave_main
    // measures itself.
    const uint64_t took = now() - start;
    if (took > kSlowDelivery)
        MSG_LOG(MSG_LVL_HIGH, "timer: notification of timer %x took %u counts",
            err_ptr_word(d.client), static_cast<uint32_t>(took));
}

// Must run before process_expiries, which ends by updating the match this compares with.
void check_lateness() {
    Lock lock;
    // The counts are unsigned, so the comparison comes first and each branch subtracts the smaller
    // from the larger.
    if (g.isr_time < g.match_value)
        MSG_LOG(MSG_LVL_HIGH, "timer: interrupt %u counts before the match",
            static_cast<uint32_t>(g.match_value - g.isr_time));
    else if (g.isr_time - g.match_value > kLateInterrupt)
        MSG_LOG(MSG_LVL_HIGH, "timer: interrupt %u counts after the match",
            static_cast<uint32_t>(g.isr_time - g.match_value));
}

void timer_task_main(uint32_t) {
    intc_register_isr(g.intc, kTimerIrq, comparator_isr, nullptr, INTC_FLAGS(0, INTC_TRIGGER_HIGH));
    // The task kicks itself so that one pass runs without an interrupt and handles timers armed
    // before it started.
    zvrt_signal_set(&g.task_sig, kSigKick);
    rcinit_task_handshake();
    for (;;) {
        const uint32_t bits =
            zvrt_signal_wait(&g.task_sig, kSigInterrupt | kSigKick, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        if (bits & kSigInterrupt) {
            // Cleared before the work, so an interrupt that arrives during the pass sets the bit
            // again and causes another pass.
            zvrt_signal_clear(&g.task_sig, kSigInterrupt);
            check_lateness();
        }
        if (bits & kSigKick) zvrt_signal_clear(&g.task_sig, kSigKick);
        process_expiries();
    }
}

// Takes the oldest pending record, or returns null when there is none.
slave_cmd *slave_take() {
    zvrt_mutex_lock(&g.slave_lock);
    slave_cmd *c = g.slave_head;
    if (c) {
        g.slave_head = c->next;
        // Without this reset, the next post_callback would link its record behind one already
        // taken and the queue head would stay null.
        if (!g.slave_head) g.slave_tail = nullptr;
    }
    zvrt_mutex_unlock(&g.slave_lock);
    return c;
}

void slave_give_back(slave_cmd *c) {
    zvrt_mutex_lock(&g.slave_lock);
    c->next = g.slave_free;
    g.slave_free = c;
    zvrt_mutex_unlock(&g.slave_lock);
}

void slave_main(uint32_t) {
    rcinit_task_handshake();
    for (;;) {
        zvrt_signal_wait(&g.slave_sig, kSigSlaveWork,
                         ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        // Several posts can merge into one signal bit, so each wake drains the whole queue.
        while (slave_cmd *c = slave_take()) {
            // The record is copied and returned before the callback runs, so a slow callback does
            // not keep one from the pool.
            const slave_cmd cmd = *c;
            slave_give_back(c);
            const uint64_t start = now();
            switch (cmd.kind) {
            case slave_kind::data_cb: cmd.func1(cmd.data); break;
            case slave_kind::time_cb: cmd.func2(cmd.elapsed_ms, cmd.data); break;
            default:
                MSG_LOG(MSG_LVL_ERROR, "tmr_slave1: record of kind %u skipped",
                    static_cast<uint32_t>(cmd.kind));
                // Goes on to the next record of the while loop, past the timing below.
                continue;
            }
            const uint64_t took = now() - start;
            if (took > kSlowCallbackRun)
                MSG_LOG(MSG_LVL_HIGH, "tmr_slave1: callback of timer %x ran %u counts",
                    err_ptr_word(cmd.client), static_cast<uint32_t>(took));
        }
    }
}

// A task starts from its start-up record (priority, stack); the caller goes
// on once the task has hand-shaken.
void spawn(const char *name, rcinit_task_fn entry) {
    rcinit_spawn_declared_task(rcinit_lookup(name), entry);
}

}  // namespace

// Takes due timers from the head of the active list, which must be in expiry order because the
// loop stops at the first one not yet due. The lock is released around each delivery, so the head
// is read afresh every round.
void process_expiries() {
    Lock lock;
    g.processing = true;
    uint64_t n = now();
    for (;;) {
        timer_internal *t = g.active.first;
        // A timer due slightly after now is taken in this pass too, which saves a separate
        // interrupt for it.
        if (!t || t->expiry > n + kProcessWindow) break;
        // Unlinked before its expiry changes, since the list is ordered by that value.
        active_remove(t);
        timer_client *c = t->client;
        const delivery d = {c,        t->sigs,        t->mask,  t->func1,
                            t->func2, t->data,        t->notify_type, t->slave_index,
                            t->owner, t->owner_marker, n - t->armed_at};
        const bool periodic = t->reload != 0;
        if (periodic) {
            // Missed periods are skipped, not replayed.
            uint64_t next = t->expiry + t->reload;
            // The first test catches 64-bit overflow; the second keeps the reserved TIMER_NEVER
            // from being used as a real expiry.
            if (next < t->expiry || next >= TIMER_NEVER) {
                MSG_LOG(MSG_LVL_ERROR, "timer: expiry of timer %x wrapped", err_ptr_word(c));
                next = TIMER_NEVER;
            } else if (next <= n) {
                // Keeps the timer on its original grid. With expiry 10, reload 10 and n 35 this
                // gives 35 + 10 - 25 % 10 = 40. When n is exactly 30 it also gives 40, so the
                // result is later than n.
                next = n + t->reload - (n - t->expiry) % t->reload;
            }
            t->expiry = next;
            t->armed_at = n;
            active_insert(t);
        } else {
            c->handle = -1;
            // The internal record is freed before the notification, so a callback that re-arms the
            // timer can have it again.
            free_internal(t);
        }
        // This is the time of processing, which can differ from the programmed expiry.
        c->last_expiry = n;
        if (c->state < TIMER_DEF_FLAG || c->state > TIMER_RESUMED_FLAG)
            ERR_FATAL_IN(kFile, err_ptr_word(c), c->state, 0);
        if (c->state != TIMER_SET_FLAG && c->state != TIMER_RESUMED_FLAG) continue;
        // Set before the lock is released. Written after delivery, it could overwrite the state of
        // a timer its client had just re-armed.
        if (!periodic) c->state = TIMER_EXPIRED_FLAG;
        lock.unlock();
        deliver(d);
        lock.lock();
        // Delivery takes time, and more timers may have come due meanwhile.
        n = now();
    }
    g.processing = false;
    update_match(true);
}

}  // namespace timer_impl

using namespace timer_impl;

extern "C" {

// Has to run before timer_slave1 and timer_task, which both check that the service is ready.
void timer_init(void) {
    dal_device_handle intc = nullptr, systimer = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &intc) != DAL_SUCCESS)
        ERR_FATAL_IN(kFile, DAL_DEVICE_ID_INTERRUPT_CONTROLLER, 0, 0);
    if (dal_string_device_attach(TIMETICK_DEVICE_NAME, &systimer) != DAL_SUCCESS)
        ERR_FATAL_IN(kFile, 0, 0, 0);
    reset_state(intc, systimer);
    zvrt_signal_init_default(&g.task_sig);
    zvrt_signal_init_default(&g.slave_sig);
    zvrt_mutex_init(&g.slave_lock);
    // Pushing from the last index down leaves slave_cmds[0] at the head. The test-then-decrement
    // form stops at zero without wrapping the unsigned index.
    for (uint32_t i = kSlaveRecords; i-- > 0;) {
        g.slave_cmds[i].next = g.slave_free;
        g.slave_free = &g.slave_cmds[i];
    }
}

void timer_slave1(void) {
    check_ready();
    spawn("tmr_slave1", slave_main);
}

void timer_task(void) {
    check_ready();
    spawn("timer", timer_task_main);
}

// The CPU-clock vote goes through hooks of the power-resource layer, and
// this system installs none, so there is nothing to register.
void timer_post_init(void) {}

}  // extern "C"
