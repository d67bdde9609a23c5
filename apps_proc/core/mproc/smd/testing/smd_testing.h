// What the SMD tests may see and reset of the component's insides.
#pragma once

#include <stdint.h>

#include "smd.h"

namespace smd_test {

// Forgets SMD's state and devices (the next test starts a fresh chip).
void reset();
// Interrupts from the other hosts that woke each of the three tasks, and
// runs of the deferred routine for them.
uint32_t wakes(uint32_t context);
uint32_t routine_runs();
// This side's state of a channel that has a context, else -1.
int32_t local_state(smd_port_id_type cid);
// 1 while the channel waits for the remote to close a channel it kept open.
int32_t waiting_for_remote(smd_port_id_type cid);
// The FIFO size a channel uses (0 without a context).
uint32_t fifo_size(smd_port_id_type cid);
bool has_context(smd_port_id_type cid);

}  // namespace smd_test
