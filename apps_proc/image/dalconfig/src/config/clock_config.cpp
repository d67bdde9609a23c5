// The clock tree of the board (device 0x2000145): its sources, domains with
// their frequency configurations and voltage corners, the branch clocks the
// drivers name, the power domains, the start-up flags and the UART's
// corner table. The register numbers are the controller's (clock_regs.h).
#include "dalconfig_tables.h"

#include "clock_regs.h"

namespace dalconfig {

namespace {

// Source ids.
constexpr uint32_t kXo = 1, kGpll0 = 2, kGpll1 = 3, kCpuPll = 12, kSleep = 13;

constexpr ClockSourceFreqConfig k_gpll0[] = {{768000000, 40, 0, 5, {}}, {0, 0, 0, 0, {}}};
constexpr ClockSourceFreqConfig k_gpll1[] = {{614400000, 32, 0, 5, {}}, {0, 0, 0, 0, {}}};
// The processor's PLL: one configuration per processor level. It sits on
// the CPU rail, which "/clk/cpu" votes: no digital-rail corner of its own.
constexpr ClockSourceFreqConfig k_cpu_pll[] = {
    {403200000, 21, 0, 0, {}}, {499200000, 26, 0, 0, {}}, {806400000, 42, 0, 0, {}}, {0, 0, 0, 0, {}},
};

// The processor: the oscillator at boot, then the PLL's levels.
constexpr ClockFreqConfig k_cpu_configs[] = {
    {19200000, {kXo, 0, 0, 0, 0}, 3, {}, nullptr},
    {403200000, {kCpuPll, 0, 0, 0, 0}, 5, {}, &k_cpu_pll[0]},
    {499200000, {kCpuPll, 0, 0, 0, 0}, 7, {}, &k_cpu_pll[1]},
    {806400000, {kCpuPll, 0, 0, 0, 0}, 9, {}, &k_cpu_pll[2]},
    {0, {}, 0, {}, nullptr},
};
constexpr ClockFreqConfig k_crypto_configs[] = {
    {50000000, {kGpll0, 0, 25, 384, 384}, 4, {}, nullptr},
    {100000000, {kGpll0, 0, 25, 192, 192}, 5, {}, nullptr},
    {160000000, {kGpll0, 0, 5, 24, 24}, 7, {}, nullptr},
    {0, {}, 0, {}, nullptr},
};
constexpr ClockFreqConfig k_usb_configs[] = {
    {80000000, {kGpll0, 0, 5, 48, 48}, 5, {}, nullptr},
    {133333333, {kGpll0, 0, 25, 144, 144}, 7, {}, nullptr},
    {0, {}, 0, {}, nullptr},
};
constexpr ClockFreqConfig k_i2c_configs[] = {
    {19200000, {kXo, 0, 0, 0, 0}, 3, {}, nullptr},
    {50000000, {kGpll0, 0, 25, 384, 384}, 5, {}, nullptr},
    {0, {}, 0, {}, nullptr},
};
constexpr ClockFreqConfig k_spi_configs[] = {
    {960000, {kGpll0, 0, 1, 800, 800}, 3, {}, nullptr},
    {4800000, {kGpll0, 0, 1, 160, 160}, 3, {}, nullptr},
    {9600000, {kGpll0, 0, 1, 80, 80}, 3, {}, nullptr},
    {15000000, {kGpll0, 0, 5, 256, 256}, 4, {}, nullptr},
    {19200000, {kXo, 0, 0, 0, 0}, 3, {}, nullptr},
    {25000000, {kGpll0, 0, 25, 768, 768}, 5, {}, nullptr},
    {50000000, {kGpll0, 0, 25, 384, 384}, 7, {}, nullptr},
    {0, {}, 0, {}, nullptr},
};
// The UART core clocks: the input clocks of the UART's baud-rate table.
constexpr ClockFreqConfig k_uart_configs[] = {
    {7372800, {kGpll0, 0, 6, 625, 625}, 3, {}, nullptr},
    {14745600, {kGpll0, 0, 12, 625, 625}, 3, {}, nullptr},
    {16000000, {kGpll0, 0, 1, 48, 48}, 3, {}, nullptr},
    {19200000, {kXo, 0, 0, 0, 0}, 3, {}, nullptr},
    {19354839, {kGpll0, 0, 6451613, 256000000, 256000000}, 5, {}, nullptr},
    {20000000, {kGpll0, 0, 5, 192, 192}, 5, {}, nullptr},
    {20689655, {kGpll0, 0, 4137931, 153600000, 153600000}, 5, {}, nullptr},
    {21428571, {kGpll0, 0, 7142857, 256000000, 256000000}, 5, {}, nullptr},
    {22222222, {kGpll0, 0, 11111111, 384000000, 384000000}, 5, {}, nullptr},
    {23076923, {kGpll0, 0, 23076923, 768000000, 768000000}, 5, {}, nullptr},
    {24000000, {kGpll0, 0, 1, 32, 32}, 5, {}, nullptr},
    {25000000, {kGpll0, 0, 25, 768, 768}, 5, {}, nullptr},
    {26086957, {kGpll0, 0, 26086957, 768000000, 768000000}, 5, {}, nullptr},
    {27272727, {kGpll0, 0, 9090909, 256000000, 256000000}, 5, {}, nullptr},
    {28571429, {kGpll0, 0, 28571429, 768000000, 768000000}, 5, {}, nullptr},
    {32000000, {kGpll0, 0, 1, 24, 24}, 5, {}, nullptr},
    {40000000, {kGpll0, 0, 5, 96, 96}, 7, {}, nullptr},
    {48000000, {kGpll0, 0, 1, 16, 16}, 7, {}, nullptr},
    {51200000, {kGpll0, 0, 1, 15, 15}, 7, {}, nullptr},
    {56000000, {kGpll0, 0, 7, 96, 96}, 7, {}, nullptr},
    {58982400, {kGpll0, 0, 48, 625, 625}, 7, {}, nullptr},
    {64000000, {kGpll0, 0, 1, 12, 12}, 7, {}, nullptr},
    {0, {}, 0, {}, nullptr},
};

}  // namespace

const ClockSourceDef k_clock_sources[] = {
    {kXo, "xo", CLOCK_SOURCE_HW_FIXED, 0, CLK_SEL_XO, CLK_XO_HZ, 0, "/xo/cxo", nullptr},
    {kGpll0, "gpll0", CLOCK_SOURCE_HW_PLL_VOTE, 0, CLK_SEL_PLL(0), 0, kXo, nullptr, k_gpll0},
    {kGpll1, "gpll1", CLOCK_SOURCE_HW_PLL, 1, CLK_SEL_PLL(1), 0, kXo, nullptr, k_gpll1},
    {kCpuPll, "cpu_pll", CLOCK_SOURCE_HW_PLL, 2, CLK_SEL_PLL(2), 0, kXo, nullptr, k_cpu_pll},
    {kSleep, "sleep_clk", CLOCK_SOURCE_HW_FIXED, 0, CLK_SEL_SLEEP, CLK_SLEEP_HZ, 0, nullptr, nullptr},
    {0, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr},
};

// In the order of clk_domain_index.
const ClockDomainDef k_clock_domains[] = {
    {"cpu", CLK_D_CPU, k_cpu_configs},
    {"bus", CLK_D_BUS, nullptr},   // the power processor's ("/clk/pcnoc")
    {"xo", CLK_D_XO, nullptr},
    {"sleep", CLK_D_SLEEP, nullptr},
    {"crypto", CLK_D_CRYPTO, k_crypto_configs},
    {"usb_hs_system", CLK_D_USB_SYSTEM, k_usb_configs},
    {"blsp1_zvup1_i2c", CLK_D_I2C1, k_i2c_configs},
    {"blsp1_zvup2_i2c", CLK_D_I2C2, k_i2c_configs},
    {"blsp1_zvup3_i2c", CLK_D_I2C3, k_i2c_configs},
    {"blsp1_zvup4_i2c", CLK_D_I2C4, k_i2c_configs},
    {"blsp1_zvup1_spi", CLK_D_SPI1, k_spi_configs},
    {"blsp1_zvup2_spi", CLK_D_SPI2, k_spi_configs},
    {"blsp1_zvup3_spi", CLK_D_SPI3, k_spi_configs},
    {"blsp1_zvup4_spi", CLK_D_SPI4, k_spi_configs},
    {"blsp1_uart0", CLK_D_UART0, k_uart_configs},
    {"blsp1_uart1", CLK_D_UART1, k_uart_configs},
    {"blsp1_uart2", CLK_D_UART2, k_uart_configs},
    {"blsp1_uart3", CLK_D_UART3, k_uart_configs},
    {"spmi_ser", CLK_D_SPMI, nullptr},
    {"pwm", CLK_D_PWM, nullptr},
    {nullptr, 0, nullptr},
};

namespace {
constexpr uint32_t kCaps = CLOCK_CAP_STATUS | CLOCK_CAP_RESET | CLOCK_CAP_DIVIDER | CLOCK_CAP_MEASURE;
constexpr uint32_t kSerialCaps = kCaps | CLOCK_CAP_INVERT;
}  // namespace

// Every clock the drivers name, on its domain (index in k_clock_domains).
const ClockBranchDef k_clock_branches[] = {
    {"lorrick_clk_internal", CLK_B_CPU, CLK_D_CPU, kCaps},
    {"gcc_pdm_ahb_clk", CLK_B_PDM_AHB, CLK_D_BUS, kCaps},
    {"gcc_pwm0_xo512_clk", CLK_B_PWM_XO512, CLK_D_PWM, kCaps},
    {"gcc_prng_ahb_clk", CLK_B_PRNG_AHB, CLK_D_BUS, kCaps},
    {"gcc_blsp1_ahb_clk", CLK_B_BLSP1_AHB, CLK_D_BUS, kCaps},
    {"gcc_blsp1_zvup1_i2c_apps_clk", CLK_B_I2C1, CLK_D_I2C1, kSerialCaps},
    {"gcc_blsp1_zvup2_i2c_apps_clk", CLK_B_I2C2, CLK_D_I2C2, kSerialCaps},
    {"gcc_blsp1_zvup3_i2c_apps_clk", CLK_B_I2C3, CLK_D_I2C3, kSerialCaps},
    {"gcc_blsp1_zvup4_i2c_apps_clk", CLK_B_I2C4, CLK_D_I2C4, kSerialCaps},
    {"gcc_blsp1_zvup1_spi_apps_clk", CLK_B_SPI1, CLK_D_SPI1, kSerialCaps},
    {"gcc_blsp1_zvup2_spi_apps_clk", CLK_B_SPI2, CLK_D_SPI2, kSerialCaps},
    {"gcc_blsp1_zvup3_spi_apps_clk", CLK_B_SPI3, CLK_D_SPI3, kSerialCaps},
    {"gcc_blsp1_zvup4_spi_apps_clk", CLK_B_SPI4, CLK_D_SPI4, kSerialCaps},
    {"gcc_spmi_ser_clk", CLK_B_SPMI_SER, CLK_D_SPMI, kCaps},
    {"gcc_spmi_ahb_clk", CLK_B_SPMI_AHB, CLK_D_BUS, kCaps},
    {"gcc_usb_hs_phy_cfg_ahb_clk", CLK_B_USB_PHY_CFG_AHB, CLK_D_BUS, kCaps},
    {"gcc_usb_hs_system_clk", CLK_B_USB_SYSTEM, CLK_D_USB_SYSTEM, kCaps},
    {"gcc_usb_hs_inactivity_timers_clk", CLK_B_USB_INACTIVITY, CLK_D_XO, kCaps},
    {"gcc_pcnoc_usb_clk", CLK_B_USB_BUS, CLK_D_BUS, kCaps},
    {"gcc_usb2a_phy_sleep_clk", CLK_B_USB_PHY_SLEEP, CLK_D_SLEEP, kCaps},
    {"gcc_crypto_clk", CLK_B_CRYPTO, CLK_D_CRYPTO, kCaps},
    {"gcc_crypto_axi_clk", CLK_B_CRYPTO_AXI, CLK_D_BUS, kCaps},
    {"gcc_crypto_ahb_clk", CLK_B_CRYPTO_AHB, CLK_D_BUS, kCaps},
    {"gcc_blsp1_uart0_apps_clk", CLK_B_UART0, CLK_D_UART0, kSerialCaps},
    {"gcc_blsp1_uart1_apps_clk", CLK_B_UART1, CLK_D_UART1, kSerialCaps},
    {"gcc_blsp1_uart2_apps_clk", CLK_B_UART2, CLK_D_UART2, kSerialCaps},
    {"gcc_blsp1_uart3_apps_clk", CLK_B_UART3, CLK_D_UART3, kSerialCaps},
    {nullptr, 0, 0, 0},
};

const ClockPowerDomainDef k_clock_power_domains[] = {
    {"usb_hs_power", CLK_P_USB},
    {"crypto_power", CLK_P_CRYPTO},
    {nullptr, 0},
};

const ClockInitFlag k_clock_init_flags[] = {
    // The processor's PLL changes rate while running.
    {CLOCK_NODE_SOURCE, "cpu_pll", CLOCK_SOURCE_SLEWABLE},
    // The processor's clock may stop in sleep; its corner is the CPU
    // rail's ("/clk/cpu"), not the digital rail's.
    {CLOCK_NODE_DOMAIN, "cpu", CLOCK_DOMAIN_SUSPENDABLE | CLOCK_DOMAIN_NO_VOLTAGE},
    // The power processor keeps the bus's corner.
    {CLOCK_NODE_DOMAIN, "bus", CLOCK_DOMAIN_NO_VOLTAGE},
    {0, nullptr, 0},
};

const ClockLogDefaults k_clock_log_defaults = {4096, 0};

const ClockUARTConfig k_clock_uart[] = {{19200000, 3}, {32000000, 5}, {64000000, 7}, {0, 0}};

namespace {
// Levels 1..3 of the processor's rows (403.2, 499.2 and 806.4 MHz at
// corners 5, 7 and 9); it sleeps on the oscillator's row.
constexpr ClockCPUChipConfig k_cpu_chips[] = {{{}, 1, 3, 0}};
}  // namespace

// The processor boots on the oscillator and runs at its highest level; then
// it follows "/clk/cpu", which frequency scaling votes on.
const ClockImageBSPConfig k_clock_image = {
    "lorrick_clk_internal", k_cpu_configs, "/vdd/cpu", k_cpu_chips, 1, 0, 3, 1, 0, 0, 0,
};

}  // namespace dalconfig
