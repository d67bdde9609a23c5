// A clock that stays off is the controller's doing (its model's knob).
#include "clock_testing.h"

#include "clock_internal.h"

#include "npa.h"
#include "npa_resource.h"
#include "sim_clk.h"

namespace {

// Defines five local clock resources on one NPA node and plants enable faults on a named clock.
// The resources combine their votes by maximum, and the node's driver function returns that state
// unchanged, so a vote takes effect without any hardware behind it. clock_testing_local_clocks()
// attaches and sets up the clock driver first, then defines the node unless the first resource
// already has one.
npa_resource_state keep_vote(npa_resource *, npa_client *, npa_resource_state state) { return state; }

npa_resource_definition g_local[] = {
    {"/clk/pcnoc", "KHz", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/ddrbus", "KHz", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/zvpic", "KHz", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/zvdss", "STATE", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/dcvs.ena", "Enable", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
};
npa_node_definition g_local_node = {"/node/clk/local", keep_vote, 0, nullptr, 0, nullptr,
                                    sizeof g_local / sizeof g_local[0], g_local};

}  // namespace

extern "C" void clock_testing_local_clocks(void) {
    dal_device_handle h = nullptr;
    dal_device_attach(DAL_DEVICE_ID_CLOCK, &h);
    clock_drv::npa_setup(clock_drv::g.image, false);
    // A name waited for has a record without a node: that is no definition.
    const npa_resource *known = npa_find_resource(g_local[0].name);
    if (known != nullptr && known->node != nullptr) return;
    npa_define_node(&g_local_node, nullptr, nullptr, nullptr);
}

extern "C" int clock_testing_refuse(const char *name, int stays_off, dal_result enable_result) {
    // The index is looked up before anything is changed, so an unknown name returns -1 with
    // neither fault set.
    const int branch = clock_testing_branch(name);
    if (branch < 0) return -1;
    sim_clk_branch_stuck_off(uint32_t(branch), stays_off);
    return clock_testing_fail_enables(name, enable_result);
}
