// The image transfer on a kernel thread of its own, so that the caller can
// play the host: start it, type the host's bytes, then finish it.
#pragma once

#include <stdint.h>

#include "blv_uart_xfer.h"
#include "zv_rtos.h"

namespace blv_uart_xfer_testing {

struct Receiver {
    TX_THREAD thread;
    uint8_t stack[16384];
    uint32_t timeout_ms;
    volatile int result;
    volatile bool done;
};

inline Receiver &receiver() {
    static Receiver r;
    return r;
}

inline void receiver_entry(uint32_t) {
    Receiver &r = receiver();
    r.result = blv_uart_receive_file(r.timeout_ms);
    r.done = true;
}

// Starts blv_uart_receive_file(timeout_ms) and lets it empty the ring.
inline bool start(uint32_t timeout_ms) {
    Receiver &r = receiver();
    r.timeout_ms = timeout_ms;
    r.done = false;
    r.result = 99;
    if (tx_thread_create(&r.thread, "xfer", receiver_entry, 0, r.stack, sizeof r.stack, 100, 100, 0, 1) != TX_SUCCESS)
        return false;
    tx_thread_sleep(1);
    return true;
}

inline bool done() { return receiver().done; }

// Waits for the end of the transfer: its result.
inline int finish() {
    Receiver &r = receiver();
    while (!r.done) tx_thread_sleep(1);
    tx_thread_delete(&r.thread);
    return r.result;
}

}  // namespace blv_uart_xfer_testing
