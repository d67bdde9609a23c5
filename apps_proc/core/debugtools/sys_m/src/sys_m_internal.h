// The system monitor's state and the pieces its files share.
#pragma once

#include <stdint.h>

#include "ulog_core.h"
#include "ulog_front.h"
#include "dal.h"
#include "dsm_queue.h"
#include "msg.h"
#include "rdm.h"
#include "sio.h"
#include "smp2p.h"
#include "sys_m.h"
#include "timer.h"
#include "zvrt.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

// The monitor's F3 messages (on once tms_utils_msg_init ran) and its ULog
// lines "APSS:<function>:<line>:<text>".
#define SYS_M_MSG(lvl, fmt, ...)                                                     \
    do {                                                                             \
        if (sys_m::g.msg_enabled) MSG_LOG(lvl, "sys_m: " fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define SYS_M_ULOG(n, fmt, ...) \
    ulog_realtime_printf(sys_m::g.ulog, (n) + 2, "APSS:%s:%d:" fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace sys_m {

// Signal bits of the task "sys_m".
constexpr uint32_t kSigRequest = 0x1000;
constexpr uint32_t kSigShutdown = 0x100;
constexpr uint32_t kSigHibernate = 0x20;
constexpr uint32_t kSigAnnounce = 0x10;
constexpr uint32_t kSigHostText = 0x2;
// The shutdown delay ran out: the final step, on the task (it may wait
// there for good, which a timer callback must never do).
constexpr uint32_t kSigFinalStep = 0x4;
constexpr uint32_t kSigAll = kSigRequest | kSigShutdown | kSigHibernate | kSigAnnounce | kSigHostText | kSigFinalStep;
// The second signal: a waiting sys_m_hibernation caller goes on.
constexpr uint32_t kSigHibernationDone = 64;
// The task "sys_m_zvmi": events of the subsystem-control service.
constexpr uint32_t kSigZvmi = 0x100000;

constexpr uint32_t kModemTimeoutMs = 9500;
constexpr uint32_t kHibernationTimeoutMs = 9500;
constexpr uint32_t kShutdownBudgetMs = 10000;

// Bits of the modem's "slave-kernel" entry.
constexpr uint32_t kModemError = 0x1;         // it failed: its reason is in item 421
constexpr uint32_t kModemAck = 0x8;           // it saw this processor's failure
constexpr uint32_t kModemWantsRestart = 0x10;
constexpr uint32_t kModemWantsPowerOff = 0x20;
constexpr uint32_t kModemShutDown = 0x80;
constexpr uint32_t kErrorState = 8;

constexpr uint32_t kModemHost = 1;
constexpr uint32_t kModemReasonItem = 421;
constexpr uint32_t kSecondReasonItem = 423;

constexpr uint32_t kCmdLen = 50;              // a host text, without its terminator
constexpr uint32_t kNotificationCount = 14;
constexpr uint32_t kNotificationCompare = 50;

// The serial link and status lines to an external host.
struct HostLink {
    bool registered;          // with the device mapper
    sio_stream_id stream;     // SIO_NO_STREAM when closed
    dsm_watermark rx;
    q_head rx_queue;
    dal_device_handle tlmm;
    dal_device_handle gpioint;
    uint32_t error_out;       // status lines (GPIO numbers)
    uint32_t ack_out;
    uint32_t error_in;
    uint32_t wdog_in;
    bool lines_ready;
    const char *answer;       // what a request of the host is answered with at the end
};

struct State {
    // What runs: the monitor's F3 messages, its ULog.
    bool msg_enabled;
    ulog_handle ulog;

    // Requests (guarded by mutex; the task acts on them).
    zvrt_mutex mutex;
    bool mutex_ready;
    bool restart;
    bool hibernation;
    uint32_t hibernation_ms;
    bool request_sent;
    bool modem_wait;
    bool modem_stopped;           // its shutdown bit came up unasked
    bool expect_ack;
    bool announced;
    uint32_t shutdown_delay_s;
    uint32_t hibernation_min_ms;

    // The task's objects.
    bool task_ready;
    zvrt_signal signal;
    zvrt_signal hibernation_signal;
    timer_group group;
    timer_client modem_timer;
    timer_client hibernation_timer;
    timer_client delay_timer;
    bool stopped;                 // after the hibernation command

    // The failure reason shared with the fatal-error service.
    char reason[SYS_M_FAILURE_REASON_LEN];
    volatile int peer_reason_written;

    // Notifications.
    int32_t notification;

    // SMP2P with the modem.
    smp2p_context *out;
    smp2p_context *in;
    uint32_t last_in;
    volatile uint32_t modem_state;

    // Drivers.
    dal_device_handle chip_power;
    dal_device_handle intc;

    // The external host.
    bool external_known;
    bool external;
    char cmd[kCmdLen + 1];
    HostLink host;
};

extern State g;

// ---- sys_m.cpp ----------------------------------------------------------------------
void lock();
void unlock();
// A hibernation request that does not wait: false when the time is not
// above the minimum.
bool request_hibernation(uint32_t time_ms);
// Signals the task (a no-op before it made its signal).
void signal_task(uint32_t bits);
// Writes prefix and text into the failure-reason buffer, cut to fit and
// terminated; the peer's form marks it as a peer's reason.
void write_reason(const char *prefix, const char *text);
void write_peer_reason(const char *prefix, const char *text);

// ---- sys_m_notify.cpp -----------------------------------------------------------------
// The notification name at index (null outside the list).
const char *notification_name(int32_t index);
int32_t find_notification(const char *text);

// ---- sys_m_host.cpp ---------------------------------------------------------------------
// Sets the external host's serial link up (rdm service 9).
void host_link_setup();
// A text for the host (ack: the acknowledgement line is driven too).
void host_send(const char *text, bool ack);
// The task's part: the host text received.
void host_text_received();
// Reads the platform flag once.
bool external_flag();

// ---- sys_m_diag.cpp -------------------------------------------------------------------
void diag_init();

}  // namespace sys_m
