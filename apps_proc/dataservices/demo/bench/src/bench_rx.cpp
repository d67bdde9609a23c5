// The receive tests: TCP and TLS connections served one after the other on
// a listening socket, and one period of UDP or DTLS datagrams with the
// host's sequence statistics.
#include <string.h>

#include "bench_internal.h"
#include "demo_utils.h"
#include "net_ssl.h"
#include "net_text.h"
#include "socket.h"
#include "ssl_demo.h"

using namespace net_ssl;

namespace {

constexpr int32_t kLevelSocket = -1;
// One buffer of this size takes every read; its free call sits on each exit path after the
// allocation.
constexpr uint32_t kRxBuffer = 65535;

// Swaps the two bytes unconditionally, so the same call serves both directions: port 5001 is
// 0x1389 and becomes 0x8913, and a second call gives 5001 again.
uint16_t to_net16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

// The local (or multicast) socket address: family by the IPv6 flag.
struct Local {
    so_sockaddr_in v4{};
    so_sockaddr_in6 v6{};
    bool is6 = false;
    // ptr() and len() both follow is6 and must be passed together, since the two records differ in
    // layout.
    const void *ptr() const { return is6 ? static_cast<const void *>(&v6) : static_cast<const void *>(&v4); }
    int32_t len() const { return is6 ? int32_t(sizeof v6) : int32_t(sizeof v4); }
};

// Fills family and port in both records and leaves is6 to choose between them later. No address is
// set, so the bind names only the port.
Local any_local(bool is6, uint16_t port) {
    Local l;
    l.is6 = is6;
    l.v4.family = 2;
    l.v4.port = to_net16(port);
    l.v6.family = 3;
    l.v6.port = to_net16(port);
    return l;
}

// The peer's address text and port from an address record.
void peer_text(const uint8_t *rec, char *text, size_t len, int *port) {
    // Copied with memcpy because the record is a plain byte array with no alignment promise for a
    // 16-bit read.
    uint16_t family = 0, net_port = 0;
    memcpy(&family, rec, 2);
    memcpy(&net_port, rec + 2, 2);
    *port = to_net16(net_port);
    // Leaves a valid empty string in case the conversion below writes nothing.
    text[0] = 0;
    // The address sits at byte 8 of an IPv6 record and at byte 4 otherwise. A record that was
    // never filled has family 0 and takes the IPv4 branch.
    if (family == 3) ipstack::inet_ntop(3, rec + 8, text, len);
    else ipstack::inet_ntop(2, rec + 4, text, len);
}

// n must lie between 0 and 63, because the terminator goes to line[n] in a 64-byte array. Callers
// here pass 41 and 52.
void stars(int n) {
    char line[64];
    memset(line, '*', size_t(n));
    line[n] = 0;
    BENCH_PRINTF("%s\n", line);
}

void banner(int n, const char *kind, uint16_t port) {
    stars(n);
    BENCH_PRINTF(" %s RX Test\n", kind);
    stars(n);
    BENCH_PRINTF("Local port %d\n", int(port));
    BENCH_PRINTF("Press Ctrl+C to termintate test\n");
    stars(n);
}

// Readable within 500 ms: 1, 0 nothing, -1 an error.
int wait_readable(int32_t fd) {
    // The set is built anew on each call because select overwrites it with its result. The 500 ms
    // limit is what lets the receive loops look at rx_stop about twice a second on a silent link.
    zv_fd_set rd;
    zvapi_fd_zero(&rd);
    zvapi_fd_set(fd, &rd);
    const int32_t n = zvapi_select(&rd, nullptr, nullptr, 500);
    if (n < 0) return -1;
    return n > 0 && zvapi_fd_isset(fd, &rd) ? 1 : 0;
}

// Accepts a null context or one with no connection, so exit paths can call it without checking.
// Clearing the handle makes the next ssl_rx_setup create a new connection from the same
// server->object, which stays in place.
void server_conn_close(ssl_demo_context *server) {
    if (server != nullptr && server->connection != 0) {
        SSL_shutdown(server->connection);
        server->connection = 0;
    }
}

}  // namespace

// Creates and configures a connection when none is open, binds it to a socket and runs the server
// side of the handshake. The caller must have stored the socket in ctx first: data_sock for TLS,
// main_sock for DTLS. On failure the connection is dropped, but the socket is left for the caller
// to close.
int ssl_rx_setup(bench_context *ctx, ssl_demo_context *server, uint32_t) {
    bool made_dtls = false;
    if (server->connection == 0) {
        const bool dtls = server->config_valid == 1 && (server->config.protocol == 0xEF || server->config.protocol == 0xED);
        server->connection = SSL_con_new(server->object, dtls ? SSL_DTLS_PROTOCOL : SSL_TLS_PROTOCOL);
        if (server->connection == 0) {
            BENCH_PRINTF("ERROR: Unable to create SSL context\n");
            return -1;
        }
        // Remembered because DTLS runs on the one bound datagram socket, while TLS runs on the
        // socket that accept returned.
        made_dtls = dtls;
        if (server->config_valid != 0) {
            const int rc = SSL_configure(server->connection, &server->config);
            if (rc < 0) {
                BENCH_PRINTF("ERROR: SSL configure failed (%d)\n", rc);
                server_conn_close(server);
                return -1;
            }
        }
    }
    if (SSL_fd_set(server->connection, made_dtls ? ctx->main_sock : ctx->data_sock) < 0) {
        BENCH_PRINTF("ERROR: Unable to add socket handle to SSL\n");
        server_conn_close(server);
        return -1;
    }
    const int rc = SSL_accept(server->connection);
    // Only SSL_CONNECTED counts as success; every other result, positive or not, tears the
    // connection down.
    if (rc == SSL_CONNECTED) {
        BENCH_PRINTF("SSL accept Success(%d)\n", rc);
        return 0;
    }
    BENCH_PRINTF("ERROR: SSL accept failed (%d)\n", rc);
    server_conn_close(server);
    return -1;
}

// Serves connections one at a time until rx_stop is set or a step fails. The outer loop waits for
// a client, the inner loop reads it to its end, and results are printed per connection.
void bench_tcp_rx(bench_context *ctx, uint32_t app) {
    bench_app_state &st = bench_apps[app];
    const bool tls = ctx->rx.kind == BENCH_SSL_RX;
    ssl_demo_context *server = ssl_demo_context_of(app, 1);
    auto *buf = static_cast<uint8_t *>(zvapi_Net_Buf_Alloc(kRxBuffer, 0));
    if (buf == nullptr) {
        BENCH_PRINTF("Out of memory error\n");
        return;
    }
    // Cleared before the socket exists, so a stop request left from an earlier run cannot end this
    // one at once.
    st.rx_stop = 0;
    ctx->data_sock = -1;
    const Local local = any_local(st.ipv6 != 0, ctx->rx.port);
    const int32_t ls = zvapi_socket(local.is6 ? 3 : 2, 1, 0);
    ctx->main_sock = ls;
    const bench_sock_options_t &o = bench_sock_options[app];
    bool ok = true;
    if (ls == -1) {
        BENCH_PRINTF("ERROR: Socket creation error.\n");
        ok = false;
    } else if (zvapi_bind(ls, local.ptr(), local.len()) != 0) {
        BENCH_PRINTF("ERROR: Socket bind error.\n");
        ok = false;
    } else if (o.sack != 0) {
        if (zvapi_setsockopt(ls, kLevelSocket, 512, &o.sack, 4) != 0) {
            BENCH_PRINTF("set TCPSACK option failed enable_sackopt[%d] = %d\n", int(app), int(o.sack));
            ok = false;
        } else {
            BENCH_PRINTF("set TCPSACK option returned success enable_sackopt[%d] = %d\n", int(app), int(o.sack));
        }
    }
    if (ok) {
        zvapi_setsockopt(ls, kLevelSocket, 4116, nullptr, 0);
        stars(41);
        BENCH_PRINTF(" %s RX Test\n", tls ? "SSL" : "TCP");
        stars(41);
        BENCH_PRINTF("Local port %d\n", int(ctx->rx.port));
        BENCH_PRINTF("Press Ctrl+C to termintate test\n");
        stars(41);
        if (zvapi_listen(ls, 1) != 0) {
            BENCH_PRINTF("ERROR: Socket listen error.\n");
            ok = false;
        }
    }
    while (ok) {
        BENCH_PRINTF("\nWaiting\n");
        uint8_t peer[28] = {};
        int32_t fd = -1;
        // the listening socket does not block: a connection is looked for
        // every 10 ms until one comes or the test is stopped
        while (fd < 0 && st.rx_stop.load() == 0) {
            int32_t plen = sizeof peer;
            fd = zvapi_accept(ls, peer, &plen);
            if (fd < 0) demo_sleep_ms(10);
        }
        // No descriptor here means the wait ended through rx_stop. If a client arrives just as the
        // stop is set, fd is valid and the first check of the inner loop closes it.
        if (fd < 0) {
            bench_print_results(ctx, ctx->rx.kind);
            break;
        }
        ctx->data_sock = fd;
        // Reset for each client, so a result covers one connection and not the sum of all so far.
        ctx->bytes = 0;
        ctx->first = ctx->last = bench_time{0, 0};
        char ptext[48];
        int pport = 0;
        peer_text(peer, ptext, sizeof ptext, &pport);
        if (tls) {
            BENCH_PRINTF("\nssl_rx_setup\n");
            // A failed handshake ends the whole test; it does not go back to waiting for another
            // client.
            if (ssl_rx_setup(ctx, server, app) != 0) {
                zvapi_socketclose(fd);
                ctx->data_sock = -1;
                bench_print_results(ctx, ctx->rx.kind);
                break;
            }
        }
        BENCH_PRINTF("Accepted conn from %s:%d\n", ptext, pport);
        bool started = false, stopped = false;
        for (;;) {
            if (st.rx_stop.load() != 0) {
                if (tls) server_conn_close(server);
                zvapi_socketclose(fd);
                bench_print_results(ctx, ctx->rx.kind);
                stopped = true;
                break;
            }
            const int r = wait_readable(fd);
            if (r == 0) continue;
            if (r < 0) {
                zvapi_socketclose(fd);
                break;
            }
            int32_t got;
            if (tls) {
                // only what the connection decrypted counts; the socket
                // under it is never read directly
                got = SSL_read(server->connection, buf, int32_t(kRxBuffer));
                // The buffer has no terminator, so the precision limits the print to the bytes
                // just read; a zero byte in the data cuts the text short.
                if (got > 0) BENCH_PRINTF("%d received : Data %.*s\n", int(got), int(got), buf);
                // Tested ahead of the got <= 0 check, so that neither code is taken for the end of
                // the connection. The loop simply waits for more input.
                if (got == SSL_MORE_DATA || got == SSL_HANDSHAKE_NOT_COMPLETE) continue;
            } else {
                // Applied again before every receive while a delay is configured. A refusal stops
                // the whole test, not just this client.
                if (o.delack_time != 0 && zvapi_setsockopt(fd, kLevelSocket, 8193, &o.delack_time, 4) != 0) {
                    BENCH_PRINTF("setting SO_TCP_ACKDELAYTIME socket option failed with error\n");
                    zvapi_socketclose(fd);
                    stopped = true;
                    break;
                }
                got = zvapi_recv(fd, buf, int32_t(kRxBuffer), 0);
            }
            // Zero is the peer's orderly close and a negative value an error; both finish this
            // connection with a result, and the outer loop then waits for the next client.
            if (got <= 0) {
                ctx->last = bench_now();
                BENCH_PRINTF("\nReceived %llu bytes from %s:%d\n", (unsigned long long)ctx->bytes, ptext, pport);
                if (tls) server_conn_close(server);
                zvapi_socketclose(fd);
                bench_print_results(ctx, ctx->rx.kind);
                break;
            }
            ctx->bytes += uint32_t(got);
            ctx->last = bench_now();
            if (!started) {
                started = true;
                BENCH_PRINTF("Receiving\n");
                // Timing starts when the first chunk has arrived, yet its bytes count. Chunks of
                // 1000 bytes at 10.0 s and 10.5 s with a close at 10.6 s give 2000 bytes, first
                // 10.0 and last 10.6.
                ctx->first = ctx->last;
            }
        }
        ctx->data_sock = -1;
        if (stopped) break;
    }
    // Setup failures also arrive here, hence the test for a socket that was never created.
    if (ls != -1) zvapi_socketclose(ls);
    bench_print_completed();
    zvapi_Net_Buf_Free(buf, 0);
}

// Accounts for one datagram and returns 1 when it is the end marker, otherwise 0. The marker moves
// the end time but adds nothing to bytes or packets: three datagrams of 100 bytes and a marker
// leave 300 bytes and 3 packets.
int bench_udp_rx_datagram(bench_context *ctx, bench_udp_stats *stats, const uint8_t *d, uint32_t len) {
    uint32_t planned = 0;
    if (bench_udp_end_marker(d, len, &planned)) {
        ctx->last = bench_now();
        // The planned count is kept only if sequence statistics have begun; a marker that comes
        // first leaves stats untouched.
        if (bench_udp_stats_started(stats)) stats->planned = planned;
        BENCH_PRINTF("last_time: sec=%u ms=%u rcvd=%u\n", unsigned(ctx->last.sec), unsigned(ctx->last.ms), 8u);
        return 1;
    }
    ctx->last = bench_now();
    ctx->bytes += len;
    ++ctx->packets;
    bench_udp_stats_update(stats, d, len);
    if (ctx->packets == 1) {
        BENCH_PRINTF("Receiving\n");
        ctx->first = ctx->last;
        BENCH_PRINTF("first_time: sec=%u ms=%u\n", unsigned(ctx->first.sec), unsigned(ctx->first.ms));
    }
    return 0;
}

void bench_udp_rx_period_end(bench_context *ctx, bench_udp_stats *stats, const char *peer, int port) {
    BENCH_PRINTF("Received %llu bytes from %s:%d\n", (unsigned long long)ctx->bytes, peer, port);
    if (bench_udp_stats_started(stats)) {
        // Must be set before the print, as the packet count is kept in ctx while the period runs.
        stats->received = ctx->packets;
        bench_udp_stats_print(stats);
    }
    bench_print_results(ctx, ctx->rx.kind);
}

// Runs a single period, ended by the end marker, a receive error or rx_stop. With DTLS the
// handshake is put off until a first datagram reveals the peer.
void bench_udp_rx(bench_context *ctx, uint32_t app) {
    bench_app_state &st = bench_apps[app];
    const bool dtls = ctx->rx.kind == BENCH_SSL_RX;
    ssl_demo_context *server = ssl_demo_context_of(app, 1);
    // A handle left from an earlier run would make the loop skip the handshake, which is started
    // only while this is 0.
    server->connection = 0;
    auto *buf = static_cast<uint8_t *>(zvapi_Net_Buf_Alloc(kRxBuffer, 0));
    if (buf == nullptr) {
        BENCH_PRINTF("Out of memory error\n");
        return;
    }
    st.rx_stop = 0;
    Local local = any_local(st.ipv6 != 0, ctx->rx.port);
    const int32_t fd = zvapi_socket(local.is6 ? 3 : 2, 2, 0);
    ctx->main_sock = fd;
    bool ok = true;
    const int32_t timeout[2] = {1, 0};
    if (fd == -1) {
        BENCH_PRINTF("ERROR: Socket creation error.\n");
        ok = false;
    } else if (zvapi_setsockopt(fd, kLevelSocket, 4102, timeout, 8) != 0) {
        BENCH_PRINTF("setsockopt failed \n");
        ok = false;
    } else if (zvapi_bind(fd, local.ptr(), local.len()) != 0) {
        BENCH_PRINTF("ERROR: Socket bind error.\n");
        ok = false;
    } else if (ctx->rx.multicast != 0) {
        int32_t rc;
        if (local.is6) {
            uint8_t req[32] = {};
            // The first 16 bytes of the request carry the configured address and the other 16 stay
            // zero.
            memcpy(req, ctx->rx.local6, 16);
            rc = zvapi_setsockopt(fd, 0, 83, req, 32);
        } else {
            const uint32_t req[2] = {ctx->rx.local4, 0};
            rc = zvapi_setsockopt(fd, 0, 12, req, 8);
        }
        if (rc != 0) {
            BENCH_PRINTF("ERROR: Socket set option failure.\n");
            ok = false;
        }
    }
    if (!ok) {
        if (fd != -1) zvapi_socketclose(fd);
        bench_print_completed();
        zvapi_Net_Buf_Free(buf, 0);
        return;
    }
    banner(52, dtls ? "SSL" : "UDP", ctx->rx.port);

    BENCH_PRINTF("Waiting\n");
    ctx->bytes = 0;
    ctx->packets = 0;
    bench_udp_stats stats;
    bench_udp_stats_init(&stats);
    uint8_t from[28] = {};
    uint32_t calls = 0;
    bool abandoned = false;
    while (st.rx_stop.load() == 0) {
        const int r = wait_readable(fd);
        if (r == 0) continue;
        // The stop flag is read again because the wait may have lasted up to 500 ms.
        if (r < 0 || st.rx_stop.load() != 0) break;
        if (dtls && server->connection == 0) {
            int32_t flen = sizeof from;
            // This receive serves to learn the sender, and its bytes are not counted. The order
            // matters: the address feeds the connect, and the handshake then runs on the connected
            // socket. SSL_read returns no address, so from keeps this peer for the final report.
            if (zvapi_recv_from(fd, buf, int32_t(kRxBuffer), 2, from, &flen) < 0 ||
                zvapi_connect(fd, from, flen) != 0 || ssl_rx_setup(ctx, server, app) != 0) {
                abandoned = true;
                break;
            }
            continue;
        }
        int32_t got;
        if (dtls) {
            got = SSL_read(server->connection, buf, int32_t(kRxBuffer));
        } else {
            int32_t flen = sizeof from;
            got = zvapi_recv_from(fd, buf, int32_t(kRxBuffer), 0, from, &flen);
        }
        ++calls;
        // Only a negative result ends the period. An empty datagram is legal in UDP, so 0 goes on
        // to be counted as a packet.
        if (got < 0) {
            BENCH_PRINTF("%d received= %d\n", int(calls), int(got));
            break;
        }
        if (bench_udp_rx_datagram(ctx, &stats, buf, uint32_t(got)) != 0) break;
    }
    if (abandoned) {
        zvapi_socketclose(fd);
        zvapi_Net_Buf_Free(buf, 0);
        return;
    }
    char ptext[48];
    int pport = 0;
    // For plain UDP each receive overwrites from, so the report names the last sender even if
    // several hosts sent data.
    peer_text(from, ptext, sizeof ptext, &pport);
    bench_udp_rx_period_end(ctx, &stats, ptext, pport);
    // Shut down while the socket beneath it is still open; closing the socket comes afterwards.
    if (dtls) server_conn_close(server);
    const uint8_t none[28] = {};
    zvapi_connect(fd, none, local.len());
    zvapi_socketclose(fd);
    bench_print_completed();
    zvapi_Net_Buf_Free(buf, 0);
}
