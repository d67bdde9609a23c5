// A typed line through the console command interpreter, and through the
// live console's shell (its editor handles one byte at a time, each
// echoed): line editor, word splitter and lookup to an empty handler, per
// line. The same line is also split with std::istringstream and its first
// word found in a std::unordered_map, in the same run:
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
#include "zvcli.h"
#include "zvcli_testing.h"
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

// Registers the group and readies the console; false when it cannot.
using Ready = bool (*)();
using Feed = int32_t (*)(uint32_t length, const char *bytes);

struct Ctx {
    benchmark::State *state;
    Ready ready;
    Feed feed;
    void (*forget)();
};

void body(void *arg) {
    const Ctx &ctx = *static_cast<Ctx *>(arg);
    benchmark::State &state = *ctx.state;
    zvrt_thread_lists_init();
    zvrt_tls_init();
    ctx.forget();
    if (!ctx.ready()) {
        state.SkipWithError("group not registered");
        return;
    }
    std::unordered_map<std::string, int32_t (*)(uint32_t, zvcli_parameter *)> names;
    for (const zvcli_command_row &r : kRows) names[r.name] = r.handler;
    names["Net"] = empty_handler;
    const std::string line(kLine, sizeof kLine - 2);

    double ours = 0, base = 0;
    int64_t lines = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ctx.feed(uint32_t(sizeof kLine - 1), kLine);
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
    ctx.forget();
    blv_uart_pending_clear();
}

void run(benchmark::State &state, Ready ready, Feed feed, void (*forget)()) {
    Ctx ctx{&state, ready, feed, forget};
    // On a kernel thread, as the console's reader runs.
    sim_kernel_run(SIM_CLOCK_VIRTUAL, body, &ctx, 100);
}

void BM_TypedLineToEmptyHandler(benchmark::State &state) {
    run(
        state,
        [] {
            zvcli_init();
            return zvcli_group_add(nullptr, &kNet) != nullptr;
        },
        zvcli_input, zvcli_testing_reset);
}
BENCHMARK(BM_TypedLineToEmptyHandler)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ConsoleLineToEmptyHandler(benchmark::State &state) {
    run(
        state,
        [] {
            if (blv_shell_testing_init() != 0 || blv_shell_register_group(nullptr, &kNet) == nullptr) return false;
            blv_shell_input(4, "blv\r");
            return true;
        },
        blv_shell_input, blv_shell_testing_forget);
}
BENCHMARK(BM_ConsoleLineToEmptyHandler)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
