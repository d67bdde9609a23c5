// PENDING: the application interface is not built yet; observe notices
// for the applications are only recorded (lwm2m_app_observe_pending_testing.h).
// The application interface's issue replaces this file.
#include "lwm2m_app.h"
#include "lwm2m_app_observe_pending_testing.h"

namespace {
// Notices stay in order of arrival and pile up until forget() empties the list.
std::vector<lwm2m_app_observe_test::Notice> g_notices;
std::function<void(const lwm2m_app_observe_test::Notice &)> g_on_notice;
}  // namespace

namespace lwm2m_app_observe_test {
// Hands out the live vector, not a copy, so a later notice or forget() can invalidate references
// into it.
std::vector<Notice> &notices() { return g_notices; }
std::function<void(const Notice &)> &on_notice() { return g_on_notice; }
void forget() {
    g_notices.clear();
    g_on_notice = nullptr;
}
}  // namespace lwm2m_app_observe_test

extern "C" void lwm2m_notify_app_observe(uint8_t kind, uint16_t object_id, uint16_t instance_id,
                                         uint16_t resource_id, lwm2m_object_info *info) {
    // Filled by position, so this list must follow the field order of Notice; has_info starts
    // false.
    lwm2m_app_observe_test::Notice n{kind, object_id, instance_id, resource_id, false, 0, 0, 0, 0, {}, 0, 0, 0, 0};
    // A null at either level leaves r null, and the notice is then recorded with its ids alone.
    const lwm2m_resource_info *r =
        info != nullptr && info->id_info != nullptr ? info->id_info->resource_info : nullptr;
    if (r != nullptr) {
        n.has_info = true;
        n.info_resource_id = r->resource_ID;
        n.type = r->type;
        // The type selects which member of value is read; a null buffer leaves bytes empty.
        if (r->type == 4 || r->type == 5) {
            if (r->value.asBuffer.buffer != nullptr)
                n.bytes.assign(r->value.asBuffer.buffer, r->value.asBuffer.buffer + r->value.asBuffer.length);
        } else if (r->type == 8) {
            n.boolean = r->value.asBoolean;
        } else {
            n.integer = r->value.asInteger;
        }
        n.more = r->block.more;
        n.num = r->block.num;
        n.size = r->block.size;
        n.offset = r->block.offset;
    }
    // Stored before the callback runs, so the callback already finds it in notices().
    g_notices.push_back(n);
    if (g_on_notice) g_on_notice(g_notices.back());
}
