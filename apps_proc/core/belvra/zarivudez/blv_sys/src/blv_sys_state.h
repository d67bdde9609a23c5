// State of the ADC readings and the memory monitor, shared with the test
// fixture.
#pragma once

#include "dal.h"
#include "zv_rtos.h"

namespace blv_sys_internal {

enum class AdcMutexState : uint8_t { kNone, kMaking, kReady, kFailed };

struct AdcState {
    dal_device_handle handle = nullptr;
    TX_MUTEX mutex{};
    AdcMutexState mutex_state = AdcMutexState::kNone;
};
extern AdcState g_adc;

struct MonitorState {
    TX_THREAD thread{};
    uint8_t *stack = nullptr;
    bool started = false;
};
extern MonitorState g_monitor;

}  // namespace blv_sys_internal
