// dcvs_core: the algorithms that choose the MIPS of "/core/cpu": "Disabled" (the top
// level), "Classic" (load sampling with hysteresis), "Fixed" (a configured
// value) and "Requests" (the required votes).
#include <strings.h>

#include <algorithm>
#include <iterator>

#include "dcvs.h"
#include "dcvs_internal.h"

namespace dcvs_fw {

namespace {

// ---- Disabled, Fixed, Requests ----

uint32_t top() { return core().plan.top_mips(); }

uint32_t disabled_evaluate() {
    core().mips_changed = false;
    return top();
}
uint32_t top_only() { return top(); }

uint32_t g_fixed_mips = 128;
// Reads the value once and keeps it for fixed_evaluate(), so a changed file has no effect until
// the next init.
uint32_t fixed_init() {
    g_fixed_mips = config_number("Fixed", "MIPS", 128);
    return g_fixed_mips;
}
uint32_t fixed_evaluate() { return g_fixed_mips; }

uint32_t requests_evaluate() { return core().active_floor; }

// ---- Classic ----

struct Classic {
    bool made = false;
    bool sampling = false;
    uint32_t slot = 0;
    uint32_t period_ms = 50;
    uint32_t top_index = 0;
    // Ten times the MIPS, the same scale as average, so one decimal survives integer division.
    std::vector<uint32_t> lower, upper;   // per level, MIPS x 10
    uint32_t level = 0;
    uint32_t current_mips = 0;
    uint32_t lower_mask = 0, lower_pattern = 0, raise_mask = 0, raise_pattern = 0;
    // Two bits a sample, newest lowest: 2 for a load at or under the lower limit, 1 for one over
    // the upper limit, 0 between them.
    uint32_t history = 0;
    uint32_t previous_clock_mips = 0;
    uint64_t last_sys = 0, last_idle = 0;
    // Busy counts times MIPS, and all counts, summed over the parts of one sample; a clock change
    // splits a sample into parts.
    uint64_t work = 0, time = 0;
    uint32_t average = 0;
    uint64_t delta_sys = 0, delta_idle = 0;   // the last measure's, for the log
};

Classic g_classic;

// Adds the load since the last mark at the previous clock's MIPS.
void classic_measure(uint32_t clock) {
    Classic &c = g_classic;
    const uint64_t sys = kernel_times().elapsed(), idle = kernel_times().idle();
    const uint64_t dsys = sys - c.last_sys;
    // Capped so that the busy time below cannot wrap around when more idle than elapsed time is
    // counted.
    const uint64_t didle = std::min(idle - c.last_idle, dsys);
    if (dsys > didle) c.work += (dsys - didle) * c.previous_clock_mips;
    // Replaced only after the sum above, because the time just measured ran at the old clock.
    c.previous_clock_mips = clock;
    c.delta_sys = dsys;
    c.delta_idle = didle;
    c.time += dsys;
    c.last_sys = sys;
    c.last_idle = idle;
}

void classic_sample_start() {
    Classic &c = g_classic;
    c.last_sys = kernel_times().elapsed();
    c.last_idle = kernel_times().idle();
    const uint32_t clock = clock_mips();
    // An unreadable clock keeps the last known MIPS, so the marker value 9999 is not counted as
    // load here.
    if (clock != kClockUnknown) c.previous_clock_mips = clock;
    c.sampling = true;
    dcvs_timer_start(c.slot, c.period_ms);
}

void classic_sample_end() {
    Classic &c = g_classic;
    CoreCpu &k = core();
    core_mutex_lock(k.lock);
    // Cleared first so that clock changes caused by reevaluate() below return early from the
    // listener, and an impulse does not start the timer; classic_sample_start() sets it again.
    c.sampling = false;
    const uint32_t clock = clock_mips();
    if (clock != kClockUnknown) classic_measure(clock);
    // 720000 busy counts of 960000 at 800 MIPS give 576000000 * 10 / 960000 = 6000, that is 600.0
    // MIPS.
    if (c.time != 0) c.average = uint32_t(c.work * 10 / c.time);
    c.work = 0;
    c.time = 0;
    c.history *= 4;
    if (c.lower[c.level] >= c.average) c.history += 2;
    else if (c.upper[c.level] < c.average) c.history += 1;
    // Moves at most one level a sample, and only when the newest samples all point the same way.
    // The level tests keep the index inside the plan.
    if (c.level > 0 && (c.history & c.lower_mask) == c.lower_pattern) --c.level;
    else if (c.level < c.top_index && (c.history & c.raise_mask) == c.raise_pattern) ++c.level;
    const uint32_t new_mips = k.plan.levels[c.level].mips;
    log("CLASSIC_ALGO (AvgMipsWPrec: %d) (SysTime: %llu) (SleepTime: %llu) (DeltaTime: %d) (DeltaSleep: %d) "
        "(CurMips: %d) (NewMips: %d)",
        c.average, ULOG_ARG64(c.last_sys), ULOG_ARG64(c.last_idle), uint32_t(c.delta_sys), uint32_t(c.delta_idle), c.current_mips,
        new_mips);
    const bool changed = new_mips != c.current_mips;
    // With the history cleared, the next move needs a full run of new samples taken at the new
    // level.
    if (changed) {
        c.current_mips = new_mips;
        c.history = 0;
    }
    core_mutex_unlock(k.lock);
    // Called after the unlock, so the request on "/core/cpu" is not made with this function's hold
    // on the lock.
    if (changed) reevaluate();
    classic_sample_start();
}

void classic_timer(void *) { classic_sample_end(); }

void classic_clock_changed(uint32_t, uint32_t, void *) {
    Classic &c = g_classic;
    if (!c.sampling) return;
    const uint32_t clock = clock_mips();
    if (clock == kClockUnknown || clock == c.previous_clock_mips) return;
    const uint32_t left = dcvs_timer_stop(c.slot);
    const uint64_t dsys = kernel_times().elapsed() - c.last_sys;
    const uint64_t ms = (c.time + dsys) * 1000 / core().plan.ticks_per_second;
    // Ends the sample now if it has already run longer than its period or hardly any of it is
    // left: with 50 ms, 50 / 16 = 3, so 3 ms or less. Otherwise the time so far is booked at the
    // old clock and the timer runs on for the rest.
    if (c.period_ms < ms || left <= c.period_ms / 16) {
        classic_sample_end();
        return;
    }
    classic_measure(clock);
    dcvs_timer_start(c.slot, left);
}

uint32_t classic_init() {
    Classic &c = g_classic;
    if (!c.made) {
        c.slot = dcvs_timer_register(classic_timer, nullptr);
        core_event_notification_register(&core().events, kClockChangeEvent, classic_clock_changed, 0, nullptr);
        c.made = true;
    }
    c.current_mips = top();
    return c.current_mips;
}

void classic_start() {
    Classic &c = g_classic;
    const Plan &plan = core().plan;
    c.period_ms = config_number("Default", "SamplePeriod", 50);
    const uint32_t to_lower = config_number("Default", "SamplesToLower", 1);
    const uint32_t to_raise = config_number("Default", "SamplesToRaise", 1);
    c.top_index = plan.top_index();
    c.lower.assign(plan.levels.size(), 0);
    c.upper.assign(plan.levels.size(), 0);
    for (uint32_t i = 0; i < plan.levels.size(); ++i) {
        const uint32_t mips = plan.levels[i].mips;
        c.upper[i] = mips * 9;
        if (i > 0) {
            // Example: for 800 MIPS above a level of 500, step is 37 and the lower limit 8000 * 53
            // / 100 = 4240 (424.0 MIPS). The 500 level's upper limit is 4500, so a load that has
            // just caused a step down does not cause a step up at once.
            const int32_t step = int32_t((mips - plan.levels[i - 1].mips) * 100 / mips);
            c.lower[i] = uint32_t(int32_t(mips * 10) * (90 - step) / 100);
        }
    }
    c.level = c.top_index;
    c.lower_mask = c.lower_pattern = c.raise_mask = c.raise_pattern = 0;
    // Builds one 2-bit group for each sample wanted: two samples give mask 15 and pattern 10
    // (binary 1010). A count of 0 leaves both at 0, which matches any history.
    for (uint32_t i = 0; i < to_lower; ++i) {
        c.lower_mask = c.lower_mask * 4 + 3;
        c.lower_pattern = c.lower_pattern * 4 + 2;
    }
    for (uint32_t i = 0; i < to_raise; ++i) {
        c.raise_mask = c.raise_mask * 4 + 3;
        c.raise_pattern = c.raise_pattern * 4 + 1;
    }
    c.previous_clock_mips = clock_mips();
}

// Needs the limits and masks from classic_start(), since the first sample's end already indexes
// them.
void classic_enable() {
    Classic &c = g_classic;
    c.history = 0;
    c.level = c.top_index;
    c.current_mips = top();
    c.work = c.time = 0;
    classic_sample_start();
}

uint32_t classic_disable() {
    Classic &c = g_classic;
    c.sampling = false;
    dcvs_timer_stop(c.slot);
    return top();
}

uint32_t classic_evaluate() {
    Classic &c = g_classic;
    CoreCpu &k = core();
    const bool impulse = k.impulse;
    // An impulse jumps to the top level and gives it a whole new period before the load is judged
    // again.
    if (impulse) {
        dcvs_timer_stop(c.slot);
        c.level = c.top_index;
        c.current_mips = top();
        if (c.sampling) dcvs_timer_start(c.slot, c.period_ms);
    }
    // Raises only current_mips and leaves the level alone, so once the count is 0 the next
    // sample's end finds a difference and returns to the level's MIPS.
    if (k.isochronous_count != 0) c.current_mips = top();
    // The votes are a floor on the result only: at 400 from the load and a floor of 500 it returns
    // 500, while the level stays where the load put it.
    const uint32_t mips = std::max(c.current_mips, k.active_floor);
    log("CLASSIC(mips: %d) (activeFloor: %d) (activeImpulse: %d) (activeIsochronous: %d) ", c.current_mips,
        k.active_floor, uint32_t(impulse), k.isochronous_count);
    return mips;
}

// The first entry must stay "Disabled", because algorithm_by_name() falls back to it. A null start
// or enable means the algorithm has no such step.
const Algorithm kAlgorithms[] = {
    {"Disabled", top_only, nullptr, disabled_evaluate, nullptr, top_only},
    {"Classic", classic_init, classic_start, classic_evaluate, classic_enable, classic_disable},
    {"Fixed", fixed_init, nullptr, fixed_evaluate, nullptr, top_only},
    {"Requests", top_only, nullptr, requests_evaluate, nullptr, top_only},
};

}  // namespace

const Algorithm *algorithm_by_name(const char *name) {
    // Five characters are enough to tell the names apart and fit the 6-byte text files, where
    // "classic" is stored as "classi".
    for (const Algorithm &a : kAlgorithms)
        if (strncasecmp(a.name, name, 5) == 0) return &a;
    return &kAlgorithms[0];
}

const Algorithm *algorithm_list(uint32_t *count) {
    *count = uint32_t(std::size(kAlgorithms));
    return kAlgorithms;
}

uint32_t classic_level() { return g_classic.level; }

void classic_reset() {
    // Unregisters while made still tells that there is a listener; the assignment below wipes it.
    if (g_classic.made)
        core_event_notification_unregister(&core().events, kClockChangeEvent, classic_clock_changed, 0, nullptr);
    g_classic = Classic{};
}

}  // namespace dcvs_fw
