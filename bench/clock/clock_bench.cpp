// The clock driver's cost over the controller: an enable/disable pair of a
// clock whose domain votes a corner on "/vdd/cx" (the crypto engine's, on a
// voted PLL), and a frequency change of the same domain between two
// configurations, each as a ratio (x_direct) to writing the same controller
// registers directly through the register accessors, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "clock_driver.h"
#include "clock_regs.h"
#include "clock_testing.h"
#include "dalsys_test_chip.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "hw_io.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "ulog_text.h"

namespace {

using Clock = std::chrono::steady_clock;
const dsr_test::Records g_dsr_records;

npa_resource_state keep(npa_resource *, npa_client *, npa_resource_state s) { return s; }
npa_resource_definition g_cx = {"/vdd/cx", "VReg Corner", 9, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_cx_node = {"/node/vdd/cx", keep, 0, nullptr, 0, nullptr, 1, &g_cx};

template <typename Op>
double per_op(int rounds, Op op) {
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) op();
    return std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
}

void on_chip(const std::function<void(dal_device_handle, ClockIdType)> &body) {
    dalsys_test::run([&] {
        dsr_init();
        ulog_text::forget_all();
        npa_testing_forget_all();
        npa_init();
        npa_define_node(&g_cx_node, nullptr, nullptr, nullptr);
        clock_testing_reset();
        dal_device_handle h = nullptr;
        ClockIdType id = 0;
        if (dal_device_attach(DAL_DEVICE_ID_CLOCK, &h) != DAL_SUCCESS ||
            Clock_GetClockId(h, "gcc_crypto_clk", &id) != DAL_SUCCESS)
            return;
        body(h, id);
    });
}

// What an enable and a disable write when the domain's PLL is voted:
// the vote, the lock, the branch and its status, then back.
void direct_pair() {
    out_dword(CLK_PLL_VOTE, in_dword(CLK_PLL_VOTE) | 1u);
    (void)in_dword(CLK_PLL(0) + CLK_PLL_MODE);
    out_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_CTL, in_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_CTL) | 1u);
    (void)in_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_CTL);
    out_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_CTL, in_dword(CLK_BRANCH(CLK_B_CRYPTO) + CLK_BRANCH_CTL) & ~1u);
    out_dword(CLK_PLL_VOTE, in_dword(CLK_PLL_VOTE) & ~1u);
}

// What a configuration change writes: M, N, D, the configuration, the update.
void direct_switch(uint32_t m, uint32_t n) {
    out_dword(CLK_DOMAIN(CLK_D_CRYPTO) + CLK_DOMAIN_M, m);
    out_dword(CLK_DOMAIN(CLK_D_CRYPTO) + CLK_DOMAIN_N, n);
    out_dword(CLK_DOMAIN(CLK_D_CRYPTO) + CLK_DOMAIN_D, n);
    out_dword(CLK_DOMAIN(CLK_D_CRYPTO) + CLK_DOMAIN_CFG, (CLK_SEL_PLL(0) << CLK_CFG_SRC_SHIFT) | CLK_CFG_MN);
    out_dword(CLK_DOMAIN(CLK_D_CRYPTO) + CLK_DOMAIN_CMD, CLK_DOMAIN_UPDATE);
}

void BM_EnableDisableWithCornerVote(benchmark::State &state) {
    on_chip([&](dal_device_handle h, ClockIdType id) {
        uint32_t got = 0;
        Clock_SetClockFrequency(h, id, 100000000, CLOCK_FREQUENCY_EXACT, &got);
        const double base = per_op(2000, direct_pair);
        const auto t0 = Clock::now();
        for (auto _ : state) {
            Clock_EnableClock(h, id);
            Clock_DisableClock(h, id);
        }
        const double road = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
        state.counters["x_direct"] = road / base;
    });
}
BENCHMARK(BM_EnableDisableWithCornerVote)->Unit(benchmark::kMicrosecond);

void BM_FrequencyChange(benchmark::State &state) {
    on_chip([&](dal_device_handle h, ClockIdType id) {
        Clock_EnableClock(h, id);
        bool up = false;
        const double base = per_op(2000, [&] {
            up = !up;
            direct_switch(up ? 5 : 25, up ? 24 : 192);
        });
        uint32_t got = 0;
        const auto t0 = Clock::now();
        for (auto _ : state) {
            up = !up;
            Clock_SetClockFrequency(h, id, up ? 160000000 : 100000000, CLOCK_FREQUENCY_EXACT, &got);
        }
        const double road = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
        state.counters["x_direct"] = road / base;
        Clock_DisableClock(h, id);
    });
}
BENCHMARK(BM_FrequencyChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
