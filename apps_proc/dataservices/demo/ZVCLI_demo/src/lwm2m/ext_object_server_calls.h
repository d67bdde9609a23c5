// What the extensible-object demo's server side calls outside itself: the
// interface's messages and codecs, the timer service and the clock. Tests
// put recorders in their place.
#pragma once

#include <stdint.h>

#include "multi_app.h"
#include "timer.h"
#include "zvapi_lwm2m.h"

namespace ext_object {

struct ext_request_calls {
    zvapi_Status_t (*send)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_App_Message_t *);
    zvapi_Status_t (*encode_data)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Uri_t *, lwm2m_data_t *, uint16_t,
                                  zvapi_Net_LWM2M_Attributes_t *, uint16_t, uint8_t **, uint32_t *);
    zvapi_Status_t (*decode_data)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Uri_t *, uint8_t *, uint32_t, uint16_t,
                                  lwm2m_data_t **, uint16_t *);
    zvapi_Status_t (*default_attr)(zvapi_Net_LWM2M_App_Handle_t, uint16_t, uint32_t *, uint32_t *);
    zvapi_Status_t (*wakeup)(zvapi_Net_LWM2M_App_Handle_t, uint8_t *, uint8_t);
    void (*timer_define)(timer_client *, timer_group *, timer_t1_cb_type);
    void (*timer_arm)(timer_client *);  // 1 s, then every second
    void (*timer_stop)(timer_client *); // stopped and undefined
    uint32_t (*now)();                  // seconds
    // Queues a command straight into an application's task queue.
    void (*enqueue)(uint32_t app, multi_app_command *cmd);
};
const ext_request_calls &request_calls();
// Null: the system's own calls.
void use_request_calls(const ext_request_calls *table);

}  // namespace ext_object
