// The application UART interface's insides: its ports, their request
// queues, and what the module services share with the interface.
#pragma once

#include <cstdint>

#include "DalUart.h"
#include "txm_module.h"
#include "zvapi_uart.h"
#include "zvrt.h"
#include "zvrt_callback.h"
#include "zvrt_guard.h"

namespace zvapi_uart {

// The tag of every module callback object of this interface.
constexpr uint32_t kCallbackTag = 0x55415254u;
// A module's handle: the open's generation above the port id's byte.
constexpr uint32_t kGenerationMask = 0xFFFFFFu;

struct request {
    uint8_t *buf;
    uint32_t length;
    uint32_t left;          // transmit: bytes still to send
    uintptr_t data;         // the caller's callback data
    request *next;
};

struct queue {
    zvrt_mutex lock;
    request *head, *tail;
    request *current;       // transmit: the request under way
    zvrt_callback_trampoline module_cb;
    uint32_t cb_id;         // 0: none
};

struct port_config {
    uint32_t baud_rate;
    uint8_t parity_mode, stop_bits_mode, bits_per_char_mode;
    uint32_t loopback;
    uint8_t module_callbacks;
    zvapi_uart_cb tx_cb, rx_cb;          // a kernel caller's
    uint32_t module_tx, module_rx;        // a module's functions ...
    uint32_t tx_dispatcher, rx_dispatcher;   // ... and its dispatchers
    txm_module_instance *owner;           // the module that opened the port
};

}  // namespace zvapi_uart

struct zvapi_uart_port {
    DalUartHandle dal;
    uint8_t port;
    zvapi_uart::port_config config;
    uint8_t tx_busy;
    zvrt_mutex lock;
    zvapi_uart::queue tx, rx;
    uint8_t open;
    uint8_t powered;
    uint32_t generation;
};

namespace zvapi_uart {

struct state {
    zvrt::LazyMutex lock;   // the global lock: in-use bytes and callback ids
    uint8_t in_use[ZVAPI_UART_PORTS];
    uint8_t cb_in_use[ZVAPI_UART_CALLBACK_IDS];
    zvapi_uart_port *ports[ZVAPI_UART_PORTS];
    uint32_t generation;
};
extern state g;

int32_t open_port(zvapi_uart_handle *out, uint32_t port, const port_config &cfg);
int32_t queue_receive(zvapi_uart_handle handle, uint8_t *buf, uint32_t length, uintptr_t data);
int32_t queue_transmit(zvapi_uart_handle handle, const uint8_t *buf, uint32_t length, uintptr_t data);

}  // namespace zvapi_uart
