// Records the observe notices handed to the application interface.
#include "lwm2m_app_observe_testing.h"

#include "zvapi_lwm2m.h"

// Copies each notice that comes through the engine's hook into a list which tests read back. A
// static object installs the recorder during static initialisation, so linking the code in is
// enough and no test has to set it up. The recorder flattens the first resource into a Notice,
// appends it, then runs the test's callback on the stored copy. forget() drops the list and the
// callback but leaves the hook installed.
extern "C" void (*lwm2m_app_observe_hook)(uint8_t flags, uint16_t object_id, uint16_t instance_id,
                                          uint16_t resource_id, const zvapi_Net_LWM2M_Object_Info_v2_t *info);

namespace lwm2m_app_observe_test {

namespace {
std::vector<Notice> g_notices;
std::function<void(const Notice &)> g_on_notice;

void record(uint8_t kind, uint16_t object_id, uint16_t instance_id, uint16_t resource_id,
            const zvapi_Net_LWM2M_Object_Info_v2_t *info) {
    Notice n{kind, object_id, instance_id, resource_id, false, 0, 0, 0, 0, {}, 0, 0, 0, 0};
    const zvapi_Net_LWM2M_Resource_Info_t *r =
        info != nullptr && info->instance_info != nullptr ? info->instance_info->resource_info : nullptr;
    // A null at any level of the chain leaves has_info false and the value fields zero.
    if (r != nullptr) {
        n.has_info = true;
        n.info_resource_id = r->resource_ID;
        n.type = r->type;
        const lwm2m_data_t &v = r->value;
        if (r->type == LWM2M_TYPE_STRING || r->type == LWM2M_TYPE_OPAQUE) {
            if (v.value.buffer.data != nullptr)
                n.bytes.assign(v.value.buffer.data, v.value.buffer.data + v.value.buffer.length);
        } else if (r->type == LWM2M_TYPE_BOOLEAN) {
            n.boolean = v.value.boolean;
        } else if (r->type == LWM2M_TYPE_OBJECT_LINK) {
            n.integer = v.value.objlink;
        } else {
            n.integer = v.value.integer;
        }
        n.more = r->block.more;
        n.num = r->block.num;
        n.size = r->block.size;
        n.offset = r->block.offset;
    }
    g_notices.push_back(n);
    // The callback gets a reference into the list, so it must not clear or extend the list while
    // still using the notice.
    if (g_on_notice) g_on_notice(g_notices.back());
}

struct HookUp {
    HookUp() { lwm2m_app_observe_hook = record; }
} g_hook_up;
}  // namespace

std::vector<Notice> &notices() { return g_notices; }
std::function<void(const Notice &)> &on_notice() { return g_on_notice; }
void forget() {
    g_notices.clear();
    g_on_notice = nullptr;
}

}  // namespace lwm2m_app_observe_test
