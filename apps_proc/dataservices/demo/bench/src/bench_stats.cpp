// The benchmark's arithmetic: ratios, the host's UDP sequence statistics,
// the result block, the end of a duration test and the test message.
#include <string.h>

#include "bench_internal.h"
#include "demo_utils.h"

namespace {

const char *const kTitles[] = {"UDP Transmit", "UDP Receive", "TCP Transmit", "TCP Receive",
                               "SSL Transmit", "SSL Receive", "RAW Receive"};

// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// Milliseconds from first to last in 32 bits; false when last is earlier.
bool elapsed_ms(const bench_context *ctx, uint32_t *ms) {
    const bench_time &f = ctx->first, &l = ctx->last;
    // Checked before the subtraction. The two products may wrap in 32 bits, yet their unsigned
    // difference stays exact for an interval under 2^32 ms, about 49 days.
    if (l.sec < f.sec || (l.sec == f.sec && l.ms < f.ms)) return false;
    *ms = (l.sec * 1000u + l.ms) - (f.sec * 1000u + f.ms);
    return true;
}

}  // namespace

// Returns a * base / d in 16 bits using 32-bit arithmetic: 5 of 1000 at base 10000 gives 50. A
// base or denominator of 0 prints a warning and gives 0.
extern "C" uint16_t bench_ratio(uint32_t a, uint32_t d, uint32_t base) {
    if (base == 0) {
        BENCH_PRINTF("warning, base=%d not supported\n", int(base));
        return 0;
    }
    if (d == 0) {
        BENCH_PRINTF("warning, denominator=%d\n", int(d));
        return 0;
    }
    if (a == 0) return 0;
    // The largest factor that keeps a * m within 32 bits; a is not 0 here. For a = 429496 it is
    // 10000, and the product 4294960000 still fits.
    const uint32_t limit = 0xFFFFFFFFu / a;
    const uint16_t m = uint16_t(base < limit ? base : limit);
    // a scale that is a multiple of 65536 is 0 in 16 bits: the exact
    // quotient instead of a division by zero
    if (m == 0) return uint16_t(uint64_t(a) * base / d);
    return uint16_t(((a * uint32_t(m)) / d) * (base / m));
}

extern "C" void bench_udp_stats_init(bench_udp_stats *s) { memset(s, 0, sizeof *s); }

extern "C" int bench_udp_stats_started(const bench_udp_stats *s) { return s->started != 0; }

// Takes only datagrams that begin with "UDP" and a zero byte, followed by a little-endian sequence
// number; anything else leaves the statistics untouched.
extern "C" void bench_udp_stats_update(bench_udp_stats *s, const uint8_t *d, uint32_t len) {
    if (d == nullptr || len < 8 || memcmp(d, "UDP\0", 4) != 0) return;
    const uint32_t seq = le32(d + 4);
    // The first sequence number becomes its own reference, so its distance is 0 and it is not
    // counted late.
    if (s->started == 0) {
        s->started = 1;
        s->last_seq = uint16_t(seq);
    }
    ++s->seq_packets;
    // The distance is taken modulo 4096. After 10, a 5 gives 4091 and is late, while 12 gives 2
    // and becomes the new last. A late datagram leaves last_seq alone, or the next one in order
    // would be measured from the wrong place.
    if (((seq - s->last_seq) & 0xFFFu) > 2048u) ++s->late;
    else s->last_seq = uint16_t(seq);
}

extern "C" void bench_udp_stats_print(bench_udp_stats *s) {
    if (s->planned != 0) s->drop_ratio = bench_ratio(s->planned - s->received, s->planned, 10000);
    s->late_ratio = bench_ratio(s->late, s->seq_packets, 10000);
    BENCH_PRINTF("udp pkts: plan=%d recvd=%d drop_ratio=%d/%d\n", int(s->planned), int(s->received),
                 int(s->drop_ratio), 10000);
    BENCH_PRINTF("udp pkts of seq: recvd=%d less=%d less_ratio=%d/%d\n", int(s->seq_packets), int(s->late),
                 int(s->late_ratio), 10000);
}

// The length must be exactly 8, so a longer datagram with the same first bytes is not an end
// marker. planned may be null.
extern "C" int bench_udp_end_marker(const uint8_t *d, uint32_t len, uint32_t *planned) {
    if (d == nullptr || len != 8 || le32(d) != 0xAABBCCDDu) return 0;
    if (planned != nullptr) *planned = le32(d + 4);
    return 1;
}

extern "C" void bench_fill_pattern(uint8_t *buffer, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) buffer[i] = uint8_t(i);
}

// The frame takes 22 bytes: 8 for the start text with its zero, 4 for the number, 4 for the size
// and 6 for the end text. From 4 to 21 bytes only the number is written; below 4 nothing is.
extern "C" void bench_build_message(uint8_t *b, uint32_t size, uint32_t number) {
    if (size >= 22) {
        memcpy(b, "[START]", 8);
        put_be32(b + 8, number);
        put_be32(b + 12, size);
        bench_fill_pattern(b + 16, size - 22);
        memcpy(b + size - 6, "[END]", 6);
    } else if (size >= 4) {
        put_be32(b, number);
    }
}

bench_time bench_now() {
    uint32_t split[2] = {0, 0};
    demo_uptime_ms(split);
    return {split[0], split[1]};
}

void bench_print_results(bench_context *ctx, uint8_t kind) {
    uint32_t elapsed = 0;
    if (!elapsed_ms(ctx, &elapsed)) {
        BENCH_PRINTF("Error in calculating throughput.\n");
        return;
    }
    uint64_t bytes = ctx->bytes;
    uint32_t throughput = 0;
    if (elapsed != 0) {
        if (bytes != 0) {
            const uint32_t secs = elapsed / 1000;
            if (bytes < (uint64_t(1) << 54)) {
                // bytes * 8 / 1024 per second, reduced: 1,000,000 bytes in 1000 ms is 125,000,000
                // / 16,000 = 7812.
                throughput = uint32_t(bytes * 125 / (uint64_t(elapsed) * 16));
            } else if (secs != 0) {
                throughput = uint32_t(((bytes / 1024) * 8) / secs + ((bytes / 128) % 8) / secs);
            } else {
                // under a second: the exact figure, never a division by 0
                throughput = uint32_t((unsigned __int128)bytes * 125 / (uint64_t(elapsed) * 16));
            }
            ctx->saved_bytes = bytes;
            ctx->saved_elapsed = elapsed;
            ctx->saved_throughput = throughput;
        } else {
            // No bytes this time: the last saved run is printed whole, under the current title.
            bytes = ctx->saved_bytes;
            elapsed = ctx->saved_elapsed;
            throughput = ctx->saved_throughput;
        }
    }
    BENCH_PRINTF("\nResults for %s test:\n\n", kind < 7 ? kTitles[kind] : "");
    BENCH_PRINTF("\t%llu KBytes %llu bytes (%llu bytes) in %u seconds %u ms (%u miliseconds)\n\n",
                 (unsigned long long)(bytes / 1024), (unsigned long long)(bytes % 1024), (unsigned long long)bytes,
                 unsigned(elapsed / 1000), unsigned(elapsed % 1000), unsigned(elapsed));
    BENCH_PRINTF("\t throughput %u Kbits/sec\n", unsigned(throughput));
}

// Over only when strictly past the duration: 30 s ends at 30,001 ms, not at 30,000.
int bench_is_test_over(const bench_context *ctx) {
    if (ctx->last.sec - ctx->first.sec < ctx->tx.duration) return 0;
    uint32_t elapsed = 0;
    if (!elapsed_ms(ctx, &elapsed)) return 0;
    return uint64_t(elapsed) > uint64_t(ctx->tx.duration) * 1000u ? 1 : 0;
}

void bench_delay(uint32_t d) {
    if (bench_us_delay_flag == 1) demo_sleep_us(d);
    else demo_sleep_ms(d);
}

void bench_print_completed() { BENCH_PRINTF("**** IOT Throughput Test Completed ****\r\n"); }
