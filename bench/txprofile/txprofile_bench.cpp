// One update of the CPU profiler over a table of 15 threads (the idle entry
// and 14 sleeping threads, all selected: the shares, the sort and the
// printed table), against reading the same threads' CPU time and elapsed
// time with the OS layer's calls in a plain loop, in the same run (counter
// x_plain: time per update / time per plain reading).
#include <benchmark/benchmark.h>

#include <chrono>

#include "txprofile.h"
#include "zvcli.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 2000;
constexpr int kThreads = 14;

void sleeper(void *) {
    for (;;) zvrt_thread_sleep_ticks(1000000);
}

void quiet(const char *, uint32_t, void *) {}

void BM_ProfilerUpdate(benchmark::State &state) {
    double update = 0, plain = 0;
    for (auto _ : state) {
        zvrt_test::in_os_kernel(
            [&] {
                zvcli_init();
                zvcli_output_observer_set(quiet, nullptr);
                cpu_profile_attach(nullptr, nullptr);
                zvrt_thread threads[kThreads] = {};
                zvrt_test::spawn("Idle", 255, sleeper, nullptr);
                cpu_profile_table *t = cpu_profile_table_get();
                t->count = 0;
                cpu_profile_add("IDLE_TH          ", CPU_PROFILE_IDLE_MARK);
                for (int i = 0; i < kThreads; ++i) {
                    threads[i] = zvrt_test::spawn("worker", 20, sleeper, nullptr);
                    cpu_profile_add("WORKER_TH     ", threads[i]);
                }
                for (uint32_t i = 0; i < t->count; ++i) t->entries[i].selected = 1;
                zvrt_thread_sleep_ticks(1);
                auto t0 = Clock::now();
                for (int r = 0; r < kRounds; ++r) cpu_profile_update();
                update = std::chrono::duration<double>(Clock::now() - t0).count() / kRounds;
                t0 = Clock::now();
                for (int r = 0; r < kRounds; ++r) {
                    int64_t sum = zvrt_idle_time_get() + zvrt_idle_elapsed_get();
                    for (int i = 0; i < kThreads; ++i)
                        sum += zvrt_thread_cputime_get(threads[i]) + zvrt_thread_elapsed_get(threads[i]);
                    const int64_t kept = sum;
                    benchmark::DoNotOptimize(kept);
                }
                plain = std::chrono::duration<double>(Clock::now() - t0).count() / kRounds;
                zvcli_output_observer_set(nullptr, nullptr);
            },
            10);
        state.SetIterationTime(update);
    }
    if (update > 0 && plain > 0) {
        state.counters["us_update"] = update * 1e6;
        state.counters["us_plain"] = plain * 1e6;
        state.counters["x_plain"] = update / plain;
    }
}
BENCHMARK(BM_ProfilerUpdate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
