// The client's answers to applications' reads and writes of standard
// values (lwm2m_get_object_info, lwm2m_set_object_info). An object that
// offers value operations serves single resources through them; the Device
// object takes an application's values through its own update (identity
// texts, links to application instances); any other object is read and
// written through its read and write operations.
#include <cstring>

#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_device_object.h"
#include "lwm2m_list.h"
#include "lwm2m_log.h"
#include "zvapi_lwm2m.h"

namespace {

constexpr uint16_t kDeviceObject = 3;
constexpr uint8_t kContent = 0x45;   // 2.05
constexpr uint8_t kChanged = 0x44;   // 2.04

// An object of the client's context, or null.
lwm2m_object_t *context_object(uint16_t object_id) {
    lwm2m_context_t *c = lwm2m_client_app()->context;
    return c != nullptr ? reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, object_id)) : nullptr;
}

template <typename T> T *zeroed() { return static_cast<T *>(lwm2m_calloc(1, sizeof(T))); }

// The values of one instance: one resource through the object's value
// operation, else the requested resource or every resource through its
// read. count and data as the read leaves them; false when refused.
bool read_values(lwm2m_object_t *o, uint16_t iid, const zvapi_Net_LWM2M_Id_Info_v2_t &entry, int &count,
                 lwm2m_data_t *&data) {
    const bool one = (entry.id_set & ZVAPI_LWM2M_RESOURCE_ID_E) != 0;
    if (one) {
        data = lwm2m_data_new(1);
        if (data == nullptr) {
            LWM2M_LOG_ERROR("memory allocation failed");
            return false;
        }
        data->id = entry.resource_ID;
        count = 1;
        LWM2M_LOG_INFO("Resource id, Resource id is %d", int(entry.resource_ID));
    }
    if (one && o->get_value_op != nullptr) return o->get_value_op(iid, data, o) == kContent;
    return o->read_op != nullptr && o->read_op(iid, &count, &data, o) == kContent;
}

}  // namespace

extern "C" {

int lwm2m_get_object_info(const zvapi_Net_LWM2M_Id_Info_v2_t *entry, zvapi_Net_LWM2M_Object_Info_v2_t **info) {
    if (entry == nullptr || info == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    LWM2M_LOG_INFO("lwm2m get object id set enum  value %d", int(entry->id_set));
    auto *obj = zeroed<zvapi_Net_LWM2M_Object_Info_v2_t>();
    if (obj == nullptr) {
        LWM2M_LOG_ERROR("memory allocation failed");
        return ZVAPI_ERR_NO_MEMORY;
    }
    // Nothing asked: an empty record.
    if (entry->id_set == 0) {
        *info = obj;
        return 0;
    }
    lwm2m_object_t *o = (entry->id_set & ZVAPI_LWM2M_OBJECT_ID_E) ? context_object(entry->object_ID) : nullptr;
    if (o == nullptr) {
        if (entry->id_set & ZVAPI_LWM2M_OBJECT_ID_E) LWM2M_LOG_ERROR("OBJECT ID IS NOT EXISTS");
        lwm2m_free(obj);
        return ZVAPI_ERROR;
    }
    LWM2M_LOG_INFO("object id set , object id is %d", int(entry->object_ID));
    const uint16_t iid = (entry->id_set & ZVAPI_LWM2M_INSTANCE_ID_E) ? entry->instance_ID : 0;
    int count = 0;
    lwm2m_data_t *data = nullptr;
    auto *inst = zeroed<zvapi_Net_LWM2M_Instance_Info_v2_t>();
    if (inst == nullptr || !read_values(o, iid, *entry, count, data)) {
        lwm2m_data_free(count, data);
        lwm2m_free(inst);
        lwm2m_free(obj);
        return inst == nullptr ? ZVAPI_ERR_NO_MEMORY : ZVAPI_ERROR;
    }
    obj->object_ID = entry->object_ID;
    obj->no_instances = 1;
    obj->instance_info = inst;
    inst->instance_ID = iid;
    zvapi_Net_LWM2M_Resource_Info_t **tail = &inst->resource_info;
    for (int i = 0; i < count; ++i) {
        auto *r = zeroed<zvapi_Net_LWM2M_Resource_Info_t>();
        if (r == nullptr) {
            LWM2M_LOG_ERROR("MALLOC FAILURE ");
            lwm2m_data_free(count, data);
            zvapi_Net_LWM2M_Free_Object_Info_v2(obj);
            return ZVAPI_ERR_NO_MEMORY;
        }
        r->resource_ID = data[i].id;
        r->type = data[i].type;
        r->value = data[i];           // the tree takes over the value's buffers
        data[i] = lwm2m_data_t{};
        *tail = r;
        tail = &r->next;
        ++inst->no_resources;
    }
    lwm2m_data_free(count, data);
    *info = obj;
    return 0;
}

int lwm2m_set_object_info(const zvapi_Net_LWM2M_Object_Info_v2_t *info, uint16_t object_id) {
    if (info == nullptr || info->instance_info == nullptr || info->instance_info->resource_info == nullptr) {
        LWM2M_LOG_ERROR("passed arguments are null ");
        return ZVAPI_ERR_INVALID_PARAM;
    }
    lwm2m_object_t *o = context_object(object_id);
    if (o == nullptr) return ZVAPI_ERR_NO_ENTRY;
    const uint16_t iid = info->instance_info->instance_ID;
    const zvapi_Net_LWM2M_Resource_Info_t *r = info->instance_info->resource_info;
    lwm2m_data_t d = r->value;
    d.type = r->type;
    d.id = r->resource_ID;
    if (object_id == kDeviceObject) {
        if (d.type != LWM2M_TYPE_MULTIPLE_RESOURCE) return prv_update_value(o, &d) == 1 ? 0 : ZVAPI_ERROR;
        for (uint32_t i = 0; i < d.value.children.count; ++i) {
            lwm2m_data_t link = d.value.children.array[i];
            link.id = d.id;
            if (prv_update_value(o, &link) != 1) return ZVAPI_ERROR;
        }
        return 0;
    }
    if (o->set_value_op != nullptr) return o->set_value_op(iid, &d, o) == 1 ? 0 : ZVAPI_ERROR;
    if (o->write_op == nullptr) {
        LWM2M_LOG_ERROR("Function to get the value is not registered");
        return ZVAPI_ERR_NO_ENTRY;
    }
    return o->write_op(iid, 1, &d, o) == kChanged ? 0 : ZVAPI_ERROR;
}

}  // extern "C"
