// Emergency download: a subsystem-101 request arms a timer; when it fires
// the download mode is requested through the secure world, the PMIC's
// watchdog disarmed and a warm reset selected, and once the host has what
// the diagnostic port was given (the request's answer among it) the
// watchdog resets the chip.
#include <atomic>

#include "blv_reset.h"
#include "diag.h"
#include "diagpkt.h"
#include "dog.h"
#include "eic.h"
#include "eic_internal.h"
#include "scm.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace eic {

namespace {

constexpr uint32_t kDefaultMs = 50;
// The diagnostic flush before the reset: each of its two steps (the output
// to the port, the port's line) takes at most this long; the timer enters
// download mode anyway once both could have run out.
constexpr uint32_t kFlushMs = 2000;
constexpr uint32_t kFlushBoundMs = 2 * kFlushMs + 500;

Hook g_edl;
std::atomic<bool> g_entering;   // the timer fired: the reset is on its way
const diagpkt_user_table_entry_type kEntries[] = {{kCmdEdl, kCmdEdl, edl_command, 0}};
diagpkt_user_table_type g_table = {0, 255, kSubsysEdl, 1, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE, kEntries};

[[noreturn]] void bite() {
    zvrt_intlock_save();
    dog_force_bite();
}

void flushed(void *) { bite(); }

// The answer to the request went to the diagnostic port before this timer
// was armed, but a slow line may still hold it behind earlier output: the
// port is flushed before the bite, and the chip resets once the host has it
// all.
void edl_due(timer_cb_data_type) {
    {
        zvrt::IntLock lock;
        if (!g_edl.armed && !g_entering.load()) return;   // disarmed meanwhile
    }
    if (!g_entering.exchange(true)) {
        MSG_LOG(MSG_LVL_HIGH, "tms_edl: entering download mode");
        dload_write_magic_atomic();
        pmic_wdog_disarm();
        blv_zv_reset_config_set(BLV_RESET_WARM);
        if (diag_flush_then_call(kFlushMs, flushed, nullptr)) {
            // A flush that never ends does not hold the reset off.
            timer_set(&g_edl.timer, kFlushBoundMs, 0, T_MSEC);
            return;
        }
    }
    bite();
}

}  // namespace

void edl_request(const void *request, uint16_t length) {
    if (length != kHeader && length != kHeader + 1) {
        timer_clr(&g_edl.timer, T_MSEC);
        {
            zvrt::IntLock lock;
            g_edl.armed = false;
        }
        MSG_LOG(MSG_LVL_HIGH, "tms_edl: request of %d bytes: disarmed", length);
        return;
    }
    const uint32_t ms = length == kHeader ? kDefaultMs : static_cast<const uint8_t *>(request)[4];
    bool was_armed;
    {
        zvrt::IntLock lock;
        was_armed = g_edl.armed;
        if (!was_armed) {
            g_edl.armed = true;
            g_edl.delay = ms;
        }
    }
    if (was_armed) {
        MSG_LOG(MSG_LVL_HIGH, "tms_edl: armed already: request ignored");
    } else {
        MSG_LOG(MSG_LVL_HIGH, "tms_edl: download mode in %d ms", ms);
        timer_set(&g_edl.timer, ms, 0, T_MSEC);
    }
}

void *edl_command(void *request, uint16_t length) {
    if (request == nullptr) return nullptr;
    edl_request(request, length);
    return diagpkt_subsys_alloc(kSubsysEdl, kCmdEdl, kHeader);
}

bool edl_armed() {
    zvrt::IntLock lock;
    return g_edl.armed;
}

}  // namespace eic

using namespace eic;

extern "C" void tms_edl_init(void) {
    g_edl = Hook{};
    g_entering = false;
    timer_def(&g_edl.timer, &timer_non_deferrable_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(edl_due), 0);
    diagpkt_tbl_reg(&g_table);
}
