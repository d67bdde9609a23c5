// The customer module's time calls over the time service's calendar.
#include "blv_time.h"

#include "time_of_day.h"
#include "time_svc.h"

namespace {

// Converts between the time service's calendar, which counts from 1980, and the module's record
// and UNIX seconds. Reads go through one unclamped call, and the clamped one zeroes years before
// 2018, which the conversion to seconds then turns into 0.
constexpr uint32_t kFirstKnownYear = 2018;

}  // namespace

extern "C" {

void blv_get_local_time(blv_tm *tm) {
    if (tm == nullptr) return;
    time_julian j{};
    time_get_julian(&j);
    *tm = blv_tm{int32_t(j.year) - 1900, int32_t(j.month) - 1, j.day, j.hour, j.minute, j.second};
}

void at_getTime(blv_tm *tm) {
    if (tm == nullptr) return;
    blv_get_local_time(tm);
    if (tm->tm_year + 1900 < int32_t(kFirstKnownYear)) *tm = blv_tm{};
}

int32_t at_getTimeZone(void) { return 0; }

uint64_t at_getUtcTime(const blv_tm *tm) {
    if (tm == nullptr || tm->tm_year == 0) return 0;
    time_julian j{};
    j.year = uint16_t(tm->tm_year + 1900);
    j.month = uint16_t(tm->tm_mon + 1);
    j.day = uint16_t(tm->tm_mday);
    j.hour = uint16_t(tm->tm_hour);
    j.minute = uint16_t(tm->tm_min);
    j.second = uint16_t(tm->tm_sec);
    return uint64_t(time_jul_to_secs(&j)) + BLV_TIME_EPOCH_UNIX_SECONDS;
}

int32_t blv_setTime(uint64_t unix_seconds) {
    time_julian j{};
    // Moves UNIX seconds to the 1980 epoch: 1514764800 becomes 1198800000. The result is checked
    // before it is set, so a refused time leaves the clock alone.
    time_jul_from_secs(uint32_t(unix_seconds) - BLV_TIME_EPOCH_UNIX_SECONDS, &j);
    if (time_rtc_julian_valid(&j) == 0) return 1;
    time_set_julian(&j);
    return 0;
}

}  // extern "C"
