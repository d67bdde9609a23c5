// PENDING: the bootstrap procedure is not built yet; its status is what
// tests set through m2m_core_pending_testing.h, requests are answered 4.04.
// Bootstrap's own issue replaces this file.
#include "lwm2m_bootstrap.h"
#include "lwm2m_core.h"
#include "m2m_core_pending_testing.h"

namespace {
m2m_core_pending_test::BootstrapRecord g_bs;
}

namespace m2m_core_pending_test {
BootstrapRecord &bootstrap() { return g_bs; }
}  // namespace m2m_core_pending_test

extern "C" {

void bootstrap_start(lwm2m_context_t *) { g_bs.starts++; }
void bootstrap_step(lwm2m_context_t *, uint32_t, uint32_t *) { g_bs.steps++; }
int bootstrap_get_status(lwm2m_context_t *) { return g_bs.status; }

int bootstrap_handleCommand(lwm2m_context_t *, lwm2m_uri_t *, lwm2m_server_t *, zvapi_Coap_Packet_t *,
                            zvapi_Coap_Packet_t *) {
    return LWM2M_RESULT_NOT_FOUND;
}
int bootstrap_handleFinish(lwm2m_context_t *, zvapi_Coap_Session_Hdl_t) { return LWM2M_RESULT_NOT_FOUND; }
int bootstrap_handleDeleteAll(lwm2m_context_t *, zvapi_Coap_Session_Hdl_t) { return LWM2M_RESULT_NOT_FOUND; }

}  // extern "C"
