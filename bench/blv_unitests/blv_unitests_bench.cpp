// "start_all" of the unit-test group typed at the live console (the group
// entered, so each test also gets its PASS/FAIL line from the shell's
// walk), as a multiple of the run list's handlers called directly in the
// same run ("x_direct"). Both run on a host kernel in virtual time with
// the file system, the timers and the message loop up and no modem or
// network: tests that need those fail quickly, which costs both sides the
// same.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_shell.h"
#include "blv_shell_testing.h"
#include "blv_timer_testing.h"
#include "blv_uart_testing.h"
#include "blv_unitests.h"
#include "efs_pending_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "memory_map_testing.h"
#include "timer_test_util.h"
#include "zvapi_fs_lock.h"
#include "smoke_iterations.h"

namespace {

void type(const std::string &line) {
    blv_uart_pending_clear();
    blv_shell_input(uint32_t(line.size()), line.data());
}

void BM_StartAllThroughTheConsole(benchmark::State &state) {
    blv_shell_testing_forget();
    blv_uart_pending_forget();
    blv_loop_testing_forget();
    blv_timer_testing_forget();
    timer_test::with_timers([&] {
        kernel_boot_test::memory_map_up(0x81900000);   // the console's pool
        efs_pending_reset();
        zvapi_FS_lock_init();
        if (fw_env_testing_ram_start() != 0 || blv_loop_init() != 0 || blv_shell_testing_init() != 0 ||
            blv_shell_register_group(nullptr, blv_unitests_group()) == nullptr) {
            state.SkipWithError("no environment, loop or console");
            return;
        }
        type("blv\r");
        type("unitests\r");
        double shell_s = 0, direct_s = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            type("start_all\r");
            shell_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const std::string printed = blv_uart_pending_text();
            if (printed.find("-----test_unitests PASS-----") == std::string::npos ||
                printed.find("-----start_all ") == std::string::npos) {
                state.SkipWithError("start_all did not run through the console");
                break;
            }
            state.PauseTiming();
            t0 = std::chrono::steady_clock::now();
            blv_uart_pending_clear();
            for (const blv_unitests_entry *e = blv_unitests_run_list(); e->name != nullptr; ++e) e->handler(0, nullptr);
            direct_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.ResumeTiming();
        }
        state.counters["x_direct"] = direct_s > 0 ? shell_s / direct_s : 0;
        fw_env_core_deinit();
    });
    blv_shell_testing_forget();
    blv_uart_pending_forget();
    blv_loop_testing_forget();
    blv_timer_testing_forget();
}
BENCHMARK(BM_StartAllThroughTheConsole)->Iterations(zv_bench::iterations(2))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
