// What the extensible-object demo's lifecycle uses of the server-request
// side: dropping the observations below a deleted instance.
#pragma once

#include "lwm2m_uri.h"
#include "zvapi_lwm2m.h"

namespace ext_object {

void observe_delete_ext_handle_req(zvapi_Net_LWM2M_App_Handle_t handle, lwm2m_uri_t *target);
void observe_delete_ext_handle_req_v2(zvapi_Net_LWM2M_App_Handle_t handle, lwm2m_uri_t *target);

}  // namespace ext_object
