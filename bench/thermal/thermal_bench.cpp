// The thermal engine's road to the CPU ceiling: a "cpu" device request
// through the devices manager (folding its clients' requests, the ceiling's
// back end and its limit-max request on "/clk/cpu") as a ratio (x_direct)
// to the same limit-max request made directly, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "dsr.h"
#include "dsr_testing.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sim_kernel.h"
#include "thermal.h"
#include "ulog_testing.h"

extern "C" void thermal_testing_forget_all(void);

namespace {

using Clock = std::chrono::steady_clock;

npa_resource_state keep(npa_resource *, npa_client *, npa_resource_state s) { return s; }
npa_resource_definition g_cpu = {"/clk/cpu", "KHz", 1401600, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_node = {"/clk/cpu", keep, 0, nullptr, 0, nullptr, 1, &g_cpu};

void body(void *arg) {
    benchmark::State &state = *static_cast<benchmark::State *>(arg);
    static const dsr_test::Records records;
    dsr_init();
    ulog_testing_forget_all();
    npa_testing_forget_all();
    npa_init();
    thermal_testing_forget_all();
    npa_define_node(&g_node, nullptr, nullptr, nullptr);
    devices_manager_init();
    devices_init();
    device_clnt_handle dev = devices_manager_reg_clnt("cpu");
    npa_client_handle direct = npa_create_sync_client("/clk/cpu", "bench", NPA_CLIENT_LIMIT_MAX);
    if (dev == nullptr || direct == nullptr) {
        state.SkipWithError("no client");
        return;
    }
    // Each step changes the ceiling, as a level raised and cleared does.
    constexpr int kBase = 20000;
    const auto b0 = Clock::now();
    for (int i = 0; i < kBase; ++i) npa_issue_limit_max_request(direct, (i & 1) != 0 ? 499200u : 403200u);
    const double base = std::chrono::duration<double>(Clock::now() - b0).count() / kBase;
    npa_complete_request(direct);
    int32_t v = 499200;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        v = v == 499200 ? 403200 : 499200;
        const int32_t request = v;
        benchmark::DoNotOptimize(request);
        device_clnt_request(dev, &request);
    }
    const double road = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    state.counters["x_direct"] = road / base;
    state.SetItemsProcessed(int64_t(state.iterations()));
    devices_release();
    devices_manager_release();
}

void BM_ThermalCpuCeilingRequest(benchmark::State &state) { sim_kernel_run(SIM_CLOCK_VIRTUAL, body, &state, 100); }
BENCHMARK(BM_ThermalCpuCeilingRequest)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
