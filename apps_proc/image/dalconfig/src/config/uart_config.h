// The UART controllers' device configuration: one property section per
// controller, the serial port driver's ports ("uart_build_props") and the
// application interface's ports ("zvapi_uart_props").
#pragma once

#include <cstdint>

#include "devcfg_builder.h"
#include "tlmm.h"

namespace dalconfig {

// Controller n is device 0x2001000 + n, its registers at 0x078AF000 +
// 0x1000 n, its interrupt 107 + n, its core clock "gcc_blsp1_uart<n>_apps_clk".
// The main UART (port 0x101) and the console (0x102) are controllers 1 and
// 2; the application interface's ports 0 and 1 have controllers 0 and 3 of
// their own.
inline constexpr uint32_t k_uart_device_base = 0x2001000;
inline constexpr uint32_t k_uart_main = k_uart_device_base + 1;
inline constexpr uint32_t k_uart_console = k_uart_device_base + 2;
inline constexpr uint32_t k_uart_app0 = k_uart_device_base + 0;
inline constexpr uint32_t k_uart_app1 = k_uart_device_base + 3;

// The pins: the UART's function, 8 mA; the receive line pulled up so that it
// idles high while nothing drives it.
inline constexpr uint32_t k_uart_tx_pin(uint32_t gpio) {
    return TLMM_GPIO_CFG(gpio, 1, TLMM_OUTPUT, TLMM_NO_PULL, 3);
}
inline constexpr uint32_t k_uart_rx_pin(uint32_t gpio) {
    return TLMM_GPIO_CFG(gpio, 1, TLMM_INPUT, TLMM_PULL_UP, 3);
}

// The serial BAM that serves the controllers' FIFO windows in transfer-engine
// mode: controller n sends through its pipe 2n and receives through 2n + 1.
inline constexpr uint32_t k_serial_bam_base = 0x07884000;
inline constexpr uint32_t k_serial_bam_irq = 238;
inline constexpr uint32_t k_uart_tx_pipe(uint32_t n) { return 2 * n; }
inline constexpr uint32_t k_uart_rx_pipe(uint32_t n) { return 2 * n + 1; }

// Transfer-engine mode is not shipped (the ports run in FIFO mode); its pipes
// are named here as "BamRxPipeNum" and "BamTxPipeNum", which the transfer
// layer does not read.
#define ZV_UART_COMMON(n)                                                              \
    devcfg::number("UartBase", 0x078AF000u + 0x1000u * (n)),                           \
        devcfg::number("Irq", 107u + (n)), devcfg::number("DetectBrk", 1),             \
        devcfg::number("BamBase", k_serial_bam_base), devcfg::number("BamIrq", k_serial_bam_irq), \
        devcfg::number("BamRxPipeNum", k_uart_rx_pipe(n)),                             \
        devcfg::number("BamTxPipeNum", k_uart_tx_pipe(n)),                             \
        devcfg::string("UartClockName", "gcc_blsp1_uart" #n "_apps_clk"),              \
        devcfg::number("ManagePCLK", 1), devcfg::string("PClockName", "gcc_blsp1_ahb_clk"), \
        devcfg::number("ResetClock", 1), devcfg::number("PnocVoteEnable", 1),          \
        devcfg::number("PnocArbMaster", 20), devcfg::number("PnocArbSlave", 1),        \
        devcfg::number("PnocIBval", 80000000), devcfg::number("PnocABval", 80000000),  \
        devcfg::number("NocapArbMaster", 20), devcfg::number("NocapArbSlave", 512),    \
        devcfg::number("NocapIBval", 40000000), devcfg::number("NocapABval", 40000000)

inline constexpr devcfg::prop k_uart0_props[] = {ZV_UART_COMMON(0)};
inline constexpr devcfg::prop k_uart1_props[] = {
    ZV_UART_COMMON(1),
    devcfg::string("GpioTxDataName", "blsp_uart_tx[1]"),
    devcfg::number("GpioTxConfig", k_uart_tx_pin(0)),
    devcfg::string("GpioRxDataName", "blsp_uart_rx[1]"),
    devcfg::number("GpioRxConfig", k_uart_rx_pin(1)),
    devcfg::string("GpioCtsDataName", "blsp_uart_cts_n[1]"),
    devcfg::number("GpioCtsConfig", k_uart_rx_pin(2)),
    devcfg::string("GpioRfrDataName", "blsp_uart_rfr_n[1]"),
    devcfg::number("GpioRfrConfig", k_uart_tx_pin(3)),
};
inline constexpr devcfg::prop k_uart2_props[] = {
    ZV_UART_COMMON(2),
    devcfg::string("GpioTxDataName", "blsp_uart_tx[2]"),
    devcfg::number("GpioTxConfig", TLMM_GPIO_CFG(20, 2, TLMM_OUTPUT, TLMM_NO_PULL, 3)),
    devcfg::string("GpioRxDataName", "blsp_uart_rx[2]"),
    devcfg::number("GpioRxConfig", TLMM_GPIO_CFG(21, 2, TLMM_INPUT, TLMM_PULL_UP, 3)),
};
inline constexpr devcfg::prop k_uart3_props[] = {ZV_UART_COMMON(3)};

#undef ZV_UART_COMMON

// The serial port driver: FIFO mode (driver type 1), and a port that the
// inactivity time-out puts to sleep still wakes on received data.
inline constexpr devcfg::prop k_uart_build_props[] = {
    devcfg::number("FEATURE_FIRST_UART", 1),
    devcfg::number("UART_FIRST_DALDEVICEID", k_uart_main),
    devcfg::number("UART_FIRST_DRIVER_TYPE", 1),
    devcfg::number("UART_FIRST_PD_WAKE_ON_RX", 1),
    devcfg::number("FEATURE_SECOND_UART", 1),
    devcfg::number("UART_SECOND_DALDEVICEID", k_uart_console),
    devcfg::number("UART_SECOND_DRIVER_TYPE", 1),
    devcfg::number("UART_SECOND_PD_WAKE_ON_RX", 1),
    devcfg::number("FEATURE_THIRD_UART", 0),
    devcfg::number("FEATURE_CXM_UART", 0),
};

// The application interface: ports 0 and 1, FIFO mode.
inline constexpr devcfg::prop k_zvapi_uart_props[] = {
    devcfg::number("UART_FIRST_ZVAPI_ID", k_uart_app0),
    devcfg::number("UART_FIRST_ZVAPI_ID_TYPE", 1),
    devcfg::number("UART_SECOND_ZVAPI_ID", k_uart_app1),
    devcfg::number("UART_SECOND_ZVAPI_ID_TYPE", 1),
};

}  // namespace dalconfig
