// The cellular-connectivity and APN-connection stub applications: their
// instances, the file that brings them back after a restart, and the
// server's and client's requests handled on demo task 0.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "efs.h"
#include "lwm2m_data.h"
#include "lwm2m_stub.h"
#include "lwm2m_stub_gen.h"
#include "lwm2m_stub_internal.h"
#include "multi_app.h"

using lwm2m_stub::object_of;

namespace {

// The cellular object is handled as a single instance, number 0, while the APN object can have
// many. Code that depends on this difference compares the stub's object with this constant.
constexpr uint16_t kCellObject = 10;
constexpr uint16_t kApnObject = 11;

// One stub that keeps its instances.
struct ConnStub {
    // Besides naming the object in calls to the client, this selects the behaviour in create,
    // start, get and handle_request.
    uint16_t object;
    const char *file;
    // Travels in the queued command, so the receiver can tell a cellular job from an APN one.
    uint8_t cmd_id;
    zvapi_Net_LWM2M_App_CB_t callback;
    // Used for the log line in store and nothing else.
    const char *store_name;
    // Zero means not started: create, delete, get and set refuse then, and start registers only
    // from zero. stop and forget_state put it back to zero.
    zvapi_Net_LWM2M_App_Handle_t handle;  // cell_con_app_handle, apn_info_app_handle
    // Owned by the stub. Nodes come from create or from the load in start, and are freed in
    // remove_instance, stop or forget_state.
    std_obj_id_node *list;                 // cell_con_list, apn_info_list
};

ConnStub g_cell = {kCellObject, CELL_CON_PERSIST_FILE, STUB_CELL_CON_CMD_ID, cell_con_object_callback,
                   "store_cell_nw_list_persistent_info", 0, nullptr};
ConnStub g_apn = {kApnObject, APN_CONN_PERSIST_FILE, STUB_APN_CONN_CMD_ID, apn_info_object_callback,
                  "store_apn_list_persistent_info", 0, nullptr};

// ---- persistence ------------------------------------------------------------

int store(ConnStub &s, uint16_t instance, uint8_t valid) {
    STUB_LOG("LWM2M_LOG: In %s \n", s.store_name);
    // An empty list is refused, which fixes the order in the callers: create adds its node before
    // storing, and remove_instance and stop store before taking the node out. Otherwise the first
    // or last instance would never reach the file.
    if (s.list == nullptr) {
        STUB_LOG_ERROR("LWM2M_LOG: null args passed\n");
        return -1;
    }
    const int rc = stub_persist_store(s.file, s.object, instance, valid);
    if (rc == -1) STUB_LOG_ERROR("LWM2M_LOG: failed to open apn conn app persistence file\n");
    else if (rc != 0) STUB_LOG_ERROR("LWM2M_LOG: failed to store persistent value of apn conn app instance\n");
    // Callers see one failure value; the difference between an open failure and a write failure
    // stays in the log.
    return rc == 0 ? 0 : -1;
}

// Fills the caller's list from the file and logs the ids it found. The nodes then belong to the
// caller, which is the stub itself when start calls this.
int load(std_obj_id_node **head, const char *file) {
    if (head == nullptr) {
        STUB_LOG_ERROR("LWM2M_LOG: null args passed\n");
        return -1;
    }
    const int rc = stub_persist_load(file, head);
    if (rc == -1) STUB_LOG_ERROR("LWM2M_LOG: failed to open apn conn app persistent storage");
    for (const std_obj_id_node *n = *head; rc == 0 && n != nullptr; n = n->next) STUB_LOG("id is %d.\n", int(n->id));
    return rc == 0 ? 0 : -1;
}

// ---- instances ----------------------------------------------------------------

zvapi_Net_LWM2M_Id_Info_v2_t instance_entry(uint16_t object, uint16_t instance) {
    zvapi_Net_LWM2M_Id_Info_v2_t e{};
    // The mask tells the client which of the id fields below are filled in.
    e.id_set = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E;
    e.object_ID = object;
    e.instance_ID = instance;
    return e;
}

// Removes the instance from the client alone; the list and the file are left to the caller. Both
// the entry and the request live on this stack frame, so they are valid just for the call.
int delete_in_client(const ConnStub &s, uint16_t instance) {
    zvapi_Net_LWM2M_Id_Info_v2_t e = instance_entry(s.object, instance);
    zvapi_Net_LWM2M_Obj_Info_v2_t request{1, &e};
    return zvapi_Net_LWM2M_Delete_Object_Instance_v2(s.handle, &request);
}

zvapi_Net_LWM2M_Object_Info_v2_t *cell_instance() {
    // A link packs the object id in the upper 16 bits and the instance in the lower 16. Here 11 <<
    // 16 gives 0x000B0000, which is instance 0 of the APN object.
    zvapi_Net_LWM2M_Resource_Info_t *const r[] = {lwm2m_stub::resource_int(4, 4200), lwm2m_stub::resource_int(5, 1200),
                                                  lwm2m_stub::resource_link(11, uint32_t(kApnObject) << 16)};
    return object_of(kCellObject, 0, r, 3);
}

zvapi_Net_LWM2M_Object_Info_v2_t *apn_instance(uint16_t id) {
    // Arrays rather than pointers, so that sizeof gives the text length at compile time. The - 1
    // below drops the closing zero byte: the name is sent as 14 bytes, not 15.
    static const char kName[] = "ZVCOM_PROFILE1", kApn[] = "internet.15.234", kSchedule[] = "10,60,600,3600,86400";
    zvapi_Net_LWM2M_Resource_Info_t *const r[] = {
        lwm2m_stub::resource_text(0, kName, sizeof kName - 1), lwm2m_stub::resource_text(1, kApn, sizeof kApn - 1),
        lwm2m_stub::resource_bool(2, false), lwm2m_stub::resource_int(4, 3),
        lwm2m_stub::resource_text(7, kSchedule, sizeof kSchedule - 1), lwm2m_stub::resource_int(24, 3)};
    // The count must match the number of entries in the array above.
    return object_of(kApnObject, id, r, 6);
}

// Builds an instance with default values, offers it to the client and, if it is newly accepted,
// records it in the list and the file. It also serves start, where the ids are already listed and
// so are neither added nor stored again.
int create(ConnStub &s, uint16_t id) {
    if (s.handle == 0) {
        STUB_LOG("LWM2M_LOG : Create is not allowed as application is not started \n");
        return -2;
    }
    zvapi_Net_LWM2M_Object_Info_v2_t *obj = s.object == kCellObject ? cell_instance() : apn_instance(id);
    if (obj == nullptr) {
        STUB_LOG("LWM2M_LOG : MALLOC FAILURE \n");
        return 0;
    }
    STUB_LOG("LWM2M_LOG : INVOKING THE OBJECT CREATE INSTANCE  \n");
    const int rc = zvapi_Net_LWM2M_Create_Object_Instance_v2(s.handle, obj);
    // The object is released whatever the client answered, so rc is all that is left to decide on
    // below.
    std_obj_utils_free_data(obj);
    if (rc == ZVAPI_ERROR) {
        STUB_LOG("LWM2M_LOG : Create object instance got failed \n");
    } else if (rc == ZVAPI_ERR_EXISTS) {
        STUB_LOG("LWM2M_LOG : Object instance already exists. \n");
    } else if (rc == ZVAPI_OK && std_obj_utils_list_find(s.list, id) == nullptr) {
        // Only an instance the client took is listed and stored.
        auto *node = static_cast<std_obj_id_node *>(calloc(1, sizeof(std_obj_id_node)));
        if (node == nullptr) {
            // Without a node the instance could not be listed or stored, so it is taken back out
            // of the client to keep the two in step.
            delete_in_client(s, id);
            return rc;
        }
        node->id = id;
        // Must come before store, which refuses to write while the list is empty.
        s.list = std_obj_utils_list_add(s.list, node);
        store(s, id, 1);
        STUB_LOG("LWM2M_LOG : Object instance [%d] created \n", int(id));
    }
    return rc;
}

// Works from the outside in: client first, then file, then list.
int remove_instance(ConnStub &s, uint16_t id) {
    if (s.handle == 0) {
        STUB_LOG("LWM2M_LOG : Delete is not allowed as application is not started \n");
        return -1;
    }
    const int rc = delete_in_client(s, id);
    // If the client keeps the instance, the list and the file keep it too, so they still agree.
    if (rc != 0) {
        STUB_LOG("LWM2M_LOG : DELETE INSTANCE GOT FAILED \n");
        return rc;
    }
    // Written with valid 0 while the node is still listed. After the removal of the last node,
    // store would refuse and the old record would stay.
    store(s, id, 0);
    std_obj_id_node *node = nullptr;
    s.list = std_obj_utils_list_remove(s.list, id, &node);
    // Stays null when the id was not in the list, for example when the client held an instance
    // this stub never recorded.
    if (node != nullptr) {
        STUB_LOG("LWM2M_LOG : Instance id [%d] deleted \n", int(id));
        free(node);
    }
    return rc;
}

// Registers the application, then recreates the instances that the file remembers. Calling it
// again while running just logs and changes nothing.
void start(ConnStub &s, const char *running, const char *started) {
    if (s.handle != 0) {
        STUB_LOG("%s", running);
        return;
    }
    if (zvapi_Net_LWM2M_Register_App_Cb(&s.handle, nullptr, s.callback) != ZVAPI_OK) {
        // A failed registration must leave zero behind, since any other value counts as started.
        s.handle = 0;
        return;
    }
    STUB_LOG("%s", started);
    // With no readable file or no stored ids the application stays registered, just without
    // instances.
    if (load(&s.list, s.file) != 0 || s.list == nullptr) return;
    // Any stored id is enough to bring back the one cellular instance; its number is not looked
    // at.
    if (s.object == kCellObject) {
        create(s, 0);
        return;
    }
    // The list may not change under the walk: a create of a listed id
    // adds nothing.
    for (std_obj_id_node *n = s.list; n != nullptr; n = n->next) {
        const int rc = create(s, n->id);
        // An instance the client already holds counts as restored. Another result ends the walk,
        // and the ids not yet reached stay in the list.
        if (rc != ZVAPI_OK && rc != ZVAPI_ERR_EXISTS) break;
    }
}

// Ends the application and forgets its instances, in memory and in the file. Unlike forget_state,
// it writes to the file and tells the client.
void stop(ConnStub &s, const char *failed) {
    if (s.handle == 0) {
        STUB_LOG("Handler is not valid\n");
        return;
    }
    // Takes the head on every pass until the list is empty. No single deletes go to the client;
    // the deregistration below follows instead.
    while (s.list != nullptr) {
        const uint16_t id = s.list->id;
        // Comes before the removal because store does nothing on an empty list, which would lose
        // the mark for the last instance.
        store(s, id, 0);
        std_obj_id_node *node = nullptr;
        s.list = std_obj_utils_list_remove(s.list, id, &node);
        free(node);
    }
    if (zvapi_Net_LWM2M_DeRegister_App(s.handle) != ZVAPI_OK) STUB_LOG("%s", failed);
    // Cleared even if the deregistration failed, so a later start can register again.
    s.handle = 0;
}

// Asks the client for the entry's values and prints them; the caller gets the result code, not the
// data. Returns -1 when not started or for a wrong object, and -2 for a null entry.
int get(const ConnStub &s, zvapi_Net_LWM2M_Id_Info_v2_t *entry, const char *failed) {
    if (s.handle == 0) {
        STUB_LOG("LWM2M_LOG : Application not started \n");
        return -1;
    }
    if (entry == nullptr) {
        STUB_LOG("Null parameter passed.");
        return -2;
    }
    // Only the cellular stub checks the object id; an APN entry goes to the client as given.
    if (s.object == kCellObject && entry->object_ID != kCellObject) {
        STUB_LOG("LWM2M_LOG : invalid object id  \n");
        return -1;
    }
    zvapi_Net_LWM2M_Obj_Info_v2_t request{1, entry};
    zvapi_Net_LWM2M_Object_Info_v2_t *answer = nullptr;
    const int rc = zvapi_Net_LWM2M_Get_v2(s.handle, &request, &answer);
    if (rc == ZVAPI_ERROR) STUB_LOG("%s", failed);
    else std_obj_utils_print_data(answer);
    std_obj_utils_free_data(answer);
    return rc;
}

// The checks every set makes before its value: 0 go on, else the result.
int set_checks(const ConnStub &s, const char *text, int32_t length) {
    if (s.handle == 0) {
        STUB_LOG("LWM2M_LOG : Application not started \n");
        return -1;
    }
    // The length must be positive because the value builders cast it to unsigned types and
    // text_to_bool reads the first character.
    if (text == nullptr || length <= 0) {
        STUB_LOG("LWM2M_LOG: Not valid resource value passed.\n");
        return -2;
    }
    return 0;
}

// Wraps one resource value in an object and sends it. Returns -3 if the object could not be built,
// otherwise the client's own result.
int set_value(const ConnStub &s, uint16_t instance, zvapi_Net_LWM2M_Resource_Info_t *value) {
    zvapi_Net_LWM2M_Resource_Info_t *const r[] = {value};
    zvapi_Net_LWM2M_Object_Info_v2_t *obj = object_of(s.object, instance, r, 1);
    if (obj == nullptr) return -3;
    const int rc = zvapi_Net_LWM2M_Set_v2(s.handle, obj);
    std_obj_utils_free_data(obj);
    if (rc == ZVAPI_ERROR) STUB_LOG("Failed to set resource\n");
    return rc;
}

int64_t int_or_zero(const char *text, int32_t length) {
    int64_t v = 0;
    // The parser reports failure with 0. Text that is no number is therefore set as 0 instead of
    // being refused, and anything a failed parse left in v is discarded.
    if (std_obj_utils_text_to_int(text, uint32_t(length), &v) == 0) v = 0;
    return v;
}

// "true" or "false" or a beginning of either, any case; one character is
// true unless it is a zero byte.
bool text_to_bool(const char *text, int32_t length) {
    // The test is on the byte, not the digit: the character '0' is nonzero and so gives true.
    if (length == 1) return text[0] != '\0';
    // Comparing just the given length accepts beginnings: "TR" gives true, "fa" gives false. Any
    // other text, such as "yes", also gives false.
    return length <= 4 && strncasecmp(text, "true", size_t(length)) == 0;
}

// "object:instance", each 0..65535: true and the link.
bool text_to_link(const char *text, int32_t length, uint32_t *link) {
    // The search is bounded by the length, so the text needs no closing zero byte.
    const void *colon = memchr(text, ':', size_t(length));
    if (colon == nullptr) return false;
    // For "11:0" the colon is at 2, so the object is read from 2 characters and the instance from
    // 4 - 2 - 1 = 1 character. The link becomes 11 << 16 | 0 = 720896.
    const int32_t left = int32_t(static_cast<const char *>(colon) - text);
    int64_t object = 0, instance = 0;
    if (std_obj_utils_text_to_int(text, uint32_t(left), &object) == 0 ||
        std_obj_utils_text_to_int(text + left + 1, uint32_t(length - left - 1), &instance) == 0)
        return false;
    // Checked while still 64 bits wide: an instance of 65536 would otherwise spill into the object
    // half of the link.
    if (object < 0 || object > 0xFFFF || instance < 0 || instance > 0xFFFF) return false;
    *link = uint32_t(object) << 16 | uint32_t(instance);
    return true;
}

// ---- requests -----------------------------------------------------------------

bool job_kind(const zvapi_Net_LWM2M_Server_Request_t &r, uint8_t *kind) {
    // Translates a message into the kind of job handle_request understands. False means the
    // message needs no job. For client indications the event decides, not the message type.
    if (r.msg_type == ZVAPI_LWM2M_DELETE_ALL_REQ) *kind = STUB_REQ_REBOOT_OR_DELETE_ALL;
    else if (r.msg_type == ZVAPI_LWM2M_DELETE_REQ) *kind = STUB_REQ_DELETE;
    else if (r.msg_type != ZVAPI_LWM2M_INTERNAL_CLIENT_IND) return false;
    else switch (r.event) {
        case ZVAPI_LWM2M_REBOOT_E: *kind = STUB_REQ_REBOOT_OR_DELETE_ALL; break;
        case ZVAPI_LWM2M_FACTORY_RESET_E: *kind = STUB_REQ_FACTORY_RESET; break;
        case ZVAPI_LWM2M_REBOOTSTRAPPING_E: *kind = STUB_REQ_REBOOTSTRAP; break;
        case ZVAPI_LWM2M_SLEEP_E: *kind = STUB_REQ_SLEEP; break;
        case ZVAPI_LWM2M_WAKEUP_E: *kind = STUB_REQ_WAKEUP; break;
        case ZVAPI_LWM2M_CLIENT_RESET_E: *kind = STUB_REQ_CLIENT_RESET; break;
        default: return false;
    }
    return true;
}

// Runs in the interface's delivery: copies and queues to demo task 0.
int32_t queue_request(const ConnStub &s, zvapi_Net_LWM2M_App_Handle_t handle,
                      const zvapi_Net_LWM2M_Server_Request_t *request) {
    if (handle == 0 || request == nullptr) return -1;
    uint8_t kind = 0;
    // A message of no interest is not an error, so the interface gets 0 and nothing is queued.
    if (!job_kind(*request, &kind)) return 0;
    // Zeroed memory leaves job->request null for kinds that carry no copy, so the later free of it
    // does nothing.
    auto *job = static_cast<stub_request_job *>(calloc(1, sizeof(stub_request_job)));
    if (job == nullptr) return -1;
    job->handle = handle;
    job->kind = kind;
    if (kind == STUB_REQ_DELETE) {
        job->request = static_cast<zvapi_Net_LWM2M_Server_Request_t *>(malloc(sizeof *request));
        if (job->request == nullptr) {
            // Without the copy the job goes on as a kind for which handle_request does nothing but
            // release it.
            job->kind = STUB_REQ_REBOOT_OR_DELETE_ALL;
        } else {
            *job->request = *request;
            // What the interface lends ends with this call.
            job->request->payload = nullptr;
            job->request->payload_len = 0;
            job->request->attributes = nullptr;
        }
    }
    STUB_LOG("Switching from callback context\n");
    multi_app_command *cmd = multi_app_get_cmd_buffer();
    if (cmd == nullptr) {
        STUB_LOG("Cannot obtain command buffer\n");
        // The job was not handed over, so both allocations are still owned here.
        free(job->request);
        free(job);
        return ZVAPI_ERR_NO_ENTRY;
    }
    memset(cmd, 0, sizeof *cmd);
    cmd->app_id = 0;
    cmd->cmd_id = s.cmd_id;
    // From here the job belongs to the command; this function must not touch or free it after the
    // enqueue.
    cmd->payload = job;
    STUB_LOG("Enqueue the command into the command queue. \n");
    // Queued before the signal is set, so the woken task finds the command waiting.
    multi_app_enqueue_cmd_t1(cmd);
    multi_app_set_signal_t1();
    return 0;
}

// On demo task 0. The job's request copy goes here; the job with the
// command record.
int handle_request(ConnStub &s, stub_request_job *job, void (*stop_stub)(void)) {
    if (job == nullptr) return -1;
    switch (job->kind) {
        case STUB_REQ_FACTORY_RESET:
        case STUB_REQ_REBOOTSTRAP:
        case STUB_REQ_CLIENT_RESET:
            // Stopping writes a record for each listed instance, so the file is removed
            // afterwards; in the other order those writes would follow the removal. The file goes
            // even if the stub was not running.
            stop_stub();
            efs_unlink(s.file);
            break;
        case STUB_REQ_DELETE:
            // There is one cellular instance, so the request's ids are not consulted. An empty
            // list means there is nothing to delete.
            if (s.object == kCellObject) {
                if (s.list != nullptr) remove_instance(s, 0);
            } else if (job->handle == s.handle && job->request != nullptr &&
                       (job->request->obj_mask & ZVAPI_LWM2M_INSTANCE_ID_E) != 0) {
                remove_instance(s, job->request->instance_ID);
            }
            break;
        // Reboot, delete-all, sleep and wakeup leave the instances and the file as they are.
        default: break;
    }
    free(job->request);
    // Cleared because the job itself lives on until its command is released; a second free of the
    // copy is thereby harmless.
    job->request = nullptr;
    return 0;
}

}  // namespace

namespace lwm2m_stub {

// Turns text into a value for a cellular resource that may be set. A null result has two meanings,
// told apart by refused: 1 for a resource that is not settable, 0 for a value that could not be
// built. The caller turns these into -1 and -3.
zvapi_Net_LWM2M_Resource_Info_t *cell_con_value(uint16_t resource, const char *text, int32_t length, int *refused) {
    *refused = 0;
    switch (resource) {
        case 0: return resource_text(0, text, uint32_t(length));
        case 1:
        case 4:
        case 5: return resource_int(resource, int_or_zero(text, length));
        default:
            STUB_LOG("Set operation not allowed on resource\n");
            *refused = 1;
            return nullptr;
    }
}

// The APN counterpart of cell_con_value, with the same meaning of null and refused. Malformed
// input is treated by type: a bad number becomes 0 and unknown boolean text mostly false, but a
// bad link is refused.
zvapi_Net_LWM2M_Resource_Info_t *apn_info_value(uint16_t resource, const char *text, int32_t length, int *refused) {
    *refused = 0;
    switch (resource) {
        case 0:
        case 1:
        case 5:
        case 6:
        case 7: return resource_text(resource, text, uint32_t(length));
        case 2:
        case 3: return resource_bool(resource, text_to_bool(text, length));
        case 4:
        case 24: return resource_int(resource, int_or_zero(text, length));
        case 22: {
            uint32_t link = 0;
            if (text_to_link(text, length, &link)) return resource_link(resource, link);
            *refused = 1;
            return nullptr;
        }
        default:
            STUB_LOG("Set operation not allowed on resource\n");
            *refused = 1;
            return nullptr;
    }
}

// Drops what the stubs hold in memory without deregistering or writing to the files, so stored
// instances can be loaded again by the next start.
void forget_state() {
    forget_fota_state();
    forget_devcap_state();
    forget_swmgnt_state();
    for (ConnStub *s : {&g_cell, &g_apn}) {
        stub_persist_list_free(&s->list);
        s->handle = 0;
    }
}

}  // namespace lwm2m_stub

extern "C" {

// ---- cellular network connectivity ----------------------------------------------

void cell_con_init_v2(void) {
    start(g_cell, "cellular connectivity nw app already running.\n", "cellular connectivity nw app started\n ");
}
int cell_con_create_instance_v2(void) { return create(g_cell, 0); }
int cell_con_delete_instance_v2(void) { return remove_instance(g_cell, 0); }
int cell_con_get_v2(zvapi_Net_LWM2M_Id_Info_v2_t *entry) {
    return get(g_cell, entry, "LWM2M_LOG : Get failed for cell nw conn!\n");
}

// Results below zero from here: -1 for not started or a refused resource, -2 for missing text, -3
// when memory structures could not be built. Otherwise the client's result is returned.
int cell_con_set_v2(uint16_t resource, const char *text, int32_t length) {
    if (const int rc = set_checks(g_cell, text, length); rc != 0) return rc;
    int refused = 0;
    zvapi_Net_LWM2M_Resource_Info_t *value = lwm2m_stub::cell_con_value(resource, text, length, &refused);
    if (refused != 0) return -1;
    if (value == nullptr) return -3;
    return set_value(g_cell, 0, value);
}

void cell_con_app_deregister_v2(void) { stop(g_cell, "LWM2M_LOG : cell nw conn handler is not valid \n"); }
int store_cell_nw_list_persistent_info(uint16_t instance, uint8_t valid) { return store(g_cell, instance, valid); }
int load_cell_nw_list_persistent_info(std_obj_id_node **head) { return load(head, g_cell.file); }

// Registered with the client by start, which passes a null user pointer; that is why the last
// parameter is unused.
int32_t cell_con_object_callback(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Server_Request_t *request,
                                 void *) {
    return queue_request(g_cell, handle, request);
}
// Passes the deregister function along so that reset requests can stop this stub.
int cell_con_handle_request_v2(stub_request_job *job) { return handle_request(g_cell, job, cell_con_app_deregister_v2); }

// ---- APN connection profiles -------------------------------------------------------

void apn_info_init_v2(void) {
    start(g_apn, "APN connection profile app already running.\n", "APN connection profile app started\n ");
}
int apn_info_create_instance_v2(uint16_t instance) { return create(g_apn, instance); }
int apn_info_delete_instance_v2(uint16_t instance) { return remove_instance(g_apn, instance); }
int apn_info_get_v2(zvapi_Net_LWM2M_Id_Info_v2_t *entry) {
    return get(g_apn, entry, "LWM2M_LOG : Get failed for APN info profile!\n");
}

// The instance is not compared with the list; whether it exists is left to the client.
int apn_info_set_v2(uint16_t instance, uint16_t resource, const char *text, int32_t length) {
    if (const int rc = set_checks(g_apn, text, length); rc != 0) return rc;
    int refused = 0;
    zvapi_Net_LWM2M_Resource_Info_t *value = lwm2m_stub::apn_info_value(resource, text, length, &refused);
    if (refused != 0) return -1;
    if (value == nullptr) return -3;
    return set_value(g_apn, instance, value);
}

void apn_info_app_deregister_v2(void) { stop(g_apn, "LWM2M_LOG : apn info handler is not valid \n"); }
int store_apn_list_persistent_info(uint16_t instance, uint8_t valid) { return store(g_apn, instance, valid); }
int load_apn_list_persistent_info(std_obj_id_node **head) { return load(head, g_apn.file); }

int32_t apn_info_object_callback(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Server_Request_t *request,
                                 void *) {
    return queue_request(g_apn, handle, request);
}
int apn_info_handle_request_v2(stub_request_job *job) { return handle_request(g_apn, job, apn_info_app_deregister_v2); }

// Copies ids in list order and returns how many were written, not how many exist: with 5 listed
// and max 3 the result is 3.
size_t apn_info_list_ids(uint16_t *ids, size_t max) {
    size_t n = 0;
    for (const std_obj_id_node *node = g_apn.list; node != nullptr && n < max; node = node->next) ids[n++] = node->id;
    return n;
}

}  // extern "C"
