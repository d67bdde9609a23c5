// The helper clients against the modem's device-management, SIM and
// network-access services in this process, over the real router.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>
#include <memory>
#include <string>

#include "iotapp_test_chip.h"
#include "modem_data.h"
#include "zvmi_service_ids.h"

namespace {

using modem_svc::CellState;
using zvmi_test::Env;

// A text the helpers answered, freed here; "(null)" for none.
std::string take(char *s) {
    // Streaming or constructing a std::string from a null pointer is undefined, so null becomes a
    // fixed text that tests can compare. The copy is made before free(), because the helpers hand
    // over ownership of the buffer.
    const std::string out = s != nullptr ? s : "(null)";
    free(s);
    return out;
}

void with_clients(const std::function<void(Env &)> &body) { iotapp_test::run(body); }

size_t requests_of(modem_svc::Service &svc, uint16_t msg) {
    size_t n = 0;
    // The comparison adds 0 or 1 for each recorded request, so the result counts requests of that
    // one message and ignores others the client may have sent.
    for (const modem_svc::Header &h : svc.requests()) n += h.msg == msg;
    return n;
}

TEST(IotappZvmiTest, IdentityTextsAreTheModemsOwn) {
    with_clients([](Env &env) {
        modem_svc::DmsService &dms = env.services.dms();
        const modem_svc::Identity id = dms.identity();
        EXPECT_EQ(take(get_device_serial_number()), id.imei);
        EXPECT_EQ(take(get_device_manufacturer()), id.manufacturer);
        EXPECT_EQ(take(get_device_model_number()), id.model);
        EXPECT_EQ(take(get_device_hw_version()), id.hw_rev);
        EXPECT_EQ(take(get_device_fw_version()), id.fw_rev);
        EXPECT_EQ(take(get_msisdn_frm_uim()), id.msisdn);
        EXPECT_EQ(take(get_device_sw_version()), id.sw_version_ext);
        EXPECT_EQ(take(get_device_modem_build_id()), id.modem_build);
        // The first number counts as the high byte: 1 * 256 + 2 = 258. Further down, a status of 0
        // with a level of 100 gives plain 100.
        EXPECT_EQ(get_device_power_state(), 258);   // {1, 2}
        // An open client is not yet registered for PSM changes. Only the explicit call below takes
        // the count from 0 to 1.
        EXPECT_EQ(dms.registered(), 0u);
        EXPECT_EQ(register_psm_cfg_change(), 0);
        EXPECT_EQ(dms.registered(), 1u);

        // Without the extended version the plain one; without an IMEI none.
        modem_svc::Identity changed = id;
        changed.sw_version_ext.clear();
        changed.imei.clear();
        changed.power_status = 0;
        changed.battery_level = 100;
        // The edits above were made on a copy, so the modem still answers with the old identity
        // until this call replaces it as a whole.
        dms.set_identity(changed);
        EXPECT_EQ(take(get_device_sw_version()), id.sw_version);
        EXPECT_EQ(take(get_device_serial_number()), "(null)");
        EXPECT_EQ(get_device_power_state(), 100);
    });
}

TEST(IotappZvmiTest, AppPriorityOutsideZeroAndOneIsRefusedWithoutARequest) {
    with_clients([](Env &env) {
        modem_svc::DmsService &dms = env.services.dms();
        // The range check has to see the full int. Narrowed to one byte first, 256 would become 0
        // and pass as a valid priority.
        for (int bad : {2, -1, 256}) EXPECT_EQ(set_app_priority(bad), -1);
        // The return value alone can't tell a local refusal from a refusal by the modem. The count
        // of 0 shows that nothing was sent.
        EXPECT_EQ(requests_of(dms.service(), ZVMI_DMS_SET_APP_PRIORITY_REQ), 0u);
        EXPECT_EQ(set_app_priority(1), 0);
        EXPECT_EQ(dms.identity().priority, 1);
        // The helper returns a block the caller must free(). Holding it in a unique_ptr releases
        // it even when an ASSERT below leaves the body early.
        std::unique_ptr<iotapp_app_priority, decltype(&free)> p(get_app_priority(), free);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->priority, 1u);
        EXPECT_EQ(p->loaded_state, 1u);
        // The OR of the four bytes is 0 only if each of them is 0, so one check covers the whole
        // reserved field.
        EXPECT_EQ(p->reserved[0] | p->reserved[1] | p->reserved[2] | p->reserved[3], 0u);
        EXPECT_EQ(p->kind, 2u);
        // A closed client sends nothing either.
        iotapp_zvmi_dms_release();
        EXPECT_EQ(set_app_priority(0), -1);
        // The one request counted is the accepted set_app_priority(1) above, so the call on the
        // closed client added none.
        EXPECT_EQ(requests_of(dms.service(), ZVMI_DMS_SET_APP_PRIORITY_REQ), 1u);
        // Opens the client again, so that the body leaves it in the state it was found in.
        ASSERT_EQ(iotapp_zvmi_dms_init(), 0);
    });
}

TEST(IotappZvmiTest, IccidAndImsiAreReadFromTheCardsFiles) {
    with_clients([](Env &env) {
        modem_svc::UimService &uim = env.services.uim();
        EXPECT_EQ(take(get_iccid_frm_physical_slot()), modem_svc::device_defaults().iccid);
        EXPECT_EQ(take(get_imsi_frm_physical_slot()), modem_svc::device_defaults().imsi);

        // Each byte gives its low nibble first: 0x98 becomes "89", 0x10 "01" and 0x32 "23".
        uim.set_file(ZVMI_UIM_FILE_ICCID, {0x98, 0x10, 0x32});
        EXPECT_EQ(take(get_iccid_frm_physical_slot()), "890123");
        // Forty bytes would make 80 characters. The text stops at 30, which is 15 bytes of 0x43
        // read as "34".
        uim.set_file(ZVMI_UIM_FILE_ICCID, std::vector<uint8_t>(40, 0x43));
        EXPECT_EQ(take(get_iccid_frm_physical_slot()), "343434343434343434343434343434");
        // The digits start at the high nibble of 0x29, which is 2, then 0x80 gives 0 and 8, and so
        // on. 0xF6 gives the digit 6, and its high nibble F ends the number after 12 digits.
        uim.set_file(ZVMI_UIM_FILE_IMSI, {0x08, 0x29, 0x80, 0x31, 0x10, 0x32, 0x54, 0xF6, 0xFF});
        EXPECT_EQ(take(get_imsi_frm_physical_slot()), "208130123456");
        // A length byte of 200 is bounded by the file; a bad nibble refused.
        uim.set_file(ZVMI_UIM_FILE_IMSI, {200, 0x29, 0x80});
        EXPECT_EQ(take(get_imsi_frm_physical_slot()), "208");
        // The low nibble of 0xB0 is a good digit, but B is neither a digit nor the filler. The
        // whole IMSI is then refused instead of being returned as the "20" read so far.
        uim.set_file(ZVMI_UIM_FILE_IMSI, {0x08, 0x29, 0xB0});
        EXPECT_EQ(take(get_imsi_frm_physical_slot()), "(null)");
        // Content larger than the interface allows fails to decode: none.
        uim.set_file(ZVMI_UIM_FILE_ICCID, std::vector<uint8_t>(ZVMI_UIM_CONTENT_MAX + 1, 0x11));
        EXPECT_EQ(take(get_iccid_frm_physical_slot()), "(null)");
    });
}

TEST(IotappZvmiTest, TheCellInServiceGivesItsNumbersByRadio) {
    with_clients([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        const CellState def = nas.cell();
        // 1 means in service. The tests below use 0 for an answer without service and -1 for a
        // helper that could not ask, so callers must not treat the two alike.
        EXPECT_EQ(iotapp_zvmi_get_service_status(), 1);
        EXPECT_EQ(iotapp_zvmi_nas_radio(), 1);
        EXPECT_EQ(take(get_mcc_mnc_info("MCC")), "208");
        EXPECT_EQ(take(get_mcc_mnc_info("MNC")), "01");
        // A name the helper doesn't know gives null, not an empty text.
        EXPECT_EQ(take(get_mcc_mnc_info("PLMN")), "(null)");
        EXPECT_EQ(nas_get_ue_info("Base Station ID"), int(def.cell_id));
        EXPECT_EQ(nas_get_ue_info("TAC"), def.area_code);
        EXPECT_EQ(nas_get_ue_info("MCC"), 208);
        // As a number the MNC "01" becomes 1 and loses its leading zero, so the number of digits
        // can be learned only from the text helper.
        EXPECT_EQ(nas_get_ue_info("MNC"), 1);
        EXPECT_EQ(nas_get_ue_info("RoamStatus"), 0);
        // The answer depends on the radio in service: there is no LAC for the LTE cell here, while
        // the GSM cell further down gives its area code under this name.
        EXPECT_EQ(nas_get_ue_info("LAC"), -1);
        EXPECT_EQ(nas_get_signal_strength("4G Signal Strength"), def.rsrp);
        EXPECT_EQ(nas_get_signal_strength("RSRQ"), def.rsrq);
        EXPECT_EQ(nas_get_signal_strength("RSSI"), -1);
        EXPECT_EQ(zvmi_nas_get_lte_op_mode(), 2);

        CellState c = def;
        c.mnc = modem_svc::plmn_digits("310");
        c.roaming = true;
        c.ciot_mode = ZVMI_NAS_CIOT_NB1;
        nas.set_cell(c);
        EXPECT_EQ(take(get_mcc_mnc_info("MNC")), "310");
        EXPECT_EQ(nas_get_ue_info("RoamStatus"), 1);
        // Roaming still counts as being in service, so the status stays 1.
        EXPECT_EQ(iotapp_zvmi_get_service_status(), 1);
        // For the same NB1 cell these three helpers answer 7, 2 and 3. Each has its own numbering,
        // so their values can't be compared or passed from one to another.
        EXPECT_EQ(iotapp_zvmi_nas_bearer(), 7);
        EXPECT_EQ(iotapp_zvmi_nas_op_mode(), 2);
        EXPECT_EQ(zvmi_nas_get_lte_op_mode(), 3);

        // GSM in service: its record is the serving one.
        c.radio = CellState::Radio::gsm;
        c.area_code = 0x4321;
        nas.set_cell(c);
        EXPECT_EQ(iotapp_zvmi_get_service_status(), 1);
        EXPECT_EQ(iotapp_zvmi_nas_radio(), 2);
        EXPECT_EQ(nas_get_ue_info("LAC"), 0x4321);
        // The name says 4G, but with GSM in service the same query returns that cell's RSSI.
        // Callers need the radio to know what the number measures.
        EXPECT_EQ(nas_get_signal_strength("4G Signal Strength"), c.rssi);
        // With GSM in service there is no LTE mode to tell, and the answer is 0, not the -1 of a
        // failure.
        EXPECT_EQ(zvmi_nas_get_lte_op_mode(), 0);
    });
}

TEST(IotappZvmiTest, NoServiceAndBadRecordsGiveBoundedAnswers) {
    with_clients([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        CellState c = nas.cell();
        // Only the service flag changes here, and the cell's radio and numbers stay filled in. The
        // status must therefore follow the flag and not the mere presence of a cell record.
        c.in_service = false;
        nas.set_cell(c);
        EXPECT_EQ(iotapp_zvmi_get_service_status(), 0);
        // An MNC with non-digit bytes is refused, not printed.
        c.in_service = true;
        // The digits are expected as characters, so 0x0A is not one. The 0xFF in third place is
        // the valid filler of a two-digit MNC, which leaves the first two bytes as the reason for
        // the refusal.
        c.mnc = {0x0A, 0x0A, 0xFF};
        nas.set_cell(c);
        EXPECT_EQ(take(get_mcc_mnc_info("MNC")), "(null)");
        EXPECT_EQ(nas_get_ue_info("MNC"), -1);
        // No radio at all in the answer.
        c.radio = CellState::Radio::none;
        nas.set_cell(c);
        // in_service is still true from the case above, but without a radio there is no serving
        // record, and the status is 0 all the same.
        EXPECT_EQ(iotapp_zvmi_get_service_status(), 0);
        EXPECT_EQ(take(get_mcc_mnc_info("MCC")), "(null)");
        EXPECT_EQ(nas_get_ue_info("Base Station ID"), -1);
        EXPECT_EQ(nas_get_signal_strength("4G Signal Strength"), -1);
        EXPECT_EQ(zvmi_nas_get_lte_op_mode(), 0);
    });
}

TEST(IotappZvmiTest, HelpersOfAClosedClientFailWithoutARequest) {
    with_clients([](Env &env) {
        iotapp_zvmi_nas_release();
        // Counted after the release, so that the comparison below covers only the two helper
        // calls.
        const size_t before = env.services.nas().service().requests().size();
        EXPECT_EQ(iotapp_zvmi_get_service_status(), -1);
        EXPECT_EQ(take(get_mcc_mnc_info("MCC")), "(null)");
        EXPECT_EQ(env.services.nas().service().requests().size(), before);
        ASSERT_EQ(iotapp_zvmi_nas_init(), 0);
        // Counted opens: two inits need two releases.
        ASSERT_EQ(iotapp_zvmi_nas_init(), 0);
        // One of the two opens remains, so the helper below still works. It also leaves the client
        // open once, as the body found it.
        iotapp_zvmi_nas_release();
        EXPECT_EQ(iotapp_zvmi_get_service_status(), 1);
    });
}

// What the network-access client posted, as the device-information and
// data-call owners would hear it.
struct Posted {
    // Guards both lists, since posts may arrive on another thread while the test polls count().
    std::mutex mu;
    std::vector<std::pair<int, std::string>> info;
    std::vector<int> service;
    // The hooks are plain function pointers with no context argument, so they reach the recorder
    // through this pointer. They use it unchecked: it must be set before the hooks are installed
    // and cleared only after they are removed.
    static Posted *current;
    // The text is copied into a std::string at once, so the record doesn't depend on how long the
    // caller's buffer lives.
    static void post(uint8_t id, const char *text) {
        std::lock_guard<std::mutex> g(current->mu);
        current->info.emplace_back(id, text);
    }
    static void notice(int available) {
        std::lock_guard<std::mutex> g(current->mu);
        current->service.push_back(available);
    }
    // Reads and empties the list under one lock, so a post arriving in between can't be lost. Only
    // info is emptied, and service keeps growing over the whole test.
    std::vector<std::pair<int, std::string>> take() {
        std::lock_guard<std::mutex> g(mu);
        return std::exchange(info, {});
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return info.size();
    }
};
Posted *Posted::current = nullptr;

TEST(IotappZvmiTest, CellChangesArePostedAsNotifications) {
    iotapp_test::run([](Env &env) {
        Posted posted;
        Posted::current = &posted;
        // Installed only after current points at the recorder, because a post could come as soon
        // as the hook is in place.
        iotapp_zvmi_set_info_post(Posted::post);
        iotapp_zvmi_set_service_notice(Posted::notice);
        modem_svc::NasService &nas = env.services.nas();
        modem_svc::DataServices &data = env.services.data();
        // Runs one modem command and returns the posts it caused. The expected number is only a
        // lower bound for the wait. The pause after it lets surplus posts arrive too, so that an
        // exact comparison by the caller fails on them.
        const auto cell = [&](const char *words, size_t expect) {
            EXPECT_TRUE(modem_svc::nas_cell_command(nas, data, words)) << words;
            EXPECT_TRUE(zvmi_test::wait_for([&] { return posted.count() >= expect; }, 2000)) << words;
            zvmi_test::sleep_ms(50);   // nothing more comes
            return posted.take();
        };
        using Posts = std::vector<std::pair<int, std::string>>;

        // Lost: network indication 0 and the contexts told.
        EXPECT_EQ(cell("lost", 1), (Posts{{29, "0"}}));
        // The service notice goes through its own hook and is not among the posts returned by
        // cell().
        EXPECT_EQ(posted.service, std::vector<int>{0});
        EXPECT_EQ(iotapp_zvmi_nas_radio(), 0);
        // Found: the serving cell's CIoT mode, MCC, MNC and cell id from the
        // network access; the bearer (first told) and network indication 1
        // from the data system, whose notice tells the contexts. The two
        // services' indications may come in either order.
        const CellState c = nas.cell();
        Posts found = cell("found", 6);
        // Pairs sort by id first, then by text, so both sides end up in the order 12, 13, 17, 29,
        // 35, 49 whichever service was heard first.
        std::sort(found.begin(), found.end());
        // The MNC is built from the raw cell record: a third byte of 0xFF is filler, so only two
        // characters are taken, as in "01". Otherwise all three belong to the text.
        Posts want{{49, std::to_string(c.ciot_mode)},
                   {12, std::string(c.mcc.begin(), c.mcc.end())},
                   {13, c.mnc[2] == 0xFF ? std::string(c.mnc.begin(), c.mnc.begin() + 2)
                                         : std::string(c.mnc.begin(), c.mnc.end())},
                   {17, std::to_string(c.cell_id)},
                   {35, "6"},
                   {29, "1"}};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(found, want);
        // The 0 is still there from the loss of service, since take() doesn't touch this list. The
        // 1 is the only notice added by the return of service.
        EXPECT_EQ(posted.service, (std::vector<int>{0, 1}));
        EXPECT_EQ(iotapp_zvmi_nas_radio(), 1);
        EXPECT_EQ(iotapp_zvmi_dsd_get_bearer(), 6);
        // NB1: the bearer changes (5) and is posted; the same bearer again is not.
        Posts nb1 = cell("rat nb1", 3);
        // Looks only for the bearer post, because the change of radio brings other posts along and
        // their order is not fixed.
        EXPECT_NE(std::find(nb1.begin(), nb1.end(), std::pair<int, std::string>{35, "5"}), nb1.end());
        EXPECT_EQ(iotapp_zvmi_dsd_get_bearer(), 5);
        // Signal: strength and link quality.
        EXPECT_EQ(cell("signal -101 -13", 2), (Posts{{10, "-101"}, {36, "-13"}}));
        // Roaming is posted only while reports are on.
        Posts roam = cell("roam on", 3);
        EXPECT_EQ(std::count_if(roam.begin(), roam.end(), [](const auto &p) { return p.first == 30; }), 0);
        // Switching the reports on posts nothing for the present state. The change to "roam off"
        // that follows is silent as well, since the roaming before it was never posted. Only the
        // next "on" and the "off" after it are told.
        iotapp_zvmi_set_roaming_reports(1);
        roam = cell("roam off", 3);
        EXPECT_EQ(std::count_if(roam.begin(), roam.end(), [](const auto &p) { return p.first == 30; }), 0);
        // Waits for 4 posts instead of 3: those a roaming change brings anyway and the roaming
        // report itself.
        roam = cell("roam on", 4);
        EXPECT_NE(std::find(roam.begin(), roam.end(), std::pair<int, std::string>{30, "1"}), roam.end());
        // The bearer did not change with roaming, so it must not be posted again.
        EXPECT_EQ(std::count_if(roam.begin(), roam.end(), [](const auto &p) { return p.first == 35; }), 0);
        roam = cell("roam off", 4);
        EXPECT_NE(std::find(roam.begin(), roam.end(), std::pair<int, std::string>{30, "0"}), roam.end());
        // The same cell again: no indication, nothing posted.
        nas.set_cell(nas.cell());
        // The absence of a post can't be waited for, so the test gives one a fixed time in which
        // it would have shown up.
        zvmi_test::sleep_ms(200);
        EXPECT_EQ(posted.count(), 0u);
        // The hooks go before current is cleared, as they dereference it, and before posted goes
        // out of scope at the end of this body.
        iotapp_zvmi_set_info_post(nullptr);
        iotapp_zvmi_set_service_notice(nullptr);
        Posted::current = nullptr;
    });
}

}  // namespace

namespace {

// The wireless-data client open on the chip's data services while body runs.
void with_wds(const std::function<void(Env &)> &body) {
    with_clients([&](Env &env) {
        // The client finds the service through the router, so the test waits until this image has
        // learned of it. Opening earlier could fail for a reason that has nothing to do with the
        // test.
        ASSERT_TRUE(zvmi_test::wait_for(
            [&] { return ipc_router_test::image_knows(env.services.data().wds().router_name()); }, 500));
        ASSERT_EQ(iotapp_zvmi_wds_init(), 0);
        body(env);
        // An ASSERT that fails in body returns from body only, so this release still runs. A body
        // that closes the client itself must open it again to keep the count even.
        iotapp_zvmi_wds_release();
    });
}

TEST(IotappZvmiTest, TheModemsApnTableIsKeptByNameAndType) {
    with_wds([](Env &env) {
        modem_svc::DataServices &data = env.services.data();
        ASSERT_EQ(iotapp_zvmi_wds_add_apn("internet", 2, "user", "secret"), 0);
        // Null credentials are accepted and mean none, whereas a null name is refused in the table
        // below.
        ASSERT_EQ(iotapp_zvmi_wds_add_apn("ims", 3, nullptr, nullptr), 0);
        // The modem has what was sent, credentials included.
        std::vector<modem_svc::DataServices::ApnEntry> apns = data.apns();
        ASSERT_EQ(apns.size(), 2u);
        EXPECT_EQ(apns[0].name, "internet");
        EXPECT_EQ(apns[0].type, 2);
        EXPECT_EQ(apns[0].user, "user");
        EXPECT_EQ(apns[0].password, "secret");
        EXPECT_EQ(data.describe_apns(), "internet type 2\nims type 3\n");

        // The rows run in order and build on each other. "ims" starts with type 3, is set to 4, is
        // modified from 4 to 0 and is deleted as type 0. Moving or removing a row changes what the
        // later ones should return.
        struct Case {
            const char *what;
            std::function<int()> call;
            int want;
        } cases[] = {
            {"a name is in the table once, whatever its case",
             [] { return iotapp_zvmi_wds_add_apn("INTERNET", 4, nullptr, nullptr); }, -1},
            {"query by name", [] { return iotapp_zvmi_wds_query_apn("Internet"); }, 1},
            {"query of a name not there", [] { return iotapp_zvmi_wds_query_apn("other"); }, 0},
            {"type by name", [] { return iotapp_zvmi_wds_get_apn_type("IMS"); }, 3},
            {"type of a name not there", [] { return iotapp_zvmi_wds_get_apn_type("other"); }, -1},
            {"modify names the entry by its type too",
             [] { return iotapp_zvmi_wds_modify_apn("ims", 2, 4, nullptr, nullptr); }, -1},
            {"delete names the entry by its type too", [] { return iotapp_zvmi_wds_delete_apn("ims", 2); }, -1},
            {"a type change finds the entry by name", [] { return iotapp_zvmi_wds_set_apn_type("Ims", 4); }, 0},
            {"and the modem has it", [] { return iotapp_zvmi_wds_get_apn_type("ims"); }, 4},
            {"a type change of a name not there", [] { return iotapp_zvmi_wds_set_apn_type("other", 4); }, -1},
            {"modify with the right type", [] { return iotapp_zvmi_wds_modify_apn("ims", 4, 0, "u2", nullptr); }, 0},
            {"delete with the right type", [] { return iotapp_zvmi_wds_delete_apn("ims", 0); }, 0},
            {"gone", [] { return iotapp_zvmi_wds_query_apn("ims"); }, 0},
            {"null names", [] { return iotapp_zvmi_wds_add_apn(nullptr, 0, nullptr, nullptr); }, -1},
        };
        for (const Case &c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
        apns = data.apns();
        // Only "internet" is left: the refused "INTERNET" made no second entry, and "ims" was
        // deleted.
        ASSERT_EQ(apns.size(), 1u);
        EXPECT_EQ(apns[0].password, "secret");   // a modify without one keeps it
    });
}

// Two more than the table holds, so that a full listing is ended by the table and not by the size
// of the caller's array.
constexpr size_t kListMax = modem_svc::DataServices::kApnEntries + 2;

TEST(IotappZvmiTest, ApnNamesAndCredentialsAreCutAndTheTableIsBounded) {
    with_wds([](Env &env) {
        // Both texts are longer than what is kept: 151 characters against 150 for a name, and 130
        // against 127 for a user or password.
        const std::string long_name(151, 'a'), long_user(130, 'u');
        ASSERT_EQ(iotapp_zvmi_wds_add_apn(long_name.c_str(), 2, long_user.c_str(), long_user.c_str()), 0);
        const auto apns = env.services.data().apns();
        ASSERT_EQ(apns.size(), 1u);
        EXPECT_EQ(apns[0].name, long_name.substr(0, 150));
        EXPECT_EQ(apns[0].user.size(), 127u);
        EXPECT_EQ(apns[0].password.size(), 127u);
        // The long name finds its entry as the modem keeps it.
        EXPECT_EQ(iotapp_zvmi_wds_query_apn(long_name.c_str()), 1);
        EXPECT_EQ(iotapp_zvmi_wds_get_apn_type(long_name.c_str()), 2);
        // Starts at 1 because the long name already takes one entry. After the loop the table is
        // exactly full, and the next add must fail.
        for (int i = 1; i < int(modem_svc::DataServices::kApnEntries); ++i)
            ASSERT_EQ(iotapp_zvmi_wds_add_apn(("apn" + std::to_string(i)).c_str(), 2, nullptr, nullptr), 0) << i;
        EXPECT_EQ(iotapp_zvmi_wds_add_apn("one-too-many", 2, nullptr, nullptr), -1);
        iotapp_apn_entry list[kListMax];
        // With more entries than room, the helper fills the 3 places and returns 3. The entries
        // come in the order they were added, so index 2 holds "apn2" after the long name and
        // "apn1".
        ASSERT_EQ(iotapp_zvmi_wds_list_apns(list, 3), 3);
        EXPECT_EQ(std::string(list[0].name), long_name.substr(0, 150));
        EXPECT_STREQ(list[2].name, "apn2");
        EXPECT_EQ(iotapp_zvmi_wds_list_apns(list, kListMax),
                  int(modem_svc::DataServices::kApnEntries));
        // A closed client sends nothing.
        iotapp_zvmi_wds_release();
        const size_t before = env.services.data().wds().requests().size();
        EXPECT_EQ(iotapp_zvmi_wds_list_apns(list, 3), -1);
        EXPECT_EQ(iotapp_zvmi_wds_query_apn("apn1"), -1);
        EXPECT_EQ(env.services.data().wds().requests().size(), before);
        // Balances the release above, since with_wds() releases the client once more after this
        // body.
        ASSERT_EQ(iotapp_zvmi_wds_init(), 0);
    });
}

TEST(IotappZvmiTest, PacketStatisticsReportsPostTheByteCountersAsText) {
    with_wds([](Env &env) {
        Posted posted;
        Posted::current = &posted;
        iotapp_zvmi_set_info_post(Posted::post);
        modem_svc::DataServices::Counters c;
        // This value is above 4294967295, the most 32 bits can hold, so it comes out right only if
        // the counter stays 64 bits wide all the way to the text.
        c.tx_bytes = 123456789012ull;
        c.rx_bytes = 7;
        // The client is bound to the first link's port; the second's report
        // is not for it.
        EXPECT_EQ(env.services.data().event_report(1, c), 0u);
        EXPECT_EQ(env.services.data().event_report(0, c), 1u);
        EXPECT_TRUE(zvmi_test::wait_for([&] { return posted.count() >= 2; }, 2000));
        zvmi_test::sleep_ms(50);
        // One report makes two posts, the sent bytes under 37 and then the received ones under 38.
        // The exact comparison also shows that nothing was posted for the other link.
        EXPECT_EQ(posted.take(), (std::vector<std::pair<int, std::string>>{{37, "123456789012"}, {38, "7"}}));
        iotapp_zvmi_set_info_post(nullptr);
        Posted::current = nullptr;
    });
}

}  // namespace

namespace {

TEST(IotappZvmiTest, AnEnabledPsmConfigurationPostsItsTimers) {
    with_clients([](Env &env) {
        Posted posted;
        Posted::current = &posted;
        iotapp_zvmi_set_info_post(Posted::post);
        // The modem has no registered client until this call, as the identity test shows, so it
        // must come before the indication is sent.
        ASSERT_EQ(register_psm_cfg_change(), 0);
        modem_svc::DmsService &dms = env.services.dms();
        modem_svc::DmsService::PsmConfig c = dms.config();
        c.active_timer = 20;
        c.periodic_timer = 86400;
        dms.set_config(c);
        using Posts = std::vector<std::pair<int, std::string>>;
        ASSERT_EQ(dms.send_enabled(true), 1u);
        EXPECT_TRUE(zvmi_test::wait_for([&] { return posted.count() >= 2; }, 2000));
        zvmi_test::sleep_ms(50);
        // The active timer is posted before the periodic one, although its id is the higher of the
        // two.
        EXPECT_EQ(posted.take(), (Posts{{48, "20"}, {47, "86400"}}));
        // Disabled: no timers are told, nothing is posted.
        ASSERT_EQ(dms.send_enabled(false), 1u);
        zvmi_test::sleep_ms(200);
        EXPECT_EQ(posted.count(), 0u);
        iotapp_zvmi_set_info_post(nullptr);
        Posted::current = nullptr;
    });
}

}  // namespace

namespace {

TEST(IotappZvmiTest, TimeZoneAndTheServingCellsLocationFollowTheCell) {
    with_clients([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        modem_svc::DataServices &data = env.services.data();
        const CellState c = nas.cell();
        // Neither 0 nor 1, so the check for 0 below proves that the helper wrote the flag.
        uint8_t dst = 9;
        // The cell keeps its zone in quarter hours and the helper answers in minutes, hence the
        // 15. The -20 set below becomes -300.
        EXPECT_EQ(zvmi_nas_get_network_time(&dst), c.time_zone * 15);
        EXPECT_EQ(dst, 0);
        struct Case {
            const char *name;
            int want;
        };
        // The last case leaves out the "SERVING_" prefix. Names must match in full, so it gives
        // -1.
        for (const Case &k : {Case{"RCCS", c.rrc_state}, Case{"EMMS", c.emm_state}, Case{"TADV", int(c.timing_advance)},
                              Case{"SERVING_PCI", c.pci}, Case{"SERVING_EARFCN", c.earfcn}, Case{"PCI", -1}})
            EXPECT_EQ(iotapp_zvmi_get_cell_loc_info(k.name), k.want) << k.name;
        EXPECT_EQ(iotapp_zvmi_get_cell_loc_info(nullptr), -1);

        ASSERT_TRUE(modem_svc::nas_cell_command(nas, data, "tz -20 1"));
        ASSERT_TRUE(modem_svc::nas_cell_command(nas, data, "loc 7 1234 99"));
        ASSERT_TRUE(modem_svc::nas_cell_command(nas, data, "rrc connected"));
        EXPECT_EQ(zvmi_nas_get_network_time(&dst), -300);
        EXPECT_EQ(dst, 1);
        // The daylight-saving output is optional: with null the offset is still returned.
        EXPECT_EQ(zvmi_nas_get_network_time(nullptr), -300);
        for (const Case &k : {Case{"RCCS", 1}, Case{"TADV", 99}, Case{"SERVING_PCI", 7}, Case{"SERVING_EARFCN", 1234}})
            EXPECT_EQ(iotapp_zvmi_get_cell_loc_info(k.name), k.want) << k.name;
        // LTE numbers its physical cells 0 to 503, so 504 is the first value out of range.
        EXPECT_FALSE(modem_svc::nas_cell_command(nas, data, "loc 504 1 1"));   // no such PCI
        // 97 quarter hours would be 1455 minutes, more than a whole day.
        EXPECT_FALSE(modem_svc::nas_cell_command(nas, data, "tz 97 0"));

        // Without service the modem gives neither.
        ASSERT_TRUE(modem_svc::nas_cell_command(nas, data, "lost"));
        // -1 can't be mistaken for a zone, because real offsets are multiples of 15.
        EXPECT_EQ(zvmi_nas_get_network_time(&dst), -1);
        EXPECT_EQ(iotapp_zvmi_get_cell_loc_info("SERVING_PCI"), -1);
    });
}

// Takes ownership of the helper's answer and frees it. Null becomes an empty vector, so a missing
// answer shows as a failed comparison and not as a crash.
std::vector<uint32_t> values(iotapp_sys_sel_pref *p) {
    if (p == nullptr) return {};
    std::vector<uint32_t> v(p->value, p->value + p->count);
    free(p);
    return v;
}

TEST(IotappZvmiTest, SystemSelectionPreferencesByIdAndTheirSets) {
    with_clients([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        modem_svc::NasService::SelectionPrefs p = nas.selection();
        EXPECT_EQ(values(zvmi_nas_get_sys_sel_pref(40)), std::vector<uint32_t>{p.ciot_lte});
        EXPECT_EQ(values(zvmi_nas_get_sys_sel_pref(41)), std::vector<uint32_t>{p.m1_bands});
        EXPECT_EQ(values(zvmi_nas_get_sys_sel_pref(42)), std::vector<uint32_t>{p.nb1_bands});
        EXPECT_EQ(values(zvmi_nas_get_sys_sel_pref(43)), std::vector<uint32_t>{p.mode});
        EXPECT_EQ(values(zvmi_nas_get_sys_sel_pref(44)), p.rat_order);
        EXPECT_EQ(p.rat_order.size(), 5u);
        EXPECT_EQ(iotapp_zvmi_get_mode_pref(), p.mode);
        // 39 and 45 lie just outside the readable ids 40 to 44. 45 is accepted by the setter below
        // but can't be read back.
        EXPECT_EQ(zvmi_nas_get_sys_sel_pref(39), nullptr);
        EXPECT_EQ(zvmi_nas_get_sys_sel_pref(45), nullptr);

        // The array holds three values, while the row with six passes it with a count of 6. The
        // setter must therefore refuse by the count before it reads a value.
        const uint32_t bands = 0x8, order[] = {9, 8, 4};
        struct Case {
            const char *what;
            int id;
            const uint32_t *value;
            uint32_t count;
            int want;
        } cases[] = {
            {"M1 bands", 41, &bands, 1, 0},
            {"a shorter acquisition order", 44, order, 3, 0},
            {"two values for a one-value id", 41, order, 2, -1},
            {"six values", 44, order, 6, -1},
            {"no value", 40, nullptr, 1, -1},
            {"an id that is not a preference", 47, &bands, 1, -2},
            {"a fixed CIoT mode combination", 45, nullptr, 0, 0},
        };
        // The refusals differ: -1 is for a known id with a bad value or count, -2 for an id the
        // setter doesn't know.
        for (const Case &k : cases) EXPECT_EQ(zvmi_nas_set_sys_sel_pref(k.id, k.value, k.count), k.want) << k.what;
        // p is a snapshot, so it has to be fetched again to show what the rows changed.
        p = nas.selection();
        EXPECT_EQ(p.m1_bands, 8u);
        EXPECT_EQ(p.rat_order, (std::vector<uint32_t>{9, 8, 4}));
        // This comes from the row with id 45, which takes no value of its own. The row for id 40
        // passed null and was refused.
        EXPECT_EQ(p.ciot_lte, 4u);
        // A set the modem refuses for now (its error 25) is told apart.
        env.services.nas().service().fail_message(ZVMI_NAS_SET_SYS_SEL_PREF_REQ, ZVMI_NAS_ERR_SET_REFUSED);
        EXPECT_EQ(zvmi_nas_set_sys_sel_pref(42, &bands, 1), -8);
        // Any other modem error, 3 for example, gives the general -1. Only the refusal above is
        // told apart as -8.
        env.services.nas().service().fail_message(ZVMI_NAS_SET_SYS_SEL_PREF_REQ, 3);
        EXPECT_EQ(zvmi_nas_set_sys_sel_pref(42, &bands, 1), -1);
        env.services.nas().service().fail_message(ZVMI_NAS_SET_SYS_SEL_PREF_REQ, 0);
        // p was fetched before the two failed sets, so equal bands show that neither of them
        // reached the stored preferences.
        EXPECT_EQ(nas.selection().nb1_bands, p.nb1_bands);
    });
}

TEST(IotappZvmiTest, EdrxIsSetAndReadAsCyclePlusPagingWindowTimesSixteen) {
    with_clients([](Env &env) {
        modem_svc::NasService &nas = env.services.nas();
        // 0x35 is 3 * 16 + 5: the low nibble is the cycle, 5, and the high nibble the paging
        // window, 3. The second argument picks the mode, 1 for M1 and 2 for NB1.
        ASSERT_EQ(nas_set_edrx_params(0x35, 1), 0);
        const modem_svc::NasService::Edrx m1 = nas.edrx(ZVMI_NAS_CIOT_M1);
        EXPECT_TRUE(m1.on);
        EXPECT_EQ(m1.cycle, 5);
        EXPECT_EQ(m1.ptw, 3);
        uint8_t v = 0;
        ASSERT_EQ(nas_get_edrx_params(1, &v), 0);
        EXPECT_EQ(v, 0x35);
        const modem_svc::NasService::Edrx nb1 = nas.edrx(ZVMI_NAS_CIOT_NB1);
        ASSERT_EQ(nas_get_edrx_params(2, &v), 0);
        EXPECT_EQ(v, nb1.cycle + nb1.ptw * 16);
        // A window of 15 fills the high nibble, so the top bit of the byte must survive both the
        // set and the read.
        ASSERT_EQ(nas_set_edrx_params(0xF2, 2), 0);
        ASSERT_EQ(nas_get_edrx_params(2, &v), 0);
        EXPECT_EQ(v, 0xF2);
        EXPECT_EQ(nas.edrx(ZVMI_NAS_CIOT_M1).cycle, 5);   // the other mode's stays
        EXPECT_EQ(nas_get_edrx_params(1, nullptr), -1);
    });
}

}  // namespace

namespace {

TEST(IotappZvmiTest, SimStateIsTheLastSimOrUsimApplicationsState) {
    with_clients([](Env &env) {
        modem_svc::UimService &uim = env.services.uim();
        using App = modem_svc::UimService::App;
        EXPECT_EQ(iotapp_zvmi_uim_get_sim_state(), ZVMI_UIM_APP_STATE_READY);
        // Each application is a pair of kind and state. In the mixed row the USIM's state 1
        // replaces the SIM's 3, while the later application of kind 4 is passed over, so the
        // answer is not simply the last entry.
        struct Case {
            const char *what;
            std::vector<App> apps;
            int want;
        } cases[] = {
            {"no application", {}, -1},
            {"only another kind", {{5, 7}}, -1},
            {"the last of SIM and USIM", {{ZVMI_UIM_APP_SIM, 3}, {5, 9}, {ZVMI_UIM_APP_USIM, 1}, {4, 2}}, 1},
            {"a SIM", {{ZVMI_UIM_APP_SIM, 2}}, 2},
            {"the most the card lists",
             std::vector<App>(ZVMI_UIM_APPS_MAX, App{ZVMI_UIM_APP_USIM, ZVMI_UIM_APP_STATE_READY}),
             ZVMI_UIM_APP_STATE_READY},
        };
        for (const Case &c : cases) {
            uim.set_apps(c.apps);
            EXPECT_EQ(iotapp_zvmi_uim_get_sim_state(), c.want) << c.what;
        }
        // The request asks for the extended list.
        const std::vector<modem_svc::Header> reqs = uim.service().requests();
        // The helper was called six times, once before the table and five times in it. At least 5
        // requests show that the state is asked for anew and not remembered from the first answer.
        EXPECT_GE(std::count_if(reqs.begin(), reqs.end(),
                                [](const modem_svc::Header &h) { return h.msg == ZVMI_UIM_GET_CARD_STATUS_REQ; }),
                  5);
    });
}

}  // namespace

namespace {

TEST(IotappZvmiTest, PsmParametersAreReadAndSetWithoutLosingTheActiveTimer) {
    with_clients([](Env &env) {
        modem_svc::DmsService &dms = env.services.dms();
        // A copy of the settings before the test changes them, needed below to check that the
        // active timer survived.
        const modem_svc::DmsService::PsmConfig c = dms.config();
        std::unique_ptr<iotapp_psm_params, decltype(&free)> p(get_psm_params(), free);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->psm_enabled, c.enabled ? 1 : 0);
        // The timers mean something only when their valid flags are set, so the flags are checked
        // before the values.
        ASSERT_TRUE(p->active_timer_valid != 0 && p->periodic_timer_valid != 0);
        EXPECT_EQ(p->active_timer, c.active_timer);
        EXPECT_EQ(p->periodic_timer, c.periodic_timer);

        // Only the periodic update timer: the modem's active timer is sent back.
        iotapp_psm_params set{1, 0, 0, 0, 1, 7200};
        // The members go in pairs of flag and value: {1, 0} turns PSM off, {0, 0} gives no active
        // timer and {1, 7200} sets the periodic one.
        ASSERT_EQ(set_psm_params(&set), 0);
        EXPECT_FALSE(dms.config().enabled);
        EXPECT_EQ(dms.config().periodic_timer, 7200u);
        EXPECT_EQ(dms.active_time(), std::optional<uint32_t>(c.active_timer));
        // The active timer alone leaves the rest.
        set = {0, 0, 1, 30, 0, 0};
        ASSERT_EQ(set_psm_params(&set), 0);
        EXPECT_EQ(dms.active_time(), std::optional<uint32_t>(30));
        // Its flag was 0 in this set, so the 7200 from the first one stays.
        EXPECT_EQ(dms.config().periodic_timer, 7200u);
        // reset() frees the first answer before the pointer takes over the new one.
        p.reset(get_psm_params());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->active_timer, 30u);
        EXPECT_EQ(set_psm_params(nullptr), -1);
        // The modem refusing the read: no set without an active timer.
        dms.service().fail_message(ZVMI_DMS_GET_PSM_CONFIG_REQ, 3);
        EXPECT_EQ(get_psm_params(), nullptr);
        // Counted before the attempt, so that the equal count afterwards shows set_psm_params()
        // gave up after the failed read and sent no set.
        const size_t before = requests_of(dms.service(), ZVMI_DMS_SET_ACTIVE_TIME_REQ);
        set = {0, 0, 0, 0, 1, 60};
        EXPECT_EQ(set_psm_params(&set), -1);
        EXPECT_EQ(requests_of(dms.service(), ZVMI_DMS_SET_ACTIVE_TIME_REQ), before);
        // An error of 0 ends the forced failure, so the modem answers this request normally again.
        dms.service().fail_message(ZVMI_DMS_GET_PSM_CONFIG_REQ, 0);
    });
}

}  // namespace
