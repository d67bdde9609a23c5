// The records by which the framework wakes its callers: a signal (the
// caller's or the record's own), a reply bit and a time-out bit that a
// one-shot timer sets.
#include <string.h>

#include "smem_log.h"
#include "zvmi_cci_internal.h"

namespace zvmi_cci {

namespace {

// The kernel timer counts in ticks, so os_arm divides milliseconds by this, rounding up.
constexpr uint32_t kMsPerTick = 10;

// Clearing the lowest set bit must leave nothing: 0x10000 passes, while 3 leaves 2 and fails. Zero
// needs its own test because it would leave nothing too.
bool one_bit(uint32_t m) { return m != 0 && (m & (m - 1)) == 0; }
bool ready(const zvmi_client_os_params *p) { return p != nullptr && p->initialised; }

}  // namespace

// The choice is made anew on each call, so the signal pointer must stay unchanged from prepare to
// deinit.
zvrt_signal *signal_of(zvmi_client_os_params *p) { return p->signal != nullptr ? p->signal : &p->own_signal; }

void os_disarm(zvmi_client_os_params *p) {
    if (p->timer != nullptr) zvrt_timer_delete(p->timer);
    p->timer = nullptr;
}

// Deletes an earlier timer first, so a record holds at most one. The tick count rounds up so that
// a wait is not cut short: 25 ms gives (25 + 9) / 10 = 3 ticks.
void os_arm(zvmi_client_os_params *p, uint32_t ms) {
    os_disarm(p);
    if (!p->timer_defined) return;
    zvrt_timer_attr attr;
    zvrt_timer_attr_init(&attr);
    zvrt_timer_attr_set_type(&attr, ZVRT_TIMER_ONESHOT);
    zvrt_timer_attr_set_signal(&attr, signal_of(p), p->timeout_mask);
    // Kernel ticks directly: counts would limit a time-out to 32 bits.
    attr.duration = (uint64_t(ms) + kMsPerTick - 1) / kMsPerTick;
    // Only 0 ms comes to 0 ticks; it is raised to one.
    if (attr.duration == 0) attr.duration = 1;
    if (zvrt_timer_create(&p->timer, &attr) != 0) {
        ZVMI_MSG(MSG_LVL_ERROR, "no timer for a time-out of %d ms", ms);
        p->timer = nullptr;
    }
}

uint32_t os_wait_bits(zvmi_client_os_params *p) {
    return zvrt_signal_wait(signal_of(p), p->reply_mask | p->timeout_mask, ZVRT_SIGNAL_ATTR_WAIT_ANY);
}

}  // namespace zvmi_cci

using namespace zvmi_cci;

extern "C" {

void zvmi_cci_os_signal_prepare(zvmi_client_os_params *p) {
    if (p == nullptr || !one_bit(p->reply_mask)) return;
    // A time-out mask of several bits is dropped, not refused: 3 becomes 0, and waits on this
    // record then have no limit. A bad reply mask makes prepare return with the record untouched.
    if (p->timeout_mask != 0 && !one_bit(p->timeout_mask)) p->timeout_mask = 0;
    if (p->signal == nullptr) zvrt_signal_init_default(&p->own_signal);
    p->timer = nullptr;
    p->timer_defined = p->timeout_mask != 0;
    p->timed_out = 0;
    p->complete = ZVMI_TIMEOUT_ERR;
    p->initialised = 1;
}

void zvmi_cci_os_signal_set_defaults(zvmi_client_os_params *p) {
    if (p == nullptr) return;
    p->signal = nullptr;
    p->reply_mask = 1;
    p->timeout_mask = 2;
}

void zvmi_cci_os_signal_init(zvmi_client_os_params *p) {
    zvmi_cci_os_signal_set_defaults(p);
    zvmi_cci_os_signal_prepare(p);
}

void zvmi_cci_os_signal_deinit(zvmi_client_os_params *p) {
    if (!ready(p)) return;
    // The timer goes first because it refers to the signal that is destroyed below.
    os_disarm(p);
    p->timer_defined = 0;
    if (p->signal == nullptr) zvrt_signal_destroy(&p->own_signal);
    p->initialised = 0;
}

void zvmi_cci_os_signal_clear(zvmi_client_os_params *p) {
    if (ready(p)) zvrt_signal_clear(signal_of(p), p->reply_mask | p->timeout_mask);
}

void zvmi_cci_os_signal_set(zvmi_client_os_params *p) {
    if (ready(p)) zvrt_signal_set(signal_of(p), p->reply_mask);
}

void zvmi_cci_os_signal_wait(zvmi_client_os_params *p, uint32_t timeout_ms) {
    if (!ready(p)) return;
    // Zero means no limit. This path leaves timed_out as it was.
    if (timeout_ms == 0 || !p->timer_defined) {
        os_wait_bits(p);
        return;
    }
    if (p->signal != nullptr) {
        // A caller's signal: the timer runs for this wait only.
        os_arm(p, timeout_ms);
        const uint32_t bits = os_wait_bits(p);
        os_disarm(p);
        // The reply wins when both bits are set: only a wake without the reply bit counts as a
        // time-out.
        p->timed_out = (bits & p->reply_mask) == 0;
        return;
    }
    // The record's own signal: the caller armed the timer beforehand.
    const uint32_t bits = os_wait_bits(p);
    p->timed_out = (bits & p->timeout_mask) != 0 && (bits & p->reply_mask) == 0;
}

void zvmi_cci_log_error(const char *file, uint32_t line) {
    // Five words hold 20 characters; a shorter name is padded with zeros, a longer one is cut
    // without a terminator.
    uint32_t w[5] = {};
    if (file != nullptr) {
        memcpy(w, file, strnlen(file, sizeof w));
    }
    smem_log_event6(0, kLogError, w[0], w[1], w[2], w[3], w[4], line);
    ZVMI_MSG(MSG_LVL_ERROR, "framework error at line %d", line);
}

}  // extern "C"
