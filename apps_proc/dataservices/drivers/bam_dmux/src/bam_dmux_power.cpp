// The power vote for the modem's data-path block through two bits of the
// shared-state words: this processor's bit 0x2 asks for power, the modem's
// says it is powered; each side toggles its bit 0x800 to acknowledge a
// change of the other's bit 0x2.
#include "bam_dmux_i.h"
#include "dsr.h"
#include "err.h"
#include "smsm.h"
#include "timer.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace bam_dmux_impl {
namespace {

// State shared by the vote calls, the deferred handler and the timers, under mu. At most one
// change of this side's vote awaits an acknowledgement at a time, because a toggled bit cannot
// tell which change it answers.
struct Power {
    zvrt::LazyMutex mu;
    uint8_t vote;
    uint8_t ack_pending;
    uint32_t modem_seen;   // the modem's bits 0x802 last handled
    timer_client ack_timer, on_timer;
    dsr_obj *dsr;
};
Power g_power;

uint32_t apps_bits() { return smsm_state_get(SMSM_APPS_STATE); }
uint32_t modem_bits() { return smsm_state_get(SMSM_MODEM_STATE); }

// Reads vote and ack_pending, so callers hold mu.
void plog(const char *level, const char *func, int line, const char *text) {
    log_dbg("%s:POWER:%s@%d:0x%X: %s. vote=%d, ack_pending=%d, SMSM APPS=0x%08X, Modem=0x%08X.", level, func, line,
            uint32_t(reinterpret_cast<uintptr_t>(zvrt_thread_get_id())), text, int(g_power.vote),
            int(g_power.ack_pending), apps_bits(), modem_bits());
}
// A macro, so that the function name and line logged are the caller's.
#define PLOG(level, text) plog(level, __func__, __LINE__, text)

// Publishes the vote and starts the wait for its acknowledgement. The caller holds mu, so the
// modem's answer cannot be handled before ack_pending and the timer are set.
void bam_dmux_power_update_a2_pc(bool on) {
    if (on) smsm_state_set(SMSM_APPS_STATE, kPowerControl);
    else smsm_state_clear(SMSM_APPS_STATE, kPowerControl);
    g_power.ack_pending = 1;
    timer_set(&g_power.ack_timer, kAckTimeoutMs, 0, T_MSEC);
}

// The change is the message, not the level: if the bit is set this clears it, and the next
// acknowledgement sets it again.
void bam_dmux_power_a2_pc_ack() {
    if (apps_bits() & kPowerAck) smsm_state_clear(SMSM_APPS_STATE, kPowerAck);
    else smsm_state_set(SMSM_APPS_STATE, kPowerAck);
}

void bam_dmux_power_a2_pc_ack_cb() {
    bool was_pending;
    uint8_t vote;
    {
        zvrt::MutexGuard lock(g_power.mu.get());
        timer_clr(&g_power.ack_timer, T_MSEC);
        if (!g_power.ack_pending) PLOG("WRN", "BAM DMUX is not waiting for ack");
        was_pending = g_power.ack_pending != 0;
        g_power.ack_pending = 0;
        // Copied under the lock, so the event sent after unlocking names the vote that was
        // acknowledged.
        vote = g_power.vote;
        // An acknowledgement only confirms the request; power itself may come later, so a second
        // timer watches for it. It is skipped when the modem's power bit is already in modem_seen,
        // as when both bits changed together.
        if (g_power.vote && !(g_power.modem_seen & kPowerControl))
            timer_set(&g_power.on_timer, kPowerOnTimeoutMs, 0, T_MSEC);
        PLOG("INFO", "A2 power control ack");
    }
    // Reported with mu released, since the vote calls take it. A toggle nobody waited for yields
    // no event.
    if (was_pending) core_power_event(vote ? kEventPowerVoted : kEventPowerUnvoted);
}

void bam_dmux_power_a2_pc_on_cb() {
    {
        zvrt::MutexGuard lock(g_power.mu.get());
        timer_clr(&g_power.on_timer, T_MSEC);
        PLOG("INFO", "A2 power on");
    }
    // The core handles the power-on before the modem sees the acknowledgement; the power-off path
    // keeps the same order.
    core_power_event(kEventPowerOn);
    bam_dmux_power_a2_pc_ack();
}

void bam_dmux_power_a2_pc_off_cb() {
    {
        zvrt::MutexGuard lock(g_power.mu.get());
        // Power went away while this side's vote stands and is settled; it is logged, and the core
        // still gets the event.
        if ((apps_bits() & kPowerControl) && !g_power.ack_pending)
            PLOG("WRN", "BAM DMUX is not voted from Power down, even though A2 is power down");
        PLOG("INFO", "A2 power off");
    }
    core_power_event(kEventPowerOff);
    bam_dmux_power_a2_pc_ack();
}

// Compares the modem's two bits with those last handled and runs a handler for each that changed.
// From 0 to 0x802, both changed: the acknowledgement goes first, then power on.
void bam_dmux_power_dsr_cb(dsr_obj *, void *, void *) {
    uint32_t changed;
    uint32_t bits;
    {
        zvrt::MutexGuard lock(g_power.mu.get());
        bits = modem_bits() & (kPowerControl | kPowerAck);
        // Several queued runs may find the same bits; the later ones have nothing to do.
        if (bits == g_power.modem_seen) return;
        changed = bits ^ g_power.modem_seen;
        // Stored before the handlers run, because the acknowledgement handler reads the power bit
        // from here.
        g_power.modem_seen = bits;
    }
    if (changed & kPowerAck) bam_dmux_power_a2_pc_ack_cb();
    if (changed & kPowerControl) {
        if (bits & kPowerControl) bam_dmux_power_a2_pc_on_cb();
        else bam_dmux_power_a2_pc_off_cb();
    }
}

// Only queues the deferred handler, which reads the state words itself, so the arguments are not
// needed.
void bam_dmux_power_smsm_cb(uint32_t, uint32_t, uint32_t, void *) { dsr_enqueue(g_power.dsr, nullptr); }

void bam_dmux_power_ack_timeout_cb(timer_cb_data_type) {
    bool fatal = false;
    {
        zvrt::MutexGuard lock(g_power.mu.get());
        if (g_power.ack_pending) {
            // The live bit already differs from the one last handled: the answer has arrived but
            // its handler has not run. ack_pending stays set for that handler to clear.
            if ((modem_bits() & kPowerAck) != (g_power.modem_seen & kPowerAck)) {
                PLOG("WRN", "Looks like Ack is set just before the timedout");
                return;
            }
            PLOG("FATAL", (apps_bits() & kPowerControl) ? "A2 power on request ack is timedout"
                                                         : "A2 power off request ack is timedout");
            fatal = true;
        } else {
            PLOG("WRN", "Unexpected A2 power ack timedout");
        }
    }
    if (fatal) core_power_event(kEventPowerFatal);
}

void bam_dmux_power_on_timeout_cb(timer_cb_data_type) {
    bool fatal = false;
    {
        zvrt::MutexGuard lock(g_power.mu.get());
        // Fatal only if power is still wanted, the vote is acknowledged and the modem's live bit
        // is still off. Reading the live word spares a power-on whose handler is still queued.
        if (g_power.vote && (apps_bits() & kPowerControl) && !g_power.ack_pending &&
            !(modem_bits() & kPowerControl)) {
            PLOG("FATAL", "A2 power control on timedout");
            fatal = true;
        }
    }
    if (fatal) core_power_event(kEventPowerFatal);
}

}  // namespace

// Returns 1 when a request was sent, 0 when nothing changed. The result of a sent request comes
// later, as a voted event after the acknowledgement and a power-on event when the modem's bit
// rises.
int bam_dmux_power_vote() {
    zvrt::MutexGuard lock(g_power.mu.get());
    if (g_power.vote == 1 || g_power.ack_pending || (apps_bits() & kPowerControl)) {
        PLOG("WRN", "Power control ack is pending or already voted");
        return 0;
    }
    g_power.vote = 1;
    bam_dmux_power_update_a2_pc(true);
    PLOG("INFO", "Voted for A2 power");
    return 1;
}

int bam_dmux_power_unvote() {
    zvrt::MutexGuard lock(g_power.mu.get());
    // Refused while an earlier change is unacknowledged, so a caller that gets 0 then has not
    // withdrawn its vote.
    if (g_power.vote == 0 || g_power.ack_pending || !(apps_bits() & kPowerControl)) {
        PLOG("WRN", "Power control ack is pending or already unvoted");
        return 0;
    }
    g_power.vote = 0;
    bam_dmux_power_update_a2_pc(false);
    PLOG("INFO", "Unvoted A2 power");
    return 1;
}

void bam_dmux_power_init() {
    zvrt::MutexGuard lock(g_power.mu.get());
    g_power.vote = 0;
    g_power.ack_pending = 0;
    g_power.modem_seen = 0;
    timer_def(&g_power.ack_timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(bam_dmux_power_ack_timeout_cb),
              0);
    timer_def(&g_power.on_timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(bam_dmux_power_on_timeout_cb),
              0);
    if (dsr_create(&g_power.dsr, bam_dmux_power_dsr_cb, nullptr, 2, DSR_KIND_ISR) != 1) {
        log_info("dsr_create failed!");
        ERR_FATAL(0, 0, 0);
    }
    const uint32_t ret = smsm_cb_register(SMSM_MODEM_STATE, kPowerControl | kPowerAck, bam_dmux_power_smsm_cb, nullptr);
    if (ret != 1) {
        log_info("smsm_cb_register failed!, ret=%d.", int(ret));
        ERR_FATAL(ret, 0, 0);
    }
    // The modem may have powered up before the callback was registered. With modem_seen at 0, this
    // run sees the bit as a change and reports power on.
    if (modem_bits() & kPowerControl) dsr_enqueue(g_power.dsr, nullptr);
    PLOG("INFO", "Power module is initialized");
}

void power_forget() {
    timer_undef(&g_power.ack_timer);
    timer_undef(&g_power.on_timer);
    if (g_power.dsr != nullptr) dsr_destroy(g_power.dsr);
    smsm_cb_deregister(SMSM_MODEM_STATE, kPowerControl | kPowerAck, bam_dmux_power_smsm_cb);
    g_power.dsr = nullptr;
    g_power.vote = g_power.ack_pending = 0;
    g_power.modem_seen = 0;
}

}  // namespace bam_dmux_impl
