// PENDING: the PMIC drivers not built yet: the power-on triggers and the
// PMIC client resource "/pmic/client/sd". The power-on triggers are only
// recorded for tests. The client resource is a local node of the graph that
// keeps each vote; the owner turns it into regulator settings.
#include "../testing/pmic_pending_testing.h"
#include "npa_resource.h"
#include "pm.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kTriggers = 8;
struct PmicState {
    int trigger_state[kTriggers];   // -1 never asked
    uint32_t trigger_calls;
    bool triggers_known;
};
PmicState g_pmic;

// The PMIC client resource the drivers built so far vote on (modes: 0 off,
// 1 active) that this model's set has no rails for.
npa_resource_state keep_mode(npa_resource *, npa_client *, npa_resource_state state) { return state; }

npa_resource_definition g_client_resources[] = {
    {"/pmic/client/sd", "ModeID", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
};
npa_node_definition g_client_node = {"/node/pmic/client", keep_mode, 0, nullptr, 0, nullptr,
                                     sizeof g_client_resources / sizeof g_client_resources[0], g_client_resources};

}  // namespace

extern "C" {

// The client resources, brought up by pm.
void pmic_pending_start(void) {
    // Once per graph: a rebuilt graph (a test's new chip) needs them again.
    // A name waited for has a record without a node: that is no definition.
    const npa_resource *known = npa_find_resource(g_client_resources[0].name);
    if (known != nullptr && known->node != nullptr) return;
    npa_define_node(&g_client_node, nullptr, nullptr, nullptr);
}

// The triggers are only recorded: the PMIC model has no power-on logic.
pm_err_flag_type pm_pon_trigger_enable(uint32_t pmic_index, uint32_t trigger, uint32_t enable) {
    if (pmic_index != 0) return PM_ERR_FLAG_INVALID_PARAMETER;
    if (trigger >= kTriggers) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    zvrt::IntLock lock;
    if (!g_pmic.triggers_known) {
        for (int &t : g_pmic.trigger_state) t = -1;
        g_pmic.triggers_known = true;
    }
    g_pmic.trigger_state[trigger] = enable != 0 ? 1 : 0;
    ++g_pmic.trigger_calls;
    return PM_ERR_FLAG_SUCCESS;
}

int pmic_pending_pon_trigger(uint32_t trigger) {
    zvrt::IntLock lock;
    return trigger < kTriggers && g_pmic.triggers_known ? g_pmic.trigger_state[trigger] : -1;
}

uint32_t pmic_pending_pon_trigger_calls(void) {
    zvrt::IntLock lock;
    return g_pmic.trigger_calls;
}

void pmic_pending_reset(void) {
    zvrt::IntLock lock;
    g_pmic = PmicState{};
}

}  // extern "C"
