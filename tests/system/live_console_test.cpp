// The live console as a person meets it: a terminal on debug UART 1
// (tty/uart3), opened while the chip boots and typed by python3-pexpect, with the firmware environment
// asking for the demo and without it; the console command interpreter
// beside it on the control socket.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

system_test::Ran session(ChipRunner &chip, const char *mode) {
    return system_test::run(chip, std::string("python3 ") + LIVE_CONSOLE_SESSION + " " + chip.dir() + "/tty/uart3 " + mode);
}

TEST(SystemLiveConsole, WithTheDemoAskedForATerminalTypesAtCommandsAndTheShell) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_live_console", {"--env", "profile_certification=1"}));
    const system_test::Ran ran = session(chip, "demo");
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find("PASS demo tasks started"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("PASS Reboot asks for the reset"), std::string::npos) << ran.out;
    // The orderly reset: the system monitor restarts the chip, which comes up again.
    for (const char *line : {"sys_m: restart requested", "sys_m: final step: restart", "chip power: reset",
                             "zv_launch: chip reset (PS_HOLD); restarting"})
        ASSERT_TRUE(chip.wait_for(line, kBootBoundMs)) << line << "\n" << chip.output();
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), "PS_HOLD\n");
    EXPECT_TRUE(chip.wait_for("zv_launch: chip up", kBootBoundMs, 2)) << chip.output();
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

TEST(SystemLiveConsole, WithoutTheDemoNoApplicationTaskStartsAndTheInterpreterStillAnswers) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_live_console_plain"));
    const system_test::Ran ran = session(chip, "plain");
    // The session ends on Reboot: the interpreter answers again once the chip is up again.
    ASSERT_TRUE(chip.wait_for("zv_launch: chip reset (PS_HOLD); restarting", kBootBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << chip.output();
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find("PASS demo tasks absent"), std::string::npos) << ran.out;
    const std::string help = chip.control("zvcli Help\n");
    EXPECT_EQ(help.rfind("Help\n\nCommand List:\n  Commands:\n     1. Help\n     2. Exit\n", 0), 0u) << help;
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace
