// The PWM block model: staged values take effect on an update, which the
// block clears itself.
#include "hw_io.h"
#include "sim_chip.h"
#include "sim_pwm.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

namespace {

uint32_t ch(uint32_t k, uint32_t r) { return SIM_PWM_BASE + SIM_PWM_CHANNEL(k) + r; }

TEST(PwmModel, NewValuesTakeEffectOnUpdateAndTheUpdateClearsItself) {
    irqtest::run([] {
        irqtest::setup_chip();
        out_dword(ch(1, SIM_PWM_PERIOD), 0x1FFFF);   // 16 bits
        out_dword(ch(1, SIM_PWM_DUTY), 500);
        out_dword(ch(1, SIM_PWM_PHASE), 0);
        EXPECT_EQ(in_dword(ch(1, SIM_PWM_PERIOD)), 0xFFFFu);
        sim_pwm_channel c{};
        ASSERT_EQ(sim_pwm_get_channel(1, &c), 0);
        EXPECT_EQ(c.period, 0u);   // not yet in effect
        out_dword(ch(1, SIM_PWM_UPDATE), 1);
        EXPECT_EQ(in_dword(ch(1, SIM_PWM_UPDATE)), 0u);
        ASSERT_EQ(sim_pwm_get_channel(1, &c), 0);
        EXPECT_EQ(c.period, 0xFFFFu);
        EXPECT_EQ(c.duty, 500u);
        EXPECT_EQ(c.updates, 1u);
        EXPECT_EQ(c.running, 0);
        // Channel 0 is untouched; the control bits run the channels and the
        // upper bits stay as written.
        ASSERT_EQ(sim_pwm_get_channel(0, &c), 0);
        EXPECT_EQ(c.updates, 0u);
        out_dword(SIM_PWM_BASE + SIM_PWM_CTL, 0xFC02);
        EXPECT_EQ(in_dword(SIM_PWM_BASE + SIM_PWM_CTL), 0xFC02u);
        ASSERT_EQ(sim_pwm_get_channel(1, &c), 0);
        EXPECT_EQ(c.running, 1);
        EXPECT_EQ(sim_pwm_get_channel(SIM_PWM_CHANNELS, &c), -1);
    });
}

}  // namespace
