// PENDING: the application interface is not built yet; no application has
// stored attributes, so every lookup answers none, and client events are
// only recorded, and the applications' objects are those tests set
// (m2m_core_pending_testing.h).
// The application interface's issue replaces this file.
#include "lwm2m_app.h"
#include "m2m_core_pending_testing.h"

namespace {
std::vector<uint8_t> g_events;
std::vector<m2m_core_pending_test::AppObject> g_objects;
}

namespace m2m_core_pending_test {
std::vector<uint8_t> &client_events() { return g_events; }
std::vector<AppObject> &app_objects() { return g_objects; }
}  // namespace m2m_core_pending_test

extern "C" lwm2m_attributes_t *lwm2m_findByUri_extobj_attr(const lwm2m_uri_t *) { return nullptr; }

extern "C" void lwm2m_notify_client_state(uint8_t event) { g_events.push_back(event); }

extern "C" void lwm2m_app_visit_objects(lwm2m_app_object_visit visit, void *arg) {
    if (visit == nullptr) return;
    for (const auto &o : g_objects) visit(arg, o.object_id, o.instances.data(), uint16_t(o.instances.size()));
}
