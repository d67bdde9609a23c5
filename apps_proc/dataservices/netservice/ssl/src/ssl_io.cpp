// Record I/O: the handshake and decryption run in the stack's receive
// path under net lock 4; decrypted bytes go into the socket's own receive
// queue, so reading a TLS connection is a socket receive. Ciphertext the
// reader has no room for yet stays with the engine and counts against the
// TCP window, so a slow reader closes the window instead of losing data.
#include <string.h>

#include <vector>

#include "socket.h"
#include "ssl_internal.h"
#include "time_of_day.h"
#include "tcp.h"

namespace net_ssl {
namespace {

constexpr uint32_t kBitDone = 0x2, kBitProgress = 0x4;   // the connection event's two bits
constexpr uint32_t kMaxPlain = 16384;

struct StackLock {
    StackLock() { net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER); }
    ~StackLock() { net_resource_unlock(NET_LOCK_STACK); }
    StackLock(const StackLock &) = delete;
    StackLock &operator=(const StackLock &) = delete;
};

// Decrypted bytes pass through here on their way into the socket (lock 4).
uint8_t g_plain[kMaxPlain];

bool is_status(int32_t r) { return r <= SSL_CONNECTED && r >= SSL_CERT_UNTRUSTED; }

void wake(SslCon *c, uint32_t bits) { osport_event_set(&c->ev, bits); }

int32_t fail(SslCon *c, int32_t r) {
    c->last = r;
    c->finished = true;
    return r;
}

// A fatal alert of ours, sent at once.
void send_fatal(SslCon *c, int desc) {
    if (zv_tls::con_alert(c->eng, 2, desc) == 0) ssl_flush(c);
}

}  // namespace

int32_t ssl_flush(SslCon *c) {
    std::vector<uint8_t> unit;
    while (size_t n = zv_tls::con_output_next(c->eng)) {
        unit.resize(n);
        zv_tls::con_output_take(c->eng, unit.data(), n);
        if (c->so == nullptr || so_valid(c->so) != 0) return SSL_SOCKET_CLOSED;
        int32_t len = int32_t(n);
        const int rc = so_send(c->so, nullptr, 0, unit.data(), &len, SO_MSG_DONTWAIT);
        // a stream send leaves what it could not take in len; a datagram 0
        if (rc != 0 || len != 0) return SSL_SOCKET_CLOSED;
    }
    return 0;
}

// Moves decrypted bytes that waited for packet buffers into the socket;
// true when none wait any more.
bool drain_plain(SslCon *c) {
    if (c->plain.empty()) return true;
    const uint32_t k = so_stream_deliver(c->so, c->plain.data(), uint32_t(c->plain.size()));
    c->plain.erase(c->plain.begin(), c->plain.begin() + k);
    return c->plain.empty();
}

int32_t ssl_handshake(SslCon *c) {
    if (c->finished) return c->last;
    bool warned = false;   // a warning alert came: the result tells, processing goes on
    for (;;) {
        const bool up = zv_tls::con_handshake_done(c->eng);
        size_t cap = 0;
        if (up) {
            if (c->so == nullptr) return c->last;
            if (!drain_plain(c)) return 0;   // the pool refills as the reader reads
            cap = c->protocol == SSL_TLS_PROTOCOL ? so_stream_space(c->so) : kMaxPlain;
            if (cap > kMaxPlain) cap = kMaxPlain;
            if (cap == 0) return 0;   // the reader makes room first
        }
        int level = 0, desc = 0;
        size_t n = cap;
        const zv_tls::Step s = zv_tls::con_process(c->eng, g_plain, &n, &level, &desc);
        if (ssl_flush(c) != 0) return fail(c, SSL_SOCKET_CLOSED);
        switch (s) {
        case zv_tls::Step::kAppData: {
            if (c->protocol == SSL_DTLS_PROTOCOL) {
                // each record's plaintext is a datagram of the socket
                netbuf *d = pk_from_data(g_plain, uint32_t(n), 0);
                if (d != nullptr && uint64_t(c->so->rcv.cc) + n < c->so->rcv.hiwat &&
                    sb_append_datagram(&c->so->rcv, c->from, c->from_len, d)) {
                    sb_wakeup(c->so, &c->so->rcv);
                } else if (d != nullptr) {
                    pk_free(d);
                }
                continue;
            }
            const uint32_t k = so_stream_deliver(c->so, g_plain, uint32_t(n));
            // the queue had room but the pool had no buffers: the rest waits
            if (k < n) c->plain.insert(c->plain.end(), g_plain + k, g_plain + n);
            continue;
        }
        case zv_tls::Step::kWantMore:
            if (!up) return SSL_MORE_DATA;
            return warned ? SSL_ALERT_RECEIVED : 0;
        case zv_tls::Step::kHandshakeDone: {
            MSG_LOG(MSG_LVL_LOW, "SSL_handshake: sslHS done ");
            int32_t r = SSL_CONNECTED;
            const bool client = c->obj->role == SSL_CLIENT_ROLE;
            // a server that did not answer the fragment length asked for sends whole records
            if (client && !c->neg_off && !zv_tls::con_mfl_answered(c->eng) && c->max_frag_len != 16384) {
                c->max_frag_len = 16384;
                ssl_fit_receive_buffer(c);
            }
            if (client && zv_tls::con_resumed(c->eng)) {
                // a resumed handshake carries no certificate: the first one's verdict stands
                if (c->cert_status != 0) r = c->cert_status;
            } else if (client) {
                if (!c->obj->has_psk) {
                    r = ssl_cert_verify(c);
                    c->cert_status = r;
                }
                ssl_session_save(c, c->obj->has_psk ? 0 : r);
                if (r != SSL_CONNECTED && c->verify.send_alert) {
                    TlsEngineCon_deleteSession(c);
                    return fail(c, r);
                }
            }
            c->last = r;
            // what came with the last flight is decoded on the next turn
            if (zv_tls::con_input_pending(c->eng) == 0) return r;
            const int32_t more = ssl_handshake(c);
            return more == 0 ? r : more;
        }
        case zv_tls::Step::kAlertSent:
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL: Sent alert, level %d, description %d\n", level, desc);
            if (level == 2) TlsEngineCon_deleteSession(c);
            return fail(c, SSL_CONNECTION_FINISHED);
        case zv_tls::Step::kAlertRecv:
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL: Recv alert, level %d, description %d\n", level, desc);
            if (level == 1) {
                warned = true;
                if (zv_tls::con_handshake_done(c->eng)) c->last = SSL_ALERT_RECEIVED;
                continue;
            }
            return fail(c, SSL_CONNECTION_FINISHED);
        case zv_tls::Step::kCloseNotify:
            MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL: Recv alert, level %d, description %d\n", 1, 0);
            if (zv_tls::con_alert(c->eng, 1, 0) == 0) ssl_flush(c);
            return fail(c, SSL_CONNECTION_FINISHED);
        case zv_tls::Step::kCertError:
            MSG_LOG(MSG_LVL_ERROR, "SSL: Certificate error\n");
            return fail(c, SSL_CERT_ERROR);
        case zv_tls::Step::kNoMemory:
            MSG_LOG(MSG_LVL_ERROR, "SSL: Mem alloc error\n");
            send_fatal(c, 80);
            return fail(c, -3);
        case zv_tls::Step::kError:
            MSG_LOG(MSG_LVL_ERROR, "SSL: Internal failure\n");
            send_fatal(c, 80);
            return fail(c, SSL_INTERNAL_FAILURE);
        }
    }
}

// A server's peer may have sent its hello before the socket was bound to
// the connection: those bytes wait in the socket's queue as plain data and
// go to the engine first, at the bind, before anything that comes later
// (DTLS: each datagram with its sender, as the receive hook takes it).
int32_t ssl_take_early_bytes(SslCon *c) {
    if (c->obj->role != SSL_SERVER_ROLE) return 0;
    static uint8_t early[2048];   // lock 4 held
    if (c->protocol == SSL_DTLS_PROTOCOL) {
        while (c->so->rcv.cc > 0) {
            uint8_t from[sizeof c->from] = {};
            uint32_t from_len = sizeof from;
            int32_t n = sizeof early;
            if (sorecv(c->so, from, &from_len, early, &n, SO_MSG_DONTWAIT) != 0) break;
            if (n <= 0 || from_len == 0 || from_len > sizeof from) continue;   // no handshake in it
            memcpy(c->from, from, from_len);
            c->from_len = from_len;
            zv_tls::con_set_peer_id(c->eng, c->from, c->from_len);
            if (zv_tls::con_input(c->eng, early, size_t(n)) != 0) return -1;
        }
        return 0;
    }
    while (c->so->rcv.cc > 0) {
        int32_t n = sizeof early;
        if (sorecv(c->so, nullptr, nullptr, early, &n, SO_MSG_DONTWAIT) != 0 || n <= 0) break;
        if (zv_tls::con_input(c->eng, early, size_t(n)) != 0) return -1;
    }
    return 0;
}

// ---- waiting for the handshake --------------------------------------------------------------
namespace {

uint64_t now_ms() {
    uint64_t ms = 0;
    time_get_uptime_ms(&ms);
    return ms;
}

// How long a handshake with a silent peer lasts: waits from the first,
// each twice the last (at most a minute), until one reaches the time-out.
uint64_t silent_span_ms(uint32_t first, uint32_t timeout_ms) {
    uint64_t span = 0;
    uint32_t wait = first > 0 ? first : 1000;
    for (;;) {
        span += wait;
        if (wait >= timeout_ms) return span;
        wait = wait >= 30000 ? 60000 : wait * 2;
    }
}

// Waits on the connection's event; the bits that came, 0 on time-out, -1
// when another thread already waits.
int64_t wait_event(SslCon *c, uint32_t ms) {
    {
        StackLock l;
        if (c->waiting) return -1;
        c->waiting = true;
    }
    int64_t counts = int64_t(ms) * 19200;
    if (counts < 1) counts = 1;
    const uint32_t bits = osport_event_wait_bits(&c->ev, kBitDone | kBitProgress, counts);
    StackLock l;
    c->waiting = false;
    return bits;
}

int32_t start(SslCon *c) {
    StackLock l;
    if (zv_tls::con_handshake_done(c->eng) && !c->finished) return c->last;
    if (c->so == nullptr) return -1;
    return ssl_handshake(c);
}

int32_t handshake(zvapi_Net_SSL_Con_Hdl_t con) {
    SslCon *c = con_find(con);
    if (c == nullptr) return -2;
    if (zv_tls::con_handshake_done(c->eng) && is_status(c->last)) return c->last;
    const int32_t first = start(c);
    if (first != SSL_MORE_DATA) {
        if (first == SSL_CONNECTED) c->frag_size = 0;
        return first;
    }
    if (c->protocol == SSL_TLS_PROTOCOL) {
        const int64_t bits = wait_event(c, c->hs_timeout_ms);
        if (bits < 0) return -1;
        if ((bits & kBitDone) == 0) {
            StackLock l;
            if (!zv_tls::con_handshake_done(c->eng)) return SSL_HANDSHAKE_TIMEOUT;
        }
        return c->last;
    }
    // A peer that answers some flights but never finishes (a wrong key
    // makes a server drop the client's last flight and send its own again)
    // gets no more time than a silent one: the doubling waits up to the
    // time-out, summed (and a second, so that a silent peer's handshake
    // ends by its last wait, as it always has).
    const uint64_t deadline =
        now_ms() + silent_span_ms(zv_tls::con_dtls_interval_ms(c->eng), c->hs_timeout_ms) + 1000;
    for (;;) {
        const uint64_t now = now_ms();
        if (now >= deadline) {
            MSG_LOG_SPRINTF(MSG_LVL_HIGH, "DTLS handshake: not done within %u ms, given up",
                            unsigned(silent_span_ms(1000, c->hs_timeout_ms)));
            return SSL_HANDSHAKE_TIMEOUT;
        }
        const uint32_t interval = zv_tls::con_dtls_interval_ms(c->eng);
        const uint64_t left = deadline - now;
        const int64_t bits = wait_event(c, left < interval ? uint32_t(left) : interval);
        if (bits < 0) return -1;
        if (bits & kBitDone) return c->last;
        if (bits & kBitProgress) continue;
        if (now_ms() >= deadline) continue;
        if (interval >= c->hs_timeout_ms) {
            MSG_LOG_SPRINTF(MSG_LVL_HIGH, "DTLS handshake: no answer after a wait of %u ms, given up",
                            unsigned(interval));
            return SSL_HANDSHAKE_TIMEOUT;
        }
        MSG_LOG_SPRINTF(MSG_LVL_HIGH, "DTLS handshake: no answer after a wait of %u ms, flight sent again",
                        unsigned(interval));
        StackLock l;
        const int32_t r = ssl_handshake(c);
        if (r != SSL_MORE_DATA) return r;
    }
}

}  // namespace

int SSL_connect(zvapi_Net_SSL_Con_Hdl_t con) {
    SslCon *c = con_find(con);
    if (c == nullptr) return -2;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL_connect, session lifetime=%d", int(c->lifetime));
    if (c->obj->role == SSL_CLIENT_ROLE && !zv_tls::con_handshake_done(c->eng) && c->last == 0) ssl_session_load(c);
    return handshake(con);
}

int SSL_accept(zvapi_Net_SSL_Con_Hdl_t con) { return handshake(con); }

int SSL_read(zvapi_Net_SSL_Con_Hdl_t con, void *buf, int32_t len) {
    SslCon *c = con_find(con);
    if (c == nullptr || buf == nullptr || len < 1) return -2;
    int32_t fd;
    {
        StackLock l;
        if (c->so == nullptr) return -1;
        // once finished and drained, the connection answers its result
        if (c->finished && c->so->rcv.cc == 0) return c->last;
        if (!c->plain.empty()) ssl_handshake(c);
        fd = c->fd;
    }
    return zvapi_recv(fd, buf, len, 0);
}

int SSL_write(zvapi_Net_SSL_Con_Hdl_t con, const void *buf, int32_t len) {
    SslCon *c = con_find(con);
    if (c == nullptr || buf == nullptr || len <= 0) return -2;
    const auto *p = static_cast<const uint8_t *>(buf);
    int32_t done = 0;
    std::vector<uint8_t> rec;
    while (done < len) {
        int32_t fd;
        {
            StackLock l;
            if (c->so == nullptr) return -1;
            if (c->finished) return c->last;
            if (c->frag_size == 0) {
                if (c->protocol == SSL_TLS_PROTOCOL) {
                    const int over = zv_tls::con_record_overhead(c->eng);
                    const uint32_t room = 1460u > uint32_t(over) ? 1460u - uint32_t(over) : 512u;
                    c->frag_size = uint16_t(c->max_frag_len < room ? c->max_frag_len : room);
                } else {
                    c->frag_size = ssl_protocol_frag(c);
                }
            }
            const int32_t frag = len - done < c->frag_size ? len - done : c->frag_size;
            if (zv_tls::con_encrypt(c->eng, p + done, size_t(frag)) != 0) return SSL_INTERNAL_FAILURE;
            const size_t n = zv_tls::con_output_len(c->eng);
            MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL Write: pkt_len:%d frag_len:%d buf_len:%d\n", int(n), int(frag), int(len));
            rec.resize(n);
            size_t off = 0;
            while (size_t k = zv_tls::con_output_next(c->eng)) off += zv_tls::con_output_take(c->eng, rec.data() + off, k);
            rec.resize(off);
            done += frag;
            fd = c->fd;
        }
        // the send may wait for room, so it runs without the stack lock
        size_t sent = 0;
        while (sent < rec.size()) {
            const int32_t k = zvapi_send(fd, rec.data() + sent, int32_t(rec.size() - sent), 0);
            if (k <= 0) return SSL_SOCKET_CLOSED;
            sent += size_t(k);
        }
    }
    return len;
}

int SSL_send_alert(zvapi_Net_SSL_Con_Hdl_t con, int level, int desc) {
    SslCon *c = con_find(con);
    if (c == nullptr) return -2;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL: SSL_send_alert level %d desc %d\n", level, desc);
    StackLock l;
    if (zv_tls::con_alert(c->eng, level, desc) != 0) return -1;
    const int32_t r = ssl_flush(c);
    if (level == 2 || (desc == 0 && !zv_tls::con_handshake_done(c->eng))) TlsEngineCon_deleteSession(c);
    if (level == 2) fail(c, SSL_CONNECTION_FINISHED);
    return r;
}

int SSL_shutdown(zvapi_Net_SSL_Con_Hdl_t con) {
    SslCon *c = con_find(con);
    if (c == nullptr) return -2;
    {
        StackLock l;
        MSG_LOG(MSG_LVL_LOW, "sslShut\n");
        if (c->no_close_notify) {
            MSG_LOG(MSG_LVL_LOW, "Close-Notify is disabled in the connection");
        } else if (!c->finished && c->last != SSL_SOCKET_CLOSED && c->so != nullptr) {
            if (zv_tls::con_alert(c->eng, 1, 0) == 0) ssl_flush(c);
        }
        if (c->so != nullptr) c->so->ssl_con = nullptr;
        c->so = nullptr;
    }
    // A receive path may still be inside, its send having let the stack
    // lock go; unbound, it finds the socket gone and leaves.
    for (;;) {
        {
            StackLock l;
            if (c->inputs == 0) break;
        }
        osport_sleep_ms(1);
    }
    con_release(c);
    return 0;
}

}  // namespace net_ssl

// ---- socket hooks ------------------------------------------------------------------------------
using net_ssl::SslCon;

namespace {

// Counts a receive path in the connection while it works on it (entered
// and left under the stack lock).
struct InputScope {
    SslCon *c;
    explicit InputScope(SslCon *con) : c(con) { ++c->inputs; }
    ~InputScope() { --c->inputs; }
    InputScope(const InputScope &) = delete;
    InputScope &operator=(const InputScope &) = delete;
};

}  // namespace

extern "C" uint32_t ssl_sock_rx_input(socket *so, const uint8_t *data, uint32_t len) {
    auto *c = static_cast<SslCon *>(so->ssl_con);
    if (c == nullptr) return so_stream_deliver(so, data, len);
    if (c->finished) return len;   // a finished connection takes and drops
    const InputScope inside(c);
    // what the engine holds is bounded by the window the stack advertised
    if (zv_tls::con_input(c->eng, data, len) != 0) return 0;
    const bool was_up = zv_tls::con_handshake_done(c->eng);
    const int32_t r = net_ssl::ssl_handshake(c);
    if (r == net_ssl::SSL_MORE_DATA || r == 0 || r == net_ssl::SSL_ALERT_RECEIVED) {
        if (!was_up && c->protocol == net_ssl::SSL_DTLS_PROTOCOL) net_ssl::wake(c, net_ssl::kBitProgress);
        return len;
    }
    if (!was_up && zv_tls::con_handshake_done(c->eng) && net_ssl::is_status(r)) {
        net_ssl::wake(c, net_ssl::kBitDone);
        return len;
    }
    so->error = SOE_CONNABORTED;
    so_wakeup(so);
    sb_wakeup(so, &so->rcv);
    net_ssl::wake(c, net_ssl::kBitDone);
    return len;
}

extern "C" int ssl_udp_input(socket *so, netbuf *pkt, const void *sender) {
    auto *c = static_cast<SslCon *>(so->ssl_con);
    if (c == nullptr) return 1;
    const uint32_t n = pkt->total_len;
    std::vector<uint8_t> bytes(n);
    const bool ok = n > 0 && pkt_chain_read_at(pkt, 0, bytes.data(), int32_t(n)) == int32_t(n);
    pk_free(pkt);
    if (!ok || c->finished) return 0;
    const InputScope inside(c);
    const auto *sa = static_cast<const so_sockaddr_in *>(sender);
    c->from_len = sa->family == SO_AF_INET6 ? 28u : 16u;
    memcpy(c->from, sender, c->from_len);
    // a server's cookie binds the handshake to the address the hello came from
    if (c->obj->role == net_ssl::SSL_SERVER_ROLE) zv_tls::con_set_peer_id(c->eng, c->from, c->from_len);
    if (zv_tls::con_input(c->eng, bytes.data(), n) != 0) return 0;
    const bool was_up = zv_tls::con_handshake_done(c->eng);
    const int32_t r = net_ssl::ssl_handshake(c);
    if (r == net_ssl::SSL_MORE_DATA || r == 0 || r == net_ssl::SSL_ALERT_RECEIVED) {
        if (!was_up) net_ssl::wake(c, net_ssl::kBitProgress);
        return 0;
    }
    if (!was_up && zv_tls::con_handshake_done(c->eng) && net_ssl::is_status(r)) {
        net_ssl::wake(c, net_ssl::kBitDone);
        return 0;
    }
    // a failed connection: the socket neither sends nor receives any more
    so->state |= SS_CANTSENDMORE | SS_CANTRCVMORE;
    so->error = SOE_CONNABORTED;
    sb_wakeup(so, &so->rcv);
    net_ssl::wake(c, net_ssl::kBitDone);
    return 0;
}

extern "C" int ssl_raw_input(netbuf *pkt, void *owner) {
    auto *so = static_cast<socket *>(owner);
    {
        net_ssl::StackLock lock;
        if (so_valid(so) == 0 && so->ssl_con != nullptr) {
            static const so_sockaddr_in kNoSender{SO_AF_INET, 0, 0, {}};   // non-IP data comes from no address
            return ssl_udp_input(so, pkt, &kNoSender);
        }
    }
    return nonip_soinput(pkt, so);
}

extern "C" uint32_t ssl_sock_recv_space(socket *so) {
    const uint32_t space = so_stream_space(so);
    auto *c = static_cast<SslCon *>(so->ssl_con);
    if (c == nullptr) return space;
    const size_t held = zv_tls::con_input_pending(c->eng) + c->plain.size();
    return space > held ? uint32_t(space - held) : 0;
}

extern "C" void ssl_sock_read_done(socket *so) {
    auto *c = static_cast<SslCon *>(so->ssl_con);
    if (c == nullptr || c->finished || !zv_tls::con_handshake_done(c->eng)) return;
    net_ssl::ssl_handshake(c);
}

extern "C" void ssl_sock_close_hook(socket *so) {
    auto *c = static_cast<SslCon *>(so->ssl_con);
    if (c == nullptr) return;
    so->ssl_con = nullptr;
    c->so = nullptr;
    if (!c->finished) net_ssl::fail(c, net_ssl::SSL_SOCKET_CLOSED);
    net_ssl::wake(c, net_ssl::kBitDone);
}
