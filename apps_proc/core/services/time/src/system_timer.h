// TEMPORARY stand-in for the driver framework's "SystemTimer" device until it
// lands: the 64-bit 19.2 MHz system counter read straight from the clock of
// the kernel stand-in. Replace with the device's count query then.
#pragma once

#include <stdint.h>

#include "sim_kernel.h"

namespace time_tmp {

inline uint64_t system_timer_count() { return sim_clock_now(); }

}  // namespace time_tmp
