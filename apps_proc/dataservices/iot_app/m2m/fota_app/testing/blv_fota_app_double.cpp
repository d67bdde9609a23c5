// For tests of the firmware update object alone: the result word is a
// plain word the test sets, and the state input sets the object's update
// result through its set value, without the application's checks.
#include "blv_fota_app.h"

#include "lwm2m_client.h"
#include "lwm2m_core.h"
#include "lwm2m_client_app.h"
#include "lwm2m_list.h"
#include "lwm2m_data.h"

volatile int32_t fota_upgrade_result = FOTA_UPGRADE_UP_TO_DATE;

extern "C" void handle_update_state_input_v2(int result) {
    lwm2m_context_t *c = lwm2m_client_app()->context;
    auto *o = c == nullptr ? nullptr : reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, 5));
    if (o == nullptr || o->set_value_op == nullptr) return;
    lwm2m_data_t d{};
    d.id = 5;
    lwm2m_data_encode_int(result, &d);
    o->set_value_op(0, &d, o);
}
