// PENDING: the PMIC drivers' dispatch of their peripherals' interrupts
// (which arrive through the SPMI bus's handlers) to the system monitor.
// Registrations are recorded; tests raise the interrupt
// (spmi_pending_testing.h). The PMIC drivers replace this file.
#include "../testing/spmi_pending_testing.h"
#include "spmi_pmic_irq.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kCallbacks = 8;

struct SpmiState {
    spmi_pmic_irq_cb cbs[kCallbacks];
    uint32_t count;
    int32_t fail_next;
};
SpmiState g_spmi;

}  // namespace

extern "C" {

int32_t spmi_pmic_irq_register_cb(spmi_pmic_irq_cb cb) {
    zvrt::IntLock lock;
    if (g_spmi.fail_next != 0) {
        const int32_t error = g_spmi.fail_next;
        g_spmi.fail_next = 0;
        return error;
    }
    if (cb == nullptr || g_spmi.count == kCallbacks) return 1;
    g_spmi.cbs[g_spmi.count++] = cb;
    return 0;
}

uint32_t spmi_pending_cb_count(void) { return g_spmi.count; }

void spmi_pending_irq(void) {
    spmi_pmic_irq_cb cbs[kCallbacks];
    uint32_t n;
    {
        zvrt::IntLock lock;
        n = g_spmi.count;
        for (uint32_t i = 0; i < n; ++i) cbs[i] = g_spmi.cbs[i];
    }
    for (uint32_t i = 0; i < n; ++i) cbs[i]();
}

void spmi_pending_fail_next(int32_t error) { g_spmi.fail_next = error; }

void spmi_pending_reset(void) {
    zvrt::IntLock lock;
    g_spmi = SpmiState{};
}

}  // extern "C"
