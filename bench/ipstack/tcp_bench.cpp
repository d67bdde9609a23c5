// TCP throughput of the stack: 1 MB from a stream socket on the stack
// through the modem's packet network (libslirp) to a socat sink on the
// host's 127.0.0.1, against socat sending the same megabyte to a socat
// sink over 127.0.0.1 in the same run (counter x_socat: time of the stack's
// transfer / time of socat's; MBps_stack and MBps_socat beside it).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_program.h"
#include "ipstack_testing.h"
#include "net_port.h"
#include "netif.h"
#include "packet_net.h"
#include "socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr size_t kBytes = 1 << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using ipstack_test::spawn;
using ipstack_test::stop;

uint16_t port_for(uint16_t offset) { return uint16_t(36000 + (getpid() % 12000) * 2 + offset); }

// socat sending the file to a socat sink over 127.0.0.1: seconds, -1 on failure.
double socat_seconds(const std::string &file) {
    const uint16_t port = port_for(0);
    const pid_t sink = spawn({"socat", "-u", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                              "OPEN:/dev/null"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    const pid_t src = spawn({"socat", "-u", "OPEN:" + file, "TCP4:127.0.0.1:" + std::to_string(port)});
    int status = 0;
    waitpid(src, &status, 0);
    const double s = seconds_since(t0);
    stop(sink);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// The stack's socket through the packet network to the sink: seconds.
double stack_seconds(const Bytes &data) {
    const uint16_t port = port_for(1);
    const pid_t sink = spawn({"socat", "-u", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                              "OPEN:/dev/null"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    packet_net::PacketNet net;
    std::mutex mu;
    std::deque<Bytes> inbox;
    net.set_output([&](uint32_t context, const uint8_t *p, uint32_t len) {
        if (context != 0) return;
        std::lock_guard<std::mutex> g(mu);
        inbox.emplace_back(p, p + len);
    });
    double seconds = -1;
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
            const auto t0 = Clock::now();
            zvapi_connect(fd, &to, sizeof to);
            size_t sent = 0;
            bool closed = false;
            const auto limit = t0 + std::chrono::seconds(60);
            while (Clock::now() < limit) {
                if (sent < data.size()) {
                    const int32_t k = zvapi_send(fd, data.data() + sent, int32_t(std::min<size_t>(16384, data.size() - sent)), 0);
                    if (k > 0) sent += size_t(k);
                } else if (!closed) {
                    zvapi_socketclose(fd);
                    closed = true;
                }
                net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
                const bool done = closed && socket_count() == 0;
                net_resource_unlock(NET_LOCK_STACK);
                if (done) {
                    seconds = seconds_since(t0);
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
    stop(sink);
    return seconds;
}

void BM_TcpThroughputToASocatSink(benchmark::State &state) {
    Bytes data(kBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 9));
    char path[] = "/tmp/zv_tcp_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size())) {
        state.SkipWithError("no file for socat");
        return;
    }
    close(fd);
    double stack = 0, socat = 0;
    for (auto _ : state) {
        const double s = stack_seconds(data);
        const double b = socat_seconds(path);
        if (s < 0 || b < 0) {
            state.SkipWithError(s < 0 ? "the stack's transfer did not end" : "socat failed");
            break;
        }
        stack += s;
        socat += b;
        state.SetIterationTime(s);
    }
    unlink(path);
    if (stack > 0 && socat > 0) {
        const double mb = double(kBytes) * double(state.iterations()) / 1e6;
        state.counters["MBps_stack"] = mb / stack;
        state.counters["MBps_socat"] = mb / socat;
        state.counters["x_socat"] = stack / socat;
    }
}
BENCHMARK(BM_TcpThroughputToASocatSink)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
