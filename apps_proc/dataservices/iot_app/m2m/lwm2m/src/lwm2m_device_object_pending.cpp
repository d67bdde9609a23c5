// PENDING: the Device object is not built yet; its constructor gives an
// object of id 3 without instances or handlers and its updates are refused.
// The Device object's own code replaces this file.
#include "lwm2m_data.h"
#include "lwm2m_object_common.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_std_objects_internal.h"

extern "C" {

lwm2m_object_t *get_object_device(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o != nullptr) o->objID = 3;
    return o;
}

uint8_t lwm2m_device_obj_update(lwm2m_object_t *, uint16_t, int, lwm2m_data_t *) { return LWM2M_OBJ_NOT_ALLOWED; }

}  // extern "C"
