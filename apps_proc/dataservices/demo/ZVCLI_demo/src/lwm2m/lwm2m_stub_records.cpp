// The stub applications' log line and value records.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "blv_print.h"
#include "lwm2m_data.h"
#include "lwm2m_stub_internal.h"
#include "std_obj_utils.h"

namespace lwm2m_stub {

// Writes the stub applications' log lines and builds the heap records they hand to the application
// interface. The resource_* builders start from one zeroed record and fill in a single value, and
// object_of() links such records under one instance of one object. Null from a builder means
// memory ran out, and object_of() accepts such nulls in its list, so callers can build a whole
// list first and check once. Ownership moves with the records: object_of() takes the resources
// over whether it succeeds or not.
void log(Tag tag, const char *function, int line, const char *format, ...) {
    if (blv_debug_level_get(BLV_LOG_OMADM) == 0) return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    // A longer message is cut to 255 characters plus the terminator.
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const uint32_t ms = get_uptime_msecs();
    const char *name = tag == Tag::Info ? "INFO" : tag == Tag::Debug ? "DEBUG" : "ERROR";
    // The uptime is split into seconds and milliseconds: 12045 ms prints as 12.045.
    blv_printf("[%u.%03u][%s] [LWM2M APPS %s] (%s/%03d): %s\n\r", unsigned(ms / 1000), unsigned(ms % 1000),
               blv_log_module_names[BLV_LOG_OMADM], name, function, line, text);
}

namespace {

// Id and type are stored twice, in the record and in its value, and the two copies must agree. The
// zeroed allocation leaves the next pointer and the value empty.
zvapi_Net_LWM2M_Resource_Info_t *resource(uint16_t id, uint8_t type) {
    auto *r = static_cast<zvapi_Net_LWM2M_Resource_Info_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Resource_Info_t)));
    if (r == nullptr) return nullptr;
    r->resource_ID = id;
    r->type = type;
    r->value.type = type;
    r->value.id = id;
    return r;
}

}  // namespace

zvapi_Net_LWM2M_Resource_Info_t *resource_int(uint16_t id, int64_t value) {
    zvapi_Net_LWM2M_Resource_Info_t *r = resource(id, LWM2M_TYPE_INTEGER);
    if (r != nullptr) r->value.value.integer = value;
    return r;
}

zvapi_Net_LWM2M_Resource_Info_t *resource_bool(uint16_t id, bool value) {
    zvapi_Net_LWM2M_Resource_Info_t *r = resource(id, LWM2M_TYPE_BOOLEAN);
    if (r != nullptr) r->value.value.boolean = value ? 1 : 0;
    return r;
}

zvapi_Net_LWM2M_Resource_Info_t *resource_link(uint16_t id, uint32_t link) {
    zvapi_Net_LWM2M_Resource_Info_t *r = resource(id, LWM2M_TYPE_OBJECT_LINK);
    if (r != nullptr) r->value.value.objlink = link;
    return r;
}

zvapi_Net_LWM2M_Resource_Info_t *resource_text(uint16_t id, const char *text, uint32_t length) {
    zvapi_Net_LWM2M_Resource_Info_t *r = resource(id, LWM2M_TYPE_STRING);
    if (r == nullptr) return nullptr;
    // An empty text allocates nothing and keeps the null data pointer and zero length of the fresh
    // record, so text may be null when length is 0.
    if (length != 0) {
        auto *bytes = static_cast<uint8_t *>(lwm2m_malloc(length));
        if (bytes == nullptr) {
            // The record has no owner yet, so it is freed here before null is returned.
            lwm2m_free(r);
            return nullptr;
        }
        memcpy(bytes, text, length);
        r->value.value.buffer.data = bytes;
        r->value.value.buffer.length = length;
    }
    return r;
}

zvapi_Net_LWM2M_Object_Info_v2_t *object_of(uint16_t object, uint16_t instance,
                                            zvapi_Net_LWM2M_Resource_Info_t *const *resources, int count) {
    zvapi_Net_LWM2M_Resource_Info_t *head = nullptr;
    zvapi_Net_LWM2M_Resource_Info_t **tail = &head;
    bool complete = true;
    for (int i = 0; i < count; ++i) {
        // A null entry does not end the loop: the later records must still be linked, or the
        // release below would not reach them.
        if (resources[i] == nullptr) {
            complete = false;
            continue;
        }
        *tail = resources[i];
        // tail points at the link to fill next, at first head itself, so the first record needs no
        // special case.
        tail = &resources[i]->next;
    }
    auto *inst = complete ? static_cast<zvapi_Net_LWM2M_Instance_Info_v2_t *>(
                                lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Instance_Info_v2_t)))
                          : nullptr;
    auto *obj = inst != nullptr ? static_cast<zvapi_Net_LWM2M_Object_Info_v2_t *>(
                                      lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Object_Info_v2_t)))
                                : nullptr;
    // One exit serves a null entry, a failed instance and a failed object; in each case the linked
    // resources are released here and the caller must not touch them again.
    if (obj == nullptr) {
        lwm2m_free(inst);
        std_obj_utils_free_resources(head);
        return nullptr;
    }
    inst->instance_ID = instance;
    inst->no_resources = uint16_t(count);
    inst->resource_info = head;
    obj->object_ID = object;
    obj->no_instances = 1;
    obj->instance_info = inst;
    return obj;
}

}  // namespace lwm2m_stub
