// The devices manager's folding of requests and the mitigation votes it
// makes on the graph's resources.
#include <gtest/gtest.h>

#include <string>

#include "npa_resource.h"
#include "thermal.h"
#include "thermal_devices.h"
#include "thermal_test_util.h"

namespace {

// The node's driver: it accepts whatever state the requests add up to, so a resource's state is
// exactly what its clients asked for within its limits.
npa_resource_state keep(npa_resource *, npa_client *, npa_resource_state s) { return s; }

// Stand-ins for the clock and rail resources the mitigation votes on.
npa_resource_definition g_defs[] = {
    {"/clk/cpu", "KHz", 1401600, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/vdd/cx/active_floor", "corner", 9, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/vdd/mx/active_floor", "corner", 9, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
};
npa_node_definition g_node = {"/node/therm_test", keep, 0, nullptr, 0, nullptr, 3, g_defs};

// Reads one client's own request and not the state of the resource. A client that does not exist
// gives 0xDEAD, so an expected 0 proves that the client is there and its vote withdrawn.
npa_resource_state vote(const char *resource, const char *client) {
    npa_testing_client c{};
    if (npa_testing_find(resource, client, &c) != 0) return 0xDEADu;
    return c.active ? c.state : 0;
}

// The two devices fold in opposite directions. For the modem the highest level wins and no request
// means 0; for the cpu the lowest frequency wins, since requests are ceilings, and no request
// means THERM_OP_VALUE_MAX.
TEST(ThermalDevices, RequestsFoldIntoOneValuePerDevice) {
    thermal_test::run([] {
        devices_manager_init();
        ASSERT_EQ(devices_init(), 0);
        device_clnt_handle a = devices_manager_reg_clnt("modem"), b = devices_manager_reg_clnt("modem");
        ASSERT_NE(a, nullptr);
        device_clnt_state st{};
        int32_t v = 1;
        device_clnt_request(a, &v);
        v = 3;
        device_clnt_request(b, &v);
        devices_manager_get_state_info(a, &st);
        // Requests of 1 and 3 fold to 3.
        EXPECT_EQ(st.device_value, 3);
        v = 7;
        device_clnt_request(a, &v);
        devices_manager_get_state_info(a, &st);
        EXPECT_EQ(st.request, 3) << "held to the highest level";
        v = -1;
        // A negative level is refused, whereas one above the range is lowered to fit.
        EXPECT_EQ(device_clnt_request(a, &v), -22);
        device_clnt_cancel_request(a);
        device_clnt_cancel_request(b);
        devices_manager_get_state_info(a, &st);
        EXPECT_EQ(st.device_value, 0);

        device_clnt_handle c1 = devices_manager_reg_clnt("cpu"), c2 = devices_manager_reg_clnt("cpu");
        v = 1190400;
        device_clnt_request(c1, &v);
        v = 800000;
        device_clnt_request(c2, &v);
        devices_manager_get_state_info(c1, &st);
        // Ceilings of 1190400 and 800000 fold to 800000, which satisfies both clients.
        EXPECT_EQ(st.device_value, 800000);
        device_clnt_cancel_request(c1);
        device_clnt_cancel_request(c2);
        devices_manager_get_state_info(c1, &st);
        EXPECT_EQ(st.device_value, THERM_OP_VALUE_MAX);
        // An unknown device gives no handle; the task logs this and goes on without that client.
        EXPECT_EQ(devices_manager_reg_clnt("heater"), nullptr);
        // The devices go before their manager, the order thermal_stop() keeps too.
        devices_release();
        devices_manager_release();
    });
}

TEST(ThermalDevices, VotesWaitForTheirResourcesAndFollowTheDevices) {
    thermal_test::run([] {
        devices_manager_init();
        devices_init();
        device_clnt_handle vdd = devices_manager_reg_clnt("vdd_restriction");
        device_clnt_handle cpu = devices_manager_reg_clnt("cpu");
        const int32_t one = 1, mhz = 499200;
        // Before the resources exist the requests are only kept.
        device_clnt_request(vdd, &one);
        device_clnt_request(cpu, &mhz);
        // Defining the node brings the resources into being, and the requests kept so far must now
        // turn into votes without being made again.
        npa_define_node(&g_node, nullptr, nullptr, nullptr);
        // The vote is 256 although the resource ends at 9: this is the client's request as issued,
        // before the resource limits it.
        EXPECT_EQ(vote("/vdd/cx/active_floor", "THERMAL_DEV_CX_MGR"), 256u);
        EXPECT_EQ(vote("/vdd/mx/active_floor", "THERMAL_DEV_MX_MGR"), 256u);
        npa_query_type q{};
        ASSERT_EQ(npa_query_by_name("/clk/cpu", NPA_QUERY_ACTIVE_MAX, &q), NPA_QUERY_SUCCESS);
        // The cap shows as the resource's active maximum, not as a request for that frequency. It
        // can hold other clients down but never asks for speed itself.
        EXPECT_EQ(q.data.state, 499200u);
        const int32_t lower = 403200;
        device_clnt_request(cpu, &lower);
        ASSERT_EQ(npa_query_by_name("/clk/cpu", NPA_QUERY_ACTIVE_MAX, &q), NPA_QUERY_SUCCESS);
        EXPECT_EQ(q.data.state, 403200u);
        device_clnt_cancel_request(cpu);
        device_clnt_cancel_request(vdd);
        // 0 and not 0xDEAD: the client stays and only its vote is withdrawn.
        EXPECT_EQ(vote("/vdd/cx/active_floor", "THERMAL_DEV_CX_MGR"), 0u);
        ASSERT_EQ(npa_query_by_name("/clk/cpu", NPA_QUERY_ACTIVE_MAX, &q), NPA_QUERY_SUCCESS);
        EXPECT_EQ(q.data.state, 1401600u) << "the ceiling is gone";
        devices_release();
        devices_manager_release();
    });
}

// Looks for the pair of client and device among the first 8 rows. The -99 for no match lies
// outside the levels, so a missing row cannot pass for level 0.
int32_t modem_row(const char *client, const char *device) {
    TmdRowView rows[8];
    const uint32_t n = tmd_rows(rows, 8);
    for (uint32_t i = 0; i < n; ++i)
        if (std::string(rows[i].client) == client && std::string(rows[i].device) == device) return rows[i].level;
    return -99;
}

TEST(ThermalDevices, ModemLevelsAreHeldToTheirRangeAndRailFloorsToTheirTargets) {
    // Both definitions live outside the run and are captured by reference, so they outlast the
    // node made from them.
    npa_resource_definition mx = {"/vdd/mx", "corner", 9, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr};
    npa_node_definition mx_node = {"/vdd/mx", keep, 0, nullptr, 0, nullptr, 1, &mx};
    thermal_test::run([&] {
        devices_manager_init();
        devices_init();
        npa_define_node(&mx_node, nullptr, nullptr, nullptr);
        EXPECT_EQ(modem_request(5), 0) << "recorded until the service connects";
        // 5 is lowered to 3 and, below, -1 is raised to 0. modem_request() clamps at both ends,
        // while device_clnt_request() refuses a negative level.
        EXPECT_EQ(modem_row("MODEM", "pa"), 3);
        modem_request(-1);
        EXPECT_EQ(modem_row("MODEM", "pa"), 0);
        vdd_restriction_request(1);
        EXPECT_EQ(modem_row("MODEM", "cpuv_restriction_cold"), 1);
        // One restriction request sets the row of both processors, not the modem's alone.
        EXPECT_EQ(modem_row("ADSP", "cpuv_restriction_cold"), 1);
        // This chip is thermal target 6: an MX floor (targets 2..6), no CX
        // floor (target 4 only).
        EXPECT_EQ(therm_get_target(), 6);
        EXPECT_EQ(mx_min_request(1), 0);
        // The floor is a vote of corner 2, and asking for 0 takes it back.
        EXPECT_EQ(vote("/vdd/mx", "THERM_MX_MIN_DEV_MGR"), 2u);
        EXPECT_EQ(mx_min_request(0), 0);
        EXPECT_EQ(vote("/vdd/mx", "THERM_MX_MIN_DEV_MGR"), 0u);
        EXPECT_EQ(cx_min_request(1), -1);
        devices_release();
        devices_manager_release();
    });
}

}  // namespace
