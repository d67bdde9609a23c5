// The diagnostic task: start-up of the service, the main loop over the
// task's signals, and the signals, timers and votes other code uses to ask
// it for work.
#include "diag.h"

#include <cstring>

#include "devcfg.h"
#include "diag_internal.h"
#include "diagpkt_internal.h"
#include "err.h"
#include "event.h"
#include "log.h"
#include "rcevt.h"
#include "rcinit.h"
#include "zvrt_guard.h"

namespace diag_internal {

// Runs the diagnostic service on one task, which sleeps in diag_wait and does one piece of work
// per wake-up. diag_task prepares the shared state g through diag_init, replays the stored
// requests and then stays in that loop. Other contexts ask for work by setting signals or internal
// bits, or through timers that set them, and the loop passes the work to the ring, the response
// code or the registered host port. kTxOps is the ring's way back to the port and to these
// signals. The signalling calls do nothing until diag_init has set g.initialised.
State g;

namespace {

constexpr uint32_t kDogTimeoutMs = 60000;
constexpr uint32_t kMaskChangeMs = 60;
constexpr uint32_t kDefaultDrainPeriodMs = 200;
constexpr uint32_t kDrainIsrDelayMs = 1;
constexpr uint8_t kVoteWithdrawn = 1;
constexpr uint8_t kVoteActive = 2;
constexpr char kCpuResource[] = "/core/cpu/vdd";
constexpr uint8_t kUnsetAccessCode[DIAG_ACCESS_CODE_LEN] = {0xFF, 0xFF, 0xFF, 0xFF,
                                                           0xFF, 0xFF, 0xFF, 0xFF};
// A drain started on the drain signal stops early for these.
constexpr uint32_t kDrainStops = DIAG_RX_SIG | DIAG_TX_EVENT_SIG | DIAG_EVENT_TIMER_SIG | DIAG_RSP_SIG;

// Indexed by mask kind, so the order must match the kinds that diag_mask_notify accepts, 0 to
// DIAG_MASK_MSG.
const char *const kMaskEvents[] = {"diag:event_mask_change", "diag:log_mask_change",
                                   "diag:msg_mask_change"};

// ---- the ring's side of the host port -------------------------------------

diagbuf_tx_item *tx_last_item(int response) {
    // Both the port and each of its hooks may be absent; the ring then sees a null item, just as
    // when the port has none to give.
    return g.port && g.port->tx_last_item ? g.port->tx_last_item(response) : nullptr;
}
diagbuf_tx_item *tx_alloc(int response) {
    return g.port && g.port->tx_alloc ? g.port->tx_alloc(response) : nullptr;
}
void tx_send(int response) {
    if (g.port && g.port->tx_send) g.port->tx_send(response);
}
// Asked by the ring during a drain. It also reports to the watchdog, because a long drain keeps
// the task away from diag_wait, where that is otherwise done.
int drain_stop(uint32_t stop_mask) {
    const uint32_t sigs = osal_get_sigs(&g.tcb);
    if (sigs & DIAG_RPT_SIG) report_dog();
    return (sigs & stop_mask) != 0;
}
int may_drain() { return on_task() ? 1 : 0; }
// A port without a tx_ready hook counts as ready whenever a host is connected. drain_ring relies
// on this answer to choose between draining again at once and waiting.
int host_ready() {
    if (!(g.conn.load() & DIAG_CONN_HOST) || g.port == nullptr) return 0;
    return g.port->tx_ready == nullptr || g.port->tx_ready() ? 1 : 0;
}

// Filled by position, so the entries must stay in the member order of diagbuf_tx_ops.
const diagbuf_tx_ops kTxOps = {tx_last_item, tx_alloc,        tx_send,   diag_signal_drain,
                               diag_start_drain_timer, drain_stop, diag_sleep, may_drain,
                               host_ready};

// ---- start-up pieces --------------------------------------------------------

void crit(osal_crit_sect_t &cs, const char *name) {
    if (osal_init_crit_sect(&cs, name) != OSAL_SUCCESS) ERR_FATAL_IN("diag.c", 0, 0, 0);
}

void timer_sig(osal_timer_t &t, uint32_t sig) {
    if (osal_def_timer(&t, &g.tcb, sig) != OSAL_SUCCESS) ERR_FATAL_IN("diag.c", sig, 0, 0);
}

void timer_cb(osal_timer_t &t, osal_timer_cb cb) {
    if (osal_def_timer_cb(&t, cb, 0) != OSAL_SUCCESS) ERR_FATAL_IN("diag.c", 0, 0, 0);
}

// Runs once the CPU resource exists. Until then g.npa is null, which is why diag_activity_vote
// tests it before each request.
void cpu_resource_ready(void *, unsigned int, void *, unsigned int) {
    g.npa = npa_create_sync_client(kCpuResource, "DIAG_NPA_CLIENT", NPA_CLIENT_REQUIRED);
    g.npa_test = npa_create_sync_client(kCpuResource, "DIAGTEST_NPA_CLIENT", NPA_CLIENT_REQUIRED);
}

void mask_change_fired(timer_cb_data_type) {
    // The flag is cleared before the bit is raised: a change reported from here on starts a new
    // timer instead of relying on one that has already fired.
    g.mask_timer_running.store(false);
    diag_set_internal_sigs(DIAG_INT_MASK_CHANGE);
}

void nonhdlc_timer_fired(timer_cb_data_type) { nonhdlc_revert(); }

// The access code is a setting of the device configuration: without one,
// or with the unset value, access is open.
int access_locked_by_setting() {
    dal_prop_handle h{};
    if (dal_sys_get_property_handle_str(DIAG_SETTINGS_DEVICE, &h) != 0) return 0;
    dal_prop_value v{};
    if (dal_sys_get_property_value(&h, DIAG_ACCESS_CODE_PROP, 0, &v) != 0) return 0;
    // A missing property leaves access open, but one that is present with the wrong kind or length
    // locks it, so a malformed setting does not open the service.
    if (v.kind != DAL_PROP_TYPE_BYTES_PTR || v.val.bytes == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "access code of kind 0x%x refused: access locked", v.kind);
        return 1;
    }
    // A byte sequence's length counts its own length byte.
    if (v.length != DIAG_ACCESS_CODE_LEN + 1) return 1;
    return std::memcmp(v.val.bytes, kUnsetAccessCode, DIAG_ACCESS_CODE_LEN) != 0;
}

// ---- the main loop's work -----------------------------------------------

void mask_change_announce() {
    for (uint32_t kind = 0; kind <= DIAG_MASK_MSG; ++kind) {
        const uint32_t bit = 1u << kind;
        if (!(g.mask_changed.load() & bit)) continue;
        // The bit is cleared only when the event was signalled. After a failure it stays set and
        // is tried again at the next DIAG_INT_MASK_CHANGE.
        if (rcevt_signal_by_name(kMaskEvents[kind]) != nullptr) g.mask_changed.fetch_and(~bit);
        else MSG_LOG(MSG_LVL_ERROR, "mask change %u not announced", kind);
    }
}

// One internal bit per wake-up, in this order.
void internal_work() {
    static constexpr uint32_t kOrder[] = {
        DIAG_INT_FWD_WORK, DIAG_INT_FLOW,        DIAG_INT_NONE,         DIAG_INT_MASK_CHANGE,
        DIAG_INT_REQ_WORK, DIAG_INT_FLUSH,       DIAG_INT_FLUSH_CALL,   DIAG_INT_DRAIN_TIMER,
        DIAG_INT_PERIPHERAL, DIAG_INT_FWD_MASKS, 0x20000u,              0x10000u,
        0x400000u};
    uint32_t bits;
    {
        // Takes a snapshot under the lock; bits raised later are picked up by the test at the end.
        zvrt::IntLock lock;
        bits = g.internal_sigs;
    }
    uint32_t bit = 0;
    for (uint32_t b : kOrder)
        if (bits & b) {
            bit = b;
            break;
        }
    // Isolates the lowest set bit: for 0x18, 0x18 & 0xFFFFFFE8 gives 0x08. Without this an
    // unlisted bit would stay set and the test at the end would wake the task forever.
    if (bit == 0) bit = bits & (0u - bits);   // an unknown bit: cleared
    // Cleared before the work is done, so that the same request raised during the work is kept for
    // another round.
    diag_clear_internal_sigs(bit);
    switch (bit) {
    case DIAG_INT_MASK_CHANGE:
        mask_change_announce();
        break;
    case DIAG_INT_REQ_WORK:
        request_queue_work();
        break;
    case DIAG_INT_FLUSH:
        diagbuf_flush(0);
        break;
    case DIAG_INT_FLUSH_CALL:
        flush_call_work();
        break;
    case DIAG_INT_DRAIN_TIMER:
        diag_start_drain_timer();
        break;
    case DIAG_INT_FWD_WORK:
    case DIAG_INT_FLOW:
    case DIAG_INT_PERIPHERAL:
    case DIAG_INT_FWD_MASKS:
        // Forwarding, flow control and the peripheral's work belong to the
        // transports.
        if (g.port && g.port->internal_work) g.port->internal_work(bit);
        break;
    default:
        break;
    }
    // diag_wait has already reset DIAG_INTERNAL_SIG, so bits still waiting need it set again or
    // they would lie until someone raises another.
    zvrt::IntLock lock;
    if (g.internal_sigs) osal_set_sigs(&g.tcb, DIAG_INTERNAL_SIG);
}

void send_partial_data() {
    const diagbuf_tx_item *last = tx_last_item(0);
    if (last != nullptr && last->used != 0) tx_send(0);
}

}  // namespace

// The acquire load pairs with the release store in diag_init, so the thread id is read only after
// it has been filled in. Before that the answer is false for every caller.
bool on_task() {
    return g.initialised.load(std::memory_order_acquire) && zvrt_thread_get_id() == g.tcb.thread;
}

// Also sets the timer for the next report, so code that consumes DIAG_RPT_SIG has to come through
// here to keep the reports going.
void report_dog() {
    osal_reset_sigs(&g.tcb, DIAG_RPT_SIG);
    dog_report(g.dog);
    osal_set_timer(&g.rpt_timer, g.dog_period_ms);
}

// Holds the work vote from the start of a drain until one finds the ring empty. A drain that ends
// early keeps the vote, since the rest is still to be sent by a later one.
void drain_ring(uint32_t stop_mask) {
    diag_activity_vote(DIAG_VOTE_WORK, 0);
    const int r = diagbuf_drain(stop_mask);
    const bool host = g.conn.load() & DIAG_CONN_HOST;
    if (r == DIAGBUF_DRAIN_EMPTY) {
        diag_activity_vote(DIAG_VOTE_WORK, 1);
        if (host && g.drain_period_ms.load() != 0) send_partial_data();
        return;
    }
    if (!host) return;
    // Stopped for other work: on after it. Stopped because the port has no
    // room (a host that does not read): the port's flow coming back signals
    // the drain; signalling it here would spin the task without end.
    if (r == DIAGBUF_DRAIN_STOPPED && host_ready()) diag_signal_drain();
    else diag_start_drain_timer();
}

void host_connected() {
    // fetch_or returns the former bits, so only the change from unconnected to connected signals a
    // drain; repeated calls have no effect.
    const uint32_t before = g.conn.fetch_or(DIAG_CONN_HOST);
    if (!(before & DIAG_CONN_HOST)) {
        // Output held back while nobody listened may go now.
        if (diagbuf_used() != 0) diag_signal_drain();
    }
}

}  // namespace diag_internal

using namespace diag_internal;

extern "C" {

// Keeps the pointer, not a copy, so the port must stay valid while registered. diag_init leaves
// g.port alone, so a transport may register before the task starts.
void diag_host_port_register(const diag_host_port *port) { g.port = port; }

void diag_init(void) {
    g.rx = {};
    g.host_in = {};
    g.files = {};
    g.files.fd = g.files.spool_fd = -1;
    g.internal_sigs = 0;
    g.conn = 0;
    g.drain_pending = false;
    g.drain_timer_running = false;
    g.drain_period_ms = kDefaultDrainPeriodMs;
    g.mask_changed = 0;
    g.mask_timer_running = false;
    g.votes = 0;
    g.vote_state = kVoteWithdrawn;
    g.vote_enable = true;
    g.npa = g.npa_test = nullptr;
    g.stream = MSG_STREAM_ID;
    g.idle_running = false;
    for (IdleSlot &s : g.idle) s = IdleSlot{};
    g.flush_call_pending = false;
    g.flush_call_done = nullptr;
    g.flush_call_data = nullptr;
    g.drop_alarm_registered = false;
    g.drop_rate_threshold = 5;
    g.drop_rate_step = 5;
    g.last_drop_rate = 0;

    // Must run on the diagnostic task itself: on_task compares callers with the thread recorded in
    // this control block. The timers defined below signal the same block, so it comes first.
    if (osal_adopt_thread(&g.tcb) != OSAL_SUCCESS) ERR_FATAL_IN("diag.c", 0, 0, 0);
    crit(g.sleep_vote_cs, "MUTEX_DIAG_SLEEP_VOTE_CS");
    crit(g.int_sig_cs, "MUTEX_DIAG_INT_SIG_CS");
    crit(g.conn_changed_cs, "MUTEX_DIAG_CONN_CHANGED_SIG_CS");
    crit(g.flow_ctrl_cs, "MUTEX_DIAG_DATA_FLOW_CTRL");
    crit(g.preset_id_cs, "MUTEX_DIAG_CUR_PRESET_ID_CS");
    crit(g.tx_mode_drain_cs, "MUTEX_DIAG_TX_MODE_DRAIN_CS");
    crit(g.idle_cs, "MUTEX_DIAG_IDLE_PROCESS");
    npa_resource_available_cb(kCpuResource, cpu_resource_ready, nullptr);

    g.dog = dog_register_client(rcinit_name_hash("diag"), kDogTimeoutMs);
    g.dog_period_ms = dog_get_report_period(g.dog);
    timer_sig(g.rpt_timer, DIAG_RPT_SIG);
    timer_sig(g.sleep_timer, DIAG_SLEEP_SIG);
    timer_sig(g.drain_sig_timer, DIAG_DRAIN_SIG);
    timer_sig(g.drain_timer, DIAG_DRAIN_TIMER_SIG);
    timer_sig(g.flush_timer, DIAG_FLUSH_TIMEOUT_SIG);
    timer_cb(g.mask_change_timer, mask_change_fired);
    timer_cb(g.nonhdlc_timer, nonhdlc_timer_fired);
    osal_set_timer(&g.rpt_timer, g.dog_period_ms);

    g.security_lock = access_locked_by_setting();
    heaps_init();
    rsp_queues_clear();

    // A host monitor may have brought the ring and the message service up
    // before the kernel, to keep the start-up messages: they stay.
    if (!diagbuf_service_initialized()) {
        diagbuf_init();
        msg_init();
    }
    diagbuf_set_tx_ops(&kTxOps);
    diagpkt_init();
    module_tables_init();
    // Opens the gate for the signalling calls, and so comes after the control block, critical
    // sections, timers, heaps and tables they lead to. Requests for a signal made earlier are
    // dropped, not remembered.
    g.initialised.store(true, std::memory_order_release);
    diagbuf_set_service_initialized(1);
    event_init();
    log_init();

    builtin_tables_register();
    msg_tables_register();
    rcinit_register_termfn(diagbuf_shutdown_cb);
}

void diag_task(uint32_t) {
    uint32_t expected = 0;
    // Only the first caller gets past this exchange; a second start returns without touching the
    // running state.
    if (!g.started.compare_exchange_strong(expected, 1)) return;
    diag_init();
    rcinit_task_handshake();
    diag_activity_vote(DIAG_VOTE_WORK, 0);
    // Each step replays at most one stored request and first looks at host input, so a host that
    // connects during the replay is noticed between requests. False means that all the files are
    // done.
    while (replay_step()) {
    }
    event_report(DIAG_EVENT_STARTED);
    diag_activity_vote(DIAG_VOTE_WORK, 1);
    // With a mask of 0 no signal ends the wait, so this call does not return.
    diag_wait(0);
}

int diag_is_task(void) { return on_task() ? 1 : 0; }

osal_tcb_t *diag_task_tcb(void) { return &g.tcb; }

void diag_reset_for_test(void) {
    g.started = 0;
    g.initialised = false;
    g.port = nullptr;
    tables_clear(true);
    rsp_queues_clear(true);
    // The queue is set up together with the heap, so ready also tells whether there is a queue to
    // empty. The requests are freed without being dispatched.
    if (g.req_heap.ready) request_queue_work_drop();
    osal_forget_threads();
    stress_forget();
    diagbuf_set_service_initialized(0);
    diagbuf_set_tx_ops(nullptr);
}

// Serves the task's signals until one in mask arrives, and returns those bits still set: the
// caller resets them. A mask of 0 serves forever. Signals not chosen in a round stay set, so the
// next osal_wait returns at once and the order below acts as a priority.
uint32_t diag_wait(uint32_t mask) {
    for (;;) {
        const uint32_t sigs = osal_wait(&g.tcb, mask | DIAG_WAIT_MASK);
        if (sigs & DIAG_RPT_SIG) report_dog();
        if (mask && (sigs & mask)) return sigs & mask;
        // One piece of work per wake-up, in this order.
        if (sigs & (DIAG_PORT_CLOSE_SIG | DIAG_PORT_OPEN_SIG | DIAG_CTRL_SIG)) {
            // The transports' signals: their work.
            const uint32_t work = sigs & (DIAG_PORT_CLOSE_SIG | DIAG_PORT_OPEN_SIG | DIAG_CTRL_SIG);
            // Here and in the branches below the signal is reset before its work, so that one
            // raised during the work causes another wake-up.
            osal_reset_sigs(&g.tcb, work);
            if (g.port && g.port->task_work) g.port->task_work(work);
        } else if (sigs & DIAG_EVENT_TIMER_SIG) {
            osal_reset_sigs(&g.tcb, DIAG_EVENT_TIMER_SIG);
            event_send_report();
        } else if (sigs & DIAG_EVENT_WORK_SIG) {
            osal_reset_sigs(&g.tcb, DIAG_EVENT_WORK_SIG);
            event_stale_expired();
        } else if (sigs & DIAG_TX_EVENT_SIG) {
            // The host went away: nothing is worth logging for nobody.
            osal_reset_sigs(&g.tcb, DIAG_TX_EVENT_SIG);
            msg_set_all_rt_masks(0, 0, MSG_STREAM_ID);
            log_set_mask_bit(LOG_ALL_CODES, 0, 0, MSG_STREAM_ID);
            event_set_all_masks(0);
            // Cleared before the vote, because diag_activity_vote reads the connection: without a
            // host it cancels the CPU request even if other votes remain.
            g.conn.fetch_and(~uint32_t(DIAG_CONN_HOST | DIAG_CONN_FLUSHING));
            diag_activity_vote(DIAG_VOTE_MSG, 1);
        } else if (sigs & DIAG_RX_SIG) {
            osal_reset_sigs(&g.tcb, DIAG_RX_SIG);
            rx_work();
        } else if (sigs & (DIAG_RSP_SIG | DIAG_DELAYED_RSP_SIG)) {
            // With both signals set, only DIAG_RSP_SIG is reset and served; the delayed responses
            // wait for a later round.
            const uint32_t sig = (sigs & DIAG_RSP_SIG) ? DIAG_RSP_SIG : DIAG_DELAYED_RSP_SIG;
            osal_reset_sigs(&g.tcb, sig);
            diag_activity_vote(DIAG_VOTE_WORK, 0);
            if (sig == DIAG_RSP_SIG) diagpkt_send_responses();
            else diagpkt_send_delayed_responses();
            diag_activity_vote(DIAG_VOTE_WORK, 1);
        } else if (sigs & DIAG_INTERNAL_SIG) {
            osal_reset_sigs(&g.tcb, DIAG_INTERNAL_SIG);
            internal_work();
        } else if (sigs & DIAG_DRAIN_TIMER_SIG) {
            osal_reset_sigs(&g.tcb, DIAG_DRAIN_TIMER_SIG);
            // Cleared before draining, since drain_ring may need to start the timer again and
            // diag_start_drain_timer does nothing while the flag is set.
            g.drain_timer_running = false;
            if (g.conn.load() & DIAG_CONN_HOST) send_partial_data();
            drain_ring(kDrainStops | mask);
        } else if (sigs & DIAG_DRAIN_SIG) {
            osal_reset_sigs(&g.tcb, DIAG_DRAIN_SIG);
            // Cleared before draining, so that output added during the drain can signal a new one.
            g.drain_pending = false;
            drain_ring(kDrainStops | mask);
        } else {
            // Drops signals that no branch serves, which would otherwise wake the task again at
            // once. DIAG_RPT_SIG is left out so that a report falling due since report_dog ran is
            // not lost.
            osal_reset_sigs(&g.tcb, sigs & ~DIAG_RPT_SIG & (mask | DIAG_WAIT_MASK));
        }
        // Once per wake-up: the idle functions.
        idle_run();
    }
}

void diag_set_internal_sigs(uint32_t bits) {
    if (!g.initialised.load(std::memory_order_acquire)) return;
    {
        zvrt::IntLock lock;
        // The bits go in before the signal is set, so the woken task finds them.
        g.internal_sigs |= bits;
    }
    osal_set_sigs(&g.tcb, DIAG_INTERNAL_SIG);
}

void diag_clear_internal_sigs(uint32_t bits) {
    zvrt::IntLock lock;
    g.internal_sigs &= ~bits;
}

void diag_signal_drain(void) {
    // The exchange merges many requests into one until diag_wait clears the flag. The start-up
    // test comes first, so an early call does not take the flag without sending a signal.
    if (!g.initialised.load(std::memory_order_acquire) || g.drain_pending.exchange(true)) return;
    // In an interrupt the signal goes through a 1 ms timer that raises the same DIAG_DRAIN_SIG.
    if (osal_in_interrupt()) osal_set_timer(&g.drain_sig_timer, kDrainIsrDelayMs);
    else osal_set_sigs(&g.tcb, DIAG_DRAIN_SIG);
}

void diag_signal_rx(void) {
    if (g.initialised.load(std::memory_order_acquire)) osal_set_sigs(&g.tcb, DIAG_RX_SIG);
}

void diag_start_drain_timer(void) {
    if (!g.initialised.load(std::memory_order_acquire)) return;
    const uint32_t period = g.drain_period_ms.load();
    // A period of 0 turns the timer off. A timer already running is not restarted, so steady
    // output cannot keep pushing its expiry back.
    if (period == 0 || g.drain_timer_running.load()) return;
    if (!on_task()) {
        // The task starts it: producers only raise a bit.
        diag_set_internal_sigs(DIAG_INT_DRAIN_TIMER);
        return;
    }
    g.drain_timer_running = true;
    osal_set_timer(&g.drain_timer, period);
}

void diag_stop_drain_timer(void) {
    osal_reset_timer(&g.drain_timer);
    g.drain_timer_running = false;
}

void diag_set_drain_timer_period(uint32_t ms) {
    g.drain_period_ms = ms;
    // A new non-zero period counts from the next start; a running timer keeps the old one. Before
    // diag_init there is no timer defined to stop.
    if (ms == 0 && g.initialised.load()) diag_stop_drain_timer();
}

uint32_t diag_drain_timer_period(void) { return g.drain_period_ms.load(); }

void diag_sleep(uint32_t ms) {
    // Other threads get no pause at all: the sleep signal and timer belong to the task.
    if (!on_task()) return;
    // A signal left from an earlier sleep would end this one at once.
    osal_reset_sigs(&g.tcb, DIAG_SLEEP_SIG);
    // A pause of 0 is raised to 1 ms, so the loop below has an expiry to wait for.
    osal_set_timer(&g.sleep_timer, ms ? ms : 1);
    // However long the pause (a throttle, a wait for transmit items), the
    // watchdog hears from the task on time.
    for (;;) {
        const uint32_t sigs = osal_wait(&g.tcb, DIAG_SLEEP_SIG | DIAG_RPT_SIG);
        if (sigs & DIAG_RPT_SIG) report_dog();
        if (sigs & DIAG_SLEEP_SIG) break;
    }
    osal_reset_sigs(&g.tcb, DIAG_SLEEP_SIG);
}

void diag_mask_notify(uint32_t kind) {
    if (kind > DIAG_MASK_MSG) {
        MSG_LOG(MSG_LVL_HIGH, "diag_mask_notify: unknown mask kind %u", kind);
        return;
    }
    g.mask_changed.fetch_or(1u << kind);
    // Gathers changes: the first starts the 60 ms timer and later ones only add their bit. Changes
    // at 0 ms and 40 ms are both announced after the expiry at 60 ms. The bit is set before the
    // flag is tested, so a timer still pending will cover it.
    if (!g.mask_timer_running.exchange(true)) osal_set_timer(&g.mask_change_timer, kMaskChangeMs);
}

// Keeps one bit per kind, not a count: two votes of kind 1 leave g.votes at 2, and a single
// withdrawal brings it to 0. The CPU request is held only while some vote stands and a host is
// connected, and vote_state limits the calls to changes. A new connection is taken into account at
// the next vote.
void diag_activity_vote(uint32_t kind, int withdraw) {
    if (kind > DIAG_VOTE_MSG || !g.vote_enable || !g.initialised.load()) return;
    diag_crit_enter(&g.sleep_vote_cs);
    if (withdraw) g.votes &= ~(1u << kind);
    else g.votes |= 1u << kind;
    const bool host = g.conn.load() & DIAG_CONN_HOST;
    if (g.votes != 0 && host && g.vote_state != kVoteActive) {
        if (g.npa) npa_issue_scalar_request(g.npa, 1);
        g.vote_state = kVoteActive;
    } else if ((g.votes == 0 || !host) && g.vote_state != kVoteWithdrawn) {
        if (g.npa) npa_cancel_request(g.npa);
        g.vote_state = kVoteWithdrawn;
    }
    diag_crit_exit(&g.sleep_vote_cs);
}

uint32_t diag_activity_votes(void) { return g.votes; }

int diag_get_security_lock(void) { return g.security_lock.load(); }

int diag_set_security_lock(int locked) {
    // Overrides the value diag_init took from the device configuration, until the next diag_init.
    g.security_lock = locked ? 1 : 0;
    return 1;
}

int diag_is_busy(void) {
    // 0xE tests vote kinds 1 to 3, so kind 0 alone does not count as busy; 0xC tests bits 2 and 3
    // of the connection state.
    return (g.votes & 0xEu) || (g.conn.load() & 0xCu) ? 1 : 0;
}

uint32_t diag_connection(void) { return g.conn.load(); }

int diag_set_stream(uint8_t stream) {
    // MSG_STREAM_ID is the one stream accepted. Any other returns 1 and changes nothing; success
    // returns 0.
    if (stream != MSG_STREAM_ID) {
        MSG_LOG(MSG_LVL_HIGH, "diag_set_stream: stream %u does not exist", stream);
        return 1;
    }
    diag_crit_enter(&g.preset_id_cs);
    g.stream = stream;
    diag_crit_exit(&g.preset_id_cs);
    // The stream's masks become the current ones, the change is announced
    // and the peripherals get them.
    event_switch_stream(stream);
    msg_switch_stream(stream);
    diag_mask_notify(DIAG_MASK_MSG);
    diag_set_internal_sigs(DIAG_INT_FWD_MASKS);
    return 0;
}

uint8_t diag_get_stream(void) { return g.stream; }

}  // extern "C"
