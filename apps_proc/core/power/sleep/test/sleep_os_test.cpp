// The sleep cycle on a processor of the test's own in virtual time: the
// counter moves only when the processor waits or collapses, wake-up inputs
// fire at set times, and interrupts can be made pending at each check.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "busywait.h"
#include "clock_driver.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "glink_test_chip.h"
#include "gpioint.h"
#include "kvp.h"
#include "lookup_table_solver.h"
#include "lpr_rpm_sync.h"
#include "mpmint.h"
#include "mpmint_testing.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "powerproc_far.h"
#include "rpm.h"
#include "rpm_testing.h"
#include "sim_kernel.h"
#include "sim_system_counter.h"
#include "sleep_freq.h"
#include "sleep_idle_plugin.h"
#include "sleep_lpr.h"
#include "sleep_os.h"
#include "sleep_test_graph.h"
#include "ulog_text.h"

namespace sleep_cycle_test {

using namespace sleep_fw;

constexpr uint64_t kStart = 0x100000;
constexpr uint64_t kNever = ~uint64_t(0);

// The processor: its counter, the wake-up it is armed for, and what it did.
struct Cpu {
    uint64_t now = kStart;
    uint64_t input_at = kNever;       // a wake-up input fires then
    uint32_t pending_check = 0;       // the pending query that answers yes (1-based), 0: none
    uint32_t pending_checks = 0;
    uint64_t slow_at_check2 = 0;      // counts the CPU spends before the second check
    uint32_t khz = 300000;
    uint32_t latency_sclk = 0;        // "/core/cpu/latency": none
    uint64_t ats = kNever;
    uint32_t swfis = 0, collapses = 0, restores = 0, updates = 0;
    uint32_t last_flags = 0;
    uint64_t last_wake_time = 0;
    uint32_t posture = 1;
    bool deferred = false, dog_suspended = false;
    uint64_t collapsed_ticks = 0;
    uint64_t late = 0;                // counts the CPU takes to come back
    int reported_reason = -1;         // the power processor's record then says this
};
Cpu cpu;

constexpr SleepTarget kTarget = {
    [] { return cpu.now; },
    [] {
        const uint32_t p = cpu.posture;
        cpu.posture = 0;
        return p;
    },
    [](uint32_t p) { cpu.posture = p; },
    [] {
        ++cpu.pending_checks;
        if (cpu.pending_checks == 2) cpu.now += cpu.slow_at_check2;
        return cpu.pending_checks == cpu.pending_check;
    },
    [] { ++cpu.swfis; },
    [](uint32_t, uint32_t flags, uint64_t wake_time) {
        ++cpu.collapses;
        cpu.last_flags = flags;
        cpu.last_wake_time = wake_time;
        const uint64_t until = cpu.input_at < wake_time ? cpu.input_at : wake_time;
        if (until > cpu.now) {
            cpu.collapsed_ticks += until - cpu.now;
            cpu.now = until;
        }
        cpu.now += cpu.late;
    },
    [] { ++cpu.restores; },
    [] { return cpu.ats; },
    [](bool on) { cpu.deferred = on; },
    [](bool on) { cpu.dog_suspended = on; },
    [] { ++cpu.updates; },
    [] { return false; },
    [] { return cpu.khz; },
    [] { return cpu.latency_sclk; },
};

// A chip after start-up: the hold-off released, every mode enabled, the
// frequency met once.
template <typename F>
void run(F body, bool learn_frequency = true) {
    sleep_test::run_on_graph([&] {
        cpu = Cpu{};
        ASSERT_NE(sleep_test::framework_up(&kTarget), nullptr);
        ASSERT_EQ(idle_handler_state(), kIdleSleep);
        if (learn_frequency) sleep_add_frequency(cpu.khz);
        body();
        sleep_os_set_target(nullptr);
    });
}

// The records of the log that begin with text.
uint32_t lines_with(const char *log, const std::string &text) {
    uint32_t n = 0;
    for (const std::string &l : ulog_text::lines(log)) n += l.rfind(text, 0) == 0 ? 1 : 0;
    return n;
}
bool logged(const char *log, const std::string &text) { return lines_with(log, text) != 0; }

// The synthesized mode the last cycle entered, from the components' entry
// counts since the snapshot; -1: none.
struct Entries {
    uint32_t cpu, cxo, dig;
};
Entries entries() {
    return {lpr_find("cpu_vdd")->modes[0].enter_count, lpr_find("cxo")->modes[0].enter_count,
            lpr_find("vdd_dig")->modes[0].enter_count};
}
int entered_mode(const Entries &before) {
    const Entries now = entries();
    if (now.cpu == before.cpu) return -1;
    if (now.dig != before.dig) return 0;
    return now.cxo != before.cxo ? 1 : 2;
}

// A new case on the same chip: a fresh processor, every mode enabled again.
void next_case() {
    cpu = Cpu{};
    sleep_os_reset();
    sleep_os_set_target(&kTarget);
    for (const char *l : {"cpu_vdd", "cxo", "rpm", "vdd_dig"}) {
        Lpr *lpr = lpr_find(l);
        if (!lpr->modes[0].enabled) lpr_apply_mask(*lpr, 0, 1);
    }
}

TEST(SleepCycle, TheDeepestModeThatFitsTheTimeAndTheLatencyIsEntered) {
    struct Case {
        const char *what;
        uint64_t duration;
        const char *off;          // an LPR voted off, or null
        uint32_t latency_sclk;
        int mode;                 // -1: only a wait for interrupt
    } const cases[] = {
        {"too short for any mode", 65000, nullptr, 0, -1},
        {"just above the short test", 68297, nullptr, 0, 2},
        {"the last row", 100000, nullptr, 0, 2},
        {"the middle row offers 0 and 2", 175000, nullptr, 0, 0},
        {"the middle row without vdd_dig", 175000, "vdd_dig", 0, 2},
        {"the first row without vdd_dig", 180000, "vdd_dig", 0, 1},
        {"the first row", 200000, nullptr, 0, 0},
        {"the crystal oscillator voted on", 200000, "cxo", 0, 2},
        {"a latency budget of 200 sclk", 200000, nullptr, 200, 2},
        {"a latency budget below every mode", 200000, nullptr, 100, -1},
    };
    run([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            next_case();
            if (c.off != nullptr) {
                Lpr *l = lpr_find(c.off);
                lpr_apply_mask(*l, 1, 0);
            }
            cpu.latency_sclk = c.latency_sclk;
            const Entries before = entries();
            sleep_os_idle(c.duration);
            EXPECT_EQ(entered_mode(before), c.mode);
            EXPECT_EQ(cpu.collapses, c.mode < 0 ? 0u : 1u);
            EXPECT_EQ(cpu.swfis, c.mode < 0 ? 1u : 0u);
            EXPECT_EQ(cpu.updates, 1u);
            EXPECT_EQ(cpu.posture, 1u);   // interrupts as they were
            EXPECT_FALSE(cpu.deferred);
            EXPECT_FALSE(cpu.dog_suspended);
            if (c.mode >= 0) {
                EXPECT_EQ(cpu.last_flags, 3u);
                EXPECT_EQ(cpu.restores, 1u);
            }
        }
    });
}

TEST(SleepCycle, AHardDurationOf100000TicksBacksOff35000AndNeedsMoreThan68000Left) {
    run([] {
        for (const uint64_t slow : {uint64_t(31999), uint64_t(32000)}) {
            SCOPED_TRACE(slow);
            next_case();
            const uint32_t swfi_lines = lines_with("Sleep Debug", "Short SWFI (reason: not enough time");
            cpu.slow_at_check2 = slow;   // spent before the time left is measured
            sleep_os_idle(100000);
            const bool enough = 100000 - slow > 68000;
            EXPECT_EQ(cpu.collapses, enough ? 1u : 0u);
            if (enough) {
                EXPECT_EQ(cpu.last_wake_time, kStart + 100000 - 35000);
                EXPECT_TRUE(ulog_text::has("Sleep Info", "Mode chosen: (\"cpu_vdd.pc_no_ret\")"));
                // Woken by its timer at the backoff deadline.
                EXPECT_TRUE(logged("Sleep Info", "Master wakeup stats (reason: Timer)"));
                EXPECT_EQ(sleep_os_counts().last_reason, 3u);
                EXPECT_EQ(sleep_os_counts().last_wake, kStart + 65000);
            } else {
                EXPECT_EQ(lines_with("Sleep Debug", "Short SWFI (reason: not enough time"), swfi_lines + 1);
                EXPECT_EQ(cpu.swfis, 1u);
            }
        }
    });
}

TEST(SleepCycle, AnInterruptPendingAtAnyCheckAbandonsTheCycleBeforeAnyMode) {
    run([] {
        for (uint32_t check = 1; check <= 3; ++check) {
            SCOPED_TRACE(check);
            next_case();
            const Entries before = entries();
            cpu.pending_check = check;
            sleep_os_idle(200000);
            EXPECT_EQ(cpu.collapses, 0u);
            EXPECT_EQ(cpu.swfis, 0u);
            EXPECT_EQ(sleep_os_counts().abandoned, 1u);
            EXPECT_EQ(entered_mode(before), -1);
            EXPECT_FALSE(cpu.deferred);
            EXPECT_EQ(cpu.posture, 1u);
        }
        EXPECT_EQ(lines_with("Sleep Debug", "Early wakeup"), 3u);
        EXPECT_FALSE(logged("Sleep Profiling", "Mode entering"));
    });
}

TEST(SleepCycle, TheCycleNumberWrapsToOneAndNeverZero) {
    run([] {
        sleep_os_cycle_set(0xFFFFFFFEu);
        sleep_os_idle(200000);
        EXPECT_EQ(sleep_os_cycle(), 0xFFFFFFFFu);
        sleep_os_idle(200000);
        EXPECT_EQ(sleep_os_cycle(), 1u);
    });
}

TEST(SleepCycle, TheFirstCycleAtANewFrequencyAddsItAndDoesNotSleep) {
    run(
        [] {
            EXPECT_EQ(sleep_find_frequency(300000), nullptr);
            sleep_os_idle(200000);
            EXPECT_EQ(cpu.collapses + cpu.swfis, 0u);
            EXPECT_NE(sleep_find_frequency(300000), nullptr);
            EXPECT_TRUE(logged("Sleep Debug", "Adding frequency LUT (freq: 300000)"));
            sleep_os_idle(200000);
            EXPECT_EQ(cpu.collapses, 1u);
            // Another frequency: learnt again, without sleeping.
            cpu.khz = 600000;
            sleep_os_idle(200000);
            EXPECT_EQ(cpu.collapses, 1u);
            EXPECT_NE(sleep_find_frequency(600000), nullptr);
        },
        false);
}

TEST(SleepCycle, AWakeUpInputBeforeTheDeadlineIsARudeWakeUp) {
    run([] {
        cpu.input_at = kStart + 50000;
        sleep_os_idle(200000);
        EXPECT_EQ(cpu.collapses, 1u);
        EXPECT_EQ(cpu.now, kStart + 50000);
        EXPECT_EQ(sleep_os_counts().last_reason, 4u);
        EXPECT_EQ(sleep_os_counts().last_wake, kStart + 50000);
        EXPECT_TRUE(logged("Sleep Info", "Master wakeup stats (reason: Rude)"));
        // Every component left in reverse order, with its time counted.
        const SynthMode &m = synth().modes[0];
        for (uint32_t i = 0; i < m.component_count; ++i) {
            EXPECT_EQ(m.components[i]->enter_count, 1u);
        }
        EXPECT_EQ(lpr_find("cpu_vdd")->modes[0].total_time, 50000u);
    });
}

TEST(SleepCycle, TheIdlePluginDecidesTheHandler) {
    run([] {
        // A second hold-off: no sleep at all, only the kernel told.
        npa_client_handle h = npa_create_sync_client("/sleep/idle/plugin", "Holder", NPA_CLIENT_CUSTOM4);
        npa_issue_scalar_request(h, 1);
        sleep_os_idle(200000);
        EXPECT_EQ(cpu.collapses + cpu.swfis, 0u);
        EXPECT_EQ(cpu.updates, 1u);
        npa_issue_scalar_request(h, 0);
        // A required vote of 1: waiting for interrupts only.
        npa_client_handle r = npa_create_sync_client("/sleep/idle/plugin", "Swfi", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(r, 1);
        sleep_os_idle(200000);
        EXPECT_EQ(cpu.swfis, 1u);
        EXPECT_EQ(cpu.collapses, 0u);
        npa_complete_request(r);
        sleep_os_idle(200000);
        EXPECT_EQ(cpu.collapses, 1u);
        // Disabled: no cycle.
        sleep_os_enable(false);
        sleep_os_idle(200000);
        EXPECT_EQ(cpu.collapses, 1u);
        EXPECT_EQ(cpu.updates, 4u);
    });
}

// "/clk/cpu" as the clock driver would give it: the largest vote.
npa_resource_state keep(npa_resource *, npa_client *, npa_resource_state s) { return s; }
npa_resource_definition g_clk_cpu = {"/clk/cpu", "KHz", 1400000, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_clk_cpu_node = {"/node/clk/cpu", keep, 0, nullptr, 0, nullptr, 1, &g_clk_cpu};
uint32_t clk_cpu() {
    npa_query_type q{};
    return npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q) == NPA_QUERY_SUCCESS ? q.data.state : 0;
}

TEST(SleepCycle, TheCpuRunsAtTheSleepFrequencyForTheCycleOnly) {
    run([] {
        npa_define_node(&g_clk_cpu_node, nullptr, nullptr, nullptr);
        sleep_os_freq_client_create();
        static uint32_t while_down;
        static SleepTarget target = kTarget;
        target.processor_sleep = [](uint32_t mode, uint32_t flags, uint64_t wake_time) {
            while_down = clk_cpu();
            kTarget.processor_sleep(mode, flags, wake_time);
        };
        sleep_os_set_target(&target);
        sleep_os_idle(200000);
        EXPECT_EQ(cpu.collapses, 1u);
        EXPECT_EQ(while_down, kSleepFreqKhz);
        EXPECT_EQ(clk_cpu(), 0u);
        // An abandoned cycle asks for nothing.
        cpu.pending_check = cpu.pending_checks + 1;
        sleep_os_idle(200000);
        EXPECT_EQ(clk_cpu(), 0u);
        EXPECT_EQ(cpu.collapses, 1u);
    });
}

// "/protocol/rpm/polling_mode" as the states it was driven to.
std::vector<npa_resource_state> g_polling;
npa_resource_state record_polling(npa_resource *, npa_client *, npa_resource_state s) {
    g_polling.push_back(s);
    return s;
}
npa_resource_definition g_polling_res = {"/protocol/rpm/polling_mode", "toggle", 1, &npa_identity_plugin, 0,
                                         nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_polling_node = {"/protocol/rpm/polling_mode", record_polling, 0, nullptr, 0, nullptr, 1,
                                      &g_polling_res};

TEST(SleepCycle, TheCpuStateIsRestoredWithThePowerProcessorPolled) {
    run([] {
        const npa_resource_state off = 0;
        npa_define_node(&g_polling_node, &off, nullptr, nullptr);
        sleep_os_polling_client_create();
        g_polling.clear();
        static std::vector<npa_resource_state> at_restore;
        static SleepTarget target = kTarget;
        target.processor_restore = [] {
            at_restore = g_polling;
            ++cpu.restores;
        };
        sleep_os_set_target(&target);
        sleep_os_idle(200000);
        EXPECT_EQ(cpu.restores, 1u);
        EXPECT_EQ(at_restore, (std::vector<npa_resource_state>{1}));
        EXPECT_EQ(g_polling, (std::vector<npa_resource_state>{1, 0}));
    });
}

TEST(SleepCycle, TheFirstNonDeferrableTimerBoundsTheSleep) {
    run([] {
        cpu.ats = 100000;
        sleep_os_idle(kNever);
        EXPECT_EQ(sleep_os_hard_deadline(), kStart + 100000);
        EXPECT_EQ(sleep_os_last_ats_wakeup(), kStart + 100000);
        EXPECT_TRUE(ulog_text::has("Sleep Info", "Mode chosen: (\"cpu_vdd.pc_no_ret\")"));
        // Out before the hard deadline: no late exit.
        EXPECT_FALSE(logged("Sleep WarningError", "WARNING"));
        // Back 19,200 counts after it: a millisecond late.
        next_case();
        cpu.late = 35000 + 19200;
        sleep_os_idle(100000);
        EXPECT_EQ(lines_with("Sleep WarningError", "WARNING (message: \"Late sleep exit\")"), 1u);
        EXPECT_TRUE(logged("Sleep WarningError", "WARNING (message: \"Late sleep exit\") (Actual: 0x11d1a0) (Expected: "
                                                 "0x1186a0) (diff ticks: 19200) (diff us: 1000)"));
    });
}

}  // namespace sleep_cycle_test

// The same cycle with the power processor's side in this process: the
// sleep set holds only while the CPU is down, the power processor wakes it
// at the requested time or on an input, and its statistics give the
// wake-up.
namespace sleep_handshake_test {

using namespace sleep_fw;
using sleep_cycle_test::cpu;
using sleep_cycle_test::Cpu;
using sleep_cycle_test::kStart;
using sleep_cycle_test::lines_with;

constexpr uint32_t kClk0 = RPM_RESOURCE_TYPE('c', 'l', 'k', '0');
constexpr uint32_t kEnable = RPM_RESOURCE_TYPE('E', 'n', 'a', 'b');
constexpr uint32_t kInput = 12;

powerproc_far::PowerProc *far = nullptr;
int fire_input = -1;                 // fired during the next collapse
std::vector<uint8_t> clk0_while_down;
size_t acks_while_down = 0;

uint32_t clk0_enable() {
    const std::vector<uint8_t> v = far->applied(kClk0, 0, kEnable);
    return v.size() == 4 ? uint32_t(v[0]) : 0xFFu;
}

SleepTarget handshake_target() {
    SleepTarget t = sleep_cycle_test::kTarget;
    t.processor_sleep = [](uint32_t, uint32_t flags, uint64_t) {
        ++cpu.collapses;
        cpu.last_flags = flags;
        if ((flags & 0x10) == 0) return;
        far->cpu_collapsed(true);
        clk0_while_down = far->applied(kClk0, 0, kEnable);
        acks_while_down = far->acks_held();
        uint64_t until = far->requested_wakeup();
        if (fire_input >= 0) {
            EXPECT_TRUE(far->fire_wake_input(uint32_t(fire_input)));
            until = cpu.now + 1000;
        }
        cpu.now = until;
        far->cpu_woke(cpu.now);
        if (cpu.reported_reason >= 0) {
            uint8_t *reason = rpm_test::msgram() + powerproc_far::kSleepStatsOffset + powerproc_far::kStatReason;
            reason[0] = uint8_t(cpu.reported_reason);
        }
    };
    return t;
}

void vote(uint32_t set, uint32_t value) {
    kvp_t *k = kvp_create(12);
    kvp_put(k, kEnable, sizeof value, &value);
    rpm_post_request(rpm_set_type(set), kClk0, 0, k);
    kvp_destroy(k);
}

TEST(SleepHandshake, TheSleepSetHoldsWhileTheCpuIsDownAndThePowerProcessorTellsTheWakeUp) {
    rpm_test::run([](rpm_test::Env &env) {
        const dsr_test::Records records;
        dsr_init();
        npa_testing_forget_all();
        npa_init();
        ulog_text::forget_all();
        log_init(4);
        rpm_testing_reset();
        rpm_init();
        ASSERT_EQ(rpm_is_up(), 1);
        // The wake-up controller over the GPIO and interrupt controllers.
        busywait();
        clk_regime();
        gpioint();
        mpmint_init();
        ASSERT_NE(mpmint_block_address(), 0u);
        far = &env.far;
        cpu = Cpu{};
        fire_input = -1;
        const SleepTarget target = handshake_target();
        sleep_test::framework_up(&target);
        rpm_sync_init();
        sleep_add_frequency(cpu.khz);
        // The crystal oscillator: on while awake, off in the sleep set.
        vote(RPM_ACTIVE_SET, 1);
        vote(RPM_SLEEP_SET, 0);
        EXPECT_EQ(clk0_enable(), 1u);

        sleep_os_idle(200000);
        EXPECT_EQ(cpu.collapses, 1u);
        EXPECT_EQ(cpu.last_flags, 0x13u);
        ASSERT_EQ(clk0_while_down.size(), 4u);
        EXPECT_EQ(clk0_while_down[0], 0u);       // applied only while down
        EXPECT_EQ(clk0_enable(), 1u);
        EXPECT_FALSE(far->cpu_down());
        // Mode 0 backs off by the sum of its components' backoffs.
        const uint64_t backoff_deadline = kStart + 200000 - (265 + 126 + 148 + 35000);
        EXPECT_EQ(far->requested_wakeup(), backoff_deadline);
        EXPECT_EQ(far->sleep_entries(), 1u);
        EXPECT_EQ(far->sleep_sets_applied(), 1u);
        EXPECT_EQ(far->wakeups(powerproc_far::kWakeTimer), 1u);
        EXPECT_EQ(sleep_os_counts().last_reason, kReasonPowerTimer);
        EXPECT_EQ(sleep_os_counts().last_wake, backoff_deadline);
        EXPECT_EQ(lines_with("Sleep Profiling", "RPM stats (wakeup_ind: "), 1u);
        EXPECT_EQ(lines_with("Sleep Info", "Master wakeup stats (reason: Timer)"), 1u);
        EXPECT_FALSE(rpm_sync_in_progress());
        uint32_t in_flight = 1, held = 1, out_of_order = 1;
        rpm_testing_queues(&in_flight, &held, &out_of_order);
        EXPECT_EQ(in_flight, 0u);

        // An input wakes it early: "Rude", at the power processor's time.
        dal_device_handle gpio = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_GPIOINT, &gpio), DAL_SUCCESS);
        int calls = 0;
        ASSERT_EQ(gpioint_register_isr(gpio, 20, GPIOINT_TRIGGER_RISING, [](void *c) { ++*static_cast<int *>(c); },
                                       &calls),
                  DAL_SUCCESS);   // GPIO 20 is input 12
        fire_input = int(kInput);
        cpu.now += 1000000;
        const uint64_t start = cpu.now;
        sleep_os_idle(200000);
        EXPECT_EQ(cpu.collapses, 2u);
        EXPECT_EQ(far->wakeups(powerproc_far::kWakeRude), 1u);
        EXPECT_EQ(sleep_os_counts().last_reason, kReasonPowerRude);
        EXPECT_EQ(sleep_os_counts().last_wake, start + 1000);
        EXPECT_EQ(lines_with("Sleep Info", "Master wakeup stats (reason: Rude)"), 1u);
        // The input that woke it is replayed: its handler runs once.
        sim_kernel_preempt_point();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(mpmint_testing_word(MPMINT_OFF_STATUS), 0u);
        // A reason outside the three the power processor may report.
        fire_input = -1;
        cpu.reported_reason = 7;
        cpu.now += 1000000;
        sleep_os_idle(200000);
        EXPECT_EQ(cpu.collapses, 3u);
        EXPECT_EQ(lines_with("Sleep Info", "Master wakeup stats (reason: Unknown)"), 1u);
        EXPECT_EQ(sleep_os_counts().last_reason, kReasonPowerUnknown);
        // As on the chip: the flush is acknowledged only when the power
        // processor brings the CPU back, and the exit still finds it.
        cpu.reported_reason = -1;
        far->set_flush_acks_at_wakeup(true);
        vote(RPM_SLEEP_SET, 2);
        cpu.now += 1000000;
        sleep_os_idle(200000);
        EXPECT_EQ(cpu.collapses, 4u);
        EXPECT_GE(acks_while_down, 1u);
        EXPECT_EQ(far->acks_held(), 0u);
        EXPECT_EQ(sleep_os_counts().last_reason, kReasonPowerTimer);
        rpm_testing_queues(&in_flight, &held, &out_of_order);
        EXPECT_EQ(in_flight, 0u);
        EXPECT_FALSE(rpm_sync_in_progress());
        far->set_flush_acks_at_wakeup(false);
        // A collapse of the CPU alone, not handed over: the sleep set the
        // power processor holds neither applies nor counts.
        const uint32_t entries = far->sleep_entries(), applied = far->sleep_sets_applied();
        far->cpu_collapsed(false);
        EXPECT_TRUE(far->cpu_down());
        EXPECT_EQ(clk0_enable(), 1u);
        EXPECT_EQ(far->sleep_entries(), entries + 1);
        EXPECT_EQ(far->sleep_sets_applied(), applied);
        far->cpu_woke(cpu.now);
        dal_device_detach(gpio);
        sleep_os_set_target(nullptr);
        rpm_testing_reset();
    });
}

// The power processor ends a sleep it holds at the wake-up block's time, on
// the image's counter as the chip publishes it: its wake-up interrupt once
// that time comes while the CPU is down; nothing for a CPU an interrupt
// brought back first, for a collapse of the CPU alone, or without the
// counter.
struct Raised {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> lines;
};

void record_line(void *ctx, uint32_t line) {
    auto *r = static_cast<Raised *>(ctx);
    std::lock_guard<std::mutex> g(r->mu);
    r->lines.push_back(line);
    r->cv.notify_all();
}

size_t raised_count(Raised &r) {
    std::lock_guard<std::mutex> g(r.mu);
    return r.lines.size();
}

bool raised_within(Raised &r, size_t n, int ms) {
    std::unique_lock<std::mutex> g(r.mu);
    return r.cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return r.lines.size() >= n; });
}

TEST(SleepHandshake, ThePowerProcessorWakesASleepItHoldsAtTheWakeUpBlocksTime) {
    std::vector<uint8_t> ram(powerproc_far::kMsgRamSize), page(4096);
    Raised raised;
    powerproc_far::PowerProc pp(ram.data(), record_line, &raised);
    const uint64_t ms = sim_counter::kHz / 1000;
    // The counter started 10 s ago on the host's clock.
    sim_counter::publish(page.data(), sim_counter::host_ns() - 10000000000ull);
    const auto ask = [&](uint64_t at) {
        for (int i = 0; i < 8; ++i) ram[powerproc_far::kWakeupOffset + powerproc_far::kWakeTime + i] = uint8_t(at >> (8 * i));
    };
    struct Case {
        const char *what;
        bool counter, handed, woken_first;
        uint64_t ahead_ms;
        bool delivered;
    };
    const Case cases[] = {
        {"without the counter", false, true, false, 20, false},
        {"held, at its time", true, true, false, 20, true},
        {"held, its time already past", true, true, false, 0, true},
        {"an interrupt first", true, true, true, 150, false},
        {"the CPU alone", true, false, false, 20, false},
    };
    uint32_t timer = 0, rude = 0, delivered = 0;
    for (const Case &c : cases) {
        pp.set_counter_page(c.counter ? page.data() : nullptr);
        const size_t before = raised_count(raised);
        const uint64_t wanted = sim_counter::now(page.data()) + c.ahead_ms * ms;
        ask(wanted);
        pp.cpu_collapsed(c.handed);
        if (c.woken_first) pp.cpu_woke(sim_counter::now(page.data()));
        const bool got = raised_within(raised, before + 1, c.delivered ? 5000 : int(c.ahead_ms) + 100);
        EXPECT_EQ(got, c.delivered) << c.what;
        if (!c.woken_first) pp.cpu_woke(sim_counter::now(page.data()));
        if (c.delivered) {
            {
                std::lock_guard<std::mutex> g(raised.mu);
                EXPECT_EQ(raised.lines.back(), powerproc_far::kLineWakeup) << c.what;
            }
            ++delivered;
            ASSERT_FALSE(pp.deliveries().empty());
            const powerproc_far::PowerProc::Delivery d = pp.deliveries().back();
            EXPECT_EQ(d.requested, wanted) << c.what;
            // The chip's bring-up passes before the CPU runs on it.
            EXPECT_GE(d.delivered, wanted + powerproc_far::kBringUpCounts) << c.what;
            EXPECT_GE(d.cpu_up, d.delivered) << c.what;
            // The statistics: the wake-up began at the block's time, the
            // CPU's acknowledgement at its return.
            const auto stat = [&](uint32_t off) {
                uint64_t v = 0;
                for (int i = 0; i < 8; ++i) v |= uint64_t(ram[powerproc_far::kSleepStatsOffset + off + i]) << (8 * i);
                return v;
            };
            EXPECT_EQ(stat(powerproc_far::kStatWakeupInd), wanted) << c.what;
            EXPECT_EQ(stat(powerproc_far::kStatBringupReq), wanted) << c.what;
            EXPECT_GE(stat(powerproc_far::kStatBringupAck), d.delivered) << c.what;
        }
        if (c.handed) ++(c.woken_first ? rude : timer);
        EXPECT_EQ(pp.wakeups_delivered(), delivered) << c.what;
        EXPECT_EQ(pp.wakeups(powerproc_far::kWakeTimer), timer) << c.what;
        EXPECT_EQ(pp.wakeups(powerproc_far::kWakeRude), rude) << c.what;
    }
    EXPECT_EQ(pp.sleep_entries(), 5u);
    EXPECT_NE(pp.describe_wakeup().find("\nwake-ups delivered 2\n"), std::string::npos) << pp.describe_wakeup();
    EXPECT_NE(pp.describe_deliveries().find(" cpu up at 0x"), std::string::npos) << pp.describe_deliveries();
}

}  // namespace sleep_handshake_test
