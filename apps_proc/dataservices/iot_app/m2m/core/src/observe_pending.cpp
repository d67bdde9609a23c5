// PENDING: observation is not built yet; the attribute lookup answers what
// tests set through m2m_core_pending_testing.h, else none; steps and
// persistence are only counted.
// Observation's own issue replaces this file with the lookup over the
// observed list and its watchers.
#include <array>

#include "lwm2m_observe.h"
#include "m2m_core_pending_testing.h"

namespace {

struct Kept {
    bool used;
    lwm2m_uri_t uri;
    lwm2m_attributes_t attributes;
};
std::array<Kept, 8> g_kept{};
m2m_core_pending_test::ObserveRecord g_observe;

// Same levels and the same ids at them.
bool same_uri(const lwm2m_uri_t &a, const lwm2m_uri_t &b) {
    const uint32_t f = a.flag;
    return f == b.flag && a.objectId == b.objectId &&
           (!(f & LWM2M_URI_HAS_INSTANCE) || a.instanceId == b.instanceId) &&
           (!(f & LWM2M_URI_HAS_RESOURCE) || a.resourceId == b.resourceId);
}

}  // namespace

namespace m2m_core_pending_test {

void set_observed_attributes(const lwm2m_uri_t &uri, const lwm2m_attributes_t &attributes) {
    Kept *slot = nullptr;
    for (Kept &k : g_kept) {
        if (k.used && same_uri(k.uri, uri)) {
            slot = &k;
            break;
        }
        if (!k.used && slot == nullptr) slot = &k;
    }
    if (slot != nullptr) *slot = {true, uri, attributes};
}

void forget_attributes() { g_kept = {}; }

ObserveRecord &observe() { return g_observe; }

}  // namespace m2m_core_pending_test

extern "C" lwm2m_attributes_t *observe_findAttributes(lwm2m_context_t *, const lwm2m_uri_t *uri) {
    if (uri == nullptr) return nullptr;
    for (Kept &k : g_kept)
        if (k.used && same_uri(k.uri, *uri)) return &k.attributes;
    return nullptr;
}

extern "C" void observe_step(lwm2m_context_t *, uint32_t, uint32_t *) { g_observe.steps++; }

extern "C" void sync_observations_to_persistence(lwm2m_context_t *) { g_observe.synced++; }
