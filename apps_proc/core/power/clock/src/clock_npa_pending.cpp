// PENDING: the clock driver's NPA side ("/xo/cxo" voting the power
// processor, the remote clocks over "/protocol/rpm/rpm", "/clk/cpu") is not
// built yet. Until then its power resources are local nodes of the graph
// that keep each vote.
#include "clock_driver.h"
#include "npa_resource.h"

namespace {

npa_resource_state keep_vote(npa_resource *, npa_client *, npa_resource_state state) { return state; }

npa_resource_definition g_resources[] = {
    {"/xo/cxo", "on/off", 1, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/pcnoc", "KHz", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/ddrbus", "KHz", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/zvpic", "KHz", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/zvdss", "STATE", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
};
npa_node_definition g_node = {"/node/clock", keep_vote, 0, nullptr, 0, nullptr,
                              sizeof g_resources / sizeof g_resources[0], g_resources};

}  // namespace

extern "C" void clk_regime(void) {
    dal_device_handle h = nullptr;
    dal_device_attach(DAL_DEVICE_ID_CLOCK, &h);
    // Once per graph: a rebuilt graph (a test's new chip) needs them again.
    // A name waited for has a record without a node: that is no definition.
    const npa_resource *known = npa_find_resource(g_resources[0].name);
    if (known != nullptr && known->node != nullptr) return;
    npa_define_node(&g_node, nullptr, nullptr, nullptr);
}
