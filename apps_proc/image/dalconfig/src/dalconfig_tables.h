// Structures that the configuration database points to.
#pragma once

#include "gpioint.h"
#include "bam.h"
#include "clock_bsp.h"
#include "hwio.h"
#include "icb_config.h"
#include "intc.h"
#include "vcs_bsp.h"

namespace dalconfig {

extern const hwio_region k_base_map[];
extern const intc_config_data k_interrupt_config;
// The eight direct-connect lines of the GPIO interrupts.
extern const gpioint_direct_connect k_direct_connect_map[8];
extern const bam_target_config k_bam_targets[];
extern const uint32_t k_bam_targets_size;
// The interconnect (dalconfig_icb.cpp).
constexpr uint32_t k_icb_bus_count = 2, k_icb_master_count = 6, k_icb_slave_count = 4, k_icb_clock_count = 2;
extern const icb_bus_def k_icb_buses[k_icb_bus_count];
extern const icb_master_def k_icb_masters[k_icb_master_count];
extern const icb_slave_def k_icb_slaves[k_icb_slave_count];
extern const icb_route_tree k_icb_routes;
extern const char *const k_icb_clocks[k_icb_clock_count];
// The clock tree (clock_config.cpp).
extern const ClockSourceDef k_clock_sources[];
extern const ClockDomainDef k_clock_domains[];
extern const ClockBranchDef k_clock_branches[];
extern const ClockPowerDomainDef k_clock_power_domains[];
extern const ClockInitFlag k_clock_init_flags[];
extern const ClockLogDefaults k_clock_log_defaults;
extern const ClockUARTConfig k_clock_uart[];
extern const ClockImageBSPConfig k_clock_image;
// The rails (vcs_config.cpp).
extern const VCSBSPConfig k_vcs_bsp;

}  // namespace dalconfig
