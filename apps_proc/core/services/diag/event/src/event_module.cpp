// Events for user modules (service numbers 65734 and 65735): a payload is
// copied in with the memory layer's ownership checks before it is reported.
#include "diag_module.h"
#include "event.h"
#include "zvrt_mem.h"

namespace {

constexpr uint32_t kMaxPayload = 255;

int32_t event_module(uint32_t id, uint32_t event, uint32_t length, const uint32_t *a) {
    const uint32_t payload = a[0];
    if (id == DIAG_MODULE_EVENT) {
        event_report(event);
        return 0;
    }
    if (id != DIAG_MODULE_EVENT_PAYLOAD) return -1;
    if (length == 0) {
        event_report(event);
        return 0;
    }
    uint8_t copy[kMaxPayload];
    if (payload == 0 || length > kMaxPayload || zvrt_copy_from_user(copy, length, payload, length) != 0) return -1;
    event_report_payload(event, uint8_t(length), copy);
    return 0;
}

}  // namespace

namespace event_internal {
void module_register() { diag_module_set_part(DIAG_MODULE_EVENT, DIAG_MODULE_EVENT_PAYLOAD, event_module); }
}  // namespace event_internal
