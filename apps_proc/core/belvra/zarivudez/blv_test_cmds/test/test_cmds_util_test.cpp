// Utility rows whose checks come before any peer: ping's count and size,
// eDRX ranges, the SMS number, and the debug-log switches stored in the
// configuration file on the flash file system.
#include <gtest/gtest.h>

#include <string>

#include "blv_print.h"
#include "test_cmds_chip.h"
#include "test_cmds_fixture.h"

namespace {

using blv_test_testing::get_file;
using blv_test_testing::put_file;
using blv_test_testing::run;
using blv_test_testing::with_chip;

// With a count of 0 the handler neither resolves the host nor enters its loop, so the minimum
// keeps its starting value 2147483647 and the average falls back to 0 instead of dividing by no
// replies.
TEST(BlvTestUtil, PingWithCountZeroPrintsOnlyTheEmptySummary) {
    const auto out = run("blv_utility ping 10.0.2.2 -c 0");
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "Min RTT 2147483647 ms Avg RTT 0 ms Max RTT 0 ms\n\r");
}

// 65536 is the first size over the limit. The handler explains this itself and returns 1, while a
// missing host returns 2 for the usage text.
TEST(BlvTestUtil, PingLargerThanAnIpPacketIsRefusedBeforeSending) {
    const auto out = run("blv_utility ping 10.0.2.2 -s 65536 -c 3");
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.printed, "Size should be <= 65535\n\r");
    EXPECT_EQ(run("blv_utility ping").result, 2);
}

// The on/off value decides the message: "2 16 16" breaks all three ranges but reports 0/1. A wrong
// count is reported before any value is looked at.
TEST(BlvTestUtil, EdrxRanges) {
    struct Case {
        const char *line;
        int32_t result;
        const char *printed;
    } const cases[] = {
        {"blv_utility modem_edrx_set 1 4 16", 2, "Invalid edrx setting. Valid value range: 0 - 15\n\r"},
        {"blv_utility modem_edrx_set 1 16 4", 2, "Invalid edrx setting. Valid value range: 0 - 15\n\r"},
        {"blv_utility modem_edrx_set 2 4 2", 2, "Invalid edrx setting. Valid value range: 0/1\n\r"},
        {"blv_utility modem_edrx_set 2 16 16", 2, "Invalid edrx setting. Valid value range: 0/1\n\r"},
        // Taken as unsigned bytes: 256 is 0 and -1 is 255.
        {"blv_utility modem_edrx_set 1 4 -1", 2, "Invalid edrx setting. Valid value range: 0 - 15\n\r"},
        {"blv_utility modem_edrx_set 1 4", 2, "not support parameter\r\n"},
        {"blv_utility modem_edrx_set 1 4 2 2", 2, "not support parameter\r\n"},
    };
    for (const Case &c : cases) {
        const auto out = run(c.line);
        EXPECT_EQ(out.result, c.result) << c.line;
        EXPECT_EQ(out.printed, c.printed) << c.line;
    }
}

// The lines fail on a letter, a second plus, a missing message and a message split into two words.
// The result is 1, not 2, because the handler prints its own usage line.
TEST(BlvTestUtil, SmsNumberMustBeDigitsWithAnOptionalPlus) {
    for (const char *bad : {"blv_utility sms_send_msg 12a45 hello", "blv_utility sms_send_msg +12+45 hello",
                            "blv_utility sms_send_msg 12345",
                            "blv_utility sms_send_msg 12345 two words"}) {
        const auto out = run(bad);
        EXPECT_EQ(out.result, 1) << bad;
        EXPECT_EQ(out.printed, "Usage:sms_send_msg <sender_number> <test_message>\n\r") << bad;
    }
}

TEST(BlvTestUtil, DbglogTypesAreLowerCaseAndStoredInTheDebugFile) {
    with_chip([](fs_device_testing::Fixture &) {
        put_file(BLV_DEBUG_CONF, "");   // one of the configuration's built-in files
        // The type is compared with the lower-case key, case included, so the upper-case display
        // name is not found. That still counts as done and returns 0.
        const auto upper = run("blv_utility dbglog on WPN");
        EXPECT_EQ(upper.result, 0);
        EXPECT_EQ(upper.printed, "dbglog type not found\n\r");
        const auto lower = run("blv_utility dbglog on wpn");
        EXPECT_EQ(lower.result, 0);
        EXPECT_EQ(lower.printed, "dbglog [WPN] -> ON\n\r");
        // Switching a type on must reach the file as well as the level in memory.
        EXPECT_NE(get_file(BLV_DEBUG_CONF).find("dbg_wpn=1"), std::string::npos) << get_file(BLV_DEBUG_CONF);
        const auto shown = run("blv_utility dbglog show");
        // This has to run while wpn is on: the listing shows every type, but the test message is
        // printed just for types whose level is not 0.
        EXPECT_NE(shown.printed.find("[10] wpn = 1\n\r"), std::string::npos) << shown.printed;
        EXPECT_NE(shown.printed.find("[WPN] [10] msg test\n\r"), std::string::npos) << shown.printed;
        EXPECT_EQ(run("blv_utility dbglog off wpn").printed, "dbglog [WPN] -> OFF\n\r");
        EXPECT_NE(get_file(BLV_DEBUG_CONF).find("dbg_wpn=0"), std::string::npos);
        // No switch, no type, and a switch word that is neither on nor off each ask for the usage
        // text.
        for (const char *bad : {"blv_utility dbglog", "blv_utility dbglog on", "blv_utility dbglog toggle wpn"})
            EXPECT_EQ(run(bad).result, 2) << bad;
    });
}

}  // namespace
