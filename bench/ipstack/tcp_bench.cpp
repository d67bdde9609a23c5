// TCP throughput of the stack: 1 MB from a stream socket on the stack
// through the modem's packet network (libslirp) to a sink on the host's
// 127.0.0.1 that lives through the whole run, against this process writing
// the same megabyte in the same 16 KB writes to the same sink over
// 127.0.0.1, in the same run. The sink times both, from a connection's
// first byte to its end (counter x_loopback: time of the stack's transfer /
// time of the loopback's; MBps_stack and MBps_loopback beside it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ipstack_testing.h"
#include "loopback_sink.h"
#include "net_port.h"
#include "netif.h"
#include "packet_net.h"
#include "socket.h"
#include "smoke_iterations.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBytes = 1 << 20, kWrite = 16384;

// The stack's socket through the packet network to the sink: false when
// the transfer did not end.
bool stack_send(const Bytes &data, uint16_t port) {
    packet_net::PacketNet net;
    std::mutex mu;
    std::deque<Bytes> inbox;
    net.set_output([&](uint32_t context, const uint8_t *p, uint32_t len) {
        if (context != 0) return;
        std::lock_guard<std::mutex> g(mu);
        inbox.emplace_back(p, p + len);
    });
    bool ended = false;
    if (net.up(0)) {
        ipstack_test::run([&] {
            netif_addr_info info{};
            info.family = NET_AF_INET;
            info.addr.v4 = __builtin_bswap32(0x0A00020Fu);
            info.gateway.v4 = __builtin_bswap32(0x0A000202u);
            info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
            if (netif_config_addrs("rmnet_data0", &info, 1500) != 0) return;
            ipstack_test::Link link("rmnet_data0");
            const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
            net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
            sock_desc_to_socket(fd)->state |= SS_NBIO;
            net_resource_unlock(NET_LOCK_STACK);
            so_sockaddr_in to{};
            to.family = SO_AF_INET;
            to.port = __builtin_bswap16(port);
            to.addr = __builtin_bswap32(0x0A000202u);
            zvapi_connect(fd, &to, sizeof to);
            size_t sent = 0;
            bool closed = false;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < limit) {
                if (sent < data.size()) {
                    const int32_t k = zvapi_send(fd, data.data() + sent, int32_t(std::min(kWrite, data.size() - sent)), 0);
                    if (k > 0) sent += size_t(k);
                } else if (!closed) {
                    zvapi_socketclose(fd);
                    closed = true;
                }
                net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
                const bool done = closed && socket_count() == 0;
                net_resource_unlock(NET_LOCK_STACK);
                if (done) {
                    ended = true;
                    break;
                }
                for (const ipstack_test::Sent &s : link.sent) net.input(0, s.bytes.data(), uint32_t(s.bytes.size()));
                link.sent.clear();
                std::deque<Bytes> got;
                {
                    std::lock_guard<std::mutex> g(mu);
                    got.swap(inbox);
                }
                for (const Bytes &p : got) link.inject(p, 0x0800);
                if (!got.empty()) ipstack_test::settle();
                ipstack_test::wait_ms(1);
            }
        });
    }
    net.set_output(nullptr);
    return ended;
}

void BM_TcpThroughputToALoopbackSink(benchmark::State &state) {
    Bytes data(kBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 9));
    bench_net::LoopbackSink sink;
    if (sink.port() == 0) {
        state.SkipWithError("no sink on the loopback");
        return;
    }
    double stack = 0, loopback = 0;
    for (auto _ : state) {
        const bool sent = stack_send(data, sink.port());
        const bench_net::LoopbackSink::Transfer s = sink.next(sent ? 10000 : 0);
        const bool base_sent = bench_net::loopback_send(sink.port(), data.data(), data.size(), kWrite);
        const bench_net::LoopbackSink::Transfer b = sink.next(10000);
        if (!sent || s.bytes != kBytes || !base_sent || b.bytes != kBytes) {
            state.SkipWithError(s.bytes != kBytes ? "the stack's transfer did not end whole"
                                                  : "the loopback's transfer did not end whole");
            break;
        }
        stack += s.seconds;
        loopback += b.seconds;
        state.SetIterationTime(s.seconds);
    }
    if (stack > 0 && loopback > 0) {
        const double mb = double(kBytes) * double(state.iterations()) / 1e6;
        state.counters["MBps_stack"] = mb / stack;
        state.counters["MBps_loopback"] = mb / loopback;
        state.counters["x_loopback"] = stack / loopback;
    }
}
BENCHMARK(BM_TcpThroughputToALoopbackSink)
    ->UseManualTime()->Iterations(zv_bench::iterations(2))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
