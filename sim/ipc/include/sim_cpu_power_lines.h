/*
 * The chip's power controller tells the power processor when the
 * application processor's CPU power-collapses and when it comes back, on
 * the interrupt bus between the two processes: one line as it goes down,
 * two as it comes back carrying the CPU's counter at the wake-up (the
 * power processor has no counter of its own in the image's time), the high
 * part first.
 */
#pragma once

#include <stdint.h>

namespace sim_cpu_power {

constexpr uint32_t kLineDown = 0x10010;
// Down with the sleep handed to the power processor (its sleep set sent):
// only then does the sleep set apply.
constexpr uint32_t kLineDownHandoff = 0x10011;
constexpr uint32_t kUpHigh = 0x80000000u;   // | counter bits 59..30
constexpr uint32_t kUpLow = 0x40000000u;    // | counter bits 29..0
constexpr uint32_t kPayload = 0x3FFFFFFFu;

inline uint32_t up_high(uint64_t counter) { return kUpHigh | (uint32_t(counter >> 30) & kPayload); }
inline uint32_t up_low(uint64_t counter) { return kUpLow | (uint32_t(counter) & kPayload); }
inline bool is_up_high(uint32_t line) { return (line & 0xC0000000u) == kUpHigh; }
inline bool is_up_low(uint32_t line) { return (line & 0xC0000000u) == kUpLow; }

}  // namespace sim_cpu_power
