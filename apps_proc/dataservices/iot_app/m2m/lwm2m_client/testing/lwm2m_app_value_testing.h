// An application's value for one resource of a standard object, as the
// client's value interface takes it (lwm2m_set_object_info), for the
// objects' tests.
#pragma once

#include <cstdint>

#include "lwm2m_client_app.h"
#include "lwm2m_data.h"
#include "zvapi_lwm2m.h"

namespace lwm2m_object_test {

// 0, or the interface's error.
inline int app_set(uint16_t object_id, uint16_t instance_id, const lwm2m_data_t &value) {
    zvapi_Net_LWM2M_Resource_Info_t r{};
    r.resource_ID = value.id;
    r.type = value.type;
    r.value = value;
    zvapi_Net_LWM2M_Instance_Info_v2_t inst{nullptr, instance_id, 1, &r};
    zvapi_Net_LWM2M_Object_Info_v2_t info{nullptr, object_id, 1, &inst};
    return lwm2m_set_object_info(&info, object_id);
}

}  // namespace lwm2m_object_test
