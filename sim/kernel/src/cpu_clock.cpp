// The processor's own time: what a watchdog counts.
//
// In virtual time it is the counter. In real time the counter runs on while
// the host keeps the simulated processor from running: the host thread that
// holds the CPU waits for a host core, a hand-over waits for the next thread
// to be woken, a raised interrupt waits for the idle scheduler to wake. A
// watchdog counting the counter then bites a chip that did nothing wrong.
// So the processor's time is the host CPU time the kernel's hosts spent
// (only the holder of the CPU runs code; the hand-overs are a few system
// calls) plus the idle stretches, each up to the post that ended it.
#include <algorithm>

#include "kernel_internal.h"

namespace simk {
namespace {

uint64_t cpu_ns(clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return 0;  // not reached: hosts never end
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// 19.2 MHz: counts = ns * 12 / 625
uint64_t counts_of_ns(uint64_t ns) { return ns / 625 * 12 + ns % 625 * 12 / 625; }

}  // namespace

void proc_clock_add_host(Kernel *k, pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) sim_kernel_panic("no CPU clock for a host thread");
    k->host_clocks.push_back({id, cpu_ns(id)});
}

void proc_clock_start(Kernel *k) {
    for (Kernel::HostClock &h : k->host_clocks) h.base_ns = cpu_ns(h.id);
    k->proc_base = clock_real_now();
}

void proc_clock_idle_begin(Kernel *k) {
    if (k->mode != SIM_CLOCK_REAL) return;
    k->idle_open = true;
    k->idle_since = clock_real_now();
    k->idle_roused = UINT64_MAX;
}

void proc_clock_idle_end(Kernel *k) {
    if (!k->idle_open) return;
    const uint64_t end = std::min(clock_real_now(), k->idle_roused);
    if (end > k->idle_since) k->proc_idle += end - k->idle_since;
    k->idle_open = false;
    k->idle_roused = UINT64_MAX;
}

}  // namespace simk

using namespace simk;

extern "C" uint64_t sim_cpu_clock_now(void) {
    std::vector<Kernel::HostClock> hosts;
    uint64_t base, idle;
    Kernel *k;
    {
        std::lock_guard<std::mutex> g(g_lock);
        k = g_k;
        if (k == nullptr || k->mode != SIM_CLOCK_REAL || !k->scheduling || k->stopping)
            return sim_clock_now();
        hosts = k->host_clocks;
        base = k->proc_base;
        idle = k->proc_idle;
        if (k->idle_open) {
            // An alarm past due has not fired yet: the host is late with it,
            // and the idle processor would have been woken by then.
            const uint64_t end =
                std::min({clock_real_now(), k->idle_roused, clock_next_alarm()});
            if (end > k->idle_since) idle += end - k->idle_since;
        }
    }
    uint64_t ran_ns = 0;
    for (const Kernel::HostClock &h : hosts) {
        const uint64_t now = cpu_ns(h.id);
        if (now > h.base_ns) ran_ns += now - h.base_ns;
    }
    // Never ahead of the counter (hosts overlap for the moment of a
    // hand-over) and never back.
    uint64_t t = std::min(base + counts_of_ns(ran_ns) + idle, sim_clock_now());
    std::lock_guard<std::mutex> g(g_lock);
    if (k != g_k) return t;
    if (t < k->proc_last) t = k->proc_last;
    k->proc_last = t;
    return t;
}
