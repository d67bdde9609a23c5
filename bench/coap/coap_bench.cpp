// Round trips of CON GETs of the root, one after the other, from a CoAP
// session through the stack and the modem's packet network (libslirp) to
// coap-server-notls on the host's 127.0.0.1, against a warm client on the
// host's loopback making the same GETs to the same server in the same run
// (counter x_client: the session's time per GET / the warm client's). The
// time of coap-client-notls, a process per GET, is reported beside it
// (ms_per_get_coap_client): mostly the process's start.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coap_testing.h"
#include "coap_udp_client.h"
#include "host_program.h"
#include "ipstack_testing.h"
#include "netif.h"
#include "packet_net_stack.h"
#include "zvapi_coap.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr int kGets = 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using ipstack_test::spawn;

uint16_t server_port() { return uint16_t(46000 + (getpid() % 9000) * 2); }

// kGets GETs of the warm client: seconds, -1 on failure.
double warm_client_seconds(uint16_t port) {
    bench_coap::UdpClient client;
    if (!client.connect_to(port)) return -1;
    std::string payload;
    bool more = false;
    if (!client.get("", -1, 0, &payload, &more)) return -1;   // once before, as the session's set-up
    const auto t0 = Clock::now();
    for (int i = 0; i < kGets; ++i)
        if (!client.get("", -1, 0, &payload, &more)) return -1;
    return seconds_since(t0);
}

// kGets runs of libcoap's client: seconds, -1 on failure.
double client_seconds(uint16_t port) {
    const std::string cmd = "coap-client-notls -m get coap://127.0.0.1:" + std::to_string(port) + "/ > /dev/null";
    const auto t0 = Clock::now();
    for (int i = 0; i < kGets; ++i)
        if (system(cmd.c_str()) != 0) return -1;
    return seconds_since(t0);
}

std::atomic<int> g_done{0};
void on_response(zvapi_Coap_Session_Hdl_t h, coap_transaction_result *, zvapi_Coap_Packet_t *response) {
    if (response != nullptr && response->code == 69) g_done.fetch_add(1);
    else g_done.fetch_add(1000);   // no answer or another code: the run fails
    if (response != nullptr) zvapi_Coap_Free_Message(h, response);
}

// kGets GETs through a session: seconds, -1 on failure.
double session_seconds(uint16_t port) {
    bench_net::PacketNetStack net;
    double seconds = -1;
    if (net.up()) {
        ipstack_test::run([&] {
            if (!bench_net::PacketNetStack::configure()) return;
            ipstack_test::Link link("rmnet_data0");
            auto pump = [&](uint32_t ms) { net.pump_for(link, ms); };
            coap_test::start_task();
            zvapi_Coap_Session_Info_t si{};
            si.max_retransmissions = 4;
            si.ack_timeout_s = 2;
            si.ack_random_factor = 1.5;
            si.max_latency_s = 100;
            zvapi_Coap_Session_Hdl_t h = 0;
            coap_connection_config cfg{};
            cfg.sec_mode = COAP_SEC_NONE;
            cfg.family = COAP_FAMILY_IPV4;
            cfg.peer_host = "10.0.2.2";
            cfg.peer_port = port;
            if (zvapi_Coap_Create_Session(&h, &si) == 0 && zvapi_Coap_Create_Connection(h, &cfg) == 0) {
                g_done = 0;
                zvapi_Coap_Message_Params_t params{};
                params.callback = on_response;
                const auto t0 = Clock::now();
                const auto limit = t0 + std::chrono::seconds(60);
                for (int i = 0; i < kGets && Clock::now() < limit; ++i) {
                    zvapi_Coap_Packet_t *get = nullptr;
                    if (zvapi_Coap_Init_Message(h, &get, COAP_TYPE_CON, 1) != 0) break;
                    if (zvapi_Coap_Send_Message(h, get, &params) != 0) break;
                    while (g_done <= i && Clock::now() < limit) pump(0);
                    zvapi_Coap_Free_Message(h, get);
                }
                if (g_done == kGets) seconds = seconds_since(t0);
            }
            zvapi_Coap_Destroy_Session(h);
            coap_test::stop_task(pump);
        });
    }
    return seconds;
}

void BM_SequentialConGetsToCoapServer(benchmark::State &state) {
    const uint16_t port = server_port();
    const pid_t server = spawn({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(port)});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    double session = 0, client = 0, processes = 0;
    for (auto _ : state) {
        const double s = session_seconds(port);
        const double c = warm_client_seconds(port);
        const double p = client_seconds(port);
        if (s < 0 || c < 0 || p < 0) {
            state.SkipWithError(s < 0   ? "the session's GETs did not all end with 2.05"
                                : c < 0 ? "the warm client's GETs did not all end with 2.05"
                                        : "coap-client failed");
            break;
        }
        session += s;
        client += c;
        processes += p;
        state.SetIterationTime(s);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (session > 0 && client > 0) {
        const double gets = double(kGets) * double(state.iterations());
        state.counters["ms_per_get_session"] = session * 1000 / gets;
        state.counters["ms_per_get_client"] = client * 1000 / gets;
        state.counters["ms_per_get_coap_client"] = processes * 1000 / gets;
        state.counters["x_client"] = session / client;
    }
}
BENCHMARK(BM_SequentialConGetsToCoapServer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
