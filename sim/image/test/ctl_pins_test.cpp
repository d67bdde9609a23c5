// The image's control-socket commands of the pin and PWM blocks, on a chip
// driven through its registers as the firmware would.
#include "ctl_pins.h"

#include <gtest/gtest.h>

#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_pwm.h"
#include "sim_tlmm.h"

namespace {

// Each test starts with the chip initialised and a control socket that has the pin commands added.
// The tests set up pins and PWM channels by register writes, then compare the complete text that
// execute returns. Chip state is thus seen from both sides: registers go in, and the command's
// report comes out.
class PinCommands : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim_chip_init(nullptr), 0);
        add_pin_commands(ctl);
    }
    SimControlSocket ctl;
};

TEST_F(PinCommands, GpioListsTheConfiguredPinsAndDrivesAnInput) {
    EXPECT_EQ(ctl.execute("gpio"), "ok\n");   // nothing configured yet
    sim_bus_write32(SIM_TLMM_PIN(3) + SIM_TLMM_IN_OUT, SIM_TLMM_OUT);
    // Drive field 3 is reported as 8 mA and field 0, on pin 9, as 2 mA: (3 + 1) * 2 = 8. The pin's
    // input reads 1 because it follows its own output.
    sim_bus_write32(SIM_TLMM_PIN(3) + SIM_TLMM_CFG, SIM_TLMM_CFG_OE | 3u << 6 | 1u << 2);
    sim_bus_write32(SIM_TLMM_PIN(9) + SIM_TLMM_CFG, SIM_TLMM_PULL_UP);
    EXPECT_EQ(ctl.execute("gpio"),
              "gpio 3: function 1, output, pull none, drive 8 mA, output 1, input 1\n"
              "gpio 9: function 0, input, pull up, drive 2 mA, output 0, input 1\n"
              "ok\n");
    // A level driven from the host wins over the pull-up, so the input goes from 1 to 0.
    EXPECT_EQ(ctl.execute("gpio 9 0"),
              "gpio 9: function 0, input, pull up, drive 2 mA, output 0, input 0\nok\n");
    EXPECT_EQ(ctl.execute("gpio 20 1"),
              "gpio 20: function 0, input, pull down, drive 2 mA, output 0, input 1\nok\n");
    EXPECT_EQ(ctl.execute("gpio 20"),
              "gpio 20: function 0, input, pull down, drive 2 mA, output 0, input 1\nok\n");
    sim_tlmm_pin p{};
    ASSERT_EQ(sim_tlmm_get_pin(20, &p), 0);
    EXPECT_EQ(p.driven, 1);

    EXPECT_EQ(ctl.execute("gpio 63 1"), "error: no gpio 63 (0..62)\n");
    EXPECT_EQ(ctl.execute("gpio -1"), "error: no gpio -1 (0..62)\n");
    EXPECT_EQ(ctl.execute("gpio 5 2"), "error: level must be 0 or 1\n");
    EXPECT_EQ(ctl.execute("gpio 5 high"), "error: level must be 0 or 1\n");
    // Both refused levels must leave pin 5 undriven.
    ASSERT_EQ(sim_tlmm_get_pin(5, &p), 0);
    EXPECT_EQ(p.driven, SIM_TLMM_FLOATING);
}

TEST_F(PinCommands, PwmShowsWhatEachChannelPutsOut) {
    EXPECT_EQ(ctl.execute("pwm"), "pwm 0: stopped, not set\npwm 1: stopped, not set\nok\n");
    const uint32_t ch0 = SIM_PWM_BASE + SIM_PWM_CHANNEL(0);
    sim_bus_write32(ch0 + SIM_PWM_PERIOD, 19199);   // 19,200 counts: 1 kHz
    // The period register holds the count less one, so the duty is 4800 / (19199 + 1) = 25.0 %.
    sim_bus_write32(ch0 + SIM_PWM_DUTY, 4800);
    sim_bus_write32(ch0 + SIM_PWM_UPDATE, 1);
    sim_bus_write32(SIM_PWM_BASE + SIM_PWM_CTL, 1);
    EXPECT_EQ(ctl.execute("pwm"),
              "pwm 0: running, 1000.0 Hz, duty 25.0 %\npwm 1: stopped, not set\nok\n");
}

}  // namespace
