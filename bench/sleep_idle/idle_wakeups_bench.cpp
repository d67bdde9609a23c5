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
//
// What the idle chip costs its host: a plain run (no message view) whose
// simulated PC has suspended the idle bus, left alone for a window
// (ZV_IDLE_WINDOW_S seconds, 20 by default; the acceptance figure is taken
// over 60), with the CPU time both processes spent in it read from
// /proc/<pid>/stat and their threads' voluntary context switches. Figures:
//   apps_cpu_pct, modem_cpu_pct, cpu_pct  percent of one host core
//   switches_per_s  voluntary context switches of both, per second
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "chip_runner.h"
#include "smoke_iterations.h"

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
BENCHMARK(BM_IdleChipWakeups)->UseManualTime()->Iterations(zv_bench::iterations(2))->Unit(benchmark::kMillisecond);

// User and system time of a process, in seconds; negative when it is gone.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The fields after the name, which may hold spaces, in parentheses.
    const size_t close = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    if (close == std::string::npos ||
        sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
               &stime) != 2)
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Voluntary context switches of all the threads of a process.
unsigned long long voluntary_switches(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    unsigned long long sum = 0;
    DIR *d = opendir(tasks.c_str());
    if (d == nullptr) return 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(tasks + "/" + e->d_name + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += strtoull(line.c_str() + 24, nullptr, 10);
    }
    closedir(d);
    return sum;
}

void BM_IdleChipHostCpu(benchmark::State &state) {
    const long window_s = system_test::env_number("ZV_IDLE_WINDOW_S", 20);
    system_test::ChipRunner chip;
    chip.set_messages(false);
    chip.set_factory_boot(false);
    if (!chip.start("zv_idle_cpu") || !chip.wait_for("apps_image: start-up ended: ", system_test::kBootBoundMs)) {
        fprintf(stderr, "%s\n", chip.output().c_str());
        state.SkipWithError("the chip did not start");
        return;
    }
    // The PC suspends the bus once it has been idle for its 2 s.
    bool suspended = false;
    for (int64_t end = system_test::now_ms() + 20000; !suspended && system_test::now_ms() < end;) {
        suspended = chip.control("usb\n").find("(bus suspended)") != std::string::npos;
        if (!suspended) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!suspended) {
        state.SkipWithError("the PC did not suspend the idle bus");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const pid_t apps = chip.child("apps_image"), modem = chip.child("modem_sim");
    double apps_s = 0, modem_s = 0, seconds = 0, switches = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double a0 = cpu_seconds(apps), m0 = cpu_seconds(modem);
        const unsigned long long v0 = voluntary_switches(apps) + voluntary_switches(modem);
        std::this_thread::sleep_for(std::chrono::seconds(window_s));
        const double a1 = cpu_seconds(apps), m1 = cpu_seconds(modem);
        const unsigned long long v1 = voluntary_switches(apps) + voluntary_switches(modem);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (a0 < 0 || m0 < 0 || a1 < 0 || m1 < 0) {
            state.SkipWithError("a process of the chip ended");
            break;
        }
        state.SetIterationTime(s);
        apps_s += a1 - a0;
        modem_s += m1 - m0;
        switches += double(v1 - v0);
        seconds += s;
    }
    if (seconds > 0) {
        state.counters["apps_cpu_pct"] = 100 * apps_s / seconds;
        state.counters["modem_cpu_pct"] = 100 * modem_s / seconds;
        state.counters["cpu_pct"] = 100 * (apps_s + modem_s) / seconds;
        state.counters["switches_per_s"] = switches / seconds;
    }
    chip.stop(system_test::kStopBoundMs);
}
BENCHMARK(BM_IdleChipHostCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
