// The 1 MB assistance file "/vorn3gr.bin" from nginx on the host's
// 127.0.0.1 through the assistance download (its 128-byte reads and
// growable buffer), the stack and the packet network, against an HTTP
// client session's GET of the same file from the same server in the same
// run (counter x_httpc: the download's seconds / the session's).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "http_test_net.h"
#include "vorn_net.h"

namespace {

using namespace http_test;
using Clock = std::chrono::steady_clock;
constexpr size_t kSize = 1u << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Nginx {
    Dir dir;
    uint16_t port = host_port(5);
    std::unique_ptr<Server> server;
    Nginx() {
        mkdir((dir.path + "/www").c_str(), 0755);
        const Bytes file = pattern(kSize);
        std::ofstream(dir.path + "/www/vorn3gr.bin", std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
        const std::string d = dir.path;
        dir.write("nginx.conf", "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
                  "error_log " + d + "/error.log;\nevents { worker_connections 16; }\n"
                  "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                  "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d + ";\n"
                  "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/www; } }\n");
        server = std::make_unique<Server>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    }
};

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

double session_seconds(Network &n, Link &link, uint16_t port) {
    Count c;
    if (zvapi_Net_HTTPc_Start() != 0) return -1;
    const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, 0, Count::cb, &c, 256, 1024);
    double seconds = -1;
    const auto t0 = Clock::now();
    if (h != 0 && run_call(n, link, [&] { return zvapi_Net_HTTPc_Connect(h, "10.0.2.2", port); }) == 0 &&
        run_call(n, link, [&] { return zvapi_Net_HTTPc_Request(h, HTTPC_GET, "/vorn3gr.bin"); }) == 0 &&
        n.pump(link, [&] { return c.state != 99; }, 300000) && c.state == 0 && c.body == kSize)
        seconds = seconds_since(t0);
    zvapi_Net_HTTPc_Free_Session(h);
    zvapi_Net_HTTPc_Stop();
    return seconds;
}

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
    Nginx nginx;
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
            h = session_seconds(n, link, nginx.port);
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
BENCHMARK(BM_AssistanceFileFromNginx)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
