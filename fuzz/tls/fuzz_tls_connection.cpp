// Any bytes reaching a client connection of the TLS layer through the IP
// stack: a TLS connection over TCP or a DTLS one over UDP, bound to a
// socket of the stack, connects to a scripted peer at 10.0.2.2:443 whose
// bytes come from the input, cut into segments or datagrams where the
// input says; optionally a real PSK handshake with the engine as the
// server comes first, after which the input goes raw or sealed in records
// of that session, and what the connection decrypts is read as it comes.
// Nothing crashes; the connect and the last read end with one of the
// layer's results; sealed bytes reach the reader in order and unchanged;
// once the connection, its object and the socket are gone, the stack's
// packet pools, its heap and sockets and the layer's objects and
// connections are as before.
//
// Input: byte 0 bit 0 DTLS over UDP (else TLS over TCP), bit 1 a real PSK
// handshake first (DTLS: through the server's cookie exchange), bit 2 the
// rest sealed in records of that handshake's session, bit 3 the peer ends
// with its close-notify (and FIN over TCP); byte 1 the size of each segment
// or datagram (0: the rest at once; DTLS seals at most 1,024 bytes in one
// record); the rest what the peer sends.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "memheap.h"
#include "net_peer.h"
#include "net_ssl.h"
#include "scm.h"
#include "socket.h"
#include "tcp_internal.h"
#include "zv_tls.h"

// The layer's own way of giving an object a PSK, as its credential store
// does after unsealing a table (the store itself needs the key manager).
namespace net_ssl {
int ssl_obj_use_psk(uint32_t obj, const uint8_t *id, uint32_t id_len, const uint8_t *key, uint32_t key_len);
}

namespace {

using net_peer::Bytes;
using namespace net_ssl;

constexpr uint32_t kMe = net_peer::ip4(10, 0, 2, 15), kPeer = net_peer::ip4(10, 0, 2, 2);
constexpr uint16_t kPeerPort = 443;
constexpr uint8_t kPskId[] = {'f', 'u', 'z', 'z'};
constexpr uint8_t kPsk[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0};
constexpr size_t kDtlsSealed = 1024;   // plaintext in one record the peer seals for a datagram

uint32_t g_free[PK_MAX_POOLS];
netif *g_link;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool is_result(int32_t r) { return (r <= SSL_CERT_ERROR && r >= SSL_SOCKET_CLOSED) || r == SSL_HANDSHAKE_TIMEOUT; }

// The target's event: a packet left on the link, the connect ended.
constexpr uint32_t kSent = 0x1, kEnded = 0x2;
osport_event g_ev;

// Waits up to ms for one of bits.
bool wait_for(uint32_t bits, uint32_t ms) { return osport_event_wait_bits(&g_ev, bits, int64_t(ms) * 19200) != 0; }

// What the stack sent on the link, whole packets.
std::mutex g_sent_mu;
std::vector<Bytes> g_sent;

int capture(netbuf *pkt) {
    Bytes b;
    for (netbuf *q = pkt; q != nullptr; q = q->next) b.insert(b.end(), q->data, q->data + q->len);
    pk_free(pkt);
    {
        std::lock_guard<std::mutex> g(g_sent_mu);
        g_sent.push_back(std::move(b));
    }
    osport_event_set(&g_ev, kSent);
    return 0;
}

std::vector<Bytes> take_sent() {
    std::lock_guard<std::mutex> g(g_sent_mu);
    std::vector<Bytes> out;
    out.swap(g_sent);
    return out;
}

// SSL_connect on a task of its own, since it waits for the handshake.
osport_event g_go;
std::atomic<uint32_t> g_con{0};
std::atomic<int32_t> g_rc{0};
std::atomic<bool> g_busy{false};

void connect_task(void *) {
    for (;;) {
        osport_event_wait_bits(&g_go, 1, -1);
        g_rc = SSL_connect(g_con);
        g_busy = false;
        osport_event_set(&g_ev, kEnded);
    }
}

// Waits up to ms for the connect to end.
bool connect_ended(uint32_t ms) {
    if (g_busy) wait_for(kEnded, ms);
    return !g_busy;
}

int peer_random(void *arg, uint8_t *out, size_t len) {
    auto *state = static_cast<uint32_t *>(arg);
    for (size_t i = 0; i < len; ++i) {
        *state = *state * 1103515245u + 12345u;
        out[i] = uint8_t(*state >> 24);
    }
    return 0;
}

uint64_t peer_clock(void *) { return osport_counter() / 19200u; }

// The scripted peer: the TCP or UDP end at 10.0.2.2:443 and, for a real
// handshake, the engine as a PSK server.
struct Peer {
    bool dtls = false;
    uint16_t cport = 0;       // the client's port
    uint32_t seq = 9000;      // the peer's next sequence number
    uint32_t ack = 0;         // the client's next one
    bool syn = false;
    Bytes stream;             // what the client sent, in order (TCP)
    std::vector<Bytes> grams; // the client's datagrams (UDP)
    uint32_t seed = 11;
    zv_tls::Context *ctx = nullptr;
    zv_tls::Con *eng = nullptr;

    ~Peer() {
        zv_tls::con_free(eng);
        zv_tls::context_free(ctx);
    }

    // Takes what the stack sent towards the peer.
    void collect() {
        for (const Bytes &d : take_sent()) {
            net_peer::Ip4 h;
            Bytes payload, data;
            if (!net_peer::parse_ipv4(d, &h, &payload)) continue;
            if (h.protocol == net_peer::kUdp) {
                net_peer::Udp u;
                if (!net_peer::parse_ip4_udp(d, &u, &data) || u.dport != kPeerPort) continue;
                cport = u.sport;
                grams.push_back(std::move(data));
                continue;
            }
            net_peer::Tcp t;
            if (h.protocol != net_peer::kTcp || !net_peer::parse_tcp4(h.src, h.dst, payload, &t, &data)) continue;
            if (t.flags & net_peer::kSyn) {
                cport = t.sport;
                ack = t.seq + 1;
                syn = true;
                continue;
            }
            if (t.seq != ack) continue;   // a retransmission
            stream.insert(stream.end(), data.begin(), data.end());
            ack += uint32_t(data.size());
            if (t.flags & net_peer::kFin) ++ack;
        }
    }

    void send(const Bytes &bytes, uint8_t flags = net_peer::kAck | net_peer::kPsh) {
        Bytes frame;
        if (dtls) {
            frame = net_peer::udp4_datagram(kPeer, kMe, net_peer::Udp{kPeerPort, cport}, bytes);
        } else {
            net_peer::Tcp t;
            t.sport = kPeerPort;
            t.dport = cport;
            t.seq = seq;
            t.ack = ack;
            t.flags = flags;
            frame = net_peer::tcp4_datagram(kPeer, kMe, t, bytes);
            seq += uint32_t(bytes.size()) + ((flags & (net_peer::kSyn | net_peer::kFin)) ? 1u : 0u);
        }
        fuzz_ipstack_inject(frame, 0, g_link, 0x0800);
        collect();
    }

    // Sends what the engine produced, a record or flight at a time.
    void flush() {
        while (size_t n = zv_tls::con_output_next(eng)) {
            Bytes unit(n);
            zv_tls::con_output_take(eng, unit.data(), n);
            send(unit);
        }
    }

    bool engine_up() const { return eng != nullptr && zv_tls::con_handshake_done(eng); }

    // One turn of the server: what the client sent into the engine, its
    // answer out. False once the engine gave up.
    bool serve() {
        collect();
        if (dtls) {
            for (const Bytes &g : grams)
                if (zv_tls::con_input(eng, g.data(), g.size()) != 0) return false;
            grams.clear();
        } else if (!stream.empty()) {
            if (zv_tls::con_input(eng, stream.data(), stream.size()) != 0) return false;
            stream.clear();
        }
        static uint8_t plain[16384];
        for (int i = 0; i < 16; ++i) {
            int level = 0, desc = 0;
            size_t n = sizeof plain;
            const zv_tls::Step s = zv_tls::con_process(eng, plain, &n, &level, &desc);
            flush();
            if (s == zv_tls::Step::kWantMore) return true;
            if (s != zv_tls::Step::kAppData && s != zv_tls::Step::kHandshakeDone) return false;
        }
        return true;
    }
};

// Reads what the connection has for the reader until it has no more, onto
// got; the last answer.
int32_t read_all(uint32_t con, Bytes *got) {
    static uint8_t buf[4096];
    int32_t r = 0;
    for (int i = 0; i < 64; ++i) {
        r = SSL_read(con, buf, sizeof buf);
        if (r <= 0) break;
        got->insert(got->end(), buf, buf + r);
    }
    return r;
}

int count_line;
void count_lines(const char *, void *) { ++count_line; }
int live_objects() {
    count_line = 0;
    SSL_describe(count_lines, nullptr);
    return count_line;
}

// Every TCP connection the stack still holds, closed as a reset leaves it.
void close_all() {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    while (tcpi::ctl_list() != nullptr) {
        tcpi::tcp_ctl *tp = tcpi::ctl_list();
        if (tp->so != nullptr) tp->so->state |= SS_NOFDREF;
        tcpi::tcp_ctl_close(tp);
    }
    net_resource_unlock(NET_LOCK_STACK);
}

// One connection and its peer, from the socket's opening to its close.
void exchange(const uint8_t *data, size_t size) {
    const bool dtls = data[0] & 1, real = data[0] & 2, seal = data[0] & 4, ends = data[0] & 8;
    const size_t piece = data[1];
    Peer p;
    p.dtls = dtls;
    const int32_t fd = zvapi_socket(SO_AF_INET, dtls ? SOCK_DGRAM_T : SOCK_STREAM_T, 0);
    check(fd >= 0);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    sock_desc_to_socket(fd)->state |= SS_NBIO;
    net_resource_unlock(NET_LOCK_STACK);
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    to.port = __builtin_bswap16(kPeerPort);
    to.addr = __builtin_bswap32(kPeer);
    zvapi_connect(fd, &to, sizeof to);
    if (!dtls) {
        p.collect();
        check(p.syn);
        p.send({}, net_peer::kSyn | net_peer::kAck);
    }

    const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
    check(obj != 0);
    if (real) check(ssl_obj_use_psk(obj, kPskId, sizeof kPskId, kPsk, sizeof kPsk) == 0);
    const uint32_t con = SSL_con_new(obj, dtls ? SSL_DTLS_PROTOCOL : SSL_TLS_PROTOCOL);
    check(con != 0);
    check(SSL_fd_set(con, fd) == 0);
    g_con = con;
    g_busy = true;
    zvrt_signal_clear(&g_ev.signal, kSent | kEnded);
    osport_event_set(&g_go, 1);
    // the client's hello
    wait_for(kSent | kEnded, 5000);
    p.collect();

    if (real) {
        p.ctx = zv_tls::context_new(zv_tls::kRoleServer);
        check(p.ctx != nullptr);
        check(zv_tls::context_set_psk(p.ctx, kPskId, sizeof kPskId, kPsk, sizeof kPsk) == 0);
        p.eng = zv_tls::con_new(p.ctx, dtls ? zv_tls::kDtls : zv_tls::kTls, peer_random, &p.seed, peer_clock, nullptr);
        check(p.eng != nullptr);
        if (dtls) {
            // the client's address and port, which the server's cookie binds
            const uint8_t id[] = {uint8_t(kMe >> 24), uint8_t(kMe >> 16), uint8_t(kMe >> 8), uint8_t(kMe),
                                  uint8_t(p.cport >> 8), uint8_t(p.cport)};
            check(zv_tls::con_set_peer_id(p.eng, id, sizeof id) == 0);
        }
        // the client answers each flight in the stack's receive path, at once
        for (int round = 0; round < 20 && !p.engine_up(); ++round) {
            if (!p.serve() || (p.stream.empty() && p.grams.empty())) break;
        }
        // the PSK handshake with the engine completes
        check(p.engine_up() && connect_ended(5000) && g_rc == SSL_CONNECTED);
    }

    // the input's bytes, raw or sealed, a segment or datagram at a time
    int32_t last_read = 0;
    bool read_some = false;
    Bytes sealed, got;
    const uint8_t *rest = data + 2;
    size_t left = size - 2;
    while (left > 0) {
        const size_t n = piece == 0 || piece > left ? left : piece;
        const Bytes bytes(rest, rest + n);
        rest += n;
        left -= n;
        if (seal && p.engine_up()) {
            // a DTLS record is not split across datagrams: longer pieces go as several
            const size_t most = dtls ? kDtlsSealed : bytes.size();
            for (size_t off = 0; off < bytes.size(); off += most) {
                check(zv_tls::con_encrypt(p.eng, bytes.data() + off, std::min(most, bytes.size() - off)) == 0);
                p.flush();
            }
            sealed.insert(sealed.end(), bytes.begin(), bytes.end());
        } else {
            p.send(bytes);
        }
        if (!g_busy) {
            last_read = read_all(con, &got);
            read_some = true;
        }
    }
    if (ends && p.eng != nullptr && zv_tls::con_alert(p.eng, 1, 0) == 0) p.flush();
    if (ends && !dtls) p.send({}, net_peer::kFin | net_peer::kAck);

    // A connect still waiting for the handshake waits for bytes that will
    // not come: the socket closed under it ends it.
    bool socket_open = true;
    if (!connect_ended(10)) {
        check(zvapi_socketclose(fd) == 0);
        socket_open = false;
        check(connect_ended(10000));
    }
    check(is_result(g_rc));
    if (socket_open && (g_rc == SSL_CONNECTED || g_rc == SSL_ALERT_RECEIVED || read_some)) {
        last_read = read_all(con, &got);
    }
    // nothing more to read (-1), the peer's end of the stream (0), or a
    // finished connection, drained, answering its result
    check(last_read >= -1 || is_result(last_read));
    if (!sealed.empty()) {
        // the sealed bytes arrive in order, none changed or doubled; all of
        // them when each record found the receive window drained (the
        // peer resends nothing the window cut off)
        check(got.size() <= sealed.size() && std::equal(got.begin(), got.end(), sealed.begin()));
        if (piece != 0 || sealed.size() <= 1024) check(got == sealed);
    } else if (!real) {
        check(got.empty());   // no plaintext without a session
    }

    check(SSL_shutdown(con) == 0);
    check(SSL_obj_free(obj) == 0);
    if (socket_open) check(zvapi_socketclose(fd) == 0);
}

void handle(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const uint32_t heap = memheap_used_bytes(sys_memheap());
    const int32_t sockets = fuzz_ipstack_sockets_open();
    exchange(data, size);
    close_all();
    take_sent();
    check(live_objects() == 0);
    check(fuzz_ipstack_sockets_open() == sockets);
    check(memheap_used_bytes(sys_memheap()) == heap);
    fuzz_ipstack_release_and_check_pools(g_free);
}

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    tcp_globals_init();
    if (scm_init() != 0) return false;   // the secure world's random draws: handles and the engine
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = __builtin_bswap32(kMe);
    info.gateway.v4 = __builtin_bswap32(kPeer);
    info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    g_link = if_find("rmnet_data1");
    if (g_link == nullptr) return false;
    g_link->pkt_send = capture;
    if (osport_event_build(&g_go) != 0 || osport_event_build(&g_ev) != 0) return false;
    zvrt_thread t = nullptr;
    if (osport_task_create(connect_task, 65536, "tls_connect", 9, &t) != 0) return false;
    // A round of each kind first, so that what is made once (the engine's
    // tables, the stack's socket records) counts as there before.
    const uint8_t tls[] = {0x0E, 0, 'x'}, dtls[] = {0x01, 0, 'x'}, dtls_real[] = {0x0F, 0, 'x'};
    exchange(tls, sizeof tls);
    exchange(dtls, sizeof dtls);
    exchange(dtls_real, sizeof dtls_real);
    close_all();
    take_sent();
    fuzz_ipstack_pool_free_counts(g_free);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
