// The PMIC on the booted chip: a short press of the power key does
// nothing, a long one powers the chip off through the system monitor; the
// PMIC's watchdog, left unpetted, resets the chip with its reason.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "chip_runner.h"

namespace {

using namespace system_test;

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(SystemPmic, ALongPressOfThePowerKeyPowersTheChipOff) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_pmic_key"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    // Short: nothing.
    EXPECT_EQ(chip.control("powerkey press\n"), "powerkey pressed\nok\n");
    chip.pump(300);
    EXPECT_EQ(chip.control("powerkey release\n"), "powerkey released\nok\n");
    chip.pump(1500);
    EXPECT_EQ(chip.output().find("final step: power off"), std::string::npos) << chip.output();
    EXPECT_EQ(chip.control("powerkey\n"), "powerkey released\nok\n");
    EXPECT_NE(chip.control("powerkey hold\n").find("usage"), std::string::npos);
    // Long: the system monitor powers off at the release.
    EXPECT_EQ(chip.control("powerkey press\n"), "powerkey pressed\nok\n");
    chip.pump(1500);
    EXPECT_EQ(chip.output().find("final step: power off"), std::string::npos) << chip.output();
    EXPECT_EQ(chip.control("powerkey release\n"), "powerkey released\nok\n");
    const int status = chip.wait_exit(kBootBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
    for (const char *line : {"power key held: power off", "sys_m: final step: power off", "chip power off\n",
                             "zv_launch: chip powered off; stopping"})
        EXPECT_NE(chip.output().find(line), std::string::npos) << line << "\n" << chip.output();
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), "power off\n");
}

TEST(SystemPmic, AnUnpettedPmicWatchdogResetsTheChipWithItsReason) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_pmic_wdog"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    EXPECT_NE(chip.control("pmic-watchdog 0\n").find("usage"), std::string::npos);
    EXPECT_EQ(chip.control("pmic-watchdog 2\n"), "pmic-watchdog 2 s\nok\n");
    ASSERT_TRUE(chip.wait_for("chip reset: PMIC watchdog", kBootBoundMs)) << chip.output();
    // The launcher starts the chip again, the watchdog off after the reset;
    // the reason stays.
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs, 2)) << chip.output();
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), "PMIC watchdog\n");
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

}  // namespace
