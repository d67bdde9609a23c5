// The run command boots the module through every start-up group: the image's
// F3 messages, shown as text, have groups 0 to 7 begin in order and start-up
// reach its end.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "chip_runner.h"

namespace {

constexpr int kBootBoundMs = 60000;   // a bound only: a stuck boot fails
constexpr int kStopBoundMs = 20000;
// The start-up framework's F3 messages (subsystem 100) as the image's text
// output shows them, after the time and source position: level, subsystem,
// text.
constexpr char kEnd[] = " HIGH ss=100: initialization ends state 255\n";

using system_test::ChipRunner;

TEST(SystemBoot, StartUpRunsGroups0To7AndReachesItsEnd) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_boot"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    const std::string &out = r.output();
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
    const int status = r.stop(kStopBoundMs);
    ASSERT_NE(status, -1) << r.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
}

}  // namespace
