// The run command boots the module through every start-up group: the image's
// F3 messages, shown as text, have groups 0 to 7 begin in order and start-up
// reach its end. What the boot leaves for a dump collector is there too.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
constexpr const char *kEnd = system_test::kStartUpEnd;

TEST(SystemBoot, StartUpRunsGroups0To7AndReachesItsEnd) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_boot"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    const std::string out = r.output();
    size_t last = 0;
    for (int g = 0; g < 8; ++g) {
        const size_t at = out.find(" HIGH ss=100: initialization begins group " + std::to_string(g) + "\n");
        ASSERT_NE(at, std::string::npos) << "group " << g << "\n" << out;
        EXPECT_GT(at, last) << "group " << g;
        last = at;
    }
    EXPECT_GT(out.find(kEnd), last);
    // Every task of the last group was released: it had hand-shaken.
    EXPECT_NE(out.find(" MED ss=100: handshake group 7 task_hash bd46ed0 task_name psm_test_app\n"),
              std::string::npos);
    EXPECT_EQ(out.find("chip reset"), std::string::npos) << out;
    // The modem's diagnostics carry the time of day the image told it: the
    // date of the image's last line, not 1980-01-06.
    ASSERT_TRUE(r.wait_for("modem diag tick 3\n", kBootBoundMs)) << out;
    const std::string later = r.output();
    const size_t tick = later.find("modem diag tick 3\n");
    const size_t tick_line = later.rfind('\n', tick) + 1;
    const size_t end_line = later.rfind('\n', later.find(kEnd)) + 1;
    EXPECT_EQ(later.substr(tick_line, 10), later.substr(end_line, 10)) << later.substr(tick_line, 80);
    EXPECT_NE(later.substr(tick_line, 10), "1980-01-06");
    // A clean first boot says nothing a user would have to act on.
    const size_t error = out.find(" ERROR ss=");
    EXPECT_EQ(error, std::string::npos) << out.substr(out.rfind('\n', error) + 1, 300);
    const int status = r.stop(kStopBoundMs);
    ASSERT_NE(status, -1) << r.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
}

// apps.ctl "dump-tables" shows what a dump collector would follow after a
// crash: the cookie holding the root table's address, the root's one entry,
// and this processor's table with its region descriptor and the trace save
// areas (the trace component's memory set-up adds them).
TEST(SystemBoot, TheDumpCookieLeadsToTheRootAndThisProcessorsTable) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_dump"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    const std::string reply = r.control("dump-tables\n");
    unsigned cookie = 0, root = 0, proc_entry = 0, proc = 0, desc = 0, region = 0;
    int end = 0;
    const int fields = sscanf(
        reply.c_str(),
        "cookie 0x%8x\n"
        "root table at 0x%8x: version 0x00200000 count 0x1\n"
        "  entry id 0x00000000 type 0x1 address 0x00000000%8x\n"
        "table at 0x%8x: version 0x00200000 count 0x4\n"
        "  entry id 0x00000000 type 0x0 address 0x00000000%8x\n"
        "    descriptor word 10 0x%8x word 12 0x00000300\n%n",
        &cookie, &root, &proc_entry, &proc, &desc, &region, &end);
    ASSERT_EQ(fields, 6) << reply;
    // The three save areas: the router's and the buffer's registers, the buffer.
    const std::string rest = reply.substr(size_t(end));
    size_t at = 0;
    for (const char *id : {"entry id 0x00000100 type 0x0", "entry id 0x00000101 type 0x0",
                           "entry id 0x000000f0 type 0x0"}) {
        at = rest.find(id, at);
        ASSERT_NE(at, std::string::npos) << reply;
    }
    EXPECT_EQ(rest.substr(rest.size() - 3), "ok\n") << reply;
    EXPECT_EQ(cookie, root);        // the cookie holds the root table's address
    EXPECT_EQ(proc_entry, proc);    // whose entry leads to this processor's table
    EXPECT_NE(desc, 0u);
    EXPECT_NE(region, 0u);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// The boot report (launcher output and apps.ctl "status") shows how long the
// time service's start-up took: a wait for the real-time clock's next
// second, so at most a second of chip time and part of start-up group 2.
TEST(SystemBoot, TheBootReportShowsTheTimeOfDayWaitInsideGroup2) {
    ChipRunner r;
    r.set_messages(false);
    ASSERT_TRUE(r.start("zv_boot_report"));
    ASSERT_TRUE(r.wait_for("apps_image: start-up ended: at ", kBootBoundMs)) << r.output();
    const std::string out = r.output();
    const size_t tod = out.find("apps_image: start-up time of day: took ");
    const size_t group2 = out.find("apps_image: start-up group 2: ");
    ASSERT_NE(tod, std::string::npos) << out;
    ASSERT_NE(group2, std::string::npos) << out;
    double tod_chip = -1, tod_host = -1, group2_chip = -1;
    ASSERT_EQ(2, sscanf(out.c_str() + tod, "apps_image: start-up time of day: took %lf ms chip, %lf ms host",
                        &tod_chip, &tod_host))
        << out.substr(tod, 100);
    ASSERT_EQ(1, sscanf(out.c_str() + group2, "apps_image: start-up group 2: at %*f ms chip, %*f ms host; took %lf ms chip",
                        &group2_chip))
        << out.substr(group2, 100);
    // The wait steps 1 ms at a time until the clock's second changes; the
    // offsets' files are read after it.
    EXPECT_GE(tod_chip, 0);
    EXPECT_LT(tod_chip, 1000 + 500) << out.substr(tod, 100);
    EXPECT_LE(tod_chip, group2_chip);
    EXPECT_NE(r.control("status\n").find("start-up time of day: took "), std::string::npos);
    const int status = r.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
}

}  // namespace
