// Start-up of the sleep framework ("sleep_init", group 0): its logs and
// resources, the solver, the processor it runs on, the clients that hold it
// off during start-up and tell it the cycle's own cost, and the idle
// callback. Sleep begins once the start-up groups are done.
#include "sleep.h"

#include "err.h"
#include "lookup_table_solver.h"
#include "lpr_rpm_sync.h"
#include "npa.h"
#include "npa_resource.h"
#include "rcecb.h"
#include "sleep_freq.h"
#include "sleep_idle_plugin.h"
#include "sleep_latency.h"
#include "sleep_log.h"
#include "sleep_lpr.h"
#include "sleep_lpr_resources.h"
#include "sleep_os.h"
#include "sleep_target.h"
#include "sleep_wakeup.h"

namespace sleep_fw {

namespace {

constexpr uint32_t kLogLevel = 4;
constexpr uint32_t kAllModes = 0xFFFFFFFFu;

struct Init {
    npa_client_handle rpm_lpr = nullptr;       // "core/power/sleep"
    npa_client_handle holdoff = nullptr;       // "SleepRcinitHoldoff"
    npa_client_handle os_latency = nullptr;    // "SleepOsLatencyClient"
};
Init g;

// "/sleep/lpr" is up: the rails that vote on it, and the power processor's
// handshake with every mode allowed.
void lpr_ready(void *, unsigned int, void *, unsigned int) {
    rail_resources_define();
    g.rpm_lpr = npa_create_sync_client("/sleep/lpr", "core/power/sleep", NPA_CLIENT_REQUIRED);
    if (g.rpm_lpr == nullptr) ERR_FATAL(0, 0, 0);
    lpr_register("rpm", g.rpm_lpr);  // sleep_client: the client side of "/sleep/lpr"
    rpm_sync_init();
    npa_issue_scalar_request(g.rpm_lpr, kAllModes);
}

// sleep_holdoff_rcinit: the start-up groups are done, the hold-off goes.
void holdoff_release() {
    if (g.holdoff != nullptr) return;
    g.holdoff = npa_create_sync_client("/sleep/idle/plugin", "SleepRcinitHoldoff", NPA_CLIENT_CUSTOM4);
    if (g.holdoff != nullptr && sleep_os_enabled()) npa_issue_scalar_request_unconditional(g.holdoff, 0);
}

void clk_cpu_ready(void *, unsigned int, void *, unsigned int) { sleep_os_freq_client_create(); }
void polling_ready(void *, unsigned int, void *, unsigned int) { sleep_os_polling_client_create(); }

}  // namespace

}  // namespace sleep_fw

using namespace sleep_fw;

extern "C" void sleep_init(void) {
    // Once per graph: a rebuilt graph (a test's new chip) needs it again.
    // A name waited for has a record without a node: that is no definition.
    const npa_resource *known = npa_find_resource("/sleep/lpr");
    if (known != nullptr && known->node != nullptr) return;
    // A new chip: nothing of the last one's framework is kept.
    g = Init{};
    lpr_reset();
    lut_reset();
    frequencies_reset();
    rpm_sync_reset();
    sleep_os_reset();
    sleep_target_forget();
    log_init(kLogLevel);
    idle_plugin_define();
    wakeup_define(sleep_target_init().now, sleep_os_coming_hard_duration);
    latency_define();
    lpr_resource_define();
    sleep_solver_set(&kLookupTableSolver);
    sleep_os_set_target(&sleep_target_init());
    npa_resource_available_cb("/sleep/lpr", lpr_ready, nullptr);
    rcecb_register_by_name("initgroups", holdoff_release);
    if (npa_find_resource("/sleep/lpr") == nullptr || npa_find_resource("/core/cpu/latency") == nullptr)
        ERR_FATAL(0, 0, 0);
    npa_resource_available_cb("/clk/cpu", clk_cpu_ready, nullptr);
    npa_resource_available_cb("/protocol/rpm/polling_mode", polling_ready, nullptr);
    g.os_latency = npa_create_sync_client("/sleep/idle/plugin", "SleepOsLatencyClient", NPA_CLIENT_CUSTOM3);
    if (g.os_latency != nullptr) npa_issue_scalar_request(g.os_latency, kEntryOverhead + kExitOverhead);
    sleep_target_register_idle();
}

extern "C" void sleep_rpm_host_interrupt_set(int32_t (*enable)(uint32_t host), int32_t (*disable)(uint32_t host)) {
    rpm_sync_host_interrupt(enable, disable);
}
