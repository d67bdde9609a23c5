/*
 * Checks the conversions between 32.768 kHz ticks, microseconds and larger units, then the busy
 * wait on the simulated counter. The expected values follow from 586 counts of the 19.2 MHz
 * counter per tick, and they pin down which conversions round and which truncate. The busy-wait
 * test records its readings inside the simulated kernel and checks them after the run.
 */
#include <gtest/gtest.h>

#include "busywait.h"
#include "dalsys_test_chip.h"
#include "sim_kernel.h"
#include "time_svc.h"
#include "timetick.h"  // T_TICK .. T_HOUR

namespace {

// Milliseconds round to nearest, while seconds, minutes and hours truncate: 32765 ticks are
// 19,200,290 counts, just over 1 s, and 32764 ticks fall just short. An unknown unit hands the
// value back unchanged.
TEST(Timetick, FromTicks) {
    struct Case {
        uint32_t ticks;
        time_unit unit;
        uint32_t expected;
    };
    const Case cases[] = {
        {16, T_MSEC, 0},          // 9,376 counts: below half a millisecond
        {17, T_MSEC, 1},          // 9,962 counts: rounds up
        {32765, T_MSEC, 1000},
        {16, T_USEC, 500},        // ten times the ticks is 4.88 ms, rounded 5, times 100
        {32764, T_SEC, 0},        // 0.99997 s
        {32765, T_SEC, 1},
        {32764 * 60, T_MIN, 0},
        {32765 * 60, T_MIN, 1},
        {32765 * 3600, T_HOUR, 1},
        {1234, T_TICK, 1234},
        {1234, time_unit(9), 1234},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ticks << " unit " << c.unit);
        EXPECT_EQ(timetick_from_ticks(c.ticks, c.unit), c.expected);
        EXPECT_EQ(timetick_convert64(c.ticks, c.unit), c.expected);
    }
    // 64-bit counts far beyond 32 bits convert without wrapping.
    EXPECT_EQ(timetick_convert64(32764500000000ull, T_SEC), 999999843u);
}

// Results are cut, so a round trip can lose a unit: 1 s gives 32764 ticks, which convert back to 0
// s. The scaling comes before the division, hence 1965870 ticks for a minute and not 60 * 32764 =
// 1965840.
TEST(Timetick, ToTicks) {
    struct Case {
        uint32_t value;
        time_unit unit;
        uint32_t expected;
    };
    const Case cases[] = {
        {1000, T_USEC, 32},      // 1000 * 192 / 5860
        {1, T_MSEC, 32},         // 19200 / 586
        {1000, T_MSEC, 32764},
        {1, T_SEC, 32764},
        {1, T_MIN, 1965870},
        {1, T_HOUR, 117952218},
        {3600, T_SEC, 117952218},   // the product exceeds 32 bits on the way
        {77, T_TICK, 77},
        {77, time_unit(6), 77},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " unit " << c.unit);
        EXPECT_EQ(timetick_to_ticks(c.value, c.unit), c.expected);
        EXPECT_EQ(timetick_to_ticks64(c.value, c.unit), c.expected);
    }
}

TEST(Timetick, MicrosecondsToUnits) {
    const uint64_t us = 0x0000000512345678ull;
    EXPECT_EQ(timetick_us_to_unit(us, T_USEC), us);
    EXPECT_EQ(timetick_us_to_unit(us, T_MSEC), us / 1000);
    EXPECT_EQ(timetick_us_to_unit(7200000000ull, T_HOUR), 2u);
    EXPECT_EQ(timetick_us_to_unit(120000000, T_MIN), 2u);
    EXPECT_EQ(timetick_us_to_unit(1000, T_TICK), 32u);
    // An unknown unit keeps only the upper 32 bits of the value.
    EXPECT_EQ(timetick_us_to_unit(us, time_unit(8)), 0x0000000500000000ull);
    EXPECT_EQ(timetick_ticks_to_us(32), 976u);   // 32 * 5860 / 192
}

struct ClockRun {
    uint64_t before, after_early, after_zero, after_wait, ticks_before, ticks_after;
    uint32_t elapsed_ms;
    int32_t counter;
};

TEST(Busywait, SpinsOnTheSystemCounter) {
    ClockRun r{};
    dalsys_test::run([&r] {
        r.before = sim_clock_now();
        busywait_us(5000);   // before start-up: returns at once
        r.after_early = sim_clock_now();
        // This call has to come before the waits below; until then busywait_us does not spin.
        r.counter = busywait();
        busywait_us(0);
        r.after_zero = sim_clock_now();
        const uint32_t start = uint32_t(timetick_get_counter64());
        r.ticks_before = timetick_get();
        busywait_us(250000);
        r.after_wait = sim_clock_now();
        r.ticks_after = timetick_get();
        r.elapsed_ms = timetick_elapsed(start, T_MSEC);
    });
    EXPECT_EQ(r.counter, int32_t(SIM_TIMETICK_BASE));   // the time tick's frame
    EXPECT_EQ(r.after_early, r.before);
    EXPECT_EQ(r.after_zero, r.before);
    // 250000 us are 4,800,000 counts at 19.2 per microsecond. The wait may not end early and may
    // overrun by less than 1 ms.
    EXPECT_GE(r.after_wait - r.after_zero, 250000u * 192 / 10);
    EXPECT_LT(r.after_wait - r.after_zero, 251000u * 192 / 10);
    EXPECT_NEAR(double(r.ticks_after - r.ticks_before), 250.0, 1.0);
    EXPECT_NEAR(r.elapsed_ms, 250.0, 1.0);
}

}  // namespace
