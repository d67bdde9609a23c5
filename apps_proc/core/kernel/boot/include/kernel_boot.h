/*
 * Processor start-up, kernel entry and idle: reset and cold boot, the
 * kernel's application-define step with "Idle" and "kernel_root", the idle
 * loop with tickless sleep, power collapse and warm boot, the periodic tick,
 * the interrupt entry and the secure monitor call.
 *
 * What "kernel_root" starts (the service registry, the start-up framework,
 * the exception loop) and the start-up record that hands the tick to the
 * interrupt controller belong to the image: kernel_root.h.
 */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reset and warm-boot entry: programs the processor, then either resumes a
 * power collapse (warm) or builds the memory map, turns the MMU on and
 * enters the kernel (cold). On the host a cold boot returns when the kernel
 * is stopped. */
void kernel_reset(void);
/* Enters the kernel; -1 if the kernel ever returns. */
int32_t kernel_c_entry(void);
/* The kernel's application-define hook: OS layer lists and keys, the
 * default heap region, "Idle" and "kernel_root". */
void zvrt_app_define(void *first_free);

/* Sleep handler of the idle loop: budget in 19.2 MHz counts (all ones: no
 * timer due) and a flag; it owns the wait and calls zvrt_idle_wakeup_update
 * on waking. Its result is ignored. */
typedef uint32_t (*zvrt_idle_sleep_handler)(uint32_t budget_counts, uint32_t flag);
void zvrt_idle_sleep_handler_register(zvrt_idle_sleep_handler handler);
/* The newer secure-call interface, given by the secure-call client before
 * the reset (start-up lies below it): the convention probe (1 when the
 * register-based calls are there), the set-boot-address call (flags, entry)
 * and the idle notification (flag). Without it, or when the probe answers
 * 0, start-up uses the legacy secure calls. */
typedef struct zvrt_secure_calls {
    int (*available)(void);
    int (*set_boot_address)(uint32_t flags, uint32_t entry);
    int (*idle_notify)(uint32_t flag);
} zvrt_secure_calls;
void zvrt_secure_calls_register(const zvrt_secure_calls *calls);
/* Called first by zvrt_app_define with (0, 0). */
typedef void (*zvrt_pre_define_hook)(uint32_t a, uint32_t b);
void zvrt_pre_define_hook_register(zvrt_pre_define_hook hook);
/* On "Idle" only (anything else is fatal), after a tickless sleep: credits
 * the whole ticks that passed, keeps the remainder, re-arms the tick and
 * unmasks interrupts. */
void zvrt_idle_wakeup_update(void);
/* Mode 0: wait for an interrupt. Modes 1 and 2: power collapse (1 keeps the
 * L2 cache), arg non-zero asks for the deeper power state; returns 0 after
 * the warm boot. Other modes: -4. */
int32_t zvrt_power_collapse(uint32_t mode, uint32_t arg);
/* The sleep used when no collapse is wanted. */
void zvrt_idle_wait(void);

/* The function the interrupt entry calls with each interrupt number; with
 * none, interrupts are acknowledged and dropped. The entry keeps the
 * interrupt disabled at the distributor while the dispatcher runs and
 * enables it again after the end of interrupt, unless the dispatcher answers
 * non-zero: then nothing serves the interrupt and it stays disabled. */
typedef uint32_t (*zvrt_irq_dispatcher)(uint32_t irq);
void zvrt_irq_dispatcher_register(zvrt_irq_dispatcher dispatcher);

/* The body of "kernel_root", set by the image before the reset; without one
 * "kernel_root" ends at once. */
typedef void (*zvrt_root_body)(void);
void zvrt_root_body_register(zvrt_root_body body);

/* The periodic 10 ms tick from the system timer's compare (interrupt 42):
 * its handler, for the interrupt controller (in interrupt context), and the
 * take-over, once the handler is registered: from then on the kernel ticks
 * only from the compare. */
#define ZVRT_TICK_IRQ 42u
void zvrt_tick_isr(void *ctx);
void zvrt_tick_start(void);

/* Stack-protector failure: fatal ("zvrt_init" line 98). */
[[noreturn]] void stack_chk_fail(void);
[[noreturn]] void stack_chk_fail_thunk(void);

/* Secure monitor call with six registers in record[0..5], repeated while
 * the first result is 1 (busy); results 2..4 go back into record[0..2].
 * Answers the first result. */
uint32_t kernel_smc_call(uint32_t record[6]);
/* The legacy secure call: one monitor call with three registers. */
uint32_t kernel_smc_call_legacy(uint32_t r0, uint32_t r1, uint32_t r2);

/* The default heap region: the rounded image end to the default pool's
 * fixed part, taken out of "DEFAULT_PHYSPOOL" and given to the system heap.
 * zvrt_app_define makes it; a test that builds the memory map without
 * booting a kernel makes it too, so that the pool never hands out the
 * heap's pages. The memory map must be built. 0, or -1 when the region
 * cannot be had. */
int32_t zvrt_heap_region_init(void);
/* The default heap region's virtual start and end: 0, or -2 for null. */
int32_t zvrt_heap_bounds_get(uint32_t bounds[2]);

/* The processor's registers for the crash dump (r0..r12, sp, lr, pc, the
 * status register). The host processor has none to save: the crash
 * context stays empty. */
void err_save_cpu_context(void);

/* Host build: makes the interrupt entry the running kernel's, as a cold
 * boot does before the application-define step; for tests that run drivers
 * on a kernel of their own. */
void kernel_boot_irq_entry_install(void);
/* Host build: "Idle" with the idle loop, as zvrt_app_define makes it, for
 * tests that run a kernel of their own (the tick started first). */
void kernel_boot_idle_start(void);

#ifdef __cplusplus
}
#endif
