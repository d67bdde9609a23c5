// The thin data-call clients over the network manager, which runs against
// the modem's data services over the real router.
#include <gtest/gtest.h>

#include <vector>

#include "dss_wrap.h"
#include "modem_data.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "zvapi_dss.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;

std::vector<int> g_events;
void on_event(uint32_t, void *, int event, dss_evt_payload *) { g_events.push_back(event); }

TEST(DssWrap, HandleBearerAndAddressCountOrZero) {
    zvmi_test::run([](Env &env) {
        for (modem_svc::Service *s : env.services.data().all())
            ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
        // Before the manager is up: no handle.
        EXPECT_EQ(dss_wrap_get_data_srvc_hndl(on_event, nullptr), 0u);
        netmgr_set_iface_ops(netmgr_testing_accepting_iface_ops(0x9000));
        netmgr_dss(0);
        EXPECT_EQ(dss_wrap_get_data_srvc_hndl(nullptr, nullptr), 0u);
        const uint32_t h = dss_wrap_get_data_srvc_hndl(on_event, nullptr);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(dss_wrap_get_ip_addr_count(h), 0u);   // no call yet
        EXPECT_EQ(dss_wrap_get_data_bearer_tech(h), 0u);
        zvapi_DSS_Call_Param_Value_t p{"internet", 8};
        ASSERT_EQ(zvapi_DSS_Set_Data_Call_Param(h, 2, &p), 0);
        ASSERT_EQ(zvapi_DSS_Start_Data_Call(h), 0);
        ASSERT_TRUE(wait_for([] { return !g_events.empty(); }, 3000));
        EXPECT_EQ(dss_wrap_get_ip_addr_count(h), 1u);
        EXPECT_EQ(dss_wrap_get_ip_addr_count(h + 1), 0u);
        EXPECT_EQ(dss_wrap_get_data_bearer_tech(0), 0u);
        dss_wrap_get_data_bearer_tech(h);   // whatever the cell's bearer, it answers
        EXPECT_EQ(zvapi_DSS_Rel_Data_Srvc_Hndl(h), 0);
    });
}

}  // namespace
