// Private state of the kernel stand-in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include "sim_kernel.h"
#include "sim_kernel_module.h"

namespace simk {
struct Kernel;
}

namespace simk {
// A host thread's wake-up: one futex word, posted without any lock held so
// that the woken host does not wake only to wait for the poster's lock, and
// waited for without spinning (the host is often shared with other work).
struct HostEvent {
    std::atomic<uint32_t> posted{0};
    void release();
    void acquire();
    // False when the time ran out first.
    bool try_acquire_for(std::chrono::nanoseconds d);
};
}  // namespace simk

// Host side of a kernel thread (or of the CPU itself). Never freed: a thread
// that ended or belongs to an old kernel stays parked on its event.
struct sim_kthread {
    // Posted when the host may have the token (or, while it runs the
    // scheduler idle, when something outside happened); the waiter checks
    // the kernel's state under g_lock.
    simk::HostEvent wake;
    TX_THREAD *tcb = nullptr;
    simk::Kernel *kernel = nullptr;
    tx_module *module = nullptr;    // the user module it belongs to
    uint32_t module_entry = 0;      // its entry, a module address
};

namespace simk {
using Host = ::sim_kthread;

enum class Ctx : uint8_t { Outside, Thread, Cpu };

struct Kernel {
    sim_clock_mode mode = SIM_CLOCK_VIRTUAL;
    bool external_tick = false;
    std::atomic<bool> stopping{false};  // read lock-free by the real-time clock thread
    bool scheduling = false;
    bool preboot = false;           // stands in until the first boot

    Host cpu;                       // the CPU's own host thread: boot and stop
    Host *runner = nullptr;         // who holds the CPU token (&cpu: the scheduler)
    Host *sched_host = nullptr;     // the host the scheduler runs on while it holds it
    TX_THREAD *current = nullptr;   // thread that ran last and has not blocked
    TX_THREAD *wfi_thread = nullptr;
    TX_THREAD *preempted[TX_MAX_PRIORITIES] = {};  // preempted with a raised threshold
    uint32_t preempted_count = 0;

    uint32_t system_state = TX_INITIALIZE_IN_PROGRESS;
    bool masked = false;            // interrupt posture of the running context
    bool irq_line = false;
    bool tick_due = false;          // internal tick alarm fired
    void (*irq_entry)(void) = nullptr;
    std::atomic<bool> attention{false};

    TX_THREAD *ready_head[TX_MAX_PRIORITIES] = {};
    TX_THREAD *ready_tail[TX_MAX_PRIORITIES] = {};
    uint64_t ready_map[4] = {};

    uint64_t tick = 0;
    int64_t tick_offset = 0;        // tx_time_set against the counter (own tick)
    tx_timer_entry *timers = nullptr;   // sorted by (expiry, seq)
    uint64_t timer_seq = 0;
    sim_alarm tick_alarm{};
    uint64_t tick_alarm_at = UINT64_MAX;

    TX_THREAD timer_thread{};
    TX_TIMER *expired_head = nullptr;   // application timers for the timer thread
    TX_TIMER *expired_tail = nullptr;

    TX_THREAD *created = nullptr;
    void (*switch_hook)(TX_THREAD *) = nullptr;

    TX_THREAD *exception_thread = nullptr;
    tx_exception_info *exception_out = nullptr;
    bool exception_waiting = false;

    std::condition_variable stopped_cv;
    bool stopped = false;

    // sim_cpu_halt: what holds the CPU waits in halt_cv while requests stand.
    uint32_t halt_requests = 0;
    bool halted = false;
    std::condition_variable halt_cv;

    // The processor's own time in real-time mode (sim_cpu_clock_now): the
    // host CPU time of the hosts that run this kernel's code, and the idle
    // stretches up to the first post that roused them.
    struct HostClock {
        clockid_t id;
        uint64_t base_ns;  // its CPU time when it began to count
    };
    std::vector<HostClock> host_clocks;
    uint64_t proc_base = 0;         // counter value when scheduling began
    uint64_t proc_idle = 0;         // counts of idle stretches that ended
    bool idle_open = false;         // the scheduler waits idle since idle_since
    uint64_t idle_since = 0;
    uint64_t idle_roused = UINT64_MAX;  // when the first post reached it
    uint64_t proc_last = 0;         // the last value handed out (it never goes back)
};

extern std::mutex g_lock;
extern Kernel *g_k;

// True on a running kernel thread that a pending interrupt or a wake-up may
// take the CPU from (what sim_kernel_preempt_point looks at first).
bool cpu_wanted();

// When a post to the CPU happened, for the processor's clock: now, or the
// due time of the alarm whose firing posts (a late alarm is the host's delay,
// not the processor's idle time).
uint64_t post_time();

// Rouses the scheduler when it holds the token (it may sit idle); a running
// thread sees `attention` at its next preemption point instead.
inline void notify_cpu(Kernel *k) {
    if (k->runner == &k->cpu && k->sched_host) {
        if (k->idle_open && k->idle_roused == UINT64_MAX) k->idle_roused = post_time();
        k->sched_host->wake.release();
    }
}

// The processor's clock (cpu_clock.cpp). Under g_lock: a host that runs
// this kernel's code counts from now on (the calling thread, or the given
// one); scheduling begins; the scheduler begins and ends an idle wait.
void proc_clock_add_host(Kernel *k, pthread_t thread);
void proc_clock_start(Kernel *k);
void proc_clock_idle_begin(Kernel *k);
void proc_clock_idle_end(Kernel *k);

// Clock internals shared with the scheduler.
void clock_reset(sim_clock_mode mode);
// Fires the earliest alarm (virtual mode). Returns false when none is armed.
bool clock_fire_next();
bool clock_held();
uint64_t clock_next_alarm();
void clock_start_real_thread(Kernel *k);
void clock_wake();
// Arms an alarm without touching the kernel lock (callers may hold it).
void clock_arm(sim_alarm *alarm, uint64_t at);
// The host's monotonic clock in counts since the clock's last reset.
uint64_t clock_real_now();

}  // namespace simk
