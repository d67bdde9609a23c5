// PENDING: the diagnostic event service is not built yet. Until it is, an
// event report is an F3 message with the id and the payload's first bytes,
// and is counted as not taken. The reports are also kept in a small record
// of recent events, so that tests of the components that report can see
// them (event_pending_testing.h). The report calls are weak: a test program
// with fakes of its own keeps them.
#include "event.h"

#include <string.h>

#include "event_pending_testing.h"
#include "msg.h"
#include "zvrt_guard.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

constexpr uint32_t kKept = 256;

struct Events {
    event_pending_record ring[kKept];
    uint32_t count;
};
Events g_events;

int take(uint32_t id, uint8_t length, const void *payload, uint32_t extra_kind, const uint32_t *extra) {
    if (id > EVENT_ID_MAX || extra_kind > EVENT_EXTRA_U32 || (extra_kind == EVENT_EXTRA_U32 && extra == nullptr))
        return 0;
    uint32_t head = 0;
    if (payload != nullptr) memcpy(&head, payload, length < 4 ? length : 4);
    if (length == 0) MSG_LOG(MSG_LVL_LOW, "event %u (event service not built)", id);
    else
        MSG_LOG(MSG_LVL_LOW, "event %u, %u payload bytes 0x%08x (event service not built)",
            id, length, head);
    zvrt::IntLock lock;
    event_pending_record &r = g_events.ring[g_events.count % kKept];
    r = event_pending_record{};
    r.id = id;
    r.length = length < EVENT_PENDING_PAYLOAD_MAX ? length : uint8_t(EVENT_PENDING_PAYLOAD_MAX);
    if (payload != nullptr && r.length != 0) memcpy(r.payload, payload, r.length);
    r.extra_kind = extra_kind;
    r.extra = extra ? *extra : 0;
    ++g_events.count;
    return 0;
}

}  // namespace

extern "C" {

__attribute__((weak)) int event_report(uint32_t id) { return take(id, 0, nullptr, EVENT_EXTRA_NONE, nullptr); }

__attribute__((weak)) int event_report_payload(uint32_t id, uint8_t length, const void *payload) {
    return event_report_payload_ext(id, length, payload, EVENT_EXTRA_NONE, nullptr);
}

int event_report_ext(uint32_t id, uint32_t extra_kind, const uint32_t *extra) {
    return take(id, 0, nullptr, extra_kind, extra);
}

int event_report_payload_ext(uint32_t id, uint8_t length, const void *payload, uint32_t extra_kind,
                             const uint32_t *extra) {
    if (length == 0 || payload == nullptr) return take(id, 0, nullptr, extra_kind, extra);
    return take(id, length, payload, extra_kind, extra);
}

// Nothing is allocated or lost before the service exists.
void event_get_counts(uint32_t *allocated, uint32_t *lost) {
    if (allocated) *allocated = 0;
    if (lost) *lost = 0;
}

void event_reset_counts(void) {}

uint32_t event_pending_count(void) { return g_events.count; }

int event_pending_get(uint32_t index, event_pending_record *out) {
    zvrt::IntLock lock;
    if (out == nullptr || index >= g_events.count || g_events.count - index > kKept) return -1;
    *out = g_events.ring[index % kKept];
    return 0;
}

uint32_t event_pending_count_of(uint32_t id) {
    zvrt::IntLock lock;
    uint32_t n = 0;
    const uint32_t first = g_events.count > kKept ? g_events.count - kKept : 0;
    for (uint32_t i = first; i < g_events.count; ++i) n += g_events.ring[i % kKept].id == id;
    return n;
}

void event_pending_reset(void) {
    zvrt::IntLock lock;
    g_events.count = 0;
}

}  // extern "C"
