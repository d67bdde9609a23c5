// The power processor on the whole chip: modem_sim lays its message RAM out
// before the image boots, the image's transport finds its FIFOs, and the
// request channel opens on both sides.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "chip_runner.h"

namespace {

constexpr int kBoundMs = 60000;   // bounds only: a stuck run fails, never waits for ever

using system_test::ChipRunner;

// The power processor's view, once it shows text (empty otherwise).
std::string wait_for_powerproc(ChipRunner &chip, const std::string &text) {
    std::string reply;
    for (int64_t until = system_test::now_ms() + kBoundMs; system_test::now_ms() < until;) {
        reply = chip.control("powerproc\n", "modem.ctl");
        if (reply.find(text) != std::string::npos) return reply;
        usleep(20000);
    }
    return reply;
}

TEST(PowerProcessor, LinkUpAndTheRequestChannelOpenOnBothSides) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_powerproc"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    const std::string reply = wait_for_powerproc(chip, "remote open");
    EXPECT_EQ(reply.rfind("link up version 1 features 0\n"
                          "channel \"rpm_requests\" local open remote open\n",
                          0),
              0u)
        << reply;
    EXPECT_TRUE(chip.wait_for("rpm_glink_up", kBoundMs)) << chip.output();
    // Its commands, and a clear error for bad ones.
    EXPECT_EQ(chip.control("powerproc error 4\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("powerproc silent off\n", "modem.ctl"), "ok\n");
    for (const char *bad : {"powerproc error 5\n", "powerproc silent maybe\n", "powerproc halt\n"})
        EXPECT_NE(chip.control(bad, "modem.ctl").find("error: usage: powerproc"), std::string::npos) << bad;
    EXPECT_NE(std::string::npos, chip.control("help\n", "modem.ctl").find("powerproc - ")) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace
