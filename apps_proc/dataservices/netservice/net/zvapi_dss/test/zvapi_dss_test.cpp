// The data-call interface's argument checks and results over the network
// manager, which runs against the modem's data services over the real
// router.
#include <gtest/gtest.h>

#include <string>

#include "memheap.h"
#include "modem_data.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "zvapi_dss.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;

// Event codes in order of arrival, which the test polls. In the runs below 1 reports a call that
// came up and 2 one that ended or failed to start.
std::vector<int> g_events;
void on_event(uint32_t, void *, int event, dss_evt_payload *) { g_events.push_back(event); }
std::vector<uint8_t> g_downlink;
// The receiver owns the payload buffer, so the bytes are copied out before it is freed.
void on_nipd(uint32_t, void *, int event, dss_evt_payload *p) {
    EXPECT_EQ(event, 6);
    const auto *b = static_cast<const uint8_t *>(p->buffer);
    g_downlink.assign(b, b + p->length);
    dss_netctrl_free(p->buffer, __LINE__);
}

TEST(ZvapiDss, ArgumentChecksAndTheManagersAnswers) {
    zvmi_test::run([](Env &env) {
        // The manager is started only after the router knows each data service, with up to 2000 ms
        // allowed for each.
        for (modem_svc::Service *s : env.services.data().all())
            ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
        netmgr_set_iface_ops(netmgr_testing_accepting_iface_ops(0x5000));
        netmgr_dss(0);

        // No handle pointer: -2, and nothing allocated.
        const size_t used = memheap_used_bytes(sys_memheap());
        EXPECT_EQ(zvapi_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, nullptr), -2);
        EXPECT_EQ(zvapi_DSS_Get_Data_Srvc_Hndl(nullptr, nullptr, nullptr), -2);
        EXPECT_EQ(memheap_used_bytes(sys_memheap()), used);
        EXPECT_EQ(zvapi_DSS_Init(0), 0);
        EXPECT_EQ(zvapi_DSS_Release(0), 0);

        zvapi_DSS_Hndl_t h = 0;
        ASSERT_EQ(zvapi_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &h), 0);
        EXPECT_NE(h, 0u);
        zvapi_DSS_Addr_Info_t a{};
        // The two results tell the layers apart: a count of 0 fails the argument check with -2,
        // while a count of 1 passes it and gets the manager's -1.
        EXPECT_EQ(zvapi_DSS_Get_IP_Addr(h, &a, 0), -2);
        EXPECT_EQ(zvapi_DSS_Get_IP_Addr(h, &a, 1), -1);   // no call
        // 3 and -1 lie just outside the accepted range of 0 to 2.
        EXPECT_EQ(zvapi_DSS_Set_Data_Transfer_Status(h, 3), -2);
        EXPECT_EQ(zvapi_DSS_Set_Data_Transfer_Status(h, -1), -2);
        EXPECT_EQ(zvapi_DSS_Set_Data_Call_Param(h, 2, nullptr), -2);
        EXPECT_EQ(zvapi_DSS_Start_Data_Call(0), -2);
        uint32_t mtu = 0;
        EXPECT_EQ(zvapi_DSS_Get_Link_Mtu(h, nullptr), -2);
        EXPECT_EQ(zvapi_DSS_Get_Link_Mtu(h, &mtu), -1);

        // End reason: family 2 is asked as family 0 (the IPv4 start the
        // modem refused), non-IP's own stays unset.
        env.services.data().fail_next_start(3, 33);
        const std::string apn = "internet";
        // The length leaves out the terminating zero, so "internet" is passed as 8 bytes.
        zvapi_DSS_Call_Param_Value_t p{apn.c_str(), int32_t(apn.size())};
        ASSERT_EQ(zvapi_DSS_Set_Data_Call_Param(h, 2, &p), 0);
        // The start is accepted although the modem has been told to refuse it; the failure shows
        // up only later, as event 2.
        ASSERT_EQ(zvapi_DSS_Start_Data_Call(h), 0);
        ASSERT_TRUE(wait_for([] { return !g_events.empty(); }, 3000));
        EXPECT_EQ(g_events, std::vector<int>{2});
        zvapi_DSS_Call_End_Reason_t r{};
        ASSERT_EQ(zvapi_DSS_Get_Call_End_Reason(h, &r, 2), 0);
        EXPECT_EQ(r.reason_type, 3);
        EXPECT_EQ(r.reason_code, 33u);
        // Family 1 is passed through unchanged and has no recorded reason, so the refusal above
        // does not appear under it.
        ASSERT_EQ(zvapi_DSS_Get_Call_End_Reason(h, &r, 1), 0);
        EXPECT_EQ(r.reason_type, 0xFFFE);

        // Up: the API's view of the call.
        ASSERT_EQ(zvapi_DSS_Start_Data_Call(h), 0);
        // Event 2 from the failed start is still in the list, so the new call's event is the
        // second entry.
        ASSERT_TRUE(wait_for([] { return g_events.size() >= 2; }, 3000));
        EXPECT_EQ(g_events.back(), 1);
        ASSERT_EQ(zvapi_DSS_Get_Link_Mtu(h, &mtu), 0);
        EXPECT_EQ(mtu, 1500u);
        ASSERT_EQ(zvapi_DSS_Get_Link_Mtu_per_family(h, 0, &mtu), 0);
        // This call came up on family 0 only, so asking for family 1 is refused.
        EXPECT_EQ(zvapi_DSS_Get_Link_Mtu_per_family(h, 1, &mtu), -1);
        uint32_t count = 0;
        ASSERT_EQ(zvapi_DSS_Get_IP_Addr_Count(h, &count), 0);
        EXPECT_EQ(count, 1u);
        ASSERT_EQ(zvapi_DSS_Get_IP_Addr(h, &a, 1), 0);
        EXPECT_EQ(a.addr[0], 10);
        EXPECT_EQ(a.addr[3], 15);
        // Left uninitialised on purpose to suit the call below, which clears the record before
        // asking the manager.
        zvapi_DSS_Data_Pkt_Stats_t st;
        EXPECT_EQ(zvapi_DSS_Get_Pkt_Stats(h, &st), 0);
        // Exception filters: one per rule, on the call's family, and gone again.
        zvapi_DSS_Filter_Rule_t rule{};
        rule.ip.ip_version = 4;
        rule.xport.protocol = 17;
        rule.xport.udp.valid_mask = 2;
        rule.xport.udp.dst_port = 5683;
        auto *res = new zvapi_DSS_Filter_Result_t{};
        // A count of 0 and a missing result are both stopped by the argument check, so no rule
        // reaches the modem from these two calls.
        EXPECT_EQ(zvapi_DSS_Add_MO_Exception_IPdata_Filters(h, &rule, 0, res), -2);
        EXPECT_EQ(zvapi_DSS_Add_MO_Exception_IPdata_Filters(h, &rule, 1, nullptr), -2);
        ASSERT_EQ(zvapi_DSS_Add_MO_Exception_IPdata_Filters(h, &rule, 1, res), 0);
        ASSERT_EQ(res->count, 1u);
        // The handle is saved now because the refused request further down is given the same
        // result record.
        const uint32_t added = res->handles[0];
        bool exception_rule = false;
        // Looks at the modem's own rule list, which shows that the filter travelled past the
        // manager.
        for (const auto &r : env.services.data().rules()) exception_rule |= r.exception;
        EXPECT_TRUE(exception_rule);
        rule.ip.ip_version = 6;   // not this call's family
        EXPECT_EQ(zvapi_DSS_Add_MO_Exception_IPdata_Filters(h, &rule, 1, res), -1);
        auto *list = new zvapi_DSS_Filter_Handles_t{};
        list->count = 1;
        list->handles[0] = added;
        EXPECT_EQ(zvapi_DSS_Remove_MO_Exception_IPdata_Filters(h, list), 0);
        delete list;
        delete res;
        // Non-IP data on an IP call is refused.
        const uint8_t data[4] = {1, 2, 3, 4};
        // This is the plain -1, not the separate code for refused non-IP data that a suspended
        // call gives further down.
        EXPECT_EQ(dss_nipd_send(h, data, sizeof data, 0), -1);
        // Module calls from a caller without module memory: every pointer
        // argument is refused before the manager is asked; the numbers
        // without an operation answer 0.
        constexpr uint32_t kKernelAddr = 0x80001000;
        // Heap use is compared after the whole group of module calls, so a refusal that kept an
        // allocation would show.
        const size_t heap = memheap_used_bytes(sys_memheap());
        for (uint32_t id = 66160; id <= 66166; ++id)
            EXPECT_EQ(zvapi_dss_module_dispatch(id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0) << id;
        EXPECT_EQ(zvapi_dss_module_dispatch(66137, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
        // One past the last number that answers 0.
        EXPECT_EQ(zvapi_dss_module_dispatch(66167, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        // The first word is the callback and the third the address for the handle. The callback is
        // non-zero, so it is the address that gets refused.
        EXPECT_EQ(zvapi_dss_module_dispatch(66139, kKernelAddr, 0, kKernelAddr, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        EXPECT_EQ(zvapi_dss_module_dispatch(66152, h, kKernelAddr, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        // Same address as the line before, but the count of 0 is judged first and gives -2 instead
        // of -1.
        EXPECT_EQ(zvapi_dss_module_dispatch(66152, h, kKernelAddr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -2);
        EXPECT_EQ(zvapi_dss_module_dispatch(66153, h, kKernelAddr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        EXPECT_EQ(zvapi_dss_module_dispatch(66141, h, 2, kKernelAddr, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        EXPECT_EQ(zvapi_dss_module_dispatch(66155, h, kKernelAddr, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        EXPECT_EQ(zvapi_dss_module_dispatch(66149, h, kKernelAddr, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        // The status check sits in the interface below the dispatcher, and its -2 comes back
        // unchanged.
        EXPECT_EQ(zvapi_dss_module_dispatch(66158, h, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -2);
        EXPECT_EQ(memheap_used_bytes(sys_memheap()), heap);
        // Calls without pointers reach the manager.
        EXPECT_EQ(zvapi_dss_module_dispatch(66143, h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
        // The list now holds 2, 1 and 2: the failed start, the call coming up and this stop.
        ASSERT_TRUE(wait_for([] { return g_events.size() >= 3; }, 3000));
        EXPECT_EQ(g_events.back(), 2);
        EXPECT_EQ(zvapi_DSS_Rel_Data_Srvc_Hndl(h), 0);
        // A released handle is still non-zero, so it passes the argument check and it is the
        // manager that refuses it, with -1 rather than -2.
        EXPECT_EQ(zvapi_DSS_Rel_Data_Srvc_Hndl(h), -1);

        // A non-IP call: its uplink comes back through the modem's loop-back
        // to the non-IP callback with the same bytes.
        g_events.clear();
        zvapi_DSS_Hndl_t n = 0;
        ASSERT_EQ(zvapi_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &n), 0);
        const std::string nidd = "nidd";
        zvapi_DSS_Call_Param_Value_t np{nidd.c_str(), int32_t(nidd.size())};
        ASSERT_EQ(zvapi_DSS_Set_Data_Call_Param(n, 2, &np), 0);
        // Parameter 8 carries its value in the number and needs no buffer.
        zvapi_DSS_Call_Param_Value_t fam{nullptr, 2};
        ASSERT_EQ(zvapi_DSS_Set_Data_Call_Param(n, 8, &fam), 0);
        EXPECT_EQ(dss_nipd_register_callback(n, nullptr, nullptr), -2);
        // Registered before the start, so the callback is in place before data can arrive.
        ASSERT_EQ(dss_nipd_register_callback(n, nullptr, on_nipd), 0);
        ASSERT_EQ(zvapi_DSS_Start_Data_Call(n), 0);
        ASSERT_TRUE(wait_for([] { return !g_events.empty(); }, 3000));
        EXPECT_EQ(g_events, std::vector<int>{1});
        ASSERT_EQ(zvapi_DSS_Get_Link_Mtu_per_family(n, 2, &mtu), 0);
        // The suspended send further down takes 16 bytes from the same buffer, so the MTU has to
        // be larger than that.
        ASSERT_GT(mtu, 16u);
        std::vector<uint8_t> up(mtu);
        // Neighbouring bytes differ by 7 and wrap at 256: index 36 gives 255 and index 37 gives 6.
        // Lost or shifted bytes would therefore break the comparison.
        for (uint32_t i = 0; i < mtu; ++i) up[i] = uint8_t(i * 7 + 3);
        ASSERT_EQ(dss_nipd_send(n, up.data(), mtu, 0), 0);
        ASSERT_TRUE(wait_for([] { return !g_downlink.empty(); }, 3000));
        EXPECT_EQ(g_downlink, up);
        // One byte over the MTU is enough to be refused.
        std::vector<uint8_t> big(mtu + 1, 0x42);
        EXPECT_EQ(dss_nipd_send(n, big.data(), mtu + 1, 0), -1);
        env.services.data().set_nipd_suspended(true);
        // The same handle and data would otherwise be accepted; only the modem's suspension leads
        // to this code. It is lifted again right after.
        EXPECT_EQ(dss_nipd_send(n, up.data(), 16, 0), ZVAPI_DSS_ERR_NIPD_REFUSED);
        env.services.data().set_nipd_suspended(false);
        // A second non-IP handle on the same APN is refused.
        zvapi_DSS_Hndl_t n2 = 0;
        ASSERT_EQ(zvapi_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &n2), 0);
        ASSERT_EQ(zvapi_DSS_Set_Data_Call_Param(n2, 2, &np), 0);
        zvapi_DSS_Call_Param_Value_t ext{nullptr, 1};
        ASSERT_EQ(zvapi_DSS_Set_Data_Call_Param(n2, 9, &ext), 0);
        // This refusal comes straight from the start call, unlike the modem's earlier one, which
        // arrived as an event. The handle can then be released without a stop.
        EXPECT_EQ(zvapi_DSS_Start_Data_Call(n2), -1);
        EXPECT_EQ(zvapi_DSS_Rel_Data_Srvc_Hndl(n2), 0);
        EXPECT_EQ(zvapi_DSS_Stop_Data_Call(n), 0);
        ASSERT_TRUE(wait_for([] { return g_events.size() >= 2; }, 3000));
        EXPECT_EQ(g_events.back(), 2);
        EXPECT_EQ(zvapi_DSS_Rel_Data_Srvc_Hndl(n), 0);
    });
}

}  // namespace
