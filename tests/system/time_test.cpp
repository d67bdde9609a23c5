// The time of day across restarts: the PMIC's clock kept in the run
// directory gives the stamps of the image's messages, a restart goes on
// from it, and a clock set back before 1980-01-06 00:01:00 resets time
// bases 1 to 12.
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::count;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
constexpr const char *kEnd = system_test::kStartUpEnd;
constexpr char kReset[] = "real-time clock not set: time bases 1 to 12 reset to 0 (mask 0x1ffe)";

std::string utc_date(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char b[16];
    strftime(b, sizeof b, "%Y-%m-%d", &tm);
    return b;
}

// The stamp ("YYYY-MM-DDTHH:MM:SS.mmm") of the n-th line holding text.
std::string stamp_of(const std::string &out, const std::string &text, size_t n) {
    size_t at = std::string::npos, from = 0;
    for (size_t i = 0; i <= n; ++i) {
        at = out.find(text, from);
        if (at == std::string::npos) return "";
        from = at + 1;
    }
    const size_t line = out.rfind('\n', at);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    return out.substr(begin, out.find(' ', begin) - begin);
}

TEST(SystemTime, StampsCarryTodaysDateAcrossRestartsAndAClockSetBackResetsTheBases) {
    const time_t before = time(nullptr);
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_time"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    const time_t after = time(nullptr);
    // A new run directory: the clock starts at the host's UTC time.
    const std::string first = stamp_of(r.output(), kEnd, 0);
    ASSERT_EQ(first.size(), 23u) << r.output();
    EXPECT_TRUE(first.substr(0, 10) == utc_date(before) || first.substr(0, 10) == utc_date(after)) << first;
    EXPECT_EQ(r.output().find(kReset), std::string::npos) << r.output();
    const std::string rtc = r.control("rtc\n");
    EXPECT_EQ(rtc.substr(0, 14), "rtc " + utc_date(time(nullptr))) << rtc;

    // The chip restarts: the clock ran on, the stamps go on from it.
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 2)) << r.output();
    const std::string second = stamp_of(r.output(), kEnd, 1);
    ASSERT_EQ(second.size(), 23u) << r.output();
    EXPECT_GT(second, first);
    EXPECT_NE(second.substr(0, 4), "1980") << r.output();
    EXPECT_EQ(r.output().find(kReset), std::string::npos) << r.output();

    // The clock set to 1980-01-06 00:00:10: the next boot resets the bases.
    EXPECT_EQ(r.control("rtc 1980-01-06T00:00:10\n"), "rtc 1980-01-06T00:00:10\nok\n");
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 3)) << r.output();
    EXPECT_EQ(count(r.output(), kReset), 1u) << r.output();
    const std::string third = stamp_of(r.output(), kEnd, 2);
    EXPECT_EQ(third.substr(0, 10), "1980-01-06") << r.output();
    EXPECT_EQ(r.control("rtc bad\n"), "error: usage: rtc [YYYY-MM-DDTHH:MM:SS] (UTC, from 1980-01-06T00:00:00)\n");
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
