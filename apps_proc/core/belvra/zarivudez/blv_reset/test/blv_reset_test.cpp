// The PMIC watchdog service and the reset type over the chip's PMIC model,
// in virtual time: the model resets the chip when its watchdog runs out.
#include <gtest/gtest.h>

#include <cstdio>

#include "blv_reset.h"
#include "blv_reset_testing.h"
#include "hw_io.h"
#include "pmic_test_chip.h"
#include "scm.h"
#include "scm_testing.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"
#include "sim_pmic.h"
#include "timer.h"

namespace {

using testing::ExitedWithCode;

constexpr uint64_t kSec = SIM_COUNTS_PER_SECOND;
uint64_t g_mark;

void print_seconds_since_mark() {
    std::fprintf(stderr, "reset %llu s after the last kick\n",
                 static_cast<unsigned long long>((sim_clock_now() - g_mark) / kSec));
}

template <typename F>
void with_reset(F body) {
    pmic_test::with_pmic([&] {
        blv_reset_testing_forget();
        scm_testing_forget();
        blv_reset_dload_pref_use(scm_dload_mode_set);   // as the secure-call client's start does
        body();
    });
}

void sleep_s(uint32_t s) { timer_sleep(s, T_SEC, 1); }

TEST(BlvResetDeathTest, ArmedForSixtySecondsTheChipResetsSixtySecondsAfterTheLastPet) {
    EXPECT_EXIT(with_reset([] {
                    sim_chip_set_reset_hook(print_seconds_since_mark);
                    pmic_wdog_arm(60);
                    EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_S1) + sim_pmic_reg_read(0, SIM_PMIC_WDOG_S2), 60u);
                    sleep_s(50);
                    pmic_wdog_kick();
                    g_mark = sim_clock_now();
                    sleep_s(300);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "reset 60 s after the last kick\nchip reset: PMIC watchdog\n");
}

void print_window_since_mark() {
    const uint64_t d = sim_clock_now() - g_mark;
    std::fprintf(stderr, "reset %s 3590 to 3600 s after the last kick\n",
                 d >= 3590 * kSec && d < 3601 * kSec ? "within" : "outside");
}

// Above 120 s the pet timer pets the 20 s PMIC watchdog every 10 s, 358
// times for an hour: the last pet 3,580 s after the kick, the reset 20 s
// later. A kick starts the count again but not the timer's 10 s phase, so
// a later kick's hour is up to one period shorter.
TEST(BlvResetDeathTest, ArmedForAnHourTheChipResetsAnHourAfterTheLastKick) {
    for (uint32_t kick_at : {0u, 1800u, 1805u}) {
        SCOPED_TRACE(kick_at);
        EXPECT_EXIT(with_reset([kick_at] {
                        sim_chip_set_reset_hook(print_window_since_mark);
                        pmic_wdog_init();
                        g_mark = sim_clock_now();
                        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_S2), 20u);
                        if (kick_at) {
                            sleep_s(kick_at);
                            pmic_wdog_kick();
                            g_mark = sim_clock_now();
                        }
                        sleep_s(2 * 3600);
                    }),
                    ExitedWithCode(SIM_EXIT_RESET),
                    "reset within 3590 to 3600 s after the last kick\nchip reset: PMIC watchdog\n");
    }
}

TEST(BlvReset, ArmedForTwoMinutesOrLessNoTimerPets) {
    with_reset([] {
        pmic_wdog_arm(3600);
        sleep_s(25);
        EXPECT_EQ(blv_reset_testing_pets_left(), 357u);
        pmic_wdog_arm(120);
        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_S2), 120u);
        sleep_s(100);
        EXPECT_EQ(blv_reset_testing_pets_left(), 357u);
        pmic_wdog_disarm();
        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_ENABLE) & 0x80u, 0u);
        sleep_s(600);   // disarmed: no reset
        EXPECT_EQ(blv_reset_testing_disarms(), 1u);
    });
}

TEST(BlvReset, TheResetTypeSetsThePowerHoldResetAndTheCrashDownloadPreference) {
    with_reset([] {
        EXPECT_EQ(blv_zv_reset_config_get(), BLV_RESET_HARD);
        // The PMIC driver's codes for a warm (1), hard (7) and xVdd (9) reset.
        const struct {
            uint32_t type, code, dload;
        } cases[] = {{0, 1, 1}, {1, 7, 0}, {2, 9, 0}, {3, 1, 0}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.type);
            ASSERT_EQ(blv_zv_reset_config_set(c.type), 0);
            EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_PS_HOLD_RESET_CTL) & 0x0Fu, c.code);
            EXPECT_EQ(scm_dload_mode_get(), c.dload);
            EXPECT_EQ(blv_zv_reset_config_get(), c.type);
        }
        EXPECT_EQ(blv_zv_reset_config_set(4), -1);
        EXPECT_EQ(blv_zv_reset_config_get(), 3u);
        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_PS_HOLD_RESET_CTL) & 0x0Fu, 1u);
    });
}

}  // namespace
