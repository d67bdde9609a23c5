// Test support for the location clients: a data-call layer under
// LocNetIface whose calls come up at once, for tests of the clients'
// schedules that run without the network manager and the modem.
#pragma once

#include <stdint.h>

namespace loc_net_iface_testing {

// Every start is answered with a connected IPv4 call (10.0.2.15, no DNS
// server) and every stop with its end, each as an event on the location
// timer task. In place until useSystemCalls.
void useAnsweringCalls();
void useSystemCalls();
// Starts and stops asked of the layer since useAnsweringCalls.
uint32_t starts();
uint32_t stops();

}  // namespace loc_net_iface_testing
