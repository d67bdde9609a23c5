// The module's time calls over the time service's bases, the clock set
// around the first second of 2018.
#include <gtest/gtest.h>

#include "blv_time.h"
#include "blv_time_testing.h"
#include "time_genoff.h"

namespace {

constexpr uint64_t k2018 = 1514764800;   // 2018-01-01 00:00:00 in UNIX seconds

uint32_t accept_all(uint32_t, const time_julian *) { return 1; }

using blv_time_testing::with_clock;

blv_tm now() {
    blv_tm t{-1, -1, -1, -1, -1, -1};
    at_getTime(&t);
    return t;
}

void expect_tm(const blv_tm &t, const blv_tm &want) {
    EXPECT_EQ(t.tm_year, want.tm_year);
    EXPECT_EQ(t.tm_mon, want.tm_mon);
    EXPECT_EQ(t.tm_mday, want.tm_mday);
    EXPECT_EQ(t.tm_hour, want.tm_hour);
    EXPECT_EQ(t.tm_min, want.tm_min);
    EXPECT_EQ(t.tm_sec, want.tm_sec);
}

TEST(BlvTime, BeforeTwentyEighteenTheTimeIsUnknown) {
    with_clock(k2018 - 1, [] {
        expect_tm(now(), {0, 0, 0, 0, 0, 0});
        // the unclamped read gives the clock's own date
        blv_tm raw{};
        blv_get_local_time(&raw);
        expect_tm(raw, {117, 11, 31, 23, 59, 59});
        blv_get_local_time(nullptr);
        EXPECT_EQ(at_getUtcTime(nullptr), 0u);
        const blv_tm unknown{};
        EXPECT_EQ(at_getUtcTime(&unknown), 0u);
        at_getTime(nullptr);   // nothing to fill
        EXPECT_EQ(at_getTimeZone(), 0);
    });
}

TEST(BlvTime, TheFirstSecondOf2018AndBack) {
    with_clock(k2018, [] {
        const blv_tm t = now();
        expect_tm(t, {118, 0, 1, 0, 0, 0});
        EXPECT_EQ(at_getUtcTime(&t), k2018);
        const blv_tm later{126, 11, 15, 12, 30, 5};   // 2026-12-15 12:30:05
        EXPECT_EQ(at_getUtcTime(&later), 1797337805u);
    });
}

TEST(BlvTime, SetTimeSetsTheClockWhenTheRealTimeClockTakesIt) {
    with_clock(k2018 - 86400, [] {
        EXPECT_EQ(blv_setTime(k2018), 1);   // no real-time clock check: nothing set
        expect_tm(now(), {0, 0, 0, 0, 0, 0});
        time_platform_ops_get()->rtc_julian_check = accept_all;
        // Only the low 32 bits count.
        EXPECT_EQ(blv_setTime((uint64_t(1) << 32) | k2018), 0);
        expect_tm(now(), {118, 0, 1, 0, 0, 0});
    });
}

}  // namespace
