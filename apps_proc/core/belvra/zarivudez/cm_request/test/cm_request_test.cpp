// The command channel against the modem's services in this process, over
// the real router: the four clients open, the software version is the
// modem's own, and without the channel (or with a service missing) the
// requests fail.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "blv_uart_testing.h"
#include "blv_print.h"
#include "cm_request.h"
#include "cm_request_parse.h"
#include "modem_data.h"
#include "modem_device.h"
#include "modem_dms.h"
#include "modem_data.h"
#include "zvmi_nas_ids.h"
#include "zvmi_service_ids.h"

#include <vector>
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;

void wait_services(Env &env) {
    for (modem_svc::Service *s : {&env.services.dms().service(), &env.services.uim().service(),
                                  &env.services.nas().service(), &env.services.data().wds()})
        ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 500));
}

// The chip with the command channel open for the body, closed after it.
void with_channel(const std::function<void(Env &)> &body) {
    zvmi_test::run([&](Env &env) {
        wait_services(env);
        ASSERT_EQ(zvy5m_setup_command_channel(), 0) << blv_uart_pending_text();
        body(env);
        EXPECT_EQ(zvy5m_release_command_channel(), 0);
    });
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


// The SIM's identity files as the card holds them, read through the
// requests: what each gives, and what a refused one leaves.
TEST(CmRequest, TheSimsIdentityFilesGiveTheirDigits) {
    with_channel([](Env &env) {
        modem_svc::UimService &uim = env.services.uim();

        zvz7k_imsi_info imsi{};
        uim.set_file(ZVMI_UIM_FILE_IMSI, modem_svc::imsi_file("001010123456789"));
        EXPECT_EQ(uim.file(ZVMI_UIM_FILE_IMSI)[0], 8);
        ASSERT_EQ(zvz7k_request_get_imsi_info(&imsi), 2);
        EXPECT_EQ(imsi.valid, 1);
        EXPECT_STREQ(imsi.imsi, "001010123456789");
        // A length byte of 9 (and a longer content to hold it) is refused;
        // the record keeps the IMSI read before.
        std::vector<uint8_t> nine = {9, 0x09, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32};
        uim.set_file(ZVMI_UIM_FILE_IMSI, nine);
        EXPECT_EQ(zvz7k_request_get_imsi_info(&imsi), 0);
        EXPECT_STREQ(imsi.imsi, "001010123456789");
        // A length byte the content does not hold.
        uim.set_file(ZVMI_UIM_FILE_IMSI, {8, 0x09, 0x10});
        EXPECT_EQ(zvz7k_request_get_imsi_info(&imsi), 0);
        EXPECT_STREQ(imsi.imsi, "001010123456789");

        char iccid[ZVZ7K_ICCID_LEN];
        uim.set_file(ZVMI_UIM_FILE_ICCID, modem_svc::iccid_file("8901260123456789012"));
        EXPECT_EQ(uim.file(ZVMI_UIM_FILE_ICCID).back() >> 4, 0xF);
        ASSERT_EQ(zvz7k_request_get_iccid(iccid), 2);
        EXPECT_STREQ(iccid, "8901260123456789012");
        uim.set_file(ZVMI_UIM_FILE_ICCID, modem_svc::iccid_file("89012601234567890123"));
        ASSERT_EQ(zvz7k_request_get_iccid(iccid), 2);
        EXPECT_STREQ(iccid, "89012601234567890123");
        // More than the 16 bytes the digits buffer is for: refused.
        uim.set_file(ZVMI_UIM_FILE_ICCID, std::vector<uint8_t>(17, 0x98));
        EXPECT_EQ(zvz7k_request_get_iccid(iccid), 0);
        EXPECT_STREQ(iccid, "0");

        char imei[ZVZ7K_IMEI_LEN];
        ASSERT_EQ(zvz7k_request_get_imei_info(imei), 2);
        EXPECT_EQ(std::string(imei), env.services.dms().identity().imei);
        env.services.dms().service().fail_message(ZVMI_DMS_GET_SERIALS_REQ, 3);
        EXPECT_EQ(zvz7k_request_get_imei_info(imei), 0);
        EXPECT_STREQ(imei, "0");
    });
}


// The cell requests against the modem's cell, and nothing asked while the
// customer application's state gives the radio to the GNSS engine.
uint8_t g_loaded_state;
int g_priority_rc;
int priority_query(uint8_t *priority, uint8_t *state) {
    *priority = 0;
    *state = g_loaded_state;
    return g_priority_rc;
}

TEST(CmRequest, TheCellRequestsAskNothingWhileTheGnssHoldsTheRadio) {
    with_channel([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        modem_svc::CellState cell = nas.cell();
        cell.cell_id = 0x1A2B3C;
        cell.earfcn = 1850;
        cell.pci = 12;
        cell.rsrp = -95;
        cell.rsrq = -11;
        cell.timing_advance = 3;
        nas.set_cell(cell);
        zvz7k_request_set_priority_query(priority_query);
        struct Case {
            uint8_t state;
            int rc;
            bool asks;
        };
        auto location = std::make_unique<zvz7k_cell_location>();
        for (const Case &c : {Case{0, 0, true}, Case{1, 0, true}, Case{2, 0, false}, Case{3, 0, true},
                              Case{4, 0, false}, Case{4, -1, true}}) {
            g_loaded_state = c.state;
            g_priority_rc = c.rc;
            const size_t before = nas.service().requests().size();
            uint32_t id = 0xEEEE;
            std::memset(static_cast<void *>(location.get()), 0xEE, sizeof *location);
            ASSERT_EQ(zvz7k_request_get_cell_id_info(&id), 2) << int(c.state);
            ASSERT_EQ(zvz7k_request_get_cell_location_info(location.get()), 2) << int(c.state);
            if (c.asks) {
                EXPECT_EQ(nas.service().requests().size(), before + 2) << int(c.state);
                EXPECT_EQ(id, 0x1A2B3Cu);
                EXPECT_EQ(location->timing_advance, 3u);
                ASSERT_EQ(location->lte_count, 1u);
                EXPECT_EQ(location->wcdma_count, 0u);
                EXPECT_EQ(location->lte[0].earfcn, 1850u);
                EXPECT_EQ(location->lte[0].pci, 12u);
                EXPECT_EQ(location->lte[0].rsrp, -95);
                EXPECT_EQ(location->lte[0].rsrq, -11);
            } else {
                EXPECT_EQ(nas.service().requests().size(), before) << int(c.state);
                EXPECT_EQ(id, 0xEEEEu);
                EXPECT_EQ(location->lte_count, 0xEEEEEEEEu);
            }
        }
        zvz7k_request_set_priority_query(nullptr);
        // The modem refuses: 0, and the id stays.
        nas.service().fail_message(ZVMI_NAS_GET_CELL_LOC_INFO_REQ, 3);
        uint32_t id = 7;
        EXPECT_EQ(zvz7k_request_get_cell_id_info(&id), 0);
        EXPECT_EQ(id, 7u);
        nas.service().fail_message(ZVMI_NAS_GET_CELL_LOC_INFO_REQ, 0);
    });
}

TEST(CmRequest, TheBandInUseIsItsNumber) {
    with_channel([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        // {code, band}: the LTE codes of each run of the band table, and one
        // outside it.
        const struct {
            uint16_t code;
            uint32_t band;
        } lte[] = {{120, 1},  {122, 3},  {127, 8},  {131, 12}, {132, 13}, {133, 14}, {134, 17}, {135, 33},
                   {142, 40}, {143, 18}, {146, 21}, {147, 24}, {148, 25}, {149, 41}, {151, 43}, {152, 23},
                   {153, 26}, {154, 32}, {158, 28}, {159, 29}, {160, 30}, {161, 66}, {163, 46}, {164, 27},
                   {165, 31}, {166, 71}, {167, 47}, {168, 48}, {155, 155}, {162, 162}, {200, 200}};
        modem_svc::CellState cell = nas.cell();
        cell.radio = modem_svc::CellState::Radio::lte;
        cell.in_service = true;
        cell.earfcn = 6300;
        for (const auto &c : lte) {
            cell.band_code = c.code;
            nas.set_cell(cell);
            zvz7k_band_info b{};
            ASSERT_EQ(zvz7k_request_get_current_band_info(&b), 2) << c.code;
            EXPECT_EQ(b.band, c.band) << c.code;
            EXPECT_EQ(b.channel, 6300u);
        }
        // UMTS: code - 79.
        cell.radio = modem_svc::CellState::Radio::wcdma;
        cell.band_code = 80;
        cell.earfcn = 10700;
        nas.set_cell(cell);
        zvz7k_band_info b{};
        ASSERT_EQ(zvz7k_request_get_current_band_info(&b), 2);
        EXPECT_EQ(b.band, 1u);
        EXPECT_EQ(b.channel, 10700u);
        // GSM: success, nothing changed.
        cell.radio = modem_svc::CellState::Radio::gsm;
        nas.set_cell(cell);
        ASSERT_EQ(zvz7k_request_get_current_band_info(&b), 2);
        EXPECT_EQ(b.band, 1u);
        // No service: no band item.
        cell.in_service = false;
        nas.set_cell(cell);
        EXPECT_EQ(zvz7k_request_get_current_band_info(&b), 0);
    });
}


TEST(CmRequest, TheServingSystemAndTheRoamingStateItLeaves) {
    with_channel([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        modem_svc::CellState cell = nas.cell();
        cell.radio = modem_svc::CellState::Radio::lte;
        cell.in_service = true;
        cell.roaming = true;
        nas.set_cell(cell);
        zvz7k_serving_system s{9, 9};
        ASSERT_EQ(zvz7k_request_get_serving_system_info(&s), 2);
        EXPECT_EQ(s.status, 2);
        EXPECT_EQ(s.type, 4);
        zvz7k_roaming_status r{};
        ASSERT_EQ(zvz7k_request_get_roaming_status(&r), 2);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.indicator, 1);

        cell.radio = modem_svc::CellState::Radio::wcdma;
        cell.roaming = false;
        nas.set_cell(cell);
        ASSERT_EQ(zvz7k_request_get_serving_system_info(&s), 2);
        EXPECT_EQ(s.type, 3);
        ASSERT_EQ(zvz7k_request_get_roaming_status(&r), 2);
        EXPECT_EQ(r.status, 0);

        // Limited service: the roaming state is unknown.
        cell.in_service = false;
        nas.set_cell(cell);
        ASSERT_EQ(zvz7k_request_get_serving_system_info(&s), 2);
        EXPECT_EQ(s.status, 1);
        r = {};
        ASSERT_EQ(zvz7k_request_get_roaming_status(&r), 2);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.indicator, 0);

        // An answer without a service status: the record's status is 0,
        // which is not in service.
        cell.radio = modem_svc::CellState::Radio::none;
        nas.set_cell(cell);
        s = {9, 9};
        ASSERT_EQ(zvz7k_request_get_serving_system_info(&s), 2);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.type, 0);
        env.services.nas().service().fail_message(ZVMI_NAS_GET_SERVING_SYSTEM_REQ, 3);
        EXPECT_EQ(zvz7k_request_get_serving_system_info(&s), 0);
    });
}


zvz7k_pdp_profile profile(uint8_t credentials, const char *apn, const char *user, const char *password, uint8_t auth,
                          uint8_t pdp) {
    zvz7k_pdp_profile p{};
    p.credentials = credentials;
    snprintf(p.apn, sizeof p.apn, "%s", apn);
    snprintf(p.user, sizeof p.user, "%s", user);
    snprintf(p.password, sizeof p.password, "%s", password);
    p.auth_type = auth;
    p.pdp_type = pdp;
    return p;
}

// The attach profile as the modem receives it: the current attach PDN
// named, the APN, PDP type and authentication changed.
TEST(CmRequest, TheAttachProfileChangesTheAttachPdn) {
    with_channel([](Env &env) {
        modem_svc::DataServices &data = env.services.data();
        // No attach PDN yet: nothing to change.
        zvz7k_pdp_profile p = profile(0, "iot.example", "", "", 0, 0);
        EXPECT_EQ(zvz7k_request_set_pdp_context(&p), 0);
        ASSERT_TRUE(data.add_apn({0, "ims", "", ""}));
        blv_debug_level_set(BLV_LOG_CM, 1);
        blv_uart_pending_clear();

        const struct {
            uint8_t auth, pref;
        } auth[] = {{0, 1}, {1, 2}, {2, 0}, {3, 3}, {9, 3}};
        std::string current = "ims";
        for (const auto &a : auth) {
            const std::string apn = "apn" + std::to_string(a.auth);
            p = profile(1, apn.c_str(), "user", "secret-pw", a.auth, 2);
            ASSERT_EQ(zvz7k_request_set_pdp_context(&p), 2) << int(a.auth);
            const auto m = data.last_apn_modify();
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(m->name, current);
            EXPECT_EQ(m->new_name.value_or(""), apn);
            EXPECT_EQ(m->auth_pref.value_or(99), a.pref) << int(a.auth);
            EXPECT_EQ(m->new_type.value_or(99), 3);
            EXPECT_EQ(m->user.value_or(""), "user");
            EXPECT_EQ(m->password.value_or(""), "secret-pw");
            EXPECT_EQ(data.apns()[0].name, apn);
            current = apn;
        }
        // Without credentials, or with an empty user name: preference 0 and
        // neither user name nor password sent.
        for (const zvz7k_pdp_profile &q : {profile(0, "a1", "user", "pw", 1, 1), profile(1, "a2", "", "pw", 1, 0)}) {
            ASSERT_EQ(zvz7k_request_set_pdp_context(&q), 2);
            const auto m = data.last_apn_modify();
            EXPECT_EQ(m->auth_pref.value_or(99), 0);
            EXPECT_FALSE(m->user.has_value());
            EXPECT_FALSE(m->password.has_value());
        }
        EXPECT_EQ(data.last_apn_modify()->new_type.value_or(99), 0);   // PDP type 0
        p = profile(0, "a3", "", "", 0, 1);
        ASSERT_EQ(zvz7k_request_set_pdp_context(&p), 2);
        EXPECT_EQ(data.last_apn_modify()->new_type.value_or(99), 2);   // PDP type 1
        // The password is never printed, only its length.
        const std::string log = blv_uart_pending_text();
        EXPECT_NE(log.find("zvmi_req.password length = 9"), std::string::npos) << log;
        EXPECT_EQ(log.find("secret-pw"), std::string::npos);
        blv_debug_level_set(BLV_LOG_CM, 0);
    });
}


TEST(CmRequest, EdrxOfLteMIsSetAndReadBack) {
    with_channel([](Env &env) {
        const zvz7k_edrx_info set{1, 3, 9};
        ASSERT_EQ(zvz7k_request_set_ue_edrx_params(&set), 2);
        const modem_svc::NasService::Edrx m1 = env.services.nas().edrx(ZVMI_NAS_CIOT_M1);
        EXPECT_TRUE(m1.on);
        EXPECT_EQ(m1.cycle, 9);
        EXPECT_EQ(m1.ptw, 3);
        EXPECT_FALSE(env.services.nas().edrx(ZVMI_NAS_CIOT_NB1).on);
        zvz7k_edrx_info got{};
        ASSERT_EQ(zvz7k_request_get_ue_edrx_params(&got), 2);
        EXPECT_EQ(got.enable, 1);
        EXPECT_EQ(got.cycle_length, 9);
        EXPECT_EQ(got.ptw, 3);
        // A cycle code the modem does not take: refused, nothing changed.
        const zvz7k_edrx_info bad{1, 3, 16};
        EXPECT_EQ(zvz7k_request_set_ue_edrx_params(&bad), 0);
        EXPECT_EQ(env.services.nas().edrx(ZVMI_NAS_CIOT_M1).cycle, 9);
        env.services.nas().service().fail_message(ZVMI_NAS_GET_EDRX_REQ, 3);
        got = {7, 7, 7};
        EXPECT_EQ(zvz7k_request_get_ue_edrx_params(&got), 0);
        EXPECT_EQ(got.enable, 7);
    });
}


TEST(CmRequest, TheSignalIsThatOfTheRadioInUse) {
    with_channel([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        modem_svc::CellState cell = nas.cell();
        cell.radio = modem_svc::CellState::Radio::lte;
        cell.rssi = -60;
        cell.rsrq = -10;
        cell.rsrp = -95;
        cell.snr = 125;   // tenths of dB
        nas.set_cell(cell);
        zvz7k_signal_info s{};
        ASSERT_EQ(zvz7k_request_get_signal_strength(&s), 2);
        EXPECT_EQ(s.valid, 1);
        EXPECT_EQ(s.rssi, -60);
        EXPECT_EQ(s.rsrq, -10);
        EXPECT_EQ(s.rsrp, -95);
        EXPECT_EQ(s.snr, 12);
        EXPECT_EQ(s.ecio, 0);

        cell.radio = modem_svc::CellState::Radio::wcdma;
        cell.rssi = -70;
        cell.snr = -8;   // the Ec/Io the WCDMA block carries
        nas.set_cell(cell);
        ASSERT_EQ(zvz7k_request_get_signal_strength(&s), 2);
        EXPECT_EQ(s.rssi, -70);
        EXPECT_EQ(s.ecio, 4);
        EXPECT_EQ(s.rsrp, -999);
        EXPECT_EQ(s.rsrq, -999);
        EXPECT_EQ(s.snr, -999);

        cell.radio = modem_svc::CellState::Radio::gsm;
        cell.rssi = -80;
        nas.set_cell(cell);
        ASSERT_EQ(zvz7k_request_get_signal_strength(&s), 2);
        EXPECT_EQ(s.rssi, -80);

        cell.radio = modem_svc::CellState::Radio::none;
        nas.set_cell(cell);
        ASSERT_EQ(zvz7k_request_get_signal_strength(&s), 2);
        EXPECT_EQ(s.valid, 1);
        EXPECT_EQ(s.rssi, -80);   // no values: the record keeps what it had
        nas.service().fail_message(ZVMI_NAS_GET_SIG_INFO_REQ, 3);
        EXPECT_EQ(zvz7k_request_get_signal_strength(&s), 0);
    });
}


zvz7k_card_info card_of(std::initializer_list<zvz7k_card_app> apps, uint8_t card_state = 1) {
    zvz7k_card_info c{};
    c.card_state = card_state;
    for (const zvz7k_card_app &a : apps) c.apps[c.app_count++] = a;
    return c;
}

// {app state, personalisation state, feature, PIN1 state}.
TEST(CmRequest, TheSimStateOfACardAndItsModuleCode) {
    const struct {
        zvz7k_card_info card;
        uint8_t code;
        int module;
    } cases[] = {
        {card_of({}, 0), 18, 0},
        {card_of({{7, 0, 0, 0}}), 2, 1},
        {card_of({{1, 0, 0, 3}}), 2, 1},          // PIN1 disabled
        {card_of({{1, 0, 0, 1}}), 3, 2},          // PIN1 required
        {card_of({{1, 0, 0, 4}}), 4, 3},          // PIN1 blocked
        {card_of({{1, 0, 0, 5}}), 20, 6},         // permanently blocked
        {card_of({{0, 0, 0, 0}}), 21, 6},
        {card_of({{5, 0, 0, 0}}), 21, 6},
        {card_of({{6, 0, 0, 0}}), 23, 9},
        {card_of({{4, 3, 0, 0}}), 10, 7},
        {card_of({{4, 4, 0, 0}}), 11, 8},
        {card_of({{4, 3, 2, 0}}), 14, 10},
        {card_of({{4, 4, 3, 0}}), 17, 10},
        {card_of({{4, 3, 4, 0}}), 5, 10},
        {card_of({{4, 9, 0, 0}}), 22, 10},        // unknown personalisation lock
        {card_of({{4, 2, 0, 1}}), 3, 2},          // personalisation ready: PIN1 decides
        {card_of({{1, 0, 0, 0}, {1, 0, 0, 0}}), 22, 10},   // every application unknown
        {card_of({{1, 0, 0, 0}, {7, 0, 0, 0}}), 2, 1},     // the first that is not unknown
        {card_of({{1, 0, 0, 2}}), 0, 10},         // PIN1 verified alone decides nothing
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_dev_sim_status(&c.card), c.code) << int(c.card.apps[0].app_state);
        EXPECT_EQ(zvz7k_sim_module_code(c.code), c.module) << int(c.code);
    }
    EXPECT_EQ(parse_dev_sim_status(nullptr), 0);
    EXPECT_EQ(zvz7k_sim_module_code(8), 4);
    EXPECT_EQ(zvz7k_sim_module_code(9), 5);
}

TEST(CmRequest, TheSimStatusOfTheModemsCard) {
    with_channel([](Env &env) {
        uint8_t state = 0xEE;
        ASSERT_EQ(zvz7k_request_get_sim_status(&state), 2);   // one USIM, ready
        EXPECT_EQ(state, 2);
        env.services.uim().set_apps({{2, 6}});
        ASSERT_EQ(zvz7k_request_get_sim_status(&state), 2);
        EXPECT_EQ(state, 23);
        // The PIN1 states the card lists beside its applications decide the
        // states the application's own does not.
        struct Case {
            uint8_t app_state, pin1, code;
        };
        for (const Case &c : {Case{2, 1, 3}, Case{2, 3, 2}, Case{2, 4, 4}, Case{2, 5, 20}, Case{1, 0, 22},
                              Case{4, 1, 22}}) {
            env.services.uim().set_apps({{2, c.app_state, c.pin1}});
            state = 0xEE;
            ASSERT_EQ(zvz7k_request_get_sim_status(&state), 2);
            EXPECT_EQ(state, c.code) << int(c.app_state) << "/" << int(c.pin1);
        }
        env.services.uim().set_apps({});
        state = 0xEE;
        EXPECT_EQ(zvz7k_request_get_sim_status(&state), 0);   // present without an application
        EXPECT_EQ(state, 0xEE);
    });
}

// Transmit and receive power of the radio in use: the transmit power only
// in traffic (else the last one), chain 1 when chain 0 is not tuned, and
// the radio interface chosen by the service type.
TEST(CmRequest, TheTransmitAndReceivePowerOfTheRadioInUse) {
    with_channel([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        modem_svc::CellState cell = nas.cell();
        cell.radio = modem_svc::CellState::Radio::lte;
        cell.in_service = true;
        cell.rrc_state = 0;   // idle: no transmit power yet
        cell.tx_power = 231;
        cell.rx_power[0] = -955;
        cell.rx_tuned[0] = true;
        cell.rx_power[1] = -1002;
        cell.rx_tuned[1] = true;
        nas.set_cell(cell);
        zvz7k_tx_rx_power p{7, 7, 7};
        ASSERT_EQ(zvz7k_request_get_tx_rx_power(4, &p), 2);
        EXPECT_EQ(p.tx_valid, 0);
        EXPECT_EQ(p.tx, 0);
        EXPECT_EQ(p.rx, -95);

        struct Case {
            uint8_t rrc;
            int16_t tx, rx0, rx1;
            bool tuned0, tuned1;
            int32_t tx_valid, tx_dbm, rx_dbm;
        };
        // Each row after the last: the previous transmit power is kept
        // while not in traffic, and the receive power when no chain is tuned.
        const Case cases[] = {
            {1, 231, -955, -1002, true, true, 1, 23, -95},
            {0, 120, -901, -1002, true, false, 0, 23, -90},
            {1, -45, -901, -1002, false, true, 1, -4, -100},
            {0, 300, -901, -1002, false, false, 0, -4, -100},
            {1, 0, -500, -600, true, false, 1, 0, -50},
        };
        for (const Case &c : cases) {
            cell.rrc_state = c.rrc;
            cell.tx_power = c.tx;
            cell.rx_power[0] = c.rx0;
            cell.rx_power[1] = c.rx1;
            cell.rx_tuned[0] = c.tuned0;
            cell.rx_tuned[1] = c.tuned1;
            nas.set_cell(cell);
            ASSERT_EQ(zvz7k_request_get_tx_rx_power(4, &p), 2) << c.tx;
            EXPECT_EQ(p.tx_valid, c.tx_valid) << c.tx;
            EXPECT_EQ(p.tx, c.tx_dbm) << c.tx;
            EXPECT_EQ(p.rx, c.rx_dbm) << c.tx;
        }

        // The radio interface follows the service type: WCDMA asks for
        // UMTS, anything but WCDMA and LTE for 0, which the modem refuses.
        const zvz7k_tx_rx_power before = p;
        EXPECT_EQ(zvz7k_request_get_tx_rx_power(3, &p), 0);   // the cell is LTE
        EXPECT_EQ(zvz7k_request_get_tx_rx_power(0, &p), 0);
        cell.radio = modem_svc::CellState::Radio::wcdma;
        nas.set_cell(cell);
        EXPECT_EQ(zvz7k_request_get_tx_rx_power(4, &p), 0);
        EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
        ASSERT_EQ(zvz7k_request_get_tx_rx_power(3, &p), 2);
        EXPECT_EQ(p.rx, -50);

        // Refused, or not answered within the wait: 0, nothing changed.
        nas.service().fail_message(ZVMI_NAS_GET_TX_RX_INFO_REQ, 3);
        EXPECT_EQ(zvz7k_request_get_tx_rx_power(3, &p), 0);
        nas.service().fail_message(ZVMI_NAS_GET_TX_RX_INFO_REQ, 0);
        nas.service().delay_message(ZVMI_NAS_GET_TX_RX_INFO_REQ, 3600);
        EXPECT_EQ(zvz7k_request_get_tx_rx_power(3, &p), 0);
        EXPECT_EQ(p.rx, -50);
        EXPECT_EQ(zvz7k_request_get_tx_rx_power(3, nullptr), 0);
    });
}

// The network's universal time, as the network last told it.
TEST(CmRequest, TheNetworkTimeIsTheUniversalTimeTheNetworkTold) {
    with_channel([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        modem_svc::CellState cell = nas.cell();
        cell.in_service = true;
        cell.network_utc = 0;   // told none
        nas.set_cell(cell);
        zvz7k_network_time t{1, 2, 3, 4, 5, 6};
        const zvz7k_network_time untouched = t;
        blv_uart_pending_clear();
        EXPECT_EQ(zvz7k_request_get_network_time(&t), 0);
        EXPECT_EQ(memcmp(&t, &untouched, sizeof t), 0);

        struct Case {
            int64_t utc;
            uint16_t year;
            uint8_t month, day, hour, minute, second;
        };
        for (const Case &c : {Case{1514764800, 2018, 1, 1, 0, 0, 0}, Case{1514764799, 2017, 12, 31, 23, 59, 59},
                              Case{1709210096, 2024, 2, 29, 12, 34, 56}}) {
            cell.network_utc = c.utc;
            nas.set_cell(cell);
            ASSERT_EQ(zvz7k_request_get_network_time(&t), 2) << c.utc;
            EXPECT_EQ(t.year, c.year);
            EXPECT_EQ(t.month, c.month);
            EXPECT_EQ(t.day, c.day);
            EXPECT_EQ(t.hour, c.hour);
            EXPECT_EQ(t.minute, c.minute);
            EXPECT_EQ(t.second, c.second);
        }
        // Without service the modem tells no time.
        cell.in_service = false;
        nas.set_cell(cell);
        const zvz7k_network_time kept = t;
        EXPECT_EQ(zvz7k_request_get_network_time(&t), 0);
        EXPECT_EQ(memcmp(&t, &kept, sizeof t), 0);
        cell.in_service = true;
        nas.set_cell(cell);
        nas.service().fail_message(ZVMI_NAS_GET_NETWORK_TIME_REQ, 3);
        EXPECT_EQ(zvz7k_request_get_network_time(&t), 0);
        EXPECT_EQ(zvz7k_request_get_network_time(nullptr), 0);

        // Out-of-range fields from the modem are refused, never passed on.
        nas_get_network_time_resp_msg_v01 r{};
        r.universal_time_valid = 1;
        r.universal_time = {2018, 1, 1, 0, 0, 0, 0};
        EXPECT_EQ(cm_request_internal::network_time_from(r, &t), 2);
        for (const nas_time_v01 bad : {nas_time_v01{2018, 0, 1, 0, 0, 0, 0}, nas_time_v01{2018, 13, 1, 0, 0, 0, 0},
                                       nas_time_v01{2018, 1, 0, 0, 0, 0, 0}, nas_time_v01{2018, 1, 32, 0, 0, 0, 0},
                                       nas_time_v01{2018, 1, 1, 24, 0, 0, 0}, nas_time_v01{2018, 1, 1, 0, 60, 0, 0},
                                       nas_time_v01{2018, 1, 1, 0, 0, 61, 0}}) {
            r.universal_time = bad;
            t = untouched;
            EXPECT_EQ(cm_request_internal::network_time_from(r, &t), 0) << int(bad.month) << "/" << int(bad.day);
            EXPECT_EQ(memcmp(&t, &untouched, sizeof t), 0);
        }
    });
}

// The SIM card powered down and up: slot 1, the power-up's flag present
// with 0, and a card powered down is absent to the SIM status.
TEST(CmRequest, TheSimPowerRequestsSwitchTheCard) {
    with_channel([](Env &env) {
        modem_svc::UimService &uim = env.services.uim();
        ASSERT_TRUE(uim.powered());
        ASSERT_EQ(zvz7k_request_set_sim_power_on_off(0), 2);
        EXPECT_FALSE(uim.powered());
        uint8_t state = 0;
        ASSERT_EQ(zvz7k_request_get_sim_status(&state), 2);
        EXPECT_EQ(state, 18);
        EXPECT_EQ(zvz7k_sim_module_code(state), 0);
        ASSERT_EQ(zvz7k_request_set_sim_power_on_off(1), 2);
        EXPECT_TRUE(uim.powered());
        EXPECT_EQ(uim.last_hot_swap_flag(), 0);
        EXPECT_EQ(uim.power_requests(), 2u);
        ASSERT_EQ(zvz7k_request_get_sim_status(&state), 2);
        EXPECT_EQ(state, 2);

        uim.service().fail_message(ZVMI_UIM_POWER_DOWN_REQ, 3);
        blv_uart_pending_clear();
        EXPECT_EQ(zvz7k_request_set_sim_power_on_off(0), 0);
        EXPECT_TRUE(uim.powered());
        uim.service().fail_message(ZVMI_UIM_POWER_DOWN_REQ, 0);
        uim.service().delay_message(ZVMI_UIM_POWER_UP_REQ, 3600);
        EXPECT_EQ(zvz7k_request_set_sim_power_on_off(1), 0);   // not answered within the wait
        EXPECT_EQ(uim.power_requests(), 2u);
    });
}

}  // namespace
