// The module's GPIO calls on the chip's pin block and the GPIO monitor's
// level changes, in virtual time; the pins' board side is driven as a
// signal from outside would drive it.
#include "blv_gpio.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "blv_gpio_test_chip.h"
#include "blv_uart_testing.h"
#include "fw_env.h"
#include "sim_tlmm.h"
#include "zv_rtos.h"

namespace {

using gpio_test::posted;
using gpio_test::with_pins;

// Checks the GPIO calls and the monitor against a simulated pin block, running each test body
// inside with_pins on a fresh kernel. Tests drive the outside level of a pin with
// sim_tlmm_set_input, let virtual time pass, then look at the posted changes, the pin's registers
// or the printed text. Posted changes pile up over a test, so the expected counts are running
// totals.
sim_tlmm_pin pin(uint32_t n) {
    sim_tlmm_pin p{};
    EXPECT_EQ(sim_tlmm_get_pin(n, &p), 0);
    return p;
}

// Rounds up to 10 ms ticks, so 300 ms becomes 30 ticks and 1 ms becomes one.
void sleep_ms(uint32_t ms) { tx_thread_sleep((ms + 9) / 10); }

// Takes the pending text and clears it, so each check sees just what was printed since the
// previous call.
std::string printed() {
    std::string s = blv_uart_pending_text();
    blv_uart_pending_clear();
    return s;
}

// Follows one pin from the baseline through single and paired changes until polling is switched
// off.
TEST(BlvGpioMonitor, ALevelChangeIsPostedWithinTheIntervalOncePerChange) {
    with_pins([] {
        // Set before the monitor starts, so that level 1 is what its first read finds and no
        // change is due for it.
        ASSERT_EQ(sim_tlmm_set_input(21, 1), 0);
        ASSERT_EQ(blv_gpio_monitor_init(), 0);
        EXPECT_EQ(blv_gpio_monitor_init(), 0) << "one monitor";
        sleep_ms(50);
        EXPECT_TRUE(posted().empty()) << "no polling before an interval is set";
        at_setGpioReadInterval(100);
        EXPECT_EQ(at_getGpioReadInterval(), 100);
        sleep_ms(300);
        EXPECT_TRUE(posted().empty()) << "the level seen at start is no change";

        const uint32_t changed = get_uptime_msecs();
        ASSERT_EQ(sim_tlmm_set_input(21, 0), 0);   // apps.ctl gpio 21 0
        sleep_ms(500);
        ASSERT_EQ(posted().size(), 1u);
        EXPECT_EQ(posted()[0].gpio, 21u);
        EXPECT_EQ(posted()[0].level, 0u);
        // A change just after a poll waits for the next one, up to the 100 ms interval; the other
        // 10 ms allow for one tick.
        EXPECT_LE(posted()[0].at_ms - changed, 110u);

        ASSERT_EQ(sim_tlmm_set_input(21, 1), 0);
        ASSERT_EQ(sim_tlmm_set_input(9, 1), 0);
        sleep_ms(500);
        ASSERT_EQ(posted().size(), 3u);
        // The sums accept the two changes in either order: levels 1 + 1 make 2, GPIOs 21 + 9 make
        // 30.
        EXPECT_EQ(posted()[1].level + posted()[2].level, 2u);
        EXPECT_EQ(posted()[1].gpio + posted()[2].gpio, 30u);
        // Interval 0 stops the polling.
        at_setGpioReadInterval(0);
        // Setting the interval wakes the thread for one more poll. The pause lets that poll pass
        // before the pin moves, or it could still post the change.
        sleep_ms(50);
        ASSERT_EQ(sim_tlmm_set_input(21, 0), 0);
        sleep_ms(1000);
        EXPECT_EQ(posted().size(), 3u);
    });
}

// GPIO 27 is the third table entry, in use on standalone boards alone; GPIO 8 is in no table and
// so reports BLV_GPIO_MODE_NONE.
TEST(BlvGpioMonitor, TheTableFollowsTheBoardProfile) {
    // Standalone (an empty "bid"): GPIO 27 is watched too.
    with_pins([] {
        ASSERT_EQ(blv_gpio_monitor_init(), 0);
        EXPECT_EQ(blv_gpio_monitor_mode_get(27), BLV_GPIO_MODE_INPUT);
        EXPECT_EQ(blv_gpio_monitor_mode_get(8), BLV_GPIO_MODE_NONE);
    });
    // The second run sets "bid" through the before hook, ahead of blv_gpio_monitor_init, which
    // sizes the table from the board profile.
    with_pins([] {
        ASSERT_EQ(blv_gpio_monitor_init(), 0);
        EXPECT_EQ(blv_gpio_monitor_mode_get(21), BLV_GPIO_MODE_INPUT);
        EXPECT_EQ(blv_gpio_monitor_mode_get(9), BLV_GPIO_MODE_INPUT);
        EXPECT_EQ(blv_gpio_monitor_mode_get(27), BLV_GPIO_MODE_NONE);
        blv_gpio_monitor_mode_set(27, BLV_GPIO_MODE_EXCLUDED);   // outside the table: ignored
        EXPECT_EQ(blv_gpio_monitor_mode_get(27), BLV_GPIO_MODE_NONE);
    }, [] { ASSERT_EQ(fw_setenv("bid", "KORVEX-512_MB_Only"), 0); });
}

TEST(BlvGpioMonitor, AWrittenGpioIsNotWatchedUntilTheModuleReadsItAgain) {
    with_pins([] {
        ASSERT_EQ(blv_gpio_monitor_init(), 0);
        at_setGpioReadInterval(100);
        sleep_ms(200);
        // Writing turns the entry into an output, which poll_once skips; the two writes below move
        // the level without a message.
        at_writeGpio(21, 1);
        EXPECT_EQ(blv_gpio_monitor_mode_get(21), BLV_GPIO_MODE_OUTPUT);
        EXPECT_EQ(pin(21).config & SIM_TLMM_CFG_OE, SIM_TLMM_CFG_OE);
        EXPECT_EQ(pin(21).level, 1);
        at_writeGpio(21, 0);
        EXPECT_EQ(pin(21).level, 0);
        sleep_ms(500);
        EXPECT_TRUE(posted().empty()) << "an output is the module's own";

        ASSERT_EQ(sim_tlmm_set_input(21, 1), 0);
        EXPECT_EQ(at_readGpio(21), 1);
        EXPECT_EQ(blv_gpio_monitor_mode_get(21), BLV_GPIO_MODE_INPUT);
        EXPECT_EQ(pin(21).config & SIM_TLMM_CFG_OE, 0u);
        sleep_ms(300);
        EXPECT_TRUE(posted().empty()) << "the level the module read is no change";
        ASSERT_EQ(sim_tlmm_set_input(21, 0), 0);
        sleep_ms(300);
        ASSERT_EQ(posted().size(), 1u);
        EXPECT_EQ(posted()[0].level, 0u);
    });
}

// Exclusion has to hide the pin from reads and keep writes off it, for the plain and the direct
// calls alike.
TEST(BlvGpio, AnExcludedGpioReadsZeroAndIgnoresWrites) {
    with_pins([] {
        ASSERT_EQ(blv_gpio_monitor_init(), 0);
        ASSERT_EQ(sim_tlmm_set_input(9, 1), 0);
        // Reading 1 first shows that the zeros further down come from the exclusion and not from
        // the pin's level.
        EXPECT_EQ(at_readGpio(9), 1);
        // The CAN line takes GPIO 9 while it is open.
        blv_gpio_monitor_mode_set(9, BLV_GPIO_MODE_EXCLUDED);
        const sim_tlmm_pin before = pin(9);
        EXPECT_EQ(at_readGpio(9), 0);
        EXPECT_EQ(at_readGpioDirect(9), 0);
        at_writeGpio(9, 0);
        // The direct write reports 1 although the pin's configuration and output stay as they
        // were.
        EXPECT_EQ(at_writeGpioDirect(9, 0), 1);
        EXPECT_EQ(pin(9).config, before.config);
        EXPECT_EQ(pin(9).output, before.output);
        EXPECT_EQ(blv_gpio_monitor_mode_get(9), BLV_GPIO_MODE_EXCLUDED);
        // The outside level was 1 all along, so the pin reads 1 again as soon as the exclusion
        // ends.
        blv_gpio_monitor_mode_set(9, BLV_GPIO_MODE_INPUT);
        EXPECT_EQ(at_readGpio(9), 1);
    });
}

// Directions run from 0 to 1 and pulls from 0 to 3, so 2 and 4 are the first values refused.
TEST(BlvGpio, ConfigurationCallsCheckTheirArgumentsAndReadBackTheirEncoding) {
    with_pins([] {
        printed();
        EXPECT_EQ(at_configGpio(30, 2, 0), 0);
        // The pattern accepts any number after the function name, so the test does not depend on
        // where the message is printed from.
        EXPECT_TRUE(std::regex_match(printed(), std::regex("Error: at_configGpio\\(\\):[0-9]+: invalide direction = 2\r\n")));
        EXPECT_EQ(at_configGpio(30, 1, 4), 0);
        EXPECT_TRUE(std::regex_match(printed(), std::regex("Error: at_configGpio\\(\\):[0-9]+: invalide mode = 4\r\n")));
        EXPECT_EQ(pin(30).configured, 0) << "nothing configured on a refused call";

        // Direction 0 is an output, 1 an input; pulls as the record has them.
        struct Case {
            uint8_t direction, pull;
            uint32_t oe, sim_pull;
        };
        for (const Case c : {Case{0, 3, SIM_TLMM_CFG_OE, SIM_TLMM_PULL_UP}, Case{1, 1, 0, SIM_TLMM_PULL_DOWN},
                             Case{1, 2, 0, SIM_TLMM_PULL_KEEPER}, Case{0, 0, SIM_TLMM_CFG_OE, SIM_TLMM_PULL_NONE}}) {
            ASSERT_EQ(at_configGpio(30, c.direction, c.pull), 1);
            EXPECT_EQ(pin(30).config & SIM_TLMM_CFG_OE, c.oe);
            EXPECT_EQ(pin(30).config & SIM_TLMM_CFG_PULL_MASK, c.sim_pull);
            // 9 is valid for neither value, so an output that the call left unwritten would show
            // up in the checks below.
            uint32_t direction = 9, pull = 9;
            ASSERT_EQ(at_getGpioConfig(30, &direction, &pull), 1);
            EXPECT_EQ(direction, c.direction);
            EXPECT_EQ(pull, c.pull);
        }
        uint32_t d = 0;
        // A missing output pointer is refused without printing, which the empty text on the next
        // line confirms.
        EXPECT_EQ(at_getGpioConfig(30, &d, nullptr), 0);
        EXPECT_EQ(printed(), "");

        ASSERT_EQ(at_configGpio(30, 1, 3), 1);
        EXPECT_EQ(at_getGpio_Config(30), 0);
        EXPECT_EQ(printed(), "PIN      FUNC     DIR      PULL         DRIVE   \r\n"
                             "30       0        INPUT    PULL_UP      2MA     \r\n");
        EXPECT_EQ(at_getGpio_Config(200), 1);
        EXPECT_EQ(printed(), "zvapi_TLMM_Get_Config failed\r\n");
    });
}

// Covers the calls with and without reconfiguration, then shows that failed calls leave no pin
// reserved.
TEST(BlvGpio, PlainReadsAndWritesReleaseThePinOnEveryPath) {
    with_pins([] {
        // Write with reconfiguration makes an output and drives it; a direct
        // write then drives it without touching the configuration.
        EXPECT_EQ(blv_gpio_set_value(31, 1, 1), 0);
        EXPECT_EQ(pin(31).level, 1);
        EXPECT_EQ(at_writeGpioDirect(31, 0), 1);
        EXPECT_EQ(pin(31).level, 0);
        EXPECT_EQ(pin(31).config & SIM_TLMM_CFG_OE, SIM_TLMM_CFG_OE);
        // An input is not driven.
        EXPECT_EQ(at_configGpio(31, 1, 0), 1);
        // Without reconfiguration the call reports success on an input yet leaves the output bit
        // alone, while the direct write below reports failure.
        EXPECT_EQ(blv_gpio_set_value(31, 1, 0), 0);
        EXPECT_EQ(at_writeGpioDirect(31, 1), 0) << "a direct write to an input fails";
        EXPECT_EQ(pin(31).output, 0);
        ASSERT_EQ(sim_tlmm_set_input(31, 1), 0);
        EXPECT_EQ(at_readGpioDirect(31), 1);
        // A pin that does not exist fails with its line, and nothing stays reserved.
        printed();
        // The failure value 0 is also a valid low level, so the printed line is what tells the two
        // apart.
        EXPECT_EQ(blv_gpio_get_value(200, 1), 0);
        EXPECT_TRUE(std::regex_match(printed(), std::regex("blv_gpio_get_value\\(\\):[0-9]+\r\n")));
        EXPECT_EQ(blv_gpio_set_value(200, 1, 1), -1);
        EXPECT_TRUE(std::regex_match(printed(), std::regex("blv_gpio_set_value\\(\\):[0-9]+\r\n")));
        // Repeated reads would start to fail if one of them kept the pin's reservation.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(at_readGpio(31), 1);
        zvapi_tlmm_config cfg{31, 0, 0, 0, 0};
        uint32_t id = 0;
        // Reserving the pin directly works only if nobody still holds it; the ID received here is
        // needed to release it again.
        ASSERT_EQ(zvapi_TLMM_Get_Gpio_ID(&cfg, &id), ZVAPI_TLMM_OK) << "the pin was released";
        EXPECT_EQ(zvapi_TLMM_Release_Gpio_ID(&cfg, id), ZVAPI_TLMM_OK);
    });
}

}  // namespace
