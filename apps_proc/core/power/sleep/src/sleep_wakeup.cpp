// The wake-up deadlines: each client's deadline is kept with the client;
// the earliest one still ahead is the resource's state.
#include "sleep_wakeup.h"

#include "npa.h"
#include "npa_resource.h"

namespace sleep_fw {

namespace {

constexpr uint64_t kTicksPerSclk = 586;

uint64_t (*g_now)() = nullptr;
uint64_t (*g_hard_duration)() = nullptr;

uint32_t now_sclk() { return g_now != nullptr ? uint32_t(g_now() / kTicksPerSclk) : 0; }

// A client's deadline, kept in its resource data: the deadline plus one, 0
// for none.
uint32_t deadline_of(const npa_client *c, bool &has) {
    const auto v = uint64_t(uintptr_t(c->resource_data));
    has = v != 0;
    return uint32_t(v - 1);
}
void keep(npa_client *c, bool has, uint32_t deadline) {
    c->resource_data = has ? reinterpret_cast<void *>(uintptr_t(uint64_t(deadline) + 1)) : nullptr;
}

// Ahead of now, with the slow clock's wrap-around.
bool ahead(uint32_t deadline, uint32_t now) { return int32_t(deadline - now) > 0; }

npa_resource_state update(npa_resource *r, npa_client *c) {
    const uint32_t now = now_sclk();
    const npa_resource_state duration = NPA_PENDING_REQUEST(c).state;
    keep(c, duration != 0, now + duration);
    bool any = false;
    uint32_t earliest = 0;
    for (npa_client *o = r->clients; o != nullptr; o = o->next) {
        bool has = false;
        const uint32_t d = deadline_of(o, has);
        if (!has) continue;
        if (!ahead(d, now)) {
            keep(o, false, 0);   // passed: dropped
            continue;
        }
        if (!any || int32_t(d - earliest) < 0) earliest = d;
        any = true;
    }
    return any ? earliest : 0;
}

void destroy_client(npa_client *c) { c->resource_data = nullptr; }

npa_resource_state driver(npa_resource *, npa_client *, npa_resource_state state) { return state; }

npa_query_status query(npa_resource *r, unsigned int id, npa_query_type *result) {
    if (result == nullptr) return NPA_QUERY_NULL_POINTER;
    switch (id) {
    case kWakeupQueryDeadline: {
        // The state changes only with requests: a deadline that passed
        // since is due now.
        const npa_resource_state s = r->active_state;
        const uint32_t now = now_sclk();
        result->type = NPA_QUERY_TYPE_VALUE;
        result->data.value = s == 0 ? 0xFFFFFFFFu : ahead(s, now) ? uint32_t(s - now) : 0;
        return NPA_QUERY_SUCCESS;
    }
    case kWakeupQueryHardDuration: {
        const uint64_t hard = g_hard_duration != nullptr ? g_hard_duration() : ~uint64_t(0);
        result->type = NPA_QUERY_TYPE_VALUE;
        result->data.value = hard > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(hard);
        return NPA_QUERY_SUCCESS;
    }
    default:
        return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    }
}

constexpr npa_resource_plugin kPlugin = {update, NPA_CLIENT_REQUIRED | NPA_CLIENT_IMPULSE, nullptr, destroy_client,
                                         nullptr, nullptr};
npa_resource_definition g_resource = {"/core/cpu/wakeup", "sclk", 0xFFFFFFFFu, &kPlugin, 0, nullptr, query,
                                      nullptr, nullptr};
npa_node_definition g_node = {"/node/core/cpu/wakeup", driver, 0, nullptr, 0, nullptr, 1, &g_resource};

}  // namespace

void wakeup_define(uint64_t (*now)(), uint64_t (*hard_duration)()) {
    g_now = now;
    g_hard_duration = hard_duration;
    const npa_resource_state none = 0;
    npa_define_node(&g_node, &none, nullptr, nullptr);
}

}  // namespace sleep_fw
