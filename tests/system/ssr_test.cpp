// Orderly restarts and the modem's failures end to end: the modem stand-in
// driven through modem.ctl, the image's system monitor acting, and the
// launcher restarting, or not, what the chip does.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::count;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Both processes came up again after the chip reset.
void expect_restarted(ChipRunner &chip) {
    EXPECT_TRUE(chip.wait_for("zv_launch: chip up", kBootBoundMs, 2)) << chip.output();
    EXPECT_EQ(count(chip.output(), "zv_launch: modem_sim started"), 2u) << chip.output();
    EXPECT_EQ(count(chip.output(), "zv_launch: apps_image started"), 2u) << chip.output();
}

// The monitor watches the modem's state bits, the modem knows the image's
// subsystem control, and the text of the whole start-up has reached the
// host: a power-off ends the text with what the diagnostic port had
// delivered, so a request made while start-up's burst of lines is still on
// its way would lose the lines logged after it.
::testing::AssertionResult monitor_up(ChipRunner &chip) {
    for (const char *line : {"sys_m: initialised", "sys_m: modem \"slave-kernel\" 0x0 -> 0x0",
                             "initialization ends state 255"})
        if (!chip.wait_for(line, kBootBoundMs)) return ::testing::AssertionFailure() << line << "\n" << chip.output();
    for (int64_t until = system_test::now_ms() + kBootBoundMs; system_test::now_ms() < until; usleep(20000))
        if (chip.control("router\n", "modem.ctl").find("server 43 4098 2 1\n") != std::string::npos)
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the modem never saw the image's subsystem control";
}

struct FailureCase {
    const char *command;   // on modem.ctl
    const char *reason;    // the chip's reset reason ends with it
};

TEST(ModemFailure, TheModemsFailureResetsTheChipWithItsReasonAndBothProcessesRestart) {
    const FailureCase cases[] = {
        {"ssr crash oops\n", "; ssr:return:RDX-MPSS:oops"},
        {"ssr crash\n", "; ssr:return:RDX-MPSS:No SFR data available"},
        {"ssr wdog\n", "; ssr:return:RDX-DSPSW:Wdog bite"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.command);
        ChipRunner chip;
        ASSERT_TRUE(chip.start("zv_ssr_fail"));
        ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBootBoundMs)) << chip.output();
        ASSERT_TRUE(monitor_up(chip));
        EXPECT_EQ(chip.control(c.command, "modem.ctl"), "ok\n");
        const std::string line = std::string(c.reason) + "); restarting";
        ASSERT_TRUE(chip.wait_for(line, kBootBoundMs)) << chip.output();
        EXPECT_EQ(read_file(chip.dir() + "/reset_reason").rfind("watchdog bite after fatal error: ", 0), 0u);
        EXPECT_NE(read_file(chip.dir() + "/reset_reason").find(std::string(c.reason) + "\n"), std::string::npos);
        expect_restarted(chip);
        const int status = chip.stop(kStopBoundMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
    }
}

// A modem that answers but never reports its shutdown is waited for, then
// the shutdown events and the start-up framework's termination run and
// chip power restarts the chip.
TEST(OrderlyRestart, ASilentModemIsWaitedForThenTerminationRunsAndTheChipRestarts) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_ssr_restart"));
    ASSERT_TRUE(monitor_up(chip));
    EXPECT_EQ(chip.control("ssr silent on\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("ssr restart\n", "modem.ctl"), "ok\n");
    for (const char *line : {"sys_m: telling the modem: command 0x20", "sys_m: ssr:shutdown begins",
                             "terminate end group 7", "terminate end group 0", "sys_m: final step: restart",
                             "chip power: reset", "zv_launch: chip reset (PS_HOLD); restarting"})
        ASSERT_TRUE(chip.wait_for(line, kBootBoundMs)) << line << "\n" << chip.output();
    EXPECT_EQ(count(chip.output(), "telling the modem"), 1u) << chip.output();
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), "PS_HOLD\n");
    expect_restarted(chip);
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

TEST(OrderlyPowerOff, APowerOffStopsBothProcessesWithoutARestart) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_ssr_off"));
    ASSERT_TRUE(monitor_up(chip));
    EXPECT_EQ(chip.control("ssr poweroff\n", "modem.ctl"), "ok\n");
    const int status = chip.wait_exit(kBootBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
    for (const char *line : {"sys_m: telling the modem: command 0x21", "sys_m: the modem has shut down",
                             "sys_m: ssr:shutdown begins", "sys_m: final step: power off", "chip power off\n",
                             "zv_launch: chip powered off; stopping", "zv_launch: stopped"})
        EXPECT_NE(chip.output().find(line), std::string::npos) << line << "\n" << chip.output();
    EXPECT_EQ(count(chip.output(), "zv_launch: apps_image started"), 1u) << chip.output();
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), "power off\n");
}

// The modem's client of the image's subsystem control, and bad commands.
TEST(SubsystemControl, TheModemAsksForTheReasonAndReportsAnEvent) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_ssctl"));
    ASSERT_TRUE(monitor_up(chip));
    EXPECT_EQ(chip.control("ssctl reason\n", "modem.ctl"),
              "result 0 error 0\nreason \"SFR Init: wdog or kernel error suspected.\"\nok\n");
    EXPECT_EQ(chip.control("ssctl event modem 1\n", "modem.ctl"), "result 0 error 0\nindication 0x23 length 0\nok\n");
    EXPECT_EQ(chip.control("ssr state\n", "modem.ctl"), "slave-kernel 0x0\nok\n");
    for (const char *bad : {"ssctl\n", "ssctl event modem\n", "ssctl event sixteen_chars_xx 1\n", "ssctl event m x\n",
                            "ssr\n", "ssr silent maybe\n", "ssr wdog now\n"})
        EXPECT_EQ(chip.control(bad, "modem.ctl").rfind("error: usage: ", 0), 0u) << bad;
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

// Command 41 and subsystem 37 through the diagnostic port.
TEST(SysMDiag, TheDelayAndModeChangeCommandsRestartTheChipOneSecondAfterTheShutdownEvents) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_ssr_diag"));
    ASSERT_TRUE(monitor_up(chip));
    const std::string client = std::string(DIAG_CLIENT_BIN) + " --port " + chip.dir() + "/tty/usb-diag --timeout 3000 ";
    const system_test::Ran ran =
        system_test::run(chip, client + "\"4b 25 u16:514 u8:5\" \"4b 25 u16:513 u8:1\" \"4b 25 u16:513\" \"29 u16:2\"");
    const std::string &out = ran.out;
    EXPECT_EQ(ran.status, 0) << out;
    EXPECT_EQ(out,
              "subsystem 37 command 514\n"
              "subsystem 37 command 513\n"
              "error 21 (bad length): 4b 25 01 02\n"
              "response: 29 02 00\n");
    for (const char *line : {"sys_m: hibernation for 5 s refused", "sys_m: shutdown delay 1 s",
                             "sys_m: mode change 2 in 50 ms", "sys_m: telling the modem: command 0x20",
                             "sys_m: last step in 1 s", "sys_m: final step: restart",
                             "zv_launch: chip reset (PS_HOLD); restarting"})
        ASSERT_TRUE(chip.wait_for(line, kBootBoundMs)) << line << "\n" << chip.output();
    expect_restarted(chip);
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

}  // namespace
