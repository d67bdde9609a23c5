// The processor the sleep cycle runs on, and its place in the kernel's
// idle loop.
#pragma once

#include <stdint.h>

#include "sleep_os.h"

namespace sleep_fw {

// The kernel's processor, with the interrupt controller attached (fatal
// when it cannot be).
const SleepTarget &sleep_target_init();
// The time to the first timer that must wake the processor (ticks); none
// until it is given.
void sleep_target_first_non_deferrable(uint64_t (*fn)());
// The cycle becomes the idle loop's sleep handler.
void sleep_target_register_idle();
void sleep_target_reset();
// A new chip: the last one's devices are gone with it, nothing to detach.
void sleep_target_forget();

}  // namespace sleep_fw
