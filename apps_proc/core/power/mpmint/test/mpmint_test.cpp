// The wake-up controller's driver on a chip with the interrupt controller,
// the GPIO interrupt controller and the power processor's side of the
// message RAM in this process.
#include "mpmint.h"

#include <gtest/gtest.h>

#include <functional>

#include "busywait.h"
#include "clock_driver.h"
#include "dalsys_test_chip.h"
#include "glink_test_chip.h"
#include "gpioint.h"
#include "hw_io.h"
#include "intc.h"
#include "mpmint_testing.h"
#include "npa_testing.h"
#include "powerproc_far.h"
#include "ulog_text.h"
#include "zvrt_guard.h"

namespace {

constexpr char kLog[] = "MPM Driver log";

// What a test body gets to work with. The far reference points at a local of run, and the two
// handles are detached as soon as the body returns, so nothing here may be kept past the body.
struct Env {
    powerproc_far::PowerProc &far;
    dal_device_handle gpio;
    dal_device_handle intc;
};

// Builds the chip, starts the drivers and hands the body an Env. The logs are dropped before any
// driver starts, so that a text looked up later comes from this run. A failed ASSERT inside the
// body returns from the body alone, so the detaches below still happen; one failing in this lambda
// skips the body altogether.
void run(const std::function<void(Env &)> &body) {
    dalsys_test::run([&] {
        ulog_text::forget_all();
        busywait();
        npa_testing_forget_all();
        clk_regime();
        gpioint();
        auto *ram = static_cast<uint8_t *>(sim_phys_to_virt(powerproc_far::kMsgRamBase));
        ASSERT_NE(ram, nullptr);
        powerproc_far::PowerProc far(ram, nullptr, nullptr);
        rpm_test::EagerPowerProc rings(&far);   // it takes the rings the instant they are written
        // The power processor's side must exist before the driver starts: the first test expects
        // it to have read the wake-up configuration at least once by the time the body begins.
        mpmint_init();
        Env env{far, nullptr, nullptr};
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_GPIOINT, &env.gpio), DAL_SUCCESS);
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &env.intc), DAL_SUCCESS);
        body(env);
        dal_device_detach(env.intc);
        dal_device_detach(env.gpio);
    });
}

// Passed as the handler's context, so each test counts its own calls and needs no global to reset.
struct Count {
    int calls = 0;
};
void count_isr(void *ctx) { ++static_cast<Count *>(ctx)->calls; }

// ORs both enable words, so the result is good for a test against zero but not for naming an
// input: inputs 18 and 50 would both show as bit 18.
uint32_t enabled_inputs() {
    return mpmint_testing_word(MPMINT_OFF_ENABLE) | mpmint_testing_word(MPMINT_OFF_ENABLE + 4);
}

TEST(Mpmint, TheBlockSitsInTheMessageRamAndStartsClearedAndTold) {
    run([](Env &env) {
        EXPECT_EQ(mpmint_block_address(), powerproc_far::kMsgRamBase + powerproc_far::kWakeupOffset);
        EXPECT_TRUE(ulog_text::has(kLog, "MPM_SUCCESS: RAM Address within expected addr range: 601c0"));
        EXPECT_GE(env.far.wake_config_reads(), 1u);
        EXPECT_EQ(enabled_inputs(), 0u);
        EXPECT_EQ(mpmint_testing_word(MPMINT_OFF_STATUS) | mpmint_testing_word(MPMINT_OFF_STATUS + 4), 0u);
        // The default trigger types: 4 (polarity) for a few, 2 (detect B) for the rest.
        for (uint32_t id : {0u, 2u, 44u, 58u}) EXPECT_EQ(mpmint_testing_block_trigger(id), 4u) << id;
        for (uint32_t id : {1u, 12u, 50u, 63u}) EXPECT_EQ(mpmint_testing_block_trigger(id), 2u) << id;
        // The value needs 41 bits, so a wake-up time cut to its low 32 bits would come back as
        // 0x456789AB and fail.
        mpm_set_wakeup_time(0x123456789ABull);
        EXPECT_EQ(env.far.requested_wakeup(), 0x123456789ABull);
    });
}

TEST(Mpmint, GpiosAndInterruptLinesMapToTheirInputs) {
    run([](Env &env) {
        // A GPIO that no input serves only warns.
        mpmint_config_gpio(3, 1, 1);
        EXPECT_TRUE(ulog_text::has(kLog, "WARNING: Invalid GPIO config request (GPIO id: 3)"));
        mpmint_disable_gpio(3);
        EXPECT_TRUE(ulog_text::has(kLog, "WARNING: Invalid GPIO disable request (GPIO id: 3)"));
        EXPECT_EQ(enabled_inputs(), 0u);
        // GPIO 49 is input 50, in the second word.
        mpmint_config_gpio(49, 1, 1);
        // Input 50 is bit 50 - 32 = 18 of the second word, which lies 4 bytes after the first.
        EXPECT_EQ(mpmint_testing_word(MPMINT_OFF_ENABLE + 4), 1u << 18);
        EXPECT_TRUE(env.far.wake_input(50).enabled);
        EXPECT_EQ(env.far.wake_input(50).trigger, 2u);
        mpmint_disable_gpio(49);
        EXPECT_FALSE(env.far.wake_input(50).enabled);
        // Interrupt 168 has two inputs; six inputs are interrupt lines.
        EXPECT_EQ(mpmint_input_irq(47), 168);
        EXPECT_EQ(mpmint_input_irq(58), 168);
        EXPECT_EQ(mpmint_get_num_mapped_interrupts(), 6u);
        mpmint_irq_map list[8] = {};
        // The count must match exactly. The array has eight entries, so asking for 7 would still
        // fit and is refused for the mismatch alone.
        for (uint32_t wrong : {0u, 5u, 7u}) {
            EXPECT_EQ(mpmint_get_mapped_interrupts(list, wrong), 0u) << wrong;
        }
        EXPECT_TRUE(ulog_text::has(kLog, "WARNING: Interrupt mapping count mismatch (expected: 6) (requested: 5)"));
        ASSERT_EQ(mpmint_get_mapped_interrupts(list, 6), 6u);
        // The order matters, as entries are compared by index: ascending input ids, with interrupt
        // 168 listed once for each of its two inputs.
        const mpmint_irq_map want[] = {{41, 216}, {42, 214}, {47, 168}, {51, 74}, {58, 168}, {62, 222}};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(list[i].mpm_id, want[i].mpm_id) << i;
            EXPECT_EQ(list[i].irq, want[i].irq) << i;
        }
        EXPECT_TRUE(ulog_text::has(kLog, "Mapped mpm interrupts with master (IRQs Mapped: 6)"));
    });
}

TEST(Mpmint, DetectionAndPolarityGiveTheTriggerBits) {
    run([](Env &env) {
        // Detection 0 is level and 1 is edge. The code is a bit mask: 1 is detect A (falling), 2
        // is detect B (rising), 4 is polarity (high level). Both edges give 1 | 2 = 3, and a low
        // level sets no bit.
        struct Case {
            uint32_t detection, polarity, code;
        } const cases[] = {{0, 0, 0}, {0, 1, 4}, {1, 0, 1}, {1, 1, 2}, {1, 2, 3}};
        for (const Case &c : cases) {
            mpmint_config_gpio(20, c.detection, c.polarity);   // input 12
            EXPECT_EQ(mpmint_testing_block_trigger(12), c.code) << c.detection << c.polarity;
            EXPECT_EQ(env.far.wake_input(12).trigger, c.code) << c.detection << c.polarity;
            EXPECT_TRUE(env.far.wake_input(12).enabled);
            mpmint_config_int(51, c.detection, c.polarity);   // interrupt 74
            EXPECT_EQ(mpmint_input_trigger(51), c.code);
        }
        // An input without an interrupt line keeps its trigger.
        mpmint_config_int(12, 0, 0);
        // Relies on the loop's last case, edge with polarity 2, having left input 12 at 3; had the
        // call taken effect, the trigger would now be 0.
        EXPECT_EQ(mpmint_input_trigger(12), 3u);
    });
}

TEST(MpmintDeathTest, AnUnknownDetectionAndPolarityPairIsFatal) {
    // Polarity 2 goes with edge detection only. The whole run sits inside EXPECT_DEATH because the
    // statement executes in a child process, which needs its own chip; the empty pattern accepts
    // any message.
    EXPECT_DEATH(run([](Env &) { mpmint_config_gpio(20, 0, 2); }), "");
}

TEST(Mpmint, EnablingAGpioInterruptArmsItsInputAndAFiredInputRunsItsHandlerOnce) {
    run([](Env &env) {
        Count c;
        // Registering the handler is the one step taken here: the checks below show that it also
        // sets the trigger and enables the input, with no direct call to the wake-up driver.
        ASSERT_EQ(gpioint_register_isr(env.gpio, 20, GPIOINT_TRIGGER_RISING, count_isr, &c), DAL_SUCCESS);
        EXPECT_TRUE(mpmint_testing_bit(MPMINT_OFF_ENABLE, 12));
        EXPECT_EQ(mpmint_testing_block_trigger(12), MPMINT_TRIGGER_DETECT_B);   // edge, rising
        EXPECT_TRUE(env.far.wake_input(12).enabled);
        EXPECT_TRUE(ulog_text::has(kLog, "Enabling GPIO (Local id: 20) (MPM HAL id: 12) (Detection: 1) (Polarity: 1)"));
        // The chip slept; input 12 fired and input 13 (not enabled) is ignored.
        EXPECT_TRUE(env.far.fire_wake_input(12));
        EXPECT_FALSE(env.far.fire_wake_input(13));
        {
            zvrt::IntLock off;   // the replay runs inside the sleep cycle
            mpmint_trigger_interrupts();
        }
        // The handler is expected to have run after this point, so the lock's scope has to end
        // before it.
        sim_kernel_preempt_point();
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(mpmint_testing_word(MPMINT_OFF_STATUS), 0u);
        EXPECT_TRUE(ulog_text::has(kLog, "Interrupt soft trigger (type: \"GPIO\") (num: 20) (bit: 12) "
                                         "(pending mask num: 0) (pending mask: 0x1000)"));
        // The first replay cleared the status word, so a second one finds nothing pending and the
        // count stays at 1.
        mpmint_trigger_interrupts();
        sim_kernel_preempt_point();
        EXPECT_EQ(c.calls, 1);
        // Disabled, the input neither wakes nor replays.
        ASSERT_EQ(gpioint_disable(env.gpio, 20), DAL_SUCCESS);
        EXPECT_FALSE(mpmint_testing_bit(MPMINT_OFF_ENABLE, 12));
        EXPECT_FALSE(env.far.fire_wake_input(12));
    });
}

TEST(Mpmint, AWakeUpInterruptLineFollowsTheInterruptController) {
    run([](Env &env) {
        Count c;
        // Interrupt 74 is input 51, which is the number the far side knows it by.
        ASSERT_EQ(intc_register_isr(env.intc, 74, count_isr, &c, INTC_FLAGS(0, INTC_TRIGGER_FALLING)), DAL_SUCCESS);
        EXPECT_TRUE(env.far.wake_input(51).enabled);
        EXPECT_EQ(env.far.wake_input(51).trigger, MPMINT_TRIGGER_DETECT_A);   // edge, falling
        // Going from edge to level must drop the detect A bit as well as set polarity, since the
        // comparison is with the whole trigger.
        ASSERT_EQ(intc_set_trigger(env.intc, 74, INTC_TRIGGER_HIGH), DAL_SUCCESS);
        EXPECT_EQ(mpmint_testing_block_trigger(51), MPMINT_TRIGGER_POLARITY);
        ASSERT_EQ(intc_disable(env.intc, 74), DAL_SUCCESS);
        EXPECT_FALSE(env.far.wake_input(51).enabled);
        ASSERT_EQ(intc_enable(env.intc, 74), DAL_SUCCESS);
        EXPECT_TRUE(env.far.wake_input(51).enabled);
        EXPECT_TRUE(env.far.fire_wake_input(51));
        {
            zvrt::IntLock off;
            mpmint_trigger_interrupts();
        }
        sim_kernel_preempt_point();
        EXPECT_EQ(c.calls, 1);
        // Input 51 is bit 51 - 32 = 19 of word 1, and 1 << 19 is 0x80000.
        EXPECT_TRUE(ulog_text::has(kLog, "Interrupt soft trigger (type: \"IRQ\") (num: 74) (bit: 19) "
                                         "(pending mask num: 1) (pending mask: 0x80000)"));
        ASSERT_EQ(intc_unregister_isr(env.intc, 74), DAL_SUCCESS);
        EXPECT_FALSE(env.far.wake_input(51).enabled);
    });
}

TEST(Mpmint, FiredInputsWithoutASourceAndStatusNotEnabledAreSkipped) {
    run([](Env &env) {
        mpmint_enable_int(0);   // input 0 has neither a GPIO nor a line
        EXPECT_TRUE(env.far.fire_wake_input(0));
        // Status bits the power processor set for inputs that are not enabled.
        auto *status = static_cast<uint8_t *>(sim_phys_to_virt(mpmint_block_address() + MPMINT_OFF_STATUS));
        // Sets all 64 status bits, though input 0 alone is enabled. Status and enable then leave
        // one candidate, which has no source, so nothing is triggered, yet both words must end up
        // zero, including the bits of inputs that were not enabled.
        shm_store32(status, 0xFFFFFFFFu);
        shm_store32(status + 4, 0xFFFFFFFFu);
        mpmint_trigger_interrupts();
        sim_kernel_preempt_point();
        EXPECT_FALSE(ulog_text::has(kLog, "Interrupt soft trigger"));
        EXPECT_EQ(mpmint_testing_word(MPMINT_OFF_STATUS) | mpmint_testing_word(MPMINT_OFF_STATUS + 4), 0u);
    });
}

TEST(Mpmint, SetupWritesEveryMappedInterruptAndCheckedCounts) {
    run([](Env &env) {
        mpmint_irq_setup list[6] = {};
        const uint32_t ids[] = {41, 42, 47, 51, 58, 62};
        // Odd positions are enabled with trigger 1, even ones disabled with trigger 4. Input 42 at
        // index 1 is therefore armed, while input 41 at index 0 must still receive its trigger.
        for (int i = 0; i < 6; ++i) list[i] = {ids[i], 0, uint8_t(i % 2 ? 1 : 4), uint8_t(i % 2)};
        mpmint_setup_interrupts(list, 6);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(env.far.wake_input(ids[i]).enabled, i % 2 == 1) << ids[i];
            EXPECT_EQ(env.far.wake_input(ids[i]).trigger, i % 2 ? 1u : 4u) << ids[i];
        }
    });
}

TEST(MpmintDeathTest, ASetupOfAnotherCountOrAnInputOutOfRangeIsFatal) {
    EXPECT_DEATH(run([](Env &) {
                     mpmint_irq_setup list[5] = {};
                     mpmint_setup_interrupts(list, 5);
                 }),
                 "");
    EXPECT_DEATH(run([](Env &) {
                     mpmint_irq_setup list[6] = {};
                     // The count is the right one here, so the id is what fails: 64 is the first
                     // value past the range 0 to 63.
                     list[3].mpm_id = 64;
                     mpmint_setup_interrupts(list, 6);
                 }),
                 "");
}

TEST(Mpmint, AFiredGpioInputWithoutAHandlerIsLoggedAndTheOthersStillReplay) {
    run([](Env &env) {
        Count c;
        ASSERT_EQ(gpioint_register_isr(env.gpio, 20, GPIOINT_TRIGGER_RISING, count_isr, &c), DAL_SUCCESS);
        mpmint_config_gpio(21, 1, 1);   // armed directly: GPIO 21 (input 13) has no handler
        // Inputs 12 and 13 share word 0, giving a pending mask of 0x3000. The replay takes the
        // highest bit first, so input 13 fails before input 12 is reached, and the single handler
        // call proves that the loop went on.
        EXPECT_TRUE(env.far.fire_wake_input(12));
        EXPECT_TRUE(env.far.fire_wake_input(13));
        {
            zvrt::IntLock off;
            mpmint_trigger_interrupts();
        }
        sim_kernel_preempt_point();
        EXPECT_EQ(c.calls, 1);
        EXPECT_TRUE(ulog_text::has(kLog, "ERROR: MPM GPIO trigger failed (GPIO: 21)"));
        // The failed input's status bit is cleared too, so it is not tried again at the next
        // replay.
        EXPECT_EQ(mpmint_testing_word(MPMINT_OFF_STATUS), 0u);
    });
}

}  // namespace
