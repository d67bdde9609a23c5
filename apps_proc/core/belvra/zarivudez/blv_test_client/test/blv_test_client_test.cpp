// The device tests' clients against the modem's services in this process,
// over the real router: identities, signal, operating mode and
// registration, the profile's APN, and the data call over the network
// manager.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "blv_test_client.h"
#include "blv_uart_testing.h"
#include "modem_data.h"
#include "modem_device.h"
#include "modem_dms.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;

std::string printed() { return blv_uart_pending_text(); }

void wait_services(Env &env) {
    std::vector<modem_svc::Service *> all = {&env.services.dms().service(), &env.services.uim().service(),
                                             &env.services.nas().service()};
    for (modem_svc::Service *s : env.services.data().all()) all.push_back(s);
    for (modem_svc::Service *s : all)
        ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
}

TEST(BlvTestClient, TheSimFilesDecode) {
    struct Case {
        std::vector<uint8_t> content;
        int ok;
        const char *text;
    };
    const Case imsi[] = {
        {modem_svc::imsi_file("001010123456789"), 1, "001010123456789"},   // first byte 8: 15 digits
        {{9, 0x09, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32}, 0, ""},   // 18 digits
        {{8, 0x09, 0x10}, 0, ""},                                              // shorter than it says
        {{1, 0xA9}, 1, "a"},                                                   // hexadecimal digits
        {{0}, 0, ""},
        {{}, 0, ""},
    };
    for (const Case &c : imsi) {
        char text[BLV_TEST_TEXT_MAX] = "";
        EXPECT_EQ(blv_test_decode_imsi(c.content.data(), uint32_t(c.content.size()), text), c.ok);
        if (c.ok != 0) {
            EXPECT_STREQ(text, c.text);
        }
    }
    const Case iccid[] = {
        {{0x98, 0x10, 0xF8}, 1, "89018"},   // the filler of the last byte left out
        {modem_svc::iccid_file("89012601234567890123"), 1, "89012601234567890123"},
        {modem_svc::iccid_file("8901260123456789012"), 1, "8901260123456789012"},   // 19 digits and a filler
        {std::vector<uint8_t>(40, 0x11), 1, "1111111111111111111111111111111"},   // 31 digits at most
    };
    for (const Case &c : iccid) {
        char text[BLV_TEST_TEXT_MAX];
        EXPECT_EQ(blv_test_decode_iccid(c.content.data(), uint32_t(c.content.size()), text), c.ok);
        EXPECT_STREQ(text, c.text);
    }
    char untouched[BLV_TEST_TEXT_MAX] = "x";
    EXPECT_EQ(blv_test_decode_iccid(nullptr, 0, untouched), 0);
    EXPECT_STREQ(untouched, "x");
}

TEST(BlvTestClient, ReadingsModeRegistrationAndTheProfilesApn) {
    zvmi_test::run([](Env &env) {
        wait_services(env);
        blv_uart_pending_clear();
        EXPECT_EQ(blv_test_client_open(nullptr, nullptr), -2);
        EXPECT_NE(printed().find("Service object is NULL\n"), std::string::npos);
        EXPECT_EQ(blv_test_is_registered(), 0);   // no clients open
        ASSERT_EQ(blv_test_zvmi_init(), 1) << printed();

        char text[BLV_TEST_TEXT_MAX];
        ASSERT_EQ(blv_test_read_imei(text), 1);
        EXPECT_EQ(std::string(text), env.services.dms().identity().imei);
        env.services.uim().set_file(ZVMI_UIM_FILE_IMSI, modem_svc::imsi_file("001010123456789"));
        ASSERT_EQ(blv_test_read_imsi(text), 1);
        EXPECT_STREQ(text, "001010123456789");
        env.services.uim().set_file(ZVMI_UIM_FILE_ICCID, {0x98, 0x10, 0xF8});
        ASSERT_EQ(blv_test_read_iccid(text), 1);
        EXPECT_STREQ(text, "89018");
        env.services.uim().service().fail_message(ZVMI_UIM_READ_TRANSPARENT_REQ, 3);
        EXPECT_EQ(blv_test_read_imsi(text), 0);

        // Signal: a reading is taken unless RSSI, RSRQ and RSRP are all
        // given and the SNR is under 1 dB; a refused one keeps the last.
        struct Signal {
            int8_t rssi, rsrq;
            int16_t rsrp, snr;
            int ok;
            int32_t last;
        };
        const Signal signals[] = {
            {-60, -9, -95, 80, 1, -60},
            {-70, -10, -100, 5, 0, -60},   // SNR 0.5 dB
            {-71, 0, -100, 5, 1, -71},     // no RSRQ: taken
            {-72, -10, -100, -9, 0, -71},
        };
        for (const Signal &s : signals) {
            modem_svc::CellState cell = env.services.nas().cell();
            cell.rssi = s.rssi;
            cell.rsrq = s.rsrq;
            cell.rsrp = s.rsrp;
            cell.snr = s.snr;
            env.services.nas().set_cell(cell);
            EXPECT_EQ(blv_test_read_signal(), s.ok) << int(s.rssi);
            EXPECT_EQ(blv_test_last_rssi(), s.last) << int(s.rssi);
        }

        // Low power: the modem's mode follows and registration is gone;
        // online again brings it back.
        EXPECT_EQ(blv_test_is_registered(), 1);
        ASSERT_EQ(blv_test_set_online(0), 1) << printed();
        EXPECT_EQ(env.services.dms().operating_mode(), 1);
        EXPECT_EQ(blv_test_is_registered(), 0);
        ASSERT_EQ(blv_test_set_online(1), 1) << printed();
        EXPECT_EQ(env.services.dms().operating_mode(), 0);
        EXPECT_EQ(blv_test_is_registered(), 1);
        // A refused reset is reported with the modem's answer.
        blv_uart_pending_clear();
        env.services.nas().service().fail_message(ZVMI_NAS_RESET_REQ, 3);
        EXPECT_EQ(blv_test_set_online(1), 0);
        EXPECT_NE(printed().find("err[0], zvmi_resp.resp.result[1], zvmi_resp.resp.error[3]\n"), std::string::npos)
            << printed();

        // Profile 1's APN, an empty one included.
        EXPECT_EQ(blv_test_set_profile_apn("iot.test"), 1);
        EXPECT_EQ(env.services.data().profile_apn(1).value_or("?"), "iot.test");
        EXPECT_EQ(blv_test_set_profile_apn(""), 1);
        EXPECT_EQ(env.services.data().profile_apn(1).value_or("?"), "");
        EXPECT_NE(env.services.data().describe_profiles().find("3gpp 1 apn \"\"\n"), std::string::npos);

        blv_test_zvmi_release();
        EXPECT_EQ(blv_test_read_imei(text), 0);
    });
}

// The services up and the network manager taking the calls' interfaces.
void calls_over_the_network_manager(Env &env) {
    wait_services(env);
    netmgr_testing_reset();
    netmgr_testing_recorders_off();
    netmgr_set_iface_ops(netmgr_testing_accepting_iface_ops(0x5000));
    netmgr_dss(0);
}

TEST(BlvTestClient, ADataCallGivesTheWanAddressAndANoNetCallEndsAtOnce) {
    zvmi_test::run([](Env &env) {
        calls_over_the_network_manager(env);
        EXPECT_STREQ(blv_test_wan_address(), "");

        // Refused by the network: over at once, its handle released.
        env.services.data().fail_next_start(3, 33);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(blv_test_start_data_call("internet"), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(env.services.data().calls().empty());
        EXPECT_STREQ(blv_test_wan_address(), "");

        // An empty APN sets none; the call comes up and stays up.
        ASSERT_EQ(blv_test_start_data_call(""), 1);
        EXPECT_STREQ(blv_test_wan_address(), "10.0.2.15");
        std::vector<modem_svc::DataServices::Call> calls = env.services.data().calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].apn, "");
        EXPECT_EQ(calls[0].family, 4);

        // A detached cell: no call, the WAN address of the last one kept.
        env.services.data().detach();
        EXPECT_EQ(blv_test_start_data_call("internet"), 0);
        EXPECT_STREQ(blv_test_wan_address(), "10.0.2.15");
        netmgr_testing_reset();
    });
}

}  // namespace

namespace {

// Calls fill the table's twenty slots and stay up (a call of an earlier
// test in this process keeps its slot too); the next is refused before a
// handle is asked for, and no call already up loses its slot.
TEST(BlvTestClient, TwentyCallsFillTheTableAndTheTwentyFirstIsRefused) {
    zvmi_test::run([](Env &env) {
        calls_over_the_network_manager(env);
        int up = 0;
        bool refused = false;
        for (int i = 0; i < 21 && !refused; ++i) {
            blv_uart_pending_clear();
            if (blv_test_start_data_call("internet") == 1) {
                ++up;
                continue;
            }
            refused = true;
            EXPECT_NE(printed().find("No free data call slot (20 calls up)"), std::string::npos) << i << printed();
        }
        ASSERT_TRUE(refused) << "21 calls came up";
        EXPECT_GE(up, 19);
        // the refused call asked the modem for nothing, and every call is still up
        std::vector<modem_svc::DataServices::Call> calls = env.services.data().calls();
        EXPECT_EQ(calls.size(), size_t(up));
        for (const auto &c : calls) EXPECT_EQ(c.apn, "internet");
        EXPECT_STREQ(blv_test_wan_address(), "10.0.2.15");
        EXPECT_EQ(blv_test_start_data_call("internet"), 0);
        EXPECT_EQ(env.services.data().calls().size(), size_t(up));
        netmgr_testing_reset();
    });
}

}  // namespace
