// What a switch between two threads of the kernel stand-in costs the host:
// two kernel threads hand the CPU to each other (each resumes the other,
// of higher priority, and suspends itself), in real time as the running
// module has it, against two plain host threads on one host core handing a
// turn to each other through a futex word each, in the same run:
//   ns_per_switch   the kernel threads' switch
//   x_host          how many times the host threads' hand-off it takes
//                   (below 1 where the kernel's hand-off is the cheaper
//                   of the two on the host)
//   moves           host-core mask changes per switch (the kernel keeps
//                   the threads that take turns on one core and changes
//                   no mask per switch)
#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "sim_kernel.h"
#include "smoke_iterations.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSwitches = 20000;

// ---- the kernel threads -------------------------------------------------------

TX_THREAD g_other;
uint8_t g_stack[4096];
std::atomic<bool> g_done;

void other_entry(uint32_t) {
    while (!g_done.load()) tx_thread_suspend(&g_other);
}

struct KernelRun {
    double seconds = 0;
    uint64_t moves = 0;
};

KernelRun kernel_switches() {
    static KernelRun out;
    out = {};
    g_done = false;
    sim_kernel_run(
        SIM_CLOCK_REAL,
        [](void *) {
            tx_thread_create(&g_other, "other", other_entry, 0, g_stack, sizeof g_stack, 5, 5, 0, TX_DONT_START);
            const uint64_t moves = sim_kernel_core_moves();
            const auto t0 = Clock::now();
            // Each resume runs the other thread at once (priority 5), whose
            // suspension gives the CPU back: two switches.
            for (int i = 0; i < kSwitches / 2; ++i) tx_thread_resume(&g_other);
            out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            out.moves = sim_kernel_core_moves() - moves;
            g_done = true;
            tx_thread_resume(&g_other);
        },
        nullptr, 10);
    return out;
}

// ---- the host threads -----------------------------------------------------------

long futex(std::atomic<uint32_t> *w, int op, uint32_t v) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), op | FUTEX_PRIVATE_FLAG, v, nullptr, nullptr, 0);
}

void post(std::atomic<uint32_t> &w) {
    w.store(1, std::memory_order_release);
    futex(&w, FUTEX_WAKE, 1);
}

void take(std::atomic<uint32_t> &w) {
    while (w.exchange(0, std::memory_order_acquire) == 0) futex(&w, FUTEX_WAIT, 0);
}

void to_core(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

double host_switches() {
    cpu_set_t home;
    sched_getaffinity(0, sizeof home, &home);
    const int cpu = sched_getcpu();
    to_core(cpu);
    std::atomic<uint32_t> to_other{0}, to_me{0};
    std::thread other([&] {
        to_core(cpu);
        for (int i = 0; i < kSwitches / 2; ++i) {
            take(to_other);
            post(to_me);
        }
    });
    const auto t0 = Clock::now();
    for (int i = 0; i < kSwitches / 2; ++i) {
        post(to_other);
        take(to_me);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    other.join();
    sched_setaffinity(0, sizeof home, &home);
    return s;
}

void BM_ThreadSwitch(benchmark::State &state) {
    double kernel = 0, host = 0;
    uint64_t moves = 0;
    for (auto _ : state) {
        const KernelRun k = kernel_switches();
        kernel += k.seconds;
        moves += k.moves;
        host += host_switches();
        state.SetIterationTime(k.seconds);
    }
    const double switches = double(kSwitches) * double(state.iterations());
    state.counters["ns_per_switch"] = kernel / switches * 1e9;
    state.counters["x_host"] = kernel / host;
    state.counters["moves"] = double(moves) / switches;
}
BENCHMARK(BM_ThreadSwitch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(zv_bench::iterations(5));

}  // namespace

BENCHMARK_MAIN();
