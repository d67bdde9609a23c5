// The command channel against the modem's services in this process, over
// the real router: the four clients open, the software version is the
// modem's own, and without the channel (or with a service missing) the
// requests fail.
#include <gtest/gtest.h>

#include <string>

#include "blv_uart_testing.h"
#include "cm_request.h"
#include "modem_data.h"
#include "modem_device.h"
#include "modem_dms.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;

void wait_services(Env &env) {
    for (modem_svc::Service *s : {&env.services.dms().service(), &env.services.uim().service(),
                                  &env.services.nas().service(), &env.services.data().wds()})
        ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 500));
}

TEST(CmRequest, TheSoftwareVersionIsTheModemsOwn) {
    zvmi_test::run([](Env &env) {
        wait_services(env);
        char v[128];
        EXPECT_EQ(zvz7k_request_get_sw_version(v, sizeof v), 0);   // no channel yet
        blv_uart_pending_clear();
        ASSERT_EQ(zvy5m_setup_command_channel(), 0) << blv_uart_pending_text();
        modem_svc::Identity id = env.services.dms().identity();
        ASSERT_EQ(zvz7k_request_get_sw_version(v, sizeof v), 2);
        EXPECT_EQ(std::string(v), id.sw_version);
        // Cut to the buffer, always terminated.
        char small[5];
        ASSERT_EQ(zvz7k_request_get_sw_version(small, sizeof small), 2);
        EXPECT_EQ(std::string(small), id.sw_version.substr(0, 4));
        id.sw_version = "MODEM-2.0-test";
        env.services.dms().set_identity(id);
        ASSERT_EQ(zvz7k_request_get_sw_version(v, sizeof v), 2);
        EXPECT_STREQ(v, "MODEM-2.0-test");
        EXPECT_EQ(zvy5m_release_command_channel(), 0);
        EXPECT_EQ(zvz7k_request_get_sw_version(v, sizeof v), 0);
        EXPECT_STREQ(v, "");
    });
}

TEST(CmRequest, ANullServiceObjectIsRefused) {
    blv_uart_pending_clear();
    zvmi_client_type h = 7;
    EXPECT_EQ(zv_init_service(nullptr, &h), -2);
    EXPECT_NE(std::string(blv_uart_pending_text()).find("Service object is NULL"), std::string::npos);
}

}  // namespace
