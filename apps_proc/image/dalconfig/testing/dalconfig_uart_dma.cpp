// The device configuration of transfer-engine mode: the shipped database with
// the UART sections changed.
#include "dalconfig_uart_dma.h"

#include "dalconfig_devices.h"

namespace {

using namespace dalconfig;

template <uint32_t N>
constexpr devcfg::prop k_pipes[] = {number("BamRxPipe", k_uart_rx_pipe(N)), number("BamTxPipe", k_uart_tx_pipe(N))};

// Each property set is joined with the pipe pair of its own number; a mismatch would give one
// controller the pipes of another.
constexpr auto k_uart0 = devcfg::joined(k_uart0_props, k_pipes<0>);
constexpr auto k_uart1 = devcfg::joined(k_uart1_props, k_pipes<1>);
constexpr auto k_uart2 = devcfg::joined(k_uart2_props, k_pipes<2>);
constexpr auto k_uart3 = devcfg::joined(k_uart3_props, k_pipes<3>);

// One list changes both property sets below, so a value edited here moves the serial driver's
// ports and the application interface's together.
constexpr devcfg::prop k_port_types[] = {
    number("UART_FIRST_DRIVER_TYPE", 2), number("UART_SECOND_DRIVER_TYPE", 2),
    number("UART_FIRST_ZVAPI_ID_TYPE", 2), number("UART_SECOND_ZVAPI_ID_TYPE", 2)};
constexpr auto k_build = devcfg::changed(k_uart_build_props, k_port_types);
constexpr auto k_zvapi = devcfg::changed(k_zvapi_uart_props, k_port_types);

// Device id and property set must belong to the same controller: app0 goes with 0, main with 1,
// console with 2 and app1 with 3.
constexpr devcfg::device k_sections[] = {
    named("uart_build_props", k_build, &k_uart_props), named("zvapi_uart_props", k_zvapi, &k_uart_props),
    numbered(k_uart_app0, k_uart0),    numbered(k_uart_main, k_uart1),
    numbered(k_uart_console, k_uart2), numbered(k_uart_app1, k_uart3),
};
constexpr auto k_dma_devices = devcfg::replaced(k_devices, k_sections);
using dma_db = devcfg::database<k_dma_devices>;

// The structures still come from the shipped k_structs; only device sections differ.
const dal_props_db k_db = dma_db::db(k_structs.data());
const dal_db_select k_select[] = {{0x2013, &k_db, {}}, {0, nullptr, {}}};

}  // namespace

extern "C" const dal_db_select *dalconfig_uart_dma_select(void) { return k_select; }
