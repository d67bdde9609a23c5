// The manufacturing-test commands as a production line drives them: its
// host (mp_line.py, python3-pexpect on debug UART 1) runs a sequence of
// "mp_tool" lines on the whole chip and checks their key=value answers
// against the board's probes (the LED pin, the PA thermistor, the modem's
// IMEI item).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

TEST(SystemMpLine, AProductionLineSequenceParsesItsAnswers) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_mp_line"));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    const system_test::Ran ran =
        system_test::run(chip, std::string("python3 ") + MP_LINE_SCRIPT + " " + chip.dir() + "/tty/uart3");
    EXPECT_EQ(ran.status, 0) << ran.out;
    for (const char *pass :
         {"PASS mp_tool alone lists every row", "PASS gnss num without a system", "PASS gnss num in lower case",
          "PASS adc read 4 is refused", "PASS adc read 3 reads the PA temperature", "PASS led on with nothing",
          "PASS led on with 0", "PASS led on 1 is refused", "PASS misc read mid x is refused",
          "PASS allrfid B3B20W5", "PASS allrfid B45 is invalid", "PASS allrfid T35 is invalid",
          "PASS allrfid B000000000003 is invalid", "PASS rfid B2 is not supported",
          "PASS imei write with a wrong check digit", "PASS nothing reached NV item 550",
          "PASS imei write lte programs and reads back", "PASS imei read after programming",
          "PASS mtd erase with boot_select 2", "PASS nothing was erased", "PASS lte connect \"\"",
          "PASS profile 1's APN is empty", "PASS lte wan_ip", "PASS lte rssi", "PASS lte disconnect"})
        EXPECT_NE(ran.out.find(pass), std::string::npos) << pass << "\n" << ran.out;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}


size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The same tree through the control socket's "shell": one line each, run
// from the live console's root; the answer is what the line printed and the
// command's result.
TEST(SystemMpLine, TheShellControlRunsToolLinesThroughTheRegisteredGroups) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_mp_shell"));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    // The console thread registers the groups before its banner.
    std::string all;
    for (int i = 0; i < 300; ++i) {
        all = chip.control("shell mp_tool\n");
        if (count(all, "\tmp_tool ") == 55) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(all.rfind("Usage:\n\tmp_tool lte connect APN\n", 0), 0u) << all;
    EXPECT_EQ(count(all, "\tmp_tool "), 55u) << all;
    EXPECT_NE(all.find("\tmp_tool watchdog enable\nresult 0\nok\n"), std::string::npos) << all;
    // The pattern refuses before the row runs; the row runs with its words.
    EXPECT_EQ(chip.control("shell mp_tool adc read 4\n"), "usage:\n\tmp_tool adc read CHANNEL(0~3)\nresult 0\nok\n");
    EXPECT_EQ(chip.control("shell mp_tool adc read x\n"), "usage:\n\tmp_tool adc read CHANNEL(0~3)\nresult 0\nok\n");
    const std::string adc = chip.control("shell mp_tool adc read 3\n");
    EXPECT_EQ(adc.rfind("value=", 0), 0u) << adc;
    EXPECT_NE(adc.find("\nraw="), std::string::npos) << adc;
    EXPECT_EQ(chip.control("shell mp_tool led on\n"), "result 0\nok\n");
    EXPECT_NE(chip.control("gpio 24\n").find("output 1"), std::string::npos);
    EXPECT_EQ(chip.control("shell mp_tool gpio set 5\n"), "usage:\n\tmp_tool gpio set PIN VALUE(0,1)\nresult 0\nok\n");
    // The test groups are registered at the root beside it.
    EXPECT_NE(chip.control("shell unitests\n").find("start_all"), std::string::npos);
    EXPECT_NE(chip.control("shell regression\n").find("result 0\nok\n"), std::string::npos);
    EXPECT_NE(chip.control("shell Nothing\n").find("Command \"Nothing\" not found.\nresult -1\nok\n"), std::string::npos);
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

}  // namespace
