// The kernel stand-in: its record and lock, boot, run and stop.
//
// One big lock (g_lock) guards every kernel record. The CPU's own host
// thread schedules the first thread and reports the stop; in between, the
// scheduler moves with the CPU token (scheduler.cpp).
//
// Each kind of kernel object has a file of its own: threads.cpp,
// mutexes.cpp, semaphores.cpp, event_flags.cpp, queues.cpp, byte_pools.cpp,
// block_pools.cpp, timers.cpp (application timers), exceptions.cpp (the
// exception thread) and module_threads.cpp; the tick and the timer list are
// tick.cpp, the processor's side (interrupts, wait for interrupt, halting)
// cpu.cpp.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kernel_internal.h"

namespace simk {

std::mutex g_lock;

// Until a kernel boots, services run as in kernel initialisation: objects
// can be created and taken without waiting, nothing is scheduled.
static Kernel *preboot_kernel() {
    Kernel *k = new Kernel;
    k->cpu.kernel = k;
    k->stopping = true;  // lets the first boot replace it
    k->preboot = true;
    return k;
}
Kernel *g_preboot = preboot_kernel();  // kept reachable for leak checkers
Kernel *g_k = g_preboot;
// g_k->system_state, for readers that take no lock (written under g_lock).
std::atomic<uint32_t> g_system_state{TX_INITIALIZE_IN_PROGRESS};

void set_system_state(Kernel *k, uint32_t state) {
    k->system_state = state;
    if (k == g_k) g_system_state.store(state, std::memory_order_release);
}

constinit thread_local Ctx tl_ctx = Ctx::Outside;
constinit thread_local TX_THREAD *tl_self = nullptr;
constinit thread_local Kernel *tl_kernel = nullptr;

}  // namespace simk

using namespace simk;

extern "C" {

// ---- boot, run and stop ----------------------------------------------------------

void sim_kernel_boot(enum sim_clock_mode mode, void (*app_define)(void *)) {
    Kernel *k;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_k && !g_k->stopping) sim_kernel_panic("a kernel is already running");
        k = new Kernel;  // never freed: parked threads of this kernel refer to it
        k->mode = mode;
        k->cpu.kernel = k;
        // Set once, before the alarm is first armed: the clock's thread
        // reads them after taking the alarm off its list, without a lock.
        k->tick_alarm.fire = tick_alarm_fire;
        k->tick_alarm.ctx = k;
        g_k = k;
        g_system_state.store(k->system_state, std::memory_order_release);
    }
    clock_reset(mode);
    static uint8_t timer_stack[4096];
    tx_thread_create(&k->timer_thread, "System Timer Thread", timer_thread_entry, 0, timer_stack,
                     sizeof timer_stack, 0, 0, TX_NO_TIME_SLICE, TX_DONT_START);
    // The initialisation context: no waits, no switches.
    Ctx saved = tl_ctx;
    tl_ctx = Ctx::Outside;
    static uint8_t first_free[64];
    if (app_define) app_define(first_free);
    std::unique_lock<std::mutex> lk(g_lock);
    set_system_state(k, 0);
    k->masked = false;
    k->scheduling = true;
    k->runner = &k->cpu;
    k->sched_host = &k->cpu;
    std::thread cpu(cpu_main, k);
    proc_clock_add_host(k, &k->cpu, cpu.native_handle());
    cpu.detach();
    proc_clock_start(k);
    if (mode == SIM_CLOCK_REAL) clock_start_real_thread(k);
    rearm_internal_tick(k);
    k->stopped_cv.wait(lk, [&] { return k->stopped; });
    tl_ctx = saved;
}

void sim_kernel_stop(void) {
    std::unique_lock<std::mutex> lk(g_lock);
    Kernel *k = g_k;
    if (!k || k->stopping) return;
    k->stopping = true;
    k->cpu.wake.release();  // the CPU thread reports the stop
    notify_cpu(k);
    k->halt_cv.notify_all();
    clock_wake();
    if (tl_ctx == Ctx::Thread && tl_kernel == k) park_forever(lk, tl_self->host);
}

namespace simk {
namespace {
struct RunCtx {
    void (*body)(void *);
    void *ctx;
    uint32_t priority;
    TX_THREAD thread;
    uint8_t stack[4096];
};
RunCtx *g_run;

void run_entry(uint32_t) {
    g_run->body(g_run->ctx);
    sim_kernel_stop();
}

void run_define(void *) {
    tx_thread_create(&g_run->thread, "test", run_entry, 0, g_run->stack, sizeof g_run->stack,
                     g_run->priority, g_run->priority, TX_NO_TIME_SLICE, TX_AUTO_START);
}
}  // namespace
}  // namespace simk

void sim_kernel_run(enum sim_clock_mode mode, void (*body)(void *), void *ctx, uint32_t priority) {
    g_run = new RunCtx{body, ctx, priority, {}, {}};  // the thread record outlives the run
    sim_kernel_boot(mode, run_define);
}

enum sim_clock_mode sim_kernel_clock_mode(void) {
    KLock l;
    return l.k ? l.k->mode : SIM_CLOCK_VIRTUAL;
}

void sim_kernel_use_external_tick(void) {
    KLock l;
    l.k->external_tick = true;
    if (l.k->tick_alarm_at != UINT64_MAX) {
        sim_alarm_cancel(&l.k->tick_alarm);
        l.k->tick_alarm_at = UINT64_MAX;
    }
}

uint64_t sim_kernel_core_moves(void) {
    KLock l;
    return l.k != nullptr ? l.k->core_moves : 0;
}

void sim_kernel_panic(const char *fmt, ...) {
    std::fprintf(stderr, "sim kernel: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

}  // extern "C"
