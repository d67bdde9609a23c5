// The interconnect's tables as the arbiter and the bus configuration
// driver read them.
#pragma once

#include <stdint.h>

#include "icb_config.h"

namespace icb {

using Tables = icb_tables;

// The tables of "/core/buses/icb/arb" (or a test's): false when incomplete.
bool load_tables(Tables &out);
// A test's tables in place of the device configuration's (null: back).
void use_tables(const Tables *tables);

const icb_route *find_route(const Tables &t, uint32_t master, uint32_t slave);

}  // namespace icb
