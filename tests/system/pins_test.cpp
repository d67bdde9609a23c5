// The run command's pins: the control socket shows what the firmware put on
// the pins and drives an input as the board would; a bad request gets an
// error and the image runs on.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "chip_runner.h"

namespace {

constexpr int kBoundMs = 60000;   // bounds only: a stuck run fails, never waits for ever
constexpr char kBooted[] = " HIGH ss=100: initialization ends state 255\n";

using system_test::ChipRunner;

TEST(RunPins, ControlSocketShowsThePinsAndDrivesAnInput) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_pins"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();

    // The pin multiplexer's start-up drove the host wake-up line and the
    // network LED low.
    const std::string pins = chip.control("gpio\n");
    EXPECT_NE(pins.find("gpio 23: function 0, output, pull none, drive 2 mA, output 0, input 0\n"),
              std::string::npos)
        << pins;
    EXPECT_NE(pins.find("gpio 24: function 0, output,"), std::string::npos) << pins;

    EXPECT_EQ(chip.control("gpio 30 1\n"),
              "gpio 30: function 0, input, pull down, drive 2 mA, output 0, input 1\nok\n");
    EXPECT_EQ(chip.control("gpio 30\n"),
              "gpio 30: function 0, input, pull down, drive 2 mA, output 0, input 1\nok\n");
    EXPECT_EQ(chip.control("gpio 63 1\n"), "error: no gpio 63 (0..62)\n");
    EXPECT_EQ(chip.control("pwm\n"), "pwm 0: stopped, not set\npwm 1: stopped, not set\nok\n");

    const std::string status = chip.control("status\n");
    EXPECT_NE(status.find("uptime"), std::string::npos) << status;
    EXPECT_EQ(chip.output().find("chip reset"), std::string::npos) << chip.output();
    const int code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

}  // namespace
