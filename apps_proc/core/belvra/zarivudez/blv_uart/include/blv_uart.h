/*
 * Debug UART 1 of the device application: the debug prints' output, the
 * receive ring the application reads (the image transfer, the start-up key
 * window, the live console) and, when the customer module takes the port
 * over (owner 1), that module's serial line, whose bytes go to it as
 * messages gathered up to a threshold or a time-out.
 *
 * One thread, "uart1_thread", keeps port 0 of the application UART
 * interface open with two receive buffers used in turn. The port calls and
 * the module's message post are given by the application at start-up
 * (blv_uart_platform_set), since they sit above this channel.
 */
#pragma once

#include <stdint.h>

#include "zv_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The calls of the application UART interface the channel drives (its
 * zvapi_UART_ calls), the module's message post, and the owner the port
 * starts with. */
typedef void (*blv_uart_done_cb)(uint32_t bytes, void *data);
typedef struct blv_uart_port_config {
    uint32_t baud_rate;
    uint8_t parity_mode;
    uint8_t stop_bits_mode;
    uint8_t bits_per_char_mode;
    uint32_t loopback;
    blv_uart_done_cb tx_cb;
    blv_uart_done_cb rx_cb;
} blv_uart_port_config;
typedef struct blv_uart_platform {
    int32_t (*open)(void **handle, uint32_t port, const blv_uart_port_config *config);
    int32_t (*close)(void *handle);
    int32_t (*receive)(void *handle, uint8_t *buf, uint32_t length, void *data);
    int32_t (*transmit)(void *handle, const uint8_t *buf, uint32_t length, void *data);
    int32_t (*power_on)(void *handle);
    int32_t (*power_off)(void *handle);
    int32_t (*set_baud_rate)(void *handle, uint32_t rate);
    /* The bytes as one "OEM_UART_INPUT_DATA_MSG" (the post copies them). */
    void (*post)(const uint8_t *data, uint32_t length);
    /* 0 or 1: who owns the port when the channel starts. */
    int (*owner_at_start)(void);
    /* Enters the channel's thread in the application's thread list. */
    int (*thread_list_add)(TX_THREAD *thread);
} blv_uart_platform;
void blv_uart_platform_set(const blv_uart_platform *platform);

/* Starts the channel's thread: 0, or -1 (no platform, no memory, started
 * twice). */
int blv_uart_start(void);
/* Who owns the port: 0 the debug prints, 1 the customer module; -1 for
 * another value. */
int blv_uart_owner_set(int owner);
int blv_uart_owner_get(void);
/* Sets the owner and reopens the port at 115,200 bit/s, no parity, one
 * stop bit. */
int at_SelectUART(int owner);
/* Bytes sent: 0 without sending while the customer module owns the port;
 * otherwise as blv_uart_tx_direct. */
int blv_uart_tx(const char *data, uint32_t length);
/* Writes without buffering: the length, 0 when the port cannot be had in
 * time (3 s) or the transmission does not end in 1 s, -1 before the port
 * is started. */
int blv_uart_tx_direct(const char *data, uint32_t length);
/* Waits until length bytes have been received (time-out in ms, 0: none)
 * and copies them: the count, or -1 when the time ran out (what arrived
 * stays for the next read). */
int blv_uart_rx(char *buffer, uint32_t length, uint32_t timeout_ms);
/* Bytes received and not read yet. */
uint32_t blv_uart_rx_available(void);
/* The receive ring for the calling thread alone (an image transfer, while
 * the live console also reads the line): other readers' blv_uart_rx waits,
 * taking nothing and within its time-out, until the holder releases it.
 * 0, or -1 outside a thread or while another thread holds it. */
int blv_uart_rx_claim(void);
/* Gives the ring back (only its holder can). */
void blv_uart_rx_release(void);
/* Empties the receive ring: 0. */
int blv_uart_rx_flush(void);
/* Stores the line settings and reopens the port with them, waiting until
 * it is open again: 0, or -1 before the start. Parity 1 and 2 are kept,
 * anything else is none; stop bits 2 are two, anything else one. */
int blv_uart_reconfig(uint32_t rate, uint32_t parity, uint32_t stop_bits);
/* Changes the bit rate of the open port: 0, or -1 (port busy for 3 s, not
 * started, refused). */
int blv_uart_set_baudrate(uint32_t rate);
/* Accumulation of the module's bytes: a time-out in ms (at most 100) and
 * a threshold in bytes (at most 128); a larger value keeps the old one. */
int at_UartConfigRxAccumulate(uint32_t timeout_ms, uint32_t threshold);
/* The accumulation's time-out in ms and threshold in bytes. */
void blv_uart_rx_accumulate_get(uint32_t *timeout_ms, uint32_t *threshold);

/* Gathering of received bytes into messages: short bursts are kept (up to
 * 128 bytes) until they reach the threshold; a burst that does not fit is
 * posted with what was kept in front of it when both fit data's buffer
 * (capacity bytes), else after it. */
#define BLV_UART_GATHER_MAX 128u
typedef void (*blv_uart_post_fn)(const uint8_t *data, uint32_t length);
typedef struct blv_uart_gather {
    uint8_t buf[BLV_UART_GATHER_MAX];
    uint32_t fill;
} blv_uart_gather;
void blv_uart_gather_put(blv_uart_gather *g, uint8_t *data, uint32_t n, uint32_t capacity, uint32_t threshold,
                         blv_uart_post_fn post);
/* Posts what was kept, if anything. */
void blv_uart_gather_flush(blv_uart_gather *g, blv_uart_post_fn post);

/* Port power around deep sleep: 0, or -1; nothing when already so. */
int blv_uart_suspend(void);
int blv_uart_resume(void);

#ifdef __cplusplus
}
#endif
