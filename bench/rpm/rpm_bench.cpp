// A remote power vote from request to acknowledgement: an NPA request on a
// resource kept by the power processor, through the protocol and the
// client to the power processor's side in this process and back, as a
// ratio to a raw G-Link round trip of a packet of the same size (the
// 40-byte request) on the same channel "rpm_requests", measured in the
// same run ("x_raw_round_trip": how many times slower the vote is).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "glink_test_chip.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_rpm.h"
#include "npa_testing.h"
#include "rpm.h"
#include "rpm_testing.h"
#include "ulog_text.h"
#include "zvrt.h"

namespace {

constexpr uint32_t kRequestSize = 40;   // header, "KHz" and "max"

double seconds(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Raw {
    zvrt_signal got;
    glink_handle handle = nullptr;
    volatile bool connected = false;
};

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A request the power processor acknowledges: clk0 7, KHz and max.
void request(uint8_t *m, uint32_t msg_id, uint32_t khz) {
    put32(m, (12 + 24) | 1u << 24);
    put32(m + 4, msg_id);
    put32(m + 8, RPM_RESOURCE_TYPE('c', 'l', 'k', '0'));
    put32(m + 12, 24 | 7u << 16);
    put32(m + 16, RPM_RESOURCE_TYPE('K', 'H', 'z', 0));
    put32(m + 20, 4);
    put32(m + 24, khz);
    put32(m + 28, RPM_RESOURCE_TYPE('m', 'a', 'x', 0));
    put32(m + 32, 4);
    put32(m + 36, 0xFFFFFFFF);
}

void BM_RemoteVote(benchmark::State &state) {
    rpm_test::run([&](rpm_test::Env &env) {
        ulog_text::forget_all();
        // The raw round trip first, on the channel the client opens later.
        Raw raw;
        zvrt_signal_init_default(&raw.got);
        glink_open_config c = {};
        c.transport = "RPM";
        c.remote_ss = "rpm";
        c.name = "rpm_requests";
        c.priv = &raw;
        c.notify_rxv = [](glink_handle, const void *priv, const void *, void *, size_t, glink_buffer_provider_fn,
                          glink_buffer_provider_fn) {
            zvrt_signal_set(&static_cast<Raw *>(const_cast<void *>(priv))->got, 1);
        };
        c.notify_tx_done = [](glink_handle, const void *, const void *, const void *, size_t) {};
        c.notify_state = [](glink_handle, const void *priv, uint32_t event) {
            static_cast<Raw *>(const_cast<void *>(priv))->connected = event == GLINK_CH_CONNECTED;
        };
        if (glink_open(&c, &raw.handle) != GLINK_OK) return state.SkipWithError("open");
        if (!rpm_test::wait_for([&] { return raw.connected; })) return state.SkipWithError("connect");
        uint8_t m[kRequestSize];
        const uint32_t trips = 2000;
        const double raw_s = seconds([&] {
            for (uint32_t i = 1; i <= trips; ++i) {
                request(m, i, i);
                if (glink_tx(raw.handle, nullptr, m, sizeof m, 0) != GLINK_OK) return state.SkipWithError("tx");
                zvrt_signal_wait(&raw.got, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
            }
        });
        glink_close(raw.handle);
        rpm_test::sleep_ms(50);
        // The client, the protocol and a remote resource over them.
        rpm_testing_reset();
        npa_testing_forget_all();
        npa_init();
        rpm_init();
        if (rpm_is_up() == 0) return state.SkipWithError("client not up");
        static npa_rpm_remote_name name = {{'c', 'l', 'k', '0'}, 7};
        static npa_remote_resource_definition def = {"/clk/bench", NPA_RPM_REMOTE_NAME(name), "/protocol/rpm/rpm",
                                                     &npa_max_plugin, npa_remote_driver, "KHz", 0xFFFFFFFF, 0,
                                                     nullptr, nullptr};
        npa_remote_define_resource_cb(&def, 0, nullptr, nullptr);
        npa_client_handle client = npa_create_sync_client("/clk/bench", "bench", NPA_CLIENT_REQUIRED);
        if (client == nullptr) return state.SkipWithError("client");
        uint32_t value = 0;
        uint64_t votes = 0;
        double vote_s = 0;
        for (auto _ : state) {
            vote_s += seconds([&] { npa_issue_scalar_request(client, ++value); });
            ++votes;
        }
        if (rpm_is_mq_empty() == 0) state.SkipWithError("a vote returned unanswered");
        if (env.far.requests().empty()) state.SkipWithError("nothing reached the power processor");
        const double per_vote = votes > 0 ? vote_s / double(votes) : 0;
        const double per_trip = raw_s / trips;
        state.SetItemsProcessed(int64_t(votes));
        state.counters["x_raw_round_trip"] = per_trip > 0 ? per_vote / per_trip : 0;
        rpm_testing_reset();
    });
}
BENCHMARK(BM_RemoteVote)->UseRealTime();

}  // namespace
