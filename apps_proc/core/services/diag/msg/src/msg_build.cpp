// The build masks of the subsystem ids: the level bits compiled in for each
// id, in a table of ranges that starts as the static ranges and that the
// peripherals' range reports widen and extend. Host queries answer from it.
// Only the diagnostic task reads and writes it.
#include <cstring>

#include "byteorder.h"
#include "err.h"
#include "msg.h"
#include "msg_internal.h"

namespace msg_internal {
namespace {

constexpr uint32_t kMaxRows = 64;
constexpr uint32_t kSpareIds = 9;   // a row holds last - first + 10 ids at first
// Room for the static rows (810 words) and for what reports add: an array
// that grows is taken anew, and its old place is not reused.
constexpr uint32_t kPoolWords = 5120;

struct Row {
    uint16_t first;
    uint16_t last;       // inclusive
    uint16_t capacity;   // ids the array holds
    uint32_t *masks;
};

struct msg_build_range {
    Row rows[kMaxRows];
    uint32_t count;
    uint32_t pool[kPoolWords];
    uint32_t used;
};

msg_build_range g_build;

uint32_t *take(uint32_t words) {
    if (words > kPoolWords - g_build.used) return nullptr;
    uint32_t *p = g_build.pool + g_build.used;
    g_build.used += words;
    std::memset(p, 0, words * sizeof *p);
    return p;
}

Row *row_starting_at(uint16_t first) {
    for (uint32_t i = 0; i < g_build.count; ++i)
        if (g_build.rows[i].first == first) return &g_build.rows[i];
    return nullptr;
}

// One range of a report, its masks (if any) still in the message.
struct Reported {
    uint16_t first, last;
    const uint8_t *masks;
};

}  // namespace

void build_table_init() {
    g_build.count = 0;
    g_build.used = 0;
    for (const msg_ssid_range &r : msg_ssid_ranges) {
        const uint32_t ids = uint32_t(r.last - r.first + 1);
        uint32_t *masks = take(ids + kSpareIds);
        if (masks == nullptr) ERR_FATAL_IN("msg.c", r.first, r.last, 0);
        for (uint32_t i = 0; i < ids; ++i) masks[i] = MSG_BUILD_MASK;
        g_build.rows[g_build.count++] = Row{r.first, r.last, uint16_t(ids + kSpareIds), masks};
    }
}

bool build_mask(uint16_t id, uint32_t *mask) {
    for (uint32_t i = 0; i < g_build.count; ++i) {
        const Row &r = g_build.rows[i];
        if (id >= r.first && id <= r.last) {
            *mask = r.masks[id - r.first];
            return true;
        }
    }
    return false;
}

}  // namespace msg_internal

using namespace msg_internal;

extern "C" int msg_range_report(uint32_t id, const uint8_t *data, uint32_t length) {
    const bool with_masks = id == MSG_CTRL_RANGES_WITH_MASKS;
    if ((id != MSG_CTRL_RANGES && !with_masks) || data == nullptr || length < 8 || le32_get(data) != 1)
        return -1;
    // Everything is checked before anything changes.
    const uint32_t count = le32_get(data + 4);
    if (count > kMaxRows) return -1;
    Reported ranges[kMaxRows];
    uint32_t at = 8, worst_words = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (length - at < 4) return -1;
        Reported &r = ranges[i];
        r = {le16_get(data + at), le16_get(data + at + 2), nullptr};
        at += 4;
        if (r.last < r.first) return -1;
        const uint32_t ids = uint32_t(r.last - r.first + 1);
        if (with_masks) {
            if ((length - at) / 4 < ids) return -1;
            r.masks = data + at;
            at += 4 * ids;
        }
        worst_words += ids + kSpareIds;
    }
    if (at != length) return -1;
    uint32_t new_rows = 0;
    for (uint32_t i = 0; i < count; ++i) new_rows += row_starting_at(ranges[i].first) == nullptr;
    if (worst_words > kPoolWords - g_build.used || count > kMaxRows - g_build.count ||
        !fwd_has_room(new_rows)) {
        MSG_LOG(MSG_LVL_HIGH, "range report of %u ranges: no room in the build table", count);
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Reported &r = ranges[i];
        Row *row = row_starting_at(r.first);
        if (row == nullptr) {
            const uint32_t ids = uint32_t(r.last - r.first + 1);
            row = &g_build.rows[g_build.count++];
            *row = Row{r.first, r.last, uint16_t(ids + kSpareIds), take(ids + kSpareIds)};
            fwd_add_row(r.first);
        } else if (r.last > row->last) {
            const uint32_t ids = uint32_t(r.last - row->first + 1);
            if (ids > row->capacity) {
                uint32_t *grown = take(ids + kSpareIds);
                std::memcpy(grown, row->masks, (row->last - row->first + 1u) * sizeof *grown);
                row->masks = grown;
                row->capacity = uint16_t(ids + kSpareIds);
            }
            row->last = r.last;
        }
        if (r.masks != nullptr)
            for (uint32_t k = 0; k <= uint32_t(r.last - r.first); ++k)
                row->masks[r.first - row->first + k] |= le32_get(r.masks + 4 * k);
    }
    return 0;
}

extern "C" uint32_t msg_build_range_count(void) { return g_build.count; }

extern "C" int msg_build_range_get(uint32_t row, uint16_t *first, uint16_t *last) {
    if (row >= g_build.count || first == nullptr || last == nullptr) return 0;
    *first = g_build.rows[row].first;
    *last = g_build.rows[row].last;
    return 1;
}
