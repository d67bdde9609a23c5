// A GET of a 16 MB file from nginx on the host's 127.0.0.1, through an HTTP
// client session, the stack and the modem's packet network (libslirp),
// against a plain socket on the same stack sending the same request and
// reading the same response over the same path in the same run (counter
// x_socket: the session's seconds / the socket's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "http_nginx_testing.h"
#include "socket.h"

namespace {

using namespace http_test;
constexpr size_t kSize = 16u << 20;
constexpr uint32_t kRead = 8349;   // what the client's receiver reads at a time

void BM_Get16MegabytesFromNginx(benchmark::State &state) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        state.SkipWithError("nginx is not installed (scripts/setup installs it)");
        return;
    }
    Nginx nginx("/16m.bin", kSize, 2);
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
            p = socket_get_seconds(n, link, nginx.port, "/16m.bin", kSize, kRead);
            s = session_seconds(n, link, nginx.port, "/16m.bin", kSize);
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
