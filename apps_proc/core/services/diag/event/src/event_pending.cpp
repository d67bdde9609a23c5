// PENDING: the diagnostic event service is not built yet. Until it is, an
// event report is an F3 message with the id and the payload's first bytes,
// and is counted as not taken.
#include "event.h"

#include <string.h>

#include "msg.h"

extern "C" {

int event_report(uint32_t id) {
    MSG(MSG_SSID_DFLT, MSG_LVL_LOW, "event %u (event service not built)", id);
    return 0;
}

int event_report_payload(uint32_t id, uint8_t length, const void *payload) {
    uint32_t head = 0;
    if (payload != nullptr) memcpy(&head, payload, length < 4 ? length : 4);
    MSG(MSG_SSID_DFLT, MSG_LVL_LOW, "event %u, %u payload bytes 0x%08x (event service not built)", id,
        length, head);
    return 0;
}

}  // extern "C"
