// PENDING: the application interface is not built yet; no application has
// stored attributes, so every lookup answers none, and client events are
// only recorded for tests (m2m_core_pending_testing.h).
// The application interface's issue replaces this file.
#include "lwm2m_app.h"
#include "m2m_core_pending_testing.h"

namespace {
std::vector<uint8_t> g_events;
}

namespace m2m_core_pending_test {
std::vector<uint8_t> &client_events() { return g_events; }
}  // namespace m2m_core_pending_test

extern "C" lwm2m_attributes_t *lwm2m_findByUri_extobj_attr(const lwm2m_uri_t *) { return nullptr; }

extern "C" void lwm2m_notify_client_state(uint8_t event) { g_events.push_back(event); }
