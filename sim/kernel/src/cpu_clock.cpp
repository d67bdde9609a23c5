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

void proc_clock_add_host(Kernel *k, Host *h, pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) sim_kernel_panic("no CPU clock for a host thread");
    const uint64_t ns = cpu_ns(id);
    h->clock_slot = uint32_t(k->host_clocks.size());
    k->host_clocks.push_back({id, ns, ns, true});
}

void proc_clock_start(Kernel *k) {
    for (Kernel::HostClock &h : k->host_clocks) {
        h.base_ns = h.last_ns = cpu_ns(h.id);
        h.ran = true;
    }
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

// A host's CPU time is a system call to read, and a chip has a hundred
// hosts: only those that held the CPU since the last reading are read again
// (the one holding it now stays to be read next time too); the others' time
// has not grown.
extern "C" uint64_t sim_cpu_clock_now(void) {
    struct Read {
        uint32_t slot;
        clockid_t id;
        uint64_t base_ns, ns;
    };
    std::vector<Read> reads;
    uint64_t base, idle, ran_ns = 0;
    Kernel *k;
    {
        std::lock_guard<std::mutex> g(g_lock);
        k = g_k;
        if (k == nullptr || k->mode != SIM_CLOCK_REAL || !k->scheduling || k->stopping)
            return sim_clock_now();
        const Host *holding[2] = {k->runner, k->sched_host};
        for (uint32_t i = 0; i < k->host_clocks.size(); ++i) {
            Kernel::HostClock &h = k->host_clocks[i];
            if (!h.ran) {
                ran_ns += h.last_ns - h.base_ns;
                continue;
            }
            reads.push_back({i, h.id, h.base_ns, 0});
            h.ran = false;
        }
        for (const Host *h : holding)
            if (h != nullptr) proc_clock_ran(k, const_cast<Host *>(h));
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
    for (Read &r : reads) {
        r.ns = std::max(cpu_ns(r.id), r.base_ns);
        ran_ns += r.ns - r.base_ns;
    }
    // Never ahead of the counter (hosts overlap for the moment of a
    // hand-over) and never back.
    uint64_t t = std::min(base + counts_of_ns(ran_ns) + idle, sim_clock_now());
    std::lock_guard<std::mutex> g(g_lock);
    if (k != g_k) return t;
    for (const Read &r : reads)
        if (r.slot < k->host_clocks.size())
            k->host_clocks[r.slot].last_ns = std::max(k->host_clocks[r.slot].last_ns, r.ns);
    if (t < k->proc_last) t = k->proc_last;
    k->proc_last = t;
    return t;
}
