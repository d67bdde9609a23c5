// A 1 MiB download from nginx on the host's 127.0.0.1 into a file of the
// chip's file store through the device application's file transfer, against
// reading the same file over a plain socket of the same stack into memory in
// the same run (counter x_socket: the transfer's seconds / the socket's).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "blv_http_file.h"
#include "blv_http_file_testing.h"
#include "blv_httpc_testing.h"
#include "blv_ipc.h"
#include "blv_ipc_testing.h"
#include "blv_print.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "http_nginx_testing.h"

namespace {

using namespace http_test;
constexpr size_t kSize = 1u << 20;
constexpr uint32_t kRead = 2048;   // the transfer's receive chunk

std::atomic<int32_t> g_result{-1};
void done(int32_t result) { g_result = result; }

// The transfer, seconds from its start to its result; -1 unless the file
// arrived whole.
double transfer_seconds(Network &n, Link &link, uint16_t port) {
    const std::string url = "http://10.0.2.2:" + std::to_string(port) + "/1m.bin";
    g_result = -1;
    const auto t0 = std::chrono::steady_clock::now();
    run_call(n, link, [&] {
        at_startFileTransfer(done, "/data/1m.bin", url.c_str(), 0);
        return 0;
    });
    if (!n.pump(link, [] { return g_result.load() != -1; }, 300000) || g_result != BLV_FILE_OK) {
        std::fprintf(stderr, "transfer: result %d\n%s\n", int(g_result.load()), blv_uart_pending_text());
        return -1;
    }
    const double seconds = seconds_since(t0);
    efs_stat_info st{};
    const bool whole = efs_stat("/data/1m.bin", &st) == 0 && st.st_size == kSize;
    efs_unlink("/data/1m.bin");
    return whole ? seconds : -1;
}

void forget() {
    blv_http_file_testing_forget();
    blv_httpc_testing_forget();
    blv_ipc_testing_forget();
    blv_uart_pending_clear();
}

void BM_DownloadOneMegabyteIntoAFile(benchmark::State &state) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        state.SkipWithError("nginx is not installed (scripts/setup installs it)");
        return;
    }
    Nginx nginx("/1m.bin", kSize, 1);
    double transfer = 0, plain = 0;
    for (auto _ : state) {
        Network n;
        if (!n.net.up(0)) {
            state.SkipWithError("no packet network");
            break;
        }
        double t = -1, p = -1;
        forget();
        ipstack_test::run([&] {
            configure_data_call();
            Link link("rmnet_data0");
            blv_ipc_init();
            blv_debug_level_set(BLV_LOG_NETWORK, 1);
            p = socket_get_seconds(n, link, nginx.port, "/1m.bin", kSize, kRead);
            t = transfer_seconds(n, link, nginx.port);
        });
        forget();
        if (t < 0 || p < 0) {
            state.SkipWithError(t < 0 ? "the transfer did not land whole" : "the plain socket's GET failed");
            break;
        }
        transfer += t;
        plain += p;
        state.SetIterationTime(t);
    }
    if (transfer > 0 && plain > 0) {
        state.counters["MB_per_s_transfer"] = double(kSize) * double(state.iterations()) / transfer / 1e6;
        state.counters["MB_per_s_socket"] = double(kSize) * double(state.iterations()) / plain / 1e6;
        state.counters["x_socket"] = transfer / plain;
    }
}
BENCHMARK(BM_DownloadOneMegabyteIntoAFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
