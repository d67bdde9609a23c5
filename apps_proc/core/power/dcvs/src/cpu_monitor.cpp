// cpu_monitor: the CPU monitor: at each sample's end (its timer or a clock change) it
// logs the idle share of the sample and the MIPS the CPU really used.
#include <algorithm>

#include "dcvs.h"
#include "dcvs_internal.h"
#include "ulog_core.h"

namespace dcvs_fw {

namespace {

// Measures how busy the CPU was over back-to-back samples and logs it as MIPS. monitor_start()
// creates the log, takes a timer slot and registers a clock-change listener; from then on the
// timer or a clock change ends the sample, and sample_end() logs it and begins the next. All of
// them work on the single g_monitor, whose last idle share is what monitor_idle_percent() returns.
constexpr uint32_t kIdleOverride = 100;
constexpr uint32_t kStateUnknown = 0xFFFF;

struct Monitor {
    bool running = false;
    bool made = false;
    uint32_t slot = 0;
    uint32_t period_ms = 50;
    ulog_handle log = nullptr;
    uint64_t start_sys = 0, start_idle = 0;
    uint32_t last_idle_pct = 0;
};

Monitor g_monitor;

void sample_start() {
    Monitor &m = g_monitor;
    m.start_sys = kernel_times().elapsed();
    m.start_idle = kernel_times().idle();
    dcvs_timer_start(m.slot, m.period_ms);
}

void sample_end() {
    Monitor &m = g_monitor;
    const uint64_t sys = kernel_times().elapsed(), idle = kernel_times().idle();
    // Stays -1 when the elapsed count is lower than at the sample's start, as after a reset of the
    // kernel's counts. Such a sample is taken as fully busy.
    int32_t idle_pct = -1;
    if (sys >= m.start_sys) {
        const uint64_t dsys = sys - m.start_sys;
        const uint64_t didle = idle >= m.start_idle ? idle - m.start_idle : 0;
        // Idle is capped at the elapsed time, so the share stays within 0 to 100. For 960000
        // counts with 720000 idle it is 75; at a clock state of 800000 that leaves 25 * 800 / 100
        // = 200 MIPS used.
        idle_pct = dsys == 0 ? 100 : int32_t(std::min<uint64_t>(didle, dsys) * 100 / dsys);
    }
    npa_query_type q{};
    const uint32_t state =
        npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q) == NPA_QUERY_SUCCESS ? q.data.state : kStateUnknown;
    const uint32_t mips = state == kStateUnknown ? 0 : state / 1000;
    const uint32_t busy = idle_pct < 0 ? 100 : uint32_t(100 - idle_pct);
    const uint32_t without = busy * mips / 100;
    const uint32_t with = uint32_t(idle_pct) < kIdleOverride ? without : (100 - kIdleOverride) * mips / 100;
    m.last_idle_pct = idle_pct < 0 ? 0 : uint32_t(idle_pct);
    if (m.log != nullptr)
        ulog_realtime_printf(m.log, 9,
                             "CPU_MONITOR (sysStartTick: %llu) (sysStopTick: %llu) (sysIdlePct: %d) (idleOverride: %d) "
                             "(clock state: %d) (mipsWithIdleOverride: %d) (mipsWithoutIdleOverride: %d)",
                             ULOG_ARG64(m.start_sys), ULOG_ARG64(sys), uint32_t(idle_pct), kIdleOverride, state, with,
                             without);
    // Reads the counts afresh, so the time spent on the query and the log belongs to no sample.
    sample_start();
}

void monitor_timer(void *) { sample_end(); }

void monitor_clock_changed(uint32_t, uint32_t, void *) {
    // The listener stays registered after monitor_stop(); without this test a clock change would
    // start the timer again.
    if (!g_monitor.running) return;
    dcvs_timer_stop(g_monitor.slot);
    sample_end();
}

}  // namespace

void monitor_start() {
    Monitor &m = g_monitor;
    const uint32_t size = config_number("Monitor", "LogSize", 16384);
    m.period_ms = config_number("Monitor", "SamplePeriod", 50);
    if (size == 0 || m.period_ms == 0) return;
    ulog_handle h = nullptr;
    const ULogResult rc = ulog_core_log_create(&h, "CPUMon0", size, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
    if (rc != ULOG_SUCCESS && rc != ULOG_ERR_EXISTS) return;
    if (rc == ULOG_SUCCESS) ulog_core_set_header(h, "Content-Type: text/tagged-log-1.0; title=CPU Monitor");
    m.log = h;
    // Slot and listener are taken once and kept over a stop, so a later start does not register
    // them twice.
    if (!m.made) {
        m.slot = dcvs_timer_register(monitor_timer, nullptr);
        core_event_notification_register(&core().events, kClockChangeEvent, monitor_clock_changed, 0, nullptr);
        m.made = true;
    }
    // Slot 0 means that no timer was free, so running stays false and clock changes are ignored
    // too.
    if (m.slot == 0) return;
    m.running = true;
    sample_start();
}

void monitor_stop() {
    g_monitor.running = false;
    dcvs_timer_stop(g_monitor.slot);
}

uint32_t monitor_idle_percent() { return g_monitor.last_idle_pct; }

void monitor_reset() {
    // Must come before the assignment below, which clears made, the only record that the listener
    // is registered.
    if (g_monitor.made)
        core_event_notification_unregister(&core().events, kClockChangeEvent, monitor_clock_changed, 0, nullptr);
    g_monitor = Monitor{};
}

}  // namespace dcvs_fw
