// PENDING: the device, connectivity monitoring, firmware update, location,
// connectivity statistics, software management, cell network connectivity,
// APN connection profile, device capability management and cell id objects
// are not built yet; each constructor gives an object of the right id
// without instances or handlers, and their updates, clean-ups and restores
// do nothing. Each object's own code replaces its part of this file.
#include "lwm2m_data.h"
#include "lwm2m_object_common.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"
#include "lwm2m_std_objects.h"

namespace {

lwm2m_object_t *placeholder(uint16_t id) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o != nullptr) o->objID = id;
    return o;
}

}  // namespace

extern "C" {

lwm2m_object_t *get_object_apn_conn(void) { return placeholder(11); }
lwm2m_object_t *get_object_device(void) { return placeholder(3); }
lwm2m_object_t *get_object_conn_m(void) { return placeholder(4); }
lwm2m_object_t *get_object_firmware(void) { return placeholder(5); }
lwm2m_object_t *get_object_location(void) { return placeholder(6); }
lwm2m_object_t *get_object_conn_s(void) { return placeholder(7); }
lwm2m_object_t *get_object_software_mgnt(void) { return placeholder(9); }
lwm2m_object_t *get_object_cell_nw_conn(void) { return placeholder(10); }
lwm2m_object_t *get_object_device_cap(void) { return placeholder(15); }
lwm2m_object_t *get_object_cell_id(void) { return placeholder(3353); }

void clean_apn_conn_object(lwm2m_object_t *) {}

uint8_t lwm2m_std_object_update(lwm2m_object_t *, uint16_t, int, lwm2m_data_t *) { return LWM2M_OBJ_NOT_ALLOWED; }

int lwm2m_std_object_load(lwm2m_object_t *) { return -1; }

}  // extern "C"

// The APN connection profile object's actions.
#include "lwm2m_client_pending_testing.h"

extern "C" void lwm2m_profile_action(void *action) {
    auto &r = lwm2m_client_pending_test::record();
    if (r.on_profile_action) r.on_profile_action(action);
    lwm2m_free(action);
}
