// PENDING OWNER -- stand-in for the bus arbiter, until the power issues
// build it over the power framework and the bus configuration.
//
// A client is a record of its pairs and of the request in force, so that
// tests of the drivers that vote can see their votes
// (icbarb_pending_testing.h). Nothing is routed or aggregated. The
// arbiter's resource "/icb/arbiter" exists in the graph once it starts.
#include <cstring>

#include "icbarb.h"
#include "icbarb_pending_testing.h"
#include "npa_resource.h"
#include "zvrt_guard.h"

struct icbarb_client {
    bool used;
    const char *name;
    uint32_t pairs;
    icbarb_master_slave first;
    uint64_t ib, ab;
    uint32_t requests, completes;
};

namespace {

constexpr size_t kClients = 16;
icbarb_client g_clients[kClients];

bool live(const icbarb_client *c) {
    return c != nullptr && c >= g_clients && c < g_clients + kClients && c->used;
}

// Peak and average of a request; false for a type the arbiter refuses.
bool bandwidth(const icbarb_request &r, uint64_t &ib, uint64_t &ab) {
    switch (r.type) {
    case 2: case 5: case 8:
        ib = r.value;
        ab = uint64_t(r.words[0]) | uint64_t(r.words[1]) << 32;
        return true;
    case 1: case 4: case 7:
        ib = r.value;
        ab = (r.value + 99) / 100 * r.words[0];
        return true;
    case 0: case 3: case 6:
        if (r.words[0] == 0 || r.words[1] == 0) return false;
        ib = r.value == 0 ? 0 : (r.value + r.words[0] - 1) / r.words[0] * 1000000;
        ab = r.value == 0 ? 0 : (r.value + r.words[1] - 1) / r.words[1] * 1000000;
        return true;
    default:
        return false;
    }
}

// "/icb/arbiter": the arbiter's resource; its clients come through
// icbarb_create_client, so it only has to exist.
npa_resource_state keep_state(npa_resource *, npa_client *, npa_resource_state state) { return state; }

npa_resource_definition g_arbiter = {"/icb/arbiter", "KB/s", NPA_MAX_STATE, &npa_identity_plugin,
                                     NPA_RESOURCE_INTERPROCESS_ACCESS_ALLOWED, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_arbiter_node = {"/icb/arbiter", keep_state, 0, nullptr, 0, nullptr, 1, &g_arbiter};

}  // namespace

extern "C" {

void icbarb_init(void) {
    // Once per graph: a rebuilt graph (a test's new chip) needs it again.
    // A name waited for has a record without a node: that is no definition.
    const npa_resource *known = npa_find_resource(g_arbiter.name);
    if (known != nullptr && known->node != nullptr) return;
    npa_define_node(&g_arbiter_node, nullptr, nullptr, nullptr);
}

icbarb_client_handle icbarb_create_client(const char *name, const icbarb_master_slave *pairs,
                                          uint32_t count) {
    if (name == nullptr || pairs == nullptr || count == 0) return nullptr;
    zvrt::IntLock lock;
    for (icbarb_client &c : g_clients) {
        if (c.used) continue;
        c = icbarb_client{true, name, count, pairs[0], 0, 0, 0, 0};
        return &c;
    }
    return nullptr;
}

uint32_t icbarb_issue_request(icbarb_client_handle client, const icbarb_request *requests,
                              uint32_t count) {
    zvrt::IntLock lock;
    if (!live(client) || requests == nullptr) return ICBARB_ERROR;
    if (count != client->pairs) return ICBARB_ERROR_COUNT;
    uint64_t ib = 0, ab = 0;
    for (uint32_t i = count; i-- > 0;) {
        if (!bandwidth(requests[i], ib, ab)) return ICBARB_ERROR;
    }
    client->ib = ib;
    client->ab = ab;
    ++client->requests;
    return ICBARB_OK;
}

void icbarb_complete_request(icbarb_client_handle client) {
    zvrt::IntLock lock;
    if (!live(client)) return;
    client->ib = client->ab = 0;
    ++client->completes;
}

void icbarb_destroy_client(icbarb_client_handle client) {
    zvrt::IntLock lock;
    if (live(client)) *client = icbarb_client{};
}

int icbarb_pending_get(const char *name, icbarb_pending_client *out) {
    if (name == nullptr || out == nullptr) return -1;
    zvrt::IntLock lock;
    for (size_t i = kClients; i-- > 0;) {
        const icbarb_client &c = g_clients[i];
        if (!c.used || std::strcmp(c.name, name) != 0) continue;
        *out = icbarb_pending_client{1, c.pairs, c.first, c.ib, c.ab, c.requests, c.completes};
        return 0;
    }
    return -1;
}

void icbarb_pending_reset(void) {
    zvrt::IntLock lock;
    for (icbarb_client &c : g_clients) c = icbarb_client{};
}

}  // extern "C"
