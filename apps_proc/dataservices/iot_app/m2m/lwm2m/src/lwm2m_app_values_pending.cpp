// PENDING: the client's own answers to applications' reads and writes of
// standard values are not built yet. This stand-in reads and writes
// through the objects' own operations (the Device object's application
// values through its update). The client's standard-objects issue
// replaces this file.
#include <cstring>

#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_device_object.h"
#include "lwm2m_list.h"
#include "zvapi_lwm2m.h"

namespace {

// An object of the client's context, or null.
lwm2m_object_t *context_object(uint16_t object_id) {
    lwm2m_context_t *c = lwm2m_client_app()->context;
    return c != nullptr ? reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, object_id)) : nullptr;
}

}  // namespace

extern "C" {

int lwm2m_get_object_info(const zvapi_Net_LWM2M_Id_Info_v2_t *entry, zvapi_Net_LWM2M_Object_Info_v2_t **info) {
    if (entry == nullptr || info == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    lwm2m_object_t *o = context_object(entry->object_ID);
    if (o == nullptr || o->read_op == nullptr) return ZVAPI_ERR_NO_ENTRY;
    const uint16_t iid = (entry->id_set & ZVAPI_LWM2M_INSTANCE_ID_E) ? entry->instance_ID : 0;
    int count = 0;
    lwm2m_data_t *data = nullptr;
    if (entry->id_set & ZVAPI_LWM2M_RESOURCE_ID_E) {
        data = lwm2m_data_new(1);
        if (data == nullptr) return ZVAPI_ERR_NO_MEMORY;
        data->id = entry->resource_ID;
        count = 1;
    }
    if (o->read_op(iid, &count, &data, o) != 0x45) {
        lwm2m_data_free(count, data);
        return ZVAPI_ERR_NO_ENTRY;
    }
    auto *obj = static_cast<zvapi_Net_LWM2M_Object_Info_v2_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Object_Info_v2_t)));
    auto *inst = static_cast<zvapi_Net_LWM2M_Instance_Info_v2_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Instance_Info_v2_t)));
    if (obj == nullptr || inst == nullptr) {
        lwm2m_free(obj);
        lwm2m_free(inst);
        lwm2m_data_free(count, data);
        return ZVAPI_ERR_NO_MEMORY;
    }
    obj->object_ID = entry->object_ID;
    obj->no_instances = 1;
    obj->instance_info = inst;
    inst->instance_ID = iid;
    zvapi_Net_LWM2M_Resource_Info_t **tail = &inst->resource_info;
    for (int i = 0; i < count; ++i) {
        auto *r = static_cast<zvapi_Net_LWM2M_Resource_Info_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Resource_Info_t)));
        if (r == nullptr) break;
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
    if (info == nullptr || info->instance_info == nullptr || info->instance_info->resource_info == nullptr)
        return ZVAPI_ERR_INVALID_PARAM;
    lwm2m_object_t *o = context_object(object_id);
    if (o == nullptr || o->write_op == nullptr) return ZVAPI_ERR_NO_ENTRY;
    const zvapi_Net_LWM2M_Resource_Info_t *r = info->instance_info->resource_info;
    lwm2m_data_t d = r->value;
    d.type = r->type;
    d.id = r->resource_ID;
    // The Device object takes an application's values through its own
    // update (identity texts, links to application instances).
    if (object_id == 3) {
        if (d.type != LWM2M_TYPE_MULTIPLE_RESOURCE) return prv_update_value(o, &d) == 1 ? 0 : ZVAPI_ERROR;
        for (uint32_t i = 0; i < d.value.children.count; ++i) {
            lwm2m_data_t link = d.value.children.array[i];
            link.id = d.id;
            if (prv_update_value(o, &link) != 1) return ZVAPI_ERROR;
        }
        return 0;
    }
    // An object with a set value (the firmware update object's State and
    // Update Result) takes an application's value through it.
    if (object_id == 5 && o->set_value_op != nullptr)
        return o->set_value_op(info->instance_info->instance_ID, &d, o) == 1 ? 0 : ZVAPI_ERROR;
    return o->write_op(info->instance_info->instance_ID, 1, &d, o) == 0x44 ? 0 : ZVAPI_ERROR;
}

}  // extern "C"
