// What debug UART 1 has been given to send (kept whether or not the port
// is open), and bytes a test types into its receive ring.
#pragma once

#include <stdint.h>

// Everything written since the last clear (the last MiB of it).
const char *blv_uart_pending_text();
void blv_uart_pending_clear();
// Bytes received on the line, read by blv_uart_rx. The writer waits while
// the receive ring is full (nothing is dropped). Needs the kernel.
void blv_uart_pending_type(const char *bytes, uint32_t length);
// Bytes received and not read yet.
uint32_t blv_uart_pending_unread();
// Forgets the receive ring, the channel and their events (tests that start
// a fresh kernel); the platform given stays.
void blv_uart_pending_forget();
// Closes the port and ends the channel's thread (its memory freed), so
// that a chip's test ends with the port free.
void blv_uart_pending_stop();
