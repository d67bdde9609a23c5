// The "server" socket test's 128-byte messages through the stack over its
// loopback (a server on the demo task, the client thread sending as fast as
// it can), per message, against the same messages over a Linux TCP socket
// pair on 127.0.0.1 in the same run (counter x_linux: time per message of
// the stack / time per message of Linux).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ipstack_testing.h"
#include "net_demo.h"
#include "net_port.h"
#include "zvcli.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 2000;
constexpr size_t kSize = 128;

std::atomic<int> g_received{0};

// Counts the server's "Recv Data" lines and asks for the stop at the last.
void observe(const char *text, uint32_t length, void *) {
    const std::string s(text, length);
    if (s.rfind("Recv Data: ", 0) == 0 && ++g_received == kMessages) net_abort_command();
}

std::atomic<bool> g_done{false};

void server_entry(void *) {
    char *w[2] = {strdup("127.0.0.1"), strdup("127.0.0.1")};
    zvcli_parameter p[2] = {{w[0], 0, 0}, {w[1], 0, 0}};
    server_command(2, p, 0);
    g_done = true;
}

// Seconds per message through the stack; -1 when the test did not end.
double stack_per_message() {
    double result = -1;
    ipstack_test::run([&] {
        g_received = 0;
        g_done = false;
        zvcli_output_observer_set(observe, nullptr);
        zvrt_thread t = nullptr;
        const auto t0 = Clock::now();
        if (osport_task_create(server_entry, 16384, "Multi Thread 0", 10, &t) != 0) return;
        for (int i = 0; i < 100000 && !g_done; ++i) ipstack_test::wait_ms(10);
        if (g_done && g_received >= kMessages)
            result = std::chrono::duration<double>(Clock::now() - t0).count() / g_received;
        ipstack_test::wait_ms(100);
        zvcli_output_observer_set(nullptr, nullptr);
    });
    return result;
}

// Seconds per message over a Linux TCP pair on 127.0.0.1; -1 on failure.
double linux_per_message() {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    const auto t0 = Clock::now();
    std::thread client([a] {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
            for (int n = 1; n <= kMessages; ++n) {
                char buf[kSize] = {};
                snprintf(buf, 25, "Hello Server %d", n);
                if (send(c, buf, kSize, 0) != ssize_t(kSize)) break;
            }
        }
        close(c);
    });
    const int s = accept(ls, nullptr, nullptr);
    size_t got = 0;
    char buf[kSize];
    while (s >= 0 && got < kMessages * kSize) {
        const ssize_t k = recv(s, buf, kSize, 0);
        if (k <= 0) break;
        got += size_t(k);
    }
    client.join();
    close(s);
    close(ls);
    return got == kMessages * kSize ? std::chrono::duration<double>(Clock::now() - t0).count() / kMessages : -1;
}

void BM_ServerTestMessage(benchmark::State &state) {
    double stack = 0, host = 0;
    for (auto _ : state) {
        const double s = stack_per_message();
        const double h = linux_per_message();
        if (s < 0 || h < 0) {
            state.SkipWithError(s < 0 ? "the server test did not end" : "the Linux pair failed");
            break;
        }
        stack += s;
        host += h;
        state.SetIterationTime(s);
    }
    if (stack > 0 && host > 0) {
        state.counters["us_stack"] = stack * 1e6 / double(state.iterations());
        state.counters["us_linux"] = host * 1e6 / double(state.iterations());
        state.counters["x_linux"] = stack / host;
    }
}
BENCHMARK(BM_ServerTestMessage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
