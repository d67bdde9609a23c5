// "benchtx" TCP throughput from the stack through the modem's packet network
// to a socat sink on the host's loopback (10.0.2.2 from the module), against
// socat sending the same bytes from a file to the same sink over the
// loopback in the same run (counter x_socat: the stack's time / socat's).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_testing.h"
#include "host_program.h"
#include "ipstack_testing.h"
#include "net_port.h"
#include "packet_net_stack.h"
#include "zv_test_ports.h"
#include "zvcli.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSize = 1400;
constexpr uint32_t kMessages = 1500;   // 2.1 MB

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void quiet(const char *, uint32_t, void *) {}

using bench_testing::Words;

Words *g_words;
std::atomic<int> g_rc{-1};
void task_entry(void *) { g_rc = benchtx_command(g_words->count(), g_words->data(), 0); }

// Seconds of one benchtx of kMessages to the sink; -1 when it did not end.
double stack_seconds(uint16_t port) {
    bench_net::PacketNetStack n;
    if (!n.up()) return -1;
    double result = -1;
    ipstack_test::run([&] {
        if (!bench_net::PacketNetStack::configure()) return;
        ipstack_test::Link link("rmnet_data0");
        zvcli_output_observer_set(quiet, nullptr);
        Words w({"10.0.2.2", std::to_string(port), "tcp", std::to_string(kSize), "1", std::to_string(kMessages), "0"});
        g_words = &w;
        g_rc = -1;
        zvrt_thread t = nullptr;
        const auto t0 = Clock::now();
        if (osport_task_create(task_entry, 16384, "Multi Thread 0", 10, &t) != 0) return;
        if (n.pump_until(link, [] { return g_rc.load() != -1; }, 120000) && g_rc == 0) result = seconds_since(t0);
        Words quit({"tx"});
        benchquit_command(quit.count(), quit.data());
        n.pump_for(link, 200);
        zvcli_output_observer_set(nullptr, nullptr);
    });
    return result;
}

// Seconds of socat sending the file to the sink; -1 on failure.
double socat_seconds(uint16_t port, const std::string &file) {
    const auto t0 = Clock::now();
    const pid_t p = ipstack_test::spawn({"socat", "-u", "OPEN:" + file, "TCP:127.0.0.1:" + std::to_string(port)});
    int status = 0;
    waitpid(p, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds_since(t0) : -1;
}

void BM_BenchtxTcpToSocatSink(benchmark::State &state) {
    const uint16_t port = uint16_t(zv_test_port_base());
    ipstack_test::HostProgram sink(
        {"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "OPEN:/dev/null"},
        port);
    if (!sink.running()) {
        state.SkipWithError("no socat sink");
        return;
    }
    char tmpl[] = "/tmp/benchtx_benchXXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
        state.SkipWithError("no file");
        return;
    }
    close(fd);
    const std::string file = tmpl;
    {
        std::vector<char> bytes(size_t(kSize) * kMessages, 'x');
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    double stack = 0, base = 0;
    for (auto _ : state) {
        const double s = stack_seconds(port);
        const double b = socat_seconds(port, file);
        if (s < 0 || b < 0) {
            state.SkipWithError(s < 0 ? "benchtx did not end" : "socat failed");
            break;
        }
        stack += s;
        base += b;
        state.SetIterationTime(s);
    }
    unlink(file.c_str());
    if (stack > 0 && base > 0) {
        const double bytes = double(kSize) * kMessages * double(state.iterations());
        state.counters["MBps_stack"] = bytes / stack / 1e6;
        state.counters["MBps_socat"] = bytes / base / 1e6;
        state.counters["x_socat"] = stack / base;
    }
}
BENCHMARK(BM_BenchtxTcpToSocatSink)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
