// Private state of the kernel stand-in and the services its files share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>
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
    // Its host thread's id once it began (0 before), the host cores it may
    // run on (its mask when it began), and the one core a switch put it on
    // (-1: its home; under g_lock); see hand_core_to.
    std::atomic<int> tid{0};
    cpu_set_t home;
    int pinned_cpu = -1;
    TX_THREAD *tcb = nullptr;
    simk::Kernel *kernel = nullptr;
    // Its entry in its kernel's host clocks (UINT32_MAX: none yet).
    uint32_t clock_slot = UINT32_MAX;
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
    uint64_t pin_released_ns = 0;   // when a switch last gave a host its home back
    uint64_t core_moves = 0;        // masks a switch changed (sim_kernel_core_moves)
    TX_THREAD *current = nullptr;   // thread that ran last and has not blocked
    TX_THREAD *wfi_thread = nullptr;
    TX_THREAD *preempted[TX_MAX_PRIORITIES] = {};  // preempted with a raised threshold
    uint32_t preempted_count = 0;

    uint32_t system_state = TX_INITIALIZE_IN_PROGRESS;
    bool masked = false;            // interrupt posture of the running context
    bool irq_line = false;
    bool tick_due = false;          // internal tick alarm fired
    bool tick_held = false;         // the tick does not end a wait for interrupt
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
        uint64_t last_ns;  // its CPU time when last read
        bool ran;          // it held the CPU since (or holds it): read again
    };
    std::vector<HostClock> host_clocks;
    uint64_t proc_base = 0;         // counter value when scheduling began
    uint64_t proc_idle = 0;         // counts of idle stretches that ended
    bool idle_open = false;         // the scheduler waits idle since idle_since
    uint64_t idle_since = 0;
    uint64_t idle_roused = UINT64_MAX;  // when the first post reached it
    uint64_t proc_last = 0;         // the last value handed out (it never goes back)
};

// ---- the kernel record and its lock (kernel.cpp) -------------------------

extern std::mutex g_lock;
extern Kernel *g_k;
// g_k->system_state, for readers that take no lock (written under g_lock).
extern std::atomic<uint32_t> g_system_state;
void set_system_state(Kernel *k, uint32_t state);

// What the calling host thread is: outside any kernel, a kernel thread (its
// record and kernel), or the CPU running the scheduler.
extern constinit thread_local Ctx tl_ctx;
extern constinit thread_local TX_THREAD *tl_self;
extern constinit thread_local Kernel *tl_kernel;

// Lock and the kernel of the caller. Kernel calls from a thread of an old
// kernel (parked, never runs) cannot happen; calls from outside any kernel
// thread (host threads acting as hardware) use the current kernel.
struct KLock {
    std::unique_lock<std::mutex> lk{g_lock};
    Kernel *k = g_k;
};

inline bool from_isr(Kernel *k) {
    return k->system_state != 0 && k->system_state != TX_INITIALIZE_IN_PROGRESS &&
           k->system_state != TX_INITIALIZE_ALMOST_DONE;
}

inline bool can_wait(Kernel *k) {
    return tl_ctx == Ctx::Thread && k->system_state == 0 && k->scheduling;
}

// A waiting call from where no wait is possible.
inline uint32_t wait_refused(Kernel *k, uint32_t wait) {
    if (wait == TX_NO_WAIT) return TX_SUCCESS;
    if (from_isr(k)) sim_kernel_panic("a thread wait was attempted from interrupt context");
    return TX_WAIT_ERROR;
}

// ---- the scheduler (scheduler.cpp) ------------------------------------------
// The functions from here on are called with g_lock held, except where they
// say they take it.

// Ready lists, one per priority, and the bitmap of the non-empty ones.
int highest_ready(const Kernel *k);
bool on_ready_list(Kernel *k, TX_THREAD *t);
void ready_append(Kernel *k, TX_THREAD *t);
void ready_push_front(Kernel *k, TX_THREAD *t);
void ready_remove(Kernel *k, TX_THREAD *t);

// An object's list of waiting threads, in arrival order.
void wait_list_remove(tx_wait_list *l, TX_THREAD *t);
void wait_list_append(tx_wait_list *l, TX_THREAD *t);
bool is_waiting(const TX_THREAD *t);

// Ends a thread's wait with a status and makes it ready (or suspended when
// a suspension was asked for meanwhile).
void wake(Kernel *k, TX_THREAD *t, uint32_t status);
// The expiry of a thread's wait time-out (its timer-list entry).
void timeout_expire(tx_timer_entry *e);

// Waits until this host holds the token, posting `next` (the host the
// token went to, if another) once the lock is released.
void wait_token(std::unique_lock<std::mutex> &lk, Kernel *k, Host *h, Host *next = nullptr);
[[noreturn]] void park_forever(std::unique_lock<std::mutex> &lk, Host *h, Host *next = nullptr);
// Gives up the CPU until the scheduler gives it back to this thread.
void give_cpu(std::unique_lock<std::mutex> &lk, Kernel *k, TX_THREAD *self);
// Gives up the CPU for good (the thread ended or faulted) and parks.
[[noreturn]] void leave_cpu(std::unique_lock<std::mutex> &lk, Kernel *k, Host *h);
// What holds the CPU stops here while a halt is asked for.
void honour_halt(std::unique_lock<std::mutex> &lk, Kernel *k);
// Called by a running thread after it changed kernel state: lets a pending
// interrupt or a more urgent thread have the CPU.
void preempt_check(std::unique_lock<std::mutex> &lk, Kernel *k);
// Suspends the calling thread on an object until woken or timed out; returns
// the status it was woken with.
uint32_t block(std::unique_lock<std::mutex> &lk, Kernel *k, uint32_t state, void *obj,
               tx_wait_list *list, uint32_t wait, uint32_t timeout_status);
// The CPU's own host thread: schedules the first thread, reports the stop
// (takes g_lock).
void cpu_main(Kernel *k);

// ---- the tick and the timer list (tick.cpp) ---------------------------------

void timer_insert(Kernel *k, tx_timer_entry *e);
void timer_remove(Kernel *k, tx_timer_entry *e);
// The alarm of the stand-in's own tick (takes g_lock).
void tick_alarm_fire(sim_alarm *, void *ctx);
void rearm_internal_tick(Kernel *k);
// Brings the tick up to the counter (the stand-in's own tick).
void sync_tick(Kernel *k);
// Moves the tick to new_tick: expiries, time slices, the timer thread.
void process_ticks(Kernel *k, uint64_t new_tick);

// ---- threads (threads.cpp) ---------------------------------------------------

void make_ready(Kernel *k, TX_THREAD *t);
// End of a thread by terminate: leaves every list and never runs again.
void end_thread(Kernel *k, TX_THREAD *t, uint32_t final_state);

// ---- mutexes and priority inheritance (mutexes.cpp) ------------------------

void recompute_priority(Kernel *k, TX_THREAD *t, int depth = 0);
// A thread that ends gives up every mutex it holds.
void release_all_mutexes(Kernel *k, TX_THREAD *t);

// ---- application timers (timers.cpp) ---------------------------------------

// "System Timer Thread": runs the expired application timers (a thread's
// entry: takes g_lock).
void timer_thread_entry(uint32_t);

// Deleting an object releases its waiters with TX_DELETED (takes g_lock).
template <class Object>
uint32_t delete_object(Object *o, uint32_t id, uint32_t error) {
    if (!o || o->id != id) return error;
    KLock l;
    while (TX_THREAD *w = o->waiters.head) wake(l.k, w, TX_DELETED);
    o->id = 0;
    preempt_check(l.lk, l.k);
    return TX_SUCCESS;
}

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
void proc_clock_add_host(Kernel *k, Host *h, pthread_t thread);
// The host was given the CPU: its CPU time grows again.
inline void proc_clock_ran(Kernel *k, Host *h) {
    if (h->clock_slot < k->host_clocks.size()) k->host_clocks[h->clock_slot].ran = true;
}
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
