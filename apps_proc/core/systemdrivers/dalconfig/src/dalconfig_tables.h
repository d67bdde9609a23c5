// Structures that the configuration database points to.
#pragma once

#include "gpioint.h"
#include "bam.h"
#include "hwio.h"
#include "intc.h"

namespace dalconfig {

extern const hwio_region k_base_map[];
extern const intc_config_data k_interrupt_config;
// The eight direct-connect lines of the GPIO interrupts.
extern const gpioint_direct_connect k_direct_connect_map[8];
extern const bam_target_config k_bam_targets[];
extern const uint32_t k_bam_targets_size;

}  // namespace dalconfig
