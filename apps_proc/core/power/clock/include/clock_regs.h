/*
 * Register layout of the clock controller's tree (numbers only; the clock
 * driver's hardware layer and the controller model both use it).
 *
 * The tree sits in the controller's region at CLK_TREE_BASE:
 * - sources: the crystal oscillator (select 0, always running), the PLLs
 *   (select 1 + p) and the sleep clock (select CLK_SEL_SLEEP). A PLL runs at
 *   19.2 MHz x (L + ALPHA / 2^32) while its output is enabled in MODE or it
 *   is voted for in the PLL vote register; MODE bit 31 reads 1 once it is
 *   locked, bit 30 while a vote keeps it active.
 * - domains (root generators): CMD bit 0 written 1 applies CFG, M, N and D
 *   (reads 1 while the update is pending); CFG holds the source select and
 *   the divider stored as twice the divisor (0 and 1: undivided), MODE bit
 *   set when M/N counts; rate = source x 2 / divider x M / N.
 * - branch clocks: CTL bit 0 enable, bit 1 invert, bit 31 reads 1 while the
 *   clock is off; RESET bit 0 holds it; DIV its own divider (0 and 1: none).
 *   Each branch hangs off one domain (k_clk_branch_domain).
 * - power domains: CTL bit 0 switches it on, bit 31 reads 1 while it is on.
 * - measurement: MEASURE_SEL takes a branch index + 1, MEASURE_HZ reads
 *   the selected branch's rate while it runs (0 otherwise).
 * - the random-generator clock also runs while bit 8 of its vote register
 *   is set.
 */
#pragma once

#include <stdint.h>

#define CLK_TREE_BASE 0x01860000u
#define CLK_TREE_SIZE 0x00010000u
#define CLK_XO_HZ 19200000u
#define CLK_SLEEP_HZ 32768u

/* Sources. */
#define CLK_PLLS 4u
#define CLK_PLL(p) (CLK_TREE_BASE + 0x40u * (p))
#define CLK_PLL_MODE 0x0u
#define CLK_PLL_L 0x4u
#define CLK_PLL_ALPHA 0x8u
#define CLK_PLL_OUTPUT 0x1u
#define CLK_PLL_ACTIVE 0x40000000u
#define CLK_PLL_LOCKED 0x80000000u
#define CLK_PLL_VOTE (CLK_TREE_BASE + 0x200u)
#define CLK_SEL_XO 0u
#define CLK_SEL_PLL(p) (1u + (p))
#define CLK_SEL_SLEEP 7u

/* Domains. */
#define CLK_DOMAINS 32u
#define CLK_DOMAIN(d) (CLK_TREE_BASE + 0x1000u + 0x20u * (d))
#define CLK_DOMAIN_CMD 0x0u
#define CLK_DOMAIN_CFG 0x4u
#define CLK_DOMAIN_M 0x8u
#define CLK_DOMAIN_N 0xCu
#define CLK_DOMAIN_D 0x10u
#define CLK_DOMAIN_UPDATE 0x1u
#define CLK_CFG_DIV_MASK 0xFFu
#define CLK_CFG_SRC_SHIFT 8u
#define CLK_CFG_SRC_MASK 0x700u
#define CLK_CFG_MN 0x1000u

/* Branch clocks. */
#define CLK_BRANCHES 64u
#define CLK_BRANCH(i) (CLK_TREE_BASE + 0x4000u + 0x10u * (i))
#define CLK_BRANCH_CTL 0x0u
#define CLK_BRANCH_RESET 0x4u
#define CLK_BRANCH_DIV 0x8u
#define CLK_BRANCH_ENABLE 0x1u
#define CLK_BRANCH_INVERT 0x2u
#define CLK_BRANCH_OFF 0x80000000u

/* Power domains. */
#define CLK_POWER_DOMAINS 4u
#define CLK_POWER(g) (CLK_TREE_BASE + 0x6000u + 0x10u * (g))
#define CLK_POWER_ENABLE 0x1u
#define CLK_POWER_ON 0x80000000u

/* Measurement. */
#define CLK_MEASURE_SEL (CLK_TREE_BASE + 0x7000u)
#define CLK_MEASURE_HZ (CLK_TREE_BASE + 0x7004u)

/* The random-generator clock's vote. */
#define CLK_PRNG_VOTE (CLK_TREE_BASE + 0x7100u)
#define CLK_PRNG_VOTE_BIT 0x100u

/* The chip's tree: domain and branch numbers. */
enum clk_domain_index {
    CLK_D_CPU, CLK_D_BUS, CLK_D_XO, CLK_D_SLEEP, CLK_D_CRYPTO, CLK_D_USB_SYSTEM,
    CLK_D_I2C1, CLK_D_I2C2, CLK_D_I2C3, CLK_D_I2C4,
    CLK_D_SPI1, CLK_D_SPI2, CLK_D_SPI3, CLK_D_SPI4,
    CLK_D_UART0, CLK_D_UART1, CLK_D_UART2, CLK_D_UART3,
    CLK_D_SPMI, CLK_D_PWM,
    CLK_D_COUNT
};

enum clk_branch_index {
    CLK_B_CPU,
    CLK_B_PDM_AHB, CLK_B_PWM_XO512, CLK_B_PRNG_AHB, CLK_B_BLSP1_AHB,
    CLK_B_I2C1, CLK_B_I2C2, CLK_B_I2C3, CLK_B_I2C4,
    CLK_B_SPI1, CLK_B_SPI2, CLK_B_SPI3, CLK_B_SPI4,
    CLK_B_SPMI_SER, CLK_B_SPMI_AHB,
    CLK_B_USB_PHY_CFG_AHB, CLK_B_USB_SYSTEM, CLK_B_USB_INACTIVITY, CLK_B_USB_BUS, CLK_B_USB_PHY_SLEEP,
    CLK_B_CRYPTO, CLK_B_CRYPTO_AXI, CLK_B_CRYPTO_AHB,
    CLK_B_UART0, CLK_B_UART1, CLK_B_UART2, CLK_B_UART3,
    CLK_B_COUNT
};

enum clk_power_index { CLK_P_USB, CLK_P_CRYPTO, CLK_P_COUNT };

#ifdef __cplusplus
/* The domain each branch hangs off. */
inline constexpr uint8_t k_clk_branch_domain[CLK_B_COUNT] = {
    CLK_D_CPU,
    CLK_D_BUS, CLK_D_PWM, CLK_D_BUS, CLK_D_BUS,
    CLK_D_I2C1, CLK_D_I2C2, CLK_D_I2C3, CLK_D_I2C4,
    CLK_D_SPI1, CLK_D_SPI2, CLK_D_SPI3, CLK_D_SPI4,
    CLK_D_SPMI, CLK_D_BUS,
    CLK_D_BUS, CLK_D_USB_SYSTEM, CLK_D_XO, CLK_D_BUS, CLK_D_SLEEP,
    CLK_D_CRYPTO, CLK_D_BUS, CLK_D_BUS,
    CLK_D_UART0, CLK_D_UART1, CLK_D_UART2, CLK_D_UART3,
};
static_assert(CLK_B_COUNT <= CLK_BRANCHES && CLK_D_COUNT <= CLK_DOMAINS);
#endif
