// The run command's boot of a run directory that an earlier boot made
// (flash image, file system and clock kept), from the launcher's start to
// the end of start-up (state 255, the image's "start-up ended" line), in
// host time. Most of a boot is waits the start-up itself asks for:
//   - the time service's start-up in group 2 waits for the real-time
//     clock's next second before it takes the time of day; how long it took
//     is in the boot log ("start-up time of day: took N ms chip"), up to a
//     second depending on the clock's phase;
//   - the console shell's start in group 7 sleeps 10 kernel ticks (100 ms)
//     before it creates its thread.
// Figures, each boot's own:
//   wall_ms       launcher start to the end of start-up, host time
//   waits_ms      the two waits above
//   x_waits       wall_ms / waits_ms: how much longer the boot takes than
//                 its waits alone (1.0 would be nothing but the waits)
//   extra_ms      wall_ms - waits_ms: the rest of the boot (the processes'
//                 starts, the start-up's own work)
//   chip_ms       the end of start-up in chip time
//   outside_ms    wall_ms - chip_ms: the boot outside the chip's start-up
//                 (the launcher's, the modem's and the image's process
//                 starts and hand-shakes before the chip's clock runs)
//   adopt_ms      start-up group 1 in chip time, where the module manager
//                 adopts a factory image: only the first boot of a run
//                 directory finds one (adopt_first_ms, that boot's)
// The iteration time is wall_ms. Each boot starts after a pause of up to a
// second (not timed): boots that followed each other at the same pace would
// all meet the clock at the same phase, and the time-of-day wait would then
// take up whatever the rest of the boot saves instead of varying as it does
// for a person who starts the module at any moment.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <thread>

#include "chip_runner.h"
#include "smoke_iterations.h"

namespace {

constexpr char kEnded[] = "apps_image: start-up ended: ";
// The console shell's start: 10 kernel ticks of 10 ms.
constexpr double kShellStartSleepMs = 100.0;

// The figure that format (a line of the boot report, one %lf) reads from
// the line starting with key in the last boot report of out (the one that
// ends at its last "start-up ended" line); -1 when it is missing.
double report_ms(const std::string &out, const char *key, const char *format) {
    const size_t end = out.rfind(kEnded);
    if (end == std::string::npos) return -1;
    const size_t at = out.rfind(key, end);
    // Not a line of an earlier boot's report.
    const size_t earlier = end == 0 ? std::string::npos : out.rfind(kEnded, end - 1);
    if (at == std::string::npos || (earlier != std::string::npos && at <= earlier)) return -1;
    double ms = -1;
    return sscanf(out.c_str() + at, format, &ms) == 1 ? ms : -1;
}

double group1_ms(const std::string &out) {
    return report_ms(out, "apps_image: start-up group 1: ",
                     "apps_image: start-up group 1: at %*f ms chip, %*f ms host; took %lf ms chip");
}

// A run directory made by one boot, kept for the benchmark's boots.
struct RunDirectory {
    system_test::ChipRunner chip;
    bool ok = false;
    double adopt_first_ms = -1;
    size_t boots = 0;

    RunDirectory() {
        chip.set_messages(false);
        if (!chip.start("zv_boot_bench") || !chip.wait_for(kEnded, system_test::kBootBoundMs)) return;
        boots = 1;
        adopt_first_ms = group1_ms(chip.output());
        ok = chip.stop(system_test::kStopBoundMs) != -1 && adopt_first_ms >= 0;
    }
    ~RunDirectory() {
        if (chip.pid() > 0) chip.stop(system_test::kStopBoundMs);
    }
};

RunDirectory &run_directory() {
    static RunDirectory d;
    return d;
}

void BM_ReusedRunDirectoryBoot(benchmark::State &state) {
    RunDirectory &d = run_directory();
    if (!d.ok) {
        state.SkipWithError("the run directory's first boot failed");
        return;
    }
    double wall = 0, waits = 0, chip = 0, adopt = 0;
    std::mt19937 pace(uint32_t(d.boots));
    std::uniform_int_distribution<int> pause_ms(0, 999);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(pace)));
        const int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        if (!d.chip.start_in(d.chip.dir())) {
            state.SkipWithError("the launcher did not start");
            return;
        }
        const bool up = d.chip.wait_for(kEnded, system_test::kBootBoundMs, d.boots + 1);
        const double ms = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count() -
                                 start_ns) /
                          1e6;
        const std::string out = d.chip.output();
        if (d.chip.stop(system_test::kStopBoundMs) == -1 || !up) {
            state.SkipWithError("the boot did not reach the end of start-up, or did not stop");
            return;
        }
        ++d.boots;
        const double time_of_day = report_ms(out, "apps_image: start-up time of day: ",
                                             "apps_image: start-up time of day: took %lf ms chip");
        const double end_chip = report_ms(out, kEnded, "apps_image: start-up ended: at %lf ms chip");
        const double group1 = group1_ms(out);
        if (time_of_day < 0 || end_chip < 0 || group1 < 0) {
            state.SkipWithError("the boot report lacks a figure");
            return;
        }
        state.SetIterationTime(ms / 1000);
        wall += ms;
        waits += time_of_day + kShellStartSleepMs;
        chip += end_chip;
        adopt += group1;
    }
    const double n = double(state.iterations());
    state.counters["wall_ms"] = wall / n;
    state.counters["waits_ms"] = waits / n;
    state.counters["x_waits"] = wall / waits;
    state.counters["extra_ms"] = (wall - waits) / n;
    state.counters["chip_ms"] = chip / n;
    state.counters["outside_ms"] = (wall - chip) / n;
    state.counters["adopt_ms"] = adopt / n;
    state.counters["adopt_first_ms"] = d.adopt_first_ms;
}
BENCHMARK(BM_ReusedRunDirectoryBoot)->Unit(benchmark::kMillisecond)
    ->UseManualTime()->Iterations(zv_bench::iterations(3));

}  // namespace

BENCHMARK_MAIN();
