// The sleep cycle's decision, from the idle callback to the chosen mode's
// entry (the deepest mode, 200,000 ticks to the next timer, every mode
// enabled), as a ratio (x_bare) to a bare idle handler that waits for an
// interrupt and reports the wake-up, in the same run. The processor's
// waits return at once, so only the decision is measured.
#include <benchmark/benchmark.h>

#include <chrono>

#include "dsr.h"
#include "dsr_testing.h"
#include "lookup_table_solver.h"
#include "lpr_rpm_sync.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sleep_freq.h"
#include "sleep_idle_plugin.h"
#include "sleep_log.h"
#include "sleep_lpr.h"
#include "sleep_os.h"
#include "sleep_test_graph.h"
#include "ulog_text.h"
#include "zv_kernel_test.h"

namespace {

using namespace sleep_fw;
using Clock = std::chrono::steady_clock;

uint64_t g_now = 0x100000;
volatile uint32_t g_waits = 0, g_reports = 0, g_collapses = 0;

const SleepTarget kTarget = {
    [] { return g_now; },
    [] { return 1u; },
    [](uint32_t) {},
    [] { return false; },
    [] { g_waits = g_waits + 1; },
    [](uint32_t, uint32_t, uint64_t) { g_collapses = g_collapses + 1; },
    [] {},
    [] { return ~uint64_t(0); },
    [](bool) {},
    [](bool) {},
    [] { g_reports = g_reports + 1; },
    [] { return false; },
    [] { return 300000u; },
    [] { return 0u; },
};

// What an idle thread without the sleep framework does.
void bare_idle(const SleepTarget *t) {
    const uint32_t posture = t->interrupts_disable();
    t->swfi();
    t->interrupts_restore(posture);
    t->wakeup_update();
}

void BM_CycleToDeepestMode(benchmark::State &state) {
    static const dsr_test::Records records;
    zv_test::run_in_kernel([&] {
        dsr_init();
        ulog_text::forget_all();
        npa_testing_forget_all();
        npa_init();
        log_init(4);
        sleep_test::framework_up(&kTarget);
        sleep_add_frequency(300000);
        const SleepTarget *volatile t = &kTarget;
        const int rounds = 20000;
        auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) bare_idle(t);
        const double base = std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
        const uint32_t before = g_collapses;
        t0 = Clock::now();
        for (auto _ : state) sleep_os_idle(200000);
        const double cycle = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
        if (g_collapses - before != state.iterations()) state.SkipWithError("a cycle entered no mode");
        state.counters["x_bare"] = cycle / base;
        sleep_os_set_target(nullptr);
    });
}
BENCHMARK(BM_CycleToDeepestMode)->Unit(benchmark::kMicrosecond);

}  // namespace
