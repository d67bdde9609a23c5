// The idle loop, tickless sleep and the periodic tick.
#include "boot_internal.h"
#include "err.h"
#include "hw_io.h"
#include "sim_cpu.h"

namespace kernel_boot {
namespace {

constexpr uint32_t kCounterLo = 0x00;
constexpr uint32_t kCounterHi = 0x04;
constexpr uint32_t kCompareLo = 0x20;
constexpr uint32_t kCompareHi = 0x24;
constexpr uint32_t kControl = 0x2C;
constexpr uint32_t kControlEnable = 0x1;
constexpr uint32_t kNoTimerDue = 0xFFFFFFFFu;
constexpr uint16_t kLineWakeupNotOnIdle = 205;   // "zvrt_system"

uint32_t timer_base() { return g_boot.timer_base ? g_boot.timer_base : kTimerBase; }

}  // namespace

uint64_t counter_read() {
    // The high word again after the low one, so that a carry between the
    // two reads is never half seen.
    const uint32_t base = timer_base();
    uint32_t hi = in_dword(base + kCounterHi), lo, again;
    for (;;) {
        lo = in_dword(base + kCounterLo);
        again = in_dword(base + kCounterHi);
        if (again == hi) break;
        hi = again;
    }
    return (uint64_t{hi} << 32) | lo;
}

// Callers run with interrupts masked.
void compare_set(uint64_t at) {
    const uint32_t base = timer_base();
    out_dword(base + kCompareHi, uint32_t(at >> 32));
    out_dword(base + kCompareLo, uint32_t(at));
    out_dword(base + kControl, kControlEnable);
}

void compare_stop() { out_dword(timer_base() + kControl, 0); }

void zvrt_idle_main(void *) {
    for (;;) {
        zvrt_thread_reap();
        const uint32_t posture = tx_interrupt_control(TX_INT_DISABLE);
        const uint32_t ticks = tx_timer_ticks_to_next_expiry();
        const zvrt_idle_sleep_handler sleep = g_boot.sleep_handler;
        if (!sleep) {
            // Nothing runs until the next interrupt; on one core waiting for
            // it is the same as looping, and it lets virtual time move on.
            sim_cpu_wait_for_interrupt();
            tx_interrupt_control(posture);
            continue;
        }
        // A 32-bit product: from 22,370 ticks on it wraps and the compare
        // comes early, and the loop simply sleeps again.
        const uint32_t budget = ticks == kNoTimerDue ? kNoTimerDue : ticks * kTickCounts;
        const uint64_t entry = counter_read();
        g_boot.idle_entry = entry;
        const uint64_t since = g_boot.last_tick > g_boot.last_wakeup ? g_boot.last_tick
                                                                      : g_boot.last_wakeup;
        g_boot.carried += uint32_t(entry - since);
        g_boot.snapshot_tick = tx_time_get();
        g_boot.tickless_pending = true;
        if (ticks == kNoTimerDue) compare_stop();
        else compare_set(entry + budget);
        sleep(budget, 0);
    }
}

}  // namespace kernel_boot

using namespace kernel_boot;

extern "C" {

void zvrt_idle_sleep_handler_register(zvrt_idle_sleep_handler handler) {
    g_boot.sleep_handler = handler;
}

void zvrt_idle_wakeup_update(void) {
    if (!g_boot.idle || zvrt_thread_get_id() != g_boot.idle)
        ERR_FATAL_AT("zvrt_system", kLineWakeupNotOnIdle, 0, 0, 0);
    const uint64_t stamp = counter_read();
    g_boot.last_wakeup = stamp;
    const uint32_t elapsed = uint32_t(stamp + g_boot.carried - g_boot.idle_entry);
    if (elapsed <= kTickCounts) {
        g_boot.carried = elapsed;
        g_boot.last_catchup = 0;
        compare_set(stamp + kTickCounts);
    } else {
        const uint32_t n = elapsed / kTickCounts;
        g_boot.last_catchup = n;
        g_boot.carried = elapsed % kTickCounts;
        // Due timers and time-outs are all processed before any of the
        // threads they wake gets the CPU.
        zvrt_thread_set_priority(g_boot.idle, 0);
        tx_timer_advance(n);
        compare_set(stamp + kTickCounts);
        zvrt_thread_set_priority(g_boot.idle, 255);
    }
    g_boot.tickless_pending = false;
    tx_interrupt_control(TX_INT_ENABLE);
}

// In interrupt context, interrupts masked: one kernel tick.
void zvrt_tick_isr(void *) {
    compare_stop();
    tx_timer_interrupt();
    const uint64_t now = counter_read();
    g_boot.last_tick = now;
    compare_set(now + kTickCounts);
}

void zvrt_tick_start(void) {
    g_boot.timer_base = kTimerBase;
    g_boot.timer_flags = 0;
    zvrt_mutex_init(&g_boot.timer_mutex);
    const uint32_t posture = tx_interrupt_control(TX_INT_DISABLE);
    // From here on the kernel ticks only from the compare interrupt.
    zv_rtos_external_tick();
    const uint64_t now = counter_read();
    g_boot.last_tick = now;
    compare_set(now + kTickCounts);
    tx_interrupt_control(posture);
}

}  // extern "C"
