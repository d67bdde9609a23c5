// The board controller on the booted chip: a factory boot of a board with
// BLE kicks the controller's external watchdog over I2C at start-up, and
// apps.ctl shows the frames both ways and drives the controller.
#include <gtest/gtest.h>

#include "chip_runner.h"

namespace {

using namespace system_test;

TEST(SystemBoard, AFactoryBootKicksTheExternalWatchdogOverTheBoardControllersLink) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_board"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for("Success to kick external watchdog", kBootBoundMs)) << chip.output();
    // The kick as it went out ("MO", length 8, command 255, the request) and
    // the controller's answer ("SO").
    const std::string frames = chip.control("mcu\n");
    EXPECT_NE(frames.find("module -> 004d4f0800ff0024034b2c0187 crc "), std::string::npos) << frames;
    EXPECT_NE(frames.find("-> module 00534f0800ff0024036b100e76 crc "), std::string::npos) << frames;
    EXPECT_NE(frames.find("waiting 0, rejected 0\n"), std::string::npos) << frames;
    EXPECT_EQ(chip.control("mcu volt 12000 3700\n"), "mcu volt 12000 3700\nok\n");
    EXPECT_EQ(chip.control("mcu fault silent\n"), "mcu fault silent\nok\n");
    EXPECT_EQ(chip.control("mcu fault none\n"), "mcu fault none\nok\n");
    EXPECT_NE(chip.control("mcu fault sometimes\n").find("usage"), std::string::npos);
    EXPECT_NE(chip.control("mcu send 0\n").find("usage"), std::string::npos);
    EXPECT_NE(chip.control("mcu volt 12000\n").find("usage"), std::string::npos);
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

}  // namespace
