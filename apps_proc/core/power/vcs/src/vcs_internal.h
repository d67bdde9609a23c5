// The rail driver's state, shared by its initialisation, its rails and its
// device.
#pragma once

#include <stdint.h>

#include "npa.h"
#include "npa_resource.h"
#include "npa_rpm.h"
#include "ulog.h"
#include "vcs.h"

namespace vcs_drv {

// Start-up flags: kStartCpr until vcs_cpr, kStartNoCpr for a rail without
// CPR (it never follows vcs_cpr).
constexpr uint32_t kStartNoCpr = 0x4, kStartCpr = 0x10;
// Hold flags: any but kHoldKeep keeps the rail at its maximum corner.
constexpr uint32_t kHoldMax = 0x4, kHoldKeep = 0x80000000u;

struct Rail {
    const VCSRailDef *def;
    const VCSRailConfig *cfg;
    uint8_t corner, floor, cfg_floor, max, thermal;
    uint32_t uv;
    uint32_t start_flags, hold_flags;
    int8_t index[VCS_CORNER_COUNT];   // entry of each corner, -1 when not listed
    uint32_t dep_corner[2];           // what the dependency was told (required, suppressible)
    bool has_floor;
    npa_resource_definition res[2];
    npa_node_dependency deps[2];
    npa_node_definition node;
    npa_rpm_remote_name remote_name;
    npa_remote_resource_definition remote;
    npa_resource *handle;
    npa_client_handle impulse, thermal_client;
};

struct Cpu {
    const VCSCPUDef *def;
    Rail *rail;
    npa_client_handle client;
    uint8_t corner;
};

struct Driver {
    bool ready, stub;
    uint32_t chip_family, chip_id, chip_version;
    Rail *rails;
    uint32_t n_rails;
    Cpu *cpus;
    uint32_t n_cpus;
};

extern Driver g;

ulog_handle log();
// Builds the rails and defines their nodes, once; -3 when a CPU names an
// unknown rail.
dal_result init();
void forget();
void use_test_bsp(const VCSBSPConfig *bsp);
Rail *rail_by_id(uint32_t id);

}  // namespace vcs_drv
