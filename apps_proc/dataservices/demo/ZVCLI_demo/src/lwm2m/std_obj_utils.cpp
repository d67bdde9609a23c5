// The stub applications' shared records, lists and parser.
#include "std_obj_utils.h"

#include <string.h>

#include "lwm2m_data.h"
#include "zvcli.h"

namespace {

constexpr size_t kShownText = 128;  // the shown text and its terminator

void print_resource(const zvapi_Net_LWM2M_Resource_Info_t &r) {
    const int id = r.resource_ID;
    switch (r.type) {
        case LWM2M_TYPE_STRING: {
            // The array starts zeroed and at most 127 bytes are copied, so the text ends in a zero
            // even though the record carries a length and need not be terminated. A 200-byte value
            // shows its first 127 bytes.
            char text[kShownText] = {};
            const uint32_t n = r.value.value.buffer.length;
            if (r.value.value.buffer.data != nullptr && n != 0)
                memcpy(text, r.value.value.buffer.data, n < kShownText - 1 ? n : kShownText - 1);
            zvcli_printf(nullptr, "Resource ID : %d,  Value : %s\n", id, text);
            break;
        }
        case LWM2M_TYPE_INTEGER:
            zvcli_printf(nullptr, "Resource ID : %d,  Value : %lld\n", id, static_cast<long long>(r.value.value.integer));
            break;
        case LWM2M_TYPE_FLOAT: zvcli_printf(nullptr, "Resource ID : %d,  Value : %f\n", id, r.value.value.real); break;
        case LWM2M_TYPE_BOOLEAN: zvcli_printf(nullptr, "Resource ID : %d,  Value : %d\n", id, r.value.value.boolean ? 1 : 0); break;
        case LWM2M_TYPE_MULTIPLE_RESOURCE:
            // A null array prints nothing, whatever the count says.
            for (uint32_t k = 0; k < r.value.value.children.count && r.value.value.children.array != nullptr; ++k) {
                const lwm2m_data_t &e = r.value.value.children.array[k];
                // A link packs two 16-bit numbers, the upper half printed first: 0x00010002 shows
                // as [1 -> 2]. An element of another type gets its own "not supported" line, which
                // names the type of the container and not that of the element.
                if (e.type == LWM2M_TYPE_OBJECT_LINK)
                    zvcli_printf(nullptr, "Resource ID : %d,  Value : [%d -> %d]\n", id, int(e.value.objlink >> 16),
                                 int(e.value.objlink & 0xFFFFu));
                else
                    zvcli_printf(nullptr, "Resource ID : %d type(%d) not supported in test application(TO BE DONE)!\n", id,
                                 int(LWM2M_TYPE_MULTIPLE_RESOURCE));
            }
            break;
        default:
            zvcli_printf(nullptr, "Resource ID : %d type(%d) not supported in test application(TO BE DONE)!\n", id, int(r.type));
            break;
    }
}

}  // namespace

extern "C" {

void std_obj_utils_free_id_list(zvapi_Net_LWM2M_Id_Info_v2_t *entry) {
    while (entry != nullptr) {
        // The successor is read before the entry is freed, since the entry may not be touched
        // afterwards.
        zvapi_Net_LWM2M_Id_Info_v2_t *next = entry->next;
        lwm2m_free(entry);
        entry = next;
    }
}

// Takes the whole chain, not a single record: each value is cleared while its record still exists,
// then the record goes. Null is an empty chain.
void std_obj_utils_free_resources(zvapi_Net_LWM2M_Resource_Info_t *resource) {
    while (resource != nullptr) {
        zvapi_Net_LWM2M_Resource_Info_t *next = resource->next;
        // The buffer-carrying types are those of the record's own type.
        resource->value.type = resource->type;
        lwm2m_data_clear(&resource->value);
        lwm2m_free(resource);
        resource = next;
    }
}

// Also known as std_obj_utils_free_resource_data.
int std_obj_utils_free_instance(zvapi_Net_LWM2M_Instance_Info_v2_t *instance) {
    if (instance == nullptr) return -1;
    // The resources hang from the instance and go first; freeing the instance before them would
    // lose the only pointer to the chain.
    std_obj_utils_free_resources(instance->resource_info);
    // Only this instance is freed and its next link is not followed, which is why the caller has
    // to read that link beforehand.
    lwm2m_free(instance);
    return 0;
}

// Frees from the leaves up: the resources of an instance, the instance, and last the object
// record. After 0 no pointer into the tree may be used; -1 means there was nothing to free.
int std_obj_utils_free_data(zvapi_Net_LWM2M_Object_Info_v2_t *data) {
    if (data == nullptr) return -1;
    // A get answers every instance asked for, each its own record.
    for (zvapi_Net_LWM2M_Instance_Info_v2_t *i = data->instance_info; i != nullptr;) {
        zvapi_Net_LWM2M_Instance_Info_v2_t *next = i->next;
        std_obj_utils_free_instance(i);
        i = next;
    }
    lwm2m_free(data);
    return 0;
}

void std_obj_utils_print_data(const zvapi_Net_LWM2M_Object_Info_v2_t *data) {
    if (data == nullptr) return;
    zvcli_printf(nullptr, "############# Object Information : %d ################\n", int(data->object_ID));
    zvcli_printf(nullptr, "Object Instances : %d ################\n", int(data->no_instances));
    // The walk follows the links and not no_instances, which is only printed, so a wrong count
    // cannot lead it past the end of the list.
    for (const zvapi_Net_LWM2M_Instance_Info_v2_t *i = data->instance_info; i != nullptr; i = i->next)
        for (const zvapi_Net_LWM2M_Resource_Info_t *r = i->resource_info; r != nullptr; r = r->next) print_resource(*r);
}

}  // extern "C"
