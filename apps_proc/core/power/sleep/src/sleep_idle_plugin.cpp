// The idle plugin: its own aggregation over latency, hold-off and required
// clients, and a driver that installs the idle handler of the state.
#include "sleep_idle_plugin.h"

#include "err.h"
#include "npa.h"
#include "npa_resource.h"
#include "sleep_log.h"

namespace sleep_fw {

namespace {

// Latency restrictions arrive in slow-clock units; ticks are 586 of them,
// and from this value on the product no longer fits in 32 bits.
constexpr uint32_t kSclkToTicks = 586;
constexpr uint32_t kSclkLimit = 7329296;

// The latest votes, which update merges into one state and driver turns into a handler. Clients of
// the same latency kind share one field, so a new request replaces the previous one whichever
// client made it.
struct Plugin {
    uint32_t min_mode_latency = 0xFFFFFFFFu;
    uint32_t latency_restriction = 0xFFFFFFFFu;
    uint32_t min_sleep_latency = 0xFFFFFFFFu;
    // Starts at 1 to hold sleep off during start-up; the 0 requested by "SleepRcinitHoldoff"
    // brings it to 0.
    int32_t holdoff_count = 1;
    npa_resource_state required_state = 0;
    bool swfi_only = false;
    uint32_t handler = kIdleNoSleep;
};
Plugin g;

npa_resource_state largest_required(npa_resource *r, npa_client *c, npa_resource_state n) {
    npa_resource_state m = n;
    for (npa_client *o = r->clients; o != nullptr; o = o->next) {
        // Client c is left out because its active request is still the old one; its pending state
        // n seeds the maximum instead. If c drops from 2 to 0 while another holds 1, the result is
        // 1.
        if (o != c && o->type == NPA_CLIENT_REQUIRED && NPA_ACTIVE_REQUEST(o).state > m)
            m = NPA_ACTIVE_REQUEST(o).state;
    }
    return m;
}

npa_resource_state update(npa_resource *r, npa_client *c) {
    const npa_resource_state n = NPA_PENDING_REQUEST(c).state;
    switch (c->type) {
    case NPA_CLIENT_CUSTOM1:
        g.min_mode_latency = n;
        break;
    case NPA_CLIENT_CUSTOM2:
        // 7329295 * 586 is 4294966870 and still fits. One unit more would wrap to 160, a very
        // tight limit, so it counts as no restriction.
        g.latency_restriction = n >= kSclkLimit ? 0xFFFFFFFFu : n * kSclkToTicks;
        break;
    case NPA_CLIENT_CUSTOM3:
        g.min_sleep_latency = n;
        break;
    case NPA_CLIENT_CUSTOM4:
        // The client's earlier request is not looked at, so each nonzero request needs a matching
        // zero.
        g.holdoff_count += n != 0 ? 1 : -1;
        break;
    case NPA_CLIENT_REQUIRED:
        g.required_state = largest_required(r, c, n);
        break;
    default:
        break;
    }
    // A restriction of 100 becomes 58600, so a min_sleep_latency of 60000 leaves only waiting for
    // an interrupt. With all three at their maximum the strict comparisons are false and nothing
    // is restricted.
    const bool swfi = g.latency_restriction < g.min_mode_latency || g.latency_restriction < g.min_sleep_latency;
    if (swfi != g.swfi_only) {
        g.swfi_only = swfi;
        log(kLogRequests,
            "Requesting idle plugin (reason: latency restriction changed) (plugin: %s) (min mode latency: 0x%x) "
            "(min sleep latency: 0x%x) (latency restriction: 0x%x)",
            swfi ? "SWFI only" : "Default", g.min_mode_latency, g.min_sleep_latency, g.latency_restriction);
    }
    npa_resource_state state = swfi ? kIdleSwfiOnly : kIdleSleep;
    if (g.holdoff_count > 0 && state < kIdleNoSleep) state = kIdleNoSleep;
    // Larger states mean less sleep and the largest wins, so a required client can raise the state
    // but its 0 cannot undo a hold-off.
    if (g.required_state > state) state = g.required_state;
    return state;
}

npa_resource_state driver(npa_resource *, npa_client *, npa_resource_state state) {
    // update passes a required client's number on without a range check, so one above 2 is stopped
    // here before it becomes the handler.
    if (state > kIdleNoSleep) ERR_FATAL(state, 0, 0);
    g.handler = state;
    return state;
}

void destroy_client(npa_client *) {}

constexpr npa_resource_plugin kPlugin = {
    update,
    NPA_CLIENT_CUSTOM1 | NPA_CLIENT_CUSTOM2 | NPA_CLIENT_CUSTOM3 | NPA_CLIENT_CUSTOM4 | NPA_CLIENT_REQUIRED,
    nullptr, destroy_client, nullptr, nullptr};

npa_resource_definition g_resource = {"/sleep/idle/plugin", "plugin_type", 0xFFFFFFFFu, &kPlugin, 0,
                                      nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_node = {"/node/sleep/idle/plugin", driver, 0, nullptr, 0, nullptr, 1, &g_resource};

}  // namespace

void idle_plugin_reset() { g = Plugin{}; }

void idle_plugin_define() {
    // Comes before the node is defined, so that a hold-off count of 1 and the initial state 2
    // agree from the start.
    idle_plugin_reset();
    const npa_resource_state initial = kIdleNoSleep;
    npa_define_node(&g_node, &initial, nullptr, nullptr);
    if (g_resource.handle != nullptr) npa_add_resource_log_handle("Sleep Requests", g_resource.handle);
}

uint32_t idle_handler_state() { return g.handler; }

}  // namespace sleep_fw
