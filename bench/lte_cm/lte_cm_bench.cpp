// The connection manager's cheap paths beside a configuration read in the
// same run: one step of the state machine with nothing to do (a command the
// state does not handle) and the module call at_getNetworkInfo, against
// cms_get_int of "ue_edrx_ptw" in "lte_cm.conf". Compare the rows' times as
// ratios.
#include <benchmark/benchmark.h>

#include "cms.h"
#include "cms_testing.h"
#include "efs_pending_testing.h"
#include "lte_cm.h"
#include "sim_kernel.h"

namespace {

template <typename F>
void on_kernel(F f) {
    cms_testing_forget();
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL, [](void *ctx) { (*static_cast<F *>(ctx))(); }, &f, 100);
}

void BM_CmsGetIntLteCmConf(benchmark::State &state) {
    on_kernel([&] {
        efs_pending_reset();
        blv_cfg_reset_default();
        int v = 0;
        for (auto _ : state) {
            const int rc = cms_get_int("/belvra_cfg/lte_cm.conf", "ue_edrx_ptw", &v);
            benchmark::DoNotOptimize(rc);
        }
    });
}

void BM_CmStepNothingToDo(benchmark::State &state) {
    on_kernel([&] {
        cm_set_state(CM_INACTIVE_STATE);
        cm_set_next_cmd(CM_CMD_CHECK_ROAMING, "bench");   // not a command of the inactive state
        for (auto _ : state) cm_fsm_dispatch();
    });
}

void BM_AtGetNetworkInfo(benchmark::State &state) {
    on_kernel([&] {
        uint8_t rssi = 0;
        for (auto _ : state) {
            at_getNetworkInfo(&rssi);
            const uint8_t seen = rssi;
            benchmark::DoNotOptimize(seen);
        }
    });
}

BENCHMARK(BM_CmsGetIntLteCmConf);
BENCHMARK(BM_CmStepNothingToDo);
BENCHMARK(BM_AtGetNetworkInfo);

}  // namespace
