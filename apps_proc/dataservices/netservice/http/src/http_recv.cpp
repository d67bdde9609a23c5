// The "httpc" thread: reads the connections of sessions with a pending
// response, feeds the parser, and ends responses that time out, fail or
// lose their connection.
#include <stdlib.h>
#include <string.h>

#include "http_internal.h"

using namespace net_ssl;

namespace http_client {

namespace {

// Receives HTTP responses for the sessions in g_slots. response_thread sleeps on a signal, then
// repeats cycle until no session has a response pending. A cycle selects over the pending sockets,
// read_session feeds what arrives to the parser, and the parser calls deliver, which runs the
// session's callback on this same thread. The client mutex is taken first, then one session mutex
// at a time.
constexpr uint32_t kCycleMs = 5;
constexpr uint32_t kSelectMs = 200;
constexpr uint64_t kTimeoutCheckMs = 500;

// Ends the response with a state from outside the parser and closes the
// connection.
void fail(Session *s, int32_t state) {
    // The callback runs while the session still counts as pending and before the disconnect. The
    // parser stays silent if it has already delivered a final state.
    if (s->pending) httpc_rx_fail(&s->rx, state, deliver, s);
    s->pending = false;
    disconnect(s);
}

void finish(Session *s) {
    s->pending = false;
    httpc_rx_reset(&s->rx);
    // The parser reset does not touch header bytes, so the session's header storage is wiped
    // separately, after the final callback has returned.
    memset(s->hdr, 0, s->hdr_size);
}

void read_session(Session *s) {
    const int32_t n = s->ssl_con ? SSL_read(s->ssl_con, s->rxbuf, int32_t(kRxBufSize - 1))
                                 : zvapi_recv(s->fd, s->rxbuf, int32_t(kRxBufSize - 1), 0);
    if (n > 0) {
        s->last_ms = httpc_time_ms();
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "read [%d] bytes from the socket", int(n));
        if (!s->pending) return;
        const int32_t st = httpc_rx_input(&s->rx, s->rxbuf, uint32_t(n), deliver, s);
        if (st != HTTPC_RX_MORE) finish(s);
        // Taken again after the callbacks, so time spent inside them does not count as silence
        // from the server.
        s->last_ms = httpc_time_ms();
        return;
    }
    const int32_t err = n == 0 ? 0 : zvapi_errno(s->fd);
    // Nothing to read yet: the session stays pending and its timeout keeps running.
    if (err == SOE_NOBUFS || err == SOE_WOULDBLOCK) return;
    int32_t state = HTTPC_RX_READ_ERROR;
    // a closed TLS connection reads as its own result, not a socket error
    if (err == 0 || n == SSL_SOCKET_CLOSED || n == SSL_CONNECTION_FINISHED || err == SOE_CONNRESET ||
        err == SOE_NOTCONN || err == SOE_SHUTDOWN) {
        MSG_LOG(MSG_LVL_HIGH, "connection closed by the server...");
        state = HTTPC_RX_CLOSED;
        if (!s->reconnect_disabled) {
            MSG_LOG(MSG_LVL_HIGH, "allow reconnection...");
            s->flags |= FL_RECONNECT;
        }
    }
    fail(s, state);
}

void check_timeouts() {
    const uint64_t now = httpc_time_ms();
    for (int i = 0; i < kSessions; ++i) {
        Session *s = g_slots[i];
        if (s == nullptr) continue;
        httpc_mutex_lock(&g_session_mutex[i], 1, HTTPC_WAIT_FOREVER);
        // The slot was read before the lock, so it is compared again under it. The limit is on
        // silence, not total time: with timeout_ms 30000 and last_ms 1000, the response ends at
        // the first check from 31000 on. Zero means no limit.
        if (g_slots[i] == s && s->pending && s->timeout_ms != 0 && now - s->last_ms >= s->timeout_ms) {
            MSG_LOG(MSG_LVL_ERROR, "response timed out");
            fail(s, HTTPC_RX_TIMEOUT);
        }
        httpc_mutex_unlock(&g_session_mutex[i], 1);
    }
}

// One cycle; true while some session has a response pending.
bool cycle(uint64_t *last_check) {
    httpc_mutex_lock(&g_client_mutex, 1, HTTPC_WAIT_FOREVER);
    zv_fd_set rd;
    httpc_fd_zero(&rd);
    int any = 0;
    for (int i = 0; i < kSessions; ++i) {
        Session *s = g_slots[i];
        if (s == nullptr) continue;
        httpc_mutex_lock(&g_session_mutex[i], 1, HTTPC_WAIT_FOREVER);
        if (s->pending && s->fd >= 0) {
            httpc_fd_set(s->fd, &rd);
            ++any;
        }
        httpc_mutex_unlock(&g_session_mutex[i], 1);
    }
    if (any > 0 && httpc_select(&rd, nullptr, nullptr, kSelectMs) > 0) {
        for (int i = 0; i < kSessions; ++i) {
            Session *s = g_slots[i];
            if (s == nullptr) continue;
            httpc_mutex_lock(&g_session_mutex[i], 1, HTTPC_WAIT_FOREVER);
            // The session lock was released during the select, so the state is tested again.
            if (s->pending && s->fd >= 0 && httpc_fd_isset(s->fd, &rd) > 0) read_session(s);
            httpc_mutex_unlock(&g_session_mutex[i], 1);
        }
    }
    const uint64_t now = httpc_time_ms();
    if (now - *last_check >= kTimeoutCheckMs) {
        *last_check = now;
        check_timeouts();
    }
    bool pending = false;
    for (Session *s : g_slots) pending = pending || (s != nullptr && s->pending);
    httpc_mutex_unlock(&g_client_mutex, 1);
    return pending;
}

}  // namespace

void deliver(void *ctx, int32_t state, const zvapi_Net_HTTPc_Response_t *r) {
    Session *s = static_cast<Session *>(ctx);
    // The response record lives on the parser's stack, so the callback must not keep its address.
    s->cb(s->arg, state, const_cast<zvapi_Net_HTTPc_Response_t *>(r));
}

void response_thread(void *) {
    uint64_t last_check = httpc_time_ms();
    while (g_client.started) {
        httpc_signal_wait(&g_client.signal, kWakeBit);
        // Cleared before the cycles rather than after them, so this thread does not erase a wake
        // raised while they run.
        httpc_signal_clear(&g_client.signal, kWakeBit);
        while (g_client.started && cycle(&last_check)) httpc_delay_ms(kCycleMs);
    }
    MSG_LOG(MSG_LVL_HIGH, "HTTP response thread terminating - HTTP client stopped");
    g_client.thread_running = false;
}

}  // namespace http_client
