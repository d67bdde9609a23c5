// The pin multiplexer's configuration: the boards' pin sets, the groups that
// choose them, the sleep table. Constant data that the configuration
// database is built from at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "devcfg_builder.h"
#include "tlmm.h"

namespace dalconfig {

struct named_pin {
    const char *name;
    tlmm_pin_entry entry;
};

// The development board (platform type 0x22): what each named pin of the
// module is wired to, and the function that serves it there. Pins 48 to 62
// are not wired.
inline constexpr named_pin k_board_pins[] = {
    // The main UART: the host's serial line with flow control.
    {"blsp_uart_tx[1]", {0, 1}},
    {"blsp_uart_rx[1]", {1, 1}},
    {"blsp_uart_cts_n[1]", {2, 1}},
    {"blsp_uart_rfr_n[1]", {3, 1}},
    // Four serial engines, four pins each: SPI, or I2C on the last two.
    {"blsp_spi_mosi[1]", {4, 1}},
    {"blsp_spi_miso[1]", {5, 1}},
    {"blsp_spi_cs_n[1]", {6, 1}},
    {"blsp_spi_clk[1]", {7, 1}},
    {"blsp_i2c_sda[1]", {6, 3}},
    {"blsp_i2c_scl[1]", {7, 3}},
    {"blsp_spi_mosi[2]", {8, 1}},
    {"blsp_spi_miso[2]", {9, 1}},
    {"blsp_spi_cs_n[2]", {10, 1}},
    {"blsp_spi_clk[2]", {11, 1}},
    {"blsp_i2c_sda[2]", {10, 3}},
    {"blsp_i2c_scl[2]", {11, 3}},
    {"blsp_spi_mosi[3]", {12, 1}},
    {"blsp_spi_miso[3]", {13, 1}},
    {"blsp_spi_cs_n[3]", {14, 1}},
    {"blsp_spi_clk[3]", {15, 1}},
    {"blsp_i2c_sda[3]", {14, 3}},
    {"blsp_i2c_scl[3]", {15, 3}},
    {"blsp_spi_mosi[4]", {16, 1}},
    {"blsp_spi_miso[4]", {17, 1}},
    {"blsp_spi_cs_n[4]", {18, 1}},
    {"blsp_spi_clk[4]", {19, 1}},
    {"blsp_i2c_sda[4]", {18, 3}},
    {"blsp_i2c_scl[4]", {19, 3}},
    // The second UART: a console without flow control.
    {"blsp_uart_tx[2]", {20, 2}},
    {"blsp_uart_rx[2]", {21, 2}},
    // Wake-up lines between the module and its host.
    {"wake_up_in", {22, 0}},
    {"host_wake_out", {23, 0}},
    {"net_status_led", {24, 0}},
    // The audio interface.
    {"pri_mi2s_mclk_a", {25, 1}},
    {"pri_mi2s_bit_clk", {26, 1}},
    {"pri_mi2s_word_sel", {27, 1}},
    {"pri_mi2s_data_in", {28, 1}},
    {"pri_mi2s_data_out", {29, 1}},
    // The main UART's modem-control lines.
    {"uart_dtr_in", {30, 0}},
    {"uart_ri_out", {31, 0}},
    {"uart_dcd_out", {32, 0}},
    {"uart_dsr_out", {33, 0}},
    // Status and control lines of the board.
    {"psm_status_out", {34, 0}},
    {"uicc_detect_in", {35, 0}},
    {"pwm_out[1]", {36, 2}},
    {"pwm_out[2]", {37, 2}},
    {"ant_tuner_ctrl[1]", {38, 0}},
    {"ant_tuner_ctrl[2]", {39, 0}},
    {"gnss_lna_enable", {40, 0}},
    {"power_status_led", {41, 0}},
    {"sensor_int_n", {42, 0}},
    {"fast_shutdown_in", {43, 0}},
    // Free for the module's user.
    {"user_gpio[1]", {44, 0}},
    {"user_gpio[2]", {45, 0}},
    {"user_gpio[3]", {46, 0}},
    {"user_gpio[4]", {47, 0}},
};
inline constexpr std::size_t k_board_pin_count = std::size(k_board_pins);
static_assert(k_board_pin_count == 56, "the development board names 56 pins");

// The main UART's alternates: its lines as plain GPIOs, the receive line
// pulled up so that activity on it can be watched while the UART sleeps.
inline constexpr tlmm_alt_config k_uart_tx_alts[] = {{0, TLMM_OUTPUT, TLMM_NO_PULL, 0}};
inline constexpr tlmm_alt_config k_uart_rx_alts[] = {{0, TLMM_INPUT, TLMM_PULL_UP, 0}};

// Every board carries the module's wiring; only the development board has
// alternate configurations.
inline constexpr tlmm_platform_group k_tlmm_groups[] = {
    {0x22, 0, 0, 0, 0, 0, "TLMMPlatformIO_IDP", "/tlmm/idpcfgs"},
    {0x1, 0, 0, 0, 0, 0, "TLMMPlatformIO_CDP", "/tlmm/cdpcfgs"},
    {0xB, 0, 0, 0, 0, 0, "TLMMPlatformIO_QRD", "/tlmm/qrdcfgs"},
};

// Sleep configurations: inputs pulled down, the main UART's lines pulled up,
// and the host wake-up line and the network LED driven low from start-up on.
constexpr uint32_t k_sleep_default = TLMM_PULL_DOWN << TLMM_PULL_SHIFT;
constexpr uint32_t k_sleep_pull_up = TLMM_PULL_UP << TLMM_PULL_SHIFT;
constexpr uint32_t k_sleep_low_now = TLMM_DIR_OUTPUT | TLMM_SLEEP_APPLY;
inline constexpr auto k_tlmm_sleep = [] {
    std::array<uint32_t, 63> a{};
    for (uint32_t &w : a) w = k_sleep_default;
    for (uint32_t pin : {0u, 1u, 2u, 3u}) a[pin] = k_sleep_pull_up;
    a[23] = k_sleep_low_now;
    a[24] = k_sleep_low_now;
    return a;
}();

// A structure property per named pin, the first at structure index `first`.
template <uint32_t First, std::size_t N>
constexpr std::array<devcfg::prop, N> pin_props(const named_pin (&pins)[N]) {
    std::array<devcfg::prop, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = devcfg::structure(pins[i].name, First + uint32_t(i));
    return a;
}

}  // namespace dalconfig
