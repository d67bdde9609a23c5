// The thermal engine's road to the CPU ceiling, each as a ratio (x_direct)
// to the same limit-max request on "/clk/cpu" made directly, measured in
// the same run:
// - a "cpu" device request through the devices manager (folding its
//   clients' requests, the ceiling's back end and its limit-max request);
// - a temperature sensor crossing a monitor section's threshold: the
//   sensor's threshold interrupt, the sensors manager's client call, the
//   monitor's level change and the device request, until "/clk/cpu" is
//   capped (or freed again below the clear threshold).
#include <benchmark/benchmark.h>

#include <chrono>

#include "dsr.h"
#include "dsr_testing.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sim_kernel.h"
#include "sim_tsens.h"
#include "thermal.h"
#include "thermal_config.h"
#include "timer_test_util.h"
#include "ulog_testing.h"
#include "smoke_iterations.h"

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

constexpr uint32_t kHotSensor = 4;
constexpr uint32_t kCap = 403200, kFree = 1401600;
constexpr char kSection[] =
    "[HOT-CPU]\n"
    "algo_type monitor\n"
    "sensor tsens_tz_sensor4\n"
    "thresholds 95000\n"
    "thresholds_clr 93000\n"
    "actions cpu\n"
    "action_info 403200\n";

uint32_t cpu_state() {
    npa_query_type q{};
    if (npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q) != NPA_QUERY_SUCCESS) return 0;
    return q.data.value;
}

// Waits in steps of one tick of virtual time until "/clk/cpu" is at want.
bool wait_for_cpu(uint32_t want) {
    for (int i = 0; i < 100000; ++i) {
        if (cpu_state() == want) return true;
        timer_sleep(1, T_MSEC, 1);
    }
    return false;
}

void BM_ThermalThresholdInterruptToCpuCeiling(benchmark::State &state) {
    timer_test::with_timers(
        [&] {
            dsr_init();
            ulog_testing_forget_all();
            npa_testing_forget_all();
            npa_init();
            thermal_testing_forget_all();
            for (uint32_t s = 0; s < SIM_TSENS_SENSORS; ++s) sim_tsens_free(s);
            sim_tsens_ambient(25000);
            sim_tsens_set(kHotSensor, 60000);
            npa_define_node(&g_node, nullptr, nullptr, nullptr);
            // A client that asks for the top rate, so the ceiling is what the
            // resource's state shows.
            npa_client_handle want = npa_create_sync_client("/clk/cpu", "bench_want", NPA_CLIENT_REQUIRED);
            npa_client_handle direct = npa_create_sync_client("/clk/cpu", "bench", NPA_CLIENT_LIMIT_MAX);
            if (want == nullptr || direct == nullptr) {
                state.SkipWithError("no client");
                return;
            }
            npa_issue_scalar_request(want, kFree);
            constexpr int kBase = 2000;
            const auto b0 = Clock::now();
            for (int i = 0; i < kBase; ++i) npa_issue_limit_max_request(direct, (i & 1) != 0 ? kCap : kFree);
            const double base = std::chrono::duration<double>(Clock::now() - b0).count() / kBase;
            npa_complete_request(direct);

            devices_manager_init();
            devices_init();
            sensors_manager_init();
            sensors_init();
            thermal_setting_t settings{};
            init_settings(&settings);
            const char *sensors[] = {"tsens_tz_sensor4"};
            const char *devices[] = {"cpu"};
            if (parse_config_text(&settings, kSection, sizeof kSection - 1, sensors, 1, devices, 1) != 0 ||
                thermal_monitor(&settings) != 0 || !wait_for_cpu(kFree)) {
                state.SkipWithError("the monitor section did not start");
            } else {
                bool hot = false, ok = true;
                const auto t0 = Clock::now();
                for (auto _ : state) {
                    hot = !hot;
                    sim_tsens_set(kHotSensor, hot ? 96000 : 92000);
                    if (!wait_for_cpu(hot ? kCap : kFree)) {
                        ok = false;
                        state.SkipWithError("the ceiling did not follow the sensor");
                        break;
                    }
                }
                const double road = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
                if (ok) state.counters["x_direct"] = road / base;
                state.SetItemsProcessed(int64_t(state.iterations()));
            }
            thermal_monitor_stop();
            free_settings(&settings);
            sensors_manager_release();
            devices_release();
            devices_manager_release();
        },
        dsr_test::add_records);
}
BENCHMARK(BM_ThermalThresholdInterruptToCpuCeiling)
    ->Iterations(zv_bench::iterations(200))->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
