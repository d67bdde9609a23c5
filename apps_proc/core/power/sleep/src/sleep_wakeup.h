// "/core/cpu/wakeup": the deadlines drivers want the processor awake by.
// Each request is a duration in slow-clock units from the time it is made;
// the state is the earliest deadline still ahead (32-bit slow-clock time),
// 0 when there is none.
#pragma once

#include <stdint.h>

namespace sleep_fw {

// Query ids: the time to the earliest deadline (slow clocks; all ones:
// none), and the hard wake-up duration of the coming cycle (ticks).
constexpr unsigned kWakeupQueryDeadline = 4096, kWakeupQueryHardDuration = 4097;

// Defines it; now is the 19.2 MHz counter, hard_duration the time to the
// next timer that must wake the processor (ticks).
void wakeup_define(uint64_t (*now)(), uint64_t (*hard_duration)());

}  // namespace sleep_fw
