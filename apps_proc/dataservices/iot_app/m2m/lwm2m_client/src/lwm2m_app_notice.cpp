// Observe notices to the applications and changed-value reports of the
// objects whose work belongs to applications.
#include "lwm2m_app_notice.h"

#include <cstring>

#include "lwm2m_client_app.h"
#include "lwm2m_objects.h"
#include "lwm2m_uri.h"

namespace lwm2m_app_notice {

// Tells applications about a request on one resource and reports changed resources to observers.
// ask builds an object, instance and resource record out of linked locals, which hold only during
// the call, and turns the applications' result into an Answer: positive is taken, zero refused,
// negative unheard. notify takes the same path but drops the answer, while changed goes to the
// observers by URI and text_of copies a received text out.
Answer ask(uint16_t object_id, uint16_t instance_id, const Notice &notice) {
    zvapi_Net_LWM2M_Resource_Info_t resource{};
    zvapi_Net_LWM2M_Instance_Info_v2_t instance{};
    zvapi_Net_LWM2M_Object_Info_v2_t object{};
    object.object_ID = object_id;
    object.no_instances = 1;
    object.instance_info = &instance;
    instance.instance_ID = instance_id;
    instance.no_resources = 1;
    instance.resource_info = &resource;
    resource.resource_ID = notice.resource_id;
    resource.value.id = notice.resource_id;
    // The value is lent for the call: the interface copies it for every
    // application it reaches.
    const lwm2m_data_t *v = notice.value;
    const bool buffer = v != nullptr && (v->type == LWM2M_TYPE_STRING || v->type == LWM2M_TYPE_OPAQUE);
    if (v != nullptr) {
        resource.type = v->type;
        resource.value = *v;
        // Set again because copying the whole value has just overwritten it.
        resource.value.id = notice.resource_id;
        // The children are not lent: a multiple resource reaches the applications with its type
        // and id only.
        if (v->type == LWM2M_TYPE_MULTIPLE_RESOURCE) resource.value.value.children = {0, nullptr};
    }
    if (notice.block) {
        const lwm2m_request_call_t *call = lwm2m_request_call();
        resource.block.more = call->block1_more;
        resource.block.num = call->block1_num;
        resource.block.size = call->block1_size;
        resource.block.offset = call->block1_offset;
        // Counts the bytes up to the end of this block: offset 512 with 256 bytes gives 768. Only
        // string and opaque values have a length to add.
        resource.block.total = call->block1_offset + (buffer ? v->value.buffer.length : 0);
    }
    const int answer = lwm2m_app_observe_answer(LWM2M_NOTIFY_OBSERVE, object_id, instance_id, notice.resource_id, &object);
    return answer > 0 ? Answer::kTaken : answer == 0 ? Answer::kRefused : Answer::kUnheard;
}

// The result does not depend on the applications: it is true even when they refused or none
// observes the resource.
bool notify(uint16_t object_id, uint16_t instance_id, const Notice &notice) {
    ask(object_id, instance_id, notice);
    return true;
}

void changed(uint16_t object_id, uint16_t instance_id, uint16_t resource_id) {
    lwm2m_uri_t uri{};
    uri.flag = LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE;
    uri.objectId = object_id;
    uri.instanceId = instance_id;
    uri.resourceId = resource_id;
    lwm2m_resource_changed(&uri);
}

bool text_of(const lwm2m_data_t &d, char *out, size_t size) {
    if (d.type != LWM2M_TYPE_STRING && d.type != LWM2M_TYPE_OPAQUE) return false;
    const size_t n = d.value.buffer.length;
    // One byte is reserved for the terminator, so a size of 8 takes at most 7 characters. On
    // refusal out is left untouched.
    if (size == 0 || n >= size || (n > 0 && d.value.buffer.data == nullptr)) return false;
    if (n > 0) std::memcpy(out, d.value.buffer.data, n);
    // Clears the whole rest of the buffer, at least one byte, which also terminates the text.
    std::memset(out + n, 0, size - n);
    return true;
}

}  // namespace lwm2m_app_notice
