// "benchtx" TCP throughput from the stack through the modem's packet network
// to a sink on the host's loopback (10.0.2.2 from the module) that lives
// through the whole run, against this process sending as many bytes in the
// same 1,400-byte writes to the same sink over the loopback, in the same run.
// The sink times both, from a connection's first byte to its end (counter
// x_loopback: the stack's time / the loopback's).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_testing.h"
#include "ipstack_testing.h"
#include "loopback_sink.h"
#include "net_port.h"
#include "packet_net_stack.h"
#include "zvcli.h"

namespace {

constexpr uint32_t kSize = 1400;
constexpr uint32_t kMessages = 1500;   // 2.1 MB

void quiet(const char *, uint32_t, void *) {}

using bench_testing::Words;

Words *g_words;
std::atomic<int> g_rc{-1};
void task_entry(void *) { g_rc = benchtx_command(g_words->count(), g_words->data(), 0); }

// One benchtx of kMessages to the sink; false when it did not end well.
bool stack_send(uint16_t port) {
    bench_net::PacketNetStack n;
    if (!n.up()) return false;
    bool result = false;
    ipstack_test::run([&] {
        if (!bench_net::PacketNetStack::configure()) return;
        ipstack_test::Link link("rmnet_data0");
        zvcli_output_observer_set(quiet, nullptr);
        Words w({"10.0.2.2", std::to_string(port), "tcp", std::to_string(kSize), "1", std::to_string(kMessages), "0"});
        g_words = &w;
        g_rc = -1;
        zvrt_thread t = nullptr;
        if (osport_task_create(task_entry, 16384, "Multi Thread 0", 10, &t) != 0) return;
        result = n.pump_until(link, [] { return g_rc.load() != -1; }, 120000) && g_rc == 0;
        Words quit({"tx"});
        benchquit_command(quit.count(), quit.data());
        n.pump_for(link, 200);
        zvcli_output_observer_set(nullptr, nullptr);
    });
    return result;
}

void BM_BenchtxTcpToALoopbackSink(benchmark::State &state) {
    bench_net::LoopbackSink sink;
    if (sink.port() == 0) {
        state.SkipWithError("no sink on the loopback");
        return;
    }
    constexpr uint64_t kBytes = uint64_t(kSize) * kMessages;
    const std::vector<uint8_t> bytes(kBytes, 'x');
    double stack = 0, base = 0;
    for (auto _ : state) {
        const bool sent = stack_send(sink.port());
        const bench_net::LoopbackSink::Transfer s = sink.next(sent ? 10000 : 0);
        const bool base_sent = bench_net::loopback_send(sink.port(), bytes.data(), bytes.size(), kSize);
        const bench_net::LoopbackSink::Transfer b = sink.next(10000);
        if (!sent || s.bytes != kBytes || !base_sent || b.bytes != kBytes) {
            state.SkipWithError(s.bytes != kBytes ? "benchtx did not end whole" : "the loopback's transfer did not end whole");
            break;
        }
        stack += s.seconds;
        base += b.seconds;
        state.SetIterationTime(s.seconds);
    }
    if (stack > 0 && base > 0) {
        const double mb = double(kBytes) * double(state.iterations()) / 1e6;
        state.counters["MBps_stack"] = mb / stack;
        state.counters["MBps_loopback"] = mb / base;
        state.counters["x_loopback"] = stack / base;
    }
}
BENCHMARK(BM_BenchtxTcpToALoopbackSink)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
