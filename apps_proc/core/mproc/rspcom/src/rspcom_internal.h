// The framing core's state and its logs, shared by the core and the serial
// transport.
#pragma once

#include <cstdint>

#include "rspcom.h"
#include "ulog.h"
#include "ulog_front.h"
#include "zvrt.h"

namespace rspcom {

enum class RxState : uint8_t { Idle, FirstBody, Body, Checksum1, Checksum2 };

struct Core {
    zvrt_mutex lock;      // registration and connection state
    zvrt_mutex tx_lock;   // framing and the transport's send
    zvrt_mutex rx_lock;   // parser and receive buffer
    const char *xport_name = nullptr;
    void *xport_handle = nullptr;
    rspcom_xport_ops xport_ops{};
    bool xport_registered = false;
    uint32_t conn_state = RSPCOM_CONN_UNKNOWN;
    rspcom_client_info client{};
    bool client_registered = false;
    uint32_t rx_buf_size = RSPCOM_RX_BUF_DEFAULT;
    uint8_t no_ack = 0;
    RxState rx_state = RxState::Idle;
    uint8_t *rx_buf = nullptr;
    uint32_t rx_index = 0;
    uint8_t checksum = 0;
    bool binary = false;
    bool escape = false;
    bool overlong = false;   // the body outgrew rx_buf: dropped up to its '#'
    bool stray = false;      // bytes outside a packet since the last '$' (answered once)
    uint32_t rx_dropped = 0; // packets dropped: bad checksum or too long
    char rx_sum[2] = {};
};

// The one core; null while the framing is disabled.
Core *core();

// The logs (null before they are created: nothing is written).
ulog_handle info_log();
ulog_handle dbg_log();
void logs_create();

// Resets the core for a test: frees what it holds and forgets the logs'
// handles (the logs themselves stay registered by name).
void reset();

}  // namespace rspcom

// Every line starts with its level and module tag, the source line and the
// calling thread.
#define RSPCOM_THREAD_ID() ((uint32_t)(uintptr_t)zvrt_thread_get_id())
#define RSPCOM_LOG(log, n, fmt, ...)                                                             \
    do {                                                                                         \
        if (ulog_handle h_ = (log)) {                                                            \
            ulog_realtime_printf(h_, (n) + 2, fmt, (uint32_t)__LINE__, RSPCOM_THREAD_ID(),       \
                                 ##__VA_ARGS__);                                                 \
        }                                                                                        \
    } while (0)
#define RSPCOM_INFO(n, fmt, ...) RSPCOM_LOG(rspcom::info_log(), n, fmt, ##__VA_ARGS__)
#define RSPCOM_DBG(n, fmt, ...) RSPCOM_LOG(rspcom::dbg_log(), n, fmt, ##__VA_ARGS__)
