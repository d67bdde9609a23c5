// After-sleep statistics: reasons, the power processor's record and a late
// exit.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "byteorder.h"
#include "sleep_log.h"
#include "sleep_stats.h"
#include "ulog_text.h"
#include "zv_kernel_test.h"

namespace {

using namespace sleep_fw;

// Checks how wakeup reasons are named, how the power processor's raw record is parsed, and what is
// logged after a sleep. Tests that read the logs go through run_stats, which empties and reopens
// them inside a kernel before the body, so a line found, or an empty log, comes from that body
// alone. The parsed record is handed on to stats_after_sleep, which writes to separate logs for
// the profile, the wakeup and a late exit.
template <typename F>
void run_stats(F body) {
    zv_test::run_in_kernel([&] {
        ulog_text::forget_all();
        log_init(4);
        body();
    });
}

TEST(SleepStats, ReasonsAreNamedAndAnyOtherIsUnknown) {
    const struct {
        uint32_t reason;
        const char *name;
    } cases[] = {{0, "Rude"}, {1, "Timer"}, {2, "Unknown"}, {3, "Timer"}, {4, "Rude"}, {5, "Unknown"},
                 {7, "Unknown"}, {0xFFFFFFFFu, "Unknown"}};
    for (const auto &c : cases) EXPECT_STREQ(wakeup_reason_name(c.reason), c.name) << c.reason;
    // What the power processor reports stays within its own three.
    for (uint32_t r : {0u, 1u, 2u}) EXPECT_EQ(power_reason(r), r);
    // 3 and 4 have names in wakeup_reason_name, so passing them through unchanged would let a bad
    // record pass for a timer or rude wakeup.
    for (uint32_t r : {3u, 4u, 7u, 0xFFFFFFFFu}) EXPECT_EQ(power_reason(r), kReasonPowerUnknown) << r;
}

TEST(SleepStats, ThePowerProcessorsRecordAndALateExitAreLogged) {
    run_stats([] {
        uint8_t record[kPowerStatsSize];
        // The filler makes a field read from a wrong offset show up as 0xEE bytes instead of a
        // plausible zero.
        memset(record, 0xEE, sizeof record);
        le64_put(record + 16, 0x1000);
        le64_put(record + 24, 0x1100);
        le64_put(record + 32, 0x1234);
        le32_put(record + 40, 1);
        le32_put(record + 44, 77);
        le32_put(record + 48, 88);
        const PowerStats p = power_stats_parse(record);
        EXPECT_EQ(p.bringup_ack, 0x1234u);
        EXPECT_EQ(p.reason, 1u);
        // Two differences come out of this call. The acknowledgement at 0x1234 against 0x1200
        // gives an Err of 0x34, or 52. The exit at 219200 against 200000 is 19200 ticks late,
        // which is 1000 us at 19.2 ticks each.
        stats_after_sleep(CycleStats{nullptr, nullptr, p.bringup_ack, uint8_t(p.reason), 200000, 200000 + 19200,
                                     0x1200, &p});
        EXPECT_TRUE(ulog_text::has("Sleep Profiling", "RPM stats (wakeup_ind: 0x1000) (bringup_req: 0x1100) "
                                                      "(bringup_ack: 0x1234) (sleep trans time: 77) (wake trans time: 88)"));
        EXPECT_TRUE(ulog_text::has("Sleep Info", "Master wakeup stats (reason: Timer) (interrupts pending: 4294967295) "
                                                 "(Actual: 0x1234) (Expected: 0x1200) (Err: 52)"));
        EXPECT_TRUE(ulog_text::has("Sleep WarningError",
                                   "WARNING (message: \"Late sleep exit\") (Actual: 0x35840) (Expected: 0x30d40) "
                                   "(diff ticks: 19200) (diff us: 1000)"));
    });
}

// The largest lateness still converts to microseconds without overflow.
TEST(SleepStats, AnExitAtTheEndOfTimeIsLateByItsWholeSpan) {
    run_stats([] {
        // The lateness is 2^64 - 1 ticks, printed as -1 because the tick count is shown signed.
        // Divided by 19.2 it gives the microseconds below; multiplying by ten first in 64 bits
        // would wrap.
        stats_after_sleep(CycleStats{nullptr, nullptr, 0, 4, 0, ~uint64_t(0), 0, nullptr});
        EXPECT_TRUE(ulog_text::has("Sleep WarningError",
                                   "WARNING (message: \"Late sleep exit\") (Actual: 0xffffffffffffffff) (Expected: 0x0) "
                                   "(diff ticks: -1) (diff us: 960767920505705813)"));
    });
}

TEST(SleepStats, AReasonOutsideTheListIsUnknownAndAnExitInTimeIsNoWarning) {
    run_stats([] {
        // Equal times count as punctual, and the null record leaves the profiling log empty. The
        // wakeup comes 0x100 before the expected time, so Err is negative.
        stats_after_sleep(CycleStats{nullptr, nullptr, 0x1000, 7, 200000, 200000, 0x1100, nullptr});
        EXPECT_TRUE(ulog_text::has("Sleep Info", "Master wakeup stats (reason: Unknown) (interrupts pending: "
                                                 "4294967295) (Actual: 0x1000) (Expected: 0x1100) (Err: -256)"));
        EXPECT_TRUE(ulog_text::lines("Sleep WarningError").empty());
        EXPECT_TRUE(ulog_text::lines("Sleep Profiling").empty());
    });
}

}  // namespace
