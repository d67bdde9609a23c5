// The application interface's shared state as its parts (registry,
// instances, messages, module calls) see it. All of it is used under the
// client mutex (AppLock).
#pragma once

#include <cstdint>
#include <vector>

#include "coap_session.h"
#include "lwm2m_client.h"
#include "zvapi_lwm2m.h"

namespace lwm2m_app {

#define LWM2M_APP_OBJ_FILE "/datatx/lwm2m/application_obj_pr"
#define LWM2M_APP_REBOOTSTRAP_FILE "/datatx/lwm2m/application_rebootstrap_pr"

struct ObserveNode {
    uint16_t object_id;
    uint16_t instance_id;
    uint16_t resource_id;
    uint8_t flags;
    void *cb;   // first or second generation callback, by the list it is in
};

struct OwnedObject {
    uint16_t object_id;
    std::vector<uint16_t> instances;
};

struct App {
    uint16_t id;
    zvapi_Net_LWM2M_App_Handle_t handle;
    std::vector<ObserveNode> observe_list;      // first generation
    std::vector<ObserveNode> observe_list_v2;   // second generation
    void *user_value;
    zvapi_Net_LWM2M_App_CB_t request_cb;
    std::vector<OwnedObject> object_list;       // sorted by object id
    uint8_t observe_v2;
};

struct State {
    bool initialised;
    uint16_t next_id;
    bool no_bs_server;
    bool awake;
    bool rebootstrap_stored;
    std::vector<App *> apps;   // sorted by id
};

State &state();

// The client mutex (recursive), when the client made it.
class AppLock {
public:
    AppLock();
    ~AppLock();
    AppLock(const AppLock &) = delete;
    AppLock &operator=(const AppLock &) = delete;
    // Lets go around a call that must not hold it, and takes it again.
    void release();
    void retake();

private:
    zvrt_mutex *mutex_;
    bool held_;
};

// Opens the interface (what registration does once the client says it is
// ready); 0.
int interface_open();
App *find_app(zvapi_Net_LWM2M_App_Handle_t handle);
// The application owning the object (first in id order), or null.
App *owner_of(uint16_t object_id);
bool owns(const App &app, uint16_t object_id, uint16_t instance_id);
// Records an instance for the application: 0, or -3.
int add_owned(App &app, uint16_t object_id, uint16_t instance_id);
void remove_owned(App &app, uint16_t object_id, uint16_t instance_id, bool drop_empty);

// Objects 0..7, 9, 10, 11 and 15.
bool standard_object(uint16_t object_id);

// The application object file: the records into list (id-sorted): 0, -1
// unreadable, -3 no memory. A file whose length is not a multiple of 4 is
// refused and deleted (-1).
int lwm2m_app_objects_load(std::vector<OwnedObject> &list);
// Appends one record: 0 or -1.
int lwm2m_app_objects_append(uint16_t object_id, uint16_t instance_id, bool truncate);

// The record's token: the message's (at most 8 bytes) and the server's
// short id after it, little-endian.
inline void set_token(zvapi_Net_LWM2M_Server_Request_t &r, const uint8_t *token, uint8_t length, uint16_t short_id) {
    const uint8_t n = length <= 8 ? length : 8;
    for (uint8_t i = 0; i < n; ++i) r.token[i] = token[i];
    r.token[n] = uint8_t(short_id);
    r.token[n + 1] = uint8_t(short_id >> 8);
    r.token_len = uint8_t(n + 2);
}

// Delivery to one application (copy, callback, status).
int lwm2m_notify_app(App &app, const zvapi_Net_LWM2M_Server_Request_t &record);
int lwm2m_notify_all_apps(const zvapi_Net_LWM2M_Server_Request_t &record);

}  // namespace lwm2m_app

extern "C" {
/* Deep copies of object information (lwm2m heap; null when memory ran out). */
zvapi_Net_LWM2M_Object_Info_v2_t *lwm2m_object_info_copy_to_uspace(const zvapi_Net_LWM2M_Object_Info_v2_t *info);
zvapi_Net_LWM2M_Object_Info_t *lwm2m_object_info_to_v1(const zvapi_Net_LWM2M_Object_Info_v2_t *info);
/* The engine's copy of an application's write attributes while a link
 * answer is encoded: false when memory ran out (nothing kept). */
bool lwm2m_set_extobj_write_attr(const zvapi_Net_LWM2M_Attributes_t *list);
void lwm2m_clear_extobj_write_attr(void);
/* The response callback of applications' confirmable messages. */
void lwm2m_application_response_handler(zvapi_Coap_Session_Hdl_t session, coap_transaction_result *transaction,
                                        zvapi_Coap_Packet_t *response);
}
