// "httpc get" of a 1 MB (1,000,000-byte) file from nginx on the host's 127.0.0.1 into
// "/datatx/http_app_persist.html", from the request to the response's
// report on the console, against curl fetching the same file over the
// host's loopback into a file in the same run (counter x_curl: the row's
// seconds / curl's).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "demo_rows_testing.h"
#include "efs.h"
#include "http_nginx_testing.h"
#include "httpc_demo.h"

namespace {

using namespace demo_rows_test;
using namespace http_test;
// 1 MB: with the response's header the persistence file stays within the
// test file store's 1 MiB per file.
constexpr size_t kSize = 1000000;

// The row's GET on the chip: seconds, -1 when the file did not arrive whole.
double row_seconds(Network &n, uint16_t port) {
    double seconds = -1;
    ipstack_test::run([&] {
        configure_data_call();
        Link link("rmnet_data0");
        watch();
        efs_mkdir("/datatx", 0755);
        auto row = [&](const std::vector<std::string> &w) {
            return run_call(n, link, [w] { return call(httpc_command, w); }, 120000);
        };
        if (row({"start"}) != 0 || row({"connect", "10.0.2.2", std::to_string(port), "30"}) != 0) return;
        clear_out();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string done = "total size " + std::to_string(kSize) + ", response code 200\n";
        if (row({"get", "1", "/1m.bin"}) == 0 && n.pump(link, [&] { return printed(done); }, 60000)) {
            const double s = seconds_since(t0);
            efs_stat_info st{};
            if (efs_stat(HTTPC_DEMO_PERSIST_FILE, &st) == 0 && size_t(st.st_size) > kSize) seconds = s;
        }
        if (seconds < 0) fprintf(stderr, "%s\n", out().c_str());
        row({"disconnect", "1"});
        row({"stop"});
    });
    return seconds;
}

// curl's GET into a file of the folder: seconds, -1 when it failed.
double curl_seconds(const Dir &d, uint16_t port) {
    const std::string file = d.path + "/curl.bin";
    const std::string cmd = "curl -s -o " + file + " http://127.0.0.1:" + std::to_string(port) + "/1m.bin";
    const auto t0 = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0) return -1;
    const double s = seconds_since(t0);
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && size_t(st.st_size) == kSize ? s : -1;
}

void BM_HttpcGetOneMegabyteIntoThePersistenceFile(benchmark::State &state) {
    if (access("/usr/sbin/nginx", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0) {
        state.SkipWithError("nginx or curl is not installed (scripts/setup installs them)");
        return;
    }
    Nginx nginx("/1m.bin", kSize, 4);
    double row = 0, curl = 0;
    for (auto _ : state) {
        Network n;
        if (!n.net.up(0)) {
            state.SkipWithError("no packet network");
            break;
        }
        const double r = row_seconds(n, nginx.port);
        const double c = curl_seconds(nginx.dir, nginx.port);
        if (r < 0 || c < 0) {
            state.SkipWithError(r < 0 ? "the row's GET did not arrive whole" : "curl's GET failed");
            break;
        }
        row += r;
        curl += c;
        state.SetIterationTime(r);
    }
    if (row > 0 && curl > 0) {
        state.counters["MB_per_s_row"] = double(kSize) * double(state.iterations()) / row / 1e6;
        state.counters["MB_per_s_curl"] = double(kSize) * double(state.iterations()) / curl / 1e6;
        state.counters["x_curl"] = row / curl;
    }
}
BENCHMARK(BM_HttpcGetOneMegabyteIntoThePersistenceFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
