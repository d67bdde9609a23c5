// The fixture's record of the reports the entry points saw.
#include "event_testing.h"

#include <cstring>

#include "event_internal.h"
#include "zvrt_guard.h"

namespace {

// Keeps the arguments of the newest 256 event reports in a ring for tests to look up.
// event_testing_reset must run first, since it installs observe as the event service's observer.
constexpr uint32_t kKept = 256;

struct Seen {
    event_testing_record ring[kKept];
    // Total since the reset, not capped at the ring size; report i lives in slot i % 256.
    uint32_t count;
};
Seen g_seen;

void observe(uint32_t id, uint8_t length, const void *payload, uint32_t extra_kind, const uint32_t *extra) {
    zvrt::IntLock lock;
    event_testing_record &r = g_seen.ring[g_seen.count % kKept];
    // Clears what an older report left in the slot, so a shorter payload is followed by zeros.
    r = event_testing_record{};
    r.id = id;
    r.length = length < EVENT_TESTING_PAYLOAD_MAX ? length : uint8_t(EVENT_TESTING_PAYLOAD_MAX);
    if (payload != nullptr && r.length != 0) std::memcpy(r.payload, payload, r.length);
    r.extra_kind = extra_kind;
    r.extra = extra ? *extra : 0;
    ++g_seen.count;
}

}  // namespace

extern "C" {

uint32_t event_testing_count(void) { return g_seen.count; }

int event_testing_get(uint32_t index, event_testing_record *out) {
    zvrt::IntLock lock;
    // With 300 reports, indexes 44 to 299 are kept; 43 is 257 back and refused.
    if (out == nullptr || index >= g_seen.count || g_seen.count - index > kKept) return -1;
    *out = g_seen.ring[index % kKept];
    return 0;
}

uint32_t event_testing_count_of(uint32_t id) {
    zvrt::IntLock lock;
    uint32_t n = 0;
    // Starts at the oldest report kept, so overwritten ones are not counted.
    const uint32_t first = g_seen.count > kKept ? g_seen.count - kKept : 0;
    for (uint32_t i = first; i < g_seen.count; ++i) n += g_seen.ring[i % kKept].id == id;
    return n;
}

void event_testing_reset(void) {
    zvrt::IntLock lock;
    g_seen.count = 0;
    event_internal::set_observer(observe);
}

}  // extern "C"
