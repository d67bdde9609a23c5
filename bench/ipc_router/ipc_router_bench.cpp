// The router to the modem stand-in: round trip of 64- and 1,024-byte
// datagrams from a socket to the modem's echo server, as a ratio to a bare
// G-Link round trip of the same size on the same transport, measured in the
// same run ("x_glink": how many times slower the router's trip is).
//
// The modem's G-Link side and router run in process and take each ring at
// once; the image's side is the firmware on the kernel stand-in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "ipc_router_test_chip.h"
#include "zvrt.h"
#include "zvsocket.h"

namespace {

template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A bare G-Link channel whose modem side sends every packet back.
struct GlinkEcho {
    zvrt_signal got;
    glink_handle handle = nullptr;

    bool open(modem_glink::GlinkFar &far, uint32_t size) {
        zvrt_signal_init_default(&got);
        modem_glink::ChannelOptions o;
        o.intents.assign(4, size);
        modem_glink::ChannelHandlers h;
        static int far_ch;
        static modem_glink::GlinkFar *f;
        f = &far;
        h.on_rx = [](const uint8_t *d, size_t n) { f->send(far_ch, d, n); };
        far_ch = far.open("BENCH_ECHO", h, o);
        glink_open_config cfg = {};
        cfg.transport = "SMEM";
        cfg.remote_ss = "mpss";
        cfg.name = "BENCH_ECHO";
        cfg.priv = this;
        cfg.notify_rx = [](glink_handle hd, const void *priv, const void *, const void *data, size_t, size_t) {
            glink_rx_done(hd, data, 1);
            zvrt_signal_set(&static_cast<GlinkEcho *>(const_cast<void *>(priv))->got, 1);
        };
        cfg.notify_tx_done = [](glink_handle, const void *, const void *, const void *, size_t) {};
        cfg.notify_state = [](glink_handle, const void *, uint32_t) {};
        if (glink_open(&cfg, &handle) != GLINK_OK) return false;
        glink_test::sleep_ms(20);
        for (int i = 0; i < 4; ++i) glink_queue_rx_intent(handle, nullptr, size);
        glink_test::sleep_ms(20);
        return true;
    }
    bool trip(const std::vector<uint8_t> &packet) {
        if (glink_tx(handle, nullptr, packet.data(), packet.size(), GLINK_TX_REQ_INTENT) != GLINK_OK) return false;
        zvrt_signal_wait(&got, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        return true;
    }
};

void BM_RouterRoundTrip(benchmark::State &state) {
    const uint32_t size = uint32_t(state.range(0));
    ipc_router_test::run([&](ipc_router_test::Env &env) {
        const int32_t sock = zvsocket(27, 1);
        zvsockaddr_ipcr echo = {};
        echo.family = ZVSOCK_AF_IPC_ROUTER;
        echo.type = ZVSOCK_ADDR_NAME;
        echo.a = modem_router::kEchoName.service;
        echo.b = modem_router::kEchoName.instance;
        uint32_t count = 1;
        if (zvlookup(&echo, &echo, nullptr, &count, 0) != 1 || zvconnect(sock, &echo, sizeof echo) != 0)
            return state.SkipWithError("echo server");
        GlinkEcho bare;
        if (!bare.open(env.glink, size)) return state.SkipWithError("channel");
        const std::vector<uint8_t> packet(size, 0x5A);
        std::vector<uint8_t> back(size);
        uint64_t trips = 0;
        double router_s = 0;
        for (auto _ : state) {
            router_s += seconds([&] {
                if (zvsend(sock, packet.data(), size, 0) != int32_t(size) ||
                    zvrecv(sock, back.data(), size, 0) != int32_t(size))
                    state.SkipWithError("router trip");
            });
            ++trips;
        }
        const double glink_s = seconds([&] {
            for (uint64_t i = 0; i < trips; ++i)
                if (!bare.trip(packet)) state.SkipWithError("glink trip");
        });
        state.SetItemsProcessed(int64_t(trips));
        state.counters["x_glink"] = glink_s > 0 ? router_s / glink_s : 0;
        zvclose(sock);
    });
}
BENCHMARK(BM_RouterRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
