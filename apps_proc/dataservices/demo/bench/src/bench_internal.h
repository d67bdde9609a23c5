// The benchmark's shared state, its test context and its test routines.
#pragma once

#include <stdint.h>

#include <atomic>

#include "bench.h"
#include "zvcli.h"

#define BENCH_PRINTF(...) zvcli_printf(nullptr, __VA_ARGS__)

// Test kinds, also the index of the result title.
enum bench_kind : uint8_t {
    BENCH_UDP_TX = 0, BENCH_UDP_RX = 1, BENCH_TCP_TX = 2, BENCH_TCP_RX = 3, BENCH_SSL_TX = 4, BENCH_SSL_RX = 5,
    BENCH_RAW_RX = 6, BENCH_RAW_TX = 7
};

// Per application; written by the work functions, the tests and (the stop
// flags and running marks) by "benchquit" on the console.
struct bench_app_state {
    uint8_t ipv6;
    std::atomic<uint8_t> rx_stop;
    std::atomic<uint8_t> tx_stop;
    uint8_t tls_rx_busy;   // 1 while a TLS/DTLS receive test runs
    uint8_t tls_tx_busy;   // 2 while a TLS/DTLS transmit test runs
    std::atomic<uintptr_t> rx_running;   // thread of the last receive test, 0 none
    std::atomic<uintptr_t> tx_running;
    uint32_t port_in_use;
    struct bench_context *rx_context;
};
extern bench_app_state bench_apps[2];
// The pause (ms) of the UDP transmit test after every group of messages.
extern uint32_t bench_burst_pause;

struct bench_time {
    uint32_t sec;
    uint32_t ms;
};

struct bench_tx_params {
    uint32_t remote4;   // network order
    uint32_t source4;
    uint32_t source_given;
    uint8_t remote6[16];
    uint8_t source6[16];
    uint32_t scope_id;
    uint16_t port;      // the protocol number for raw sockets
    uint16_t mode;      // 0 duration, 1 message count
    uint32_t size;
    uint32_t duration;
    uint32_t count;
    uint32_t delay;
    char source_text[128];
    char remote_text[128];
    uint32_t hdr_incl;
    uint8_t kind;
};

struct bench_rx_params {
    uint16_t port;
    uint8_t multicast;
    uint32_t local4;
    uint8_t local6[16];
    uint16_t raw_mode;
    uint32_t exclude_size;
    uint32_t server4;
    uint8_t server6[16];
    uint32_t hdr_incl;
    uint32_t print_all;
    uint8_t kind;
};

struct bench_context {
    int32_t main_sock;
    int32_t data_sock;
    uint8_t *buffer;
    bench_time first;
    bench_time last;
    uint64_t bytes;
    uint64_t saved_bytes;
    uint32_t packets;
    uint32_t saved_elapsed;
    uint32_t saved_throughput;
    bench_tx_params tx;
    bench_rx_params rx;
};

// The uptime now.
bench_time bench_now();
// Prints the result block of the context's kind.
void bench_print_results(bench_context *ctx, uint8_t kind);
// 1 when a duration test has run longer than its duration.
int bench_is_test_over(const bench_context *ctx);
// The delay of the transmit tests: microseconds when bench_us_delay_flag.
void bench_delay(uint32_t d);
// "**** IOT Throughput Test Completed ****"
void bench_print_completed();

// One received datagram of a UDP receive period: 1 when it is the end
// marker (the period ends), else counted.
int bench_udp_rx_datagram(bench_context *ctx, bench_udp_stats *stats, const uint8_t *datagram, uint32_t length);
// The period's last lines: bytes and sender, the statistics, the results.
void bench_udp_rx_period_end(bench_context *ctx, bench_udp_stats *stats, const char *peer, int port);

struct ssl_demo_context;
// The TLS/DTLS connection of a receive test on the server record: 0 done.
int ssl_rx_setup(bench_context *ctx, ssl_demo_context *server, uint32_t app);

void bench_tcp_tx(bench_context *ctx, uint32_t app);
void bench_udp_tx(bench_context *ctx, uint32_t app);
void bench_tcp_rx(bench_context *ctx, uint32_t app);
void bench_udp_rx(bench_context *ctx, uint32_t app);
void bench_raw_tx(bench_context *ctx, uint32_t app);
void bench_raw_rx(bench_context *ctx, uint32_t app);

// ---- raw packets and exclude lists ----
// An exclude list in the IP stack's own form (option 17 at level 0): nodes
// holding an IPv4 or IPv6 address record each, newest first.
struct so_addr_list;
typedef struct so_addr_list bench_exclude_node;

// The header bytes a raw packet begins with: 28 (IPv4) or 48 (IPv6) with
// the header included, 8 (a UDP header) without; smaller messages cannot
// be built.
int32_t bench_raw_header_bytes(bool is6, uint32_t hdr_incl);
// The raw packet in the context's buffer (the message size of the
// transmit test, or the fixed loop-back probe of the receive test): its
// length, or -1 without a buffer or when the size cannot hold the header.
int32_t bench_build_raw_ipv4(bench_context *ctx, uint32_t hdr_incl, uint32_t probe);
int32_t bench_build_raw_ipv6(bench_context *ctx, uint32_t hdr_incl, uint32_t probe);
// 0 set; 1 no memory, 2 no list file, 3 a line not an address, else the
// option's result. Target 1 the data socket, else the main socket.
int bench_set_ipv4_exclude_list(bench_context *ctx, uint32_t server, uint32_t count, uint32_t print_all,
                                uint32_t include_server, uint32_t from_file, uint32_t target);
int bench_set_ipv6_exclude_list(bench_context *ctx, const uint8_t *server, uint32_t count, uint32_t print_all,
                                uint32_t include_server, uint32_t from_file, uint32_t target);
int bench_get_ipv4_exclude_list(bench_context *ctx, uint32_t print_all, uint32_t target);
int bench_get_ipv6_exclude_list(bench_context *ctx, uint32_t print_all, uint32_t target);
void bench_print_ipv4_exclude_list(const bench_exclude_node *list, uint32_t print_all);
void bench_print_ipv6_exclude_list(const bench_exclude_node *list, uint32_t print_all);
void bench_free_exclude_list(bench_exclude_node **head);
// A received raw packet in hex.
void process_raw_ip_rx_data(const uint8_t *data, uint32_t length);
// "{ " and sixteen "%02x " and "}".
void bench_print_addr16(const uint8_t *addr);
