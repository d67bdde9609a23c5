// PENDING: the sleep framework and its low-power resources are not built
// yet; sleep_init defines "/core/cpu/vdd" as a local node of the graph that
// keeps each vote and selects no low-power mode. The sleep component
// replaces this file.
#include "npa_resource.h"
#include "sleep.h"

namespace {

npa_resource_state keep_vote(npa_resource *, npa_client *, npa_resource_state state) { return state; }

npa_resource_definition g_cpu_vdd = {"/core/cpu/vdd", "active/off", 1, &npa_binary_plugin, 0, nullptr, nullptr,
                                     nullptr, nullptr};
npa_node_definition g_cpu_vdd_node = {"/node/core/cpu/vdd", keep_vote, 0, nullptr, 0, nullptr, 1, &g_cpu_vdd};

}  // namespace

extern "C" void sleep_init(void) {
    // Once per graph: a rebuilt graph (a test's new chip) needs it again.
    // A name waited for has a record without a node: that is no definition.
    const npa_resource *known = npa_find_resource(g_cpu_vdd.name);
    if (known != nullptr && known->node != nullptr) return;
    npa_define_node(&g_cpu_vdd_node, nullptr, nullptr, nullptr);
}
