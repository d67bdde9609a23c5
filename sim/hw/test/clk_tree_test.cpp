// The clock tree model on its own: rates through PLL, domain divider and
// M/N, branch enable, reset and divider, the update held pending, the PLL's
// lock and voter bits, power domains, the measurement and its error knob,
// the random-generator clock's vote, and a UART fed by its tree branch.
#include "clock_regs.h"
#include "hw_io.h"
#include "sim_chip.h"
#include "sim_clk.h"
#include "sim_uart.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

namespace {

void program(uint32_t d, uint32_t sel, uint32_t div2, uint32_t m, uint32_t n) {
    out_dword(CLK_DOMAIN(d) + CLK_DOMAIN_CFG, (sel << CLK_CFG_SRC_SHIFT) | div2 | (n != 0 ? CLK_CFG_MN : 0));
    out_dword(CLK_DOMAIN(d) + CLK_DOMAIN_M, m);
    out_dword(CLK_DOMAIN(d) + CLK_DOMAIN_N, n);
    out_dword(CLK_DOMAIN(d) + CLK_DOMAIN_CMD, CLK_DOMAIN_UPDATE);
}

TEST(ClockTreeModel, RatesFollowSourceDividerAndMN) {
    irqtest::run([] {
        irqtest::setup_chip();
        // The processor's clock runs from power-on on the oscillator.
        EXPECT_EQ(sim_clk_cpu_hz(), CLK_XO_HZ);
        EXPECT_EQ(in_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_CTL), CLK_BRANCH_OFF);
        out_dword(CLK_PLL(0) + CLK_PLL_L, 40);
        EXPECT_EQ(in_dword(CLK_PLL(0) + CLK_PLL_MODE) & CLK_PLL_LOCKED, 0u);
        out_dword(CLK_PLL(0) + CLK_PLL_MODE, CLK_PLL_OUTPUT);
        EXPECT_EQ(in_dword(CLK_PLL(0) + CLK_PLL_MODE), CLK_PLL_OUTPUT | CLK_PLL_LOCKED);
        program(CLK_D_CRYPTO, CLK_SEL_PLL(0), 2 * 8, 0, 0);   // 768 MHz / 8
        out_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_CTL, CLK_BRANCH_ENABLE);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_CRYPTO), 96000000u);
        EXPECT_EQ(in_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_CTL), CLK_BRANCH_ENABLE);
        out_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_DIV, 4);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_CRYPTO), 24000000u);
        out_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_RESET, 1);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_CRYPTO), 0u);
        EXPECT_NE(in_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_CTL) & CLK_BRANCH_OFF, 0u);
        out_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_RESET, 0);
        // M/N from the oscillator: 19.2 MHz x 48 / 125.
        program(CLK_D_CRYPTO, CLK_SEL_XO, 0, 48, 125);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_CRYPTO), 7372800u / 4);
        // The PLL stopped: the domain on it has no rate.
        program(CLK_D_CRYPTO, CLK_SEL_PLL(0), 0, 0, 0);
        out_dword(CLK_PLL(0) + CLK_PLL_MODE, 0);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_CRYPTO), 0u);
        // A vote keeps it running and reads back active.
        out_dword(CLK_PLL_VOTE, 1);
        EXPECT_EQ(in_dword(CLK_PLL(0) + CLK_PLL_MODE), CLK_PLL_LOCKED | CLK_PLL_ACTIVE);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_CRYPTO), 768000000u / 4);
    });
}

TEST(ClockTreeModel, HeldUpdateStaysPendingAndMeasurementCarriesTheErrorKnob) {
    irqtest::run([] {
        irqtest::setup_chip();
        out_dword(CLK_BRANCH(CLK_B_SPI1) + CLK_BRANCH_CTL, CLK_BRANCH_ENABLE);
        sim_clk_hold_update(CLK_D_SPI1, 1);
        program(CLK_D_SPI1, CLK_SEL_XO, 2 * 4, 0, 0);
        EXPECT_EQ(in_dword(CLK_DOMAIN(CLK_D_SPI1) + CLK_DOMAIN_CMD), CLK_DOMAIN_UPDATE);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_SPI1), CLK_XO_HZ);
        sim_clk_hold_update(CLK_D_SPI1, 0);
        EXPECT_EQ(in_dword(CLK_DOMAIN(CLK_D_SPI1) + CLK_DOMAIN_CMD), 0u);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_SPI1), 4800000u);
        out_dword(CLK_MEASURE_SEL, CLK_B_SPI1 + 1);
        EXPECT_EQ(in_dword(CLK_MEASURE_HZ), 4800000u);
        sim_clk_set_measure_error(-2500);
        EXPECT_EQ(in_dword(CLK_MEASURE_HZ), 4797500u);
        out_dword(CLK_MEASURE_SEL, CLK_B_SPI2 + 1);   // off: nothing to measure
        EXPECT_EQ(in_dword(CLK_MEASURE_HZ), 0u);
        // Power domains and the random-generator clock's vote.
        out_dword(CLK_POWER(CLK_P_USB), CLK_POWER_ENABLE);
        EXPECT_EQ(in_dword(CLK_POWER(CLK_P_USB)), CLK_POWER_ENABLE | CLK_POWER_ON);
        EXPECT_NE(in_dword(CLK_BRANCH(CLK_B_PRNG_AHB) + CLK_BRANCH_CTL) & CLK_BRANCH_OFF, 0u);
        out_dword(CLK_PRNG_VOTE, CLK_PRNG_VOTE_BIT);
        EXPECT_EQ(in_dword(CLK_BRANCH(CLK_B_PRNG_AHB) + CLK_BRANCH_CTL) & CLK_BRANCH_OFF, 0u);
    });
}

TEST(ClockTreeModel, AUartRunsFromItsTreeBranch) {
    irqtest::run([] {
        irqtest::setup_chip();
        uint32_t hz = 0;
        EXPECT_EQ(sim_clk_uart_core(1, &hz), 0);
        out_dword(CLK_PLL(0) + CLK_PLL_L, 40);
        out_dword(CLK_PLL(0) + CLK_PLL_MODE, CLK_PLL_OUTPUT);
        program(CLK_D_UART1, CLK_SEL_PLL(0), 0, 48, 5000);   // 768 MHz x 48 / 5000
        out_dword(CLK_BRANCH(CLK_B_UART1) + CLK_BRANCH_CTL, CLK_BRANCH_ENABLE);
        ASSERT_EQ(sim_clk_uart_core(1, &hz), 1);
        EXPECT_EQ(hz, 7372800u);
        sim_uart_line_state st{};
        sim_uart_get_state(1, &st);
        EXPECT_EQ(st.input_hz, 7372800u);
    });
}

}  // namespace
