// The network manager's tests: a fresh start for each, in virtual time,
// over the file store in RAM, the modem's services over the real router
// and the stand-ins of its later parts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "netmgr_core.h"
#include "netmgr_testing.h"
#include "modem_data.h"
#include "netmgr_zvmi_dpm.h"
#include "zvmi_test_chip.h"
#include "zvrt_test_util.h"

namespace netmgr_test {

constexpr xo_ticks kMs = 19200;

// Back to before the start-up task: the command thread gone, every machine
// deactivated, the flags and the stand-ins' records cleared, no files.
inline void reset() {
    if (netmgr_g.cmdq.head != nullptr) netmgr_exec_deinit();
    for (uint32_t i = 0; i < NETMGR_SM_INSTANCES; ++i) stm2_deactivate(netmgr_sm, i, nullptr);
    netmgr_g.initialized = 0;
    netmgr_g.internal_ipv6 = 0;
    netmgr_g.emb_filter_enabled = 0;
    netmgr_g.emb_start_port = 0;
    netmgr_g.emb_range = 0;
    netmgr_g.binder = nullptr;
    netmgr_g.dss_dispatcher = nullptr;
    netmgr_g.mutex.ready = false;   // each test runs a fresh kernel
    netmgr_g.iface_ops = nullptr;
    netmgr_g.apn_list = nullptr;   // each test runs a fresh heap
    for (netmgr_store_slot &s : netmgr_g.store) s = netmgr_store_slot{0, -1, nullptr, nullptr};
    for (netmgr_link_rec &l : netmgr_g.links) l.in_use = 0, l.v4_ref_count = 0, l.v6_ref_count = 0;
    netmgr_g.data_format_configured = 0;
    // The machine's operations recorded, unless a test asks for the real ones.
    netmgr_testing_record_sm_ops();
    netmgr_dpm_testing_reset();
    efs_pending_reset();
}

template <typename F>
void run(F &&f) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        reset();
        // The port mapper known before the start-up asks for it.
        ASSERT_TRUE(zvmi_test::wait_for(
            [&] { return ipc_router_test::image_knows(env.services.data().dpm().router_name()); }, 2000));
        f();
        reset();
    });
}

inline void put_file(const char *path, const std::string &bytes) {
    ASSERT_EQ(efs_put(path, bytes.data(), bytes.size(), EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0)
        << path;
}

// Lets the command thread (and anything else below the test's priority) run.
inline void settle() { zvrt_sleep_basic(5 * kMs); }

inline bool has_text(const std::vector<std::string> &texts, const std::string &part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string &t) { return t.find(part) != std::string::npos; });
}

}  // namespace netmgr_test
