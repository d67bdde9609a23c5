// Cost of one ULog record with four arguments on a RAM log.
#include <benchmark/benchmark.h>

#include "ulog_core.h"
#include "ulog_front.h"
#include "sim_kernel.h"

namespace {

struct Ctx {
    benchmark::State *state;
};

void body(void *arg) {
    benchmark::State &state = *static_cast<Ctx *>(arg)->state;
    ulog_handle h = nullptr;
    if (ulog_core_log_create(&h, "bench log", 16384, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) != 0 &&
        h == nullptr) {
        state.SkipWithError("log not created");
        return;
    }
    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ulog_realtime_printf(h, 4, "event %d state %u value 0x%08X count %d", i, 2u, 0xBEEFu, 7));
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_ULogPrintf4(benchmark::State &state) {
    Ctx ctx{&state};
    // On a kernel thread, as the firmware's writers run.
    sim_kernel_run(SIM_CLOCK_VIRTUAL, body, &ctx, 100);
}
BENCHMARK(BM_ULogPrintf4)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
