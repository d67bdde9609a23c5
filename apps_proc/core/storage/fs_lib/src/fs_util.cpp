// File-system utilities: time, calendar and FAT dates, checked copies, the
// tokenizer, the timed wait and the diagnostic handlers' buffers.
#include "fs_util.h"

#include <string.h>

#include "err.h"
#include "time_genoff.h"

namespace {

// Converts between seconds since 1970, calendar records and packed FAT dates, and holds small
// helpers for copying, splitting strings, waiting and keeping diagnostic messages. The FAT
// conversions go through the calendar record, so the leap-year arithmetic sits in one pair of
// functions. Times before 1980 have no calendar form and give fixed values instead. The copy,
// token and save helpers treat misuse as fatal rather than returning an error.
constexpr const char *kFile = "fs_util";
constexpr uint32_t kDay = 86400;
constexpr uint32_t kCycleDays = 1461;          // four years from a leap year
// 2100 is a common year: from its 1 March on, the four-year cycles count
// one day too many.
constexpr uint32_t kDays2100 = 30 * kCycleDays;        // 2100-01-01 after 1980-01-01
constexpr uint32_t kDays2100Mar1 = kDays2100 + 31 + 28;

// Days before each month, with the year's length as a last entry that ends the month search.
constexpr uint16_t kMonthStart[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},   // common
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},   // leap
};
// The leap year comes first in a cycle, so year 1 starts at day 366. The last entry ends the year
// search.
constexpr uint16_t kYearStart[5] = {0, 366, 731, 1096, 1461};     // in a cycle

struct DiagBuffers {
    uint8_t request[FS_DIAG_MAX_REQUEST];
    uint8_t response[FS_DIAG_MAX_RESPONSE];
    uint32_t request_len;
    uint32_t response_len;
};
DiagBuffers g_diag;

uint64_t time_of_day_ms() {
    uint64_t ms = 0;
    time_genoff_args a{};
    a.base = TIME_GENOFF_BASE_TOD;
    a.value = &ms;
    a.unit = TIME_GENOFF_UNIT_MS;
    a.operation = TIME_GENOFF_OP_GET;
    time_genoff_operation(&a);
    return ms;
}

}  // namespace

extern "C" {

// The seconds of the file system's time stamps (fs_time_seconds).
uint32_t fs_time(void) {
    uint64_t secs = time_of_day_ms() / 1000;
    // A clock below the limit counts as unset and gives the bare GPS epoch, 1980-01-06, rather
    // than an arbitrary early date.
    if (secs < FS_TIME_UNSET_LIMIT) secs = 0;
    return uint32_t(secs + FS_TIME_GPS_EPOCH);
}

uint64_t fs_time_ms(void) {
    uint64_t ms = time_of_day_ms();
    if (ms / 1000 < FS_TIME_UNSET_LIMIT) ms = 0;
    return ms + uint64_t(FS_TIME_GPS_EPOCH) * 1000;
}

void fs_time_to_julian(uint32_t secs, time_julian *out) {
    *out = time_julian{};
    if (secs < FS_TIME_FAT_EPOCH) return;
    const uint32_t t = secs - FS_TIME_FAT_EPOCH;
    uint32_t days = t / kDay;
    const uint32_t rem = t % kDay;
    out->hour = uint16_t(rem / 3600);
    out->minute = uint16_t(rem / 60 % 60);
    out->second = uint16_t(rem % 60);
    // Must use the true day count, before the step below changes it. Monday is 0: day 5,
    // 1980-01-06, gives 6, a Sunday.
    out->day_of_week = uint16_t((days + 1) % 7);   // 1980-01-01 was a Tuesday
    // The cycle tables treat 2100 as a leap year. 1 March 2100 is day 43889; raised to 43890 it is
    // 60 days into its cycle, where the leap table starts March.
    if (days >= kDays2100Mar1) ++days;              // step over 29 February 2100
    uint32_t year = 1980 + 4 * (days / kCycleDays);
    uint32_t d = days % kCycleDays;
    uint32_t y = 0;
    while (d >= kYearStart[y + 1]) ++y;
    d -= kYearStart[y];
    year += y;
    const uint16_t *months = kMonthStart[y == 0 ? 1 : 0];
    uint32_t m = 0;
    while (d >= months[m + 1]) ++m;
    out->year = uint16_t(year);
    out->month = uint16_t(m + 1);
    out->day = uint16_t(d - months[m] + 1);
}

uint32_t fs_julian_to_time(const time_julian *j) {
    // Zero marks a record that cannot be converted. Only the year and month are checked, as the
    // month indexes a table; the other fields must already be in range.
    if (j->year < 1980 || j->month < 1 || j->month > 12) return 0;
    const uint32_t y = j->year - 1980u;
    const bool leap_table = y % 4 == 0;
    uint32_t days = (y / 4) * kCycleDays + kYearStart[y % 4] + kMonthStart[leap_table][j->month - 1] + j->day - 1;
    // Undoes the extra day from the tables: 1 March 2100 comes out as 43890 and becomes 43889.
    if (j->year > 2100 || (j->year == 2100 && j->month > 2)) --days;
    return FS_TIME_FAT_EPOCH + days * kDay + j->hour * 3600u + j->minute * 60u + j->second;
}

uint16_t fs_time_to_fat_date(uint32_t secs) {
    // 33 is 1980-01-01 in packed form: year 0, month 1 shifted left by 5, plus day 1.
    if (secs < FS_TIME_FAT_EPOCH) return 33;
    time_julian j;
    fs_time_to_julian(secs, &j);
    return uint16_t(((j.year - 1980u) << 9) | (uint32_t(j.month) << 5) | j.day);
}

uint16_t fs_time_to_fat_time(uint32_t secs) {
    if (secs < FS_TIME_FAT_EPOCH) return 0;
    time_julian j;
    fs_time_to_julian(secs, &j);
    // Five bits hold the seconds in steps of two, so an odd second is rounded down and does not
    // survive a round trip.
    return uint16_t((uint32_t(j.hour) << 11) | (uint32_t(j.minute) << 5) | (j.second / 2u));
}

uint32_t fs_fat_to_time(uint16_t fat_date, uint16_t fat_time) {
    time_julian j{};
    j.year = uint16_t(1980 + (fat_date >> 9));
    j.month = uint16_t((fat_date >> 5) & 0xF);
    j.day = uint16_t(fat_date & 0x1F);
    j.hour = uint16_t(fat_time >> 11);
    j.minute = uint16_t((fat_time >> 5) & 0x3F);
    j.second = uint16_t((fat_time & 0x1F) * 2);
    return fs_julian_to_time(&j);
}

size_t fs_memscpy(void *dst, size_t dst_size, const void *src, size_t len) {
    if (dst == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    if (src == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    // A copy that does not fit is fatal, not shortened, so callers can rely on getting all of len.
    if (len > dst_size) ERR_FATAL_IN(kFile, uint32_t(len), uint32_t(dst_size), 0);
    const auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
    // Two ranges overlap when each starts before the other ends; ranges that merely touch pass.
    if (len != 0 && d < s + len && s < d + len) ERR_FATAL_IN(kFile, uint32_t(len), 0, 0);
    memcpy(dst, src, len);
    return len;
}

size_t fs_memsmove(void *dst, size_t dst_size, const void *src, size_t len) {
    const size_t moved = memsmove(dst, dst_size, src, len);
    // Compared after the move, so a short one has already changed the destination when this stops.
    if (moved != len) ERR_FATAL_IN(kFile, uint32_t(moved), uint32_t(len), 0);
    return moved;
}

void fs_str_iter_init(fs_str_iter *it, char *buf, uint32_t len, char sep1, char sep2, char replacement) {
    *it = fs_str_iter{buf, len, 0, sep1, sep2, replacement};
}

char *fs_str_iter_next(fs_str_iter *it) {
    if (it == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    if (it->str_buf == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    if (it->str_buf_len == 0) ERR_FATAL_IN(kFile, 0, 0, 0);
    // A position equal to the length is the normal end and returns null below; only one beyond it
    // is fatal.
    if (it->str_buf_len < it->cur_posn) ERR_FATAL_IN(kFile, it->str_buf_len, it->cur_posn, 0);
    const uint32_t start = it->cur_posn;
    if (start >= it->str_buf_len) return nullptr;
    const auto separator = [it](char c) { return c == it->separator1 || c == it->separator2; };
    uint32_t i = start;
    while (i < it->str_buf_len && !separator(it->str_buf[i])) ++i;
    // Writes into the caller's buffer. At most two separators go with a token, so a pair such as a
    // semicolon and a comma counts as one break, while a third in a row starts an empty token. A
    // last token that reaches the end of the buffer gets no terminator here.
    for (int n = 0; n < 2 && i < it->str_buf_len && separator(it->str_buf[i]); ++n) it->str_buf[i++] = it->replacement;
    it->cur_posn = i;
    return it->str_buf + start;
}

void fs_util_wait(fs_os_signal *s, uint32_t ms) {
    fs_os_timer timer{};
    fs_osal_timer_def(&timer, fs_osal_thread_self(), s, FS_UTIL_WAIT_BIT);
    // A bit left from earlier would end the wait at once, so it is cleared before the timer is
    // started.
    fs_osal_signal_clear(nullptr, s, FS_UTIL_WAIT_BIT);
    fs_osal_wait_timed(s, FS_UTIL_WAIT_BIT, &timer, ms);
    fs_osal_signal_clear(nullptr, s, FS_UTIL_WAIT_BIT);
    // The timer is a local variable, so it must be undefined before this returns.
    fs_osal_timer_undef(&timer);
}

void fs_diag_util_reset(void) {
    g_diag.request_len = 0;
    g_diag.response_len = 0;
}

void fs_diag_util_save_request(const void *req, uint32_t len) {
    if (len > FS_DIAG_MAX_REQUEST) ERR_FATAL_IN(kFile, len, FS_DIAG_MAX_REQUEST, 0);
    // With length 0 the pointer is not looked at and may be null; the copy would stop on it.
    if (len != 0) fs_memscpy(g_diag.request, sizeof g_diag.request, req, len);
    g_diag.request_len = len;
}

void fs_diag_util_save_response(const void *rsp, uint32_t len) {
    if (len > FS_DIAG_MAX_RESPONSE) ERR_FATAL_IN(kFile, len, FS_DIAG_MAX_RESPONSE, 0);
    if (len != 0) fs_memscpy(g_diag.response, sizeof g_diag.response, rsp, len);
    g_diag.response_len = len;
}

uint32_t fs_diag_util_request_len(void) { return g_diag.request_len; }
uint32_t fs_diag_util_response_len(void) { return g_diag.response_len; }

uint32_t fs_diag_util_count_strings(const void *buf, uint32_t len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    uint32_t n = 0;
    // Counts terminators, so trailing bytes without a zero are not counted as a string.
    for (uint32_t i = 0; i < len; ++i) n += p[i] == 0;
    return n;
}

int fs_diag_util_request_len_valid(uint32_t len, uint32_t min_len) {
    return len <= FS_DIAG_MAX_REQUEST && len >= min_len;
}

}  // extern "C"
