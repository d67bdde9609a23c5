// The 1 MB assistance file "/vorn3gr.bin" from nginx on the host's
// 127.0.0.1 through the assistance download (its 128-byte reads and
// growable buffer), the stack and the packet network, against an HTTP
// client session's GET of the same file from the same server in the same
// run (counter x_httpc: the download's seconds / the session's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "http_nginx_testing.h"
#include "vorn_net.h"
#include "smoke_iterations.h"

namespace {

using namespace http_test;
using Clock = std::chrono::steady_clock;
constexpr size_t kSize = 1u << 20;

double vorn_seconds(Network &n, Link &link, uint16_t port) {
    vemo_vorn::VornDownloadSettings s;
    s.url.regionUpdate = false;
    s.url.durationUpdate = false;
    s.userAgent = "bench";
    std::string data;
    const auto t0 = Clock::now();
    const int32_t rc = run_call(n, link, [&] {
        return int32_t(vemo_vorn::vornDownloadUrl("http://10.0.2.2:" + std::to_string(port) + "/vorn3gr.bin", 0, 0, s,
                                                  &data));
    }, 300000);
    const double seconds = seconds_since(t0);
    return rc == 0 && data.size() == kSize ? seconds : -1;
}

void BM_AssistanceFileFromNginx(benchmark::State &state) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        state.SkipWithError("nginx is not installed (scripts/setup installs it)");
        return;
    }
    Nginx nginx("/vorn3gr.bin", kSize, 5);
    double vorn = 0, httpc = 0;
    for (auto _ : state) {
        Network n;
        if (!n.net.up(0)) {
            state.SkipWithError("no packet network");
            break;
        }
        double v = -1, h = -1;
        ipstack_test::run([&] {
            configure_data_call();
            Link link("rmnet_data0");
            h = session_seconds(n, link, nginx.port, "/vorn3gr.bin", kSize, true);
            v = vorn_seconds(n, link, nginx.port);
        });
        if (v < 0 || h < 0) {
            state.SkipWithError(v < 0 ? "the assistance download failed" : "the HTTP client's GET failed");
            break;
        }
        vorn += v;
        httpc += h;
        state.SetIterationTime(v);
    }
    if (vorn > 0 && httpc > 0) state.counters["x_httpc"] = vorn / httpc;
}
BENCHMARK(BM_AssistanceFileFromNginx)->UseManualTime()
    ->Iterations(zv_bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
