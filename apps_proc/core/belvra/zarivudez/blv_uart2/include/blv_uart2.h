/*
 * UART 2 of the device application: the line to the board's CAN-bridge
 * controller (port 1 of the application UART interface), opened on request
 * by "uart2_thread", whose received bytes go to the customer module as
 * "OEM_CAN_INPUT_DATA_MSG" messages gathered as UART 1's are; while it is
 * open the GPIOs sharing its pins (8 and 9) are out of the GPIO monitor.
 * And the module's second-UART calls, served on UART 1 while the module
 * owns it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gives debug UART 1 its port (port 0 of the application UART interface)
 * and the module's message post; before blv_uart_start. */
void blv_uart_port_give(void);

/* Opens the CAN line at rate (no parity, one stop bit), starting its
 * thread on first use: 0. */
int at_UartCanConfig(uint32_t rate);
/* Sends on the CAN line: 1 (also when the line was busy for 3 s and
 * nothing was sent), 0 for no data or a line never configured. */
int at_OutputStringUartCan(const char *data, uint32_t length);
/* Closes the CAN line when open, waiting for its thread; the GPIOs go back
 * to the monitor. */
void _uart2deinit(void);
/* CAN-line power around deep sleep. */
void _at_Uart2Suspend(void);
void _at_Uart2Resume(void);

/* The module's second UART, on UART 1 while the module owns it: the
 * result of the UART 1 call, or 0 (the owner value) without doing anything
 * otherwise. */
int at_OutputStringUart2(const char *data, uint32_t length);
int at_Uart2Config(uint32_t rate);
int at_Uart2ReConfig(uint32_t rate, uint32_t parity, uint32_t stop_bits);
/* UART 1's bit rate while the debug prints own it; 1 (the owner value)
 * otherwise. */
int at_UartSetBaudRate(uint32_t rate);

/* A test exchange over the module's second UART: the bit rate set, data
 * sent, wait_ms waited while every input message of UART 1 is appended to
 * answer (at most size bytes; "sync buffer full" when it fills), then the
 * CAN line closed and the message loop left without a handler. The bytes
 * captured; 0 after "parameter error" for a null or zero argument. */
uint32_t blv_uart2_sync_exchange(uint32_t rate, uint32_t wait_ms, const char *data, uint32_t length, char *answer,
                                 uint32_t size);

#ifdef __cplusplus
}
#endif
