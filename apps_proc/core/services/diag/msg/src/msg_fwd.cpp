// The message masks forwarded to the peripherals: one row per subsystem-id
// range (the static ranges, then those the peripherals report), each with
// the masks of preset 1 for up to 200 ids and a status that lets an "all
// off" or "all on" row travel without its list. The control packets built
// from them are handed to the caller, which appends them to a peripheral's
// control channel.
#include <cstring>

#include "byteorder.h"
#include "err.h"
#include "msg.h"
#include "msg_internal.h"
#include "zvrt_guard.h"

namespace msg_internal {
namespace {

constexpr uint32_t kMaxRows = 64;
constexpr uint32_t kRowIds = 200;
constexpr uint32_t kCmdMask = 11;          // without a preset id
constexpr uint32_t kCmdMaskPreset = 16;    // with one
constexpr uint8_t kPreset = 1;

struct Row {
    uint16_t first;
    uint16_t highest;   // highest id set in a list so far
    uint16_t limit;     // last id the row can hold
    uint8_t status;     // MSG_FWD_*
    bool changed;
    uint32_t masks[kRowIds];
};

struct msg_fwd_mask {
    zvrt::LazyMutex lock;   // "MUTEX_MSG_PRESET_MASK_CS"
    Row rows[kMaxRows];
    uint32_t count;
};

msg_fwd_mask g_fwd;

Row *row_of(uint16_t id) {
    for (uint32_t i = 0; i < g_fwd.count; ++i) {
        Row &r = g_fwd.rows[i];
        if (id >= r.first && id <= r.limit) return &r;
    }
    return nullptr;
}

}  // namespace

void fwd_table_init() {
    zvrt::MutexGuard held(g_fwd.lock.get());
    g_fwd.count = 0;
    for (uint32_t i = 0; i < MSG_SSID_RANGE_COUNT; ++i) {
        const msg_ssid_range &r = msg_ssid_ranges[i];
        uint32_t limit = uint32_t(r.first) + kRowIds - 1;
        if (i + 1 < MSG_SSID_RANGE_COUNT && limit >= msg_ssid_ranges[i + 1].first)
            limit = msg_ssid_ranges[i + 1].first - 1u;
        Row &row = g_fwd.rows[g_fwd.count++];
        row.first = r.first;
        row.highest = r.first;
        row.limit = uint16_t(limit);
        row.status = MSG_FWD_UNSET;
        row.changed = false;
        std::memset(row.masks, 0, sizeof row.masks);
    }
}

bool fwd_set(uint16_t id, uint32_t mask) {
    zvrt::MutexGuard held(g_fwd.lock.get());
    Row *r = row_of(id);
    if (r == nullptr) return false;
    r->masks[id - r->first] = mask;
    if (id > r->highest) r->highest = id;
    r->status = MSG_FWD_LIST;
    r->changed = true;
    return true;
}

void fwd_set_all(uint32_t mask) {
    zvrt::MutexGuard held(g_fwd.lock.get());
    for (uint32_t i = 0; i < g_fwd.count; ++i) {
        Row &r = g_fwd.rows[i];
        for (uint32_t &m : r.masks) m = mask;
        r.status = mask ? MSG_FWD_ALL_ON : MSG_FWD_ALL_OFF;
        r.changed = true;
    }
}

bool fwd_add_row(uint16_t first) {
    zvrt::MutexGuard held(g_fwd.lock.get());
    for (uint32_t i = 0; i < g_fwd.count; ++i)
        if (g_fwd.rows[i].first == first) return true;
    if (g_fwd.count == kMaxRows) return false;
    // Rows do not overlap: a row ends before the next row's first id.
    uint32_t limit = uint32_t(first) + kRowIds - 1;
    for (uint32_t i = 0; i < g_fwd.count; ++i) {
        Row &r = g_fwd.rows[i];
        if (r.first < first && r.limit >= first) r.limit = uint16_t(first - 1);
        if (r.first > first && limit >= r.first) limit = r.first - 1u;
    }
    Row &row = g_fwd.rows[g_fwd.count++];
    row.first = first;
    row.highest = first;
    row.limit = uint16_t(limit > 0xFFFF ? 0xFFFF : limit);
    row.status = MSG_FWD_UNSET;
    row.changed = false;
    std::memset(row.masks, 0, sizeof row.masks);
    return true;
}

bool fwd_has_room(uint32_t rows) {
    zvrt::MutexGuard held(g_fwd.lock.get());
    return rows <= kMaxRows - g_fwd.count;
}

}  // namespace msg_internal

using namespace msg_internal;

extern "C" int msg_get_fwd_row(uint16_t id, msg_fwd_row *out) {
    if (out == nullptr) return 0;
    zvrt::MutexGuard held(g_fwd.lock.get());
    const Row *r = row_of(id);
    if (r == nullptr) return 0;
    out->first = r->first;
    out->highest = r->highest;
    out->limit = r->limit;
    out->status = r->status;
    out->mask = r->masks[id - r->first];
    return 1;
}

extern "C" int msg_build_fwd_mask_packets(int all_rows, int with_preset,
                                          msg_ctrl_append_fn append, void *ctx) {
    if (append == nullptr) return 0;
    // The largest packet: the header words, four field bytes and the preset,
    // the range, the count and a full row of masks.
    uint8_t pkt[8 + 12 + 4 * kRowIds];
    const uint8_t mode = uint8_t(msg_legacy_mode());
    int sent = 0;
    zvrt::MutexGuard held(g_fwd.lock.get());
    for (uint32_t i = 0; i < g_fwd.count; ++i) {
        Row &r = g_fwd.rows[i];
        if (r.status == MSG_FWD_UNSET || (!all_rows && !r.changed)) continue;
        uint32_t count = 0, last = r.limit;
        if (r.status == MSG_FWD_ALL_ON) count = 1;
        if (r.status == MSG_FWD_LIST) {
            last = r.highest;
            count = last - r.first + 1u;
        }
        uint8_t *p = pkt;
        le32_put(p, with_preset ? kCmdMaskPreset : kCmdMask);
        p += 8;   // the length comes last
        *p++ = MSG_STREAM_ID;
        if (with_preset) *p++ = kPreset;
        *p++ = r.status;
        *p++ = mode;
        le16_put(p, r.first);
        le16_put(p + 2, last);
        le32_put(p + 4, count);
        p += 8;
        for (uint32_t k = 0; k < count; ++k, p += 4) le32_put(p, r.masks[k]);
        const uint32_t length = uint32_t(p - pkt);
        le32_put(pkt + 4, length - 8);
        if (append(pkt, length, ctx) <= 0) break;   // refused: the rest waits
        r.changed = false;
        ++sent;
    }
    return sent;
}

extern "C" int msg_switch_stream(uint8_t stream) {
    if (stream != MSG_STREAM_ID) return 0;
    // One stream, one preset: they are current already; the switch only
    // waits for a packet build in progress.
    zvrt::MutexGuard held(g_fwd.lock.get());
    return 1;
}
