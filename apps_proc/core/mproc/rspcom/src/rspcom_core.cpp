// The framing core: one transport, one client, packets out and in.
#include <cstdio>
#include <cstring>
#include <new>

#include "err.h"
#include "lldb.h"
#include "memheap.h"
#include "rspcom_internal.h"
#include "ulog_core.h"
#include "zvrt_guard.h"

namespace rspcom {
namespace {

constexpr uint32_t kLogSize = 16384;

struct Logs {
    ulog_handle info = nullptr;
    ulog_handle dbg = nullptr;
};
Logs g_logs;
Core *g_core = nullptr;

struct Client {};   // the client handle names the core's one client
Client g_client_token;

rspcom_handle client_handle() { return reinterpret_cast<rspcom_handle>(&g_client_token); }

bool handle_ok(rspcom_handle h) { return h == client_handle() && g_core != nullptr && g_core->client_registered; }

// A text with a name in it: the logs keep raw words, so the name is put into
// the text here.
void log_text(ulog_handle log, const char *fmt, const char *a, const char *b) {
    if (log == nullptr) return;
    char line[160];
    std::snprintf(line, sizeof line, fmt, a ? a : "", b ? b : "");
    ulog_realtime_string(log, line);
}

uint8_t hex_value(char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    return 0xFF;
}

constexpr uint8_t kInterrupt = 0x03;

bool needs_escape(uint8_t b) { return b == '#' || b == '$' || b == '*' || b == '}'; }

// Sends one acknowledgement character unless they are off. Under the
// transmit mutex, so that it never lands inside a packet.
void send_ack_char(Core &c, char ch) {
    if (c.no_ack || c.xport_ops.send_buffer == nullptr) return;
    zvrt::MutexGuard tx(&c.tx_lock);
    c.xport_ops.send_buffer(c.xport_handle, &ch, 1);
}

void send_nack(Core &c) {
    RSPCOM_INFO(0, "ERR:CORE:%d:0x%X: Sending NACK.");
    send_ack_char(c, '-');
}

// A resume ('c', 's', their signal forms, "vCont;") is answered only when
// the target stops again, which may be long after a debugger's time-out for
// the acknowledgement: such a packet is acknowledged at once (the '+' before
// its answer is then one more, which debuggers skip).
bool answered_late(const uint8_t *body, uint32_t n) {
    if (n == 0) return false;
    const uint8_t k = body[0];
    if (k == 'c' || k == 'C' || k == 's' || k == 'S') return true;
    return n > 6 && std::memcmp(body, "vCont;", 6) == 0;
}

void parser_reset(Core &c) {
    c.rx_state = RxState::Idle;
    c.rx_index = 0;
    c.checksum = 0;
    c.binary = false;
    c.escape = false;
    c.overlong = false;
}

// The parser takes one byte; a complete good packet is handed out through
// deliver (called with the receive mutex released, so the client may send).
void parse_byte(Core &c, uint8_t b, bool &deliver, bool &interrupt) {
    switch (c.rx_state) {
    case RxState::Idle:
        if (b == '$') {
            parser_reset(c);
            c.stray = false;
            c.rx_state = RxState::FirstBody;
        } else if (b == '+') {
            RSPCOM_DBG(0, "CORE:%d:0x%X: ACK received.");
        } else if (b == '-') {
            RSPCOM_INFO(0, "ERR:CORE:%d:0x%X: NACK received.");
        } else if (b == kInterrupt) {
            // The debugger's break-in: given to the client as a body of its
            // own (no packet body starts with it).
            deliver = true;
            interrupt = true;
        } else if (!c.stray) {
            // A run of stray bytes is answered once, not byte by byte: a
            // flood never costs more answers than it holds packets.
            c.stray = true;
            RSPCOM_INFO(1, "ERR:CORE:%d:0x%X: Unexpected start character received(0x%02X).", uint32_t(b));
            send_nack(c);
        }
        return;
    case RxState::FirstBody:
        c.checksum = 0;
        c.binary = b == 'X';
        c.rx_state = RxState::Body;
        [[fallthrough]];
    case RxState::Body:
        if (c.escape) {
            // Any byte after '}' is the byte XOR 0x20: debuggers escape more
            // than '#', '$' and '}' ('*' goes as 0x0A).
            c.checksum = uint8_t(c.checksum + b);
            c.escape = false;
            b ^= 0x20;
        } else if (b == '}' && c.binary) {
            c.checksum = uint8_t(c.checksum + b);
            c.escape = true;
            return;
        } else if (b == '#') {
            c.rx_state = RxState::Checksum1;
            return;
        } else {
            c.checksum = uint8_t(c.checksum + b);
        }
        if (c.overlong) return;
        if (c.rx_index >= c.rx_buf_size) {
            // A body longer than the buffer cannot be delivered whole: the
            // rest of it up to its '#' goes too, so nothing inside it can
            // pass for a packet of its own.
            RSPCOM_INFO(2, "ERR:CORE:%d:0x%X: RX packet size(%d) is more then core RX buf size(%d), idx",
                        c.rx_index + 1, c.rx_buf_size);
            c.overlong = true;
            return;
        }
        c.rx_buf[c.rx_index++] = b;
        return;
    case RxState::Checksum1:
        c.rx_sum[0] = char(b);
        c.rx_state = RxState::Checksum2;
        return;
    case RxState::Checksum2: {
        c.rx_sum[1] = char(b);
        const uint8_t hi = hex_value(c.rx_sum[0]), lo = hex_value(c.rx_sum[1]);
        const bool valid = hi != 0xFF && lo != 0xFF;
        const uint32_t received = valid ? uint32_t(hi << 4 | lo) : 0x100u;
        c.rx_state = RxState::Idle;
        if (c.overlong || !valid || (received & 0xFF) != c.checksum) {
            ++c.rx_dropped;
            RSPCOM_INFO(2, "ERR:CORE:%d:0x%X: RX chksum mismatch error. calculated=0x%X, received=0x%x.",
                        uint32_t(c.checksum), received);
            parser_reset(c);
            send_nack(c);
            return;
        }
        deliver = true;
        return;
    }
    }
}

void core_conn_state(void *, uint32_t state) {
    Core *c = g_core;
    if (c == nullptr) return;
    rspcom_client_state_fn cb = nullptr;
    void *data = nullptr;
    {
        zvrt::MutexGuard held(&c->lock);
        if (state == c->conn_state) {
            RSPCOM_INFO(1, "ERR:CORE:%d:0x%X: Same connection state(%d) is notified again.", state);
            return;
        }
        c->conn_state = state;
        {
            zvrt::MutexGuard rx(&c->rx_lock);
            parser_reset(*c);
            if (state == RSPCOM_CONN_CONNECTED) {
                if (c->rx_buf != nullptr) {
                    RSPCOM_INFO(1, "ERR:CORE:%d:0x%X: RX buffer should be NULL, but it is 0x%X.",
                                uint32_t(uintptr_t(c->rx_buf)));
                    sys_free(c->rx_buf);
                }
                c->rx_buf = static_cast<uint8_t *>(sys_malloc(c->rx_buf_size));
            } else {
                sys_free(c->rx_buf);
                c->rx_buf = nullptr;
            }
        }
        RSPCOM_INFO(1, "INFO:CORE:%d:0x%X: Connection state = %d.", state);
        if (c->client_registered) {
            cb = c->client.state_cb;
            data = c->client.data;
        }
    }
    if (cb != nullptr) cb(client_handle(), data, state);
}

void core_receive(void *, const uint8_t *data, uint32_t length) {
    Core *c = g_core;
    if (c == nullptr) return;
    if (length == 0 || data == nullptr) {
        RSPCOM_INFO(0, "ERR:CORE:%d:0x%X: Zero size RX packet received.");
        return;
    }
    if (c->conn_state != RSPCOM_CONN_CONNECTED) {
        RSPCOM_INFO(2, "ERR:CORE:%d:0x%X: RX packet of %d bytes dropped in connection state %d.", length,
                    c->conn_state);
        return;
    }
    zvrt_mutex_lock(&c->rx_lock);
    if (c->rx_buf == nullptr) c->rx_buf = static_cast<uint8_t *>(sys_malloc(c->rx_buf_size));
    if (c->rx_buf == nullptr) {
        zvrt_mutex_unlock(&c->rx_lock);
        RSPCOM_INFO(1, "ERR:CORE:%d:0x%X: RX buf allocation failed. size=%d", c->rx_buf_size);
        return;
    }
    // A chunk may hold several packets and end inside one: the parser
    // bounds each body by the buffer, whatever the chunks' sizes.
    RSPCOM_DBG(1, "CORE:%d:0x%X: RX %d bytes.", length);
    for (uint32_t i = 0; i < length; ++i) {
        bool deliver = false, interrupt = false;
        parse_byte(*c, data[i], deliver, interrupt);
        if (!deliver) continue;
        // The client gets the body with the receive mutex released (its
        // answer goes out on this thread); the packet is copied out first.
        const uint32_t n = interrupt ? 1 : c->rx_index;
        uint8_t *body = static_cast<uint8_t *>(sys_malloc(n ? n : 1));
        if (body != nullptr) {
            if (interrupt) body[0] = kInterrupt;
            else std::memcpy(body, c->rx_buf, n);
        }
        if (!interrupt) parser_reset(*c);
        rspcom_client_receive_fn cb = c->client_registered ? c->client.receive_cb : nullptr;
        zvrt_mutex_unlock(&c->rx_lock);
        if (body != nullptr && !interrupt && answered_late(body, n)) send_ack_char(*c, '+');
        if (body != nullptr && cb != nullptr) cb(client_handle(), 0, body, n);
        sys_free(body);
        zvrt_mutex_lock(&c->rx_lock);
        if (c->rx_buf == nullptr) break;   // disconnected meanwhile
    }
    zvrt_mutex_unlock(&c->rx_lock);
}

int32_t send_packet(rspcom_handle h, char start, const void *body, uint32_t length) {
    if (!handle_ok(h) || (body == nullptr && length != 0)) {
        RSPCOM_INFO(1, "ERR:CORE:%d:0x%X: Invalid Client handle is NULL or Core is NULL (handle=0x%X).",
                    uint32_t(uintptr_t(h)));
        return RSPCOM_ERR_INVALID;
    }
    Core &c = *g_core;
    const auto *in = static_cast<const uint8_t *>(body);
    uint8_t *enc = static_cast<uint8_t *>(sys_malloc(2 * length + 1));
    if (enc == nullptr) {
        RSPCOM_INFO(1, "ERR:CORE:%d:0x%X: TX Enc buf allocation failed. size=%d", 2 * length + 1);
        return RSPCOM_ERR_NO_MEMORY;
    }
    uint32_t n = 0;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (needs_escape(in[i])) {
            enc[n++] = '}';
            enc[n++] = uint8_t(in[i] ^ 0x20);
        } else {
            enc[n++] = in[i];
        }
    }
    for (uint32_t i = 0; i < n; ++i) sum = uint8_t(sum + enc[i]);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", unsigned(sum));
    int32_t r = RSPCOM_ERR_INVALID;
    {
        zvrt::MutexGuard tx(&c.tx_lock);
        if (c.xport_ops.send_pieces != nullptr) {
            // The acknowledgement goes in the packet's own write: one
            // transmit item per answer, not two.
            const char head[2] = {'+', start};
            if (!c.no_ack) RSPCOM_DBG(0, "CORE:%d:0x%X: Sending ACK.");
            const rspcom_piece pieces[3] = {{c.no_ack ? head + 1 : head, c.no_ack ? 1u : 2u}, {enc, n}, {tail, 3}};
            r = c.xport_ops.send_pieces(c.xport_handle, pieces, 3);
        }
    }
    sys_free(enc);
    return r;
}

}  // namespace

Core *core() { return g_core; }
ulog_handle info_log() { return g_logs.info; }
ulog_handle dbg_log() { return g_logs.dbg; }

void logs_create() {
    if (g_logs.info != nullptr) return;
    ulog_handle info = nullptr, dbg = nullptr;
    ulog_realtime_init(&info, "RSPCOM_INFO", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
    ulog_realtime_init(&dbg, "RSPCOM_DBG", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
    g_logs.info = info;
    g_logs.dbg = dbg;
    if (info != nullptr) ulog_realtime_printf(info, 2, "LOG:%d:0x%X: RSPCOM Log is initialized.", uint32_t(__LINE__),
                                              RSPCOM_THREAD_ID());
}

void reset() {
    if (g_core != nullptr) {
        sys_free(g_core->rx_buf);
        zvrt_mutex_destroy(&g_core->lock);
        zvrt_mutex_destroy(&g_core->tx_lock);
        zvrt_mutex_destroy(&g_core->rx_lock);
        g_core->~Core();
        sys_free(g_core);
        g_core = nullptr;
    }
    g_logs = Logs{};
}

}  // namespace rspcom

using rspcom::Core;

extern "C" {

void rspcom_init(void) {
    if (rspcom::g_core != nullptr) return;
    if (!debug_agent_is_active()) return;   // disabled: every registration is refused
    rspcom::logs_create();
    void *mem = sys_calloc(1, sizeof(Core));
    if (mem == nullptr) {
        RSPCOM_INFO(1, "FATAL:CORE:%d:0x%X: Core info allocation failed. size=%d", uint32_t(sizeof(Core)));
        ERR_FATAL(sizeof(Core), 0, 0);
    }
    Core *c = new (mem) Core();
    zvrt_mutex_init(&c->lock);
    zvrt_mutex_init(&c->tx_lock);
    zvrt_mutex_init(&c->rx_lock);
    rspcom::g_core = c;
}

int32_t rspcom_xport_register(const rspcom_xport_info *info, const rspcom_xport_ops *ops, void **core_handle,
                              rspcom_core_callbacks *callbacks) {
    if (!debug_agent_is_active()) return RSPCOM_ERR_REFUSED;
    Core *c = rspcom::g_core;
    if (c == nullptr) return RSPCOM_ERR_NO_CORE;
    if (info == nullptr || info->name == nullptr || ops == nullptr || ops->send_pieces == nullptr ||
        core_handle == nullptr || callbacks == nullptr)
        return RSPCOM_ERR_INVALID;
    zvrt::MutexGuard held(&c->lock);
    if (c->xport_registered) {
        rspcom::log_text(rspcom::info_log(),
                         "ERR:CORE: Already a xport(%s) registered, multiple xports(new=%s) are not supported.",
                         c->xport_name, info->name);
        return RSPCOM_ERR_REFUSED;
    }
    c->xport_name = info->name;
    c->xport_handle = info->handle;
    c->xport_ops = *ops;
    c->xport_registered = true;
    *core_handle = c;
    callbacks->conn_state = rspcom::core_conn_state;
    callbacks->receive = rspcom::core_receive;
    return RSPCOM_OK;
}

int32_t rspcom_client_register(const rspcom_client_info *info, rspcom_handle *handle) {
    if (!debug_agent_is_active()) return RSPCOM_ERR_REFUSED;
    Core *c = rspcom::g_core;
    if (c == nullptr) return RSPCOM_ERR_NO_CORE;
    if (info == nullptr || info->name == nullptr || info->receive_cb == nullptr || handle == nullptr)
        return RSPCOM_ERR_INVALID;
    bool tell = false;
    {
        zvrt::MutexGuard held(&c->lock);
        if (c->client_registered) {
            rspcom::log_text(rspcom::info_log(),
                             "ERR:CORE: Already a client(%s) registered, multiple clients(new=%s) are not supported.",
                             c->client.name, info->name);
            return RSPCOM_ERR_REFUSED;
        }
        const uint32_t want = info->rx_buf_size ? info->rx_buf_size : RSPCOM_RX_BUF_DEFAULT;
        if (want > c->rx_buf_size) {
            zvrt::MutexGuard rx(&c->rx_lock);
            if (c->rx_buf != nullptr) {
                auto *bigger = static_cast<uint8_t *>(sys_malloc(want));
                if (bigger == nullptr) return RSPCOM_ERR_NO_MEMORY;
                sys_free(c->rx_buf);
                c->rx_buf = bigger;
                rspcom::parser_reset(*c);
            }
            c->rx_buf_size = want;
        }
        c->client = *info;
        c->client_registered = true;
        *handle = rspcom::client_handle();
        tell = c->xport_registered && c->conn_state == RSPCOM_CONN_CONNECTED;
    }
    if (tell && info->state_cb != nullptr) info->state_cb(*handle, info->data, RSPCOM_CONN_CONNECTED);
    return RSPCOM_OK;
}

int32_t rspcom_send(rspcom_handle handle, const void *body, uint32_t length) {
    return rspcom::send_packet(handle, '$', body, length);
}

int32_t rspcom_send_notification(rspcom_handle handle, const void *body, uint32_t length) {
    return rspcom::send_packet(handle, '%', body, length);
}

int32_t rspcom_config(rspcom_handle handle, uint32_t option) {
    if (!rspcom::handle_ok(handle)) {
        RSPCOM_INFO(1, "ERR:CORE:%d:0x%X: Invalid Client handle is NULL or Core is NULL (handle=0x%X).",
                    uint32_t(uintptr_t(handle)));
        return RSPCOM_ERR_INVALID;
    }
    if (option != RSPCOM_CFG_NO_ACK) {
        RSPCOM_INFO(1, "ERR:CORE:%d:0x%X: Unsupported cfg=%d.", option);
        return RSPCOM_ERR_REFUSED;
    }
    Core *c = rspcom::g_core;
    zvrt::MutexGuard tx(&c->tx_lock);
    c->no_ack = 1;
    return RSPCOM_OK;
}

}  // extern "C"
