// Debug UART 1's state, shared by the channel and its receive ring.
#pragma once

#include <stdint.h>

#include "blv_uart.h"
#include "zv_rtos.h"

namespace blv_uart_impl {

constexpr uint32_t kRxBuffer = 4096;

struct Channel {
    blv_uart_platform platform;
    TX_EVENT_FLAGS_GROUP events;   // "uart1_event"
    TX_THREAD thread;
    void *stack;
    bool started, failed, powered, stopping;
    void *volatile port;           // null while closed
    uint32_t rate;
    uint8_t parity, stop_bits;
    volatile int owner;
    uint8_t *rx[2];
    uint32_t rx_count[2];
    uint8_t *tx;
    volatile bool tx_stuck;   // a transmission the host has not taken yet
    blv_uart_gather gather;
    uint32_t acc_timeout_ms, threshold;
};
extern Channel g_ch;

// The ring's events exist (idempotent).
void ring_ready();
// Writes into the ring, waiting for room as long as needed.
void ring_put(const uint8_t *data, uint32_t length);
// What was given to send, kept for tests and copied into the message log.
void capture(const char *data, uint32_t length);

}  // namespace blv_uart_impl
