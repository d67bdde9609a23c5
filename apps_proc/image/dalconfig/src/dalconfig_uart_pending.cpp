// PENDING: the driver of the UART property devices is not built yet; its 31
// device ids are registered without a driver, so attaching one gives "not
// found" (the UART drivers read their properties by name instead). The
// driver, once built, replaces this record with its own.
#include <iterator>

#include "dalconfig_devices.h"

namespace dalconfig {

namespace {
constexpr dal_device_id kUartPropIds[] = {
    0x2000081, 0x2000082, 0x2000083, 0x2000084, 0x2000085, 0x2000086, 0x2000087, 0x2000088,
    0x2000089, 0x200008a, 0x20000bf, 0x2000132, 0x2000133, 0x2000134, 0x2000135, 0x2000136,
    0x2000137, 0x2000138, 0x2001000, 0x2001001, 0x2001002, 0x2001003, 0x2001004, 0x2001005,
    0x2001006, 0x2001007, 0x2001008, 0x2001009, 0x200100a, 0x200100b, 0x200100c};
}  // namespace

extern const dal_driver_info k_uart_props = {nullptr, uint32_t(std::size(kUartPropIds)), kUartPropIds};

}  // namespace dalconfig
