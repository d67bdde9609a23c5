/*
 * Kernel stand-in: a priority-preemptive RTOS on one simulated CPU.
 *
 * Every kernel thread is a host thread, but only the holder of the CPU token
 * runs. The token moves only at kernel calls, at preemption points (register
 * accesses, sim_kernel_preempt_point) and when an interrupt is taken, so code
 * written for one core under this kernel sees the same interleavings here.
 *
 * The kernel's services are declared in zv_rtos.h, the header firmware
 * includes; this one adds the stand-in's own control (boot, run, clocks,
 * alarms, the CPU's interrupt input) for the image's main, device models and
 * tests. Firmware never includes it.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zv_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts of the 19.2 MHz system counter in a second. */
#define SIM_COUNTS_PER_SECOND 19200000ull

/* ---- the stand-in itself ---------------------------------------------- */
enum sim_clock_mode { SIM_CLOCK_VIRTUAL = 0, SIM_CLOCK_REAL = 1 };

/* Reports an exception of the calling thread: it never continues. */
void sim_kernel_raise_exception(uint32_t cause, uint32_t address, uint32_t status);

/* Starts a fresh kernel on the calling host thread: state word set to
 * initialisation, "System Timer Thread" created, app_define(first_free)
 * called, then scheduling. Returns when sim_kernel_stop() is called.
 * Threads of an earlier kernel stay parked for ever and never run again. */
void sim_kernel_boot(enum sim_clock_mode mode, void (*app_define)(void *first_free));
/* Ends the current kernel: sim_kernel_boot returns. Callable from any thread;
 * the calling kernel thread (if any) never runs again. */
void sim_kernel_stop(void);
/* Runs body on a kernel thread of the given priority in a fresh kernel and
 * returns when body returns (for unit tests). */
void sim_kernel_run(enum sim_clock_mode mode, void (*body)(void *ctx), void *ctx,
                    uint32_t priority);
enum sim_clock_mode sim_kernel_clock_mode(void);
/* The time of the kernels the firmware enters with zv_rtos_enter (real by
 * default; tests choose virtual time). */
void sim_kernel_clock_mode_set(enum sim_clock_mode mode);

/* The firmware takes over the tick: from now on ticks come only from
 * tx_timer_interrupt(); until then the stand-in ticks by itself. */
void sim_kernel_use_external_tick(void);

/* A point where a pending interrupt may be taken and a higher-priority
 * thread may run (register accesses call it). */
void sim_kernel_preempt_point(void);

/* How many times a switch changed the host cores a kernel thread's host
 * may run on (it follows the host that hands it the CPU, and now and then
 * gets all of its cores back): a measure of what switches cost the host. */
uint64_t sim_kernel_core_moves(void);

/* The CPU's interrupt input (driven by the interrupt-controller model) and
 * the image's interrupt entry, which runs in interrupt context. */
void sim_cpu_set_irq_line(int asserted);
void sim_cpu_set_irq_entry(void (*entry)(void));
/* Wait for interrupt: the caller blocks until an interrupt is pending, even
 * with interrupts masked (it is then taken when the caller unmasks). */
void sim_cpu_wfi(void);
/* Held (1): the stand-in's own tick no longer ends a wait for interrupt, as
 * the timers of a processor handed to the power processor's sleep do not
 * wake it; a tick that fell due meanwhile is taken once released (0). */
void sim_cpu_hold_tick(int held);
/* Halts the CPU for an actor outside the kernel that must see memory as the
 * firmware left it (the reset line, a dump collector, a debugger's read):
 * whoever holds the CPU stops at its next kernel call or preemption point
 * and nothing runs on it until sim_cpu_resume(). Returns 1 once the CPU is
 * halted (at once when the caller is what runs on the CPU: it keeps
 * running), 0 when it did not stop within timeout_ms (it still will, at its
 * next such point) or no kernel is running. Every call is paired with one
 * sim_cpu_resume() on the same thread; calls do not nest. */
int sim_cpu_halt(int timeout_ms);
void sim_cpu_resume(void);

/* Fatal stop of the stand-in itself (misuse, deadlock): prints and aborts. */
[[noreturn]] void sim_kernel_panic(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));

/* ---- the clock -------------------------------------------------------- */
/* An actor outside the kernel (a far side on a host thread, a test driver)
 * that is about to post to the kernel holds the virtual clock so that time
 * does not jump past it while every kernel thread happens to be blocked. */
void sim_clock_hold(void);
void sim_clock_release(void);
/* 64-bit system counter in 19.2 MHz counts. */
uint64_t sim_clock_now(void);
/* In real time: the host's monotonic clock (CLOCK_MONOTONIC, in ns) at
 * which the counter read 0, for other processes to read the same counter;
 * 0 in virtual time. */
uint64_t sim_clock_origin_ns(void);
/* The processor's own time in counts, what a watchdog counts: the counter
 * in virtual time; in real time the counter less the stretches in which the
 * host kept the processor from running (the thread that holds it waiting
 * for a host core, a hand-over or a raised interrupt waiting for the host
 * to wake the thread it goes to). An idle processor's time runs. */
uint64_t sim_cpu_clock_now(void);
/* The running thread spends this much CPU time (a busy loop, real work):
 * virtual time moves forward, with due alarms fired on the way. An interrupt
 * raised inside it is taken then (unless the thread masked interrupts), and
 * the scheduler may give the CPU to another thread (a more urgent one, or an
 * equal one when the time slice ends); the rest of the time is spent when
 * the thread runs again. */
void sim_clock_consume(uint64_t counts);
/* The counts the kernel's threads have spent busy (sim_clock_consume) since
 * the program began: a model's measure of the processor's time not idle. */
uint64_t sim_clock_busy_counts(void);

typedef struct sim_alarm {
    uint64_t at;                         /* counter value */
    void (*fire)(struct sim_alarm *alarm, void *ctx);
    void *ctx;
    /* owned by the clock */
    struct sim_alarm *next;
    int armed;
} sim_alarm;
/* Arms (or re-arms) an alarm. fire runs on a host thread with no kernel lock
 * held; it may raise interrupts or post to the kernel like hardware does. */
void sim_alarm_arm(sim_alarm *alarm, uint64_t at);
void sim_alarm_cancel(sim_alarm *alarm);

#ifdef __cplusplus
}
#endif
