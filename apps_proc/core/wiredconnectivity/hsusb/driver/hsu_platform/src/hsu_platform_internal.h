// Shared state of the USB platform's parts.
#pragma once

#include <stdint.h>

#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace hsu_platform {

// Type-4 boards have no clock, power or PHY-suspend control.
bool no_power_control();
// The regulators' and clocks' state the low-power code needs.
bool vbus_high();
// The core's bus mode once one has been notified.
bool bus_mode_known(uint32_t *mode);

}  // namespace hsu_platform
