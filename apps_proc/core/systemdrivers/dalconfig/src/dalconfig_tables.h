// Structures that the configuration database points to.
#pragma once

#include "hwio.h"
#include "intc.h"

namespace dalconfig {

extern const hwio_region k_base_map[];
extern const intc_config_data k_interrupt_config;

}  // namespace dalconfig
