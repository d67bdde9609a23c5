// "/sleep/lpr" and the rail resources on a fresh graph: votes switch modes,
// the synthesized modes follow, and with none left idle only waits for
// interrupts.
#include <gtest/gtest.h>

#include <functional>

#include "lookup_table_solver.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sleep_idle_plugin.h"
#include "sleep_log.h"
#include "sleep_lpr.h"
#include "sleep_lpr_resources.h"
#include "ulog_text.h"
#include "sleep_test_graph.h"

namespace {

using namespace sleep_fw;

void run_lpr(const std::function<void()> &body) {
    sleep_test::run_on_graph([&] {
        lpr_reset();
        lut_reset();
        idle_plugin_define();
        lpr_resource_define();
        rail_resources_define();
        npa_issue_scalar_request_unconditional(
            npa_create_sync_client("/sleep/idle/plugin", "SleepRcinitHoldoff", NPA_CLIENT_CUSTOM4), 0);
        body();
    });
}

npa_client_handle lpr_client(const char *lpr) {
    npa_client_handle c = npa_create_sync_client("/sleep/lpr", lpr, NPA_CLIENT_REQUIRED);
    EXPECT_NE(c, nullptr);
    lpr_register(lpr, c);
    return c;
}

bool enabled(int mode) { return !synth().modes[mode].disabled; }

TEST(SleepLpr, RailVotesSwitchTheSynthesizedModesAndNoneLeftLimitsIdleToWaitingForInterrupts) {
    run_lpr([] {
        // Only the CPU rail's mode is registered yet: the shallowest mode.
        EXPECT_TRUE(lpr_find("cpu_vdd")->registered);
        EXPECT_TRUE(lpr_find("vdd_dig")->registered);
        EXPECT_EQ(synth().enabled_modes, 1u);
        EXPECT_TRUE(enabled(2));
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
        npa_issue_scalar_request(lpr_client("rpm"), 0xFFFFFFFFu);   // all its modes
        npa_client_handle cxo = lpr_client("cxo");
        npa_issue_scalar_request(cxo, 1);
        EXPECT_EQ(synth().enabled_modes, 3u);

        npa_client_handle dig = npa_create_sync_client("/rail/vdd_dig", "t", NPA_CLIENT_REQUIRED);
        ASSERT_NE(dig, nullptr);
        npa_issue_scalar_request(dig, 1100);
        EXPECT_TRUE(enabled(0));
        npa_issue_scalar_request(dig, 1101);
        EXPECT_FALSE(enabled(0));
        EXPECT_TRUE(enabled(1) && enabled(2));
        npa_complete_request(dig);
        EXPECT_TRUE(enabled(0));
        // The crystal oscillator voted on: only the CPU rail's mode.
        npa_issue_scalar_request(cxo, 0);
        EXPECT_FALSE(enabled(0) || enabled(1));
        EXPECT_TRUE(enabled(2));
        npa_issue_scalar_request(cxo, 1);

        npa_client_handle vdd = npa_create_sync_client("/core/cpu/vdd", "t", NPA_CLIENT_REQUIRED);
        ASSERT_NE(vdd, nullptr);
        npa_issue_scalar_request(vdd, 1);
        EXPECT_EQ(synth().enabled_modes, 0u);
        EXPECT_EQ(idle_handler_state(), kIdleSwfiOnly);
        npa_testing_client reg{};
        ASSERT_EQ(npa_testing_find("/sleep/idle/plugin", "SleepRegistryClient", &reg), 0);
        EXPECT_EQ(reg.state, 1u);
        npa_complete_request(vdd);
        EXPECT_EQ(synth().enabled_modes, 3u);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
        EXPECT_TRUE(ulog_text::has("Sleep Requests", "Mode enabled (lpr: cpu_vdd) (lprm: pc_no_ret)"));
        EXPECT_TRUE(ulog_text::has("Sleep Requests", "Mode disabled (lpr: vdd_dig) (lprm: min)"));
    });
}

TEST(SleepLpr, AnUnknownLprWarnsAndAClientWithoutOneChangesNothing) {
    run_lpr([] {
        npa_client_handle c = npa_create_sync_client("/sleep/lpr", "gpu", NPA_CLIENT_REQUIRED);
        ASSERT_NE(c, nullptr);
        lpr_register("gpu", c);
        EXPECT_TRUE(ulog_text::has("Sleep WarningError",
                                   "WARNING (message: \"Sleep LPR not found\") (LPR Name: \"gpu\")"));
        npa_issue_scalar_request(c, 1);
        EXPECT_EQ(synth().enabled_modes, 1u);
        bool seen = false;
        for (const std::string &l : ulog_text::lines("Sleep WarningError"))
            seen = seen || l.rfind("Null Client Sleep Request", 0) == 0;
        EXPECT_TRUE(seen);
        npa_destroy_client(c);
    });
}

// The registry and the registration are queries of "/sleep/lpr": the
// registry comes back as a reference, a registration names the LPR and the
// client, and other ids are the framework's own.
TEST(SleepLpr, TheResourceAnswersWithTheRegistryAndRegistersThroughAQuery) {
    run_lpr([] {
        npa_query_type q{};
        ASSERT_EQ(npa_query_by_name("/sleep/lpr", kLprQueryRegistry, &q), NPA_QUERY_SUCCESS);
        EXPECT_EQ(q.type, NPA_QUERY_TYPE_REFERENCE);
        EXPECT_EQ(q.data.reference, static_cast<void *>(&synth()));
        EXPECT_EQ(lpr_registry(), &synth());
        // Registered through the query, the client's votes switch its modes.
        EXPECT_FALSE(lpr_find("cxo")->registered);
        npa_client_handle cxo = lpr_client("cxo");
        EXPECT_TRUE(lpr_find("cxo")->registered);
        npa_issue_scalar_request(lpr_client("rpm"), 0xFFFFFFFFu);
        npa_issue_scalar_request(cxo, 1);
        EXPECT_EQ(lpr_registry()->enabled_modes, 3u);
        // A registration without its LPR is refused, not taken.
        npa_query_type bad{};
        bad.type = NPA_QUERY_TYPE_REFERENCE;
        EXPECT_EQ(npa_query_by_name("/sleep/lpr", kLprQueryRegister, &bad), NPA_QUERY_NULL_POINTER);
        // The framework's own queries still answer.
        npa_query_type state{};
        EXPECT_EQ(npa_query_by_name("/sleep/lpr", NPA_QUERY_CURRENT_STATE, &state), NPA_QUERY_SUCCESS);
        EXPECT_EQ(npa_query_by_name("/sleep/lpr", kLprQueryRegister + 1, &state), NPA_QUERY_UNSUPPORTED_QUERY_ID);
    });
}

TEST(SleepLprDeathTest, RegisteringAnLprTwiceIsFatal) {
    EXPECT_DEATH(run_lpr([] { lpr_client("cpu_vdd"); }), "");
}

}  // namespace
