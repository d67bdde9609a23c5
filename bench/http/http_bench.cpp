// A GET of a 16 MB file from nginx on the host's 127.0.0.1, through an HTTP
// client session, the stack and the modem's packet network (libslirp),
// against a plain socket on the same stack sending the same request and
// reading the same response over the same path in the same run (counter
// x_socket: the session's seconds / the socket's).
#include <benchmark/benchmark.h>

#include "nginx_get.h"

namespace {

using namespace http_test;
using bench_nginx::Clock;
using bench_nginx::seconds_since;
constexpr size_t kSize = 16u << 20;
constexpr uint32_t kRead = 8349;   // what the client's receiver reads at a time

// Bytes of body a session's callback counted.
struct Count {
    std::atomic<size_t> body{0};
    std::atomic<int32_t> state{99};
    static void cb(void *arg, int32_t state, void *resp) {
        auto &c = *static_cast<Count *>(arg);
        const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(resp);
        if (r->data != nullptr) c.body += r->length;
        if (state != 1) c.state = state;
    }
};

// The session's GET, seconds from the request to the last byte; -1 on failure.
double session_seconds(Network &n, Link &link, uint16_t port) {
    Count c;
    if (zvapi_Net_HTTPc_Start() != 0) return -1;
    const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, 0, Count::cb, &c, 256, 1024);
    double seconds = -1;
    if (h != 0 && run_call(n, link, [&] { return zvapi_Net_HTTPc_Connect(h, "10.0.2.2", port); }) == 0) {
        const auto t0 = Clock::now();
        if (run_call(n, link, [&] { return zvapi_Net_HTTPc_Request(h, HTTPC_GET, "/16m.bin"); }) == 0 &&
            n.pump(link, [&] { return c.state != 99; }, 300000) && c.state == 0 && c.body == kSize)
            seconds = seconds_since(t0);
    }
    zvapi_Net_HTTPc_Free_Session(h);
    zvapi_Net_HTTPc_Stop();
    return seconds;
}

void BM_Get16MegabytesFromNginx(benchmark::State &state) {
    if (!bench_nginx::installed()) {
        state.SkipWithError("nginx is not installed (scripts/setup installs it)");
        return;
    }
    bench_nginx::Nginx nginx("16m.bin", kSize, 2);
    double session = 0, plain = 0;
    for (auto _ : state) {
        Network n;
        if (!n.net.up(0)) {
            state.SkipWithError("no packet network");
            break;
        }
        double s = -1, p = -1;
        ipstack_test::run([&] {
            configure_data_call();
            Link link("rmnet_data0");
            p = bench_nginx::socket_get_seconds(n, link, nginx.port, "16m.bin", kSize, kRead);
            s = session_seconds(n, link, nginx.port);
        });
        if (s < 0 || p < 0) {
            state.SkipWithError(s < 0 ? "the session's GET did not end whole" : "the plain socket's GET failed");
            break;
        }
        session += s;
        plain += p;
        state.SetIterationTime(s);
    }
    if (session > 0 && plain > 0) {
        state.counters["MB_per_s_session"] = double(kSize) * double(state.iterations()) / session / 1e6;
        state.counters["MB_per_s_socket"] = double(kSize) * double(state.iterations()) / plain / 1e6;
        state.counters["x_socket"] = session / plain;
    }
}
BENCHMARK(BM_Get16MegabytesFromNginx)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
