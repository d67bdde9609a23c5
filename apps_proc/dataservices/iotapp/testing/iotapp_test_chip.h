// Test support of the helper clients' users: the message framework's chip
// with the modem's services in process (zvmi_test_chip.h), fresh helper
// state, and the device-management, SIM, network-access and data-system
// clients open
// while the body runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "iotapp_testing.h"
#include "iotapp_zvmi.h"
#include "modem_device.h"
#include "modem_dms.h"
#include "ulog_testing.h"
#include "zvmi_test_chip.h"

namespace iotapp_test {

inline void run(const std::function<void(zvmi_test::Env &)> &body) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        ulog_testing_forget_all();
        iotapp_testing_reset();
        for (modem_svc::Service *s : {&env.services.dms().service(), &env.services.uim().service(),
                                      &env.services.nas().service(), &env.services.nas().dsd()})
            ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 500));
        ASSERT_EQ(iotapp_zvmi_dms_init(), 0);
        ASSERT_EQ(iotapp_zvmi_uim_init(), 0);
        ASSERT_EQ(iotapp_zvmi_nas_init(), 0);
        ASSERT_EQ(iotapp_zvmi_dsd_init(), 0);
        body(env);
        iotapp_zvmi_dsd_release();
        iotapp_zvmi_nas_release();
        iotapp_zvmi_uim_release();
        iotapp_zvmi_dms_release();
    });
}

}  // namespace iotapp_test
