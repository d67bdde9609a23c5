/*
 * Lets tests reach the driver's operation table and a port's channel and escape state by
 * forwarding to the driver's internals.
 */
#include "smd_sio_testing.h"

#include "smd_sio_internal.h"

namespace smd_sio {
extern const sio_driver_ops kOps;
}

extern "C" {
const sio_driver_ops *smd_sio_testing_ops(void) { return &smd_sio::kOps; }
uint32_t smd_sio_testing_channel(sio_port_id port, int control) { return smd_sio::port_channel(port, control != 0); }
int smd_sio_testing_escape_state(sio_port_id port) { return smd_sio::port_escape_state(port); }
}
