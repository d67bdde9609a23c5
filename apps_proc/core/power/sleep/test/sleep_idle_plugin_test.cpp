// "/sleep/idle/plugin" on a fresh graph: the hold-off of start-up, latency
// restrictions against the modes' latencies, and required clients.
#include <gtest/gtest.h>

#include <functional>

#include "dsr.h"
#include "dsr_testing.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sleep_idle_plugin.h"
#include "sleep_log.h"
#include "ulog_text.h"
#include "zv_kernel_test.h"

namespace {

using namespace sleep_fw;

constexpr char kPlugin[] = "/sleep/idle/plugin";

void run_plugin(const std::function<void()> &body) {
    static const dsr_test::Records records;
    zv_test::run_in_kernel(
        [&] {
            dsr_init();
            ulog_text::forget_all();
            npa_testing_forget_all();
            npa_init();
            log_init(4);
            idle_plugin_define();
            body();
        },
        100);
}

npa_resource_state plugin_state() {
    npa_query_type q{};
    EXPECT_EQ(npa_query_by_name(kPlugin, NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS);
    return q.data.state;
}

npa_client_handle client(const char *name, npa_client_type type) {
    npa_client_handle c = npa_create_sync_client(kPlugin, name, type);
    EXPECT_NE(c, nullptr) << name;
    return c;
}

TEST(SleepIdlePlugin, StartUpHoldsSleepOffUntilItsClientVotesZero) {
    run_plugin([] {
        EXPECT_EQ(plugin_state(), kIdleNoSleep);
        EXPECT_EQ(idle_handler_state(), kIdleNoSleep);
        // A zero from a new client changes no request: it is issued
        // unconditionally, so that it reaches the count.
        npa_client_handle holdoff = client("SleepRcinitHoldoff", NPA_CLIENT_CUSTOM4);
        npa_issue_scalar_request_unconditional(holdoff, 0);
        EXPECT_EQ(plugin_state(), kIdleSleep);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
        // Another hold-off holds it again, and its release lets go.
        npa_issue_scalar_request(holdoff, 1);
        EXPECT_EQ(idle_handler_state(), kIdleNoSleep);
        npa_issue_scalar_request(holdoff, 0);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
    });
}

TEST(SleepIdlePlugin, ARestrictionBelowTheModesLatencyLimitsIdleToWaitingForAnInterrupt) {
    run_plugin([] {
        npa_issue_scalar_request_unconditional(client("SleepRcinitHoldoff", NPA_CLIENT_CUSTOM4), 0);
        npa_issue_scalar_request(client("SleepOsLatencyClient", NPA_CLIENT_CUSTOM3), 3296);
        npa_issue_scalar_request(client("SleepRegistryModeLatencyClient", NPA_CLIENT_CUSTOM1), 65000);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
        npa_client_handle latency = client("/node/core/cpu/latency", NPA_CLIENT_CUSTOM2);
        struct Case {
            npa_resource_state sclk;
            uint32_t handler;
        } const cases[] = {
            {100, kIdleSwfiOnly},       // 58,600 ticks
            {110, kIdleSwfiOnly},       // 64,460
            {111, kIdleSleep},          // 65,046
            {5, kIdleSwfiOnly},         // below the sleep overheads too
            {7329295, kIdleSleep},
            {7329296, kIdleSleep},      // no longer fits: no restriction
            {0xFFFFFFFF, kIdleSleep},
        };
        for (const Case &c : cases) {
            npa_issue_scalar_request(latency, c.sclk);
            EXPECT_EQ(idle_handler_state(), c.handler) << c.sclk;
        }
        EXPECT_TRUE(ulog_text::has("Sleep Requests",
                                   "Requesting idle plugin (reason: latency restriction changed) (plugin: SWFI only) "
                                   "(min mode latency: 0xfde8) (min sleep latency: 0xce0) (latency restriction: 0xe4e8)"));
        EXPECT_TRUE(ulog_text::has("Sleep Requests",
                                   "Requesting idle plugin (reason: latency restriction changed) (plugin: Default) "
                                   "(min mode latency: 0xfde8) (min sleep latency: 0xce0) (latency restriction: 0xfe16)"));
    });
}

TEST(SleepIdlePlugin, TheLargestRequiredRequestWins) {
    run_plugin([] {
        npa_issue_scalar_request_unconditional(client("SleepRcinitHoldoff", NPA_CLIENT_CUSTOM4), 0);
        npa_client_handle a = client("a", NPA_CLIENT_REQUIRED), b = client("b", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(a, kIdleSwfiOnly);
        EXPECT_EQ(idle_handler_state(), kIdleSwfiOnly);
        npa_issue_scalar_request(b, kIdleNoSleep);
        EXPECT_EQ(idle_handler_state(), kIdleNoSleep);
        npa_complete_request(b);
        EXPECT_EQ(idle_handler_state(), kIdleSwfiOnly);
        npa_complete_request(a);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
    });
}

TEST(SleepIdlePluginDeathTest, AStateAboveTwoIsFatal) {
    EXPECT_DEATH(run_plugin([] { npa_issue_scalar_request(client("c", NPA_CLIENT_REQUIRED), 3); }), "");
}

}  // namespace
