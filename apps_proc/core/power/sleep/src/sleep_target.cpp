// The sleep cycle on this processor: the system counter, the kernel's
// interrupt posture and its tickless wake-up, the interrupt controller's
// pending query, and waiting for an interrupt as the collapse. The
// kernel's timer compare stays armed for its next deadline and wakes a
// processor collapsed on its own; one whose sleep was handed to the power
// processor wakes on the power processor's interrupt at the time written
// in the wake-up block, its own timers held until then. The timer services'
// comparator is held at their first non-deferrable timer.
#include "sleep_target.h"

#include "dal.h"
#include "err.h"
#include "intc.h"
#include "kernel_boot.h"
#include "npa.h"
#include "rpm.h"
#include "sim_cpu.h"
#include "timer.h"
#include "zv_rtos.h"

namespace sleep_fw {

namespace {

// The processor's low-power states, and the collapse flag that drops the
// caches too.
constexpr uint32_t kStateWfi = 0, kStateCollapseRet = 1, kStateCollapseNoRet = 2;
constexpr uint32_t kNoRetention = 0x2, kSleepSetSent = 0x10;

dal_device_handle g_intc = nullptr;
uint64_t (*g_first_non_deferrable)() = nullptr;
bool g_match_held = false;

// The timer services' first non-deferrable timer bounds the sleep: their
// comparator wakes the processor for it. Without the services there is
// none; while their lock is busy the cycle only waits for an interrupt.
uint64_t first_non_deferrable() {
    if (g_first_non_deferrable != nullptr) return g_first_non_deferrable();
    uint64_t counts = 0;
    switch (timer_idle_first_non_deferrable(&counts)) {
    case 0: return counts;
    case 1: return 1;   // only waiting for an interrupt this time
    default: return ~uint64_t(0);
    }
}

// While collapsed only non-deferrable timers may wake the processor.
void defer_timers(bool on) {
    if (on) {
        g_match_held = timer_idle_hold_match_for_sleep() == 0;
    } else if (g_match_held) {
        g_match_held = false;
        timer_release_match_after_sleep();
    }
}

uint32_t resource_state(const char *name) {
    npa_query_type q{};
    return npa_query_by_name(name, NPA_QUERY_CURRENT_STATE, &q) == NPA_QUERY_SUCCESS ? q.data.state : 0;
}

bool any_pending() {
    uint32_t pending = 0;
    if (g_intc == nullptr || intc_any_pending(g_intc, &pending) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    return pending != 0;
}

const SleepTarget kKernelTarget = {
    [] { return sim_cpu_counter_read(); },
    [] { return tx_interrupt_control(TX_INT_DISABLE); },
    [](uint32_t posture) { tx_interrupt_control(posture); },
    any_pending,
    [] { sim_cpu_low_power(kStateWfi); },
    [](uint32_t, uint32_t flags, uint64_t) {
        // zvrt_cpu_low_power_enter: the kernel's low-power state is the processor's own.
        // With its sleep set sent the power processor is handed the sleep.
        sim_cpu_low_power(((flags & kNoRetention) != 0 ? kStateCollapseNoRet : kStateCollapseRet) |
                          ((flags & kSleepSetSent) != 0 ? SIM_CPU_LOW_POWER_HANDOFF : 0u));
    },
    [] {},
    first_non_deferrable,
    defer_timers,
    [](bool) {},
    [] { zvrt_idle_wakeup_update(); },
    [] { return rpm_is_up() != 0 && rpm_is_mq_empty() == 0; },
    [] { return resource_state("/clk/cpu"); },
    [] { return resource_state("/core/cpu/latency"); },
    // Polling on until something happens is, to this processor's model,
    // waiting for it: the time passes the same, only the power differs.
    [] { sim_cpu_wait_for_interrupt(); },
};

// idle_handler: the idle thread's entry into the sleep cycle.
uint32_t sleep_idle_handler(uint32_t budget, uint32_t) {
    sleep_os_idle(budget == 0xFFFFFFFFu ? ~uint64_t(0) : budget);
    return 0;
}

}  // namespace

const SleepTarget &sleep_target_init() {
    if (g_intc == nullptr && dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g_intc) != DAL_SUCCESS)
        ERR_FATAL(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, 0, 0);
    return kKernelTarget;
}

void sleep_target_first_non_deferrable(uint64_t (*fn)()) { g_first_non_deferrable = fn; }

void sleep_target_register_idle() {
    sleep_os_set_target(&sleep_target_init());
    zvrt_idle_sleep_handler_register(sleep_idle_handler);
}

void sleep_target_forget() {
    g_intc = nullptr;
    g_first_non_deferrable = nullptr;
}

void sleep_target_reset() {
    if (g_intc != nullptr) dal_device_detach(g_intc);
    g_intc = nullptr;
    g_first_non_deferrable = nullptr;
}

}  // namespace sleep_fw
