/*
 * Checks the conversions between seconds since 1980-01-06 and calendar fields, in both directions.
 * Fixed dates cover the epoch, leap days, year ends and months out of range; a table computed by
 * python3 then covers 1980 to 2099. Dates are mostly compared as text, so that a failure shows the
 * whole date and weekday.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "time_svc.h"

namespace {

struct Expect {
    uint32_t secs;
    time_julian j;
};

// Expectations from python3's datetime: a sweep across 1980..2099 plus, for
// every year, the days around the end of February and the year's end.
std::vector<Expect> from_python() {
    // The script goes to the shell between single quotes, so it must not contain one itself. The
    // step of 11 days and 3607 s also shifts the time of day from point to point, and the set
    // drops duplicates.
    const char *script =
        "import datetime as d\n"
        "e = d.datetime(1980, 1, 6)\n"
        "end = int((d.datetime(2100, 1, 1) - e).total_seconds())\n"
        "pts = set(range(0, end, 86400 * 11 + 3607))\n"
        "for y in range(1980, 2100):\n"
        "    for m, dd in ((1, 1), (2, 28), (2, 29), (3, 1), (12, 31)):\n"
        "        try:\n"
        "            day = d.datetime(y, m, dd)\n"
        "        except ValueError:\n"
        "            continue\n"
        "        for s in (0, 86399):\n"
        "            t = int((day - e).total_seconds()) + s\n"
        "            if t >= 0: pts.add(t)\n"
        "pts.add(end - 1)\n"
        "for t in sorted(pts):\n"
        "    x = e + d.timedelta(seconds=t)\n"
        "    print(t, x.year, x.month, x.day, x.hour, x.minute, x.second, x.weekday())\n";
    std::vector<Expect> out;
    FILE *p = popen(("python3 -c '" + std::string(script) + "'").c_str(), "r");
    if (p == nullptr) return out;
    Expect e{};
    unsigned y, mo, d, h, mi, s, w;
    // Reading ends at the first line without eight numbers. If python3 cannot run, the table stays
    // empty and the caller has to notice.
    while (std::fscanf(p, "%u %u %u %u %u %u %u %u", &e.secs, &y, &mo, &d, &h, &mi, &s, &w) == 8) {
        e.j = {uint16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s),
               uint16_t(w)};
        out.push_back(e);
    }
    pclose(p);
    return out;
}

bool same(const time_julian &a, const time_julian &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.day_of_week == b.day_of_week;
}

std::string str(const time_julian &j) {
    char b[64];
    std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u dow %u", j.year, j.month, j.day,
                  j.hour, j.minute, j.second, j.day_of_week);
    return b;
}

TEST(Calendar, EpochIsSundayJanuarySixth1980) {
    time_julian j;
    time_jul_from_secs(0, &j);
    // Weekdays count from Monday as 0, as python's weekday() does, so Sunday is 6.
    EXPECT_EQ(str(j), "1980-01-06 00:00:00 dow 6");
    EXPECT_EQ(time_jul_to_secs(&j), 0u);
    time_jul_from_ms(86400999, &j);   // milliseconds are cut to seconds
    EXPECT_EQ(str(j), "1980-01-07 00:00:00 dow 0");
}

TEST(Calendar, LeapDaysAndYearEndsRoundTrip) {
    const time_julian days[] = {
        {1980, 2, 29, 12, 0, 0, 4}, {1980, 3, 1, 0, 0, 0, 5},   {1981, 2, 28, 23, 59, 59, 5},
        {1981, 3, 1, 0, 0, 0, 6},   {1980, 12, 31, 23, 59, 59, 2}, {1981, 1, 1, 0, 0, 0, 3},
        {2000, 2, 29, 0, 0, 0, 1},  {2099, 12, 31, 23, 59, 59, 3},
    };
    for (const auto &d : days) {
        SCOPED_TRACE(str(d));
        time_julian back;
        time_jul_from_secs(time_jul_to_secs(&d), &back);
        EXPECT_EQ(str(back), str(d));
    }
    time_julian feb28 = {1981, 2, 28, 0, 0, 0, 0}, mar1 = {1981, 3, 1, 0, 0, 0, 0};
    EXPECT_EQ(time_jul_to_secs(&mar1) - time_jul_to_secs(&feb28), 86400u);
}

// Month 13 counts all twelve months of 1983, 365 days. Months 0 and 14 also lose the 366 + 365 +
// 365 = 1096 days of 1980 to 1982, which leaves only the day of the month: 10 - 6 = 4 days after
// the epoch.
TEST(Calendar, MonthOutsideRangeAddsNoDays) {
    const time_julian jan = {1983, 1, 10, 0, 0, 0, 0};
    const time_julian m13 = {1983, 13, 10, 0, 0, 0, 0};   // the end of the year
    const time_julian m0 = {1983, 0, 10, 0, 0, 0, 0};
    const time_julian m14 = {1983, 14, 10, 0, 0, 0, 0};
    EXPECT_EQ(time_jul_to_secs(&m13) - time_jul_to_secs(&jan), 365u * 86400u);
    EXPECT_EQ(time_jul_to_secs(&m0), time_jul_to_secs(&m14));
    EXPECT_EQ(time_jul_to_secs(&jan) - time_jul_to_secs(&m0), 1096u * 86400u);
}

TEST(Calendar, AgreesWithPythonDatetime) {
    const auto expects = from_python();
    // The sweep alone gives 3970 points, so passing 4000 takes the yearly days as well. A
    // truncated table fails here instead of passing with few checks.
    ASSERT_GT(expects.size(), 4000u) << "python3 gave no table";
    int failures = 0;
    for (const auto &e : expects) {
        time_julian j;
        time_jul_from_secs(e.secs, &j);
        if (!same(j, e.j) || time_jul_to_secs(&e.j) != e.secs) {
            ADD_FAILURE() << e.secs << ": got " << str(j) << " want " << str(e.j)
                          << " back " << time_jul_to_secs(&e.j);
            // Gives up at the eleventh mismatch, so that one systematic error does not flood the
            // log.
            if (++failures > 10) break;
        }
    }
}

}  // namespace
