// The rails of the board (device "VCS"): the digital, memory and CPU rails,
// each with its corner list (voltages in uV) and the power processor's
// rail resource its corners go to as levels.
#include "dalconfig_tables.h"

namespace dalconfig {

namespace {

constexpr VCSCornerEntry k_cx_corners[] = {
    {1, 600000, 0}, {3, 700000, 0}, {4, 750000, 0}, {5, 800000, 0},
    {6, 850000, 0}, {7, 900000, 0}, {8, 950000, 0}, {9, 1050000, 0},
};
constexpr VCSCornerEntry k_mx_corners[] = {
    {1, 650000, 0}, {3, 750000, 0}, {5, 850000, 0}, {7, 950000, 0}, {9, 1050000, 0},
};
constexpr VCSCornerEntry k_cpu_corners[] = {{5, 800000, 0}, {7, 900000, 0}, {9, 1050000, 0}};

// {min, max, initial, thermal start-up corner, list, entries, any chip}
constexpr VCSRailConfig k_cx_config[] = {{1, 9, 7, 0, k_cx_corners, 8, {}}};
// The memory rail stays at LOW or above until the thermal limits are read.
constexpr VCSRailConfig k_mx_config[] = {{1, 9, 7, 5, k_mx_corners, 5, {}}};
constexpr VCSRailConfig k_cpu_config[] = {{5, 9, 7, 0, k_cpu_corners, 3, {}}};

constexpr VCSRailDef k_rails[] = {
    {0, "/vdd/cx", "/node/vdd/cx", {"/vdd/cx/active_floor", nullptr, 0, "VReg Corner"},
     {"/vdd/cx/level", "rlcx", 0, "corn"}, k_cx_config, 1, 1, 1},
    {1, "/vdd/mx", "/node/vdd/mx", {"/vdd/mx/active_floor", nullptr, 0, "VReg Corner"},
     {"/vdd/mx/level", "rlmx", 0, "corn"}, k_mx_config, 1, 1, 1},
    {2, "/vdd/cpu", "/node/vdd/cpu", {nullptr, nullptr, 0, nullptr},
     {"/vdd/cpu/level", "rlcp", 0, "corn"}, k_cpu_config, 1, 1, 1},
};
constexpr VCSCPUDef k_cpus[] = {{0, "cpu0", 2}};

}  // namespace

const VCSBSPConfig k_vcs_bsp = {k_rails, 3, k_cpus, 1};

}  // namespace dalconfig
