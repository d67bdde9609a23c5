// The application UART interface's module services. A module reaches only
// ports it opened, by the handle the open wrote to it, and gives only
// buffers and records of its own memory; anything else gets -1 and nothing
// is touched.
#include "memheap.h"
#include "zvapi_uart.h"
#include "zvapi_uart_internal.h"
#include "zvrt_mem.h"

namespace zvapi_uart {

namespace {

constexpr uint32_t kPortMask = 0xFFu;

uint32_t token_of(const zvapi_uart_port &p) { return p.generation << 8 | p.port; }

// The open port a module's handle names: one the calling module opened,
// still open.
zvapi_uart_handle module_port(uint32_t token) {
    const uint32_t port = token & kPortMask;
    if (port >= ZVAPI_UART_PORTS) return nullptr;
    txm_module_instance *caller = txm_module_current();
    zvrt::MutexGuard held(g.lock.get());
    zvapi_uart_port *p = g.ports[port];
    if (p == nullptr || !p->config.module_callbacks || token_of(*p) != token || caller == nullptr ||
        p->config.owner != caller)
        return nullptr;
    return p;
}

// A stopping module's ports are closed: their callback objects are gone with
// it, and its requests point into memory the next module may be given. Runs
// under the manager's mutex, after the module's threads are gone, so nothing
// else uses these handles meanwhile.
void on_module_stop(txm_module_instance *m) {
    for (uint32_t port = 0; port < ZVAPI_UART_PORTS; ++port) {
        zvapi_uart_handle h = nullptr;
        {
            zvrt::MutexGuard held(g.lock.get());
            zvapi_uart_port *p = g.ports[port];
            if (p != nullptr && p->config.module_callbacks && p->config.owner == m) h = p;
        }
        if (h != nullptr) zvapi_UART_Close(h);
    }
}

int32_t open_for_module(uint32_t out, uint32_t port, uint32_t record, uint32_t tx_dispatcher,
                        uint32_t rx_dispatcher) {
    txm_module_instance *caller = txm_module_current();
    if (caller == nullptr || txm_module_stop_hook_add(on_module_stop) != 0) return ZVAPI_UART_ERROR;
    zvapi_uart_module_config rec{};
    // The record is copied in: the module's memory is not read again.
    if (zvrt_copy_from_user(&rec, sizeof rec, record, sizeof rec) != 0) return ZVAPI_UART_ERROR;
    if (zvrt_user_range_host(out, sizeof(uint32_t)) == nullptr) return ZVAPI_UART_ERROR;
    port_config cfg{};
    cfg.baud_rate = rec.baud_rate;
    cfg.parity_mode = rec.parity_mode;
    cfg.stop_bits_mode = rec.stop_bits_mode;
    cfg.bits_per_char_mode = rec.bits_per_char_mode;
    cfg.loopback = rec.loopback;
    cfg.module_callbacks = 1;
    cfg.module_tx = rec.tx_cb;
    cfg.module_rx = rec.rx_cb;
    cfg.tx_dispatcher = tx_dispatcher;
    cfg.rx_dispatcher = rx_dispatcher;
    cfg.owner = caller;
    zvapi_uart_handle h = nullptr;
    if (open_port(&h, port & kPortMask, cfg) != ZVAPI_UART_OK) return ZVAPI_UART_ERROR;
    const uint32_t token = token_of(*h);
    if (zvrt_copy_to_user(out, sizeof token, &token, sizeof token) != 0) {
        zvapi_UART_Close(h);
        return ZVAPI_UART_ERROR;
    }
    return ZVAPI_UART_OK;
}

int32_t ioctl_for_module(uint32_t token, uint32_t command, uint32_t param) {
    uint32_t value = 0;
    const uint32_t size = command == ZVAPI_UART_IOCTL_FLOW ? 1 : 4;
    if (command > ZVAPI_UART_IOCTL_BAUD || zvrt_copy_from_user(&value, sizeof value, param, size) != 0)
        return ZVAPI_UART_ERROR;
    zvapi_uart_handle h = module_port(token);
    if (h == nullptr) return ZVAPI_UART_ERROR;
    if (command == ZVAPI_UART_IOCTL_FLOW) {
        uint8_t on = uint8_t(value);
        return zvapi_UART_Ioctl(h, uint8_t(command), &on);
    }
    return zvapi_UART_Ioctl(h, uint8_t(command), &value);
}

}  // namespace

}  // namespace zvapi_uart

using namespace zvapi_uart;

extern "C" int32_t zvapi_uart_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0,
                                       uint32_t a1, uint32_t a2, uint32_t, uint32_t, uint32_t,
                                       uint32_t, uint32_t, uint32_t, uint32_t) {
    switch (id) {
    case ZVAPI_UART_OPEN: return open_for_module(word0, word1, a0, a1, a2);
    case ZVAPI_UART_TRANSMIT:
    case ZVAPI_UART_RECEIVE: {
        // The buffer must be the module's, whole, before the handle is even
        // looked at.
        auto *buf = a0 != 0 ? static_cast<uint8_t *>(zvrt_user_range_host(word1, a0)) : nullptr;
        if (buf == nullptr) return ZVAPI_UART_ERROR;
        zvapi_uart_handle h = module_port(word0);
        if (h == nullptr) return ZVAPI_UART_ERROR;
        return id == ZVAPI_UART_TRANSMIT ? queue_transmit(h, buf, a0, a1) : queue_receive(h, buf, a0, a1);
    }
    case ZVAPI_UART_POWER_ON:
    case ZVAPI_UART_POWER_OFF:
    case ZVAPI_UART_CLOSE: {
        zvapi_uart_handle h = module_port(word0);
        if (h == nullptr) return ZVAPI_UART_ERROR;
        if (id == ZVAPI_UART_CLOSE) return zvapi_UART_Close(h);
        return id == ZVAPI_UART_POWER_ON ? zvapi_UART_Power_On(h) : zvapi_UART_Power_Off(h);
    }
    case ZVAPI_UART_IOCTL: return ioctl_for_module(word0, word1 & 0xFFu, a0);
    default: return ZVAPI_UART_ERROR;   // 66436 and ids beyond the row
    }
}
