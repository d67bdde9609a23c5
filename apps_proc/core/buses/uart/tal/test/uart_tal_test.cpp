// The UART's clock, pin and interrupt layer on the main UART's device.
#include "uart_tal.h"

#include <gtest/gtest.h>

#include "clock_testing.h"
#include "sim_tlmm.h"
#include "uart_test_chip.h"

namespace {

// Drives the clock, pin and interrupt layers against simulated hardware and reads the results back
// from the simulation, not just from return codes. Each test runs its body inside uart_test::run,
// opens its own handle on the same device, and gives it back at the end. The order of calls is
// itself under test: what a second owner gets before and after a close, and what a signal does
// before and after the matching enables.
constexpr dal_device_id kMain = 0x2001001;

TEST(UartTal, FirstEnableSetsTheCoreClockToAtLeastOneMegahertzAndExactRatesAreExact) {
    uart_test::run([] {
        tal_clock_handle c = nullptr;
        ASSERT_EQ(tal_clock_open(kMain, &c), 0);
        ASSERT_EQ(tal_clock_enable(c), 0);
        clock_testing_state core{}, bus{};
        ASSERT_EQ(clock_testing_get("gcc_blsp1_uart1_apps_clk", &core), 0);
        ASSERT_EQ(clock_testing_get("gcc_blsp1_ahb_clk", &bus), 0);
        EXPECT_EQ(core.frequency, 7372800u);   // the lowest input clock at or above 1 MHz
        EXPECT_EQ(core.refs, 1u);
        EXPECT_EQ(bus.refs, 1u);
        EXPECT_EQ(core.in_reset, 0u);
        EXPECT_EQ(tal_clock_set_frequency(c, 48000000), 0);
        // 2900000 * 16 asks for 46.4 MHz, which must be refused rather than rounded to a
        // neighbouring rate.
        EXPECT_EQ(tal_clock_set_frequency(c, 2900000 * 16), -1);   // no such input clock
        // Read again after the refused request, so the 48 MHz below also shows that a failed call
        // leaves the earlier rate in place.
        ASSERT_EQ(clock_testing_get("gcc_blsp1_uart1_apps_clk", &core), 0);
        EXPECT_EQ(core.frequency, 48000000u);
        ASSERT_EQ(tal_clock_disable(c), 0);
        tal_clock_close(c);
        ASSERT_EQ(clock_testing_get("gcc_blsp1_uart1_apps_clk", &core), 0);
        EXPECT_EQ(core.refs, 0u);
    });
}

TEST(UartTal, PinsTakeTheirConfigurationAndTheReceivePinIsTheWakeUpGpio) {
    uart_test::run([] {
        tal_gpio_handle g = nullptr;
        ASSERT_EQ(tal_gpio_open(kMain, &g), 0);
        // A second owner cannot reserve the same pins.
        tal_gpio_handle again = nullptr;
        // The first handle still holds the pins here, so this open has to fail; the same call
        // succeeds once that handle is closed.
        EXPECT_EQ(tal_gpio_open(kMain, &again), -1);
        uint32_t gpio = 0;
        ASSERT_EQ(tal_gpio_rx_interrupt(g, &gpio), 0);
        EXPECT_EQ(gpio, 1u);
        ASSERT_EQ(tal_gpio_enable(g), 0);
        sim_tlmm_pin rx{}, tx{};
        ASSERT_EQ(sim_tlmm_get_pin(1, &rx), 0);
        ASSERT_EQ(sim_tlmm_get_pin(0, &tx), 0);
        // The receive pin must be pulled up with its output driver off, while the transmit pin
        // must drive.
        EXPECT_EQ(rx.config & SIM_TLMM_CFG_PULL_MASK, SIM_TLMM_PULL_UP);
        EXPECT_EQ(rx.config & SIM_TLMM_CFG_OE, 0u);
        EXPECT_NE(tx.config & SIM_TLMM_CFG_OE, 0u);
        EXPECT_EQ((tx.config & SIM_TLMM_CFG_FUNC_MASK) >> SIM_TLMM_CFG_FUNC_SHIFT, 1u);
        ASSERT_EQ(tal_gpio_disable(g), 0);
        tal_gpio_close(g);
        // Released: another owner may have them now.
        ASSERT_EQ(tal_gpio_open(kMain, &again), 0);
        tal_gpio_close(again);
    });
}

struct Counter {
    int isr = 0;
    int dpc = 0;
};

TEST(UartTal, SignalWhileDisabledRunsOnceWhenTheLastEnableComes) {
    uart_test::run([] {
        tal_interrupt_handle h = nullptr;
        ASSERT_EQ(tal_interrupt_open(kMain, &h), 0);
        // Static because the handlers are lambdas without captures, as plain function pointers
        // require, and such a lambda can name only static objects.
        static Counter count;
        count = Counter{};
        const tal_interrupt_id id{108, 0};
        ASSERT_EQ(tal_interrupt_register(
                      h, &id, TAL_TRIGGER_HIGH, [](void *) { ++count.isr; },
                      [](void *) { ++count.dpc; }, nullptr),
                  0);
        // An id that is already registered is refused, whatever handlers come with it.
        EXPECT_EQ(tal_interrupt_register(h, &id, TAL_TRIGGER_HIGH, nullptr, nullptr, nullptr), -1);
        // Disables nest: two here need two enables below before anything is delivered.
        tal_interrupt_disable(h, &id);
        tal_interrupt_disable(h, &id);
        // Two signals while disabled are remembered as one, so the count ends at 1, not 2.
        tal_interrupt_signal(h, &id);
        tal_interrupt_signal(h, &id);
        uart_test::wait_ms(5);
        EXPECT_EQ(count.dpc, 0);
        tal_interrupt_enable(h, &id);
        uart_test::wait_ms(5);
        // One disable is still outstanding after the first enable, so the signal stays pending.
        EXPECT_EQ(count.dpc, 0);
        tal_interrupt_enable(h, &id);
        uart_test::wait_ms(5);
        EXPECT_EQ(count.dpc, 1);
        // With the interrupt enabled again, a signal is delivered without any further enable.
        tal_interrupt_signal(h, &id);
        uart_test::wait_ms(5);
        EXPECT_EQ(count.dpc, 2);
        EXPECT_EQ(tal_interrupt_deregister(h, &id), 0);
        // The first deregister removed the id, so a repeat finds nothing and fails.
        EXPECT_EQ(tal_interrupt_deregister(h, &id), -1);
        const tal_interrupt_id neither{0, 0};
        EXPECT_EQ(tal_interrupt_register(h, &neither, 0, nullptr, nullptr, nullptr), -1);
        tal_interrupt_close(h);
    });
}

}  // namespace
