#include "time_svc.h"

namespace {

// Day of the four-year cycle on which each of its years starts; the cycle
// begins with a leap year (1980).
constexpr uint32_t kYearStart[4] = {0, 366, 731, 1096};
constexpr uint32_t kDayOfWeekBase[4] = {1, 3, 4, 5};
constexpr uint32_t kCumLeap[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
constexpr uint32_t kCumNormal[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

constexpr uint32_t kSecsTo1980Jan6 = 432000;    // five days
constexpr uint32_t kCycleDays = 1461;

}  // namespace

extern "C" {

void time_jul_from_secs(uint32_t secs, time_julian *j) {
    // Seconds since 1980-01-01 00:00:00; 64 bits so the shift cannot wrap.
    uint64_t t = uint64_t(secs) + kSecsTo1980Jan6;
    j->second = uint16_t(t % 60);
    t /= 60;
    j->minute = uint16_t(t % 60);
    t /= 60;
    j->hour = uint16_t(t % 24);
    const uint64_t days = t / 24;
    const uint64_t q = days / kCycleDays;
    const uint32_t r = uint32_t(days % kCycleDays);

    unsigned i = 3;
    while (kYearStart[i] > r) --i;
    j->year = uint16_t(1980 + 4 * q + i);
    const uint32_t d = r - kYearStart[i];
    j->day_of_week = uint16_t((5 * q + d + kDayOfWeekBase[i]) % 7);

    const uint32_t *cum = i == 0 ? kCumLeap : kCumNormal;
    unsigned m = 0;
    while (cum[m + 1] <= d) ++m;
    j->month = uint16_t(m + 1);
    j->day = uint16_t(d - cum[m] + 1);
}

void time_jul_from_ms(uint64_t ms, time_julian *j) { time_jul_from_secs(uint32_t(ms / 1000), j); }

uint32_t time_jul_to_secs(const time_julian *j) {
    const uint32_t years = uint32_t(j->year) - 1980u;
    uint32_t days = years / 4 * kCycleDays;
    // Months 1..13 count (13 is the end of the year); any other adds nothing.
    if (j->month >= 1 && j->month <= 13) {
        if (j->year % 4 != 0) days += kYearStart[j->year % 4] + kCumNormal[j->month - 1];
        else days += kCumLeap[j->month - 1];
    }
    return j->second + 60u * j->minute + 3600u * j->hour + 86400u * (days + j->day) - 518400u;
}

}  // extern "C"
