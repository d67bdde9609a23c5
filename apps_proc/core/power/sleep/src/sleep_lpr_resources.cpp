// sleep_npa: the "/sleep/lpr" resource and the rail resources that vote on it.
#include "sleep_lpr_resources.h"

#include "sleep.h"

#include "err.h"
#include "npa_resource.h"
#include "sleep_log.h"
#include "sleep_lpr.h"

namespace sleep_fw {

namespace {

// Turns requests on "/sleep/lpr" and the two rail resources into enabled or disabled low-power
// modes. A rail driver registers its LPR with its "/sleep/lpr" client on first use, then votes a
// mode mask through it. lpr_update applies the difference from the client's last mask, and the
// synthesized modes follow. When their number reaches or leaves zero, the registry's request on
// the idle plugin is issued or withdrawn. A client has to be registered before its requests count,
// because the slot attached to it names the LPR.
constexpr uint32_t kVddDigMinMv = 1100;   // above it the rail's minimum cannot be used
constexpr uint32_t kClientSlots = 8;

// One per "/sleep/lpr" client whose LPR is registered.
struct ClientData {
    Lpr *lpr;
    // The mask applied last, against which the next request is compared. It has to follow every
    // lpr_apply_mask call, or modes would be enabled twice.
    uint32_t mask;
    bool used;
};

struct State {
    ClientData slots[kClientSlots];
    npa_client_handle registry = nullptr;        // "SleepRegistryClient"
    npa_client_handle mode_latency = nullptr;    // "SleepRegistryModeLatencyClient"
    bool cpu_vdd_registered = false, vdd_dig_registered = false;
};
State g;

ClientData *take_slot() {
    for (ClientData &d : g.slots) {
        if (!d.used) {
            // A taken slot starts with mask 0, so the first request enables all the modes it
            // names. Null is returned when the eight slots are in use.
            d = ClientData{nullptr, 0, true};
            return &d;
        }
    }
    return nullptr;
}

// With no synthesized mode enabled the idle thread may only wait for an
// interrupt.
void follow_enabled_modes(uint32_t before) {
    const uint32_t now = synth().enabled_modes;
    // Acts just on a crossing: from 0 to 1 enabled modes the request is completed, from 1 to 2
    // nothing happens. The registry client is null when the node was defined alone.
    if (g.registry == nullptr || (before == 0) == (now == 0)) return;
    if (now == 0) npa_issue_scalar_request(g.registry, 1);
    else npa_complete_request(g.registry);
}

npa_resource_state lpr_update(npa_resource *r, npa_client *c) {
    if (r == nullptr || c == nullptr) {
        log(kLogWarningError, "Null Client or Resource (Resource: 0x%x) (Client: 0x%x)", r, c);
        return 0;
    }
    auto *data = static_cast<ClientData *>(c->resource_data);
    // A client that makes a request before its registration has no data: the request is logged and
    // changes no mode.
    if (data == nullptr || data->lpr == nullptr) {
        log(kLogWarningError, "Null Client Sleep Request (Resource: 0x%x) (Client: 0x%x)", r, c);
        return 0;
    }
    const uint32_t mask = NPA_PENDING_REQUEST(c).state;
    // Has to be read before the mask is applied, since the crossing test needs the old count.
    const uint32_t before = synth().enabled_modes;
    lpr_apply_mask(*data->lpr, data->mask, mask);
    data->mask = mask;
    follow_enabled_modes(before);
    // The resource's own state stays 0. A client's vote concerns its own LPR, so there is nothing
    // to aggregate.
    return 0;
}

void lpr_destroy_client(npa_client *c) {
    // Gives the slot back for another client; a client that was never registered has none.
    if (auto *data = static_cast<ClientData *>(c->resource_data)) data->used = false;
    c->resource_data = nullptr;
}

// Nothing is left to drive, as lpr_update has already changed the modes.
npa_resource_state lpr_driver(npa_resource *, npa_client *, npa_resource_state state) { return state; }

constexpr npa_resource_plugin kLprPlugin = {lpr_update, NPA_CLIENT_REQUIRED, nullptr, lpr_destroy_client, nullptr,
                                            nullptr};
// What a registration query carries in its reference.
struct Registration {
    Lpr *lpr;
    npa_client_handle client;
};

void take_lpr(Lpr &lpr, npa_client_handle client) {
    if (lpr.registered) {
        // The last argument of ERR_FATAL tells the stops of registration apart: 0 for a second
        // registration, 1 for a missing client or slot, 2 for a refused query.
        log(kLogWarningError, "ERROR (message: \"Sleep LPR is already registered\") (LPR Name: \"%s\")", lpr.name);
        ERR_FATAL(0, 0, 0);
    }
    ClientData *data = take_slot();
    if (client == nullptr || data == nullptr) {
        log(kLogWarningError, "Memory allocation failure (LPR: \"%s\") (Client: 0x%x)", lpr.name, client);
        ERR_FATAL(0, 0, 1);
    }
    log(kLogDebug, "Initializing Resource (Name: \"%s\")", lpr.name);
    log(kLogDebug, "Registering LPR (Name: \"%s\") (Shared Cores Mask: 0x%08x)", lpr.name, 1u);
    lpr.registered = true;
    data->lpr = &lpr;
    // From here on lpr_update finds the LPR through the client.
    client->resource_data = data;
}

npa_query_status lpr_query(npa_resource *, unsigned int id, npa_query_type *result) {
    if (result == nullptr) return NPA_QUERY_NULL_POINTER;
    switch (id) {
    case kLprQueryRegistry:
        result->type = NPA_QUERY_TYPE_REFERENCE;
        result->data.reference = &synth();
        return NPA_QUERY_SUCCESS;
    case kLprQueryRegister: {
        // Here the reference is an input. The Registration lives on the caller's stack, so
        // take_lpr keeps the pointers inside it and not the structure's address.
        auto *r = static_cast<Registration *>(result->data.reference);
        if (r == nullptr || r->lpr == nullptr) return NPA_QUERY_NULL_POINTER;
        take_lpr(*r->lpr, r->client);
        return NPA_QUERY_SUCCESS;
    }
    default:
        return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    }
}

npa_resource_definition g_lpr = {"/sleep/lpr", "bitmask", 0xFFFFFFFFu, &kLprPlugin, 0, nullptr, lpr_query,
                                 nullptr, nullptr};
npa_node_definition g_lpr_node = {"/node/sleep/lpr", lpr_driver, 0, nullptr, 0, nullptr, 1, &g_lpr};

npa_client_handle dependency(npa_resource *r) {
    return r->node != nullptr && r->node->dependency_count > 0 ? r->node->dependencies[0].handle : nullptr;
}

// A rail's node registers its LPR on its first request: its client of
// "/sleep/lpr", null when there is none.
npa_client_handle rail_client(npa_resource *r, bool &registered, const char *lpr) {
    npa_client_handle dep = dependency(r);
    if (dep != nullptr && !registered) {
        // Set before the call and whatever its result, so registration is tried once until the
        // state is reset. A second try for a registered LPR would be fatal.
        registered = true;
        lpr_register(lpr, dep);
    }
    return dep;
}

// On: no CPU rail mode; off: "pc_no_ret" allowed.
npa_resource_state cpu_vdd_driver(npa_resource *r, npa_client *, npa_resource_state state) {
    npa_client_handle dep = rail_client(r, g.cpu_vdd_registered, "cpu_vdd");
    if (dep == nullptr) return state;
    if (state != 0) npa_complete_request(dep);
    else npa_issue_scalar_request(dep, 1);
    return state;
}

npa_resource_state vdd_dig_driver(npa_resource *r, npa_client *, npa_resource_state state) {
    npa_client_handle dep = rail_client(r, g.vdd_dig_registered, "vdd_dig");
    if (dep == nullptr) return state;
    // 1100 mV still allows the "min" mode and 1101 withdraws the vote. State 0, no request at all,
    // allows it too.
    if (state > kVddDigMinMv) npa_cancel_request(dep);
    else npa_issue_scalar_request(dep, 1);
    return state;
}

npa_resource_definition g_cpu_vdd = {"/core/cpu/vdd", "active/off", 1, &npa_binary_plugin, 0, nullptr, nullptr,
                                     nullptr, nullptr};
npa_node_dependency g_cpu_vdd_deps[] = {{"/sleep/lpr", NPA_CLIENT_REQUIRED, nullptr}};
npa_node_definition g_cpu_vdd_node = {"/node/core/cpu/vdd", cpu_vdd_driver, 0, nullptr, 1, g_cpu_vdd_deps, 1,
                                      &g_cpu_vdd};

// The highest millivolt request wins, so one client above the limit is enough to keep the rail
// from its minimum.
npa_resource_definition g_vdd_dig = {"/rail/vdd_dig", "millivolts", 2000, &npa_max_plugin, 0, nullptr, nullptr,
                                     nullptr, nullptr};
npa_node_dependency g_vdd_dig_deps[] = {{"/sleep/lpr", NPA_CLIENT_REQUIRED, nullptr}};
npa_node_definition g_vdd_dig_node = {"/node/rail/vdd_dig", vdd_dig_driver, 0, nullptr, 1, g_vdd_dig_deps, 1,
                                      &g_vdd_dig};

}  // namespace

void lpr_resources_reset() { g = State{}; }

void lpr_register(const char *name, npa_client_handle client) {
    Lpr *lpr = lpr_find(name);
    if (lpr == nullptr) {
        log(kLogWarningError, "WARNING (message: \"Sleep LPR not found\") (LPR Name: \"%s\")", name);
        return;
    }
    // Through the registry's resource, which keeps its clients' LPRs.
    Registration r{lpr, client};
    npa_query_type q{};
    // The query uses q in both directions: it brings the registration in, so type and reference
    // are set before the call.
    q.type = NPA_QUERY_TYPE_REFERENCE;
    q.data.reference = &r;
    if (npa_query_by_name("/sleep/lpr", kLprQueryRegister, &q) != NPA_QUERY_SUCCESS) {
        log(kLogWarningError, "ERROR (message: \"Sleep LPR registration refused\") (LPR Name: \"%s\")", lpr->name);
        ERR_FATAL(0, 0, 2);
    }
}

const SynthLpr *lpr_registry() {
    npa_query_type q{};
    if (npa_query_by_name("/sleep/lpr", kLprQueryRegistry, &q) != NPA_QUERY_SUCCESS ||
        q.type != NPA_QUERY_TYPE_REFERENCE)
        return nullptr;
    return static_cast<const SynthLpr *>(q.data.reference);
}

void lpr_node_define() {
    // Empties the slots and the rails' registration flags before the resource exists, so that no
    // client data from an earlier definition is found.
    lpr_resources_reset();
    const npa_resource_state none = 0;
    npa_define_node(&g_lpr_node, &none, nullptr, nullptr);
}

void lpr_resource_define() {
    lpr_node_define();
    g.registry = npa_create_sync_client("/sleep/idle/plugin", "SleepRegistryClient", NPA_CLIENT_REQUIRED);
    g.mode_latency =
        npa_create_sync_client("/sleep/idle/plugin", "SleepRegistryModeLatencyClient", NPA_CLIENT_CUSTOM1);
    // The starting vote that follow_enabled_modes relies on: it reacts to changes alone and would
    // not issue this for a count that is zero from the beginning.
    if (g.registry != nullptr) npa_issue_scalar_request(g.registry, 1);
}

void rail_resources_define() {
    const npa_resource_state off = 0;
    npa_define_node(&g_cpu_vdd_node, &off, nullptr, nullptr);
    npa_define_node(&g_vdd_dig_node, &off, nullptr, nullptr);
}

}  // namespace sleep_fw

extern "C" void sleep_lpr_register(const char *name, npa_client *client) { sleep_fw::lpr_register(name, client); }
