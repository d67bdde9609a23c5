// The customer module's calls and timers against their bare forms, in the
// same run:
// - BM_FidCopy64: function id 365 from a module thread, which copies 64
//   bytes of the module's memory into another of its buffers (the word
//   array and the source copied in, the destination copied out);
// - BM_BareModuleCall: a request the kernel's registry answers at once
//   (no row), over the same kernel-call page;
// - BM_ModuleTimerExpiry: a module timer of 1 ms, its expiry queued to
//   "timer_thread" and delivered to its callback;
// - BM_BareTimerExpiry: a timer of the timer service of 1 ms calling its
//   callback directly.
#include <benchmark/benchmark.h>
#include "zv_build_file.h"

#include "bench_module.h"
#include "blv_fid.h"
#include "blv_power_debug.h"
#include "blv_power_debug_testing.h"
#include "blv_timer.h"
#include "blv_timer_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "timer.h"
#include "timer_test_util.h"

// The firmware-update application's report of the session's states: no
// session runs here.
extern "C" void handle_fw_set_state_v2(int) {}

namespace {

using namespace my_module;

constexpr uint32_t kSource = kScratch, kDestination = kScratch + 0x40, kWords = kScratch + 0x80;
constexpr uint32_t kUnbound = 66510;

benchmark::State *g_state;
bool g_bare;
bool g_done;

uint32_t bench_main(const uint32_t *, uint32_t) {
    const uint32_t words[2] = {kSource, 64};
    module_write(kWords, words, sizeof words);
    for (auto _ : *g_state) {
        const int32_t r = g_bare ? module_call(kUnbound, 0, 0, 0)
                                 : module_call(BLV_FID_FIRST + 365, kDestination, 64, kWords);
        benchmark::DoNotOptimize(r);
    }
    g_done = true;
    for (;;) module_call(SIM_MODULE_REQ_SLEEP, 1000, 0, 0);
}

const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, bench_main},
    {kCallbackLoop, sim_module_lib_callback_loop},
};
const sim_module_program kProgram = {"fidbench", kFunctions, 3};

void run_calls(benchmark::State &state, bool bare) {
    g_state = &state;
    g_bare = bare;
    g_done = false;
    bench_module::run(state, &kProgram, MY_MODULE_UDOM, g_done);
}

void BM_FidCopy64(benchmark::State &state) { run_calls(state, false); }
void BM_BareModuleCall(benchmark::State &state) { run_calls(state, true); }

// ---- timers ----------------------------------------------------------------

zvrt_signal *g_fired;

void module_timer_cb(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    zvrt_signal_set(g_fired, 1);
}
void bare_timer_cb(timer_cb_data_type) { zvrt_signal_set(g_fired, 1); }

void run_timers(benchmark::State &state, bool bare) {
    blv_timer_testing_forget();
    blv_power_debug_testing_forget();
    timer_test::with_timers([&] {
        blv_power_debug_init();
        zvrt_signal fired;
        zvrt_signal_init_default(&fired);
        g_fired = &fired;
        static timer_client t;
        if (bare) timer_def(&t, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(bare_timer_cb), 0);
        else at_initTimers(1);
        for (auto _ : state) {
            if (bare) timer_set(&t, 1, 0, T_MSEC);
            else blviot_timer_start(0, 1, module_timer_cb);
            zvrt_signal_wait(&fired, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        }
        if (bare) timer_undef(&t);
        else at_killTimers();
        zvrt_signal_destroy(&fired);
    });
    blv_timer_testing_forget();
}

void BM_ModuleTimerExpiry(benchmark::State &state) { run_timers(state, false); }
void BM_BareTimerExpiry(benchmark::State &state) { run_timers(state, true); }

BENCHMARK(BM_FidCopy64);
BENCHMARK(BM_BareModuleCall);
BENCHMARK(BM_ModuleTimerExpiry);
BENCHMARK(BM_BareTimerExpiry);

}  // namespace
