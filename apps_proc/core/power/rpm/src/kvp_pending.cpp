// PENDING: the power-processor client. Streams are built as the power
// processor reads them; posts are recorded, never sent (there is no link to
// the power processor yet). The client's real streams and requests replace
// this file.
#include <string.h>

#include "../testing/kvp_pending_testing.h"
#include "kvp.h"
#include "memheap.h"
#include "rpm.h"
#include "zvrt_guard.h"

struct kvp {
    uint32_t length;
    uint32_t capacity;
    uint8_t *data;
};

namespace {

constexpr uint32_t kPosts = 16;

struct RpmState {
    rpm_pending_post posts[kPosts];
    uint32_t count;            // posts made (the latest kPosts are kept)
    uint32_t next_msg_id;
};
RpmState g_rpm;

void put_word(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

extern "C" {

kvp_t *kvp_create(uint32_t size) {
    auto *k = static_cast<kvp *>(sys_calloc(1, sizeof(kvp)));
    if (k == nullptr) return nullptr;
    k->data = size != 0 ? static_cast<uint8_t *>(sys_calloc(1, size)) : nullptr;
    if (size != 0 && k->data == nullptr) {
        sys_free(k);
        return nullptr;
    }
    k->capacity = size;
    return k;
}

void kvp_put(kvp_t *k, uint32_t key, uint32_t length, const void *data) {
    if (k == nullptr || (data == nullptr && length != 0)) return;
    const uint32_t padded = (length + 3u) & ~3u;
    const uint32_t need = k->length + 8 + padded;
    if (need > k->capacity) {
        auto *grown = static_cast<uint8_t *>(sys_calloc(1, need));
        if (grown == nullptr) return;
        if (k->length != 0) memcpy(grown, k->data, k->length);
        sys_free(k->data);
        k->data = grown;
        k->capacity = need;
    }
    uint8_t *at = k->data + k->length;
    put_word(at, key);
    put_word(at + 4, length);
    if (length != 0) memcpy(at + 8, data, length);
    memset(at + 8 + length, 0, padded - length);
    k->length = need;
}

void kvp_clear(kvp_t *k) {
    if (k != nullptr) k->length = 0;
}

const uint8_t *kvp_raw_bytes(const kvp_t *k) { return k != nullptr ? k->data : nullptr; }
uint32_t kvp_raw_size(const kvp_t *k) { return k != nullptr ? k->length : 0; }

uint32_t rpm_post_request(rpm_set_type set, uint32_t resource_type, uint32_t id, kvp_t *k) {
    if (uint32_t(set) > RPM_NEXT_ACTIVE_SET) return 0;
    zvrt::IntLock lock;
    rpm_pending_post &p = g_rpm.posts[g_rpm.count % kPosts];
    p = rpm_pending_post{};
    p.set = uint32_t(set);
    p.resource_type = resource_type;
    p.id = id;
    p.length = k != nullptr ? (k->length < sizeof p.bytes ? k->length : uint32_t(sizeof p.bytes)) : 0;
    if (p.length != 0) memcpy(p.bytes, k->data, p.length);
    ++g_rpm.count;
    return set == RPM_ACTIVE_SET ? ++g_rpm.next_msg_id : 0;
}

uint32_t kvp_pending_capacity(const kvp_t *k) { return k != nullptr ? k->capacity : 0; }

uint32_t rpm_pending_post_count(void) { return g_rpm.count; }

int rpm_pending_post_get(uint32_t n, rpm_pending_post *out) {
    zvrt::IntLock lock;
    if (out == nullptr || n >= g_rpm.count || g_rpm.count - n > kPosts) return -1;
    *out = g_rpm.posts[n % kPosts];
    return 0;
}

void rpm_pending_reset(void) {
    zvrt::IntLock lock;
    g_rpm = RpmState{};
}

}  // extern "C"
