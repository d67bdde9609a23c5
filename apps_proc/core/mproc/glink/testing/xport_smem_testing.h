// What fuzz targets and tests of the transport to the modem drive directly.
#pragma once

namespace xport_smem_test {

// The receive work of the modem's interrupt, on the calling thread.
void receive();

// The modem's started bit dropped and the receive work ran: the transport
// resets and the link goes down (the channels see the modem go).
void remote_restarted();

}  // namespace xport_smem_test
