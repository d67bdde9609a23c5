// What the parts of CPU frequency scaling share: the performance plan, the
// "/core/cpu" state, the algorithms, the configuration files and the
// kernel's time and idle-time counts.
#pragma once

#include <stdint.h>

#include <vector>

#include "core_event_notify.h"
#include "core_mutex.h"
#include "npa.h"
#include "timer.h"
#include "ulog.h"
#include "ulog_front.h"

namespace dcvs_fw {

struct Level {
    uint32_t mips;
    uint32_t khz;
    uint32_t mbps;
};

struct Plan {
    std::vector<Level> levels;   // lowest first; the top level is the last
    uint32_t ticks_per_second = 19200000;
    uint32_t top_index() const { return uint32_t(levels.size() - 1); }
    uint32_t top_mips() const { return levels.back().mips; }
    // The first level whose MIPS is at least mips (the top when none).
    uint32_t level_for(uint32_t mips) const;
};

struct Algorithm {
    const char *name;
    uint32_t (*init)();
    void (*start)();
    uint32_t (*evaluate)();
    void (*enable)();
    uint32_t (*disable)();
};

// Clock-change listeners' event (event 1 of the notification object).
constexpr uint32_t kClockChangeEvent = 1;
constexpr uint32_t kClockUnknown = 9999;   // "/clk/cpu" could not be read
constexpr uint32_t kChipFixed = 322;       // the chip whose CPU stays at 800
constexpr uint32_t kChipFixedMips = 800;

struct CoreCpu {
    bool started = false;
    uint32_t max_mips = 0;
    uint32_t active_floor = 0;
    uint32_t isochronous_count = 0;
    bool impulse = false;
    bool mips_changed = false;
    bool priority_known = false;
    uint32_t dcvs_priority = 0;        // 255 minus the kernel's priority
    bool fixed_chip = false;
    const Algorithm *algorithm = nullptr;
    uint32_t result = 0;
    bool enabled = false;
    uint32_t state = 0;                // the last state of "/core/cpu"
    uint32_t level = 0;                // its level
    ulog_handle log = nullptr;
    Plan plan;
    CoreMutex *lock = nullptr;
    npa_client_handle mips_client = nullptr;      // "CPU_Dynamics_Mips_Changed"
    npa_client_handle startup_client = nullptr;   // "DCVS_Startup_Client"
    npa_event_handle clock_event = nullptr;
    CoreEventNotify events{};
    bool events_made = false;
    timer_client startup_timer{};
};

CoreCpu &core();

// dcvs_target: the plan from "/clk/cpu" (queries 4128 and 4096 + n) or the
// built-in levels.
Plan build_plan();

// The MIPS of the "/clk/cpu" state, kClockUnknown when it cannot be read.
uint32_t clock_mips();

// Re-evaluates "/core/cpu" through the internal client.
void reevaluate();

// Configuration files: /nv/item_files/apps_dcvs/CoreCpu/<core>/<section>/<name>.uint|.txt,
// looked up in "Core0", "CoreAll", "Default", else the default.
uint32_t config_number(const char *section, const char *name, uint32_t fallback);
// A text value of 6 bytes (terminated here), or the fallback.
void config_text(const char *section, const char *name, const char *fallback, char out[7]);
// At the first start of a boot: every default file that cannot be read is
// written.
void config_write_defaults();

// The algorithm whose name matches the first five characters (any case);
// "Disabled" for any other.
const Algorithm *algorithm_by_name(const char *name);
const Algorithm *algorithm_list(uint32_t *count);

// The kernel's counts: elapsed system-timer counts and the idle thread's
// share of them since the last reset.
struct KernelTimes {
    uint64_t (*elapsed)();
    uint64_t (*idle)();
    void (*reset)();
};
const KernelTimes &kernel_times();
void kernel_times_set(const KernelTimes *times);   // null: the kernel's own

// The CPU monitor: starts when its log size is not 0.
void monitor_start();
void monitor_stop();
// The idle share of the monitor's last sample, in per cent.
uint32_t monitor_idle_percent();

template <typename... A>
void log(const char *fmt, A... args) {
    if (core().log != nullptr) ulog_realtime_printf(core().log, sizeof...(A), fmt, uint32_t(args)...);
}

// Forgets everything (tests, and a second start in one process).
void reset_all();
void classic_reset();
// The level "Classic" is at (its own, under the votes).
uint32_t classic_level();
void timers_reset();
void monitor_reset();

}  // namespace dcvs_fw
