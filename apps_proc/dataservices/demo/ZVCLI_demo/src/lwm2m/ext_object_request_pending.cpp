// PENDING: the extensible-object demo's server requests, observations and
// notifications are not built yet: the request callbacks answer -1 and
// queue nothing, the notification step and the observations' removal do
// nothing. The server-request side of the demo replaces this file.
#include "ext_object_requests.h"
#include "ext_object_test_app.h"

extern "C" int32_t ext_object_request_cb(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Server_Request_t *, void *) {
    return -1;
}

extern "C" int32_t ext_object_request_cb_v2(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Server_Request_t *,
                                            void *) {
    return -1;
}

extern "C" void ext_object_notify_step(uint8_t, uint32_t) {}
extern "C" void ext_object_notify_step_v2(uint16_t, uint32_t) {}

namespace ext_object {

void observe_delete_ext_handle_req(zvapi_Net_LWM2M_App_Handle_t, lwm2m_uri_t *) {}
void observe_delete_ext_handle_req_v2(zvapi_Net_LWM2M_App_Handle_t, lwm2m_uri_t *) {}

}  // namespace ext_object
