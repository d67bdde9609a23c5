// The monitor's diagnostic commands: the mode change (command 41) and its
// subsystem commands (37): the shutdown delay and hibernation. Handlers run
// on the diagnostic task: they only request, never wait.
#include <string.h>

#include "diag.h"
#include "diagpkt.h"
#include "sys_m_internal.h"
#include "zvrt_guard.h"

namespace sys_m {

namespace {

constexpr uint8_t kModeChange = 41;
constexpr uint16_t kModeChangeLen = 3;
constexpr uint16_t kModeRestart = 2;
constexpr uint16_t kModePowerOff = 6;
// The handler returns its echo while this time runs, which gives the answer a chance to leave
// before the shutdown starts.
constexpr uint32_t kModeDelayMs = 50;
constexpr uint8_t kSubsysTms = 37;
constexpr uint16_t kCmdShutdownDelay = 1;
constexpr uint16_t kCmdHibernation = 2;

// Shared by the command handler and the timer's callback. The mode and its pending flag change
// together with interrupts locked, so the callback cannot pair the flag with another command's
// mode.
struct Diag {
    timer_client mode_timer;
    bool mode_pending;
    uint16_t mode;
};
Diag g_diag;

// Clears the pending flag, after which a new command is taken. Only restart and power-off get past
// mode_change(), so whatever is not a restart is a power-off.
void mode_change_due(timer_cb_data_type) {
    uint16_t mode;
    {
        zvrt::IntLock lock;
        mode = g_diag.mode;
        g_diag.mode_pending = false;
    }
    if (mode == kModeRestart) sys_m_request_restart();
    else sys_m_request_poweroff();
}

void *echo(const void *request, uint16_t length) {
    void *rsp = diagpkt_alloc(kModeChange, length);
    if (rsp != nullptr) memcpy(rsp, request, length);
    return rsp;
}

void *mode_change(void *request, uint16_t length) {
    if (length != kModeChangeLen) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    const uint8_t *r = static_cast<const uint8_t *>(request);
    // Low byte first: the request 41, 6, 0 gives mode 6, power-off. The length check above makes
    // both bytes readable.
    const uint16_t mode = uint16_t(r[1] | r[2] << 8);
    if (external_flag()) return echo(request, length);   // the host decides
    if (mode != kModeRestart && mode != kModePowerOff) return nullptr;
    bool pending;
    {
        zvrt::IntLock lock;
        pending = g_diag.mode_pending;
        // The first mode stands. A command that comes while one is pending is still echoed, but
        // changes neither the mode nor the timer.
        if (!pending) {
            g_diag.mode_pending = true;
            g_diag.mode = mode;
        }
    }
    if (pending) {
        SYS_M_MSG(MSG_LVL_HIGH, "mode change %d while one is pending", mode);
    } else {
        SYS_M_MSG(MSG_LVL_HIGH, "mode change %d in %d ms", mode, kModeDelayMs);
        timer_set(&g_diag.mode_timer, kModeDelayMs, 0, T_MSEC);
    }
    return echo(request, length);
}

void *shutdown_delay(void *request, uint16_t length) {
    if (length < 5) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    // The byte after the four-byte command header, so 0 to 255 s; 0 means no delay. shut_down()
    // reads the value after the shutdown events, so a change made before then still counts.
    const uint8_t seconds = static_cast<const uint8_t *>(request)[4];
    lock();
    g.shutdown_delay_s = seconds;
    unlock();
    SYS_M_MSG(MSG_LVL_HIGH, "shutdown delay %d s", seconds);
    return tms_diag_send_ack(request, length);
}

void *hibernation(void *request, uint16_t length) {
    if (length < 5) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    const uint32_t seconds = static_cast<const uint8_t *>(request)[4];
    // The byte is in seconds: 9 gives 9000 ms and is refused under the default minimum, 10 gives
    // 10000 ms and is accepted, and 255 gives 255000, far from overflow. The acknowledgement is
    // the same either way; only the logs show a refusal.
    if (request_hibernation(seconds * 1000u)) {
        SYS_M_ULOG(0, "sys_m_hibernation: Success.");
    } else {
        SYS_M_ULOG(0, "sys_m_hibernation: Invalid hibernation time error.");
        SYS_M_MSG(MSG_LVL_HIGH, "hibernation for %d s refused", seconds);
    }
    return tms_diag_send_ack(request, length);
}

const diagpkt_user_table_entry_type kModeTable[] = {{kModeChange, kModeChange, mode_change, 0}};
diagpkt_user_table_entry_type g_tms_entries[2];
diagpkt_user_table_type g_mode_table = {0, 255, DIAGPKT_NO_SUBSYS, 1, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE,
                                        kModeTable};
diagpkt_user_table_type g_tms_table = {0, 255, kSubsysTms, 2, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE,
                                       g_tms_entries};

}  // namespace

// The timer and the entries are ready before the tables are registered, because a command may
// arrive as soon as they are.
void diag_init() {
    timer_def(&g_diag.mode_timer, &timer_non_deferrable_group, TIMER_FUNC1_CB_TYPE,
              reinterpret_cast<void *>(mode_change_due), 0);
    tms_diag_make_entry(&g_tms_entries[0], kCmdShutdownDelay, shutdown_delay);
    tms_diag_make_entry(&g_tms_entries[1], kCmdHibernation, hibernation);
    diagpkt_tbl_reg(&g_mode_table);
    diagpkt_tbl_reg(&g_tms_table);
}

}  // namespace sys_m
