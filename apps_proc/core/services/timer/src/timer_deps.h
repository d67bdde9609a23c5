// TEMPORARY stand-ins for the start-up table's look-ups, named after its
// interface: priority and stack of the tasks this component starts itself.
// Replace with rcinit.h when the start-up framework lands.
#pragma once

#include <stdint.h>

namespace timer_tmp {

int32_t rcinit_lookup_prio(const char *name);
uint32_t rcinit_lookup_stksz(const char *name);

}  // namespace timer_tmp
