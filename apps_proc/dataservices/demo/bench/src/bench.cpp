// The benchmark's rows: the parameters of "benchtx" and "benchrx", the
// state they share per application, and "benchquit".
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "bench_internal.h"
#include "demo_utils.h"
#include "multi_app.h"
#include "net_info.h"
#include "net_ssl.h"
#include "net_text.h"
#include "ssl_demo.h"
#include "zvrt.h"

// Turns the positional words of the throughput commands into a bench_context, runs the chosen test
// routine on the calling thread and answers a result code. The transmit and receive entries check
// the application index and hand over to a work function, which refuses at the first bad word.
// Both directions share one record per application in bench_apps: a running mark keeps out a
// second test of the same direction, and a stop flag is how the quit command reaches a test in
// progress. The transmit context lives on the stack; the receive context is allocated and stays in
// the record until its test returns.
bench_sock_options_t bench_sock_options[2];
uint8_t bench_us_delay_flag = 0;
bench_app_state bench_apps[2];
uint32_t bench_burst_pause = 70;

using ipstack::inet_pton;
using multi_app::WordsRelease;

namespace {

// The value is stored in a running mark where 0 means no test, so a thread id of 0 is replaced by
// 1.
uintptr_t this_thread() {
    const uintptr_t id = reinterpret_cast<uintptr_t>(zvrt_thread_get_id());
    return id != 0 ? id : 1;
}

// A word without text reads as an empty string, so the comparisons and address parsers below get a
// real pointer.
const char *word(const zvcli_parameter &p) { return p.text != nullptr ? p.text : ""; }

// Ignores case, so "TCP" and "tcp" select the same test, while family_word accepts lower case
// only.
bool is_word(const zvcli_parameter &p, const char *w) { return strcasecmp(word(p), w) == 0; }

// The integer of a word whose whole text is an integer.
bool int_of(const zvcli_parameter &p, int32_t *v) {
    // On failure v is left untouched, so callers start from a value of their own and must test the
    // answer before using it.
    if (p.value_valid == 0) return false;
    *v = p.value;
    return true;
}

// "v4" -> 0, "v6" -> 1, else -1 (exact).
int family_word(const zvcli_parameter &p) {
    if (strcmp(word(p), "v4") == 0) return 0;
    if (strcmp(word(p), "v6") == 0) return 1;
    return -1;
}

void copy_text(char (&to)[128], const char *from) {
    // strncpy leaves no terminator when the text fills the space, so the last byte is set by hand;
    // text longer than 127 characters is cut.
    strncpy(to, from, sizeof to - 1);
    to[sizeof to - 1] = 0;
}

// DTLS when the record's configuration asks for it.
bool dtls_config(const ssl_demo_context *c) {
    return c != nullptr && c->config_valid == 1 && (c->config.protocol == 0xEF || c->config.protocol == 0xED);
}

// IPv6 remote (with its "%interface" for link-local) and source: 0 or 1.
int parse_tx_v6(bench_tx_params *tx, const char *remote) {
    // The remote word is copied because the "%" is overwritten to cut off the interface name
    // before parsing. percent keeps pointing into this copy, so percent + 1 is still the interface
    // name further down.
    char addr[128];
    copy_text(addr, remote);
    char *percent = strchr(addr, '%');
    if (percent != nullptr) *percent = 0;
    // This inet_pton answers 0 for success, unlike the POSIX function of that name, which answers
    // 1. Family 3 is IPv6 and 2 is IPv4 throughout.
    if (inet_pton(3, addr, tx->remote6) != 0) {
        BENCH_PRINTF("Incorrect IPv6 address %s\n", remote);
        return 1;
    }
    if (tx->source_given != 0 && inet_pton(3, tx->source_text, tx->source6) != 0) {
        BENCH_PRINTF("Incorrect IPv6 address %s\n", tx->source_text);
        return 1;
    }
    static const uint8_t kLinkLocal[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
    // Comparing eight bytes limits the match to fe80::/64. Any other address is finished here: an
    // interface name after it is ignored and scope_id keeps the 0 from the cleared context.
    if (memcmp(tx->remote6, kLinkLocal, 8) != 0) return 0;
    if (percent == nullptr) {
        BENCH_PRINTF("Link local IPv6 address is used, must append %%interface_name to the address\n");
        BENCH_PRINTF("For example: fe80::a2ce:c8ff:fe03:68f4%%wlan1 if you intend to talk over link local address "
                     "on interface wlan1\n");
        return 1;
    }
    if (zvapi_Net_IPv6_Get_Scope_ID(percent + 1, &tx->scope_id) != 0) {
        BENCH_PRINTF("Failed to get scope id for the interface %s\n", percent + 1);
        return 1;
    }
    return 0;
}

// The words by position are host, port (or protocol number for raw), test type, message size,
// mode, duration or count, delay, and then optionally family, source address and header include.
// Answers 2 where the usage should be shown and 1 where a message has already said what was wrong.
int32_t benchtx_work(uint32_t count, zvcli_parameter *p, uint32_t app) {
    bench_app_state &st = bench_apps[app];
    if (st.tx_running.load() != 0) {
        BENCH_PRINTF("Benchtx operation already running. \n");
        return 1;
    }
    if (count < 7 || count > 10 || p == nullptr) return 2;
    // Without a family word the test is IPv4, so a v6 choice left by an earlier command must not
    // remain in the record.
    st.ipv6 = 0;
    if (count >= 8) {
        const int f = family_word(p[7]);
        if (f < 0) return 2;
        st.ipv6 = uint8_t(f);
    }
    bench_context ctx;
    memset(&ctx, 0, sizeof ctx);
    bench_tx_params &tx = ctx.tx;
    if (count >= 9) {
        tx.source_given = 1;
        copy_text(tx.source_text, word(p[8]));
    }
    copy_text(tx.remote_text, word(p[0]));
    const bool raw = is_word(p[2], "raw");
    // The source address is the ninth word. A raw test binds to it and may also write it into the
    // IP header, so it cannot be left out.
    if (raw && count < 9) {
        BENCH_PRINTF("Tx address is necessary for 255 RAW socket test\n");
        return 1;
    }
    // Raw tests build their own IP header by default; a tenth word of 0 leaves only the UDP header
    // in the packet.
    tx.hdr_incl = raw ? 1 : 0;
    if (count == 10) {
        int32_t h = -1;
        if (!raw || !int_of(p[9], &h) || (h != 0 && h != 1)) {
            BENCH_PRINTF("Invalid header include select, header_include is only for raw socket, please input 0 or 1\n");
            return 1;
        }
        tx.hdr_incl = uint32_t(h);
    }
    if (st.ipv6 != 0) {
        if (parse_tx_v6(&tx, word(p[0])) != 0) return 1;
    } else {
        if (inet_pton(2, word(p[0]), &tx.remote4) != 0) {
            BENCH_PRINTF("Incorrect IPv4 address %s\n", word(p[0]));
            return 1;
        }
        if (tx.source_given != 0 && inet_pton(2, tx.source_text, &tx.source4) != 0) {
            BENCH_PRINTF("Incorrect IPv4 address %s\n", tx.source_text);
            return 1;
        }
    }
    int32_t size = 0;
    if (!int_of(p[3], &size) || size == 0) {
        BENCH_PRINTF("Invalid message size for %s, allowed %d\n", st.ipv6 ? "v6" : "v4", st.ipv6 ? 1230 : 65535);
        return 1;
    }
    // a raw packet begins with its headers: a smaller message cannot hold them
    if (raw && size < bench_raw_header_bytes(st.ipv6 != 0, tx.hdr_incl)) return 2;
    tx.size = uint32_t(size);
    int32_t mode = -1;
    if (!int_of(p[4], &mode) || (mode != 0 && mode != 1)) {
        BENCH_PRINTF("Invalid test mode, please enter 0 for duration test or 1 for packet test\n");
        return 1;
    }
    tx.mode = uint16_t(mode);
    // The sixth word has two meanings: in mode 0 it limits the time, in mode 1 the number of
    // messages. The field not chosen stays 0.
    if (mode == 0) tx.duration = uint32_t(p[5].value);
    else tx.count = uint32_t(p[5].value);
    tx.delay = uint32_t(p[6].value);
    tx.port = uint16_t(p[1].value);
    if (!raw) {
        // A port already in use brings only a notice; the test goes on and takes over the record's
        // port.
        if (st.port_in_use == tx.port) BENCH_PRINTF("%d is in use; use another port\n", int(tx.port));
        // Raw tests do not get here, since their second word is a protocol number, so they leave
        // port_in_use alone until it is cleared at the end.
        st.port_in_use = tx.port;
    } else if (uint32_t(p[1].value) > 255 || p[1].value == 6) {
        // The unsigned comparison also catches negative numbers: -1 becomes 4294967295, which is
        // above 255.
        BENCH_PRINTF("Invalid socket protocol number, TCP(6) should not be used for rawsock\n");
        return 1;
    }
    // The stop flag is cleared before the mark goes up, because quit_one raises the flag only
    // while the mark is set. In the other order a quit falling between these two stores would be
    // wiped out by the second.
    st.tx_stop = 0;
    st.tx_running = this_thread();

    int32_t result = 0;
    if (is_word(p[2], "tcp")) {
        tx.kind = BENCH_TCP_TX;
        bench_tcp_tx(&ctx, app);
    } else if (is_word(p[2], "udp")) {
        tx.kind = BENCH_UDP_TX;
        bench_udp_tx(&ctx, app);
    } else if (raw) {
        tx.kind = BENCH_RAW_TX;
        bench_raw_tx(&ctx, app);
    } else if (is_word(p[2], "ssl")) {
        const ssl_demo_context *client = ssl_demo_context_of(app, 2);
        if (st.tls_tx_busy != 0) {
            BENCH_PRINTF("ERROR: busy.\n");
            result = 1;
        } else if (client != nullptr && client->object != 0 && client->role == 2) {
            // Marked busy for the length of the test, as the test runs on the client's one
            // connection record. DTLS carries datagrams and so takes the UDP routine, TLS the TCP
            // routine.
            tx.kind = BENCH_SSL_TX;
            st.tls_tx_busy = 2;
            if (dtls_config(client)) bench_udp_tx(&ctx, app);
            else bench_tcp_tx(&ctx, app);
            st.tls_tx_busy = 0;
        } else {
            // The failures in this chain set result instead of returning, so that port_in_use is
            // still given back below.
            BENCH_PRINTF("ERROR: SSL client not started (Use 'ssl start client' first).\n");
            result = 1;
        }
    } else {
        BENCH_PRINTF("Invalid protocol: %s\n", word(p[2]));
        result = 1;
    }
    st.port_in_use = 0;
    return result;
}

// Receive steps from the context on: 0 a test ran, else 1.
int32_t benchrx_run(uint32_t count, zvcli_parameter *p, uint32_t app, bench_context *ctx) {
    // The context belongs to benchrx_work, which frees it after this call, so returning from any
    // point here leaks nothing.
    bench_app_state &st = bench_apps[app];
    bench_rx_params &rx = ctx->rx;
    const bool raw = is_word(p[0], "raw");
    rx.hdr_incl = 1;
    if (count >= 4) {
        const char *a = word(p[3]);
        if (st.ipv6 != 0) {
            if (inet_pton(3, a, rx.local6) != 0) {
                BENCH_PRINTF("Incorrect IPv6 address %s\n", a);
                return 1;
            }
            // A first byte of 0xFF marks an IPv6 multicast address.
            rx.multicast = rx.local6[0] == 0xFF;
        } else {
            if (inet_pton(2, a, &rx.local4) != 0) {
                BENCH_PRINTF("Incorrect IPv4 address %s\n", a);
                return 1;
            }
            // The address is in network order, so its first byte in memory is the first octet on
            // either kind of host; 224 to 239 is the IPv4 multicast range.
            const uint8_t first = reinterpret_cast<const uint8_t *>(&rx.local4)[0];
            rx.multicast = first >= 224 && first <= 239;
        }
    }
    if (count >= 5) {
        int32_t n = -1;
        // Words are positional, so a sixth or later word implies a fifth. This one check therefore
        // keeps all the raw-only words away from the other test types.
        if (!raw) {
            BENCH_PRINTF("exclude_list_size, test_mode, server_address and header_include is only for RAW socket.\n");
            return 1;
        }
        if (!int_of(p[4], &n) || n < 0 || n > 1000) {
            BENCH_PRINTF("Invalid exclude_list_size, please enter 0 ~ 1000\n");
            return 1;
        }
        // A size of 0 is valid and has its own meaning: the raw receive test then reads the
        // exclude list from a file instead of making one up.
        rx.exclude_size = uint32_t(n);
    }
    if (count >= 6) {
        int32_t m = -1;
        if (!int_of(p[5], &m) || m < 0 || m > 2) {
            BENCH_PRINTF("Invalid test_mode, please enter 0 for error check mode,1 single RAW socket case or 2 for RAW "
                         "+ UDP double socket case\n");
            return 1;
        }
        if (m == 2 && rx.port != 255) {
            BENCH_PRINTF("RAW socket test mode 2 only for socket protocol number is 255\n");
            return 1;
        }
        rx.raw_mode = uint16_t(m);
    }
    if (count >= 7) {
        const int rc = st.ipv6 != 0 ? inet_pton(3, word(p[6]), rx.server6) : inet_pton(2, word(p[6]), &rx.server4);
        if (rc != 0) {
            BENCH_PRINTF("Incorrect server address %s\n", word(p[6]));
            return 1;
        }
    }
    // The eighth word (index 7) sets hdr_incl and the ninth (index 8) print_all; both accept only
    // 0 or 1.
    for (uint32_t i = 7; i < count && i < 9; ++i) {
        int32_t v = -1;
        if (!int_of(p[i], &v) || (v != 0 && v != 1)) {
            BENCH_PRINTF("Invalid header include select, please input 0 or 1\n");
            return 1;
        }
        (i == 7 ? rx.hdr_incl : rx.print_all) = uint32_t(v);
    }
    st.rx_running = this_thread();
    if (is_word(p[0], "tcp")) {
        rx.kind = BENCH_TCP_RX;
        bench_tcp_rx(ctx, app);
    } else if (is_word(p[0], "udp")) {
        rx.kind = BENCH_UDP_RX;
        bench_udp_rx(ctx, app);
    } else if (raw) {
        rx.kind = BENCH_RAW_RX;
        bench_raw_rx(ctx, app);
    } else if (is_word(p[0], "ssl")) {
        const ssl_demo_context *server = ssl_demo_context_of(app, 1);
        const ssl_demo_context *client = ssl_demo_context_of(app, 2);
        if (st.tls_rx_busy != 0) {
            BENCH_PRINTF("ERROR: busy.\n");
            return 1;
        }
        // The receive side accepts the connection, so it needs a started server record; role 1 is
        // the server, role 2 the client.
        if (server == nullptr || server->object == 0 || server->role != 1) {
            BENCH_PRINTF("ERROR: SSL server not stated (Use 'ssl start server' first).\n");
            return 1;
        }
        rx.kind = BENCH_SSL_RX;
        st.tls_rx_busy = 1;
        const bool valid = server->config_valid == 1 || client->config_valid == 1;
        const auto dtls_proto = [](const ssl_demo_context *c) {
            return c->config.protocol == 0xEF || c->config.protocol == 0xED;
        };
        if (valid && (dtls_proto(client) || dtls_proto(server))) bench_udp_rx(ctx, app);
        else bench_tcp_rx(ctx, app);
        st.tls_rx_busy = 0;
    } else {
        BENCH_PRINTF("Invalid protocol: %s\n", word(p[0]));
    }
    return 0;
}

int32_t benchrx_work(uint32_t count, zvcli_parameter *p, uint32_t app) {
    bench_app_state &st = bench_apps[app];
    if (st.rx_running.load() != 0) {
        BENCH_PRINTF("Benchrx operation already running. \n");
        return 1;
    }
    if (count < 2 || count > 9 || p == nullptr) return 2;
    st.ipv6 = 0;
    if (count >= 3) {
        const int f = family_word(p[2]);
        if (f < 0) return 2;
        st.ipv6 = uint8_t(f);
    }
    const uint32_t port = uint32_t(p[1].value);
    if (is_word(p[0], "raw")) {
        // Refuses the protocol numbers of TCP (6) and UDP (17), and through the unsigned value
        // also negative ones.
        if (port > 255 || port == 6 || port == 17) {
            BENCH_PRINTF("Invalide socket protocol number.\n");
            return 1;
        }
        if (count < 4) {
            BENCH_PRINTF("RAW socket must bind to local address.\n");
            return 1;
        }
    } else if (st.port_in_use == uint16_t(port)) {
        BENCH_PRINTF("%d is in use; use another port.\n", int(uint16_t(port)));
    }
    // A quit clears rx_running at once, while the old test may still be finishing. rx_context
    // stays set until that test has returned, so this second check keeps a new one from starting
    // over it.
    if (st.rx_context != nullptr) {
        BENCH_PRINTF("Please Press Ctrl+C to terminate the current RX test.\n");
        return 1;
    }
    auto *ctx = static_cast<bench_context *>(net_ssl::zvapi_Net_Buf_Alloc(sizeof(bench_context), 0));
    if (ctx == nullptr) {
        BENCH_PRINTF("No memory\n");
        return 1;
    }
    // The option words that are absent rely on this: exclude size, raw mode, server address and
    // print_all all default to 0.
    memset(ctx, 0, sizeof *ctx);
    st.rx_context = ctx;
    st.port_in_use = uint16_t(port);
    ctx->rx.port = uint16_t(port);
    st.rx_stop = 0;
    const int32_t result = benchrx_run(count, p, app, ctx);
    st.port_in_use = 0;
    // Cleared before the buffer is freed, so the record does not hold a pointer to released
    // memory.
    st.rx_context = nullptr;
    net_ssl::zvapi_Net_Buf_Free(ctx, 0);
    return result;
}

// One application's "benchquit" words: 0, or 2 without a word.
int32_t quit_one(uint32_t app_plus_1, uint32_t count, zvcli_parameter *words) {
    // Applications are numbered from 1 here, with 0 for none; anything outside 1 and 2 is passed
    // over as success.
    if (app_plus_1 == 0 || app_plus_1 > 2) return 0;
    if (count == 0) return 2;
    bench_app_state &st = bench_apps[app_plus_1 - 1];
    if (is_word(words[0], "rx") && st.rx_running.load() != 0) {
        // Only raises the flag and drops the mark; the test ends when its loop next looks at the
        // flag. A quit with no test running, or with an unknown word, changes nothing and still
        // answers 0.
        st.rx_stop = 1;
        st.rx_running = 0;
    } else if (is_word(words[0], "tx") && st.tx_running.load() != 0) {
        st.tx_stop = 1;
        st.tx_running = 0;
    }
    return 0;
}

void release_split(multi_app_split *s) {
    // The counts are clamped to the array size, so a larger count cannot lead past the words held
    // in the split.
    for (uint32_t i = 0; i < s->count_a && i < MULTI_APP_WORDS_MAX; ++i) free(s->words_a[i].text);
    for (uint32_t i = 0; i < s->count_b && i < MULTI_APP_WORDS_MAX; ++i) free(s->words_b[i].text);
    free(s);
}

}  // namespace

extern "C" int32_t benchtx_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    // Built before the index check, so the texts are released on a refusal too. bench_apps has two
    // entries, hence the limit of 1.
    WordsRelease release(count, params);
    if (app_id > 1) return 1;
    return benchtx_work(count, params, app_id);
}

extern "C" int32_t benchrx_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    if (app_id > 1) return 1;
    return benchrx_work(count, params, app_id);
}

extern "C" int32_t benchquit_command(uint32_t count, zvcli_parameter *params) {
    multi_app_split *split = multi_app_parse_app_option(count, params, 0);
    if (split == nullptr) {
        demo_diag_printf("bench.c", __LINE__, 4, "Unable to parse given command");
        return 1;
    }
    int32_t rc = quit_one(split->app_a, split->count_a, split->words_a);
    // The second application is handled only when the first answered 0; the split is released in
    // either case.
    if (rc == 0) rc = quit_one(split->app_b, split->count_b, split->words_b);
    release_split(split);
    return rc;
}
