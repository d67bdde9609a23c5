// The location services' view of the system: files on the file system,
// key=value stores, and the clocks and thread names of the OS layer.
#include "loc_os_iface.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "efs.h"
#include "loc_cfg.h"
#include "loc_misc_utils.h"
#include "loc_utils_internal.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "timer.h"
#include "zvrt.h"

namespace {

// Wraps the flash file calls, keeps small key=value text stores and reads or sets the system
// clock. A lookup loads the whole store, finds the key's line and copies out the trimmed value; a
// change uses the same search, builds the new text in memory and renames a finished temporary file
// over the old one. Time injection joins both halves: it reads its on/off switch from the
// configuration file through the store lookup and then sets the GPS time base. The only state kept
// between calls is the last injected time.
constexpr uint64_t kTimeValidMs = 315360000;            // ten years after the time service's epoch
constexpr uint64_t kPositionInjectionGapMs = 1800000;   // 30 minutes
// LocDBIface_setEntry sleeps this long after each attempt to write, whether it worked or not.
constexpr uint32_t kStoreWriteSettleMs = 50;
constexpr size_t kStoreMax = 64 * 1024;                 // a store larger than this is not ours

// Unix milliseconds of the last time that got past the switch in LocOSIface_injectTime. 0 means
// none yet and turns the gap check off.
uint64_t g_last_injected_ms;

// Refuses what would break the line format: '=' or LF would shift where a key or an entry ends.
// Null, empty and all-blank text is refused as well.
bool blank_or_bad(const char *s) {
    if (s == nullptr) return true;
    if (std::strchr(s, '=') || std::strchr(s, '\n')) return true;
    for (const char *p = s; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r') return false;
    return true;
}

// LF counts as blank here, so the key search steps over empty lines as well as indentation.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// ---- files ------------------------------------------------------------------

int32_t LocFSIface_getFileSize(const char *path) {
    efs_stat_info st;
    if (efs_stat(path, &st) != 0) {
        // Only a missing file is logged; the caller gets -1 for every kind of failure.
        if (efs_errno == EFS_ENOENT) MSG_LOG_SPRINTF(MSG_LVL_LOW, "File (%s) does not exist !", path ? path : "");
        return -1;
    }
    return static_cast<int32_t>(st.st_size);
}

// Returns bytes, not items, and possibly fewer than asked for, so callers compare the result with
// the size they expect. -1 if the file does not open.
int32_t LocFSIface_readFile(void *buffer, uint32_t size, uint32_t count, const char *path) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Open file with O_RDONLY (%s) failed", path ? path : "");
        return -1;
    }
    // The product is formed in 64 bits so that it cannot wrap, then capped at what the int32_t
    // result can express.
    const uint64_t want = uint64_t(size) * count;
    const int32_t got = efs_read(fd, buffer, want > 0x7FFFFFFF ? 0x7FFFFFFF : uint32_t(want));
    efs_close(fd);
    return got;
}

// A short write is logged but its count is still returned, so success means comparing the result
// with the bytes asked for.
int32_t LocFSIface_writeFile(const void *buffer, uint32_t size, uint32_t count, const char *path,
                             bool append) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | (append ? EFS_O_APPEND : 0u), 0660);
    if (fd < 0) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Open file with O_WRONLY (%s) failed", path ? path : "");
        return -1;
    }
    const uint32_t want = size * count;
    const int32_t wrote = efs_write(fd, buffer, want);
    if (wrote != static_cast<int32_t>(want))
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "short write to %s: %d of %u", path, static_cast<int>(wrote), want);
    efs_close(fd);
    return wrote;
}

int LocFSIface_deleteFile(const char *path) { return efs_unlink(path); }

int LocFSIface_mkdir(const char *path, uint32_t mode) {
    if (efs_mkdir(path, mode) == 0) return 0;
    // A directory that is already there counts as success, so callers can ask for it each time
    // without checking first.
    return efs_errno == EFS_EEXIST ? 0 : -1;
}

int LocFSIface_chmod(const char *path, uint32_t mode) { return efs_chmod(path, mode); }
int LocFSIface_chown(const char *path, int32_t user, int32_t group) { return efs_chown(path, user, group); }

// Reads one line and keeps its LF, taking at most size - 1 characters. A longer line continues
// with the next call. Reading byte by byte leaves the file position right behind what was
// returned.
char *loc_efs_gets(char *buffer, int size, int fd) {
    if (buffer == nullptr || size <= 0) return nullptr;
    int n = 0;
    while (n < size - 1) {
        char c;
        const int32_t rc = efs_read(fd, &c, 1);
        // An error drops what was read of the line, and the buffer then has no closing NUL.
        if (rc < 0) return nullptr;
        if (rc == 0) break;
        buffer[n++] = c;
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    // Nothing read means end of file. An empty line still gives "\n", so the two stay distinct.
    return n == 0 ? nullptr : buffer;
}

// ---- key=value stores ---------------------------------------------------------

const char *LocDBIface_searchKey(const char *buffer, size_t length, const char *key) {
    if (buffer == nullptr || key == nullptr) return nullptr;
    const size_t key_len = std::strlen(key);
    const char *p = buffer;
    const char *const end = buffer + length;
    while (p < end) {
        while (p < end && is_ws(*p)) ++p;
        if (p == end) return nullptr;
        // The search covers the rest of the buffer, not just this line. If the line has no '=',
        // the span up to eq contains an LF and cannot match a key without one; if none is left at
        // all, no entry can follow.
        const char *eq = static_cast<const char *>(std::memchr(p, '=', size_t(end - p)));
        if (eq == nullptr) return nullptr;
        // Comparing the length first keeps "cell1" from matching "cell10". Blanks before '='
        // belong to the key: "alpha = 1" is found only as "alpha ". The result points at the key,
        // behind any indentation.
        if (size_t(eq - p) == key_len && std::memcmp(p, key, key_len) == 0) return p;
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (nl == nullptr) return nullptr;
        p = nl + 1;
    }
    return nullptr;
}

// Copies the value without blanks at either end. A value too long for out is cut and still returns
// 0: "one two" into 3 bytes gives "on".
int LocDBIface_parseEntry(const char *buffer, size_t length, const char *key, char *out,
                          size_t out_size) {
    if (out == nullptr || out_size == 0) return -1;
    const char *line = LocDBIface_searchKey(buffer, length, key);
    if (line == nullptr) return -1;
    const char *const end = buffer + length;
    // The match guarantees an '=' right after the key, so v is at most end.
    const char *v = line + std::strlen(key) + 1;
    const char *nl = static_cast<const char *>(std::memchr(v, '\n', size_t(end - v)));
    if (nl == nullptr) return -1;   // a line not ended is not a whole entry
    while (v < nl && is_ws(*v)) ++v;
    const char *ve = nl;
    while (ve > v && is_ws(ve[-1])) --ve;
    size_t n = size_t(ve - v);
    if (n >= out_size) n = out_size - 1;
    std::memcpy(out, v, n);
    out[n] = '\0';
    return 0;
}

namespace {

// The whole store; null (and size 0) when empty, missing or too large.
char *read_store(const char *path, size_t *size) {
    *size = 0;
    // The size is taken before the read, and a read of any other length is thrown away below, so
    // no caller parses part of a store. The buffer returned is the caller's to delete[].
    const int32_t len = LocFSIface_getFileSize(path);
    if (len <= 0 || size_t(len) > kStoreMax) return nullptr;
    char *buf = new (std::nothrow) char[size_t(len)];
    if (buf == nullptr) return nullptr;
    const int32_t got = LocFSIface_readFile(buf, 1, uint32_t(len), path);
    if (got != len) {
        delete[] buf;
        return nullptr;
    }
    *size = size_t(len);
    return buf;
}

}  // namespace

// Reads the file anew on each call, so a change to the store shows at the next lookup.
int LocDBIface_getEntry(const char *path, const char *key, char *out, size_t out_size) {
    size_t size;
    char *buf = read_store(path, &size);
    if (buf == nullptr) return -1;
    const int rc = LocDBIface_parseEntry(buf, size, key, out, out_size);
    delete[] buf;
    return rc;
}

// Replaces the first line with this key or appends a new one; other lines keep their text and
// order. Returns 0 once the new store is in place, otherwise -1.
int LocDBIface_setEntry(const char *path, const char *key, const char *value) {
    if (path == nullptr || blank_or_bad(key) || blank_or_bad(value)) return -1;
    std::string line = std::string(key) + "=" + value + "\n";
    size_t size = 0;
    char *old = read_store(path, &size);
    std::string text;
    if (old != nullptr) {
        const char *at = LocDBIface_searchKey(old, size, key);
        if (at != nullptr) {
            // With "a=1\nb=2\nc=3\n" and key b, at is offset 4 and after is offset 8; the new line
            // goes between the two parts. If the old line has no LF, nothing follows it, and the
            // new line brings its own.
            const char *nl = static_cast<const char *>(std::memchr(at, '\n', size_t(old + size - at)));
            const char *after = nl ? nl + 1 : old + size;
            text.assign(old, size_t(at - old));
            text += line;
            text.append(after, size_t(old + size - after));
        } else {
            text.assign(old, size);
            // A last line without LF must not swallow the new key.
            if (size > 0 && old[size - 1] != '\n') text += '\n';
            text += line;
        }
        delete[] old;
    } else {
        text = line;
    }
    // The old store stays whole until the new one is complete.
    const std::string tmp = std::string(path) + ".tmp";
    // EFS_O_TRUNC clears anything a broken-off earlier write left under the temporary name.
    int rc = efs_put(tmp.c_str(), text.data(), uint32_t(text.size()), EFS_O_CREAT | EFS_O_TRUNC, 0660);
    if (rc == 0) rc = efs_rename(tmp.c_str(), path);
    // The error number is logged before the unlink, which may set it again.
    if (rc != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "LocDBIface_setEntry: %s not written, errno %d", path,
                        static_cast<int>(efs_errno));
        efs_unlink(tmp.c_str());
    }
    timer_sleep(kStoreWriteSettleMs, T_MSEC, 1);
    return rc == 0 ? 0 : -1;
}

// ---- time -------------------------------------------------------------------

uint64_t LocOSIface_getTimeMs() {
    uint64_t ms = 0;
    time_get_ms(&ms);
    // Such a time is only logged; the caller still receives it.
    if (ms < kTimeValidMs) MSG_LOG(MSG_LVL_LOW, "time not yet set: %u ms", uint32_t(ms));
    return ms;
}

bool LocOSIface_isTimeValid() {
    uint64_t ms = 0;
    time_get_ms(&ms);
    return ms > kTimeValidMs;
}

// The clock counts from the GPS epoch, so the offset moves it to Unix time. 0 tells the caller
// that the clock is not set.
uint64_t LocOSIface_getUtcTimeMs() {
    if (!LocOSIface_isTimeValid()) return 0;
    uint64_t ms = 0;
    time_get_ms(&ms);
    return ms + LOC_GPS_EPOCH_UNIX_MS;
}

void LocOSIface_getTimeOfDay(loc_timeval *tv) {
    if (tv == nullptr) return;
    uint64_t ms = 0;
    time_get_ms(&ms);
    // 1234 ms becomes 1 second and 234000 microseconds.
    tv->tv_sec = ms / 1000;
    tv->tv_usec = uint32_t(ms % 1000) * 1000;
}

uint64_t LocOSIface_getTimeSec() {
    uint64_t ms = 0;
    time_get_ms(&ms);
    return ms / 1000;
}

uint64_t LocOSIface_getUptimeMs() {
    uint64_t ms = 0;
    time_get_uptime_ms(&ms);
    return ms;
}

void LocOSIface_getJulianTime(time_julian *out) {
    if (out == nullptr) return;
    time_get_julian(out);
}

void LocOSIface_getJulianTime(time_julian *out, uint64_t unix_secs) {
    if (out == nullptr) return;
    const uint64_t epoch = LOC_GPS_EPOCH_UNIX_MS / 1000;
    // Times before the epoch become 0; the unsigned subtraction would otherwise wrap to a huge
    // number.
    const uint32_t secs = unix_secs > epoch ? uint32_t(unix_secs - epoch) : 0;
    time_jul_from_secs(secs, out);
    MSG_LOG(MSG_LVL_LOW, "julian time now: secs: 0x%x%x y %u m %u d %u h %u m %u s %u", uint32_t(unix_secs >> 32),
            uint32_t(unix_secs), out->year, out->month, out->day, out->hour, out->minute, out->second);
}

void LocOSIface_getThreadName(char *buffer, uint8_t size) { zvrt_thread_get_name(buffer, size); }

void LocOSIface_injectTime(uint64_t unix_ms, int source) {
    // Holds back only position times from the last injected time up to 30 minutes after it. An
    // earlier time passes, so the clock can be set back, and other sources are not limited.
    if (source == LOC_TIME_SOURCE_POSITION && g_last_injected_ms != 0 &&
        unix_ms < g_last_injected_ms + kPositionInjectionGapMs && unix_ms >= g_last_injected_ms) {
        MSG_LOG(MSG_LVL_LOW, "Skipping Time injection");
        return;
    }
    char value[16];
    // Injection is on unless the entry says otherwise: a missing file or key lets it go on. Text
    // that loc_util_atoi reads as 0, such as "abc", switches it off just like "0".
    if (LocDBIface_getEntry(LOC_PATH_CONF, "TIME_INJECTION_ENABLED", value, sizeof value) == 0 &&
        loc_util_atoi(value, int(std::strlen(value))) == 0) {
        MSG_LOG(MSG_LVL_MED, "TIME_INJECTION_ENABLED = 0, skipping.");
        return;
    }
    // Times from all sources move this mark, so a position time soon after a network time is
    // skipped too.
    g_last_injected_ms = unix_ms;
    // Guards the subtraction below, which is unsigned and would wrap.
    if (unix_ms <= LOC_GPS_EPOCH_UNIX_MS) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid UTC time to inject.");
        return;
    }
    uint64_t gps_ms = unix_ms - LOC_GPS_EPOCH_UNIX_MS;
    MSG_LOG(MSG_LVL_MED, "Injecting gps epoch millis 0x%x%x", uint32_t(gps_ms >> 32), uint32_t(gps_ms));
    time_genoff_args args{};
    args.base = LOC_TIME_BASE_GPS;
    // Points at the local variable, which stays alive throughout the call below.
    args.value = &gps_ms;
    args.unit = TIME_GENOFF_UNIT_MS;
    args.operation = TIME_GENOFF_OP_SET;
    time_genoff_operation(&args);
}

// The mark outlives a single test, so tests clear it to have the next position time accepted.
void LocOSIface_testing_forget() { g_last_injected_ms = 0; }
