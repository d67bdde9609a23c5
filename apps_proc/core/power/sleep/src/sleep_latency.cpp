// The latency resources: the smallest request wins; no request (0) is no
// restriction.
#include "sleep_latency.h"

#include "npa.h"
#include "npa_resource.h"

namespace sleep_fw {

namespace {

// Defines two latency resources that pass the smallest requested wake-up latency down to the idle
// plugin. A microsecond request is converted by usec_driver into a slow-clock request on
// "/core/cpu/latency", where it competes with the direct slow-clock requests. The winner goes on
// through sclk_driver. Both drivers return the state unchanged, so each resource keeps its own
// unit.
constexpr uint32_t kUsecPerSclk = 31;   // a slow-clock period is 30.5 us: rounded up below

npa_client_handle dependency(npa_resource *r) {
    return r->node != nullptr && r->node->dependency_count > 0 ? r->node->dependencies[0].handle : nullptr;
}

npa_resource_state sclk_driver(npa_resource *r, npa_client *, npa_resource_state state) {
    // No request (state 0) goes down as the largest value, since a literal 0 would read as the
    // tightest limit.
    if (npa_client_handle dep = dependency(r)) npa_issue_scalar_request(dep, state == 0 ? 0xFFFFFFFFu : state);
    return state;
}

// Whole slow-clock periods that cover the microseconds, never fewer.
npa_resource_state usec_driver(npa_resource *r, npa_client *, npa_resource_state state) {
    // 100 us gives 3 whole periods and a remainder of 7, so 4. Testing the remainder, not adding
    // 30 first, cannot overflow near 0xFFFFFFFF.
    const npa_resource_state sclk = state / kUsecPerSclk + (state % kUsecPerSclk != 0 ? 1 : 0);
    if (npa_client_handle dep = dependency(r)) npa_issue_scalar_request(dep, sclk);
    return state;
}

npa_resource_definition g_sclk = {"/core/cpu/latency", "sclks", 0xFFFFFFFFu, &npa_min_plugin, 0,
                                  nullptr, nullptr, nullptr, nullptr};
npa_node_dependency g_sclk_deps[] = {{"/sleep/idle/plugin", NPA_CLIENT_CUSTOM2, nullptr}};
npa_node_definition g_sclk_node = {"/node/core/cpu/latency", sclk_driver, 0, nullptr, 1, g_sclk_deps, 1, &g_sclk};

npa_resource_definition g_usec = {"/core/cpu/latency/usec", "usec", 0xFFFFFFFFu, &npa_min_plugin, 0,
                                  nullptr, nullptr, nullptr, nullptr};
npa_node_dependency g_usec_deps[] = {{"/core/cpu/latency", NPA_CLIENT_REQUIRED, nullptr}};
npa_node_definition g_usec_node = {"/node/core/cpu/latency/usec", usec_driver, 0, nullptr, 1, g_usec_deps, 1,
                                   &g_usec};

}  // namespace

void latency_define() {
    const npa_resource_state none = 0;
    npa_define_node(&g_sclk_node, &none, nullptr, nullptr);
    npa_define_node(&g_usec_node, &none, nullptr, nullptr);
}

}  // namespace sleep_fw
