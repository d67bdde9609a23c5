// The idle chip's wake-ups: a chip booted without the USB cable (nothing
// holds the CPU up), left alone for a window after the end of start-up,
// counted by the power processor as it hears each power collapse of the
// CPU. Figures, each window's own, per second of host time:
//   wakeups_per_s  collapses (each ends in one wake-up)
//   sleep_sets_per_s  collapses handed to the power processor with a sleep
//                 set (the deepest modes)
//   timer_per_s    of those, the wake-ups at the time the sleep cycle asked for
//   rude_per_s     and those earlier, by an interrupt
//   delivered_per_s  wake-ups the power processor raised at that time
// The iteration time is the window.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "chip_runner.h"

namespace {

constexpr int kWindowMs = 10000;
constexpr int kSettleMs = 3000;   // the first second after start-up runs at the top level

struct Counts {
    unsigned entries = 0, sets = 0, timer = 0, rude = 0, delivered = 0;
    bool ok = false;
};

Counts counts(system_test::ChipRunner &chip) {
    const std::string s = chip.control("powerproc sleep\n", "modem.ctl");
    Counts c;
    const size_t e = s.find("sleep entries "), w = s.find("wake-ups timer "), d = s.find("wake-ups delivered ");
    c.ok = e != std::string::npos && w != std::string::npos && d != std::string::npos &&
           sscanf(s.c_str() + e, "sleep entries %u sleep sets applied %u", &c.entries, &c.sets) == 2 &&
           sscanf(s.c_str() + w, "wake-ups timer %u rude %u", &c.timer, &c.rude) == 2 &&
           sscanf(s.c_str() + d, "wake-ups delivered %u", &c.delivered) == 1;
    return c;
}

void BM_IdleChipWakeups(benchmark::State &state) {
    system_test::ChipRunner chip;
    if (!chip.start("zv_idle_wakeups", {"--usb-unplugged"}) ||
        !chip.wait_for("apps_image: start-up ended: ", system_test::kBootBoundMs)) {
        fprintf(stderr, "%s\n", chip.output().c_str());
        state.SkipWithError("the chip did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    double wakeups = 0, timer = 0, rude = 0, sets = 0, delivered = 0, seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const Counts a = counts(chip);
        std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
        const Counts b = counts(chip);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!a.ok || !b.ok) {
            state.SkipWithError("no sleep counts from the power processor");
            break;
        }
        state.SetIterationTime(s);
        wakeups += b.entries - a.entries;
        timer += b.timer - a.timer;
        rude += b.rude - a.rude;
        sets += b.sets - a.sets;
        delivered += b.delivered - a.delivered;
        seconds += s;
    }
    if (seconds > 0) {
        state.counters["wakeups_per_s"] = wakeups / seconds;
        state.counters["timer_per_s"] = timer / seconds;
        state.counters["rude_per_s"] = rude / seconds;
        state.counters["sleep_sets_per_s"] = sets / seconds;
        state.counters["delivered_per_s"] = delivered / seconds;
    }
    chip.stop(system_test::kStopBoundMs);
}
BENCHMARK(BM_IdleChipWakeups)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
