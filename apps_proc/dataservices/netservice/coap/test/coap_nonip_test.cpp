// A CoAP session over a non-IP data call: the modem relays the call's
// uplink to libcoap's coap-server on the host's loopback and its answers
// back as downlink, and the session reads them from its non-IP socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "coap_host_server.h"
#include "coap_session.h"
#include "coap_testing.h"
#include "host_program.h"
#include "nonip_call_testing.h"
#include "zvapi_coap.h"
#include "zv_test_ports.h"

namespace {

// A UDP port of the host's loopback for this process's server.
uint16_t host_port() { return zv_test_port_base(); }

using coap_host::g_result;
using coap_host::index_text;
using coap_host::lwm2m_settings;
using coap_host::on_complete;
using coap_host::Result;

TEST(CoapNonip, AConGetOverARelayedNonIpCallGets205AndTheServersIndexText) {
    if (access("/usr/bin/coap-server-notls", X_OK) != 0) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    const uint16_t port = host_port();
    ipstack_test::HostProgram server({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(port)}, port);
    ASSERT_TRUE(server.running());
    const std::string want = index_text(port);
    ASSERT_FALSE(want.empty());
    nonip_call_test::with_nonip_call([&](zvmi_test::Env &env, zvapi_DSS_Hndl_t call) {
        ASSERT_TRUE(env.services.data().set_nonip_relay("127.0.0.1", port));
        coap_test::start_task();
        const zvapi_Coap_Session_Info_t si = lwm2m_settings();
        zvapi_Coap_Session_Hdl_t h = 0;
        ASSERT_EQ(zvapi_Coap_Create_Session(&h, &si), 0);
        coap_connection_config cfg{};
        cfg.sec_mode = COAP_SEC_NONE;
        cfg.family = COAP_FAMILY_NONIP;
        // without the call's handle there is nothing to connect over
        EXPECT_EQ(zvapi_Coap_Create_Connection(h, &cfg), 1);
        cfg.nonip_call_handle = reinterpret_cast<void *>(uintptr_t(call));
        ASSERT_EQ(zvapi_Coap_Create_Connection(h, &cfg), 0);

        Result result;
        g_result = &result;
        zvapi_Coap_Packet_t *get = nullptr;
        ASSERT_EQ(zvapi_Coap_Init_Message(h, &get, COAP_TYPE_CON, 1), 0);
        zvapi_Coap_Message_Params_t params{};
        params.callback = on_complete;
        ASSERT_EQ(zvapi_Coap_Send_Message(h, get, &params), 0);
        EXPECT_TRUE(nonip_call_test::wait_real([&] { return result.done; }));
        zvapi_Coap_Free_Message(h, get);
        EXPECT_EQ(result.code, 69) << "2.05";
        EXPECT_EQ(result.payload, want);
        EXPECT_EQ(zvapi_Coap_Destroy_Session(h), 0);
        coap_test::stop_task([](uint32_t ms) { zvmi_test::sleep_ms(ms); });
        env.services.data().set_nonip_echo();
    });
}

}  // namespace
