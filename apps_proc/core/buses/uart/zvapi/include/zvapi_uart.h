/*
 * Application UART interface: kernel clients and application modules use a
 * UART directly, beside the serial I/O layer. A caller opens one of the
 * interface's ports with a configuration, queues receive and transmit
 * buffers, and is called back when a buffer has been filled or sent. Each
 * open port drives its own UART controller (ports 0 and 1 are configured).
 *
 * Every operation returns 0 on success and -1 on failure.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_UART_OK 0
#define ZVAPI_UART_ERROR (-1)
#define ZVAPI_UART_PORTS 24u           /* ids accepted; 0..5 have configurations */

/* bytes: filled or sent; data: what the request was given. */
typedef void (*zvapi_uart_cb)(uint32_t bytes, void *data);

/* A kernel caller's configuration. Each mode m (0..3) is the field value of
 * the controller: parity 0 none, 1 odd, 2 even, 3 space; stop bits 0 9/16,
 * 1 one, 2 one and 9/16, 3 two; bits per character 5 + m. */
typedef struct zvapi_UART_Open_Config {
    uint32_t baud_rate;
    uint8_t parity_mode;
    uint8_t stop_bits_mode;
    uint8_t bits_per_char_mode;
    uint32_t loopback;            /* non-zero: the controller's loopback on at open */
    zvapi_uart_cb tx_cb;          /* required */
    zvapi_uart_cb rx_cb;          /* required */
} zvapi_UART_Open_Config;

/* The same record as a module lays it out in its own memory (28 bytes). */
typedef struct zvapi_uart_module_config {
    uint32_t baud_rate;
    uint8_t parity_mode;
    uint8_t stop_bits_mode;
    uint8_t bits_per_char_mode;
    uint8_t pad0;
    uint32_t loopback;
    uint32_t unused;
    uint8_t module_callbacks;     /* set by the module service */
    uint8_t pad1[3];
    uint32_t tx_cb;               /* the module's functions */
    uint32_t rx_cb;
} zvapi_uart_module_config;

/* Ioctl commands. */
#define ZVAPI_UART_IOCTL_FLOW 0u        /* uint8_t: 1 hardware flow control, 0 none */
#define ZVAPI_UART_IOCTL_BAUD 1u        /* uint32_t: bit/s */

typedef struct zvapi_uart_port *zvapi_uart_handle;

int32_t zvapi_UART_Open(zvapi_uart_handle *handle, uint32_t port, const zvapi_UART_Open_Config *config);
int32_t zvapi_UART_Close(zvapi_uart_handle handle);
/* Queued; filled from what the UART holds at its next notification. */
int32_t zvapi_UART_Receive(zvapi_uart_handle handle, uint8_t *buf, uint32_t length, void *data);
/* Sent at once when idle, else after the requests before it. */
int32_t zvapi_UART_Transmit(zvapi_uart_handle handle, const uint8_t *buf, uint32_t length,
                            void *data);
int32_t zvapi_UART_Power_On(zvapi_uart_handle handle);
/* -1 while a transmission is under way. */
int32_t zvapi_UART_Power_Off(zvapi_uart_handle handle);
int32_t zvapi_UART_Ioctl(zvapi_uart_handle handle, uint8_t command, void *param);

/* Module services: the request words are the call's arguments in order, the
 * first two in word0 and word1, the rest in the argument block. A module
 * names its port by the handle the open wrote to it; every buffer and
 * record must lie in the module's own memory. */
#define ZVAPI_UART_SERVICE_FIRST 66436u
#define ZVAPI_UART_SERVICE_COUNT 8u
#define ZVAPI_UART_NONE 66436u          /* () */
#define ZVAPI_UART_OPEN 66437u          /* (out handle, port, record, tx dispatcher, rx dispatcher) */
#define ZVAPI_UART_TRANSMIT 66438u      /* (handle, buffer, length, data) */
#define ZVAPI_UART_RECEIVE 66439u       /* (handle, buffer, length, data) */
#define ZVAPI_UART_POWER_ON 66440u      /* (handle) */
#define ZVAPI_UART_POWER_OFF 66441u     /* (handle) */
#define ZVAPI_UART_IOCTL 66442u         /* (handle, command, parameter) */
#define ZVAPI_UART_CLOSE 66443u         /* (handle) */
/* The module callback ids of the interface: 92 + slot, eight slots. */
#define ZVAPI_UART_CALLBACK_FIRST 92u
#define ZVAPI_UART_CALLBACK_IDS 8u
int32_t zvapi_uart_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                            uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                            uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
