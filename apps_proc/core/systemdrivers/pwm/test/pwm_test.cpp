// The PWM driver on the chip's PWM block, with the clock driver's stand-in.
#include "memory_map_testing.h"
#include "pwm.h"

#include <gtest/gtest.h>

#include <functional>

#include "busywait.h"
#include "clock_testing.h"
#include "dalsys_test_chip.h"
#include "sim_pwm.h"
#include "ulog_text.h"
#include "zvapi_call.h"
#include "zvapi_dispatch.h"
#include "zvapi_pwm.h"
#include "zvrt_module_test.h"

namespace {

// Drives the PWM driver on a simulated block with two channels, then reads back channel registers,
// clock references and log text to see what each call did. The core clock is 19.2 MHz: a frequency
// becomes 19200000 / hz counts, rounded down, the period register holds one less, and the duty is
// counts x percent / 100, also rounded down. The last two tests reach the same block through the
// application interface and the module dispatcher, so their results can be checked on the same
// registers.
constexpr char kLog[] = "PWM Log";
constexpr char kBusClock[] = "gcc_pdm_ahb_clk";
constexpr char kCoreClock[] = "gcc_pwm0_xo512_clk";

// The body runs with "PWM_0" attached; before runs first, with the clocks
// fresh.
void run(const std::function<void(dal_device_handle)> &body,
         const std::function<void()> &before = [] {}) {
    dalsys_test::run([&] {
        // Log checks look for text, so lines left by an earlier test could satisfy them.
        ulog_text::forget_all();
        busywait();
        clock_testing_reset();
        // Has to come after the clock reset, which would undo a refusal set here, and before the
        // attach, which starts the bus clock.
        before();
        dal_device_handle h = nullptr;
        // A failed assertion leaves this lambda, so the body does not run without a handle.
        ASSERT_EQ(dal_string_device_attach(PWM_DEVICE_NAME, &h), DAL_SUCCESS);
        body(h);
        dal_device_detach(h);
    });
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed read is
// reported and yields the zeroed struct.
sim_pwm_channel channel(uint32_t k) {
    sim_pwm_channel c{};
    EXPECT_EQ(sim_pwm_get_channel(k, &c), 0);
    return c;
}

clock_testing_state clock_state(const char *name) {
    clock_testing_state s{};
    EXPECT_EQ(clock_testing_get(name, &s), 0);
    return s;
}

TEST(Pwm, StartUpRunsTheBusClockAndDividesTheCoreClock) {
    run([](dal_device_handle h) {
        EXPECT_EQ(clock_state(kBusClock).refs, 1u);
        // Attaching takes no reference on the core clock; enabling a channel does.
        EXPECT_EQ(clock_state(kCoreClock).refs, 0u);
        EXPECT_EQ(clock_state(kCoreClock).divider, 1u);
        uint32_t id = 0, hz = 0;
        ASSERT_EQ(PWM_GetPWMId(h, 0, &id), DAL_SUCCESS);
        ASSERT_EQ(PWM_GetClockFrequency(h, id, &hz), DAL_SUCCESS);
        EXPECT_EQ(hz, 19200000u);
        EXPECT_EQ(PWM_GetClockFrequency(h, id, nullptr), PWM_ERROR_INVALID);
        // The last client gone, the bus clock stops.
        dal_device_detach(h);
        EXPECT_EQ(clock_state(kBusClock).refs, 0u);
        // h is a copy of run's handle, so this attach balances the detach that run makes after the
        // body.
        ASSERT_EQ(dal_string_device_attach(PWM_DEVICE_NAME, &h), DAL_SUCCESS);
    });
}

TEST(PwmDeathTest, ABusClockThatDoesNotRunIsFatal) {
    // The refused clock accepts its enable but stays off, which is why the result is still
    // DAL_SUCCESS. The exit happens in the death test's child process, so this process goes on.
    EXPECT_EXIT(run([](dal_device_handle) {}, [] { clock_testing_refuse(kBusClock, 1, DAL_SUCCESS); }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "");
}

TEST(Pwm, FrequenciesFromTheLowestSixteenBitPeriodToHalfTheClock) {
    run([](dal_device_handle h) {
        uint32_t a = 0, b = 0;
        ASSERT_EQ(PWM_GetPWMId(h, 0, &a), DAL_SUCCESS);
        ASSERT_EQ(PWM_GetPWMId(h, 1, &b), DAL_SUCCESS);
        // 19200000 / 292 is 65753 counts, more than the 65536 that sixteen bits can express.
        EXPECT_EQ(PWM_SetFrequency(h, a, 292), PWM_ERROR_REFUSED);
        EXPECT_TRUE(ulog_text::has(kLog, "PWM_SetFrequency: Invalid frequency 292 requested for instance 0."));
        // Just above half the clock only one count is left, too few for a period.
        EXPECT_EQ(PWM_SetFrequency(h, a, 9600001), PWM_ERROR_REFUSED);
        // 19200000 / 293 gives 65529 counts, so the register reads 65528. The refused 292 before
        // it did not fix the channel's frequency.
        ASSERT_EQ(PWM_SetFrequency(h, a, 293), DAL_SUCCESS);
        EXPECT_EQ(channel(0).period, 65528u);
        ASSERT_EQ(PWM_SetFrequency(h, b, 9600000), DAL_SUCCESS);
        EXPECT_EQ(channel(1).period, 1u);
        // At 9.6 MHz a period is two counts: 1 % is none and refused, 50 % one.
        EXPECT_EQ(PWM_SetDutyCycle(h, b, 1), PWM_ERROR_REFUSED);
        EXPECT_TRUE(ulog_text::has(kLog, "PWM_SetDutyCycle: Duty cycle 1 requested is lesser than the least       possible duty cycle for instance."));
        ASSERT_EQ(PWM_SetDutyCycle(h, b, 50), DAL_SUCCESS);
        EXPECT_EQ(channel(1).duty, 1u);
        ASSERT_EQ(PWM_SetDutyCycle(h, a, 25), DAL_SUCCESS);
        EXPECT_EQ(channel(0).duty, 16382u);   // 65529 counts x 25 / 100
        EXPECT_EQ(channel(0).phase, 0u);
        // The percentage must lie between 1 and 99. These values are invalid at any frequency,
        // unlike the 1 % above, which is refused only because the period is too short for it.
        for (uint32_t bad : {0u, 100u, 101u}) EXPECT_EQ(PWM_SetDutyCycle(h, a, bad), PWM_ERROR_INVALID);
    });
}

TEST(Pwm, AFrequencyIsFixedUntilTheChannelIsReleased) {
    run([](dal_device_handle h) {
        uint32_t id = 0;
        ASSERT_EQ(PWM_GetPWMId(h, 1, &id), DAL_SUCCESS);
        EXPECT_EQ(PWM_SetDutyCycle(h, id, 50), PWM_ERROR_REFUSED);   // no frequency yet
        EXPECT_TRUE(ulog_text::has(kLog, "PWM_SetDutyCycle: Frequency not set for instance 1."));
        ASSERT_EQ(PWM_SetFrequency(h, id, 1000), DAL_SUCCESS);
        // Asking again for the frequency already set succeeds; only a different one is refused.
        EXPECT_EQ(PWM_SetFrequency(h, id, 1000), DAL_SUCCESS);
        EXPECT_EQ(PWM_SetFrequency(h, id, 2000), PWM_ERROR_REFUSED);
        EXPECT_TRUE(ulog_text::has(kLog, "PWM_SetFrequency: Frequency cannot be changed for instance 1."));
        // Still 19200 counts less one for 1000 Hz: the refused 2000 Hz did not reach the register.
        EXPECT_EQ(channel(1).period, 19199u);
        ASSERT_EQ(PWM_ReleasePWMId(h, id), DAL_SUCCESS);
        ASSERT_EQ(PWM_GetPWMId(h, 1, &id), DAL_SUCCESS);
        ASSERT_EQ(PWM_SetFrequency(h, id, 2000), DAL_SUCCESS);
        // Releasing dropped the old frequency, so 2000 Hz now gives 9600 counts less one.
        EXPECT_EQ(channel(1).period, 9599u);
    });
}

TEST(Pwm, AChannelIsReservedOnceUntilReleased) {
    run([](dal_device_handle h) {
        uint32_t id = 0, again = 0;
        ASSERT_EQ(PWM_GetPWMId(h, 1, &id), DAL_SUCCESS);
        EXPECT_EQ(PWM_ID_CHANNEL(id), 1u);
        // The second request fails although it comes through the same handle: a reservation
        // belongs to the id, not to the attached client.
        EXPECT_EQ(PWM_GetPWMId(h, 1, &again), DAL_ERROR);
        EXPECT_TRUE(ulog_text::has(kLog, "PWM_GetPWMId: PWM ID for instance 1 is already allocated to another       client."));
        // Another client's id for the channel is refused everywhere.
        const uint32_t forged = id ^ 0x10000u;
        EXPECT_EQ(PWM_SetFrequency(h, forged, 1000), PWM_ERROR_REFUSED);
        EXPECT_EQ(PWM_SetDutyCycle(h, forged, 50), PWM_ERROR_REFUSED);
        EXPECT_EQ(PWM_Enable(h, forged, 1), PWM_ERROR_REFUSED);
        EXPECT_EQ(PWM_ReleasePWMId(h, forged), DAL_ERROR);
        ASSERT_EQ(PWM_ReleasePWMId(h, id), DAL_SUCCESS);
        ASSERT_EQ(PWM_GetPWMId(h, 1, &again), DAL_SUCCESS);
        // A new reservation gets a new id, so one kept from before the release does not match it.
        EXPECT_NE(again, id);
        // Channels beyond the block, beyond any block, ids without a channel.
        EXPECT_EQ(PWM_GetPWMId(h, 2, &again), PWM_ERROR_NO_CHANNEL);
        EXPECT_EQ(PWM_GetPWMId(h, 10, &again), PWM_ERROR_INVALID);
        EXPECT_EQ(PWM_GetPWMId(h, 0, nullptr), PWM_ERROR_INVALID);
        EXPECT_EQ(PWM_ReleasePWMId(h, 0), PWM_ERROR_INVALID);
        // The channel number starts at bit 4, so these ids name channels 2 and 5, which this block
        // does not have.
        EXPECT_EQ(PWM_SetFrequency(h, 2u << 4, 1000), PWM_ERROR_INVALID);
        EXPECT_EQ(PWM_Enable(h, 5u << 4, 1), PWM_ERROR_INVALID);
    });
}

TEST(Pwm, EnablingRunsTheChannelOnTheCoreClock) {
    run([](dal_device_handle h) {
        uint32_t a = 0, b = 0;
        ASSERT_EQ(PWM_GetPWMId(h, 0, &a), DAL_SUCCESS);
        ASSERT_EQ(PWM_GetPWMId(h, 1, &b), DAL_SUCCESS);
        ASSERT_EQ(PWM_SetFrequency(h, a, 50000), DAL_SUCCESS);
        ASSERT_EQ(PWM_Enable(h, a, 1), DAL_SUCCESS);
        EXPECT_EQ(channel(0).running, 1);
        // A repeated enable must take no second core clock reference, or one disable could not
        // give the clock back.
        EXPECT_EQ(PWM_Enable(h, a, 1), DAL_SUCCESS);   // already: nothing changes
        EXPECT_EQ(clock_state(kCoreClock).refs, 1u);
        // Channel 1 has no frequency yet; enabling does not ask for one.
        ASSERT_EQ(PWM_Enable(h, b, 1), DAL_SUCCESS);
        EXPECT_EQ(clock_state(kCoreClock).refs, 2u);
        // A running channel takes a new duty at its update.
        const uint32_t updates = channel(0).updates;
        ASSERT_EQ(PWM_SetDutyCycle(h, a, 40), DAL_SUCCESS);
        EXPECT_EQ(channel(0).updates, updates + 1);
        // 19200000 / 50000 is 384 counts, and 153.6 is rounded down.
        EXPECT_EQ(channel(0).duty, 153u);   // 384 counts x 40 / 100
        ASSERT_EQ(PWM_Enable(h, a, 0), DAL_SUCCESS);
        EXPECT_EQ(channel(0).running, 0);
        EXPECT_EQ(channel(1).running, 1);
        // Releasing a running channel stops it and gives its clock back.
        ASSERT_EQ(PWM_ReleasePWMId(h, b), DAL_SUCCESS);
        EXPECT_EQ(channel(1).running, 0);
        // The count went from two to one at the disable and reaches zero with the release.
        EXPECT_EQ(clock_state(kCoreClock).refs, 0u);
    });
}

TEST(Pwm, ACoreClockThatDoesNotRunLeavesTheChannelOff) {
    run([](dal_device_handle h) {
        uint32_t id = 0;
        ASSERT_EQ(PWM_GetPWMId(h, 0, &id), DAL_SUCCESS);
        // Enabling the clock reports success but the clock stays off, so the driver has to look at
        // the clock's state and not just at the result.
        ASSERT_EQ(clock_testing_refuse(kCoreClock, 1, DAL_SUCCESS), 0);
        EXPECT_EQ(PWM_Enable(h, id, 1), PWM_ERROR_CLOCK_OFF);
        EXPECT_TRUE(ulog_text::has(kLog, "PWM_Enable (Instance 0): PWM core clock is not ON."));
        EXPECT_EQ(channel(0).running, 0);
        EXPECT_EQ(clock_state(kCoreClock).refs, 0u);   // its enable was given back
        // Now the enable call itself fails with -3, which the driver passes on unchanged.
        ASSERT_EQ(clock_testing_refuse(kCoreClock, 0, -3), 0);
        EXPECT_EQ(PWM_Enable(h, id, 1), -3);   // the clock driver's own error
        EXPECT_TRUE(ulog_text::has(kLog, "PWM_Enable (Instance 0): Enabling the PWM core clock failed."));
        ASSERT_EQ(clock_testing_refuse(kCoreClock, 0, DAL_SUCCESS), 0);
        // Neither failure left the channel marked as enabled, otherwise this call would change
        // nothing and the channel would stay off.
        EXPECT_EQ(PWM_Enable(h, id, 1), DAL_SUCCESS);
        EXPECT_EQ(channel(0).running, 1);
    });
}

TEST(Pwm, TheApplicationInterfaceCarriesTheInstanceInTheId) {
    run([](dal_device_handle) {
        uint32_t id = 0, hz = 0;
        // Empties the kept handles, so the interface attaches within this run.
        zvapi_pwm();
        ASSERT_EQ(zvapi_PWM_Get_ID(0, 1, &id), ZVAPI_PWM_OK);
        EXPECT_EQ(id & 0xFu, 0u);
        // The instance is added without shifting the driver's bits, so the driver's own macro
        // still reads the channel.
        EXPECT_EQ(PWM_ID_CHANNEL(id), 1u);
        ASSERT_EQ(zvapi_PWM_Set_Frequency(id, 293), ZVAPI_PWM_OK);
        EXPECT_EQ(channel(1).period, 65528u);
        ASSERT_EQ(zvapi_PWM_Set_Duty_Cycle(id, 50), ZVAPI_PWM_OK);
        ASSERT_EQ(zvapi_PWM_Enable(id, 1), ZVAPI_PWM_OK);
        EXPECT_EQ(channel(1).running, 1);
        ASSERT_EQ(zvapi_PWM_Get_Clock_Frequency(id, &hz), ZVAPI_PWM_OK);
        EXPECT_EQ(hz, 19200000u);
        // Instances 1 and 2 have no block; bad arguments are refused.
        EXPECT_EQ(zvapi_PWM_Get_ID(1, 0, &id), ZVAPI_PWM_FAILED);
        EXPECT_EQ(zvapi_PWM_Get_ID(3, 0, &id), ZVAPI_PWM_BAD_ARGUMENT);
        EXPECT_EQ(zvapi_PWM_Get_ID(0, 10, &id), ZVAPI_PWM_BAD_ARGUMENT);
        EXPECT_EQ(zvapi_PWM_Get_ID(0, 2, &id), ZVAPI_PWM_BAD_ARGUMENT);
        EXPECT_EQ(zvapi_PWM_Set_Duty_Cycle(id, 100), ZVAPI_PWM_BAD_ARGUMENT);
        // Setting bit 1 turns instance 0 into instance 2, which cannot be attached.
        EXPECT_EQ(zvapi_PWM_Set_Frequency(id | 2, 293), ZVAPI_PWM_FAILED);
        EXPECT_EQ(zvapi_PWM_Get_Clock_Frequency(id, nullptr), ZVAPI_PWM_BAD_ARGUMENT);
        ASSERT_EQ(zvapi_PWM_Release_ID(id), ZVAPI_PWM_OK);
        EXPECT_EQ(channel(1).running, 0);
    });
}

TEST(Pwm, ModuleCallsCheckTheirOutPointers) {
    using zvapi_test::call;
    using zvrt_module_test::Module;
    run([](dal_device_handle h) {
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        zvapi_pwm();
        Module m;
        constexpr uint32_t kOut = zvrt_module_test::kData;
        // The first two numbers travel as word0 and word1, and the list starts with a0, the
        // address that receives the id.
        ASSERT_EQ(call(ZVAPI_PWM_GET_ID, 0, 1, {kOut}), ZVAPI_PWM_OK);
        const uint32_t id = Module::get<uint32_t>(kOut);
        ASSERT_EQ(call(ZVAPI_PWM_SET_FREQUENCY, id, 293), ZVAPI_PWM_OK);
        EXPECT_EQ(channel(1).period, 65528u);
        ASSERT_EQ(call(ZVAPI_PWM_SET_DUTY_CYCLE, id, 50), ZVAPI_PWM_OK);
        ASSERT_EQ(call(ZVAPI_PWM_ENABLE, id, 1), ZVAPI_PWM_OK);
        // Here the out address is word1; the next word is used so that the id at kOut stays as it
        // is.
        ASSERT_EQ(call(ZVAPI_PWM_GET_CLOCK_FREQUENCY, id, kOut + 4), ZVAPI_PWM_OK);
        EXPECT_EQ(Module::get<uint32_t>(kOut + 4), 19200000u);
        // The driver call succeeds and only the copy to a kernel address fails, so the result
        // tells of the pointer.
        EXPECT_EQ(call(ZVAPI_PWM_GET_CLOCK_FREQUENCY, id, zvrt_module_test::kKernelData),
                  ZVAPI_PWM_BAD_ARGUMENT);
        // An id the module cannot receive reserves nothing.
        EXPECT_EQ(call(ZVAPI_PWM_GET_ID, 0, 0, {zvrt_module_test::kCode}), ZVAPI_PWM_BAD_ARGUMENT);
        uint32_t free_id = 0;
        // Reserving channel 0 directly proves that the dispatcher released it after the failed
        // copy; a reservation left behind would give DAL_ERROR.
        EXPECT_EQ(PWM_GetPWMId(h, 0, &free_id), DAL_SUCCESS);
        ASSERT_EQ(call(ZVAPI_PWM_RELEASE_ID, id), ZVAPI_PWM_OK);
        EXPECT_EQ(channel(1).running, 0);
    });
}

}  // namespace
