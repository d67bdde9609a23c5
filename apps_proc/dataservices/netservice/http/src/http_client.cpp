// http_client_req: the HTTP client's request side; the client, its four session
// slots, configuration, connecting (directly, through a proxy, over TLS) and
// requests sent in paced chunks.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "http_internal.h"
#include "net_port.h"
#include "net_text.h"
#include "ssl_tzcrypto_services.h"

using namespace net_ssl;

namespace http_client {

// Keeps the client's sessions in a fixed set of slots and takes each from connecting to a sent
// request. Callers hold a random handle, which Held turns into a locked session for the length of
// one call. The client is started first; then a session is made, configured, connected and given
// its header fields and body before the request goes out. A sent request is marked pending and the
// response thread is woken through the client's signal. Where both kinds of mutex are held at
// once, the client mutex is taken before the session mutex.
Client g_client;
// Guards the slot table and the start of the client. It is held for a lookup, but not while a
// session connects or sends.
zvrt_mutex g_client_mutex;
// One mutex for each slot rather than in the session itself, so a caller can still be waiting on
// it while the session is taken out of the slot and deleted.
zvrt_mutex g_session_mutex[kSessions];
Session *g_slots[kSessions];

namespace {

// Lower limit for a session's timeout in New_Session; 0 is accepted as well and skips this check.
constexpr uint32_t kMinTimeoutMs = 3000;
constexpr const char *kDefaultDnsIface = "rmnet_data0";

// Set once the mutexes exist. The entry points test it directly or through Held before locking, so
// a call made before the first start fails instead of using a mutex that was not set up.
bool g_mutexes_ready = false;

// Runs its body once. Stop leaves the mutexes in place, so a later start finds them ready and must
// not initialise them again.
void mutexes_init() {
    if (g_mutexes_ready) return;
    httpc_mutex_init(&g_client_mutex);
    for (zvrt_mutex &m : g_session_mutex) httpc_mutex_init(&m);
    g_mutexes_ready = true;
}

// A session found under the client mutex and held under its own mutex for
// the life of this record.
class Held {
public:
    // Looks the handle up under the client mutex, then lets that mutex go before waiting for the
    // session's own. A connect may hold a session for seconds, and waiting here with the client
    // mutex held would block lookups for the other sessions too. The price is a gap between the
    // two locks, so the slot is checked once more after the second one.
    explicit Held(zvapi_Net_HTTPc_Handle_t h) {
        if (h == 0 || !g_mutexes_ready) return;
        httpc_mutex_lock(&g_client_mutex, 1, HTTPC_WAIT_FOREVER);
        for (int i = 0; i < kSessions; ++i)
            if (g_slots[i] != nullptr && g_slots[i]->handle == h) idx_ = i;
        httpc_mutex_unlock(&g_client_mutex, 1);
        if (idx_ < 0) return;
        httpc_mutex_lock(&g_session_mutex[idx_], 1, HTTPC_WAIT_FOREVER);
        // the slot may have been freed or reused while we waited
        if (g_slots[idx_] != nullptr && g_slots[idx_]->handle == h) s_ = g_slots[idx_];
    }
    // Goes by the index and not by the session pointer: when the slot changed during the wait,
    // get() answers null although the slot's mutex was taken and has to be released.
    ~Held() {
        if (idx_ >= 0) httpc_mutex_unlock(&g_session_mutex[idx_], 1);
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    Session *get() const { return s_; }
    // -7 for an unknown handle, -2 for a slot that changed meanwhile
    int32_t why() const { return idx_ < 0 ? HTTPC_ERR_INVAL : HTTPC_ERR_STALE; }

private:
    int idx_ = -1;
    Session *s_ = nullptr;
};

// Draws random handles until one is neither 0, which means no session, nor in use. The caller must
// hold the client mutex until the handle is stored in its slot, or two sessions could draw the
// same one. A failing random source gives 0, which New_Session treats as a failed creation.
uint32_t draw_handle() {
    for (;;) {
        uint32_t h = 0;
        if (ssl_tz_get_prng_data(sizeof h, reinterpret_cast<uint8_t *>(&h)) != 0) return 0;
        if (h == 0) continue;
        bool taken = false;
        for (Session *s : g_slots) taken = taken || (s != nullptr && s->handle == h);
        if (!taken) return h;
    }
}

void touch(Session *s) { s->last_ms = httpc_time_ms(); }

// Frees the copied option values and their array, then clears pointer and count, so a second call
// or a later connect finds no options.
void free_sock_opts(Session *s) {
    for (uint32_t i = 0; i < s->cfg.sock_opt_count && s->cfg.sock_opts; ++i) free(s->cfg.sock_opts[i].value);
    free(s->cfg.sock_opts);
    s->cfg.sock_opts = nullptr;
    s->cfg.sock_opt_count = 0;
}

// Zero means "not set", so a caller cannot ask for zero retries or no pause: a retry count of 0
// becomes 10. send_all relies on a chunk size above 0, because a chunk of 0 bytes would make no
// progress.
void set_defaults(zvapi_Net_HTTPc_Config_t *c) {
    if (c->send_chunk == 0) c->send_chunk = 2000;
    if (c->send_chunk_delay_ms == 0) c->send_chunk_delay_ms = 400;
    if (c->send_chunk_retries == 0) c->send_chunk_retries = 10;
    if (c->connect_poll_count == 0) c->connect_poll_count = 15;
    if (c->connect_poll_interval_ms == 0) c->connect_poll_interval_ms = 500;
}

// Releases memory only. The TLS connection and the socket must have been closed through disconnect
// before, and the session must be out of its slot. It also serves a half-built session in
// New_Session, where members not yet allocated are null and free ignores them.
void free_session(Session *s) {
    free(s->body);
    free(s->hdr);
    free(s->rxbuf);
    free(s->ssl_cfg);
    free(s->ssl_sni);
    free_sock_opts(s);
    delete s;
}

void reset(Session *s) {
    // With FL_RECONNECT set, the server name and port outlive the reset, so that the next request
    // can connect again without a new connect call. The flag itself stays set as well, and
    // zvapi_Net_HTTPc_Request clears it when it uses it.
    if (!(s->flags & FL_RECONNECT)) {
        s->flags = 0;
        s->server[0] = 0;
        s->port = 0;
        s->v6_literal = false;
    }
    s->family = 0;
    memset(&s->server_addr, 0, sizeof s->server_addr);
    s->cmd = 0;
    s->pending = false;
    s->via_proxy = s->secure_proxy = false;
    s->abort = false;
    // A body or header fields prepared before a disconnect are lost here and must be set again.
    // The binding address, the DNS interface and the stored configuration are left alone and serve
    // the next connection.
    if (s->body) memset(s->body, 0, s->body_size);
    s->body_len = 0;
    if (s->hdr) memset(s->hdr, 0, s->hdr_size);
    s->hdr_len = 0;
    httpc_rx_reset(&s->rx);
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] is reset\n", int(s->index));
}

// The connection's state under the stack's lock: 0 connected, 22 still
// connecting, or the error that ended the attempt.
int32_t connect_error(int32_t fd) {
    // The lock keeps the socket's state and error from changing between the tests below. A socket
    // that is neither connected nor marked with an error counts as still connecting, so the caller
    // goes on polling.
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    socket *so = sock_desc_to_socket(fd);
    int32_t e;
    if (so == nullptr)
        e = SOE_NOTSOCK;
    else if (so->state & SS_ISCONNECTED)
        e = 0;
    else if (so->error != 0 && so_error_map(so->error) != SOE_INPROGRESS)
        e = so_error_map(so->error);
    else
        e = SOE_INPROGRESS;
    net_resource_unlock(NET_LOCK_STACK);
    return e;
}

// Fills family and server_addr from the server text. Literal addresses are tried first and need no
// DNS; anything else goes to the resolver. A port of 0 becomes 80, also for a TLS session. The
// ip46addr types used here are 2 for IPv4 and 3 for IPv6.
int32_t resolve(Session *s) {
    if (s->port == 0) s->port = 80;
    ip46addr a{};
    uint8_t six[16];
    uint32_t four;
    // This inet_pton answers 0 for success, unlike the POSIX call, which answers 1.
    if (ipstack::inet_pton(SO_AF_INET, s->server, &four) == 0) {
        s->family = SO_AF_INET;
        a.type = 2;
        a.a.addr4 = four;
    } else if (ipstack::inet_pton(SO_AF_INET6, s->server, six) == 0) {
        s->family = SO_AF_INET6;
        s->v6_literal = true;
        a.type = 3;
        memcpy(a.a.addr6, six, 16);
    }
    if (a.type != 0) {
        // A socket bound to an address of one family cannot connect to the other, so a mismatch is
        // refused here, before a socket is created.
        if (s->bind_type != 0 && s->bind_type != a.type) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR,
                            "HTTP session[%d] - configured address type[%d] mismatch binding address IP type[%d]\n",
                            int(s->index), int(a.type), int(s->bind_type));
            return HTTPC_ERR_INVAL;
        }
        s->server_addr = a;
        return 0;
    }
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - Host name : %s\n", int(s->index), s->server);
    // The configured address type decides the lookup, and the binding address's type stands in
    // when none is configured. If both are given they must agree. With neither, want is 0 and both
    // families are tried.
    uint16_t want = s->cfg.addr_type ? s->cfg.addr_type : s->bind_type;
    if (s->cfg.addr_type && s->bind_type && s->cfg.addr_type != s->bind_type) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - host address type [%d] mismatch binding address IP type[%d]\n",
                        int(s->index), int(s->cfg.addr_type), int(s->bind_type));
        return HTTPC_ERR_INVAL;
    }
    const char *iface = s->dns_iface[0] ? s->dns_iface : kDefaultDnsIface;
    int rc = -1;
    // IPv4 comes first, and IPv6 is asked only when that lookup failed or was not wanted. The
    // record is cleared before each try, so nothing from a failed lookup stays in it.
    for (uint16_t t : {uint16_t(2), uint16_t(3)}) {
        if (want != 0 && want != t) continue;
        a = ip46addr{};
        a.type = t;
        rc = zvapi_Net_DNSc_Reshost_on_iface(s->server, &a, iface);
        if (rc == 0) break;
    }
    if (rc != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - resolving host name failed[%d]\n", int(s->index), rc);
        return HTTPC_ERR_CONN;
    }
    s->family = a.type == 2 ? SO_AF_INET : SO_AF_INET6;
    s->server_addr = a;
    return 0;
}

// Takes a session from a server name to a connected TCP socket: resolve, create, set options,
// bind, connect, poll. The address must be resolved first, because its family decides the kind of
// socket. On an error the socket may still be open; the callers close it by calling disconnect.
int32_t socket_connect(Session *s) {
    int32_t rc = resolve(s);
    if (rc != 0) return rc;
    if (s->fd < 0) {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - invalid socket desriptor (creating one)\n", int(s->index));
        s->fd = zvapi_socket(s->family, SOCK_STREAM_T, 0);
        if (s->fd < 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - creating socket failed[%d]\n", int(s->index), s->fd);
            s->fd = -1;
            return HTTPC_ERR_SOCKET;
        }
    }
    // The caller's options go in before the bind and the connect, so those that matter for either
    // take effect. The first refused option ends the attempt with the code that setsockopt gave.
    for (uint32_t i = 0; i < s->cfg.sock_opt_count; ++i) {
        const zvapi_Net_HTTPc_Sock_Opt_t &o = s->cfg.sock_opts[i];
        rc = zvapi_setsockopt(s->fd, o.level, o.option, o.value, int32_t(o.length));
        if (rc != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - setting socket option[%d] failed with error[%d]\n",
                            int(s->index), o.option, zvapi_errno(s->fd));
            return rc;
        }
    }
    // As the log text below says, this makes the socket non-blocking. The polling further down
    // depends on it, since connect then returns before the handshake is finished.
    const int32_t one = 1;
    rc = zvapi_setsockopt(s->fd, -1, 4118, &one, sizeof one);
    if (rc != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - setting non-blocking socket option failed with error[%d]\n",
                        int(s->index), zvapi_errno(s->fd));
        return rc;
    }
    if (s->bind_type != 0) {
        // The port in these records stays 0, so the session chooses a local address but no fixed
        // local port.
        so_sockaddr_in6 b6{};
        so_sockaddr_in b4{};
        const void *b = &b4;
        int32_t blen = sizeof b4;
        if (s->bind_type == 2) {
            b4.family = SO_AF_INET;
            b4.addr = s->bind_addr.a.addr4;
        } else {
            b6.family = SO_AF_INET6;
            memcpy(b6.addr, s->bind_addr.a.addr6, 16);
            b = &b6;
            blen = sizeof b6;
        }
        rc = zvapi_bind(s->fd, b, blen);
        if (rc != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR,
                            "HTTP session[%d] - binding to a specific interface failed with error[%d], zvapi_errno[%d]\n",
                            int(s->index), rc, zvapi_errno(s->fd));
            return rc;
        }
    }
    so_sockaddr_in6 t6{};
    so_sockaddr_in t4{};
    const void *to = &t4;
    int32_t tolen = sizeof t4;
    // Swaps the two bytes into network order: port 443 is 0x01BB and becomes 0xBB01.
    const uint16_t nport = uint16_t((s->port >> 8) | (s->port << 8));
    if (s->family == SO_AF_INET) {
        t4.family = SO_AF_INET;
        t4.port = nport;
        t4.addr = s->server_addr.a.addr4;
    } else {
        t6.family = SO_AF_INET6;
        t6.port = nport;
        memcpy(t6.addr, s->server_addr.a.addr6, 16);
        to = &t6;
        tolen = sizeof t6;
    }
    if (zvapi_connect(s->fd, to, tolen) == 0) return 0;
    int32_t err = SOE_INPROGRESS;
    // Waits before each look at the socket. With the defaults this is 15 x 500 ms, so an attempt
    // is given up after 7.5 seconds. The session's mutex stays held throughout, and other calls
    // for the same handle wait as long. An error other than "in progress" ends the loop early.
    for (uint32_t i = 0; i < s->cfg.connect_poll_count; ++i) {
        httpc_delay_ms(s->cfg.connect_poll_interval_ms);
        err = connect_error(s->fd);
        if (err != SOE_INPROGRESS) break;
    }
    if (err == 0) return 0;
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - connection request failed with sock_err[%d]\n", int(s->index),
                    err);
    return HTTPC_ERR_CONN;
}

// Puts TLS on the socket that is already connected, directly to the server or through a proxy. A
// session that has a TLS connection is left as it is and counts as success.
int32_t tls_connect(Session *s) {
    if (s->ssl_con != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - already connected to SSL server\n", int(s->index));
        return 0;
    }
    uint32_t con = 0;
    if (httpc_ssl_con_new(s->ssl_obj, s->fd, &con) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - creating SSL connection failed[%d]\n", int(s->index), -1);
        return HTTPC_ERR_TLS;
    }
    // The stored configuration has to be applied before the handshake that SSL_connect starts.
    // Without one, the connection keeps what the SSL object gave it.
    if (s->ssl_cfg != nullptr && SSL_configure(con, s->ssl_cfg) < 0) {
        SSL_shutdown(con);
        return HTTPC_ERR_TLS_CFG;
    }
    const int rc = SSL_connect(con);
    if (rc != SSL_CONNECTED) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - connecting to SSL server failed[%d]\n", int(s->index), rc);
        SSL_shutdown(con);
        return HTTPC_ERR_TLS;
    }
    // Stored only after the handshake worked. The failures above shut the connection down
    // themselves, and with ssl_con still 0 the following disconnect does not shut it down a second
    // time.
    s->ssl_con = con;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - connected to SSL server...\n", int(s->index));
    return 0;
}

// Copies at most the size of the server field and ends it with a zero; a longer name is cut. The
// literal mark is cleared because resolve sets it again when the new text is an IPv6 address.
void store_server(Session *s, const char *server, uint16_t port) {
    snprintf(s->server, sizeof s->server, "%s", server);
    s->port = port;
    s->v6_literal = false;
}

// Connects a session whose mutex the caller holds. The state goes from idle through connecting to
// connected, and any failure runs disconnect, which closes what was opened and brings the state
// back to idle for another try.
int32_t connect_locked(Session *s, const char *server, uint16_t port) {
    if (s->state != ST_IDLE) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - state[%u], flags[0x%x] socket[%d] already busy\n",
                        int(s->index), unsigned(s->state), unsigned(s->flags), s->fd);
        return HTTPC_ERR_BUSY;
    }
    s->state = ST_CONNECTING;
    store_server(s, server, port);
    int32_t rc = socket_connect(s);
    touch(s);
    if (rc != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - Socket connect request failed[%d]\n", int(s->index), rc);
        disconnect(s);
        return rc;
    }
    if (s->ssl_obj != 0) {
        rc = tls_connect(s);
        if (rc != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - SSL connect request failed[%d]\n", int(s->index), rc);
            disconnect(s);
            return rc;
        }
    }
    s->state = ST_CONNECTED;
    return 0;
}

// Form encoding into dst (room bytes, zero kept); the encoded length, or -1
// when it does not fit.
int32_t form_encode(const char *in, char *dst, uint32_t room) {
    static const char hex[] = "0123456789abcdef";
    uint32_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; ++p) {
        const unsigned char c = *p;
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        // A kept character or a space takes one byte, all others three. For example "a b/" becomes
        // "a+b%2f": the slash is 0x2F, split into the digits 2 and f.
        const uint32_t need = (keep || c == ' ') ? 1 : 3;
        // The comparison includes equality so that one byte stays free for the closing zero.
        if (n + need >= room) return -1;
        if (keep) dst[n++] = char(c);
        else if (c == ' ') dst[n++] = '+';
        else {
            dst[n++] = '%';
            dst[n++] = hex[c >> 4];
            dst[n++] = hex[c & 15];
        }
    }
    dst[n] = 0;
    return int32_t(n);
}

// Writes the packet in chunks through TLS or the socket, pausing between
// chunks; 0 or -4.
int32_t send_all(Session *s, const char *p, uint32_t len) {
    uint32_t off = 0;
    uint32_t retries = s->cfg.send_chunk_retries;
    while (off < len) {
        // An abort also answers 0, although not everything was sent. send_request therefore looks
        // at the flag again before it marks the request pending.
        if (s->abort) return 0;
        // At most one chunk is offered at a time: 4500 bytes with a chunk size of 2000 go out as
        // 2000, 2000 and 500 when each write takes all it is given.
        const uint32_t n = len - off < s->cfg.send_chunk ? len - off : s->cfg.send_chunk;
        const int32_t k = s->ssl_con ? SSL_write(s->ssl_con, p + off, int32_t(n)) : zvapi_send(s->fd, p + off, int32_t(n), 0);
        if (k > 0) {
            // A write may take less than it was offered, so the offset moves by what was really
            // taken. Progress also restores the full number of retries, which makes the limit
            // count failures in a row and not over the whole packet.
            off += uint32_t(k);
            retries = s->cfg.send_chunk_retries;
            MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - sent [%d] data bytes to the server successfully\n",
                            int(s->index), k);
            if (off < len) httpc_delay_ms(s->cfg.send_chunk_delay_ms);
            continue;
        }
        const int32_t err = zvapi_errno(s->fd);
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - sending data to the server failed[%d]\n", int(s->index), err);
        // Both cases mean the stack has no room at the moment, and the same bytes are offered
        // again after a second. Only SOE_NOBUFS uses up a retry; the short-circuit leaves the
        // counter alone for SOE_WOULDBLOCK.
        if (err == SOE_WOULDBLOCK || (err == SOE_NOBUFS && retries-- > 0)) {
            httpc_delay_ms(1000);
            continue;
        }
        return HTTPC_ERR_SEND;
    }
    return 0;
}

// The request being written; text past the end is cut.
struct Packet {
    char *buf;
    size_t size;
    size_t n;
    __attribute__((format(printf, 2, 3))) void put(const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        const int k = vsnprintf(buf + n, size - n, fmt, ap);
        va_end(ap);
        // vsnprintf answers the length the whole text would have had, even when it was cut. The
        // fill is therefore held at size - 1, so size - n stays at least 1 for the next call.
        if (k > 0) n += size_t(k) < size - n ? size_t(k) : size - n - 1;
    }
};

// Indexed by the request command, so the order must follow the HTTPC_GET to HTTPC_CONNECT values,
// with an unused entry for 0.
const char *const kMethods[] = {"", "GET", "POST", "PUT", "PATCH", "HEAD", "CONNECT"};

// Builds the whole packet in one block, sends it and, if all went out, leaves the session waiting
// for the response. The caller holds the session's mutex and has checked that cmd is in the range
// of kMethods.
int32_t send_request(Session *s, uint32_t cmd, const char *url) {
    // A GET has no body here: what Set_Body or Set_Param collected becomes the query. The URL "/a"
    // with the body "k=v" gives "GET /a?k=v HTTP/1.1", without a content length.
    const bool query = cmd == HTTPC_GET && s->body_len > 0;
    const bool no_length = cmd == HTTPC_HEAD || cmd == HTTPC_CONNECT || query;
    const bool with_body = cmd == HTTPC_POST || cmd == HTTPC_PUT || cmd == HTTPC_PATCH;
    // Counts the variable parts in full and adds 1324 bytes for the request line's fixed text, the
    // host and the default fields.
    const size_t size = size_t(s->hdr_len) + s->body_len + 1024 + strlen(url) + 300;
    char *pkt = static_cast<char *>(malloc(size));
    int32_t rc = 0;
    if (pkt == nullptr) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - allocating [%d] bytes memory to send request[%d] failed\n",
                        int(s->index), int(size), int(cmd));
        rc = HTTPC_ERR_NOMEM;
    } else {
        Packet out{pkt, size, 0};
        size_t &n = out.n;
        if (query)
            out.put("GET %s?%.*s HTTP/1.1\r\n", url, int(s->body_len), s->body);
        else
            out.put("%s %s HTTP/1.1\r\n", kMethods[cmd], url);
        // An IPv6 literal needs brackets, or its colons could not be told from the one before the
        // port. For names and IPv4 addresses, ports 80 and 443 are left out.
        if (s->v6_literal)
            out.put("Host: [%s]:%u\r\n", s->server, unsigned(s->port));
        else if (s->port == 80 || s->port == 443)
            out.put("Host: %s\r\n", s->server);
        else
            out.put("Host: %s:%u\r\n", s->server, unsigned(s->port));
        // The default fields are sent only when the caller added none. A single field of the
        // caller's replaces the whole set, including Accept and Connection, while the content
        // length is still written for the methods that need it.
        if (s->hdr_len == 0) {
            out.put("Accept: text/html, */*\r\n");
            out.put("User-Agent: Module HTTP Client\r\n");
            out.put("Content-Type: application/x-www-form-urlencoded\r\n");
            if (!no_length) out.put("Content-length: %u\r\n", unsigned(s->body_len));
            out.put("Connection: keep-alive\r\n");
            out.put("Cache-control: no-cache\r\n");
        } else {
            if (!no_length) out.put("Content-length: %u\r\n", unsigned(s->body_len));
            out.put("%.*s", int(s->hdr_len), s->hdr);
        }
        out.put("\r\n");
        if (with_body && s->body_len) {
            memcpy(pkt + n, s->body, s->body_len);   // room was counted above
            n += s->body_len;
        }
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - packet size[%d], header size[%d], data size[%d]\n",
                        int(s->index), int(n), int(s->hdr_len), int(s->body_len));
        s->cmd = uint8_t(cmd);
        rc = send_all(s, pkt, uint32_t(n));
        if (rc == 0) {
            MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - sent request packet with command[%d] successfully\n",
                            int(s->index), int(cmd));
            if (!s->abort) {
                // the header buffer now takes the response's header
                httpc_rx_reset(&s->rx);
                // The parser has to know the method before the first response bytes, so it is set
                // before pending announces that a response is due.
                s->rx.method = uint8_t(cmd);
                s->pending = true;
                MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - request command[%d] pending\n", int(s->index), int(cmd));
            }
        } else {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - sending the request packet[%d] failed\n", int(s->index),
                            int(n));
        }
    }
    touch(s);
    free(pkt);
    // Body and header fields serve one request and are cleared after a failed one too, so a caller
    // who tries again must set them again. The header buffer is shared with the response parser,
    // and clearing it before the session's mutex is released keeps the request's text out of the
    // response's header.
    memset(s->body, 0, s->body_size);
    memset(s->hdr, 0, s->hdr_size);
    s->body_len = 0;
    s->hdr_len = 0;
    return rc;
}

}  // namespace

// Closes TLS before the socket beneath it, then resets the session to idle. The caller must hold
// the session's mutex. Calling it on an idle session closes nothing, because ssl_con is 0 and fd
// is -1 after the first time.
void disconnect(Session *s) {
    if (s->ssl_con != 0) {
        SSL_shutdown(s->ssl_con);
        s->ssl_con = 0;
    }
    if (s->fd >= 0) {
        if (zvapi_socketclose(s->fd) != 0)
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - closing the socket failed\n", int(s->index));
        s->fd = -1;
    }
    reset(s);
    s->state = ST_IDLE;
}

// The answer holds for the moment of the lookup only; the session may be freed as soon as the
// mutex is released.
bool session_exists(zvapi_Net_HTTPc_Handle_t h) {
    if (h == 0 || !g_mutexes_ready) return false;
    bool found = false;
    httpc_mutex_lock(&g_client_mutex, 1, HTTPC_WAIT_FOREVER);
    for (Session *s : g_slots) found = found || (s != nullptr && s->handle == h);
    httpc_mutex_unlock(&g_client_mutex, 1);
    return found;
}

}  // namespace http_client

using namespace http_client;

extern "C" {

// Starting a running client changes nothing and answers 0. Otherwise the client record is cleared,
// the signal set up and the response thread created, all under the client mutex.
int32_t zvapi_Net_HTTPc_Start(void) {
    mutexes_init();
    httpc_mutex_lock(&g_client_mutex, 1, HTTPC_WAIT_FOREVER);
    int32_t rc = 0;
    if (!g_client.started) {
        g_client = Client{};
        httpc_signal_init(&g_client.signal);
        // Both flags are set before the thread exists, so it finds the client started from its
        // first instruction. If the thread cannot be created, they are taken back and the signal
        // is destroyed.
        g_client.started = true;
        zvrt_thread_attr a;
        zvrt_thread_attr_init(&a);
        zvrt_thread_attr_set_name(&a, "httpc");
        zvrt_thread_attr_set_priority(&a, 110);
        zvrt_thread_attr_set_stack_size(&a, 8192);
        g_client.thread_running = true;
        if (zvrt_thread_create(&g_client.thread, &a, response_thread, nullptr) != 0) {
            g_client.thread_running = false;
            g_client.started = false;
            httpc_signal_destroy(&g_client.signal);
            MSG_LOG(MSG_LVL_ERROR, "HTTP client start failed\n");
            rc = -1;
        } else {
            MSG_LOG(MSG_LVL_HIGH, "HTTP client started successfully\n");
        }
    }
    httpc_mutex_unlock(&g_client_mutex, 1);
    return rc;
}

int32_t zvapi_Net_HTTPc_Stop(void) {
    if (!g_mutexes_ready || !g_client.started) return -1;
    for (int i = 0; i < kSessions; ++i) {
        Session *s = g_slots[i];
        // Free_Session takes the client mutex itself, so the sessions are freed before this
        // function locks it.
        if (s != nullptr) zvapi_Net_HTTPc_Free_Session(s->handle);
    }
    httpc_mutex_lock(&g_client_mutex, 1, HTTPC_WAIT_FOREVER);
    g_client.started = false;
    // Wakes the response thread, so that it notices the stop without waiting for other work. The
    // loop below then gives it up to 200 x 10 ms, two seconds, to end.
    httpc_signal_set(&g_client.signal, kWakeBit);
    httpc_mutex_unlock(&g_client_mutex, 1);
    // the thread sees the client stopped within one cycle and ends
    for (int i = 0; i < 200 && g_client.thread_running; ++i) httpc_delay_ms(10);
    httpc_signal_destroy(&g_client.signal);
    g_client = Client{};
    MSG_LOG(MSG_LVL_HIGH, "HTTP client stopped successfully\n");
    return 0;
}

// Reserves a free slot and builds the session completely before storing it there, all under the
// client mutex, so a lookup cannot find a half-built one. Bad arguments, a stopped client, full
// slots and failed allocations all answer the handle 0.
zvapi_Net_HTTPc_Handle_t zvapi_Net_HTTPc_New_Session(uint32_t timeout_ms, uint32_t ssl_obj, zvapi_HTTPc_CB_t cb,
                                                     void *arg, uint32_t body_size, uint32_t header_size) {
    if (cb == nullptr || body_size == 0 || header_size == 0) return 0;
    if (timeout_ms != 0 && timeout_ms < kMinTimeoutMs) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP client invalid rx %d msecs timeout interval (minimum %d msecs)\n",
                        int(timeout_ms), int(kMinTimeoutMs));
        return 0;
    }
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "Create HTTP session - timeout[%d], ssl_ctx[0x%x], body_size[%d], header_size[%d]\n",
                    int(timeout_ms), unsigned(ssl_obj), int(body_size), int(header_size));
    if (!g_mutexes_ready || !g_client.started) return 0;
    httpc_mutex_lock(&g_client_mutex, 1, HTTPC_WAIT_FOREVER);
    int idx = -1;
    for (int i = 0; i < kSessions && idx < 0; ++i)
        if (g_slots[i] == nullptr) idx = i;
    zvapi_Net_HTTPc_Handle_t h = 0;
    if (idx < 0) {
        MSG_LOG(MSG_LVL_ERROR, "HTTP client maximum session limit is reached\n");
    } else {
        Session *s = new (std::nothrow) Session{};
        bool ok = s != nullptr;
        if (!ok) MSG_LOG(MSG_LVL_ERROR, "HTTP client failed to allocate memory for session context\n");
        if (ok && (s->body = static_cast<char *>(calloc(1, body_size))) == nullptr) ok = false;
        if (ok && (s->hdr = static_cast<char *>(calloc(1, header_size))) == nullptr) ok = false;
        if (ok && (s->rxbuf = static_cast<uint8_t *>(malloc(kRxBufSize))) == nullptr) ok = false;
        // Drawn last and still under the client mutex, so the handle remains unique until the slot
        // is filled.
        if (ok) h = draw_handle();
        if (!ok || h == 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP client session[%d] creation failed\n", idx);
            if (s) free_session(s);
            h = 0;
        } else {
            s->handle = h;
            s->index = uint32_t(idx);
            s->timeout_ms = timeout_ms;
            s->ssl_obj = ssl_obj;
            s->cb = cb;
            s->arg = arg;
            s->body_size = body_size;
            s->hdr_size = header_size;
            // The parser writes response headers into the same buffer that holds the request's
            // fields, so header_size limits both.
            s->rx.hdr_buf = s->hdr;
            s->rx.hdr_size = header_size;
            // A cleared record would say 0, which counts as an open socket in disconnect and
            // socket_connect; -1 means none.
            s->fd = -1;
            s->state = ST_IDLE;
            set_defaults(&s->cfg);
            touch(s);
            g_slots[idx] = s;
            MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP client session[%d] created successfully\n", idx);
        }
    }
    httpc_mutex_unlock(&g_client_mutex, 1);
    return h;
}

// Holds the client mutex all the way and waits for the session's mutex inside it, so a call still
// at work on the session finishes first. A caller who had already found the slot and was waiting
// then sees it empty and gets -2.
int32_t zvapi_Net_HTTPc_Free_Session(zvapi_Net_HTTPc_Handle_t h) {
    if (h == 0 || !g_mutexes_ready) return -1;
    httpc_mutex_lock(&g_client_mutex, 1, HTTPC_WAIT_FOREVER);
    int idx = -1;
    for (int i = 0; i < kSessions; ++i)
        if (g_slots[i] != nullptr && g_slots[i]->handle == h) idx = i;
    if (idx < 0) {
        httpc_mutex_unlock(&g_client_mutex, 1);
        return HTTPC_ERR_INVAL;
    }
    httpc_mutex_lock(&g_session_mutex[idx], 1, HTTPC_WAIT_FOREVER);
    Session *s = g_slots[idx];
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP client session[%d] is being freed\n", idx);
    // Without FL_RECONNECT, the reset inside disconnect drops the server name and port as well.
    s->flags = 0;
    disconnect(s);
    g_slots[idx] = nullptr;
    httpc_mutex_unlock(&g_session_mutex[idx], 1);
    httpc_mutex_unlock(&g_client_mutex, 1);
    free_session(s);
    return 0;
}

// Keeps a copy of the configuration for the next TLS connect; a connection already made is not
// touched. The new copy is complete before the old one is freed, so running out of memory leaves
// the earlier configuration in force.
int32_t zvapi_Net_HTTPc_Configure_SSL(zvapi_Net_HTTPc_Handle_t h, const zvapi_Net_SSL_Config_t *cfg) {
    if (h == 0 || cfg == nullptr) return -1;
    Held held(h);
    Session *s = held.get();
    if (s == nullptr) return held.why();
    auto *copy = static_cast<zvapi_Net_SSL_Config_t *>(malloc(sizeof(zvapi_Net_SSL_Config_t)));
    char *sni = nullptr;
    if (copy != nullptr && cfg->sni_name != nullptr && cfg->sni_name_size > 0) {
        // One byte more than the given size, zeroed, so the stored name ends with a zero even if
        // the caller's text does not.
        sni = static_cast<char *>(calloc(1, size_t(cfg->sni_name_size) + 1));
        if (sni == nullptr) {
            free(copy);
            copy = nullptr;
        } else {
            memcpy(sni, cfg->sni_name, cfg->sni_name_size);
        }
    }
    if (copy == nullptr) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - allocating memory for SSL configuration failed\n",
                        int(s->index));
        return -1;
    }
    // the caller's SNI text need not outlive this call
    *copy = *cfg;
    // The plain copy above brought the caller's pointer along; it is replaced with the session's
    // own text.
    copy->sni_name = sni;
    free(s->ssl_cfg);
    free(s->ssl_sni);
    s->ssl_cfg = copy;
    s->ssl_sni = sni;
    touch(s);
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - SSL configuration stored successfully\n", int(s->index));
    return 0;
}

// Replaces the whole configuration: a field left at 0 returns to its default and does not keep the
// value of an earlier call. Socket options are copied with their values, so the caller's arrays
// may go away afterwards. They are applied at the next connect.
int32_t zvapi_Net_HTTPc_Configure(zvapi_Net_HTTPc_Handle_t h, const zvapi_Net_HTTPc_Config_t *cfg) {
    if (h == 0 || cfg == nullptr) return -1;
    Held held(h);
    Session *s = held.get();
    if (s == nullptr) return held.why();
    zvapi_Net_HTTPc_Config_t c = *cfg;
    c.sock_opts = nullptr;
    bool ok = true;
    if (cfg->sock_opt_count > 0 && cfg->sock_opts != nullptr) {
        c.sock_opts = static_cast<zvapi_Net_HTTPc_Sock_Opt_t *>(calloc(cfg->sock_opt_count, sizeof *c.sock_opts));
        ok = c.sock_opts != nullptr;
        for (uint32_t i = 0; ok && i < cfg->sock_opt_count; ++i) {
            c.sock_opts[i] = cfg->sock_opts[i];
            // Cleared before the allocation, so after a failure the cleanup does not free the
            // caller's memory. Entries not reached yet are null from calloc.
            c.sock_opts[i].value = nullptr;
            if (cfg->sock_opts[i].length > 0 && cfg->sock_opts[i].value != nullptr) {
                c.sock_opts[i].value = malloc(cfg->sock_opts[i].length);
                ok = c.sock_opts[i].value != nullptr;
                if (ok) memcpy(c.sock_opts[i].value, cfg->sock_opts[i].value, cfg->sock_opts[i].length);
            }
        }
    } else {
        c.sock_opt_count = 0;
    }
    if (!ok) {
        for (uint32_t i = 0; c.sock_opts && i < c.sock_opt_count; ++i) free(c.sock_opts[i].value);
        free(c.sock_opts);
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - allocating memory for HTTP client configuration failed\n",
                        int(s->index));
        return -1;
    }
    set_defaults(&c);
    // The old options must be freed before the assignment below overwrites the only pointer to
    // them.
    free_sock_opts(s);
    s->cfg = c;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - configuration socket options count[%d]\n", int(s->index),
                    int(c.sock_opt_count));
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - configuration address type[%d]\n", int(s->index), int(c.addr_type));
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - configuration send chunk[%d]\n", int(s->index), int(c.send_chunk));
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - HTTP client configuration stored successfully\n", int(s->index));
    touch(s);
    return 0;
}

int32_t zvapi_Net_HTTPc_Extended_Config_Option(zvapi_Net_HTTPc_Handle_t h, uint32_t option, const void *value,
                                               uint32_t length) {
    if (h == 0 || value == nullptr || length == 0) return -1;
    Held held(h);
    Session *s = held.get();
    if (s == nullptr) return held.why();
    touch(s);
    if (option == HTTPC_EXT_DNS_IFACE) {
        // The length must stay below the field's size, so the zeros written next leave at least
        // one byte to end the name.
        if (length >= sizeof s->dns_iface) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - DNS resolve interface name size [%d] is too long\n",
                            int(s->index), int(length));
            return -1;
        }
        memset(s->dns_iface, 0, sizeof s->dns_iface);
        memcpy(s->dns_iface, value, length);
        return 0;
    }
    if (option == HTTPC_EXT_BIND_ADDR) {
        char text[64] = {};
        // Takes at most 63 bytes, and the zeroed buffer ends the text, so the value may come
        // without its own terminator.
        memcpy(text, value, length < sizeof text - 1 ? length : sizeof text - 1);
        ip46addr a{};
        if (ipstack::inet_pton(SO_AF_INET, text, &a.a.addr4) == 0)
            a.type = 2;
        else if (ipstack::inet_pton(SO_AF_INET6, text, a.a.addr6) == 0)
            a.type = 3;
        if (a.type == 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - invalid bind interface address[%s]\n", int(s->index), text);
            return -1;
        }
        // Used from the next connect on: resolve checks it against the server's address and
        // socket_connect binds to it. It stays in force across disconnects.
        s->bind_type = a.type;
        s->bind_addr = a;
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - stored bind interface address[%s]\n", int(s->index), text);
        return 0;
    }
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - HTTP client extended configuration option[%d] not supported\n",
                    int(s->index), int(option));
    return -1;
}

int32_t zvapi_Net_HTTPc_Connect(zvapi_Net_HTTPc_Handle_t h, const char *server, uint16_t port) {
    if (h == 0 || server == nullptr) return -1;
    Held held(h);
    Session *s = held.get();
    if (s == nullptr) return held.why();
    const int32_t rc = connect_locked(s, server, port);
    if (rc == 0) MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - SSL connect request successful\n", int(s->index));
    return rc;
}

// Connecting through a proxy takes two calls. The first, on an idle session, opens the socket to
// the proxy and leaves the state at connecting. The second names the real server and completes the
// connection. For a secure proxy, the caller sends a CONNECT request between the two, which
// Request permits in that state.
int32_t zvapi_Net_HTTPc_Proxy_Connect(zvapi_Net_HTTPc_Handle_t h, const char *server, uint16_t port, uint32_t secure) {
    if (h == 0 || server == nullptr) return -1;
    Held held(h);
    Session *s = held.get();
    if (s == nullptr) return held.why();
    touch(s);
    // The secure argument and the session's SSL object have to agree, since the second call needs
    // that object for its handshake.
    if ((secure != 0) != (s->ssl_obj != 0)) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - Invalid secure proxy configuration\n", int(s->index));
        return HTTPC_ERR_INVAL;
    }
    if (s->state == ST_IDLE) {
        s->state = ST_CONNECTING;
        store_server(s, server, port);
        const int32_t rc = socket_connect(s);
        if (rc != 0) {
            disconnect(s);
            return rc;
        }
        s->via_proxy = true;
        s->secure_proxy = secure != 0;
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - Socket connect request successful with proxy\n", int(s->index));
        return 0;
    }
    if (s->state == ST_CONNECTING && s->via_proxy && s->secure_proxy && secure) {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - Performing secure connection via the HTTP PROXY server\n",
                        int(s->index));
        // From here on the Host line names the real server; the socket stays the one opened to the
        // proxy, and the TLS handshake runs through it.
        store_server(s, server, port);
        const int32_t rc = tls_connect(s);
        if (rc != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - SSL connect request failed\n", int(s->index));
            disconnect(s);
            return rc;
        }
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - SSL connect request successful via HTTP PROXY server\n",
                        int(s->index));
        s->state = ST_CONNECTED;
        return 0;
    }
    if (s->state == ST_CONNECTING && s->via_proxy && !s->secure_proxy && !secure) {
        // Without TLS there is nothing more to set up. The name is stored for the Host line and is
        // not resolved here.
        store_server(s, server, port);
        s->state = ST_CONNECTED;
        return 0;
    }
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - state[%u], flags[0x%x] socket[%d] already busy\n", int(s->index),
                    unsigned(s->state), unsigned(s->flags), s->fd);
    return HTTPC_ERR_BUSY;
}

int32_t zvapi_Net_HTTPc_Disconnect(zvapi_Net_HTTPc_Handle_t h) {
    if (h == 0) return -1;
    Held held(h);
    Session *s = held.get();
    if (s == nullptr) return held.why();
    // Cleared first, so that a disconnect the caller asked for also forgets the server and the
    // next request does not connect by itself.
    s->flags &= ~FL_RECONNECT;
    disconnect(s);
    touch(s);
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - disconnect request successful\n", int(s->index));
    return 0;
}

// Replaces the body, including parameters added before. A body of exactly body_size bytes is
// accepted and then has no closing zero, which is why send_request goes by body_len.
int32_t zvapi_Net_HTTPc_Set_Body(zvapi_Net_HTTPc_Handle_t h, const char *body, uint32_t len) {
    if (h == 0 || body == nullptr) return -1;
    Held held(h);
    Session *s = held.get();
    if (s == nullptr) return held.why();
    touch(s);
    if (len > s->body_size) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - setting the body failed[%d>%d]\n", int(s->index), int(len),
                        int(s->body_size));
        return HTTPC_ERR_INVAL;
    }
    memset(s->body, 0, s->body_size);
    memcpy(s->body, body, len);
    s->body_len = len;
    return 0;
}

int32_t zvapi_Net_HTTPc_Set_Param(zvapi_Net_HTTPc_Handle_t h, const char *key, const char *value) {
    if (h == 0 || key == nullptr || value == nullptr) return -1;
    Held held(h);
    Session *s = held.get();
    if (s == nullptr) return held.why();
    touch(s);
    // encoded aside first: a pair that does not fit leaves the body as it was
    const uint32_t room = s->body_size - s->body_len;
    char *tmp = static_cast<char *>(malloc(size_t(room) + 1));
    if (tmp == nullptr) return -1;
    uint32_t n = 0;
    if (s->body_len > 0) tmp[n++] = '&';
    int32_t k = n < room ? form_encode(key, tmp + n, room - n) : -1;
    if (k >= 0) {
        n += uint32_t(k);
        if (n + 1 < room) {
            tmp[n++] = '=';
            k = form_encode(value, tmp + n, room - n);
            if (k >= 0) n += uint32_t(k);
        } else {
            k = -1;
        }
    }
    if (k < 0) {
        free(tmp);
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - setting parameters failed (body full)\n", int(s->index));
        return HTTPC_ERR_INVAL;
    }
    memcpy(s->body + s->body_len, tmp, n);
    s->body_len += n;
    free(tmp);
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - set parameters successful\n", int(s->index));
    return 0;
}

int32_t zvapi_Net_HTTPc_Add_Header_Field(zvapi_Net_HTTPc_Handle_t h, const char *name, const char *value) {
    if (h == 0 || name == nullptr || value == nullptr) return -1;
    Held held(h);
    Session *s = held.get();
    if (s == nullptr) return held.why();
    touch(s);
    // The 4 counts ": " and the line end: "A" and "b" make "A: b" plus two bytes, six in all. The
    // test below also refuses an exact fit, because snprintf writes a closing zero.
    const size_t need = strlen(name) + strlen(value) + s->hdr_len + 4;
    if (need >= s->hdr_size) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - adding header field failed[%d>%d]\n", int(s->index),
                        int(need), int(s->hdr_size));
        return HTTPC_ERR_INVAL;
    }
    const int k = snprintf(s->hdr + s->hdr_len, s->hdr_size - s->hdr_len, "%s: %s\r\n", name, value);
    s->hdr_len += uint32_t(k);
    return 0;
}

int32_t zvapi_Net_HTTPc_Clear_Header(zvapi_Net_HTTPc_Handle_t h) {
    if (h == 0) return -1;
    Held held(h);
    Session *s = held.get();
    if (s == nullptr) return held.why();
    memset(s->hdr, 0, s->hdr_size);
    s->hdr_len = 0;
    touch(s);
    return 0;
}

// Prepares the URL without any lock, then sends while holding the session, after connecting again
// if that was left to be done. Success means the request was sent; the response comes later
// through the session's callback.
int32_t zvapi_Net_HTTPc_Request(zvapi_Net_HTTPc_Handle_t h, uint32_t cmd, const char *url) {
    if (h == 0 || url == nullptr) return -1;
    if (cmd < HTTPC_GET || cmd > HTTPC_CONNECT) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[?] - invalid request cmd[%d]\n", int(cmd));
        return HTTPC_ERR_INVAL;
    }
    // spaces become "%20"; a leading "/" is added where the URL has none
    size_t spaces = 0;
    const size_t ulen = strlen(url);
    for (size_t i = 0; i < ulen; ++i) spaces += url[i] == ' ';
    // Each space grows by two bytes, and the extra 2 is for a leading "/" and the closing zero. "a
    // b" needs 3 + 2 + 2 = 7 bytes for "/a%20b".
    char *u = static_cast<char *>(malloc(ulen + 2 * spaces + 2));
    if (u == nullptr) return HTTPC_ERR_NOMEM;
    size_t n = 0;
    // CONNECT names a host and port and not a path, and a full http or https URL, as a proxy
    // expects it, must also stay without the slash. The comparison is case-sensitive.
    if (cmd != HTTPC_CONNECT && url[0] != '/' && strncmp(url, "https://", 8) != 0 && strncmp(url, "http://", 7) != 0)
        u[n++] = '/';
    for (size_t i = 0; i < ulen; ++i) {
        if (url[i] == ' ') {
            memcpy(u + n, "%20", 3);
            n += 3;
        } else {
            u[n++] = url[i];
        }
    }
    u[n] = 0;
    int32_t rc;
    {
        Held held(h);
        Session *s = held.get();
        if (s == nullptr) {
            free(u);
            return held.why();
        }
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - request cmd[%d], URL[%s]\n", int(s->index), int(cmd), u);
        rc = 0;
        // A session carries one request at a time; the next is refused until pending has been
        // cleared.
        if (s->pending) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - request pending[%d]\n", int(s->index), int(s->cmd));
            rc = HTTPC_ERR_BUSY;
        } else if ((s->flags & FL_RECONNECT) && s->state == ST_IDLE) {
            // Cleared before the attempt, so that if it fails, the disconnect in connect_locked
            // drops the server too and later requests answer -3 instead of trying again.
            s->flags &= ~FL_RECONNECT;
            char server[sizeof s->server];
            // store_server prints into s->server, and source and target of snprintf must not
            // overlap, so the name is copied out first.
            memcpy(server, s->server, sizeof server);
            rc = connect_locked(s, server, s->port);
        }
        // Besides a connected session, one waiting between the two steps of a secure proxy may
        // send, which lets the CONNECT request out.
        if (rc == 0 && !(s->state == ST_CONNECTED || (s->state == ST_CONNECTING && s->secure_proxy))) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - invalid state[%d]\n", int(s->index), int(s->state));
            rc = s->state == ST_CONNECTED ? HTTPC_ERR_BUSY : HTTPC_ERR_CONN;
        }
        if (rc == 0) {
            // The target becomes the server for the Host line. It brings its own port, as in
            // "h:443", and storing 443 keeps send_request from adding another.
            if (cmd == HTTPC_CONNECT) store_server(s, u, 443);
            rc = send_request(s, cmd, u);
            if (rc != 0)
                MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP session[%d] - send request failed\n", int(s->index));
            else if (!s->abort) {
                // Wakes the response thread once pending is set; after an abort nothing is pending
                // and there is no need to wake it.
                httpc_signal_set(&g_client.signal, kWakeBit);
                MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP session[%d] - send request successful\n", int(s->index));
            }
        }
    }
    free(u);
    return rc;
}

}  // extern "C"
