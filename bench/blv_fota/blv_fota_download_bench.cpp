// A 4 MiB firmware package downloaded from nginx on the host's 127.0.0.1
// into the inactive apps slot (ranged GETs, "flash_thread" writing whole
// pages through the flash-partition interface), against the same 4 MiB
// downloaded into a file of the chip's file store through the device
// application's HTTP file transfer in the same run (counter x_file: the
// slot download's seconds / the file transfer's).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "blv_ffile.h"
#include "blv_fota_session.h"
#include "blv_http_file.h"
#include "blv_http_file_testing.h"
#include "blv_httpc.h"
#include "blv_httpc_testing.h"
#include "blv_ipc.h"
#include "blv_ipc_testing.h"
#include "blv_print.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "flash_testing.h"
#include "fs_device_testing.h"
#include "ftl_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "http_nginx_testing.h"

namespace {

using namespace http_test;
constexpr size_t kSize = 4u << 20;

std::atomic<int32_t> g_result{-1};
void done(int32_t result) { g_result = result; }

// The file transfer, seconds from its start to its result; -1 unless the
// file arrived whole.
double file_seconds(Network &n, Link &link, const std::string &url) {
    g_result = -1;
    const auto t0 = std::chrono::steady_clock::now();
    run_call(n, link, [&] {
        at_startFileTransfer(done, "/data/4m.bin", url.c_str(), 0);
        return 0;
    });
    if (!n.pump(link, [] { return g_result.load() != -1; }, 600000) || g_result != BLV_FILE_OK) {
        std::fprintf(stderr, "transfer: result %d\n%s\n", int(g_result.load()), blv_uart_pending_text());
        return -1;
    }
    const double seconds = seconds_since(t0);
    efs_stat_info st{};
    const bool whole = efs_stat("/data/4m.bin", &st) == 0 && st.st_size == kSize;
    efs_unlink("/data/4m.bin");
    return whole ? seconds : -1;
}

// The package into the inactive apps slot, seconds from the call to its
// end; -1 unless it was stored whole.
double slot_seconds(Network &n, Link &link, const std::string &url) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = run_call(n, link, [&] {
        if (blv_httpc_start() != 0) return -1;
        const int stored = blv_fota_download(0, 0, uint32_t(kSize), url.c_str(), "9-9-bench");
        blv_httpc_stop();
        return stored;
    }, 600000);
    const double seconds = seconds_since(t0);
    if (rc != 1) std::fprintf(stderr, "slot download: %d\n%s\n", rc, blv_uart_pending_text());
    return rc == 1 ? seconds : -1;
}

void forget() {
    blv_http_file_testing_forget();
    blv_httpc_testing_forget();
    blv_ipc_testing_forget();
    blv_uart_pending_clear();
}

void BM_DownloadFourMegabytesIntoTheInactiveSlot(benchmark::State &state) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        state.SkipWithError("nginx is not installed (scripts/setup installs it)");
        return;
    }
    Nginx nginx("/4m.bin", kSize, 4);
    const std::string url = "http://10.0.2.2:" + std::to_string(nginx.port) + "/4m.bin";
    double slot = 0, file = 0;
    for (auto _ : state) {
        Network n;
        if (!n.net.up(0)) {
            state.SkipWithError("no packet network");
            break;
        }
        double s = -1, f = -1;
        forget();
        fs_device_testing::run({}, [&](fs_device_testing::Fixture &) {
            ipstack_test::start_on_chip(ipstack_test::Options{});
            if (fw_env_testing_ram_start() != 0) return;
            configure_data_call();
            Link link("rmnet_data0");
            blv_ipc_init();
            f = file_seconds(n, link, url);
            s = slot_seconds(n, link, url);
            fw_env_core_deinit();
            fw_env_testing_forget();
            ftl_testing::forget();
            ipstack_test::stop_on_chip();
        });
        forget();
        if (s < 0 || f < 0) {
            state.SkipWithError(s < 0 ? "the package did not land whole in the slot" : "the file transfer failed");
            break;
        }
        slot += s;
        file += f;
        state.SetIterationTime(s);
    }
    if (slot > 0 && file > 0) {
        state.counters["MB_per_s_slot"] = double(kSize) * double(state.iterations()) / slot / 1e6;
        state.counters["MB_per_s_file"] = double(kSize) * double(state.iterations()) / file / 1e6;
        state.counters["x_file"] = slot / file;
    }
}
BENCHMARK(BM_DownloadFourMegabytesIntoTheInactiveSlot)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
