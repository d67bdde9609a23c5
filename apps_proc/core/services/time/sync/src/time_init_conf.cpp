// Start-up of the time bases: base 0 from the battery-backed clock, bases 1
// to 12 from their files, the change log, the write-back and the shutdown
// write.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "busywait.h"
#include "byteorder.h"
#include "dog.h"
#include "efs.h"
#include "log.h"
#include "pm.h"
#include "rcinit.h"
#include "sim_cpu.h"
#include "time_of_day.h"
#include "msg_timestamp_source.h"
#include "time_sync_internal.h"
#include "zvrt_guard.h"

namespace time_sync {

// Builds the time bases at start-up and supplies what keeps them stored afterwards. time_init_conf
// fills the platform operations, derives base 0 from the clock and the uptime, loads bases 1 to 12
// through ftl_time_offset_store, and only then installs the hooks. From there a change flows
// through persist and report into the slots and reports of g_sync, and wake tells "time_ipc" to
// write or send them. Both arrays are shared with that task, so an entry's offset and pending flag
// are accessed together under the interrupt lock.
SyncState g_sync = {.client_state = 1};

namespace {

constexpr uint64_t kThresholdMs = 10;
// Compared with base 0's offset, which is clock time less uptime: a clock at 10 s read after 3 s
// of uptime gives 7000 and counts as not set.
constexpr int64_t kRtcSetMinMs = 60000;   // a base 0 below this: the clock was never set
constexpr uint32_t kMirrorFrom = 7;       // bases 7 to 12 mirror base 1
constexpr uint16_t kTodChangeLog = 5544;

// Log 5544: a change of the time of day.
#pragma pack(push, 1)
struct TodChangeLog {
    uint8_t version;          // 0
    uint64_t old_ms;
    uint64_t new_ms;
    uint64_t change_ms;
    uint32_t thread_id;       // hash of the thread's name (no host pointer leaves)
    char thread_name[20];
};
#pragma pack(pop)
// The packed size is 1 + 3 * 8 + 4 + 20 = 49 bytes; padding would shift the fields the host reads.
static_assert(sizeof(TodChangeLog) == 49);

// 32-bit FNV-1a, so the same name gives the same id on each run; an empty name gives the starting
// value.
uint32_t name_hash(const char *s) {
    uint32_t h = 2166136261u;
    for (; *s; ++s) h = (h ^ uint8_t(*s)) * 16777619u;
    return h;
}

void log_change(uint64_t old_ms, uint64_t new_ms, uint64_t change_ms) {
    char name[20] = {};
    zvrt_thread_get_name(name, sizeof name);
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "time of day changed by %llu ms by %s at count %llu",
                    (unsigned long long)change_ms, name, (unsigned long long)sim_cpu_counter_read());
    auto *rec = static_cast<uint8_t *>(log_alloc(kTodChangeLog, LOG_HDR_SIZE + sizeof(TodChangeLog)));
    // Without a buffer the record is skipped; the text message above has been issued already.
    if (rec == nullptr) return;
    uint8_t *p = rec + LOG_HDR_SIZE;
    p[offsetof(TodChangeLog, version)] = 0;
    // Fields are put byte by byte at their packed offsets, since old_ms starts at offset 1 and is
    // not aligned.
    le64_put(p + offsetof(TodChangeLog, old_ms), old_ms);
    le64_put(p + offsetof(TodChangeLog, new_ms), new_ms);
    le64_put(p + offsetof(TodChangeLog, change_ms), change_ms);
    le32_put(p + offsetof(TodChangeLog, thread_id), name_hash(name));
    memcpy(p + offsetof(TodChangeLog, thread_name), name, sizeof name);
    log_commit(rec);
}

// The base number doubles as the slot number, so a base has one queued write at most and a newer
// offset replaces the older.
void persist(uint32_t base) {
    const time_genoff_base *b = time_genoff_base_get(base);
    if (b != nullptr) ftl_time_offset_store(b->file_name, base, TIME_OFFSET_WRITE, base);
}

void report(uint32_t base, int64_t offset) {
    if (base >= TIME_GENOFF_BASE_COUNT) return;
    {
        // Offset and flag must change as a pair, or client_send_offsets could take a new flag with
        // an old offset.
        zvrt::IntLock lock;
        g_sync.reports[base].offset = offset;
        g_sync.reports[base].pending = 1;
    }
    wake(TIME_IPC_REPORT_SIG);
}

// The platform operations, over the PMIC's clock and the file system.
uint32_t rtc_set_display_mode(uint32_t mode) { return pm_set_rtc_display_mode(mode); }
uint32_t rtc_get_display_mode(uint8_t *mode) { return pm_get_rtc_display_mode(mode); }
uint32_t rtc_rw_cmd(uint32_t cmd, time_julian *j) { return pm_rtc_rw_cmd(cmd, j); }
uint32_t rtc_julian_check(uint32_t mode, const time_julian *j) { return pm_rtc_julian_check(mode, j); }

// Base 0: the clock read at a second boundary. A clock that does not tick
// is taken as read after TIME_SYNC_RTC_WAIT_STEPS ms; one that cannot be
// read, or holds nothing valid, is set to 1980-01-06 00:00:00.
int64_t rtc_offset_ms() {
    const time_platform_ops *ops = time_platform_ops_get();
    time_julian j{};
    bool valid = false;
    if (ops->rtc_set_display_mode && ops->rtc_rw_cmd && ops->rtc_julian_check) {
        const bool mode_ok = ops->rtc_set_display_mode(PM_RTC_24HR_MODE) == 0;
        // The order matters: the display mode is set before the reading, and the reading is
        // checked only if it succeeded.
        valid = mode_ok && ops->rtc_rw_cmd(PM_RTC_GET_CMD, &j) == 0 && ops->rtc_julian_check(PM_RTC_24HR_MODE, &j);
        if (valid) {
            const uint32_t first = time_jul_to_secs(&j);
            uint32_t steps = 0;
            // The clock shows whole seconds, so one reading can be almost 1000 ms behind. Polling
            // each millisecond until the second changes brings the error down to about one step.
            for (; steps < TIME_SYNC_RTC_WAIT_STEPS; ++steps) {
                busywait_us(1000);
                // The wait can last 1100 ms, so the hardware watchdog is kicked on each step.
                dog_hw_kick();
                time_julian now{};
                // A failed read ends the wait and leaves j at the last good reading.
                if (ops->rtc_rw_cmd(PM_RTC_GET_CMD, &now) != 0) break;
                j = now;
                if (time_jul_to_secs(&now) != first) break;
            }
            if (steps == TIME_SYNC_RTC_WAIT_STEPS)
                MSG_LOG(MSG_LVL_ERROR, "real-time clock did not tick in %d ms: taken as read", steps);
        } else {
            time_julian start = {1980, 1, 6, 0, 0, 0, 6};
            ops->rtc_rw_cmd(PM_RTC_SET_CMD, &start);
            j = start;
            MSG_LOG(MSG_LVL_ERROR, "real-time clock not valid: set to 1980-01-06 00:00:00");
        }
    } else {
        MSG_LOG(MSG_LVL_ERROR, "no real-time clock operations: base 0 starts at 0");
    }
    uint64_t up = 0;
    time_get_uptime_ms(&up);
    // Base 0 is clock time less uptime, so that adding the uptime gives the time back: 1451260800
    // s read at 3000 ms of uptime gives 1451260797000. It is negative when the clock has just been
    // set to its start.
    return int64_t(time_jul_to_secs(&j)) * 1000 - int64_t(up);
}

uint64_t time_of_day_stamp() {
    time_timestamp ts = 0;
    time_get(&ts);
    return ts;
}

// Shutdown: every base's offset to its file.
void write_all() {
    const time_platform_ops *ops = time_platform_ops_get();
    if (ops->file_write == nullptr) return;
    for (uint32_t n = 0; n < TIME_GENOFF_BASE_COUNT; ++n) {
        char name[TIME_GENOFF_NAME_MAX];
        snprintf(name, sizeof name, "ats_%u", n);
        char path[64];
        path_of(path, sizeof path, name);
        uint8_t bytes[8];
        le64_put(bytes, uint64_t(time_genoff_offset_get(n)));
        if (ops->file_write(path, bytes, sizeof bytes, TIME_SYNC_FILE_FLAGS, TIME_SYNC_FILE_MODE) != 0)
            MSG_LOG(MSG_LVL_ERROR, "time base %d not written at shutdown", n);
    }
}

}  // namespace

void path_of(char *out, size_t size, const char *name) { snprintf(out, size, TIME_SYNC_FILE_DIR "%s", name); }

// Bits raised before the signal exists are dropped, but pending flags stay set; time_ipc_task
// raises the write and report bits itself once it has the signal.
void wake(uint32_t bits) {
    if (g_sync.signal_ready) zvrt_signal_set(&g_sync.signal, bits);
}

}  // namespace time_sync

using namespace time_sync;

extern "C" {

uint32_t ftl_time_offset_store(const char *name, uint32_t base, uint32_t operation, uint32_t slot) {
    if (base >= TIME_GENOFF_BASE_COUNT) return 3;
    if (operation == TIME_OFFSET_READ) {
        const time_platform_ops *ops = time_platform_ops_get();
        if (name == nullptr || ops->file_read == nullptr) return 1;
        char path[64];
        path_of(path, sizeof path, name);
        uint8_t bytes[8];
        // A short file counts as a failed read and leaves the base's offset as it was.
        if (ops->file_read(path, bytes, sizeof bytes) != int(sizeof bytes)) return 1;
        time_genoff_offset_take(base, int64_t(le64_get(bytes)));
        return 0;
    }
    if (operation != TIME_OFFSET_WRITE || slot >= TIME_GENOFF_BASE_COUNT) return 3;
    {
        zvrt::IntLock lock;
        // The offset is copied when queued, not when written; queuing the slot again before the
        // write replaces it.
        g_sync.slots[slot].offset = time_genoff_offset_get(base);
        g_sync.slots[slot].pending = 1;
    }
    wake(TIME_IPC_WRITE_SIG);
    return 0;
}

void time_init_conf(void) {
    time_platform_ops *ops = time_platform_ops_get();
    // The table must be filled before rtc_offset_ms and the file reads below, which reach the
    // clock and the files through it.
    ops->rtc_set_display_mode = rtc_set_display_mode;
    ops->rtc_get_display_mode = rtc_get_display_mode;
    ops->rtc_rw_cmd = rtc_rw_cmd;
    ops->rtc_julian_check = rtc_julian_check;
    ops->file_read = efs_get;
    ops->file_write = efs_put;

    time_genoff_base_init(TIME_GENOFF_BASE_RTC, 0, 0, nullptr, 0, TIME_GENOFF_NO_MIRROR);
    const int64_t rtc = rtc_offset_ms();
    time_genoff_offset_take(TIME_GENOFF_BASE_RTC, rtc);
    const bool rtc_not_set = rtc < kRtcSetMinMs;
    uint32_t reset = 0;
    for (uint32_t n = 1; n < TIME_GENOFF_BASE_COUNT; ++n) {
        char name[TIME_GENOFF_NAME_MAX];
        snprintf(name, sizeof name, "ats_%u", n);
        time_genoff_base_init(n, 1, TIME_GENOFF_BASE_RTC, name, kThresholdMs,
                              n >= kMirrorFrom ? uint32_t(TIME_GENOFF_BASE_TOD) : TIME_GENOFF_NO_MIRROR);
        if (ftl_time_offset_store(name, n, TIME_OFFSET_READ, n) != 0)
            MSG_LOG(MSG_LVL_MED, "time base %d: no offset read from its file", n);
        // Offsets from the files are relative to a clock that has lost its time, so they are
        // replaced by 0 and the zeros are queued for writing. With bases 1 to 12 reset the mask is
        // 0x1FFE.
        if (rtc_not_set) {
            time_genoff_offset_take(n, 0);
            reset |= 1u << n;
            ftl_time_offset_store(name, n, TIME_OFFSET_WRITE, n);
        }
    }
    g_sync.reset_mask = reset;
    if (reset != 0)
        MSG_LOG(MSG_LVL_HIGH, "real-time clock not set: time bases 1 to 12 reset to 0 (mask 0x%x)", reset);
    const time_genoff_hooks hooks = {log_change, persist, report};
    // Installed after the loop, so that loading the bases does not log, queue or report changes
    // through these hooks.
    time_genoff_hooks_set(&hooks);
    // The modem stamps its own diagnostics from this processor's time of
    // day: it is told base 0 (the clock) once, and the others as they change.
    report(TIME_GENOFF_BASE_RTC, rtc);
    rcinit_register_termfn(write_all);
    // Messages from now on carry the time of day.
    msg_timestamp_source_set(time_of_day_stamp);
}

uint32_t time_sync_reset_mask(void) { return g_sync.reset_mask; }

}  // extern "C"
