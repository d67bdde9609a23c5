// Per-call profile records, the profiling settings and the API counters.
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "err.h"
#include "byteorder.h"
#include "fs_counters.h"
#include "fs_profile.h"

namespace {

// Wraps a public file call in a record on the caller's stack, and from it feeds the API counters
// and the profile log. A call runs through begin, start, stop, any numbers and strings, then end;
// the log record is opened at stop, so values added earlier are dropped. Settings, counters and
// the pending duration sit in one shared object with no locking here, so callers hold the file
// system's global lock. The counters can be saved as two fixed little-endian images.
constexpr const char *kFile = "fs_profile";

struct Profile {
    fs_profile_settings settings;
    bool initialised;
    // Held here from stop to end, because the log writes the duration only when its record is
    // closed.
    uint32_t duration_ms;   // of the call whose log record is open
    fs_api_counter_set sets[FS_API_COUNTER_SETS];
    fs_api_counter_ext ext[FS_API_COUNTER_SETS];
};
Profile g;

void check(const efs_profile_record *r) {
    if (r == nullptr || !r->in_use) ERR_FATAL_IN(kFile, 0, 0, 0);
}

bool timed() { return g.settings.histogram || g.settings.log; }

// The API counter set of an operation: the first eight codes have one.
bool set_of(uint32_t opcode, uint32_t *set) {
    *set = opcode;
    // Codes such as 129 and 130 are turned away here, before set_at would treat them as fatal.
    return opcode < FS_API_COUNTER_SETS;
}

fs_api_counter_set &set_at(uint32_t set) {
    if (set >= FS_API_COUNTER_SETS) ERR_FATAL_IN(kFile, set, 0, 0);
    return g.sets[set];
}

}  // namespace

extern "C" {

void fs_profile_settings_reset(void) { g.settings = fs_profile_settings{0, 0, 0, 0, 5, 50}; }
fs_profile_settings *fs_profile_settings_get(void) { return &g.settings; }

void efs_profile_init(void) {
    const fs_profile_settings *s = fs_profile_settings_get();
    if (s == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    fs_api_counters_reset();
    // The switch must be on before this call, which sets the log's rotation count and first block.
    if (s->log) fs_profile_log_start(s->longest_string, s->log_count);
    g.initialised = true;
}

void efs_profile_begin(efs_profile_record *r, uint32_t opcode) {
    *r = efs_profile_record{0, opcode, nullptr, 1};
}

void efs_profile_start(efs_profile_record *r) {
    check(r);
    // Until init has run, the counter sets have no extended records to point to, so the call
    // passes unmeasured.
    if (!g.initialised) return;
    uint32_t set;
    if (g.settings.call_counters && set_of(r->opcode, &set)) {
        fs_api_counters_count(set);
        fs_api_counters_begin(set);
    }
    if (timed()) r->start_time = fs_time_now();
}

void efs_profile_stop(efs_profile_record *r) {
    check(r);
    if (!g.initialised) return;
    uint32_t duration_ms = 0;
    // Whole milliseconds, rounded down: 2999 us gives 2.
    if (timed()) duration_ms = fs_time_to_us(fs_time_now() - r->start_time) / 1000;
    uint32_t set;
    if (g.settings.call_counters && set_of(r->opcode, &set)) fs_api_counters_end(set);
    if (g.settings.log) {
        // Null while the profiler writes its own files, hence the null tests below. The log holds
        // a single open record, so a second stop before this call's end is fatal.
        r->log_record = fs_profile_log_begin(r->opcode, 0, 1, g.settings.thread_name);
        g.duration_ms = duration_ms;
    }
}

void efs_profile_add_number(efs_profile_record *r, uint32_t value) {
    check(r);
    if (g.settings.log && r->log_record != nullptr) fs_profile_log_add_number(r->log_record, value);
}

void efs_profile_add_string(efs_profile_record *r, const char *text) {
    check(r);
    if (g.settings.log && r->log_record != nullptr) fs_profile_log_add_string(r->log_record, text);
}

void efs_profile_end(efs_profile_record *r) {
    check(r);
    if (g.settings.log && r->log_record != nullptr) fs_profile_log_end(r->log_record, g.duration_ms);
    r->log_record = nullptr;
    r->in_use = 0;
}

void efs_profile_flush(void) {
    if (g.settings.log) fs_profile_log_flush();
}
void efs_profile_pause(void) {
    // Records still collect in the buffer while paused, but one that fills up is restarted without
    // reaching a file.
    if (g.settings.log) fs_profile_log_set_file_writes(0);
}
void efs_profile_resume(void) {
    if (g.settings.log) fs_profile_log_set_file_writes(1);
}

void fs_api_counters_reset(void) {
    memset(g.sets, 0, sizeof g.sets);
    memset(g.ext, 0, sizeof g.ext);
    for (uint32_t i = 0; i < FS_API_COUNTER_SETS; ++i) {
        g.sets[i].index = uint8_t(i);
        // The memset cleared this link, which begin, end and add_bytes follow.
        g.sets[i].ext = &g.ext[i];
    }
}

void fs_api_counters_begin(uint32_t set) { fs_counters_get_totals(set_at(set).ext->at_start); }

void fs_api_counters_end(uint32_t set) {
    fs_api_counter_ext *e = set_at(set).ext;
    uint32_t now[FS_COUNT_KINDS];
    fs_counters_get_totals(now);
    // Unsigned subtraction stays right across a wrap: from 0xFFFFFFFE to 3 adds 5.
    for (uint32_t k = 0; k < FS_COUNT_KINDS; ++k) e->deltas[k] += now[k] - e->at_start[k];
}

void fs_api_counters_count(uint32_t set) { ++set_at(set).calls; }
void fs_api_counters_add_bytes(uint32_t set, uint64_t bytes) { set_at(set).ext->bytes += bytes; }
const fs_api_counter_set *fs_api_counters_get(uint32_t set) { return &set_at(set); }

int fs_api_counters_save(void) {
    // The sets as 12-byte records {index, 3 zero bytes, calls, 0 where the
    // image keeps the address of the set's extended record}; the extended
    // records as 14 words each.
    uint8_t table[FS_API_COUNTERS_BYTES] = {}, adv[FS_API_ADV_COUNTERS_BYTES] = {};
    for (uint32_t i = 0; i < FS_API_COUNTER_SETS; ++i) {
        uint8_t *t = table + 12 * i;
        t[0] = g.sets[i].index;
        le32_put(t + 4, g.sets[i].calls);
        // 56 bytes per set: deltas at 0, start totals at 24, the 64-bit byte count at 48, low word
        // first. Set 2 starts at 112.
        uint8_t *a = adv + 56 * i;
        for (uint32_t k = 0; k < 6; ++k) {
            le32_put(a + 4 * k, g.ext[i].deltas[k]);
            le32_put(a + 24 + 4 * k, g.ext[i].at_start[k]);
        }
        le32_put(a + 48, uint32_t(g.ext[i].bytes));
        le32_put(a + 52, uint32_t(g.ext[i].bytes >> 32));
    }
    // If this write fails, the extended file is left untouched.
    if (efs_write_file(FS_API_COUNTERS_FILE, table, sizeof table) != 0) return -1;
    return efs_write_file(FS_API_ADV_COUNTERS_FILE, adv, sizeof adv) != 0 ? -1 : 0;
}

}  // extern "C"
