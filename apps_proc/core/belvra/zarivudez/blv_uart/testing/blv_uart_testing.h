// What the stand-in of debug UART 1 has been given to send, and the bytes
// a test types into it.
#pragma once

#include <stdint.h>

// Everything written since the last clear.
const char *blv_uart_pending_text();
void blv_uart_pending_clear();
// Bytes received on the line, read by blv_uart_rx. The writer waits while
// the receive ring is full (nothing is dropped). Needs the kernel.
void blv_uart_pending_type(const char *bytes, uint32_t length);
// Bytes received and not read yet.
uint32_t blv_uart_pending_unread();
// Forgets the receive ring and its events (tests that start a fresh
// kernel).
void blv_uart_pending_forget();
