// The system monitor's requests and its task "sys_m": the modem told
// first, the shutdown events, and the last step (restart, power-off or
// hibernation).
#include <string.h>

#include <initializer_list>

#include "blv_power.h"
#include "chippower.h"
#include "err.h"
#include "kvp.h"
#include "rcevt.h"
#include "rcecb.h"
#include "rcinit.h"
#include "rpm.h"
#include "sys_m_internal.h"
#include "timetick.h"
#include "zvmi_service_ids.h"
#include "zvmi_ssctl_v02.h"
#include "zvrt_guard.h"

namespace sys_m {

// The state that requesting threads, the timers and the task share. Requesters set flags here and
// wake the task, which reads them when it acts, so a flag set later can still change the outcome.
// The request flags are read and written under requests_mutex(). A notification of -1 means none,
// since 0 is a valid place.
State g = {.hibernation_min_ms = SYS_M_HIBERNATION_MIN_MS, .notification = -1};

namespace {

// The power processor's resource for the hibernation command and its key.
constexpr uint32_t kHibernationResource = RPM_RESOURCE_TYPE('m', 'i', 's', 'c');
constexpr uint32_t kKeyTime = RPM_RESOURCE_TYPE('t', 'i', 'm', 'e');

// Creates the mutex on first use, so a request may come before the task has run. The second test,
// with interrupts locked, is needed because another thread may have created it after the first; a
// second initialisation could wipe a mutex already held.
zvrt_mutex *requests_mutex() {
    if (!g.mutex_ready) {
        zvrt::IntLock once;
        if (!g.mutex_ready) {
            zvrt_mutex_init(&g.mutex);
            g.mutex_ready = true;
        }
    }
    return &g.mutex;
}

// The event's callbacks, then its registrants, each of which acknowledges
// once on the acknowledgement event: their number.
uint32_t signal_and_collect(const char *event, const char *ack) {
    uint32_t budget = kShutdownBudgetMs;
    rcecb_signal_by_name_budget(event, &budget);
    const uint32_t registrants = rcevt_count_registrants_by_name(event);
    // The count is read before the event is signalled, because a registrant may acknowledge at
    // once. With 3 earlier acknowledgements and 2 registrants the wait ends at 5; read afterwards,
    // the base could already be 4 and the wait would ask for 6. With no registrants the target is
    // already reached.
    const uint32_t acks = rcevt_get_count_by_name(ack);
    rcevt_signal_by_name(event);
    rcevt_wait_count_by_name(ack, acks + registrants);
    return registrants;
}

// "ssr:shutdown": the start-up framework's termination among its
// registrants.
void shutdown_events() {
    SYS_M_MSG(MSG_LVL_HIGH, "ssr:shutdown begins");
    SYS_M_ULOG(0, "ssr:shutdown begin");
    const uint32_t registrants = signal_and_collect("ssr:shutdown", "ssr:ack");
    SYS_M_MSG(MSG_LVL_HIGH, "ssr:shutdown ends: %d acknowledgements", registrants);
    SYS_M_ULOG(1, "ssr:shutdown end, %d acknowledgements", registrants);
}

void notify_hibernation_clients() {
    SYS_M_MSG(MSG_LVL_HIGH, "Hibernation: Notify clients start.");
    SYS_M_ULOG(0, "Hibernation: Notify clients start.");
    signal_and_collect("system:hibernation", "system:hibernation_ack");
    SYS_M_MSG(MSG_LVL_HIGH, "Hibernation: Notify clients end.");
    SYS_M_ULOG(0, "Hibernation: Notify clients end.");
}

// The power processor is asked to hibernate until the wake-up time.
void send_hibernation_command(uint32_t ms) {
    SYS_M_MSG(MSG_LVL_HIGH, "Hibernation: Sending command to RPM.");
    SYS_M_ULOG(0, "Hibernation: Sending command to RPM.");
    dal_device_handle timer = nullptr;
    if (dal_string_device_attach(TIMETICK_DEVICE_NAME, &timer) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    uint64_t now = 0, ticks = 0;
    if (timetick_get_count64(timer, &now) != DAL_SUCCESS || timetick_cvt_to_ticks64(timer, ms, T_MSEC, &ticks) != DAL_SUCCESS)
        ERR_FATAL(ms, 0, 0);
    dal_device_detach(timer);
    // An absolute time on the 64-bit tick counter, not a duration: the present count plus the
    // requested milliseconds in ticks.
    const uint64_t wake_up = now + ticks;
    // One stream, kept: the command goes once per boot, or again after a
    // refused hibernation.
    static kvp_t *kvp = kvp_create(16);
    if (kvp == nullptr) ERR_FATAL(0, 0, 0);
    // The stream outlives the call, so the wake-up time of an earlier command is dropped before
    // the new one is added.
    kvp_clear(kvp);
    kvp_put(kvp, kKeyTime, sizeof wake_up, &wake_up);
    rpm_post_request(RPM_ACTIVE_SET, kHibernationResource, 0, kvp);
}

// A command the modem (or the host) asked for is carried out: tell it.
void answer_requester(bool ack_line) {
    // The modem's command in progress comes first; the host is answered only when there is none. A
    // request that did not come as a host text may have left no answer stored, and "ssr:ack"
    // stands in.
    const uint32_t cmd = zvmi_ssctl_v02_service_cmd();
    if (cmd == ZVMI_SSCTL_RESTART || cmd == ZVMI_SSCTL_SHUTDOWN) {
        zvmi_ssctl_v02_service_send_done();
    } else if (external_flag()) {
        host_send(g.host.answer != nullptr ? g.host.answer : "ssr:ack", ack_line);
    }
}

// Keeps the task in a wait it never leaves, so no later request is served once the chip has been
// asked to hibernate.
[[noreturn]] void stop_for_good() {
    g.stopped = true;
    for (;;) zvrt_signal_wait(&g.signal, 0x80000000u, ZVRT_SIGNAL_ATTR_WAIT_ANY);
}

// Copies the flags and lets the mutex go before the calls that follow. Restart is tested first and
// so wins over hibernation; with neither flag set the request is a power-off. Since the flags are
// read only here, a restart requested after a power-off still takes effect if it arrives before
// this step.
void final_step() {
    bool restart, hibernation;
    uint32_t ms;
    {
        zvrt::MutexGuard held(requests_mutex());
        restart = g.restart;
        hibernation = g.hibernation;
        ms = g.hibernation_ms;
    }
    if (restart) SYS_M_MSG(MSG_LVL_HIGH, "final step: restart");
    else if (hibernation) SYS_M_MSG(MSG_LVL_HIGH, "final step: hibernation");
    else SYS_M_MSG(MSG_LVL_HIGH, "final step: power off");
    if (restart) {
        // The requester is told before the reset, after which nothing more could be sent. The
        // acknowledgement line is raised only on the other path, for power-off and hibernation.
        answer_requester(false);
        chippower_reset(g.chip_power, 0);
    }
    answer_requester(true);
    if (!hibernation) {
        blv_shutdown_status_ready_notify();
        return;
    }
    send_hibernation_command(ms);
    stop_for_good();
}

// The shutdown events, then the last step now or after the delay.
void shut_down() {
    shutdown_events();
    uint32_t delay;
    {
        zvrt::MutexGuard held(requests_mutex());
        delay = g.shutdown_delay_s;
    }
    if (delay == 0) {
        final_step();
        return;
    }
    SYS_M_MSG(MSG_LVL_HIGH, "last step in %d s", delay);
    // The task goes back to its loop meanwhile; when the timer expires it sets kSigFinalStep,
    // which leads to final_step(). A delay of 5 puts the last step 5 s after the shutdown events
    // ended, not after the request.
    timer_set(&g.delay_timer, delay, 0, T_SEC);
}

// The first request tells the modem and starts the time-out. The shutdown itself runs later, from
// the task's loop, once kSigShutdown is set by the modem's stop or by the timer.
void request() {
    bool first, restart;
    {
        zvrt::MutexGuard held(requests_mutex());
        first = !g.request_sent;
        // Tested and set under one hold of the mutex, together with the start of the wait for the
        // modem, so that others see both change at once.
        g.request_sent = true;
        restart = g.restart;
        if (first) g.modem_wait = true;
    }
    if (!first) {
        // The modem was told once; a later request only finishes what the
        // device application is ready for.
        if (blv_shutdown_status_ready_get()) final_step();
        return;
    }
    const uint32_t cmd = restart ? ZVMI_SSCTL_RESTART : ZVMI_SSCTL_SHUTDOWN;
    SYS_M_MSG(MSG_LVL_HIGH, "telling the modem: command 0x%x", cmd);
    // The result is not looked at: if the command cannot be sent, the time-out below still carries
    // the shutdown on.
    zvmi_ssctl_v02_client_send_cmd(SSCTL_PEER_MODEM, cmd, nullptr);
    // Setting the time-out clears its bit: a modem that stopped while its
    // answer was on the way is signalled again rather than waited for.
    timer_set(&g.modem_timer, kModemTimeoutMs, 0, T_MSEC);
    bool stopped;
    {
        zvrt::MutexGuard held(requests_mutex());
        stopped = g.modem_stopped;
    }
    if (stopped) signal_task(kSigShutdown);
}

// Runs when the modem has answered the announcement or its time-out has passed. Clients are
// notified and have acknowledged before the power processor gets the command, and only then is the
// caller blocked in sys_m_hibernation() released.
void hibernate() {
    notify_hibernation_clients();
    uint32_t ms;
    {
        zvrt::MutexGuard held(requests_mutex());
        ms = g.hibernation_ms;
    }
    send_hibernation_command(ms);
    zvrt_signal_set(&g.hibernation_signal, kSigHibernationDone);
}

void announce_hibernation() {
    {
        zvrt::MutexGuard held(requests_mutex());
        if (g.announced) return;
        g.announced = true;
    }
    zvmi_ssctl_v02_client_send_cmd(SSCTL_PEER_MODEM, ZVMI_SSCTL_HIBERNATE, nullptr);
    // A modem that does not answer cannot hold hibernation up: the timer sets the same bit,
    // kSigHibernate, as sys_m_hibernation_resume().
    timer_set(&g.hibernation_timer, kHibernationTimeoutMs, 0, T_MSEC);
}

}  // namespace

void lock() { zvrt_mutex_lock(requests_mutex()); }
void unlock() { zvrt_mutex_unlock(requests_mutex()); }

// Until the task has initialised its signal the bits are dropped, as setting them would touch an
// uninitialised object.
void signal_task(uint32_t bits) {
    if (g.task_ready) zvrt_signal_set(&g.signal, bits);
}

// Joins the two parts, either of which may be null, and cuts the result at 89 characters so that a
// zero always ends it. The rest is cleared so no tail of an older reason shows: "ssr:return:"
// alone takes 11 bytes and leaves 79 zeros.
void write_reason(const char *prefix, const char *text) {
    char *buf = g.reason;
    size_t n = 0;
    for (const char *part : {prefix, text}) {
        for (const char *p = part; p != nullptr && *p != '\0' && n + 1 < SYS_M_FAILURE_REASON_LEN; ++p) buf[n++] = *p;
    }
    memset(buf + n, 0, SYS_M_FAILURE_REASON_LEN - n);
}

void write_peer_reason(const char *prefix, const char *text) {
    write_reason(prefix, text);
    g.peer_reason_written = 1;
}

// Never waits, so the diagnostic handler can use it; sys_m_hibernation() adds the wait. The limit
// itself is refused: with the default minimum, 9500 returns false and 9501 is accepted.
bool request_hibernation(uint32_t time_ms) {
    if (time_ms <= g.hibernation_min_ms) return false;
    {
        zvrt::MutexGuard held(requests_mutex());
        g.hibernation = true;
        g.hibernation_ms = time_ms;
    }
    SYS_M_MSG(MSG_LVL_HIGH, "hibernation for %d ms requested", time_ms);
    signal_task(kSigRequest);
    return true;
}

}  // namespace sys_m

using namespace sys_m;

extern "C" {

char *sys_m_failure_reason_buffer(void) { return g.reason; }
int sys_m_peer_reason_written(void) { return g.peer_reason_written; }

void sys_m_request_restart(void) {
    {
        zvrt::MutexGuard held(requests_mutex());
        // Set before the task is signalled, so that the task finds it when it wakes.
        g.restart = true;
    }
    SYS_M_MSG(MSG_LVL_HIGH, "restart requested");
    signal_task(kSigRequest);
}

// Sets no flag: power-off is what final_step() does when neither restart nor hibernation is asked
// for.
void sys_m_request_poweroff(void) {
    SYS_M_MSG(MSG_LVL_HIGH, "power-off requested");
    signal_task(kSigRequest);
}

int sys_m_hibernation(uint32_t time_ms) {
    if (!request_hibernation(time_ms)) return 1;
    zvrt_signal_wait(&g.hibernation_signal, kSigHibernationDone,
                     ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    return 0;
}

void sys_m_request_modem_shutdown(void) {
    {
        zvrt::MutexGuard held(requests_mutex());
        // Set before the command goes out, because the modem's report may follow at once and must
        // find the flag.
        g.expect_ack = true;
    }
    zvmi_ssctl_v02_client_send_cmd(SSCTL_PEER_MODEM, ZVMI_SSCTL_SHUTDOWN, nullptr);
}

void sys_m_hibernation_resume(void) { signal_task(kSigHibernate); }
void sys_m_shutdown_proceed(void) { signal_task(kSigShutdown); }

void sys_m_task(uint32_t) {
    blv_shutdown_status_ready_init();
    // The signals exist before the hand-shake lets other tasks request.
    zvrt_signal_init_default(&g.signal);
    zvrt_signal_init_default(&g.hibernation_signal);
    timer_group_set_deferrable(&g.group, 0);
    timer_def(&g.modem_timer, &g.group, TIMER_NATIVE_OS_SIGNAL_TYPE, &g.signal, kSigShutdown);
    timer_def(&g.hibernation_timer, &g.group, TIMER_NATIVE_OS_SIGNAL_TYPE, &g.signal, kSigHibernate);
    timer_def(&g.delay_timer, &g.group, TIMER_NATIVE_OS_SIGNAL_TYPE, &g.signal, kSigFinalStep);
    g.task_ready = true;
    rcinit_task_handshake();
    for (;;) {
        // The wait leaves the bits set and each pass clears only the one it serves, so none is
        // lost. If kSigRequest and kSigShutdown are both set, the request is served first and the
        // next wait returns at once for the shutdown.
        const uint32_t bits = zvrt_signal_wait(&g.signal, kSigAll, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        SYS_M_MSG(MSG_LVL_MED, "event received at sys_m_task 0x%x", bits);
        SYS_M_ULOG(1, "event received at sys_m_task %d", bits);
        if (bits & kSigRequest) {
            zvrt_signal_clear(&g.signal, kSigRequest);
            request();
        } else if (bits & kSigShutdown) {
            // The timer is stopped before the bit is cleared. The other way round, an expiry in
            // between would set the bit again and run the shutdown a second time.
            timer_clr(&g.modem_timer, T_MSEC);
            zvrt_signal_clear(&g.signal, kSigShutdown);
            {
                zvrt::MutexGuard held(requests_mutex());
                g.modem_wait = false;
            }
            shut_down();
        } else if (bits & kSigHibernate) {
            timer_clr(&g.hibernation_timer, T_MSEC);
            zvrt_signal_clear(&g.signal, kSigHibernate);
            hibernate();
        } else if (bits & kSigHostText) {
            zvrt_signal_clear(&g.signal, kSigHostText);
            host_text_received();
        } else if (bits & kSigAnnounce) {
            zvrt_signal_clear(&g.signal, kSigAnnounce);
            announce_hibernation();
        } else if (bits & kSigFinalStep) {
            zvrt_signal_clear(&g.signal, kSigFinalStep);
            final_step();
        }
    }
}

}  // extern "C"
