// Block2 downloads of a 2,000-byte resource in 32-byte blocks (63 round
// trips each), made with the "coap" row's commands from application 0
// through the stack and the modem's packet network (libslirp) to
// coap-server-notls on the host's 127.0.0.1, against a warm client on the
// host's loopback fetching the same resource in the same 32-byte blocks
// from the same server in the same run (counter x_client: the demo's time
// per download / the warm client's). The time of "coap-client-notls -b 32",
// a process per download, is reported beside it
// (ms_per_download_coap_client). Each download is checked byte for byte.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coap_demo.h"
#include "coap_testing.h"
#include "coap_udp_client.h"
#include "demo_rows_testing.h"
#include "host_program.h"
#include "ipstack_testing.h"
#include "netif.h"
#include "packet_net_stack.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr int kDownloads = 5;
constexpr size_t kResource = 2000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

uint16_t server_port() { return uint16_t(47000 + (getpid() % 9000) * 2); }

std::string output_of(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
    return out;
}

std::string resource_text() {
    std::string t;
    for (size_t i = 0; i < kResource; ++i) t += char('A' + (i * 7 + i / 26) % 26);
    return t;
}

std::string url(uint16_t port) { return "coap://127.0.0.1:" + std::to_string(port) + "/example_data"; }

// kDownloads downloads of the warm client: seconds, -1 on failure.
double warm_client_seconds(uint16_t port, const std::string &want) {
    constexpr int kSzx32 = 1;
    bench_coap::UdpClient client;
    std::string got;
    if (!client.connect_to(port) || !client.download("example_data", kSzx32, &got) || got != want) return -1;
    const auto t0 = Clock::now();
    for (int i = 0; i < kDownloads; ++i)
        if (!client.download("example_data", kSzx32, &got) || got != want) return -1;
    return seconds_since(t0);
}

// kDownloads runs of libcoap's client: seconds, -1 on failure.
double client_seconds(uint16_t port, const std::string &want) {
    const std::string cmd = "coap-client-notls -b 32 -m get " + url(port);
    const auto t0 = Clock::now();
    for (int i = 0; i < kDownloads; ++i)
        if (output_of(cmd) != want + "\n") return -1;
    return seconds_since(t0);
}

int32_t coap(const std::vector<std::string> &words) { return demo_rows_test::call(coap_command, words, 0); }

// kDownloads downloads through the row: seconds, -1 on failure.
double demo_seconds(uint16_t port, const std::string &want) {
    bench_net::PacketNetStack net;
    double seconds = -1;
    if (net.up()) {
        ipstack_test::run([&] {
            if (!bench_net::PacketNetStack::configure()) return;
            ipstack_test::Link link("rmnet_data0");
            auto pump = [&](uint32_t ms) { net.pump_for(link, ms); };
            coap_demo_forget();
            coap_test::start_task();
            demo_rows_test::watch();   // the row's lines gathered, not printed
            const auto downloaded = [] {
                coap_demo_view v{};
                coap_demo_view_of(0, &v);
                return v;
            };
            if (coap({"create_session"}) == 0 &&
                coap({"create_connection", "-d", "10.0.2.2", "-dp", std::to_string(port)}) == 0) {
                const auto t0 = Clock::now();
                const auto limit = t0 + std::chrono::seconds(120);
                int done = 0;
                for (; done < kDownloads && Clock::now() < limit; ++done) {
                    demo_rows_test::clear_out();
                    if (coap({"init_message", "-t", "0", "-m", "1"}) != 0 ||
                        coap({"set_header", "-t", "0", "-v", "example_data", "-l", "12"}) != 0 ||
                        coap({"set_header", "-t", "9", "-v", "32"}) != 0 || coap({"send_message", "-m", "1"}) != 0)
                        break;
                    while (!demo_rows_test::printed("Recieved full payload using block2") && Clock::now() < limit)
                        pump(0);
                    if (std::string(downloaded().block2_text) != want) break;
                }
                if (done == kDownloads) seconds = seconds_since(t0);
            }
            coap({"delete_session"});
            coap_test::stop_task(pump);
            zvcli_output_observer_set(nullptr, nullptr);
        });
    }
    return seconds;
}

void BM_Block2DownloadOf2000BytesThroughTheRow(benchmark::State &state) {
    const uint16_t port = server_port();
    const pid_t server = ipstack_test::spawn({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(port)});
    const std::string want = resource_text();
    // The resource is put there by libcoap's client, once the server answers.
    bool stored = false;
    for (int i = 0; i < 100 && !stored; ++i) {
        output_of("coap-client-notls -m put -e " + want + " " + url(port));
        stored = output_of("coap-client-notls -b 32 -m get " + url(port)) == want + "\n";
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    double demo = 0, client = 0, processes = 0;
    for (auto _ : state) {
        const double d = stored ? demo_seconds(port, want) : -1;
        const double c = stored ? warm_client_seconds(port, want) : -1;
        const double p = stored ? client_seconds(port, want) : -1;
        if (d < 0 || c < 0 || p < 0) {
            state.SkipWithError(!stored ? "the resource could not be put on coap-server"
                                : d < 0 ? "a download through the row did not bring the resource whole"
                                : c < 0 ? "a download of the warm client did not bring the resource whole"
                                        : "coap-client failed");
            break;
        }
        demo += d;
        client += c;
        processes += p;
        state.SetIterationTime(d);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (demo > 0 && client > 0) {
        const double n = double(kDownloads) * double(state.iterations());
        state.counters["ms_per_download_demo"] = demo * 1000 / n;
        state.counters["ms_per_download_client"] = client * 1000 / n;
        state.counters["ms_per_download_coap_client"] = processes * 1000 / n;
        state.counters["x_client"] = demo / client;
    }
}
BENCHMARK(BM_Block2DownloadOf2000BytesThroughTheRow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
