// "/sleep/idle/plugin" on a fresh graph: the hold-off of start-up, latency
// restrictions against the modes' latencies, and required clients.
#include <gtest/gtest.h>

#include <functional>

#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sleep_idle_plugin.h"
#include "sleep_latency.h"
#include "sleep_log.h"
#include "ulog_text.h"
#include "sleep_test_graph.h"

namespace {

using namespace sleep_fw;

// Drives the idle plugin through real client requests and checks which handler the idle thread
// would get. Each test body runs inside run_plugin, which defines the resource on a graph first;
// the start-up hold-off is then in force, so a test about anything else has to release it before
// its own requests can show. Results are read from idle_handler_state, from the resource's state,
// or from the dependency clients that the latency nodes hold on the resources below them.
constexpr char kPlugin[] = "/sleep/idle/plugin";

// The plugin is defined before the body runs, so a body may create clients at once or define nodes
// that depend on the plugin.
void run_plugin(const std::function<void()> &body) {
    sleep_test::run_on_graph([&] {
        idle_plugin_define();
        body();
    });
}

npa_resource_state plugin_state() {
    npa_query_type q{};
    // EXPECT and not ASSERT, here and in client: a failing ASSERT returns without a value, which
    // does not compile in a function that returns one.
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
        // The graph's state and the handler are checked separately, since the handler is what the
        // idle thread goes by.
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
        // While the hold-off stands the handler stays at no sleep, and none of the latency cases
        // below could be told apart.
        npa_issue_scalar_request_unconditional(client("SleepRcinitHoldoff", NPA_CLIENT_CUSTOM4), 0);
        // These two clients supply the limits a restriction is held against, both in ticks. They
        // are not added together: the sum, 68,296, would refuse the 65,046 ticks of the 111 case,
        // which must allow sleep.
        npa_issue_scalar_request(client("SleepOsLatencyClient", NPA_CLIENT_CUSTOM3), 3296);
        npa_issue_scalar_request(client("SleepRegistryModeLatencyClient", NPA_CLIENT_CUSTOM1), 65000);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
        // This client's requests are in slow clocks of 586 ticks, unlike the two above. The test
        // plays the latency node's part itself, so latency_define is not called here.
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
        // One client makes all the requests, each replacing the last, so the order also tests
        // going from sleep back to waiting and out again. At 7,329,296 the product is
        // 4,294,967,456, past 32 bits; wrapped, it would be 160 ticks and wrongly forbid sleep.
        for (const Case &c : cases) {
            npa_issue_scalar_request(latency, c.sclk);
            EXPECT_EQ(idle_handler_state(), c.handler) << c.sclk;
        }
        // The logged numbers are ticks in hex: 0xfde8 is 65,000, 0xce0 is 3,296 and 0xe4e8 is 100
        // * 586 = 58,600. The second line's 0xfe16 is 111 * 586 = 65,046, the first case that
        // clears the mode's latency.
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
        // Completing a request withdraws only that client's vote, so the state falls back to what
        // a still asks for and not straight to sleep.
        npa_complete_request(b);
        EXPECT_EQ(idle_handler_state(), kIdleSwfiOnly);
        npa_complete_request(a);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
    });
}

// The latency resources pass their smallest request on; 0 is none.
TEST(SleepIdlePlugin, LatencyRequestsInMicrosecondsAndSlowClocksReachThePlugin) {
    run_plugin([] {
        // Must follow the plugin's definition, which run_plugin has done. The latency node brings
        // its own client on the plugin, so this test creates none by that name.
        latency_define();
        npa_issue_scalar_request_unconditional(client("SleepRcinitHoldoff", NPA_CLIENT_CUSTOM4), 0);
        npa_issue_scalar_request(client("SleepOsLatencyClient", NPA_CLIENT_CUSTOM3), 3296);
        npa_issue_scalar_request(client("SleepRegistryModeLatencyClient", NPA_CLIENT_CUSTOM1), 65000);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
        auto state = [](const char *name) {
            npa_query_type q{};
            EXPECT_EQ(npa_query_by_name(name, NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS) << name;
            return q.data.state;
        };
        npa_client_handle usec = npa_create_sync_client("/core/cpu/latency/usec", "driver", NPA_CLIENT_REQUIRED);
        ASSERT_NE(usec, nullptr);
        npa_testing_client dep{};
        // The pairs fit a division by 31 rounded up: 62 gives exactly 2, 63 gives 3, and 100 / 31
        // = 3.2 gives 4.
        struct Case {
            npa_resource_state usec, sclk;
        } const cases[] = {{31, 1}, {32, 2}, {62, 2}, {63, 3}, {100, 4}};
        for (const Case &c : cases) {
            npa_issue_scalar_request(usec, c.usec);
            // The usec node's own client on the slow-clock resource is looked up, which shows the
            // converted value as it is passed down and not only its effect on the plugin.
            ASSERT_EQ(npa_testing_find("/core/cpu/latency", "/node/core/cpu/latency/usec", &dep), 0);
            EXPECT_EQ(dep.state, c.sclk) << c.usec;
        }
        // 100 us: 4 sclk, 2,344 ticks, below the cycle's own 3,296.
        EXPECT_EQ(idle_handler_state(), kIdleSwfiOnly);
        npa_complete_request(usec);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
        // A slow-clock client with no restriction passes all ones on.
        npa_client_handle sclk = npa_create_sync_client("/core/cpu/latency", "driver", NPA_CLIENT_REQUIRED);
        ASSERT_NE(sclk, nullptr);
        npa_issue_scalar_request(sclk, 200);
        EXPECT_EQ(state("/core/cpu/latency"), 200u);
        ASSERT_EQ(npa_testing_find(kPlugin, "/node/core/cpu/latency", &dep), 0);
        EXPECT_EQ(dep.state, 200u);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);   // 117,200 ticks
        npa_complete_request(sclk);
        ASSERT_EQ(npa_testing_find(kPlugin, "/node/core/cpu/latency", &dep), 0);
        EXPECT_EQ(dep.state, 0xFFFFFFFFu);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
    });
}

TEST(SleepIdlePluginDeathTest, AStateAboveTwoIsFatal) {
    // The death test's statement runs in a child process, so the failed graph does not reach other
    // tests. The start-up hold-off is still in force when the request is made.
    EXPECT_DEATH(run_plugin([] { npa_issue_scalar_request(client("c", NPA_CLIENT_REQUIRED), 3); }), "");
}

}  // namespace
