// PENDING: the firmware update, location, software management and device
// capability management objects are not built yet; each constructor gives
// an object of the right id without instances or handlers, and their
// updates and restores do nothing. Those objects' own code replaces this
// file.
#include "lwm2m_data.h"
#include "lwm2m_object_common.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_std_objects_internal.h"

namespace {

lwm2m_object_t *placeholder(uint16_t id) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o != nullptr) o->objID = id;
    return o;
}

}  // namespace

extern "C" {

lwm2m_object_t *get_object_location(void) { return placeholder(6); }


}  // extern "C"
