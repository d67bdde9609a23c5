// The cookie area: small typed records in caller memory behind a header.
#include <string.h>

#include "err.h"
#include "byteorder.h"
#include "fs_counters.h"

// Packs typed, length-prefixed records one after another into a block of memory that the caller
// supplies and must keep alive until release. Init either adopts the records already there, when
// the header matches, or formats the block, and add then appends at the write pointer. The calls
// share one area, so init must come before adding, opening, clearing or releasing, and a second
// init is refused until release or reset.
struct efs_cookie_area {
    uint8_t set;
    uint8_t *start;
    uint8_t *write;
    uint8_t *end;
    efs_cookie_handle handle;
};

namespace {

constexpr const char *kFile = "fs_cookie";
constexpr uint32_t kHeader[3] = {1, 0x4F435346u, 0x45494B4Fu};   // 1, "FSCO", "OKIE"
constexpr uint32_t kRecordHeader = 3;                              // type, length

efs_cookie_area g_area;

bool header_valid(const uint8_t *p) {
    for (uint32_t i = 0; i < 3; ++i)
        if (le32_get(p + 4 * i) != kHeader[i]) return false;
    return true;
}

// The set area for a call with an area number: null for another number.
efs_cookie_area *area_of(int32_t number) {
    // The number is tested first, so a wrong one gives null even while no area is set; only number
    // 0 is fatal then.
    if (number != 0) return nullptr;
    if (!g_area.set) ERR_FATAL_IN(kFile, 0, 0, 0);
    return &g_area;
}

}  // namespace

extern "C" {

void efs_cookie_area_reset(void) { g_area = efs_cookie_area{}; }

int efs_cookie_area_init(void *memory, uint32_t size) {
    if (memory == nullptr || size < EFS_COOKIE_MIN_AREA || g_area.set) return -1;
    auto *start = static_cast<uint8_t *>(memory);
    uint8_t *end = start + size;
    uint8_t *pos = start + EFS_COOKIE_HEADER_SIZE;
    if (header_valid(start)) {
        // Keep every whole record of the right type.
        while (end - pos >= kRecordHeader && pos[0] == EFS_COOKIE_TYPE &&
               uint32_t(end - pos) >= kRecordHeader + le16_get(pos + 1))
            pos += kRecordHeader + le16_get(pos + 1);
        if (pos > end) ERR_FATAL_IN(kFile, uint32_t(pos - start), size, 0);
        // Zeroing the tail drops a record that was cut short, and the next scan stops at the zero
        // type byte.
        memset(pos, 0, size_t(end - pos));
    } else {
        memset(start, 0, size);
        for (uint32_t i = 0; i < 3; ++i) le32_put(start + 4 * i, kHeader[i]);
    }
    g_area = efs_cookie_area{1, start, pos, end, {0, nullptr, 0}};
    return 0;
}

int efs_cookie_add(int32_t number, uint32_t type, const void *data, uint16_t length) {
    efs_cookie_area *a = area_of(number);
    if (a == nullptr || type != EFS_COOKIE_TYPE || (data == nullptr && length != 0)) return -1;
    // The length has 16 bits, so the sum cannot wrap. An empty record still needs its 3 header
    // bytes.
    if (uint32_t(a->end - a->write) < kRecordHeader + length) return -1;
    a->write[0] = uint8_t(type);
    le16_put(a->write + 1, length);
    if (length != 0) memcpy(a->write + kRecordHeader, data, length);
    a->write += kRecordHeader + length;
    return 0;
}

efs_cookie_handle *efs_cookie_open(int32_t number) {
    efs_cookie_area *a = area_of(number);
    if (a == nullptr || a->handle.opened) return nullptr;
    a->handle = efs_cookie_handle{1, a, 0};
    return &a->handle;
}

int efs_cookie_clear_all(int32_t number) {
    efs_cookie_area *a = area_of(number);
    if (a == nullptr) return -1;
    uint8_t *after = a->start + EFS_COOKIE_HEADER_SIZE;
    memset(after, 0, size_t(a->end - after));
    a->write = after;
    // Clearing also closes the handle, so the area can be opened again.
    a->handle = efs_cookie_handle{};
    return 0;
}

int efs_cookie_release(int32_t number) {
    if (number < 0 || area_of(number) == nullptr) return -1;
    // Only the bookkeeping goes: the records stay in the caller's memory, where a later init finds
    // them.
    g_area = efs_cookie_area{};
    return 0;
}

uint32_t efs_cookie_used(int32_t number) {
    efs_cookie_area *a = area_of(number);
    return a == nullptr ? 0 : uint32_t(a->write - a->start) - EFS_COOKIE_HEADER_SIZE;
}

}  // extern "C"
