/*
 * Returns the ADC and monitor state to its defaults, deleting the kernel objects they hold first.
 */
#include "blv_sys_testing.h"

#include "blv_sys_state.h"
#include "memheap.h"

void blv_sys_testing_forget() {
    using namespace blv_sys_internal;
    if (g_adc.mutex_state == AdcMutexState::kReady) tx_mutex_delete(&g_adc.mutex);
    g_adc = AdcState{};
    if (g_monitor.started) {
        // ThreadX deletes only a terminated or completed thread, and the stack must outlive it.
        tx_thread_terminate(&g_monitor.thread);
        tx_thread_delete(&g_monitor.thread);
        sys_free(g_monitor.stack);
    }
    g_monitor = MonitorState{};
}
