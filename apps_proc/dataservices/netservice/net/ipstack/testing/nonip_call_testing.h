// A non-IP data call for tests of its users: the IP stack started on the
// message framework's chip (zvmi_test_chip.h) with the modem's services in
// process and the timer services running, the network manager up, and a
// non-IP call on APN "nidd" connected. The modem answers uplink with the
// same bytes, or relays it (set_nonip_relay) to a UDP endpoint of the host.
// with_data_call makes a call of another APN and IP family instead.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "ipstack_testing.h"
#include "modem_data.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "timer_test_util.h"
#include "zvapi_dss.h"
#include "zvmi_test_chip.h"

namespace nonip_call_test {

inline std::atomic<int> g_up{0};
inline void on_event(uint32_t, void *, int event, dss_evt_payload *) {
    if (event == ZVAPI_DSS_EVT_NET_IS_CONN_E) g_up = 1;
}

// The same with a call of another APN and IP family (the data-call
// parameter's value: 2 non-IP, 4 IPv4, 6 IPv6, 10 both) whose interface the
// manager configures through ops.
inline void with_data_call(const std::string &apn, int32_t family, const netmgr_iface_ops *ops,
                           const std::function<void(zvmi_test::Env &, zvapi_DSS_Hndl_t)> &body) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        for (modem_svc::Service *s : env.services.data().all())
            ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
        // the timer services, as the system's start-up table has them
        rcinit_test::TestTable table;
        table.task("timer", 0, 11, nullptr);
        table.task("tmr_slave1", 0, 15, nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
        rcinit_test::start_in_kernel(table);
        ipstack_test::start_on_chip(ipstack_test::Options{});
        netmgr_testing_reset();   // an earlier test's manager went with its chip
        netmgr_testing_recorders_off();
        netmgr_set_iface_ops(ops);
        netmgr_dss(0);
        g_up = 0;
        zvapi_DSS_Hndl_t h = 0;
        ASSERT_EQ(zvapi_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &h), 0);
        zvapi_DSS_Call_Param_Value_t p{apn.c_str(), int32_t(apn.size())};
        ASSERT_EQ(zvapi_DSS_Set_Data_Call_Param(h, 2, &p), 0);
        zvapi_DSS_Call_Param_Value_t fam{nullptr, family};
        ASSERT_EQ(zvapi_DSS_Set_Data_Call_Param(h, 8, &fam), 0);
        ASSERT_EQ(zvapi_DSS_Start_Data_Call(h), 0);
        ASSERT_TRUE(zvmi_test::wait_for([] { return g_up.load() == 1; }, 3000));
        body(env, h);
        EXPECT_EQ(zvapi_DSS_Stop_Data_Call(h), 0);
        EXPECT_EQ(zvapi_DSS_Rel_Data_Srvc_Hndl(h), 0);
        netmgr_testing_reset();
        ipstack_test::stop_on_chip();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
    });
}

inline void with_nonip_call(const std::function<void(zvmi_test::Env &, zvapi_DSS_Hndl_t)> &body) {
    with_data_call("nidd", 2, netmgr_testing_accepting_iface_ops(0x5000), body);
}

// The relay's peer runs on the host in real time while the chip's clock may
// run ahead: waits with a bound in real time (a fault, not a slow host, is
// what passes it).
inline bool wait_real(const std::function<bool()> &pred, uint32_t bound_ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        zvmi_test::sleep_ms(1);
    }
    return true;
}

}  // namespace nonip_call_test
