// "/sleep/idle/plugin": which idle handler the idle thread runs. Its state
// is 0 for the sleep cycle, 1 to wait for an interrupt only, 2 not to sleep
// at all; start-up hold-off, latency restrictions and required clients
// decide it.
#pragma once

#include <stdint.h>

namespace sleep_fw {

constexpr uint32_t kIdleSleep = 0, kIdleSwfiOnly = 1, kIdleNoSleep = 2;

// Defines the resource with state 2 (held off until start-up ends).
void idle_plugin_define();
// The handler the driver last installed.
uint32_t idle_handler_state();
// Back to the start (a new chip).
void idle_plugin_reset();

}  // namespace sleep_fw
