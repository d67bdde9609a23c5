/*
 * The network throughput benchmark of the "Net" group: "benchtx" sends a
 * stream of numbered test messages to a host, "benchrx" receives a stream
 * from a host, "benchquit" stops either; over TCP, UDP, TLS and DTLS, IPv4
 * or IPv6. The work functions run the whole test on the demo application
 * task that called them, release the words' texts on every path and answer
 * 0 (a test ran, whatever its outcome), 1 refused, 2 print the row's usage.
 * Everything is printed on the Net group.
 *
 * Also here: the socket options "set_sock_opt" keeps for the TCP tests and
 * the microsecond switch of the delays, which the Net group writes.
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The socket options of an application's TCP tests; 0 is not applied. */
typedef struct bench_sock_options_t {
    int32_t sack, irt, max_rxt, overall_timer, mss, keep_alive, keep_idle, keep_intvl, keep_cnt, rcv_buf, snd_buf,
        benchtx_sleep, linger, delack_time;
} bench_sock_options_t;
extern bench_sock_options_t bench_sock_options[2];

/* 1: every configurable delay counts in microseconds. */
extern uint8_t bench_us_delay_flag;

int32_t benchtx_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t benchrx_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
/* Inline on the console: "[-app n] rx|tx" asks the running test to stop. */
int32_t benchquit_command(uint32_t count, zvcli_parameter *params);

/* ---- the host's UDP sequence datagrams --------------------------------------------------------
 * "UDP" and a NUL, then a 32-bit little-endian sequence number; the end
 * marker is exactly 8 bytes: DD CC BB AA and the planned count (LE). */
typedef struct bench_udp_stats {
    uint32_t planned;       /* from the sender's end marker */
    uint32_t received;
    uint32_t seq_packets;   /* sequence datagrams counted */
    uint32_t late;
    uint16_t last_seq;
    uint16_t drop_ratio;    /* per 10000 */
    uint16_t late_ratio;    /* per 10000 */
    uint8_t started;
} bench_udp_stats;

void bench_udp_stats_init(bench_udp_stats *stats);
int bench_udp_stats_started(const bench_udp_stats *stats);
/* Counts one datagram; others than sequence datagrams are ignored. */
void bench_udp_stats_update(bench_udp_stats *stats, const uint8_t *datagram, uint32_t length);
/* "udp pkts: plan=..." and "udp pkts of seq: ..." */
void bench_udp_stats_print(bench_udp_stats *stats);
/* 1 and the planned count when the datagram is the end marker. */
int bench_udp_end_marker(const uint8_t *datagram, uint32_t length, uint32_t *planned);

/* numerator / denominator in units of 1/base, 16 bits; 0 (and a warning)
 * for a base or denominator of 0. */
uint16_t bench_ratio(uint32_t numerator, uint32_t denominator, uint32_t base);

/* Pattern bytes 0, 1, ... 255, 0, 1 ... */
void bench_fill_pattern(uint8_t *buffer, uint32_t length);
/* Writes the test message numbered number into a buffer of size bytes
 * that was zeroed once: 22 bytes and more "[START]", number and size
 * (big-endian), pattern, "[END]"; 4 to 21 bytes the number; less nothing. */
void bench_build_message(uint8_t *buffer, uint32_t size, uint32_t number);

#ifdef __cplusplus
}
#endif
