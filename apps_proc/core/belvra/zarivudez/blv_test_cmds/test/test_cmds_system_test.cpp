// System rows: the clock on a fresh kernel, the IMEISV number against the
// modem's remote file service in this process, the reset type.
#include <gtest/gtest.h>

#include <string>

#include "blv_reset.h"
#include "blv_time_testing.h"
#include "modem_efs.h"
#include "sim_control.h"
#include "test_cmds_fixture.h"
#include "zvmi_test_chip.h"

namespace {

using blv_test_testing::run;

// Returns 1 whatever the date, so setting the clock below does not depend on the platform's own
// date check.
uint32_t accept_all(uint32_t, const time_julian *) { return 1; }

// The steps share one clock and their order matters: set by date, read back, move on by 60, set
// back by seconds, then try refused lines. 2030-09-30 is 272 days after 1893456000, the start of
// 2030, and 272 x 86400 more gives 1916956800.
TEST(BlvTestSystem, SetTimeByDateThenGetTimeInSeconds) {
    blv_time_testing::with_clock(1600000000u, [] {
        time_platform_ops_get()->rtc_julian_check = accept_all;
        const auto set = run("blv_utility set_time date 2030 9 30 0 0 0");
        EXPECT_EQ(set.result, 0);
        EXPECT_EQ(set.printed, "Writing UTC 1916956800 to systime\n\rOperation: PASS\n\r");
        const auto got = run("blv_utility get_time sec");
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.printed, "time in UTC secs = 1916956800\n\r");
        const auto date = run("blv_utility get_time date");
        EXPECT_EQ(date.printed,
                  "[get_time] year = 2030\n\r[get_time] month = 9\n\r[get_time] day = 30\n\r[get_time] hour = 0\n\r"
                  "[get_time] minute = 0\n\r[get_time] second = 0\n\r[get_time] timezone = 0\n\r");
        // This leaves the clock 60 seconds ahead. The set by seconds that follows brings it back
        // to 1916956800, the value the last check of the test expects.
        const auto added = run("blv_utility set_time addsec 60");
        EXPECT_EQ(added.printed, "OK: Add Time: 1916956800 -> 1916956860\n\r");
        EXPECT_EQ(run("blv_utility set_time sec 1916956800").printed,
                  "Writing UTC 1916956800 to systime\n\rOperation: PASS\n\r");
        // Missing values, trailing letters, a negative number, month 13, a date one field short
        // and a number too long for 64 bits must all end in 2, the result that asks for the row's
        // usage, with nothing printed by the handler.
        for (const char *bad : {"blv_utility set_time", "blv_utility set_time sec", "blv_utility set_time sec 12x",
                                "blv_utility set_time sec -5", "blv_utility set_time date 2030 13 30 0 0 0",
                                "blv_utility set_time date 2030 9 30 0 0", "blv_utility set_time addsec x",
                                "blv_utility get_time", "blv_utility get_time now",
                                "blv_utility set_time sec 99999999999999999999999"}) {
            const auto out = run(bad);
            EXPECT_EQ(out.result, 2) << bad;
            EXPECT_EQ(out.printed, "") << bad;
        }
        // The reading is unchanged, so none of the refused lines touched the clock before failing.
        EXPECT_EQ(run("blv_utility get_time sec").printed, "time in UTC secs = 1916956800\n\r");
    });
}

// A clock before 2018 counts as unset for the seconds, while the date shows
// what the clock holds.
TEST(BlvTestSystem, GetTimeBeforeTheClockIsSetGivesNoSecondsButTheClocksDate) {
    // 1514764800 is the first second of 2018, so one less is the latest time that still has to
    // read as 0 seconds.
    blv_time_testing::with_clock(1514764800u - 1, [] {   // 2017-12-31 23:59:59
        EXPECT_EQ(run("blv_utility get_time sec").printed, "time in UTC secs = 0\n\r");
        EXPECT_EQ(run("blv_utility get_time date").printed,
                  "[get_time] year = 2017\n\r[get_time] month = 12\n\r[get_time] day = 31\n\r"
                  "[get_time] hour = 23\n\r[get_time] minute = 59\n\r[get_time] second = 59\n\r"
                  "[get_time] timezone = 0\n\r");
    });
}

// The reset configuration is read directly before and after the commands, so a refused line that
// still stored something would show up.
TEST(BlvTestSystem, ResetTypeSetThenGet) {
    const uint32_t before = blv_zv_reset_config_get();
    EXPECT_EQ(run("blv_utility reset_type get").result, 0);
    for (const char *bad : {"blv_utility reset_type", "blv_utility reset_type set cold", "blv_utility reset_type show",
                            "blv_utility reset_type test nothing", "blv_utility reset_type get now more"})
        EXPECT_EQ(run(bad).result, 2) << bad;
    // With a second word after it, "show" gives 0 and prints nothing, while "show" alone is
    // refused above. Either way the configuration must stay as it was.
    const auto other = run("blv_utility reset_type show warm");
    EXPECT_EQ(other.result, 0);
    EXPECT_EQ(other.printed, "");
    EXPECT_EQ(blv_zv_reset_config_get(), before);
}

// 65536 is one more than 16 bits can hold, and "1x" begins with a digit but is not a number.
TEST(BlvTestSystem, WdtRefusesWhatItCannotDo) {
    for (const char *bad : {"blv_utility wdt", "blv_utility wdt start", "blv_utility wdt start 65536",
                            "blv_utility wdt start 1x", "blv_utility wdt bark"})
        EXPECT_EQ(run(bad).result, 2) << bad;
}

// The number is refused before anything reaches the modem.
TEST(BlvTestSystem, ImeisvSvnFormat) {
    // A number has to be two decimal digits, and 99 is refused although it has that shape. "read
    // 98" has the right count and a good number, so it fails on the operation alone.
    struct Case {
        const char *line;
        const char *printed;
    } const cases[] = {
        {"blv_utility imeisv_svn write 99", "wrong format\r\n"},
        {"blv_utility imeisv_svn write 9", "wrong format\r\n"},
        {"blv_utility imeisv_svn write 100", "wrong format\r\n"},
        {"blv_utility imeisv_svn write 0a", "wrong format\r\n"},
        {"blv_utility imeisv_svn write -1", "wrong format\r\n"},
        {"blv_utility imeisv_svn read 98", "wrong operation\r\n"},
        {"blv_utility imeisv_svn write", "wrong number of parameter\r\n"},
        {"blv_utility imeisv_svn write 98 1", "wrong number of parameter\r\n"},
    };
    for (const Case &c : cases) {
        const auto out = run(c.line);
        EXPECT_EQ(out.result, 2) << c.line;
        EXPECT_EQ(out.printed, c.printed) << c.line;
    }
}

TEST(BlvTestSystem, ImeisvSvnReachesTheModemItem) {
    zvmi_test::run([](zvmi_test::Env &env) {
        const modem_router::Name name = env.services.efs().service().router_name();
        // The write needs the file service to be visible on the router first. A failed wait leaves
        // the lambda here, so the later checks do not fail for the wrong reason.
        ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(name); }, 500));
        SimControlSocket ctl;
        modem_svc::add_efs_commands(ctl, env.services.efs());
        const auto ok = run("blv_utility imeisv_svn write 98");
        EXPECT_EQ(ok.result, 0) << ok.printed;
        // The item is read back from the modem's side, not from the command's own output. It holds
        // the number in binary and is shown in hex: 98 is 6 x 16 + 2, hence 62.
        EXPECT_EQ(ctl.execute("efs get /nvm/num/5153"), "62\nok\n");
        EXPECT_EQ(run("blv_utility imeisv_svn write 00").result, 0);
        EXPECT_EQ(ctl.execute("efs get /nvm/num/5153"), "00\nok\n");
        // A refused 99 must leave the 00 written just before.
        EXPECT_EQ(run("blv_utility imeisv_svn write 99").result, 2);
        EXPECT_EQ(ctl.execute("efs get /nvm/num/5153"), "00\nok\n");
    });
}

}  // namespace
