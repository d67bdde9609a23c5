// Key-value streams over a growable byte array.
#include <string.h>

#include "../testing/rpm_api_testing.h"
#include "err.h"
#include "kvp.h"
#include "memheap.h"
#include "rpm_bytes.h"

namespace rpm {

// Implements an append-only key-value stream over a byte buffer that either owns heap memory or
// borrows the caller's. A put reserves the whole record, then appends an 8-byte head (key,
// unpadded length) and the value padded to four bytes; kvp_get walks the same layout with a read
// cursor kept beside the buffer. A borrowed buffer has external set and is neither grown nor freed
// here. Growth at least doubles the length in use, and running out of memory there is fatal
// instead of being returned.
void bytes_reserve(Bytes &b, uint32_t need) {
    if (need <= b.capacity) return;
    if (b.external) ERR_FATAL(need, b.capacity, 0);
    uint32_t cap = b.length > UINT32_MAX / 2 ? need : 2 * b.length;
    if (cap < need) cap = need;
    void *p = sys_realloc(b.data, cap);
    if (p == nullptr) ERR_FATAL(cap, 0, 1);
    b.data = static_cast<uint8_t *>(p);
    b.capacity = cap;
}

void bytes_append(Bytes &b, const void *data, uint32_t n) {
    // Checked before the sum is formed: a wrapped length would pass as a small need and the copy
    // would run past the buffer.
    if (n > UINT32_MAX - b.length) ERR_FATAL(b.length, n, 0);
    bytes_reserve(b, b.length + n);
    if (n != 0) memcpy(b.data + b.length, data, n);
    b.length += n;
}

void bytes_assign(Bytes &b, const void *data, uint32_t n) {
    b.length = 0;
    bytes_append(b, data, n);
}

bool bytes_equal(const Bytes &b, const void *data, uint32_t n) {
    return b.length == n && (n == 0 || memcmp(b.data, data, n) == 0);
}

void bytes_free(Bytes &b) {
    if (!b.external) sys_free(b.data);
    b = Bytes{};
}

}  // namespace rpm

using namespace rpm;

struct kvp {
    Bytes bytes;
    // Byte offset of the next record kvp_get returns; puts leave it alone, so records added later
    // are still read in turn.
    uint32_t read;
};

extern "C" {

kvp_t *kvp_create(uint32_t size) {
    auto *k = static_cast<kvp *>(sys_calloc(1, sizeof(kvp)));
    if (k == nullptr) return nullptr;
    if (size != 0) {
        k->bytes.data = static_cast<uint8_t *>(sys_calloc(1, size));
        if (k->bytes.data == nullptr) {
            sys_free(k);
            return nullptr;
        }
        k->bytes.capacity = size;
    }
    return k;
}

void kvp_destroy(kvp_t *k) {
    if (k == nullptr) return;
    bytes_free(k->bytes);
    sys_free(k);
}

void kvp_put(kvp_t *k, uint32_t key, uint32_t length, const void *data) {
    if (k == nullptr || (data == nullptr && length != 0) || k->bytes.external) return;
    if (length > UINT32_MAX - 16) ERR_FATAL(length, 0, 0);
    // Rounds up to a multiple of four: 5 becomes 8, 8 stays 8.
    const uint32_t padded = (length + 3u) & ~3u;
    uint8_t head[8];
    put_word(head, key);
    put_word(head + 4, length);
    const uint32_t at = k->bytes.length;
    bytes_reserve(k->bytes, at + 8 + padded);
    bytes_append(k->bytes, head, 8);
    bytes_append(k->bytes, data, length);
    static const uint8_t zeros[4] = {};
    bytes_append(k->bytes, zeros, padded - length);
}

int kvp_get(kvp_t *k, uint32_t *key, uint32_t *length, const uint8_t **value) {
    if (k == nullptr) return 0;
    const uint32_t left = k->bytes.length - k->read;
    if (k->read > k->bytes.length || left < 8) return 0;
    const uint8_t *p = k->bytes.data + k->read;
    const uint32_t len = get_word(p + 4);
    // Done in 64 bits so that a length of 0xFFFFFFFF read from an adopted stream rounds to
    // 0x100000000 and is refused, where 32 bits would give 0.
    const uint64_t padded = (uint64_t(len) + 3u) & ~uint64_t(3);
    if (padded > left - 8) return 0;
    if (key != nullptr) *key = get_word(p);
    if (length != nullptr) *length = len;
    // Points into the stream itself, so it must be used before a put that may move the buffer or a
    // destroy.
    if (value != nullptr) *value = p + 8;
    k->read += 8 + uint32_t(padded);
    return 1;
}

void kvp_reset(kvp_t *k) {
    if (k != nullptr) k->read = 0;
}

void kvp_clear(kvp_t *k) {
    if (k == nullptr) return;
    if (k->bytes.external) k->bytes = Bytes{};
    k->bytes.length = 0;
    k->read = 0;
}

void kvp_adopt(kvp_t *k, uint32_t length, const void *data) {
    if (k == nullptr) return;
    if (!k->bytes.external) sys_free(k->bytes.data);
    // Borrowed, not copied: data must outlive the stream's use of it. kvp_put returns early on an
    // external buffer, so it does not write through the cast-away const.
    k->bytes = Bytes{true, length, length, static_cast<uint8_t *>(const_cast<void *>(data))};
    k->read = 0;
}

const uint8_t *kvp_raw_bytes(const kvp_t *k) { return k != nullptr ? k->bytes.data : nullptr; }
uint32_t kvp_raw_size(const kvp_t *k) { return k != nullptr ? k->bytes.length : 0; }

uint32_t rpm_testing_kvp_capacity(const kvp_t *k) { return k != nullptr ? k->bytes.capacity : 0; }

}  // extern "C"
