// The sleep tests' graph: a fresh NPA graph with its workers on a
// virtual-time kernel and the sleep logs, for a body that defines what it
// needs.
#pragma once

#include <functional>

#include "dsr.h"
#include "lookup_table_solver.h"
#include "lpr_rpm_sync.h"
#include "sleep_freq.h"
#include "sleep_idle_plugin.h"
#include "sleep_lpr.h"
#include "sleep_lpr_resources.h"
#include "sleep_os.h"
#include "dsr_testing.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sleep_log.h"
#include "ulog_text.h"
#include "zv_kernel_test.h"

namespace sleep_test {

inline void run_on_graph(const std::function<void()> &body) {
    // Per graph: a test of another chip in the same process may have put a
    // table of its own in use since.
    const dsr_test::Records records;
    zv_test::run_in_kernel(
        [&] {
            dsr_init();
            ulog_text::forget_all();
            npa_testing_forget_all();
            npa_init();
            sleep_fw::log_init(4);
            body();
        },
        100);
}

// The sleep framework as start-up leaves it, on the graph: everything
// reset, the cycle on target, the idle plugin defined and its start-up
// hold-off client made (and released unless hold), every mode enabled.
// Answers the hold-off client.
inline npa_client_handle framework_up(const sleep_fw::SleepTarget *target, bool hold = false) {
    using namespace sleep_fw;
    lpr_reset();
    lut_reset();
    frequencies_reset();
    rpm_sync_reset();
    sleep_os_reset();
    sleep_os_set_target(target);
    sleep_solver_set(&kLookupTableSolver);
    idle_plugin_define();
    lpr_node_define();   // the registry the cycle asks for
    npa_client_handle holdoff = npa_create_sync_client("/sleep/idle/plugin", "SleepRcinitHoldoff", NPA_CLIENT_CUSTOM4);
    if (holdoff != nullptr && !hold) npa_issue_scalar_request_unconditional(holdoff, 0);
    // Every mode on; an LPR a driver registered meanwhile is its client's.
    for (const char *l : {"cpu_vdd", "cxo", "rpm", "vdd_dig"})
        if (!lpr_find(l)->registered) lpr_apply_mask(*lpr_find(l), 0, 1);
    return holdoff;
}

}  // namespace sleep_test
