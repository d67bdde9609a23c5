// A user module's request against the same work done by the kernel itself:
// - BM_ModuleCall: request 66663 (the system timer's conversion) from a
//   module thread through the kernel-call page: the supervisor calls, a
//   shared request stack, the registry, the argument block copied in from
//   the module's memory and the result written back into it.
// - BM_HandlerDirect: the same conversion handler called directly with the
//   same words on the same module thread (its result still written into
//   the module's memory through the ownership checks).
#include <benchmark/benchmark.h>
#include "zv_build_file.h"

#include "bench_module.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "zvrt_timer.h"

namespace {

using namespace my_module;

constexpr uint32_t kConvert = 66663;
constexpr uint32_t kHi = kScratch, kLo = kScratch + 4, kBlock = kScratch + 0x40;

benchmark::State *g_state;
bool g_direct;
bool g_done;

uint32_t bench_main(const uint32_t *, uint32_t) {
    const uint32_t block[10] = {300, 0, 3 /* seconds */};
    module_write(kBlock, block, sizeof block);
    for (auto _ : *g_state) {
        int32_t r;
        if (g_direct) r = zvrt_timer_module_service(kConvert, kHi, kLo, 300, 0, 3);
        else r = module_call(kConvert, kHi, kLo, kBlock);
        benchmark::DoNotOptimize(r);
    }
    if (module_read32(kLo) != 1465032704u) g_state->SkipWithError("wrong conversion");
    g_done = true;
    for (;;) module_call(SIM_MODULE_REQ_SLEEP, 1000, 0, 0);
}

const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, bench_main},
    {kCallbackLoop, sim_module_lib_callback_loop},
};
const sim_module_program kProgram = {"bench", kFunctions, 3};

void run(benchmark::State &state, bool direct) {
    g_state = &state;
    g_direct = direct;
    g_done = false;
    bench_module::run(state, &kProgram, MY_MODULE_UDOM, g_done);
}

void BM_ModuleCall(benchmark::State &state) { run(state, false); }
void BM_HandlerDirect(benchmark::State &state) { run(state, true); }

BENCHMARK(BM_ModuleCall);
BENCHMARK(BM_HandlerDirect);

}  // namespace
