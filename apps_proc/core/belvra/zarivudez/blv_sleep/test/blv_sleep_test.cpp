// The deep-sleep cycle on the chip's pins and GPIO interrupts, in virtual
// time: its length, GPIO 24 around it, a wake-up edge on GPIO 21, the
// suspend flags and the gate a tester can close.
#include "blv_sleep.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "blv_gpio.h"
#include "blv_gpio_test_chip.h"
#include "blv_i2c.h"
#include "blv_i2c_testing.h"
#include "blv_power_debug.h"
#include "blv_power_debug_testing.h"
#include "blv_print.h"
#include "blv_sleep_testing.h"
#include "blv_uart_testing.h"
#include "i2c_testing.h"
#include "sim_board_mcu.h"
#include "sim_tlmm.h"
#include "zv_rtos.h"

namespace {

using gpio_test::with_pins;

sim_tlmm_pin pin(uint32_t n) {
    // Zeroed first, so a failed read reports the failure and still returns defined values.
    sim_tlmm_pin p{};
    EXPECT_EQ(sim_tlmm_get_pin(n, &p), 0);
    return p;
}

// Takes the text printed so far and empties the buffer, so each check sees just the lines since
// the previous call. Calling it without using the result drops lines a later count must not
// include.
std::string printed() {
    std::string s = blv_uart_pending_text();
    blv_uart_pending_clear();
    return s;
}

// Deep sleep ready, its lines printed, the power-debug gates made.
template <typename F>
void with_sleep(F body) {
    // The state is forgotten both before and after the body: an ASSERT that fails inside this
    // lambda leaves it early and skips the closing steps, and the next test then still starts from
    // a clean state.
    with_pins([&] {
        blv_sleep_testing_forget();
        blv_power_debug_testing_forget();
        blv_power_debug_init();
        // The cycle's log lines, which the tests match, are printed only while this module's level
        // is on.
        blv_debug_level_set(BLV_LOG_POWER, 1);
        ASSERT_EQ(blv_MonDeepSleep_init(), 0);
        // Drops whatever the set-up printed.
        printed();
        body();
        blv_debug_level_set(BLV_LOG_POWER, 0);
        blv_power_debug_testing_forget();
        blv_sleep_testing_forget();
    });
}

// A second thread that runs the cycle and notes when it returned.
struct Sleeper {
    // The control block and stack live in the object, so finish() has to run before a Sleeper goes
    // out of scope.
    TX_THREAD thread;
    alignas(8) uint8_t stack[4096];
    volatile bool done = false;
    int result = -1;
    uint32_t returned_ms = 0;
    // Hands the object to the thread's entry, whose 32-bit argument may be too narrow for a
    // pointer. There is one slot, so one Sleeper runs at a time.
    static Sleeper *&running() {
        static Sleeper *s;
        return s;
    }
    static void entry(uint32_t) {
        Sleeper *s = running();
        s->result = at_MonDeepSleepResume();
        s->returned_ms = get_uptime_msecs();
        // Set last: finish() reads done as the sign that the result and the time are in place.
        s->done = true;
    }
    void start() {
        running() = this;
        ASSERT_EQ(tx_thread_create(&thread, "sleeper", entry, 0, stack,
                                   sizeof stack, 160, 160, 0, 1),
                  TX_SUCCESS);
    }
    // The polling step is 10 ticks, or 100 ms, but the sleeper notes its own return time, so the
    // durations checked do not include it.
    void finish() {
        while (!done) tx_thread_sleep(10);
        tx_thread_delete(&thread);
    }
};

uint32_t count_of(const std::string &text, const std::string &what) {
    uint32_t n = 0;
    // The search goes on one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(BlvDeepSleep, TheCycleLastsItsTimeAndGivesGpio24ItsLevelBack) {
    with_sleep([] {
        // Starts high, so that both the low level during sleep and the restored level can be told
        // from the starting one.
        blv_gpio_set_value(BLV_DS_CONTROL_GPIO, 1, 1);
        ASSERT_EQ(pin(BLV_DS_CONTROL_GPIO).level, 1);
        at_setGpioReadInterval(100);
        blv_power_debug_suspend_flag_set(1, 0);   // UART 1 kept alive
        Sleeper s;
        const uint32_t start = get_uptime_msecs();
        s.start();
        // 100 ticks are one second, well inside the default sleep of 5 seconds.
        tx_thread_sleep(100);
        EXPECT_EQ(pin(BLV_DS_CONTROL_GPIO).level, 0) << "driven low while asleep";
        EXPECT_EQ(at_getGpioReadInterval(), 0) << "no polling while asleep";
        s.finish();
        EXPECT_EQ(s.result, 1);
        // The lower bound shows that the sleep ran its full time; the upper one leaves 100 ms for
        // the steps around it.
        EXPECT_GE(s.returned_ms - start, 5000u);
        EXPECT_LE(s.returned_ms - start, 5100u);
        EXPECT_EQ(pin(BLV_DS_CONTROL_GPIO).level, 1);
        EXPECT_EQ(at_getGpioReadInterval(), 100);
        EXPECT_NE(printed().find("] Finished DS mode!!! irq cnt is 0\n\r"), std::string::npos);

        // A low GPIO 24 stays low, and the time set is the next cycle's.
        blv_gpio_set_value(BLV_DS_CONTROL_GPIO, 0, 1);
        at_configDeepSleepTime(2);
        // regex_match has to cover the whole text, so this also proves that nothing else was
        // printed since the last call.
        EXPECT_TRUE(std::regex_match(printed(), std::regex("\\[[0-9]+\\.[0-9]{3}\\]\\[[A-Za-z]+\\] set DS time to 2 secs\r\n")));
        const uint32_t again = get_uptime_msecs();
        // Run in the test's own thread, as nothing needs observing during the sleep.
        EXPECT_EQ(at_MonDeepSleepResume(), 1);
        EXPECT_GE(get_uptime_msecs() - again, 2000u);
        EXPECT_LE(get_uptime_msecs() - again, 2100u);
        EXPECT_EQ(pin(BLV_DS_CONTROL_GPIO).level, 0);

        // UART 1 to be powered down but never started: its power-up fails.
        blv_power_debug_suspend_flag_set(1, 1);
        EXPECT_EQ(at_MonDeepSleepResume(), 0);
    });
}

TEST(BlvDeepSleep, AnEdgeOnTheWakeGpioEndsItEarlyAndIsCounted) {
    with_sleep([] {
        // The pin starts low so that raising it later makes a rising edge.
        ASSERT_EQ(sim_tlmm_set_input(BLV_DS_WAKE_GPIO, 0), 0);
        at_configDeepSleepTime(60);
        blv_power_debug_suspend_flag_set(1, 0);
        for (uint32_t cycle = 1; cycle <= 2; ++cycle) {
            Sleeper s;
            const uint32_t start = get_uptime_msecs();
            s.start();
            tx_thread_sleep(100);
            EXPECT_FALSE(s.done);
            ASSERT_EQ(sim_tlmm_set_input(BLV_DS_WAKE_GPIO, 1), 0);
            s.finish();
            // The edge comes after 100 ticks, or 1000 ms, so 1100 ms allows 100 ms for waking; the
            // 60 second timer cannot have ended it.
            EXPECT_LT(s.returned_ms - start, 1100u);
            const std::string out = printed();
            EXPECT_NE(out.find("] register irq for pin 21\n\r"), std::string::npos);
            // One line in each cycle although the counter runs on: the second cycle prints from 1
            // up to 2, not from 0.
            EXPECT_EQ(count_of(out, "] ISR\n\r"), 1u);
            EXPECT_NE(out.find("] Finished DS mode!!! irq cnt is " + std::to_string(cycle) + "\n\r"), std::string::npos)
                << out;
            // Back to low, or the next cycle would get no rising edge.
            ASSERT_EQ(sim_tlmm_set_input(BLV_DS_WAKE_GPIO, 0), 0);
        }
        // Outside a cycle the wake GPIO is not registered: an edge counts nothing.
        ASSERT_EQ(sim_tlmm_set_input(BLV_DS_WAKE_GPIO, 1), 0);
        tx_thread_sleep(10);
        at_configDeepSleepTime(1);
        // The pin is still high when this cycle registers its interrupt; a level without an edge
        // must not count either, so the total stays 2.
        EXPECT_EQ(at_MonDeepSleepResume(), 1);
        EXPECT_NE(printed().find("irq cnt is 2\n\r"), std::string::npos);
    });
}

TEST(BlvDeepSleep, WithEverySuspendFlagOffThePeripheralsStayAlive) {
    with_sleep([] {
        for (uint32_t f = 0; f < BLV_POWER_DEBUG_SUSPEND_FLAGS; ++f) blv_power_debug_suspend_flag_set(f, 0);
        at_configDeepSleepTime(1);
        // Drops the line about the sleep time before the cycle's own lines are collected.
        printed();
        // UART 1 is not started here: powering it down and up would fail
        // and give 0.
        EXPECT_EQ(at_MonDeepSleepResume(), 1);
        const std::string out = printed();
        for (const char *line : {"] [at_MonDeepSleepResume] [DBG] I2C alive\n\r",
                                 "] [at_MonDeepSleepResume] [DBG] UART2 alive\n\r",
                                 "] [at_MonDeepSleepResume] [DBG] UART1 alive\n\r"})
            EXPECT_EQ(count_of(out, line), 1u) << line << out;
    });
}

TEST(BlvDeepSleep, SuspendEndsACycleInProgressAndNothingOutsideOne) {
    with_sleep([] {
        EXPECT_EQ(at_MonDeepSleepSuspend(), 0);   // outside a cycle: no wake-up kept
        at_configDeepSleepTime(30);
        Sleeper s;
        const uint32_t start = get_uptime_msecs();
        s.start();
        // Half a second into a 30 second sleep: a wake-up left over from the first suspend would
        // have ended it by now.
        tx_thread_sleep(50);
        EXPECT_FALSE(s.done) << "the earlier suspend did not end this cycle";
        EXPECT_EQ(at_MonDeepSleepSuspend(), 0);
        s.finish();
        // 500 ms of waiting plus the wake-up; the timer would have taken 30 seconds.
        EXPECT_LT(s.returned_ms - start, 1000u);
    });
}

TEST(BlvDeepSleep, AClosedDeepSleepGateHoldsTheCycle) {
    with_sleep([] {
        at_configDeepSleepTime(1);
        // The user lock makes the cycle wait at its gate, after the power-down and before its
        // timer exists.
        ASSERT_EQ(blv_power_debug_userlock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP), 0);
        Sleeper s;
        s.start();
        // 500 ticks are 5 seconds, five times the sleep set, so a timer already running would have
        // expired.
        tx_thread_sleep(500);
        EXPECT_FALSE(s.done);
        const uint32_t opened = get_uptime_msecs();
        ASSERT_EQ(blv_power_debug_userunlock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP), 0);
        s.finish();
        EXPECT_GE(s.returned_ms - opened, 1000u) << "the sleep's time runs from the gate";
    });
}

TEST(BlvDeepSleep, AFrameFromTheBoardControllerEndsIt) {
    with_sleep([] {
        // The simulated bus and the I2C layer are reset before the daemon starts, so that it
        // begins on a fresh kernel.
        i2c_testing_forget();
        blv_i2c_testing_forget();
        ASSERT_EQ(blv_i2c_daemon_init(), 0);
        blv_power_debug_suspend_flag_set(1, 0);
        at_configDeepSleepTime(60);
        Sleeper s;
        const uint32_t start = get_uptime_msecs();
        s.start();
        tx_thread_sleep(100);
        EXPECT_FALSE(s.done);
        const uint8_t hello[] = {0x24, 0x01, 0x55};
        // The frame reaches the cycle through the handler that blv_MonDeepSleep_init installed,
        // not through a GPIO 21 interrupt.
        ASSERT_EQ(sim_board_mcu_send(hello, sizeof hello), 0);
        s.finish();
        EXPECT_LT(s.returned_ms - start, 1500u);
        EXPECT_NE(printed().find("irq cnt is 0\n\r"), std::string::npos) << "not the wake GPIO";
        blv_i2c_testing_forget();
    });
}

}  // namespace
