// PENDING: the APN connection profile object is not built yet; its
// constructor gives an object of the right id without instances or
// handlers, and its clean-up does nothing. The connectivity objects' own code replaces this file.
#include "lwm2m_client_pending_testing.h"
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

lwm2m_object_t *get_object_apn_conn(void) { return placeholder(11); }

void clean_apn_conn_object(lwm2m_object_t *) {}

// The APN connection profile object's actions.
void lwm2m_profile_action(void *action) {
    auto &r = lwm2m_client_pending_test::record();
    if (r.on_profile_action) r.on_profile_action(action);
    lwm2m_free(action);
}

}  // extern "C"
