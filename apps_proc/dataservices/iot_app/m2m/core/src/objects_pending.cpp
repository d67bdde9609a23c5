// PENDING: the engine's device-management request handlers are not built
// yet; the calls do what tests set through m2m_core_pending_testing.h and
// record what they were asked. The request handlers replace this file.
#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "m2m_core_pending_testing.h"

namespace {
m2m_core_pending_test::ObjectsRecord g_objects;
}

namespace m2m_core_pending_test {
ObjectsRecord &objects() { return g_objects; }
}  // namespace m2m_core_pending_test

extern "C" {

int dm_handleRequest(lwm2m_context_t *, lwm2m_uri_t *uri, lwm2m_server_t *, zvapi_Coap_Packet_t *request,
                     zvapi_Coap_Packet_t *) {
    if (uri != nullptr) g_objects.dm_objects.push_back(uri->objectId);
    if (request != nullptr) g_objects.payloads.emplace_back(request->payload, request->payload + request->payload_len);
    return g_objects.dm_result;
}

int dm_handleRequest_ExObj(lwm2m_context_t *, lwm2m_uri_t *uri, lwm2m_server_t *, zvapi_Coap_Packet_t *request,
                           zvapi_Coap_Packet_t *) {
    if (uri != nullptr) g_objects.exobj_objects.push_back(uri->objectId);
    if (request != nullptr) g_objects.payloads.emplace_back(request->payload, request->payload + request->payload_len);
    return g_objects.dm_result;
}

void handle_reset(lwm2m_context_t *, zvapi_Coap_Session_Hdl_t, zvapi_Coap_Packet_t *) { g_objects.resets++; }

}  // extern "C"
