// Work the task does besides its signals: the idle-process table, the
// drop-rate alarm, and the flush and shutdown of the output ring.
#include <cstring>

#include "diag_internal.h"
#include "event.h"
#include "zvrt_guard.h"

namespace diag_internal {
namespace {

// Runs registered callbacks when the task is idle, raises an event when allocations are being
// lost, and empties the output ring on request. Flushing is done on the task: callers elsewhere
// only post an internal signal, and a request from diag_flush_then_call waits in g, under IntLock,
// for flush_call_work. That function drains the ring through diagbuf_flush, waits for the port to
// finish sending, then calls back. The idle table is shared under idle_cs, and the drop alarm
// joins it only once a loss was counted.
constexpr uint32_t kDropPayloadLen = 36;

// Rate of lost log and message allocations: an event when it reaches the
// threshold and has grown by the step since the last report.
void drop_rate_alarm(void *) {
    diagbuf_stats_type s;
    diagbuf_get_stats(&s);
    const uint64_t failed = uint64_t(s.log_alloc_fail) + s.msg_alloc_fail;
    const uint64_t all = failed + s.log_alloc_ok + s.msg_alloc_ok;
    if (failed == 0) {
        g.last_drop_rate = 0;
        return;
    }
    const uint64_t rate64 = all ? failed * 100 / all : 0;
    const uint8_t rate = uint8_t(rate64 > 255 ? 255 : rate64);
    // With a step of 5 and a last report at 12, a rate of 16 stays silent and 17 reports, provided
    // the threshold is no higher than 17.
    if (rate < g.drop_rate_threshold || rate < g.last_drop_rate + g.drop_rate_step) return;
    uint8_t payload[kDropPayloadLen] = {};
    // The seven words fill bytes 0 to 27, the three rate bytes follow at 28 to 30, and the rest
    // stays zero.
    const uint32_t words[7] = {s.log_alloc_fail, s.log_alloc_ok, s.msg_alloc_fail, s.msg_alloc_ok,
                               s.tx_items_taken, s.tx_items_filled, 0};
    std::memcpy(payload, words, sizeof words);
    payload[28] = rate;
    payload[29] = g.drop_rate_threshold;
    payload[30] = g.drop_rate_step;
    event_report_payload(DIAG_EVENT_DROP_RATE, kDropPayloadLen, payload);
    g.last_drop_rate = rate;
}

// The port's line has sent what it was given (any context).
void port_flushed() { osal_set_sigs(&g.tcb, DIAG_TX_FLUSHED_SIG); }

}  // namespace

void flush_call_work() {
    diag_flush_done_fn done;
    void *data;
    uint32_t ms;
    {
        zvrt::IntLock lock;
        // The request is copied out under the lock, but flush_call_pending stays true until the
        // end, so a second request is refused meanwhile.
        done = g.flush_call_done;
        data = g.flush_call_data;
        ms = g.flush_call_ms;
    }
    if (done == nullptr) return;
    diagbuf_flush(ms);
    // Handed to the port is not sent yet: a slow line still holds it.
    if (g.port != nullptr && g.port->tx_flush != nullptr) {
        constexpr uint32_t kEnd = DIAG_TX_FLUSHED_SIG | DIAG_FLUSH_TIMEOUT_SIG;
        // Old signals must go before tx_flush is called, or a completion left from earlier would
        // end the wait at once.
        osal_reset_sigs(&g.tcb, kEnd);
        // The port gets the full time again after the drain, so the whole call can last about
        // twice ms.
        osal_set_timer(&g.flush_timer, ms);
        g.port->tx_flush(port_flushed);
        for (;;) {
            const uint32_t sigs = osal_wait(&g.tcb, kEnd | DIAG_RPT_SIG);
            if (sigs & DIAG_RPT_SIG) report_dog();
            if (sigs & kEnd) break;
        }
        if (!(osal_get_sigs(&g.tcb) & DIAG_TX_FLUSHED_SIG))
            MSG_LOG(MSG_LVL_ERROR, "host port not flushed within %u ms", ms);
        osal_reset_timer(&g.flush_timer);
        osal_reset_sigs(&g.tcb, kEnd);
    }
    {
        zvrt::IntLock lock;
        // Cleared before done runs, so the callback may itself ask for another flush.
        g.flush_call_pending = false;
        g.flush_call_done = nullptr;
    }
    done(data);
}

void idle_run() {
    if (!g.drop_alarm_registered) {
        diagbuf_stats_type s;
        diagbuf_get_stats(&s);
        if (s.log_alloc_fail || s.msg_alloc_fail) {
            g.drop_alarm_registered = true;
            diag_idle_register(drop_rate_alarm, nullptr);
        }
    }
    diag_crit_enter(&g.idle_cs);
    // Callbacks run with idle_cs held and may unregister themselves, as stress_idle does, so the
    // section must let its owner enter again.
    if (!g.idle_running) {
        g.idle_running = true;
        for (const IdleSlot &s : g.idle)
            if (s.fn) s.fn(s.param);
        g.idle_running = false;
    }
    diag_crit_exit(&g.idle_cs);
}

}  // namespace diag_internal

using namespace diag_internal;

extern "C" {

// A function already in the table counts as success and keeps its first param; 0 means a null
// function or a full table.
int diag_idle_register(diag_idle_fn fn, void *param) {
    if (fn == nullptr) return 0;
    diag_crit_enter(&g.idle_cs);
    int ok = 0;
    for (const IdleSlot &s : g.idle)
        if (s.fn == fn) ok = 1;   // there already: one slot is enough
    for (IdleSlot &s : g.idle)
        if (!ok && s.fn == nullptr) {
            s = IdleSlot{fn, param};
            ok = 1;
        }
    diag_crit_exit(&g.idle_cs);
    return ok;
}

int diag_idle_unregister(diag_idle_fn fn, void *param) {
    diag_crit_enter(&g.idle_cs);
    int found = 0;
    for (IdleSlot &s : g.idle)
        if (s.fn == fn && s.param == param) {
            s = IdleSlot{};
            found = 1;
        }
    diag_crit_exit(&g.idle_cs);
    return found;
}

void diagbuf_flush(uint32_t timeout_ms) {
    if (!on_task()) {
        diag_set_internal_sigs(DIAG_INT_FLUSH);
        return;
    }
    // What is committed still goes out; nothing new is logged meanwhile.
    msg_set_all_rt_masks(0, 0, MSG_STREAM_ID);
    diag_activity_vote(DIAG_VOTE_MSG, 1);
    g.conn.fetch_or(DIAG_CONN_FLUSHING);
    osal_reset_sigs(&g.tcb, DIAG_FLUSH_TIMEOUT_SIG);
    if (timeout_ms) osal_set_timer(&g.flush_timer, timeout_ms);
    constexpr uint32_t kWake = DIAG_DRAIN_SIG | DIAG_DRAIN_TIMER_SIG | DIAG_FLUSH_TIMEOUT_SIG;
    for (;;) {
        const int r = diagbuf_drain(0);
        // Done when empty; with the host gone nothing more can leave.
        if (r == DIAGBUF_DRAIN_EMPTY || !(g.conn.load() & DIAG_CONN_HOST)) break;
        // Without a timeout no timer would end the wait, so a blocked port ends the flush.
        if (r == DIAGBUF_DRAIN_BLOCKED && timeout_ms == 0) break;
        const uint32_t sigs = osal_wait(&g.tcb, kWake | DIAG_RPT_SIG);
        if (sigs & DIAG_RPT_SIG) report_dog();
        osal_reset_sigs(&g.tcb, sigs & (DIAG_DRAIN_SIG | DIAG_DRAIN_TIMER_SIG));
        if (sigs & DIAG_FLUSH_TIMEOUT_SIG) break;
    }
    osal_reset_timer(&g.flush_timer);
    osal_reset_sigs(&g.tcb, DIAG_FLUSH_TIMEOUT_SIG);
    const uint32_t before = g.conn.load();
    if (before & DIAG_CONN_HOST) {
        const diagbuf_tx_item *last = g.port && g.port->tx_last_item ? g.port->tx_last_item(0) : nullptr;
        if (last && last->used && g.port->tx_send) g.port->tx_send(0);
        diagpkt_send_responses();
    }
    // The host flag goes too, so another flush stops after one drain pass unless the flag is set
    // again.
    g.conn.fetch_and(~uint32_t(DIAG_CONN_FLUSHING | DIAG_CONN_HOST));
}

// On the task, done runs before this returns; from elsewhere it runs later, so data must stay
// valid until then.
int diag_flush_then_call(uint32_t timeout_ms, diag_flush_done_fn done, void *data) {
    if (done == nullptr || timeout_ms == 0 || !g.initialised.load(std::memory_order_acquire)) return 0;
    {
        zvrt::IntLock lock;
        if (g.flush_call_pending) return 0;
        g.flush_call_pending = true;
        g.flush_call_ms = timeout_ms;
        g.flush_call_done = done;
        g.flush_call_data = data;
    }
    if (on_task()) flush_call_work();
    else diag_set_internal_sigs(DIAG_INT_FLUSH_CALL);
    return 1;
}

void diagbuf_shutdown_cb(void) {
    diagbuf_set_commit_threshold(0);
    diag_signal_drain();
}

}  // extern "C"
