// What the transport's tests reach inside it.
#pragma once

#include "diag.h"
#include "dsm.h"

namespace diagcomm_internal {

dsm_pool &host_pool();
dsm_pool &cmd_pool();
const diag_host_port &host_port();
// Host output goes to fn instead of the serial stream (null: the stream).
void set_sink(void (*fn)(dsm_item *chain));
// Bytes from the host as the serial stream would deliver them.
void host_input(const uint8_t *bytes, uint32_t length);
// Gives everything back and retires the pools (before a test's kernel
// ends: the pools' locks live on its heap).
void release();

}  // namespace diagcomm_internal
