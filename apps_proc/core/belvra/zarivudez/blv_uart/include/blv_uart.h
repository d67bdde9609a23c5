/*
 * Debug UART 1 of the device application: the debug prints' output and,
 * when the customer module takes the port over, that module's serial line.
 *
 * Only the two writes are declared so far; the channel itself is not built
 * yet (blv_uart_pending.cpp stands in for it).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes sent: 0 without sending while the customer module owns the port;
 * otherwise as blv_uart_tx_direct. */
int blv_uart_tx(const char *data, uint32_t length);
/* Writes without buffering (usable from an exception handler): the length,
 * 0 when the port cannot be had in time, -1 before the port is started. */
int blv_uart_tx_direct(const char *data, uint32_t length);

#ifdef __cplusplus
}
#endif
