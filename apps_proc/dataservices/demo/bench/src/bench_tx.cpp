// The transmit tests: TCP and TLS over a stream socket, UDP and DTLS over a
// datagram socket, numbered messages built in one reused buffer.
#include <string.h>

#include "bench_internal.h"
#include "demo_utils.h"
#include "net_ssl.h"
#include "socket.h"
#include "ssl_demo.h"

using namespace net_ssl;

namespace {

// The level given for the SO_ options and the TCP_ options alike.
constexpr int32_t kLevelSocket = -1;

// Swaps unconditionally, which gives network order on a little-endian processor.
uint16_t to_net16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

// A socket address of either family.
struct SockAddr {
    so_sockaddr_in v4;
    so_sockaddr_in6 v6;
    bool is6;
    // ptr and len both follow is6, so the address and the length handed to a socket call belong to
    // the same family. compose sets is6.
    const void *ptr() const { return is6 ? static_cast<const void *>(&v6) : static_cast<const void *>(&v4); }
    int32_t len() const { return is6 ? int32_t(sizeof v6) : int32_t(sizeof v4); }
};

// Fills the remote or the local address from the parameters. Both get the same port, so a test
// with a source address also sends from the remote port's number. Only the port is swapped here;
// the addresses are copied as they are and must already be in network order.
void compose(const bench_tx_params &tx, bool is6, bool source, SockAddr *a) {
    memset(a, 0, sizeof *a);
    a->is6 = is6;
    if (is6) {
        a->v6.family = 3;
        a->v6.port = to_net16(tx.port);
        memcpy(a->v6.addr, source ? tx.source6 : tx.remote6, 16);
        a->v6.scope_id = tx.scope_id;
    } else {
        a->v4.family = 2;
        a->v4.port = to_net16(tx.port);
        a->v4.addr = source ? tx.source4 : tx.remote4;
    }
}

void print_banner(const bench_context *ctx, int stars, const char *kind, const char *stop_line, bool newline_first) {
    // Room for 71 stars and the terminator; the callers ask for 58 and 64.
    char line[72];
    memset(line, '*', size_t(stars));
    line[stars] = 0;
    if (newline_first) BENCH_PRINTF("\n");
    BENCH_PRINTF("%s\n", line);
    BENCH_PRINTF("IOT %s TX Test\n", kind);
    BENCH_PRINTF("%s\n", line);
    BENCH_PRINTF("Remote IP addr: %s\n", ctx->tx.remote_text);
    BENCH_PRINTF("Remote port: %d\n", int(ctx->tx.port));
    BENCH_PRINTF("Message size: %d\n", int(ctx->tx.size));
    BENCH_PRINTF("Number of messages: %d\n", int(ctx->tx.count));
    BENCH_PRINTF("Delay in ms: %d\n", int(ctx->tx.delay));
    BENCH_PRINTF("%s", stop_line);
    BENCH_PRINTF("%s\n", line);
}

// The message buffer, zeroed and patterned once; null when the stop flag
// came while there was no memory.
uint8_t *get_buffer(bench_context *ctx, uint32_t app) {
    while (ctx->buffer == nullptr) {
        ctx->buffer = static_cast<uint8_t *>(zvapi_Net_Buf_Alloc(ctx->tx.size, 0));
        if (ctx->buffer != nullptr) {
            // bench_build_message writes only the number into a message under 22 bytes, and
            // nothing under 4, so the remaining bytes go out as these zeros.
            memset(ctx->buffer, 0, ctx->tx.size);
            break;
        }
        // Looked at on both sides of the sleep, so that a stop request is answered without another
        // allocation attempt.
        if (bench_apps[app].tx_stop.load() != 0) return nullptr;
        demo_sleep_ms(100);
        if (bench_apps[app].tx_stop.load() != 0) return nullptr;
    }
    return ctx->buffer;
}

void free_buffer(bench_context *ctx) {
    if (ctx->buffer != nullptr) zvapi_Net_Buf_Free(ctx->buffer, 0);
    // Null makes a second call harmless and lets get_buffer allocate again.
    ctx->buffer = nullptr;
}

// The handshake's result: true to go on sending.
bool handshake_ok(int32_t rc) {
    if (rc >= 0) return true;
    switch (rc) {
    case SSL_CONNECTED: BENCH_PRINTF("The certificate is trusted\n"); return true;
    case SSL_CERT_EXPIRED: BENCH_PRINTF("ERROR: The certificate is expired\n"); return false;
    case SSL_CERT_NAME_MISMATCH:
        BENCH_PRINTF("ERROR: The certificate is trusted, but the host name is not valid\n");
        return false;
    case SSL_CERT_UNTRUSTED: BENCH_PRINTF("ERROR: The peer's SSL certificate is NOT trusted\n"); return false;
    default: BENCH_PRINTF("ERROR: SSL connect failed (%d)\n", int(rc)); return false;
    }
}

// The client record's connection over the socket (made and configured when
// missing). tls: verbose steps of the stream test. False after a message.
bool ssl_attach(ssl_demo_context *client, int32_t fd, int protocol, bool tls) {
    // A connection the record already holds is reused as it is; only a new one is created and
    // configured. In both cases the socket is attached afterwards, before the caller starts the
    // handshake.
    if (client->connection == 0) {
        if (tls) BENCH_PRINTF(" zvapi_Net_SSL_Con_New\n");
        client->connection = SSL_con_new(client->object, protocol);
        if (client->connection == 0) {
            BENCH_PRINTF("ERROR: Unable to create SSL context\n");
            return false;
        }
        // Without a valid stored configuration the new connection keeps its defaults.
        if (client->config_valid != 0) {
            const int rc = SSL_configure(client->connection, &client->config);
            if (rc < 0) {
                BENCH_PRINTF("ERROR: SSL configure failed (%d)\n", rc);
                return false;
            }
        }
    }
    if (tls) BENCH_PRINTF(" Add socket handle to SSL connection\n");
    const int rc = SSL_fd_set(client->connection, fd);
    if (rc < 0) {
        BENCH_PRINTF("ERROR: Unable to add socket handle to SSL (%d)\n", rc);
        return false;
    }
    return true;
}

void ssl_client_close(uint32_t app) {
    ssl_demo_context *client = ssl_demo_context_of(app, 2);
    if (bench_apps[app].tls_tx_busy == 2 && client != nullptr && client->connection != 0) {
        SSL_shutdown(client->connection);
        // Cleared so that the next ssl_attach makes a new connection instead of attaching a socket
        // to one that was shut down.
        client->connection = 0;
    }
}

// The common end of a test, also taken after a failed bind, connect or handshake, so the result
// block is printed then too. The TLS connection is shut down while its socket is still open, and
// the socket is closed after it.
void finish(bench_context *ctx, uint32_t app, int32_t fd) {
    bench_print_results(ctx, ctx->tx.kind);
    ssl_client_close(app);
    zvapi_socketclose(fd);
    bench_print_completed();
}

bool test_done(const bench_context *ctx, uint32_t messages) {
    // Mode 1 ends after a number of whole messages; any other mode ends by time, measured from
    // first to last, so ctx->last must be refreshed before the call.
    return ctx->tx.mode == 1 ? messages >= ctx->tx.count : bench_is_test_over(ctx) != 0;
}

// Applies the application's options that are not 0; false on a refusal.
bool apply_options(int32_t fd, uint32_t app) {
    const bench_sock_options_t &o = bench_sock_options[app];
    // Handled apart from the table because this option also reports its success.
    if (o.sack != 0) {
        const int32_t rc = zvapi_setsockopt(fd, kLevelSocket, 512, &o.sack, 4);
        if (rc != 0) {
            BENCH_PRINTF("set TCPSACK option failed enable_sackopt[%d] = %d\n", int(app), int(o.sack));
            return false;
        }
        BENCH_PRINTF("set TCPSACK option returned success enable_sackopt[%d] = %d\n", int(app), int(o.sack));
    }
    // Each row carries its own condition. The three keep-alive details need keep_alive as well as
    // a value of their own, and they stand after the switch itself, so SO_KEEPALIVE is set first.
    const struct {
        int32_t option;
        int32_t value;
        bool when;
        const char *name;
    } plain[] = {{4097, o.snd_buf, o.snd_buf != 0, "SO_SNDBUF"},
                 {4098, o.rcv_buf, o.rcv_buf != 0, "SO_RCVBUF"},
                 {8199, o.irt, o.irt != 0, "TCP_IRT"},
                 {8197, o.max_rxt, o.max_rxt != 0, "TCP_MAX_RXT"},
                 {8198, o.overall_timer, o.overall_timer != 0, "TCP_OT"},
                 {8195, o.mss, o.mss != 0, "TCP_MAXSEG"},
                 {8, o.keep_alive, o.keep_alive != 0, "SO_KEEPALIVE"},
                 {8200, o.keep_idle, o.keep_alive != 0 && o.keep_idle != 0, "TCP_KEEPIDLE"},
                 {8201, o.keep_intvl, o.keep_alive != 0 && o.keep_intvl != 0, "TCP_KEEPINTVL"},
                 {8208, o.keep_cnt, o.keep_alive != 0 && o.keep_cnt != 0, "TCP_KEEPCNT"}};
    for (const auto &p : plain) {
        if (!p.when) continue;
        const int32_t rc = zvapi_setsockopt(fd, kLevelSocket, p.option, &p.value, 4);
        if (rc != 0) {
            BENCH_PRINTF("setting %s socket option failed with error[%d]\n", p.name, int(rc));
            // The first refusal ends the work. Options set before it stay on the socket, which the
            // caller then closes.
            return false;
        }
    }
    if (o.linger != 0) {
        // The option takes a pair, the on switch and the time, hence 8 bytes instead of 4.
        const int32_t value[2] = {1, o.linger};
        const int32_t rc = zvapi_setsockopt(fd, kLevelSocket, 128, value, 8);
        if (rc != 0) {
            BENCH_PRINTF("setting SO_LINGER socket option failed with error[%d]\n", int(rc));
            return false;
        }
    }
    return true;
}

void print_options(int32_t fd, uint32_t app) {
    const struct {
        int32_t option;
        const char *name;
    } read_back[] = {{4097, "SO_SNDBUF"},    {4098, "SO_RCVBUF"},     {8199, "TCP_IRT"},       {8197, "TCP_MAX_RXT"},
                     {8195, "TCP_MAXSEG"},   {8198, "TCP_OT"},        {8, "SO_KEEPALIVE"},     {8200, "TCP_KEEPIDLE"},
                     {8201, "TCP_KEEPINTVL"}, {8208, "TCP_KEEPCNT"}};
    for (const auto &r : read_back) {
        // Both are set again for each option: the call may change len, and a value left over from
        // the previous option must not be printed under the next name. The result is not checked,
        // so 0 is shown if the call writes nothing.
        int32_t v = 0, len = 4;
        zvapi_getsockopt(fd, kLevelSocket, r.option, &v, &len);
        BENCH_PRINTF(" getsockopt:app_id : %d\t %s =%d\n", int(app), r.name, int(v));
    }
    int32_t linger[2] = {0, 0}, len = 8;
    zvapi_getsockopt(fd, kLevelSocket, 128, linger, &len);
    // The first element is the on switch; the time is the second.
    BENCH_PRINTF(" getsockopt:app_id : %d\t SO_LINGER_TIME =%d\n", int(app), int(linger[1]));
}

// The errors that end a transmit loop. After others the loops wait briefly and send again.
bool is_closed_error(int32_t e) { return e == 9 || e == 13 || e == 24; }

}  // namespace

// Runs one stream test: socket, optional bind, options, connect, optional TLS handshake, then
// numbered messages until the count, the duration, a stop request or a closed socket ends the
// loop. The stream may take part of a message, so the loop keeps an offset and sends the rest on
// the next round.
void bench_tcp_tx(bench_context *ctx, uint32_t app) {
    bench_app_state &st = bench_apps[app];
    // Cleared before anything else, so a stop left over from an earlier test does not end this
    // one. A stop set during the connect is noticed when the send loop begins.
    st.tx_stop = 0;
    const bool is6 = st.ipv6 != 0, tls = ctx->tx.kind == BENCH_SSL_TX;
    SockAddr remote, source;
    compose(ctx->tx, is6, false, &remote);
    compose(ctx->tx, is6, true, &source);
    print_banner(ctx, 58, tls ? "SSL" : "TCP", "Press Ctrl+C to cancel\n", true);
    const bench_sock_options_t &o = bench_sock_options[app];
    BENCH_PRINTF("Going to set:\n IRT = %d  MR = %d  OT = %d  MSS= %d \n", int(o.irt), int(o.max_rxt),
                 int(o.overall_timer), int(o.mss));
    BENCH_PRINTF("IDLE = %d  INTVL = %d  CNT = %d \n", int(o.keep_idle), int(o.keep_intvl), int(o.keep_cnt));

    const int32_t fd = zvapi_socket(is6 ? 3 : 2, 1, 0);
    if (fd == -1) {
        BENCH_PRINTF("ERROR: Unable to create socket\n");
        // Without a socket there is nothing to close, so finish is not called and no results
        // appear.
        return;
    }
    ctx->data_sock = fd;
    if (ctx->tx.source_given != 0 && zvapi_bind(fd, source.ptr(), source.len()) != 0) {
        BENCH_PRINTF("ERROR: Socket bind error.\n");
        return finish(ctx, app, fd);
    }
    if (!apply_options(fd, app)) {
        // Unlike a failed bind or connect, a refused option closes the socket without a result
        // block.
        zvapi_socketclose(fd);
        return;
    }
    // Carries no value, and its result is not checked, so a refusal does not stop the test.
    zvapi_setsockopt(fd, 0, 4119, nullptr, 0);
    print_options(fd, app);
    BENCH_PRINTF("Connecting\n");
    if (zvapi_connect(fd, remote.ptr(), remote.len()) != 0) {
        BENCH_PRINTF("Connection failed.\n");
        return finish(ctx, app, fd);
    }
    // This pause lies between the connect and the start of the clock, so it does not lower the
    // measured throughput.
    if (o.benchtx_sleep != 0) {
        BENCH_PRINTF("benchtx is in sleep mode for %lu ms\n", (unsigned long)o.benchtx_sleep);
        demo_sleep_ms(uint32_t(o.benchtx_sleep));
    }
    BENCH_PRINTF("SSL Connecting\n");
    ssl_demo_context *client = ssl_demo_context_of(app, 2);
    if (tls) {
        if (!ssl_attach(client, fd, SSL_TLS_PROTOCOL, true)) return finish(ctx, app, fd);
        BENCH_PRINTF(" SSL handshake with server\n");
        const int32_t rc = SSL_connect(client->connection);
        demo_sleep_ms(10);
        if (!handshake_ok(rc)) return finish(ctx, app, fd);
    }
    BENCH_PRINTF("Sending\n");
    // The clock starts after the connect and the handshake, so only the sending is measured. last
    // begins equal to first, which gives an elapsed time of 0 if the loop sends nothing.
    ctx->first = bench_now();
    ctx->last = ctx->first;
    // number counts whole messages, offset the bytes of the current message already sent, and
    // sends the calls, including short and failed ones.
    uint32_t number = 0, offset = 0, sends = 0;
    while (st.tx_stop.load() == 0) {
        uint8_t *b = get_buffer(ctx, app);
        if (b == nullptr) break;
        // Built again with the same number after a short send, which gives the same bytes. If 1000
        // of 1400 bytes went out, the next round sends 400 from offset 1000 and the receiver sees
        // one unbroken message.
        bench_build_message(b, ctx->tx.size, number);
        const int32_t want = int32_t(ctx->tx.size - offset);
        int32_t sent;
        if (tls) {
            demo_sleep_ms(5);
            sent = SSL_write(client->connection, b + offset, want);
        } else {
            sent = zvapi_send(fd, b + offset, want, 0);
        }
        ++sends;
        ctx->last = bench_now();
        if (sends % 100 == 0) BENCH_PRINTF("##");
        // A short count and a negative result both come here. Unless the error means a closed
        // socket, the loop goes on after 1 ms.
        if (sent < want) {
            const int32_t e = zvapi_errno(fd);
            BENCH_PRINTF("Failed on a call to zvapi_send, bytes_sent=%d, errno=%d\n", int(sent), int(e));
            if (is_closed_error(e)) {
                BENCH_PRINTF("Socket got closed\n");
                break;
            }
            BENCH_PRINTF(" ENOBUFFS HIT");
            demo_sleep_ms(1);
        }
        if (ctx->tx.delay != 0) bench_delay(ctx->tx.delay);
        // A failed call adds no bytes and leaves offset alone, so the same part is tried again.
        if (sent >= 0) {
            ctx->bytes += uint32_t(sent);
            if (sent >= want) {
                ++number;
                offset = 0;
            } else {
                offset += uint32_t(sent);
            }
        }
        // Tested after the send, so at least one send is tried whatever the limit. A duration test
        // can end in the middle of a message.
        if (test_done(ctx, number)) break;
    }
    free_buffer(ctx);
    BENCH_PRINTF("\nSent %u/%u messages, %llu bytes to %s %d\n", unsigned(number), unsigned(sends),
                 (unsigned long long)ctx->bytes, ctx->tx.remote_text, int(ctx->tx.port));
    finish(ctx, app, fd);
}

// Runs one datagram test. Each message is one datagram, so there is no offset: a send that does
// not take the whole message is repeated with the same number. The outer loop builds messages and
// the inner one repeats a message until it is complete or the test has to end.
void bench_udp_tx(bench_context *ctx, uint32_t app) {
    bench_app_state &st = bench_apps[app];
    st.tx_stop = 0;
    const bool is6 = st.ipv6 != 0, dtls = ctx->tx.kind == BENCH_SSL_TX;
    SockAddr remote, source;
    compose(ctx->tx, is6, false, &remote);
    compose(ctx->tx, is6, true, &source);
    print_banner(ctx, 64, dtls ? "SSL" : "UDP", "Press Ctrl+C to terminate test\n", false);
    const int32_t fd = zvapi_socket(is6 ? 3 : 2, 2, 0);
    if (fd == -1) {
        BENCH_PRINTF("Socket creation failed\n");
        return;
    }
    ctx->data_sock = fd;
    if (ctx->tx.source_given != 0 && zvapi_bind(fd, source.ptr(), source.len()) != 0) {
        BENCH_PRINTF("ERROR: Socket bind error.\n");
        return finish(ctx, app, fd);
    }
    BENCH_PRINTF("Connecting\n");
    // On a datagram socket this sets the peer. The DTLS writes name no address, while the plain
    // sends still pass the remote one.
    if (zvapi_connect(fd, remote.ptr(), remote.len()) != 0) {
        BENCH_PRINTF("Conection failed\n");
        return finish(ctx, app, fd);
    }
    ssl_demo_context *client = ssl_demo_context_of(app, 2);
    if (dtls) {
        if (!ssl_attach(client, fd, SSL_DTLS_PROTOCOL, false)) return finish(ctx, app, fd);
        const int32_t rc = SSL_connect(client->connection);
        BENCH_PRINTF("zvapi_Net_SSL_Connect(%d)\n", int(rc));
        if (!handshake_ok(rc)) return finish(ctx, app, fd);
    }
    BENCH_PRINTF("Sending\n");
    ctx->first = bench_now();
    ctx->last = ctx->first;
    uint32_t messages = 0, positive = 0;
    const uint32_t d = ctx->tx.delay;
    bool closed = false;
    while (st.tx_stop.load() == 0 && !closed) {
        uint8_t *b = get_buffer(ctx, app);
        if (b == nullptr) break;
        bench_build_message(b, ctx->tx.size, messages);
        for (;;) {
            int32_t sent;
            if (dtls) {
                demo_sleep_ms(10);
                sent = SSL_write(client->connection, b, int32_t(ctx->tx.size));
            } else {
                sent = zvapi_sendto(fd, b, int32_t(ctx->tx.size), 0, remote.ptr(), remote.len());
            }
            // Only the full size counts as sent; a shorter result goes the way of an error.
            const bool complete = sent == int32_t(ctx->tx.size);
            if (complete) {
                ++messages;
            } else {
                const int32_t e = zvapi_errno(fd);
                BENCH_PRINTF("Failed on a call to zvapi_sendto, send_bytes=%d, errno=%d\n", int(sent), int(e));
                // Error 0 on an incomplete send also counts as closed here, unlike in the stream
                // test.
                if (e == 0 || is_closed_error(e)) {
                    BENCH_PRINTF("Socket got closed, errno=%d\n", int(e));
                    closed = true;
                } else {
                    // Error 1 is reported once, the others a second time; all of them wait 30 ms
                    // before the repeat.
                    if (e != 1)
                        BENCH_PRINTF("Failed on a call to zvapi_sendto, send_bytes=%d, errno=%d\n", int(sent), int(e));
                    demo_sleep_ms(30);
                }
            }
            ctx->last = bench_now();
            BENCH_PRINTF("%d send_bytes = %d\n", int(messages), int(sent));
            if (d != 0) {
                // For plain UDP the delay is also the burst length. With d = 5, messages 1 to 4
                // are each followed by a delay of 5, and the fifth by bench_burst_pause instead.
                // When delays count in microseconds that pause is multiplied by 1000, so it lasts
                // equally long in both units.
                if (dtls || messages % d != 0) bench_delay(d);
                else bench_delay(bench_us_delay_flag == 1 ? bench_burst_pause * 1000 : bench_burst_pause);
            } else if (messages % 2 == 0) {
                // With no delay configured, the loop still rests whenever the message count is
                // even.
                demo_sleep_ms(10);
            }
            if (sent > 0) {
                ctx->bytes += uint32_t(sent);
                ++positive;
            }
            // A message given up because of the time limit or a stop request is not counted in
            // messages.
            if (complete || closed || test_done(ctx, messages) || st.tx_stop.load() != 0) break;
        }
        // The break above leaves only the inner loop, so the limit is tested again before another
        // message is built.
        if (test_done(ctx, messages)) break;
    }
    free_buffer(ctx);
    BENCH_PRINTF("\nSent %u packets, %llu bytes to %s %d (%u)\n", unsigned(messages), (unsigned long long)ctx->bytes,
                 ctx->tx.remote_text, int(ctx->tx.port), unsigned(messages - positive));
    finish(ctx, app, fd);
}
