// The manufacturing-test commands as a production line drives them: its
// host (mp_line.py, python3-pexpect on debug UART 1) runs a sequence of
// "mp_tool" lines on the whole chip and checks their key=value answers
// against the board's probes (the LED pin, the PA thermistor, the modem's
// IMEI item).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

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
          "PASS mtd erase with boot_select 2", "PASS nothing was erased"})
        EXPECT_NE(ran.out.find(pass), std::string::npos) << pass << "\n" << ran.out;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

}  // namespace
