// The device application's two roads to the modem, each as a ratio to the
// bare road beneath it, measured in the same run (how many times longer):
// - an atc_request round trip ("AT" to "OK") through the AT centre, against
//   a bare stream on port 0x0415 whose modem end echoes ("x_bare_echo");
// - a synchronous software-version request through the request layer,
//   against the same message sent on a bare message-framework client
//   ("x_bare_request").
// The modem's sides run in process; the image's on the kernel stand-in in
// virtual time, so the figures are the host's work, not the centre's polls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "blv_atc.h"
#include "blv_atc_testing.h"
#include "cm_request.h"
#include "dms_v01.h"
#include "glink_sio_test_chip.h"
#include "modem_at.h"
#include "modem_data.h"
#include "modem_device.h"
#include "modem_dms.h"
#include "zvmi_dms_ids.h"
#include "zvmi_test_chip.h"
#include "smoke_iterations.h"

namespace {

constexpr sio_port_id kPort = 0x0415;

template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::unique_ptr<modem_at::AtModem> g_at;

glink_sio_test::Options with_at_modem() {
    glink_sio_test::Options o;
    o.modem = [](modem_glink::GlinkFar &far) { g_at = std::make_unique<modem_at::AtModem>(far); };
    return o;
}

void BM_AtcRequest(benchmark::State &state) {
    uint64_t trips = 0;
    double centre_s = 0, bare_s = 0;
    bool ok = true;
    glink_sio_test::run(with_at_modem(), [&](glink_sio_test::Env &) {
        blv_atc_testing_forget();
        if (atc_center_start() != 0 ||
            !glink_sio_test::wait_until([] { return !g_at->commands().log().empty(); }, 5000)) {
            ok = false;
            return;
        }
        glink_sio_test::wait_ms(200);
        char answer[64];
        for (auto _ : state) {
            centre_s += seconds([&] { atc_request("AT", answer, sizeof answer); });
            if (std::string(answer) != "OK\r\n") {
                ok = false;
                break;
            }
            ++trips;
        }
        g_at.reset();
    });
    if (!ok) return state.SkipWithError("the centre's answer");
    // The bare stream: the modem end gives back what it is sent.
    glink_sio_test::run(with_at_modem(), [&](glink_sio_test::Env &) {
        sio_test::Client c;
        if (c.open(kPort) == SIO_NO_STREAM ||
            !glink_sio_test::wait_until([] { return g_at->set_loopback("DATA11", true); }, 5000)) {
            ok = false;
            return;
        }
        const std::string line = "AT\r\n";
        bare_s = seconds([&] {
            for (uint64_t i = 0; i < trips && ok; ++i) {
                c.send(line);
                std::string got;
                ok = glink_sio_test::wait_until([&] { return (got += c.take()) == line; }, 5000, 1);
            }
        });
        g_at.reset();
    });
    if (!ok) return state.SkipWithError("the bare echo");
    state.counters["x_bare_echo"] = centre_s / bare_s;
}
BENCHMARK(BM_AtcRequest)->Iterations(zv_bench::iterations(50))->UseRealTime();

void BM_DmsRequest(benchmark::State &state) {
    bool ok = true;
    zvmi_test::run([&](zvmi_test::Env &env) {
        for (modem_svc::Service *s : {&env.services.dms().service(), &env.services.uim().service(),
                                      &env.services.nas().service(), &env.services.data().wds()}) {
            const modem_router::Name name = s->router_name();
            ok = ok && zvmi_test::wait_for([&] { return ipc_router_test::image_knows(name); }, 500);
        }
        if (!ok || zvy5m_setup_command_channel() != 0) {
            ok = false;
            return;
        }
        zvmi_client_type bare = 0;
        if (zv_init_service(DMS_V01_SERVICE_OBJECT(), &bare) != 0) {
            ok = false;
            return;
        }
        char version[128];
        uint64_t n = 0;
        double layer_s = 0;
        for (auto _ : state) {
            layer_s += seconds([&] { ok = ok && zvz7k_request_get_sw_version(version, sizeof version) == 2; });
            ++n;
        }
        auto *resp = new dms_get_sw_version_resp_msg_v01;
        const double bare_s = seconds([&] {
            for (uint64_t i = 0; i < n && ok; ++i) {
                dms_empty_msg_v01 req{};
                ok = zvmi_client_send_msg_sync(bare, ZVMI_DMS_GET_SW_VERSION_REQ, &req, sizeof req, resp, sizeof *resp,
                                               3000) == ZVMI_NO_ERR;
            }
        });
        delete resp;
        zvmi_client_release(bare);
        zvy5m_release_command_channel();
        if (ok) state.counters["x_bare_request"] = layer_s / bare_s;
    });
    if (!ok) state.SkipWithError("a request failed");
}
BENCHMARK(BM_DmsRequest)->Iterations(zv_bench::iterations(200))->UseRealTime();

}  // namespace
