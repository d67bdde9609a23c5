// The socket services' state for tests.
#pragma once

#include <stdint.h>

#include "blv_socket.h"

// Forgets the table, the threads and the counters (their kernel went with
// the last chip).
void blv_socket_testing_forget();
// The entry of a socket number; null without a table or beyond it.
const blv_socket_entry *blv_socket_testing_entry(uint32_t k);
