// Observe notices to the applications and changed-value reports of the
// objects whose work belongs to applications.
#include "lwm2m_app_notice.h"

#include <cstring>

#include "lwm2m_client_app.h"
#include "lwm2m_objects.h"
#include "lwm2m_uri.h"

namespace lwm2m_app_notice {

// Wraps one resource value in a tree of one object, one instance and one resource, and passes it
// to the application observe call. Returns false only when an allocation fails, and then nothing
// is sent; true does not tell whether an application took the notice.
bool notify(uint16_t object_id, uint16_t instance_id, const Notice &notice) {
    auto *object = static_cast<lwm2m_object_info *>(lwm2m_calloc(1, sizeof(lwm2m_object_info)));
    auto *instance = static_cast<lwm2m_instance_info *>(lwm2m_calloc(1, sizeof(lwm2m_instance_info)));
    auto *resource = static_cast<lwm2m_resource_info *>(lwm2m_calloc(1, sizeof(lwm2m_resource_info)));
    uint8_t *copy = nullptr;
    const lwm2m_data_t *v = notice.value;
    const bool buffer = v != nullptr && (v->type == LWM2M_TYPE_STRING || v->type == LWM2M_TYPE_OPAQUE);
    // Empty text or opaque data needs no copy, so a null copy counts as a failure only when the
    // length is above zero.
    if (buffer && v->value.buffer.length > 0) copy = static_cast<uint8_t *>(lwm2m_malloc(v->value.buffer.length));
    const bool ok = object != nullptr && instance != nullptr && resource != nullptr &&
                    (!buffer || v->value.buffer.length == 0 || copy != nullptr);
    if (ok) {
        object->object_ID = object_id;
        object->no_instances = 1;
        object->id_info = instance;
        instance->instance_ID = instance_id;
        instance->no_resources = 1;
        instance->resource_info = resource;
        resource->resource_ID = notice.resource_id;
        // Without a value the resource keeps the zeroed type and value from its allocation, and
        // the notice carries just the ids.
        if (v != nullptr) {
            resource->type = v->type;
            if (buffer) {
                if (copy != nullptr) std::memcpy(copy, v->value.buffer.data, v->value.buffer.length);
                resource->value.asBuffer.length = v->value.buffer.length;
                resource->value.asBuffer.buffer = copy;
            } else if (v->type == LWM2M_TYPE_BOOLEAN) {
                resource->value.asBoolean = v->value.boolean;
            } else if (v->type == LWM2M_TYPE_INTEGER) {
                resource->value.asInteger = v->value.integer;
            } else if (v->type == LWM2M_TYPE_OBJECT_LINK) {
                resource->value.asObjLink = v->value.objlink;
            }
        }
        if (notice.block) {
            const lwm2m_request_call_t *call = lwm2m_request_call();
            resource->block.more = call->block1_more;
            resource->block.num = call->block1_num;
            resource->block.size = call->block1_size;
            resource->block.offset = call->block1_offset;
            // The total counts the bytes up to the end of this block, not the size of the whole
            // transfer: offset 1024 with 512 bytes gives 1536. A value that is not a buffer adds
            // nothing.
            resource->block.total = call->block1_offset + (v != nullptr && buffer ? v->value.buffer.length : 0);
        }
        lwm2m_notify_app_observe(LWM2M_NOTIFY_OBSERVE, object_id, instance_id, notice.resource_id, object);
    }
    // This function keeps ownership of the tree and the copied bytes on both paths, so pointers
    // into them are dead once it returns.
    lwm2m_free(copy);
    lwm2m_free(resource);
    lwm2m_free(instance);
    lwm2m_free(object);
    return ok;
}

void changed(uint16_t object_id, uint16_t instance_id, uint16_t resource_id) {
    lwm2m_uri_t uri{};
    // Zero is a valid id, so the flags, not the numbers, mark which parts of the uri are set.
    uri.flag = LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE;
    uri.objectId = object_id;
    uri.instanceId = instance_id;
    uri.resourceId = resource_id;
    lwm2m_resource_changed(&uri);
}

// Copies text or opaque bytes out as a terminated string. On false, out is left untouched.
bool text_of(const lwm2m_data_t &d, char *out, size_t size) {
    if (d.type != LWM2M_TYPE_STRING && d.type != LWM2M_TYPE_OPAQUE) return false;
    const size_t n = d.value.buffer.length;
    // Text that does not fit with its terminator is refused, not cut: a size of 8 takes at most 7
    // bytes.
    if (size == 0 || n >= size || (n > 0 && d.value.buffer.data == nullptr)) return false;
    if (n > 0) std::memcpy(out, d.value.buffer.data, n);
    // Since n is below size, at least one zero is written, and no old bytes stay behind the text.
    std::memset(out + n, 0, size - n);
    return true;
}

}  // namespace lwm2m_app_notice
