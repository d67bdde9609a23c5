// PENDING: registration is not built yet; the calls answer what tests set
// through m2m_core_pending_testing.h and record what they were asked.
// Registration's own issue replaces this file.
#include "lwm2m_core.h"
#include "lwm2m_registration.h"
#include "m2m_core_pending_testing.h"

namespace {
m2m_core_pending_test::RegistrationRecord g_reg;
}

namespace m2m_core_pending_test {
RegistrationRecord &registration() { return g_reg; }
}  // namespace m2m_core_pending_test

extern "C" {

int registration_start(lwm2m_context_t *, int, uint32_t *) {
    g_reg.starts++;
    return g_reg.start_result;
}

int registration_step(lwm2m_context_t *, uint32_t, uint32_t *) {
    g_reg.steps++;
    return g_reg.step_result;
}

int registration_getStatus(lwm2m_context_t *) { return g_reg.status; }

void registration_deregister(lwm2m_context_t *, lwm2m_server_t *server) {
    if (server != nullptr) g_reg.deregistered.push_back(server->shortID);
}

int lwm2m_update_registration(lwm2m_context_t *, uint16_t short_server_id, int with_objects) {
    g_reg.updates.push_back({short_server_id, with_objects});
    return 0;
}

}  // extern "C"
