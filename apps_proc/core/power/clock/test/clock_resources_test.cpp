// The clock driver's power resources: defined at start-up whether or not
// drivers already wait for them, once per graph, and keeping each vote.
#include <gtest/gtest.h>

#include "clock_driver.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "ulog_testing.h"
#include "zv_kernel_test.h"

namespace {

int g_woken;

TEST(ClockResources, AResourceWaitedForBeforeStartUpIsDefinedThenAndKeepsTheVotes) {
    zv_test::run_in_kernel([] {
        ulog_testing_forget_all();
        npa_testing_forget_all();
        g_woken = 0;
        npa_resource_available_cb("/xo/cxo", [](void *, unsigned int, void *, unsigned int) { ++g_woken; }, nullptr);
        EXPECT_EQ(npa_resource_exists("/xo/cxo"), 2);
        clk_regime();
        EXPECT_EQ(g_woken, 1);
        for (const char *name : {"/xo/cxo", "/clk/pcnoc", "/clk/ddrbus", "/clk/zvpic", "/clk/zvdss"})
            EXPECT_EQ(npa_resource_exists(name), 0) << name;
        clk_regime();   // once per graph: a second start-up defines nothing twice
        npa_client_handle a = npa_create_sync_client("/clk/pcnoc", "a", NPA_CLIENT_REQUIRED);
        npa_client_handle b = npa_create_sync_client("/clk/pcnoc", "b", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(a, 50000);
        npa_issue_scalar_request(b, 100000);
        npa_query_type q{};
        ASSERT_EQ(npa_query_by_name("/clk/pcnoc", NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS);
        EXPECT_EQ(q.data.state, 100000u);
        npa_complete_request(b);
        ASSERT_EQ(npa_query_by_name("/clk/pcnoc", NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS);
        EXPECT_EQ(q.data.state, 50000u);
    });
}

}  // namespace
