/*
 * Checks the timestamp format: units of 1.25 ms above bit 16 and a fraction below it that runs to
 * 0xC000, not to 0x10000. The tests cover conversion and rounding, the carry when time is added,
 * and the largest tick count accepted.
 */
#include <gtest/gtest.h>

#include "time_svc.h"

namespace {

constexpr time_timestamp ts(uint64_t units, uint32_t fraction) { return units << 16 | fraction; }

TEST(TimeTs, Conversions) {
    struct Case {
        time_timestamp in;
        uint64_t ms, secs, frames;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {ts(800, 0), 1000, 1, 50},
        {ts(3, 0x6000), 4, 0, 0},        // 4.375 ms rounds to 4
        {ts(1, 0), 1, 0, 0},             // 1.25 ms
        {ts(2, 0), 3, 0, 0},             // 2.5 ms rounds up
        {ts(3, 0xBFFF), 5, 0, 0},        // just under 5 ms
        {ts(16, 0), 20, 0, 1},           // one 20 ms frame
        {ts(800 * 3600, 0), 3600000, 3600, 180000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(time_ts_to_ms(c.in), c.ms);
        EXPECT_EQ(time_ts_to_secs(c.in), c.secs);
        EXPECT_EQ(time_ts_to_frames(c.in), c.frames);
    }
    EXPECT_EQ(time_ts_from_secs(1), ts(800, 0));
    EXPECT_EQ(time_ts_from_ms(1000), ts(800, 0));
    EXPECT_EQ(time_ts_from_ms(3), ts(2, 0));   // whole units only
}

TEST(TimeTs, AddingCarriesFractionIntoUnits) {
    time_timestamp t = 0;
    time_ts_add_counts(&t, 24000);   // exactly one unit
    EXPECT_EQ(t, ts(1, 0));
    // A unit of 24000 counts has 24000 * 256 / 125 = 49152 = 0xC000 steps, so one count is 2.048
    // steps, cut to 2.
    time_ts_add_counts(&t, 1);       // 256/125 = 2 steps
    EXPECT_EQ(t, ts(1, 2));
    t = ts(5, 0xBFFF);
    time_ts_add_counts(&t, 1);       // the fraction wraps at 0xC000
    EXPECT_EQ(t, ts(6, 1));
    t = 0;
    time_ts_add_ms(&t, 1000);
    EXPECT_EQ(t, ts(800, 0));
    t = 0;
    time_ts_add_ticks(&t, 32768);    // 32768 * 586 counts = 1000.1 ms
    EXPECT_EQ(time_ts_to_ms(t), 1000u);
    EXPECT_EQ(t >> 16, 800u);
}

TEST(TimeTsDeathTest, TooManyTicksIsFatal) {
    time_timestamp t = 0;
    // This is the largest count for which ticks * 586 * 256 still fits in 64 bits.
    time_ts_add_ticks(&t, 122965177539126ull);   // the largest accepted
    EXPECT_DEATH(time_ts_add_ticks(&t, 122965177539127ull), "time_ts:");
}

}  // namespace
