// A GET of a 16 MB file from nginx on the host's 127.0.0.1, through an HTTP
// client session, the stack and the modem's packet network (libslirp),
// against a plain socket on the same stack sending the same request and
// reading the same response over the same path in the same run (counter
// x_socket: the session's seconds / the socket's).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "http_test_net.h"
#include "socket.h"

namespace {

using namespace http_test;
using Clock = std::chrono::steady_clock;
constexpr size_t kSize = 16u << 20;
constexpr uint32_t kRead = 8349;   // what the client's receiver reads at a time

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// nginx serving kSize pattern bytes as /16m.bin from a folder of its own.
struct Nginx {
    Dir dir;
    uint16_t port = host_port(2);
    std::unique_ptr<Server> server;
    Nginx() {
        mkdir((dir.path + "/www").c_str(), 0755);
        const Bytes file = pattern(kSize);
        std::ofstream(dir.path + "/www/16m.bin", std::ios::binary)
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

// The same request on a plain socket of the stack, read to the server's
// close; -1 on failure.
double socket_seconds(Network &n, Link &link, uint16_t port) {
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    to.port = __builtin_bswap16(port);
    to.addr = n32(ip4(10, 0, 2, 2));
    if (fd <= 0 || run_call(n, link, [&] { return zvapi_connect(fd, &to, sizeof to); }) != 0) return -1;
    const std::string req = "GET /16m.bin HTTP/1.1\r\nHost: 10.0.2.2:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    size_t total = 0;
    const auto t0 = Clock::now();
    const int32_t rc = run_call(n, link, [&] {
        static uint8_t buf[kRead];
        if (zvapi_send(fd, req.data(), int32_t(req.size()), 0) != int32_t(req.size())) return -1;
        for (;;) {
            const int32_t k = zvapi_recv(fd, buf, kRead, 0);
            if (k == 0) return 0;
            if (k < 0) return -1;
            total += size_t(k);
        }
    }, 300000);
    const double seconds = seconds_since(t0);
    zvapi_socketclose(fd);
    return rc == 0 && total > kSize ? seconds : -1;
}

void BM_Get16MegabytesFromNginx(benchmark::State &state) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        state.SkipWithError("nginx is not installed (scripts/setup installs it)");
        return;
    }
    Nginx nginx;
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
            p = socket_seconds(n, link, nginx.port);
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
