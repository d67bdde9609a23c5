// The sleep cycle the idle thread runs: from the time to the next timer and
// the latency clients tolerate, the solver picks a synthesized mode; its
// component modes are entered in order (the last collapses the CPU and
// returns after wake-up) and left in reverse order.
#pragma once

#include <stdint.h>

#include "sleep_lpr.h"

namespace sleep_fw {

// The processor, kernel and driver services the cycle drives. The image
// uses the real ones; a test may hand in its own processor.
struct SleepTarget {
    uint64_t (*now)();                       // the 19.2 MHz system counter
    uint32_t (*interrupts_disable)();        // the previous posture
    void (*interrupts_restore)(uint32_t posture);
    bool (*interrupts_pending)();
    void (*swfi)();                          // wait for interrupt
    // Power collapse (mode 1, flags bit 1: no retention, 0x10: the power
    // processor holds the sleep set) until wake_time, when the wake-up is
    // armed, or an earlier wake-up input; returns after wake-up.
    void (*processor_sleep)(uint32_t mode, uint32_t flags, uint64_t wake_time);
    void (*processor_restore)();
    uint64_t (*first_non_deferrable)();      // timer_first_non_deferrable_duration: ticks to it, 0 when due
    // timer_defer_match_interrupt (true) and timer_undefer_match_interrupt (false)
    void (*timer_defer)(bool defer);
    void (*watchdog_suspend)(bool suspend);
    void (*wakeup_update)();                 // the kernel credits the time slept
    bool (*message_in_flight)();             // a power-processor message unanswered
    uint32_t (*cpu_khz)();                   // the CPU's frequency now
    uint32_t (*latency_sclk)();              // "/core/cpu/latency", slow-clock units
    // The idle loop's turn while sleep is held off: the processor stays up
    // and runs on at once when anything happens (null: straight back).
    void (*idle_spin)();
};

// Without a target the idle callback does nothing.
void sleep_os_set_target(const SleepTarget *target);

// The idle callback: the time to the next kernel timer deadline (ticks; all
// ones: none) goes to the handler of the idle plugin's state.
void sleep_os_idle(uint64_t kernel_duration);

// Entry overhead and exit overhead of a cycle (ticks).
constexpr uint32_t kEntryOverhead = 2072, kExitOverhead = 1224;
// The CPU frequency asked for during a cycle.
constexpr uint32_t kSleepFreqKhz = 300000;
// Added to enter plus exit latency: what a deep sleep must leave.
constexpr uint32_t kEnterExitMargin = 3000;

// What the cycles did, for the statistics the user sees.
struct SleepOsCounts {
    uint32_t cycles;          // cycle numbers handed out
    uint32_t full;            // cycles that entered a mode
    uint32_t swfi;            // short waits for interrupt
    uint32_t abandoned;       // early wake-ups and skipped cycles
    uint8_t last_reason;      // of the last full cycle
    uint64_t last_wake;       // its wake-up time
    uint64_t last_hard_deadline;
    uint32_t synth_entered[kSynthModes];   // full cycles per synthesized mode
    uint64_t synth_ticks[kSynthModes];     // time from their entry to their exit
    uint32_t collapses;       // CPU power collapses
    uint64_t collapsed_ticks; // time spent in them
};
SleepOsCounts sleep_os_counts();
uint32_t sleep_os_cycle();
// Tests: the next cycle number is the one after this.
void sleep_os_cycle_set(uint32_t cycle);
void sleep_os_enable(bool on);
bool sleep_os_enabled();
// Back to the start (a new chip): no target, no counts.
void sleep_os_reset();

// The power collapse of the "cpu_vdd" modes (flags 3 without retention, 1
// with), and its exit; installed into the modes by sleep_os_reset.
void cpu_vdd_enter_no_ret(uint64_t wake_time);
void cpu_vdd_enter_ret(uint64_t wake_time);
void cpu_vdd_exit();

// "SleepFreqClient" on "/clk/cpu" (once it exists): each cycle asks for
// the sleep frequency and lets go of it at the end.
void sleep_os_freq_client_create();
// "sleep_rpm_polling_mode_client" on "/protocol/rpm/polling_mode" (once it
// exists): while the CPU's state is restored after a collapse, requests to
// the power processor poll for their answers (interrupts are off).
void sleep_os_polling_client_create();

// The hard deadline of the current cycle, and an adjustment of it; the last
// hard wake-up of the first non-deferrable timer.
uint64_t sleep_os_hard_deadline();
void sleep_os_adjust_hard_deadline(uint64_t amount);
uint64_t sleep_os_last_ats_wakeup();
// The hard wake-up duration the coming cycle would find (ticks; all ones
// before the idle thread passed one).
uint64_t sleep_os_coming_hard_duration();

}  // namespace sleep_fw
