// Test support of the data-call contexts' users: a fresh chip with the
// helper clients open (iotapp_test_chip.h), the modem's data services
// known, the network manager up and the contexts' module started while the
// body runs.
#pragma once

#include <functional>

#include "iotapp_dss_util.h"
#include "iotapp_dss_util_testing.h"
#include "iotapp_test_chip.h"
#include "modem_data.h"
#include "netmgr.h"
#include "netmgr_testing.h"

namespace iot_dss_test {

inline void run(const std::function<void(zvmi_test::Env &)> &body) {
    iotapp_test::run([&](zvmi_test::Env &env) {
        for (modem_svc::Service *s : env.services.data().all())
            ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
        netmgr_testing_reset();
        netmgr_testing_recorders_off();
        netmgr_set_iface_ops(netmgr_testing_accepting_iface_ops(0x7000));
        netmgr_dss(0);
        iot_dss_testing_forget();
        ASSERT_EQ(iot_dss_init(), 0);
        body(env);
        netmgr_testing_reset();
    });
}

}  // namespace iot_dss_test
