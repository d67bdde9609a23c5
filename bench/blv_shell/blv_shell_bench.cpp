// A typed line through the live console in its shell: its line editor (one
// byte at a time, each echoed), word splitter and lookup to an empty
// handler, per line. The same line is also split with std::istringstream
// and its first word found in a std::unordered_map, in the same run:
//   x_baseline   how many times longer the console takes per line
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "blv_shell.h"
#include "blv_shell_testing.h"
#include "blv_uart_testing.h"
#include "sim_kernel.h"
#include "zvrt.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kLine[] = "Net ping 127.0.0.1 -c 4 -s 0x38 -i 1000\r";

int32_t empty_handler(uint32_t, zvcli_parameter *) { return 0; }
const zvcli_command_row kRows[] = {
    {empty_handler, 0, "ifconfig", "", "", nullptr},
    {empty_handler, 0, "route", "", "", nullptr},
    {empty_handler, 0, "ping", "", "", nullptr},
};
const zvcli_command_group kNet = {"Net", 3, kRows};

struct Ctx {
    benchmark::State *state;
};

void body(void *arg) {
    benchmark::State &state = *static_cast<Ctx *>(arg)->state;
    zvrt_thread_lists_init();
    zvrt_tls_init();
    blv_shell_testing_forget();
    if (blv_shell_testing_init() != 0 || blv_shell_register_group(nullptr, &kNet) == nullptr) {
        state.SkipWithError("console not ready");
        return;
    }
    blv_shell_input(4, "blv\r");
    std::unordered_map<std::string, int32_t (*)(uint32_t, zvcli_parameter *)> names;
    for (const zvcli_command_row &r : kRows) names[r.name] = r.handler;
    names["Net"] = empty_handler;
    const std::string line(kLine, sizeof kLine - 2);

    double ours = 0, base = 0;
    int64_t lines = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        blv_shell_input(uint32_t(sizeof kLine - 1), kLine);
        const auto t1 = Clock::now();
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        const auto found = names.find(words[0]);
        benchmark::DoNotOptimize(found);
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        base += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // The debug UART's stand-in keeps what it is given.
        if (++lines % 4096 == 0) blv_uart_pending_clear();
    }
    state.SetItemsProcessed(lines);
    state.counters["x_baseline"] = base > 0 ? ours / base : 0;
    blv_shell_testing_forget();
    blv_uart_pending_clear();
}

void BM_ConsoleLineToEmptyHandler(benchmark::State &state) {
    Ctx ctx{&state};
    // On a kernel thread, as the console's thread runs.
    sim_kernel_run(SIM_CLOCK_VIRTUAL, body, &ctx, 100);
}
BENCHMARK(BM_ConsoleLineToEmptyHandler)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
