// Flash-operation counters, the time base over "SystemTimer" and the sync
// statistics.
#include "fs_counters.h"

#include <string.h>

#include "dal.h"
#include "err.h"
#include "msg.h"
#include "timetick.h"

// Keeps running totals of flash operations per kind and tag, with duration statistics for the
// timed kinds, and converts timer ticks to microseconds. The state sits in one static structure,
// but its parts are reset separately: clearing the counters leaves the timer handle and the sync
// statistics alone. The time calls need a successful attach first and otherwise return 0. An index
// out of range is fatal.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

constexpr const char *kFile = "fs_counters";
constexpr uint32_t kEvents = 5;

struct Counters {
    fs_counter_stats kinds[FS_COUNT_KINDS];
    uint32_t events[kEvents];
    dal_device_handle timer;
    fs_sync_stats sync;
};
Counters g;

constexpr bool timed(uint32_t kind) {
    return kind == FS_COUNT_READ || kind == FS_COUNT_WRITE || kind == FS_COUNT_ERASE || kind == FS_COUNT_DRIVER_B;
}

void check_kind(uint32_t kind) {
    if (kind >= FS_COUNT_KINDS) ERR_FATAL_IN(kFile, kind, 0, 0);
}

}  // namespace

extern "C" {

void fs_counters_reset(void) {
    memset(g.kinds, 0, sizeof g.kinds);
    memset(g.events, 0, sizeof g.events);
    // The minimum starts at the largest value so that the first duration replaces it: after 40 and
    // then 10 it is 10. Untimed kinds keep 0.
    for (uint32_t k = 0; k < FS_COUNT_KINDS; ++k)
        if (timed(k)) g.kinds[k].min_time = 0xFFFFFFFFu;
}

void fs_counters_add(uint32_t kind, uint32_t tag, uint32_t count, uint32_t duration) {
    check_kind(kind);
    if (tag >= FS_COUNT_TAGS) ERR_FATAL_IN(kFile, kind, tag, 0);
    fs_counter_stats &s = g.kinds[kind];
    s.total += count;
    s.by_tag[tag] += count;
    if (!timed(kind)) return;
    s.sum_time += duration;
    if (duration > s.max_time) s.max_time = duration;
    if (duration < s.min_time) s.min_time = duration;
}

void fs_counters_reset_totals(void) {
    // Only the totals restart; the tag counts, durations and events go on accumulating.
    for (fs_counter_stats &s : g.kinds) s.total = 0;
}

void fs_counters_event(uint32_t index) {
    if (index >= kEvents) ERR_FATAL_IN(kFile, index, 0, 0);
    ++g.events[index];
}

uint32_t fs_counters_event_get(uint32_t index) {
    if (index >= kEvents) ERR_FATAL_IN(kFile, index, 0, 0);
    return g.events[index];
}

void fs_counters_get_totals(uint32_t totals[FS_COUNT_KINDS]) {
    for (uint32_t k = 0; k < FS_COUNT_KINDS; ++k) totals[k] = g.kinds[k].total;
}

void fs_counters_get(uint32_t kind, fs_counter_stats *out) {
    check_kind(kind);
    *out = g.kinds[kind];
}

void fs_time_attach(void) {
    // Cleared first, so that a failed attach leaves no old handle in use.
    g.timer = nullptr;
    dal_device_handle h = nullptr;
    if (dal_string_device_attach(TIMETICK_DEVICE_NAME, &h) != DAL_SUCCESS || h == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "SystemTimer attach failed");
        return;
    }
    uint64_t now = 0;
    // A failed first read is only logged, and the handle is still kept.
    if (timetick_get_count64(h, &now) != DAL_SUCCESS) MSG_LOG(MSG_LVL_ERROR, "SystemTimer read failed");
    g.timer = h;
}

uint64_t fs_time_now(void) {
    uint64_t now = 0;
    if (g.timer == nullptr || timetick_get_count64(g.timer, &now) != DAL_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "no time base");
        return 0;
    }
    return now;
}

uint32_t fs_time_to_us(uint64_t difference) {
    uint64_t us = 0;
    if (g.timer == nullptr || timetick_cvt_from_ticks64(g.timer, difference, T_USEC, &us) != DAL_SUCCESS) return 0;
    // The result keeps 32 bits, so it suits differences below 2^32 microseconds, about 71 minutes.
    return uint32_t(us);
}

void fs_sync_stats_reset(void) { g.sync = fs_sync_stats{}; }
fs_sync_stats fs_sync_stats_get(void) { return g.sync; }

void fs_sync_stats_add(uint32_t word, uint32_t value) {
    if (word >= 3) ERR_FATAL_IN(kFile, word, 0, 0);
    g.sync.words[word] += value;
}

}  // extern "C"
