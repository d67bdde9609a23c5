/*
 * Debug UART 1 of the device application: the debug prints' output, the
 * live console's input and, when the customer module takes the port over,
 * that module's serial line.
 *
 * The channel itself is not built yet (blv_uart_pending.cpp stands in for
 * it).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the channel's thread: 0, or -1. */
int blv_uart_start(void);
/* Who owns the port: 0 the debug prints, 1 the customer module; -1 for
 * another value. */
int blv_uart_owner_set(int owner);
/* Bytes sent: 0 without sending while the customer module owns the port;
 * otherwise as blv_uart_tx_direct. */
int blv_uart_tx(const char *data, uint32_t length);
/* Writes without buffering (usable from an exception handler): the length,
 * 0 when the port cannot be had in time, -1 before the port is started. */
int blv_uart_tx_direct(const char *data, uint32_t length);
/* Waits until length bytes have been received (time-out in ms, 0: none)
 * and copies them: the count, or -1 when the time ran out (what arrived
 * stays for the next read). */
int blv_uart_rx(char *buffer, uint32_t length, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
