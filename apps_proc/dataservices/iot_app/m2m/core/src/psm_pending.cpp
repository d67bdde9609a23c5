// PENDING: the engine's power-saving nodes are not built yet; the calls are
// recorded for tests (m2m_core_pending_testing.h) and change nothing.
// The power-saving issue replaces this file.
#include "lwm2m_data.h"
#include "lwm2m_psm.h"
#include "m2m_core_pending_testing.h"

namespace {
m2m_core_pending_test::PsmRecord g_psm;
}

namespace m2m_core_pending_test {
PsmRecord &psm() { return g_psm; }
}  // namespace m2m_core_pending_test

extern "C" {

int lwm2m_psm_operation(lwm2m_context_t *, uint16_t, lwm2m_uri_t *, int, int, int, int operation) {
    g_psm.operations.push_back(operation);
    return 0;
}

int lwm2m_psm_add_node(lwm2m_context_t *, uint16_t, lwm2m_uri_t *, int) {
    g_psm.operations.push_back(2);
    return 0;
}

int lwm2m_psm_remove_node(lwm2m_context_t *, uint16_t short_server_id, lwm2m_uri_t *, int, int, int) {
    g_psm.removed.push_back(short_server_id);
    return 0;
}

void psm_step(lwm2m_context_t *, uint32_t, uint32_t *) { g_psm.steps++; }

void lwm2m_psm_event_handle(void *event) { lwm2m_free(event); }

}  // extern "C"
