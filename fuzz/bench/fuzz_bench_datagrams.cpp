// Datagrams a host sends to a UDP receive test, as the test takes them one
// by one (sequence datagrams, end markers, anything else, of 0 to 65,535
// bytes), then the period's end with its statistics and results; and the
// ratio and result arithmetic on any figures; raw packets received (their
// dump) and raw packets built for every message size.
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <vector>

#include "bench.h"
#include "bench_internal.h"
#include "fuzz_input.h"
#include "zvcli.h"

namespace {

void quiet(const char *, uint32_t, void *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        zvcli_output_observer_set(quiet, nullptr);
        return true;
    }();
    (void)once;
    fuzz_input::Input in(data, size);
    bench_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.rx.kind = BENCH_UDP_RX;
    bench_udp_stats stats;
    bench_udp_stats_init(&stats);
    std::vector<uint8_t> datagram;
    uint32_t taken = 0;
    while (!in.empty()) {
        const uint8_t kind = in.u8();
        if (kind == 0xFF) {
            // any figures: a ratio and a result block
            const uint32_t a = in.u32(), d = in.u32(), base = in.u32();
            const uint16_t r = bench_ratio(a, d, base);
            if ((d == 0 || base == 0 || a == 0) && r != 0) abort();
            bench_context c;
            memset(&c, 0, sizeof c);
            c.first = {in.u32(), in.u32()};
            c.last = {in.u32(), in.u32()};
            c.bytes = uint64_t(in.u32()) << (in.u8() & 31) | in.u32();
            c.tx.duration = in.u32();
            bench_print_results(&c, in.u8() & 7);
            bench_is_test_over(&c);
            continue;
        }
        if (kind == 0xFE) {
            // a raw packet as the raw receive test dumps it
            size_t got = 0;
            const uint8_t *body = in.bytes(in.u16(), &got);
            std::vector<uint8_t> packet(body, body + got);
            process_raw_ip_rx_data(packet.empty() ? nullptr : packet.data(), uint32_t(packet.size()));
            continue;
        }
        if (kind == 0xFD) {
            // a raw packet built into a buffer of exactly the message size
            bench_context c;
            memset(&c, 0, sizeof c);
            const bool is6 = (in.u8() & 1) != 0;
            const uint32_t hdr_incl = in.u8() & 1, probe = in.u8() & 1;
            c.tx.size = in.u16() % 2048;
            c.tx.port = in.u8();
            c.rx.port = in.u8();
            const uint32_t room = probe ? 49 : c.tx.size;
            std::vector<uint8_t> buffer(room);
            c.buffer = buffer.empty() ? nullptr : buffer.data();
            const int32_t n =
                is6 ? bench_build_raw_ipv6(&c, hdr_incl, probe) : bench_build_raw_ipv4(&c, hdr_incl, probe);
            if (n > int32_t(room)) abort();
            const bool fits = c.tx.size >= uint32_t(bench_raw_header_bytes(is6, hdr_incl));
            if (!probe && (fits ? n != int32_t(c.tx.size) : n != -1)) abort();
            continue;
        }
        // a datagram: a sequence head, a marker or raw bytes
        const uint32_t len = in.u16();
        size_t got = 0;
        const uint8_t *body = in.bytes(len, &got);
        datagram.assign(body, body + got);
        if ((kind & 3) == 1 && datagram.size() >= 4) memcpy(datagram.data(), "UDP", 4);
        if ((kind & 3) == 2) {
            datagram.resize(8);
            const uint8_t marker[4] = {0xDD, 0xCC, 0xBB, 0xAA};
            memcpy(datagram.data(), marker, 4);
        }
        const int end = bench_udp_rx_datagram(&ctx, &stats, datagram.data(), uint32_t(datagram.size()));
        if (end != 0) break;
        ++taken;
        if (stats.late > stats.seq_packets || stats.seq_packets > ctx.packets || ctx.packets != taken) abort();
    }
    bench_udp_rx_period_end(&ctx, &stats, "10.0.2.2", 5001);
    if (stats.started != 0 && stats.received != ctx.packets) abort();
    return 0;
}
