// The extensible-object model, written once for both generations: the two
// objects, their instance slots, the value store of the multiple resources
// and the sorted lists. A generation (Gen1, Gen2 in ext_object_gen.h) gives
// the record types, the widths and the ids.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "demo_utils.h"
#include "ext_object_test_app.h"
#include "lwm2m_data.h"
#include "zvapi_lwm2m.h"
#include "zvcli.h"
#include "zvrt.h"

namespace ext_object {

constexpr uint32_t kLog = 4;
constexpr uint32_t kApps = 2;
constexpr uint16_t kWholeResource = 65529;  // resource instance id of a whole-resource write

// Resource instances of the multiple resources.
struct ext_int_res_inst {
    ext_int_res_inst *next;
    uint16_t id;
    uint16_t value;
};
struct ext_str_res_inst {
    ext_str_res_inst *next;
    uint16_t id;
    char value[256];
};
// One instance's resource instances.
template <typename V>
struct ext_multi_res_entry {
    ext_multi_res_entry *next;
    uint16_t id;
    V *values;
};

// Sorted-list family: every record begins with its next link and its id.
inline uint16_t id_of(const zvapi_Net_LWM2M_Object_Info_t *e) { return e->object_ID; }
inline uint16_t id_of(const zvapi_Net_LWM2M_Object_Info_v2_t *e) { return e->object_ID; }
inline uint16_t id_of(const zvapi_Net_LWM2M_Instance_Info_t *e) { return e->instance_ID; }
inline uint16_t id_of(const zvapi_Net_LWM2M_Instance_Info_v2_t *e) { return e->instance_ID; }
inline uint16_t id_of(const zvapi_Net_LWM2M_Resource_Info_t *e) { return e->resource_ID; }
template <typename T>
inline uint16_t id_of(const T *e) {
    return e->id;
}

template <typename T>
T *ext_list_add(T *head, T *entry) {
    if (head == nullptr) return entry;
    if (id_of(head) == id_of(entry)) {
        entry->next = head->next;
        head->next = entry;
        return head;
    }
    if (id_of(head) > id_of(entry)) {
        entry->next = head;
        return entry;
    }
    T *at = head;
    while (at->next != nullptr && id_of(at->next) < id_of(entry)) at = at->next;
    entry->next = at->next;
    at->next = entry;
    return head;
}

template <typename T>
T *ext_list_remove(T *head, uint16_t id, T **removed) {
    if (removed != nullptr) *removed = nullptr;
    if (head == nullptr) return nullptr;
    if (id_of(head) == id) {
        if (removed != nullptr) *removed = head;
        T *next = head->next;
        head->next = nullptr;
        return next;
    }
    for (T *at = head; at->next != nullptr; at = at->next) {
        if (id_of(at->next) == id) {
            T *gone = at->next;
            at->next = gone->next;
            gone->next = nullptr;
            if (removed != nullptr) *removed = gone;
            break;
        }
    }
    return head;
}

template <typename T>
T *ext_list_find(T *head, uint16_t id) {
    while (head != nullptr && id_of(head) < id) head = head->next;
    return head != nullptr && id_of(head) == id ? head : nullptr;
}

template <typename T>
void ext_list_free(T *head) {
    while (head != nullptr) {
        T *next = head->next;
        free(head);
        head = next;
    }
}

template <typename T>
uint32_t ext_list_length(const T *head) {
    uint32_t n = 0;
    for (; head != nullptr; head = head->next) ++n;
    return n;
}

// The value store.
int ext_set_int_res_inst(ext_int_res_inst **head, uint16_t id, uint16_t value);
int ext_set_str_res_inst(ext_str_res_inst **head, uint16_t id, const char *text);
int ext_delete_resource_inst_val(ext_int_res_inst **head, uint16_t id);
int ext_delete_string_resource_inst_val(ext_str_res_inst **head, uint16_t id);
// A copy of a value list (nullptr and false when memory is short).
bool ext_copy_values(const ext_int_res_inst *from, ext_int_res_inst **to);
bool ext_copy_values(const ext_str_res_inst *from, ext_str_res_inst **to);

void ext_free_resources(zvapi_Net_LWM2M_Resource_Info_t *resources);

// One value line's readable form for the console.
enum class ResType : uint8_t { Integer, String, Float, Boolean, Opaque, Multiple };
struct ResSpec {
    uint16_t n;  // resource number of the first generation
    ResType type;
    const char *ops;  // "R", "R/W", "E"
};
extern const ResSpec kGenericRes[10];
extern const ResSpec kPresenceRes[7];

// The application interface calls the demo makes (tests put recorders in
// their place).
struct ext_lwm2m_calls {
    zvapi_Status_t (*register_app_cb)(zvapi_Net_LWM2M_App_Handle_t *, void *, zvapi_Net_LWM2M_App_CB_t);
    zvapi_Status_t (*deregister_app)(zvapi_Net_LWM2M_App_Handle_t);
    zvapi_Status_t (*create_instance)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_t *);
    zvapi_Status_t (*create_instance_v2)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_v2_t *);
    zvapi_Status_t (*delete_instance)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Obj_Info_t *);
    zvapi_Status_t (*delete_instance_v2)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Obj_Info_v2_t *);
    zvapi_Status_t (*set)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_t *);
    zvapi_Status_t (*set_v2)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_v2_t *);
    zvapi_Status_t (*get)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Obj_Info_t *,
                          zvapi_Net_LWM2M_Object_Info_t **);
    zvapi_Status_t (*get_v2)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Obj_Info_v2_t *,
                             zvapi_Net_LWM2M_Object_Info_v2_t **);
    void (*free_info)(zvapi_Net_LWM2M_Object_Info_t *);
    void (*free_info_v2)(zvapi_Net_LWM2M_Object_Info_v2_t *);
    zvapi_Status_t (*set_lifetime)(zvapi_Net_LWM2M_App_Handle_t, const char *, uint32_t);
    zvapi_Status_t (*get_lifetime)(zvapi_Net_LWM2M_App_Handle_t, const char *, uint32_t *);
    zvapi_Status_t (*config_client)(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Config_Data_t *);
};
const ext_lwm2m_calls &calls();
// Null: the interface's own calls.
void use_calls(const ext_lwm2m_calls *table);

// The model lock of one application, taken by the console's direct rows
// and by the application's task. Created on first use.
class ModelLock {
public:
    explicit ModelLock(zvrt_mutex &m) : m_(m) { zvrt_mutex_lock(&m_); }
    ~ModelLock() { zvrt_mutex_unlock(&m_); }
    ModelLock(const ModelLock &) = delete;
    ModelLock &operator=(const ModelLock &) = delete;

private:
    zvrt_mutex &m_;
};

}  // namespace ext_object
