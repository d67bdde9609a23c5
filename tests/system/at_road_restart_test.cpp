// The dial-up service's port map entry outlives restarts: given to the UART
// once, the bridge is on tty/uart1 again after a chip restart and after a
// modem restart, and a terminal left open all along gets "OK" each time.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>

#include "at_terminal.h"
#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStartUpEnd;
using system_test::kStopBoundMs;
using system_test::shown;
using system_test::Terminal;

TEST(SystemAtRoadRestart, TheUartKeepsDialUpAcrossAChipAndAModemRestart) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_at_road_restart"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    ASSERT_EQ(system_test::dial_up_on_uart1(chip), "rdm_assign_port status 0 (done)\nok\n");
    Terminal term(chip.dir() + "/tty/uart1");
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.type("AT\r"));
    ASSERT_TRUE(term.wait_for("\r\nOK\r\n")) << shown(term.got());
    term.take();

    // The chip restarts (PS_HOLD): no new assignment.
    chip.control("pshold\n");
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs, 2)) << chip.output();
    EXPECT_NE(chip.control("rdm\n").find("device 1 \"UART1\" port 0x101: current RDM_DUN_SRVC"),
              std::string::npos)
        << chip.control("rdm\n");
    term.settle(200);
    term.take();
    ASSERT_TRUE(term.type("AT\r"));
    EXPECT_TRUE(term.wait_for("\r\nOK\r\n")) << shown(term.got());
    term.take();

    // The modem restarts (and with it the chip); the terminal stays open.
    chip.control("ssr restart\n", "modem.ctl");
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs, 3)) << chip.output();
    term.settle(200);
    term.take();
    ASSERT_TRUE(term.type("AT\r"));
    EXPECT_TRUE(term.wait_for("\r\nOK\r\n")) << shown(term.got());

    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

// A terminal on tty/uart1 with dial-up given to it, answered once.
void dial_up_answered(ChipRunner &chip, Terminal &term) {
    ASSERT_EQ(system_test::dial_up_on_uart1(chip), "rdm_assign_port status 0 (done)\nok\n");
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.type("AT\r"));
    ASSERT_TRUE(term.wait_for("\r\nOK\r\n")) << shown(term.got());
    term.take();
}

// A fresh chip with dial-up on tty/uart1 and a terminal there, answered.
void boot_dialed_up(ChipRunner &chip, const char *name, std::optional<Terminal> &term) {
    ASSERT_TRUE(chip.start(name));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    term.emplace(chip.dir() + "/tty/uart1");
    dial_up_answered(chip, *term);
}

// The modem's view of the G-Link link: "link up ..." or "link down".
std::string glink_link(const ChipRunner &chip) {
    const std::string reply = chip.control("glink\n", "modem.ctl");
    return reply.substr(0, reply.find('\n'));
}

// "AT" answered again within the bound (the road may take a while to come
// back: the line is typed again until it is).
::testing::AssertionResult answers_again(Terminal &term, int bound_ms = 30000) {
    const int64_t deadline = system_test::now_ms() + bound_ms;
    while (system_test::now_ms() < deadline) {
        term.take();
        if (!term.type("AT\r")) break;
        if (term.wait_for("\r\nOK\r\n", 2000, true)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no OK: " << shown(term.got());
}

// The modem alone restarts: G-Link goes down and comes up again with it,
// and the image, which runs on, answers through the modem once it is back.
TEST(SystemAtRoadRestart, AModemRestartTakesGlinkDownAndUpAndTheTerminalIsAnsweredAgain) {
    ChipRunner chip;
    std::optional<Terminal> term;
    boot_dialed_up(chip, "zv_modem_restart", term);
    if (HasFatalFailure()) return;
    ASSERT_EQ(glink_link(chip).rfind("link up", 0), 0u) << glink_link(chip);

    EXPECT_EQ(chip.control("modem restart 2000\n", "modem.ctl"), "modem restarting\nok\n");
    ASSERT_TRUE(chip.wait_for("modem_sim: modem restarting", kBootBoundMs)) << chip.output();
    EXPECT_EQ(glink_link(chip), "link down");
    ASSERT_TRUE(chip.wait_for("modem_sim: modem booted again", kBootBoundMs)) << chip.output();
    EXPECT_TRUE(answers_again(*term));
    EXPECT_EQ(glink_link(chip).rfind("link up", 0), 0u) << glink_link(chip);
    // No chip reset on the way.
    EXPECT_EQ(system_test::count(chip.output(), "zv_launch: apps_image started"), 1u) << chip.output();

    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

// Either process killed outright: the module comes back as a module on a
// bench does, by a chip restart, and answers again.
TEST(SystemAtRoadRestart, AKilledImageOrModemRestartsTheChipAndTheTerminalIsAnsweredAgain) {
    ChipRunner chip;
    std::optional<Terminal> term;
    boot_dialed_up(chip, "zv_killed", term);
    if (HasFatalFailure()) return;

    int boots = 1;
    for (const char *victim : {"apps_image", "modem_sim"}) {
        SCOPED_TRACE(victim);
        // The latest boot's pid: the last "started" line of the victim.
        const std::string mark = std::string("zv_launch: ") + victim + " started, pid ";
        const size_t at = chip.output().rfind(mark);
        ASSERT_NE(at, std::string::npos);
        const pid_t latest = pid_t(atoi(chip.output().c_str() + at + mark.size()));
        ASSERT_EQ(kill(latest, SIGKILL), 0);
        ++boots;
        ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs, boots)) << chip.output();
        EXPECT_TRUE(answers_again(*term));
        EXPECT_EQ(system_test::count(chip.output(), "zv_launch: apps_image started"), size_t(boots)) << chip.output();
    }
    // The image's crash is the reason of the first restart.
    EXPECT_NE(chip.output().find("chip reset (apps_image crashed: signal 9); restarting"), std::string::npos)
        << chip.output();
    EXPECT_EQ(chip.output().find("; stopping"), std::string::npos) << chip.output();

    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace
