// The sleep cycle: run on the idle thread with interrupts disabled from the
// entry to the exit; nothing in it allocates or blocks.
#include "sleep_os.h"

#include "err.h"
#include "lookup_table_solver.h"
#include "npa.h"
#include "lpr_rpm_sync.h"
#include "sleep_freq.h"
#include "sleep_idle_plugin.h"
#include "sleep_log.h"
#include "sleep_lpr_resources.h"
#include "sleep_stats.h"

namespace sleep_fw {

namespace {

// Runs one pass of the idle thread: spin, wait for an interrupt, or enter a synthesized low-power
// mode. sleep_os_idle stores the kernel's time limit and picks the path by the idle plugin's
// state. For sleep, sleep_os_perform_lpm disables interrupts, lets decide_and_sleep choose and
// enter a mode, then restores everything and records statistics. The steps share the deadline, the
// cycle number and the counters in g. A target must be set first, since the hardware is reached
// through its functions.
constexpr uint64_t kForever = ~uint64_t(0);
// Slow-clock units to ticks; larger budgets than this are unlimited.
constexpr uint32_t kSclkToTicks = 586;
// The first value whose product no longer fits in 32 bits: 7329295 * 586 is 4294966870, while
// 7329296 * 586 would wrap to 160.
constexpr uint32_t kSclkLimit = 7329296;
constexpr uint32_t kShortMargin = 10;
constexpr uint32_t kFlagsNoRet = 3, kFlagsRet = 1, kFlagSleepSetSent = 0x10;

struct Os {
    const SleepTarget *t = nullptr;
    bool enabled = true;
    uint32_t cycle = 0;
    uint64_t kernel_duration = kForever;
    uint64_t hard_deadline = 0;
    uint64_t last_ats_wakeup = 0;
    const SynthMode *current_mode = nullptr;
    npa_client_handle freq_client = nullptr;
    npa_client_handle polling_client = nullptr;
    SleepOsCounts counts{};
};
Os g;

uint64_t sleep_os_get_hard_wakeup(uint64_t now) {
    const uint64_t ats = g.t->first_non_deferrable();
    // Keeps the timer's absolute wake-up time even when the kernel's limit is the shorter one. The
    // sum saturates, so an unlimited duration stays unlimited.
    g.last_ats_wakeup = add_sat(now, ats);
    log(kLogDebug, "Hard wakeup durations (ATS Timer Duration: 0x%llx) (TX Timer Duration: 0x%llx)", ULOG_ARG64(ats),
        ULOG_ARG64(g.kernel_duration));
    return ats < g.kernel_duration ? ats : g.kernel_duration;
}

// The resource's state 0 is "no request": no restriction, as its driver
// tells the idle plugin.
uint32_t latency_budget() {
    const uint32_t sclk = g.t->latency_sclk();
    // 100 slow-clock periods become 58600 ticks.
    return sclk != 0 && sclk < kSclkLimit ? sclk * kSclkToTicks : 0xFFFFFFFFu;
}

uint32_t next_cycle() {
    // The number skips 0 when it wraps.
    if (++g.cycle == 0) g.cycle = 1;
    ++g.counts.cycles;
    return g.cycle;
}

void swfi() {
    ++g.counts.swfi;
    g.t->swfi();
}

void enter_mode(const SynthMode &m, uint64_t wake_time) {
    for (uint32_t i = 0; i < m.component_count; ++i) {
        Lprm &c = *m.components[i];
        ++c.enter_count;
        ++c.parent->enter_count;
        // Taken before the enter call, because the call that puts the processor down returns only
        // after the wake-up.
        c.last_enter = g.t->now();
        log(kLogProfiling, "Mode entering (lpr: %s) (lprm: %s) (Enter Time: 0x%llx)", c.parent->name, c.name,
            ULOG_ARG64(c.last_enter));
        c.enter(wake_time);
    }
}

void exit_mode(const SynthMode &m) {
    // Undoes the entry in reverse, so the processor is restored before the components entered
    // ahead of it. Testing before decrementing keeps the unsigned index from wrapping at 0.
    for (uint32_t i = m.component_count; i-- > 0;) {
        Lprm &c = *m.components[i];
        const uint64_t now = g.t->now();
        log(kLogProfiling, "Mode exiting (lpr: %s) (lprm: %s) (Exit Time: 0x%llx)", c.parent->name, c.name,
            ULOG_ARG64(now));
        c.exit();
        // The time is read again after the exit call, so total_time includes the exit work.
        c.total_time = add_sat(c.total_time, g.t->now() - c.last_enter);
    }
}

// Steps from the entry to the choice and the entry of a mode. Returns the
// cycle's record when modes were entered, and the frequency to add when
// the CPU ran at one not met before.
struct Outcome {
    bool entered = false;
    bool add_freq = false;
    // Lets the caller withdraw the frequency request on whichever path the cycle ended.
    bool freq_asked = false;
    uint32_t khz = 0;
    CycleStats stats{};
};

void early(uint64_t min_duration, bool pending) {
    ++g.counts.abandoned;
    log(kLogDebug, "Early wakeup (min_duration: 0x%llx) (ints pending: %s)", ULOG_ARG64(min_duration),
        pending ? "true" : "false");
}

void pending_after_choice() {
    ++g.counts.abandoned;
    log(kLogDebug, "Early wakeup (ints pending: true)");
}

// Goes from cheap checks to costly ones and returns at the first reason not to sleep. Interrupts
// are disabled throughout, so a new one shows up as pending and has to be looked for again after
// the longer steps.
Outcome decide_and_sleep() {
    Outcome o;
    if (g.t->message_in_flight()) {
        log(kLogDebug, "Short SWFI (reason: RPM message in flight)");
        swfi();
        return o;
    }
    // Checked again because the state may have changed between the caller's test and the disabling
    // of interrupts.
    if (idle_handler_state() != kIdleSleep) {
        ++g.counts.abandoned;
        log(kLogDebug, "Sleep cycle skipped (reason: Idle Plugin state changed)");
        return o;
    }
    uint64_t now = g.t->now();
    const uint64_t hard = sleep_os_get_hard_wakeup(now);
    // No soft limit is in use, so min_duration is always the hard one.
    const uint64_t soft = kForever;
    const uint32_t budget = latency_budget();
    g.hard_deadline = add_sat(now, hard);
    g.counts.last_hard_deadline = g.hard_deadline;
    const uint64_t soft_deadline = add_sat(now, soft);
    const uint64_t min_duration = hard < soft ? hard : soft;
    const bool pending = g.t->interrupts_pending();
    if (min_duration == 0 || pending) {
        early(min_duration, pending);
        return o;
    }
    // The modes come from the registry "/sleep/lpr" keeps: without it
    // nothing could be chosen.
    const SynthLpr *registry = lpr_registry();
    if (registry == nullptr) ERR_FATAL(0, 0, 0);
    const uint32_t cycle = next_cycle();
    if (g.freq_client != nullptr) {
        // Asked before the frequency is read, so the latencies are looked up for the speed
        // reported after the request.
        npa_issue_scalar_request(g.freq_client, kSleepFreqKhz);
        o.freq_asked = true;
    }
    o.khz = g.t->cpu_khz();
    const FreqRecord *freq = sleep_find_frequency(o.khz);
    if (freq == nullptr) {
        // The first cycle at a frequency only learns it.
        o.add_freq = true;
        return o;
    }
    const SynthLpr &lpr = *registry;
    const uint32_t min_latency = synth_min_latency(freq);
    // With "pc_no_ret" alone enabled the minimum is 30000 + 35000 = 65000 ticks. A budget of 100
    // slow-clock periods, 58600 ticks, then ends in a plain wait without running the solver. The
    // sums are made in 64 bits so that a clipped latency cannot wrap.
    if (lpr.enabled_modes == 0 || min_duration <= uint64_t(kEntryOverhead) + kExitOverhead + min_latency ||
        min_duration <= kEntryOverhead + kShortMargin || uint64_t(budget) <= uint64_t(kExitOverhead) + min_latency) {
        log(kLogDebug,
            "Short SWFI (hard duration: 0x%llx) (soft duration: 0x%llx) (latency budget: 0x%08x) (Enabled LPRs: %d)",
            ULOG_ARG64(hard), ULOG_ARG64(soft), budget, lpr.enabled_modes);
        swfi();
        return o;
    }
    // The steps above took time, so what is left is worked out from the absolute deadlines; one
    // already passed gives 0 and not a wrapped difference.
    now = g.t->now();
    const uint64_t hard_left = g.hard_deadline > now ? g.hard_deadline - now : 0;
    const uint64_t soft_left = soft_deadline > now ? soft_deadline - now : 0;
    log(kLogInfo, "Solver entry (cpu frequency: %u) (hard duration: 0x%llx) (soft duration: 0x%llx) (latency budget: 0x%x)",
        o.khz, ULOG_ARG64(hard_left), ULOG_ARG64(soft_left), budget);
    SolverOutput out{};
    sleep_solver_run(SolverInput{budget, hard_left, soft_left, cycle, freq}, out);
    log(kLogInfo, "Solver exit");
    if (out.mode == nullptr) {
        log(kLogDebug, "Short SWFI (hard duration: 0x%llx) (soft duration: 0x%llx) (latency budget: 0x%08x)",
            ULOG_ARG64(hard_left), ULOG_ARG64(soft_left), budget);
        swfi();
        return o;
    }
    // An interrupt may have arrived while the solver ran.
    if (g.t->interrupts_pending()) {
        pending_after_choice();
        return o;
    }
    const uint64_t left = g.hard_deadline > g.t->now() ? g.hard_deadline - g.t->now() : 0;
    // Checks the chosen mode's own latencies against the time left after solving, as the earlier
    // test used the minimum latency alone.
    if (uint64_t(out.enter) + out.exit + kEnterExitMargin >= left) {
        log(kLogDebug,
            "Short SWFI (reason: not enough time to enter & exit) (enter time: 0x%08x) (exit time: 0x%08x) (time til "
            "deadline: 0x%llx)",
            out.enter, out.exit, ULOG_ARG64(left));
        swfi();
        return o;
    }
    if (out.count != 1) ERR_FATAL(out.count, 0, 0);
    // Every way out below has to undo this with timer_defer(false).
    g.t->timer_defer(true);
    g.current_mode = out.mode;
    // The wake-up is set early enough for the exit to be done by the deadline: with a deadline at
    // 1000000 and a backoff of 35000 it is 965000.
    const uint64_t backoff_deadline = g.hard_deadline > out.backoff ? g.hard_deadline - out.backoff : 0;
    now = g.t->now();
    const uint64_t sleep_duration = backoff_deadline > now ? backoff_deadline - now : 0;
    // The last look before entry. Leaving here has to undo the timer deferral.
    if (g.t->interrupts_pending()) {
        pending_after_choice();
        g.current_mode = nullptr;
        g.t->timer_defer(false);
        return o;
    }
    log(kLogInfo,
        "Entering modes (hard deadline: 0x%llx) (backoff deadline: 0x%llx) (backoff: 0x%llx) (sleep duration: 0x%llx)",
        ULOG_ARG64(g.hard_deadline), ULOG_ARG64(backoff_deadline), ULOG_ARG64(uint64_t(out.backoff)),
        ULOG_ARG64(sleep_duration));
    const uint64_t entered = g.t->now();
    // Covers the whole sleep: when it returns the processor is awake again and the exits can run.
    enter_mode(*out.mode, backoff_deadline);
    g.current_mode = nullptr;
    log(kLogInfo, "Exiting modes");
    exit_mode(*out.mode);
    // The position in the synthesized table selects the counters, and the bound keeps the index
    // inside their arrays.
    const auto index = uint32_t(out.mode - synth().modes);
    if (index < kSynthModes) {
        ++g.counts.synth_entered[index];
        g.counts.synth_ticks[index] = add_sat(g.counts.synth_ticks[index], g.t->now() - entered);
    }
    g.t->timer_defer(false);
    ++g.counts.full;
    o.entered = true;
    o.stats.mode = out.mode;
    o.stats.freq = freq;
    o.stats.hard_deadline = g.hard_deadline;
    o.stats.backoff_deadline = backoff_deadline;
    return o;
}

void sleep_os_perform_lpm() {
    const SleepTarget &t = *g.t;
    if (!g.enabled || idle_handler_state() != kIdleSleep) {
        // The wake-up update is made on every path through this function, including the one that
        // does not sleep.
        t.wakeup_update();
        return;
    }
    const uint32_t posture = t.interrupts_disable();
    t.watchdog_suspend(true);
    log(kLogProfiling, "Sleep entry");
    Outcome o = decide_and_sleep();
    if (o.freq_asked) npa_complete_request(g.freq_client);
    // Taken while interrupts are still disabled, so handlers that run after the restore do not
    // count as part of the sleep.
    const uint64_t exit_time = t.now();
    log(kLogProfiling, "Sleep exit");
    t.watchdog_suspend(false);
    t.interrupts_restore(posture);
    t.wakeup_update();
    if (o.entered) {
        // The reason and time were left by wakeup_record during the sleep; decide_and_sleep could
        // not fill in these fields itself.
        const Wakeup w = wakeup_take();
        o.stats.wake_time = w.time;
        o.stats.reason = w.reason;
        o.stats.exit_time = exit_time;
        const PowerStats power = rpm_last_power_stats();
        // The record points to a local copy, valid until this block ends, so stats_after_sleep
        // must be done with it when it returns.
        if (w.reason <= kReasonPowerUnknown) o.stats.power = &power;
        g.counts.last_reason = w.reason;
        g.counts.last_wake = w.time;
        stats_after_sleep(o.stats);
    }
    // Learning a frequency waits until interrupts are restored, since nothing inside the cycle may
    // allocate or block.
    if (o.add_freq) sleep_add_frequency(o.khz);
}

void sleep_os_swfi_only() {
    const uint32_t posture = g.t->interrupts_disable();
    swfi();
    g.t->interrupts_restore(posture);
    g.t->wakeup_update();
}

void collapse(uint32_t flags, uint64_t wake_time) {
    if (g.t == nullptr) return;   // entered outside a cycle: no processor to put down
    // rpm.sync is entered before cpu_vdd in the modes that contain both, so its result is already
    // known here.
    const bool power_proc = rpm_sleep_set_sent();
    const uint64_t down = g.t->now();
    g.t->processor_sleep(1, flags | (power_proc ? kFlagSleepSetSent : 0), wake_time);
    const uint64_t now = g.t->now();
    ++g.counts.collapses;
    g.counts.collapsed_ticks = add_sat(g.counts.collapsed_ticks, now - down);
    if (power_proc) return;   // its statistics tell the wake-up
    // With a wake time of 965000, being back at 960000 is recorded as an early wake-up at 960000.
    // Being back at 970000 counts as the timer, at 965000.
    if (now < wake_time) wakeup_record(kReasonLocalRude, now);
    else wakeup_record(kReasonLocalTimer, wake_time);
}

}  // namespace

void cpu_vdd_enter_no_ret(uint64_t wake_time) { collapse(kFlagsNoRet, wake_time); }
void cpu_vdd_enter_ret(uint64_t wake_time) { collapse(kFlagsRet, wake_time); }
void cpu_vdd_exit() {
    // The polling request spans the restore and is withdrawn after it; without the client the
    // restore runs alone.
    if (g.polling_client != nullptr) npa_issue_scalar_request(g.polling_client, 1);
    if (g.t != nullptr) g.t->processor_restore();
    if (g.polling_client != nullptr) npa_complete_request(g.polling_client);
}

// The pointer is kept, not a copy, so the target has to outlive its use here.
void sleep_os_set_target(const SleepTarget *target) { g.t = target; }

void sleep_os_polling_client_create() {
    if (g.polling_client == nullptr)
        g.polling_client =
            npa_create_sync_client("/protocol/rpm/polling_mode", "sleep_rpm_polling_mode_client", NPA_CLIENT_REQUIRED);
}

void sleep_os_freq_client_create() {
    if (g.freq_client == nullptr)
        g.freq_client = npa_create_sync_client("/clk/cpu", "SleepFreqClient", NPA_CLIENT_REQUIRED);
}

void sleep_os_idle(uint64_t kernel_duration) {
    if (g.t == nullptr) return;
    // Stored first, because the hard wake-up time is the shorter of this and the next timer.
    g.kernel_duration = kernel_duration;
    switch (idle_handler_state()) {
    case kIdleSleep:
        sleep_os_perform_lpm();
        break;
    case kIdleSwfiOnly:
        sleep_os_swfi_only();
        break;
    default:  // sleep_os_idle_only
        // idle_spin may be null, and then this pass just updates the wake-up.
        if (g.t->idle_spin != nullptr) {
            const uint32_t posture = g.t->interrupts_disable();
            g.t->idle_spin();
            g.t->interrupts_restore(posture);
        }
        g.t->wakeup_update();
        break;
    }
}

SleepOsCounts sleep_os_counts() { return g.counts; }
uint32_t sleep_os_cycle() { return g.cycle; }
void sleep_os_cycle_set(uint32_t cycle) { g.cycle = cycle; }
void sleep_os_enable(bool on) { g.enabled = on; }
bool sleep_os_enabled() { return g.enabled; }
// Forgets the target and the client handles too, so both must be set up again before the next
// cycle; sleeping is enabled again.
void sleep_os_reset() { g = Os{}; }

uint64_t sleep_os_hard_deadline() { return g.hard_deadline; }
// A change made while modes are entered reaches the statistics, but not the wake time, which was
// computed before entry.
void sleep_os_adjust_hard_deadline(uint64_t amount) { g.hard_deadline = add_sat(g.hard_deadline, amount); }
uint64_t sleep_os_last_ats_wakeup() { return g.last_ats_wakeup; }

// The same minimum as the cycle uses, but without touching the stored timer wake-up, so it can be
// asked at any time.
uint64_t sleep_os_coming_hard_duration() {
    if (g.t == nullptr) return kForever;
    const uint64_t ats = g.t->first_non_deferrable();
    return ats < g.kernel_duration ? ats : g.kernel_duration;
}

}  // namespace sleep_fw
