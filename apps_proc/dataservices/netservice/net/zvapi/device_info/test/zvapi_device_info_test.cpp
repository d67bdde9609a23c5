// Device information over the modem's helper clients, with the modem's
// services in this process over the real router.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "iotapp_test_chip.h"
#include "iotapp_zvmi.h"
#include "modem_data.h"
#include "zvapi_device_info.h"
#include "zvmi_service_ids.h"

// Calls the device-information interface directly from the test process and compares its return
// codes, records and effects with the state the simulated modem holds. Each case runs its body
// inside with_service, which sets the service's readiness first and clears it afterwards. Two
// generations of the interface are covered: one works through handles, the other has a single Init
// and Release and a callback without a handle. Callbacks append to file-level vectors, so a case
// that reads them clears them first. Records sent by the device_info_notify and device_info_post
// calls are checked straight after the call, while those started by a modem event have to be
// waited for.
extern "C" void zvapi_device_info_testing_reset(int ready);

namespace {

using zvmi_test::Env;

// A failed ASSERT in the body returns only from the body's own lambda, so the closing reset to not
// ready still runs and the next case does not inherit a ready service.
void with_service(const std::function<void(Env &)> &body, bool ready = true) {
    iotapp_test::run([&](Env &env) {
        zvapi_device_info_testing_reset(ready ? 1 : 0);
        body(env);
        zvapi_device_info_testing_reset(0);
    });
}

// Takes exactly len characters, so it matches an expected string only when len leaves out the
// terminator, such as 3 for "208". Posted texts carry a larger len, so the cases below read those
// as C strings instead.
std::string text(const zvapi_Device_Info_t &i) { return std::string(i.u.valuebuf.buf, i.u.valuebuf.len); }
// Joins the two halves into one signed value. The high half is widened before the shift because
// shifting a 32-bit value by 32 is undefined. For -90 the halves are 0xFFFFFFFF and 0xFFFFFFA6,
// which join to 0xFFFFFFFFFFFFFFA6.
int64_t integer(const zvapi_Device_Info_t &i) {
    return int64_t(uint64_t(i.u.valueint.high) << 32 | i.u.valueint.low);
}

// Runs parallel to g_seen_by: the record at an index was delivered to the handle at the same
// index, so both have to be cleared together.
std::vector<zvapi_Device_Info_t> g_seen;
std::vector<zvapi_Device_Info_Hndl_t> g_seen_by;
// Copies the record, so it can be examined after the callback has returned. The handle is pushed
// first, so a case that waits for g_seen to grow also finds the matching entry in g_seen_by.
void record_cb(zvapi_Device_Info_Hndl_t h, const zvapi_Device_Info_t *i) {
    g_seen_by.push_back(h);
    g_seen.push_back(*i);
}
// Records nothing, so if it ever replaced record_cb the missing entries in g_seen would show it.
void other_cb(zvapi_Device_Info_Hndl_t, const zvapi_Device_Info_t *) {}

TEST(ZvapiDeviceInfoTest, FiveClientsAtMostEachWithItsOwnHandle) {
    with_service([](Env &) {
        // A set, so two clients given the same handle would collapse into one entry and the size
        // check below would fail.
        std::set<zvapi_Device_Info_Hndl_t> handles;
        for (uint32_t i = 0; i < ZVAPI_DEVICE_INFO_CLIENTS_MAX; ++i) {
            zvapi_Device_Info_Hndl_t h = 0;
            ASSERT_EQ(zvapi_Device_Info_Init2(&h), 0);
            EXPECT_NE(h, 0u);
            handles.insert(h);
        }
        EXPECT_EQ(handles.size(), ZVAPI_DEVICE_INFO_CLIENTS_MAX);
        zvapi_Device_Info_Hndl_t sixth = 0;
        EXPECT_EQ(zvapi_Device_Info_Init2(&sixth), -4);
        // Asked while all places are taken, so the answer also shows that a null pointer gives -2
        // rather than the -4 of a full table.
        EXPECT_EQ(zvapi_Device_Info_Init2(nullptr), -2);
        // The set is ordered, so this is the smallest handle, not necessarily the first one given
        // out.
        const zvapi_Device_Info_Hndl_t first = *handles.begin();
        EXPECT_EQ(zvapi_Device_Info_Release2(first), 0);
        EXPECT_EQ(zvapi_Device_Info_Release2(first), -7);
        EXPECT_EQ(zvapi_Device_Info_Reset2(first), -7);
        // Succeeds only because the release above freed a place; the same call answered -4 before
        // it.
        EXPECT_EQ(zvapi_Device_Info_Init2(&sixth), 0);
        // This loop also releases the handle already given back above. The results are ignored, so
        // that repeat does no harm, nor does it matter if the last client was given the same
        // number again.
        for (zvapi_Device_Info_Hndl_t h : handles) zvapi_Device_Info_Release2(h);
        zvapi_Device_Info_Release2(sixth);
    });
}

// Runs with ready false, so the refusals come from the service's state and not from the arguments,
// which are otherwise well formed.
TEST(ZvapiDeviceInfoTest, NothingBeforeTheServiceIsReadyOrAClientExists) {
    with_service([](Env &) {
        zvapi_Device_Info_Hndl_t h = 0;
        EXPECT_EQ(zvapi_Device_Info_Init2(&h), -13);
        EXPECT_EQ(zvapi_Device_Info_Init(), -13);
        zvapi_Device_Info_t info{};
        // With no client at all a made-up handle gives -13; the -7 of a wrong handle is seen only
        // while some client exists.
        EXPECT_EQ(zvapi_Device_Info_Get2(0x1234, 1, &info), -13);
        EXPECT_EQ(zvapi_Device_Info_Get(1, &info), -1);
    }, false);
}

TEST(ZvapiDeviceInfoTest, GetAnswersTheModemsValuesByIdAndRefusesTheRest) {
    with_service([](Env &env) {
        zvapi_Device_Info_Hndl_t h = 0;
        ASSERT_EQ(zvapi_Device_Info_Init2(&h), 0);
        // Identity and cell are copied once, and the expected values are taken from the modem's
        // own state, so the tables below follow its defaults instead of repeating them.
        const modem_svc::Identity id = env.services.dms().identity();
        const modem_svc::CellState cell = env.services.nas().cell();
        struct TextCase {
            uint8_t id;
            std::string want;
        };
        // These ids answer as text, which is what keeps the leading zero of "01".
        for (const TextCase &c : {TextCase{0, id.modem_build}, TextCase{1, id.imei}, TextCase{4, id.manufacturer},
                                  TextCase{5, id.model}, TextCase{9, modem_svc::device_defaults().iccid},
                                  TextCase{2, modem_svc::device_defaults().imsi}, TextCase{12, "208"},
                                  TextCase{13, "01"}, TextCase{15, id.msisdn}}) {
            zvapi_Device_Info_t info{};
            ASSERT_EQ(zvapi_Device_Info_Get2(h, c.id, &info), 0) << int(c.id);
            EXPECT_EQ(info.id, c.id);
            EXPECT_EQ(info.type, ZVAPI_DEVICE_INFO_TYPE_TEXT);
            EXPECT_EQ(text(info), c.want) << int(c.id);
        }
        struct IntCase {
            uint8_t id;
            int64_t want;
        };
        // Ids 11 and 17 both give the cell id. Id 8 is the modem's time zone multiplied by 15, so
        // a time_zone of 4 is expected as 60.
        for (const IntCase &c : {IntCase{10, cell.rsrp}, IntCase{11, cell.cell_id}, IntCase{14, 1},
                                 IntCase{16, cell.area_code}, IntCase{17, cell.cell_id}, IntCase{22, cell.rsrq},
                                 IntCase{29, 1}, IntCase{30, 0}, IntCase{49, 2}, IntCase{52, 0}, IntCase{53, 1},
                                 IntCase{8, cell.time_zone * 15}, IntCase{18, cell.rrc_state},
                                 IntCase{19, cell.emm_state}, IntCase{21, cell.pci}, IntCase{23, cell.earfcn},
                                 IntCase{34, ZVMI_UIM_APP_STATE_READY},
                                 IntCase{47, env.services.dms().config().periodic_timer},
                                 IntCase{48, env.services.dms().config().active_timer}}) {
            // A fresh zeroed record for each id, so a value left by the previous one cannot
            // satisfy the checks.
            zvapi_Device_Info_t info{};
            ASSERT_EQ(zvapi_Device_Info_Get2(h, c.id, &info), 0) << int(c.id);
            EXPECT_EQ(info.type, ZVAPI_DEVICE_INFO_TYPE_INTEGER);
            EXPECT_EQ(integer(info), c.want) << int(c.id);
        }
        // The system-selection preferences are lists.
        const modem_svc::NasService::SelectionPrefs prefs = env.services.nas().selection();
        struct ListCase {
            uint8_t id;
            std::vector<uint32_t> want;
        };
        // Four of the preferences are expected as lists of one value, while id 44 gives the whole
        // order. The list's len counts 32-bit values, not bytes, as the pointer arithmetic below
        // relies on.
        for (const ListCase &c : {ListCase{40, {prefs.ciot_lte}}, ListCase{41, {prefs.m1_bands}},
                                  ListCase{42, {prefs.nb1_bands}}, ListCase{43, {prefs.mode}},
                                  ListCase{44, prefs.rat_order}}) {
            zvapi_Device_Info_t info{};
            ASSERT_EQ(zvapi_Device_Info_Get2(h, c.id, &info), 0) << int(c.id);
            EXPECT_EQ(info.type, ZVAPI_DEVICE_INFO_TYPE_LIST);
            EXPECT_EQ(std::vector<uint32_t>(info.u.valuelist.buf, info.u.valuelist.buf + info.u.valuelist.len), c.want)
                << int(c.id);
        }
        zvapi_Device_Info_t info{};
        // An id that Get2 does not serve gives -2, while ids 31 and 50 give -1 because the id is
        // served but the modem has no value for it.
        EXPECT_EQ(zvapi_Device_Info_Get2(h, 20, &info), -2);
        EXPECT_EQ(zvapi_Device_Info_Get2(h, 31, &info), -1);   // no network time known
        EXPECT_EQ(zvapi_Device_Info_Get2(h, 50, &info), -1);   // no LAC on LTE
        EXPECT_EQ(zvapi_Device_Info_Get2(h, 1, nullptr), -2);
        EXPECT_EQ(zvapi_Device_Info_Get2(h + 1, 1, &info), -7);
        // The first generation reads the same once initialised.
        EXPECT_EQ(zvapi_Device_Info_Get(1, &info), -1);
        // The open handle h does not count for the first generation: Get was refused just above
        // and works only after this separate Init.
        ASSERT_EQ(zvapi_Device_Info_Init(), 0);
        ASSERT_EQ(zvapi_Device_Info_Get(1, &info), 0);
        EXPECT_EQ(text(info), id.imei);
        zvapi_Device_Info_Release();
        zvapi_Device_Info_Release2(h);
    });
}

TEST(ZvapiDeviceInfoTest, SetReachesTheModemOnlyForItsIds) {
    with_service([](Env &env) {
        zvapi_Device_Info_Hndl_t h = 0;
        ASSERT_EQ(zvapi_Device_Info_Init2(&h), 0);
        const uint32_t one = 1, two = 2;
        EXPECT_EQ(zvapi_Device_Info_Set(h, 51, sizeof one, &one), 0);
        EXPECT_EQ(env.services.dms().identity().priority, 1);
        // The value 2 is refused for this id, and the next check shows that the priority of 1 set
        // before is still in place.
        EXPECT_EQ(zvapi_Device_Info_Set(h, 51, sizeof two, &two), -1);
        EXPECT_EQ(env.services.dms().identity().priority, 1);
        EXPECT_EQ(zvapi_Device_Info_Set(h, 49, sizeof one, &one), 0);
        EXPECT_EQ(zvapi_Device_Info_Set(h, 99, sizeof one, &one), -2);
        EXPECT_EQ(zvapi_Device_Info_Set(h, 51, sizeof one, nullptr), -1);
        EXPECT_EQ(zvapi_Device_Info_Set(h + 1, 51, sizeof one, &one), -7);
        // System selection: values of 32 bits, as many as the length holds.
        const uint32_t order[] = {9, 8};
        // The length is in bytes: 8 bytes make two values, and their order is kept in the modem's
        // selection.
        EXPECT_EQ(zvapi_Device_Info_Set(h, 44, sizeof order, order), 0);
        EXPECT_EQ(env.services.nas().selection().rat_order, (std::vector<uint32_t>{9, 8}));
        EXPECT_EQ(zvapi_Device_Info_Set(h, 41, sizeof two, &two), 0);
        EXPECT_EQ(env.services.nas().selection().m1_bands, 2u);
        EXPECT_EQ(zvapi_Device_Info_Set(h, 41, 2, &two), -1);            // no whole value
        // The array holds only two values, so the refusal has to come from the length of 24 bytes
        // alone.
        EXPECT_EQ(zvapi_Device_Info_Set(h, 44, 6 * sizeof one, order), -1);   // six values
        // PSM timers: PSM on with the one given.
        const uint32_t periodic = 86400, active = 40;
        EXPECT_EQ(zvapi_Device_Info_Set(h, 47, sizeof periodic, &periodic), 0);
        EXPECT_EQ(env.services.dms().config().periodic_timer, periodic);
        EXPECT_TRUE(env.services.dms().config().enabled);
        // Setting one timer must leave the other alone: the periodic timer is still 86400
        // afterwards.
        EXPECT_EQ(zvapi_Device_Info_Set(h, 48, sizeof active, &active), 0);
        EXPECT_EQ(env.services.dms().active_time(), std::optional<uint32_t>(active));
        EXPECT_EQ(env.services.dms().config().periodic_timer, periodic);
        // A length too short for a value gives -2 for this timer, unlike the -1 of the selection
        // ids above.
        EXPECT_EQ(zvapi_Device_Info_Set(h, 48, 2, &active), -2);
        zvapi_Device_Info_Release2(h);
        // The only client is gone, so the answer is -13 and not the -7 that a stale handle gets
        // while other clients remain.
        EXPECT_EQ(zvapi_Device_Info_Set(h, 51, sizeof one, &one), -13);
    });
}

TEST(ZvapiDeviceInfoTest, NotificationsReachTheCallbackOfEachClientWithACallbackId) {
    with_service([](Env &) {
        g_seen.clear();
        g_seen_by.clear();
        zvapi_Device_Info_Hndl_t a = 0, b = 0;
        ASSERT_EQ(zvapi_Device_Info_Init2(&a), 0);
        ASSERT_EQ(zvapi_Device_Info_Init2(&b), 0);
        EXPECT_EQ(zvapi_Device_Info_Set_Callback2(a, ZVAPI_DEVICE_INFO_NETWORK_IND_E, record_cb), 0);
        // Id 11 has no notification: the callback stays as it was.
        EXPECT_EQ(zvapi_Device_Info_Set_Callback2(a, 11, other_cb), 0);
        // Answers 0 but leaves b without a callback, which is why the count below is two records
        // and not four.
        EXPECT_EQ(zvapi_Device_Info_Set_Callback2(b, 11, record_cb), 0);
        EXPECT_EQ(zvapi_Device_Info_Set_Callback2(a, 10, nullptr), -2);
        // Both handles are nonzero, so their sum differs from each of them and belongs to no
        // client.
        EXPECT_EQ(zvapi_Device_Info_Set_Callback2(a + b, 10, record_cb), -7);
        device_info_notify_value2(0);
        zvapi_Device_Info_t rec{};
        rec.id = ZVAPI_DEVICE_INFO_4G_SIG_STRENGTH_E;
        rec.type = ZVAPI_DEVICE_INFO_TYPE_INTEGER;
        rec.u.valueint.low = uint32_t(-90);
        rec.u.valueint.high = 0xFFFFFFFFu;
        // Client a registered through the network id only, yet it receives this signal-strength
        // record too: the id passed at registration does not filter what is delivered.
        device_info_notify_record2(&rec);
        // The first generation's notifications are not theirs.
        device_info_notify_value(1);
        device_info_notify_record(&rec);
        // Two records from four notifications: one for each call ending in 2, both to a. There is
        // no wait because the callbacks have run by the time the notify calls return.
        ASSERT_EQ(g_seen.size(), 2u);
        EXPECT_EQ(g_seen_by[0], a);
        EXPECT_EQ(g_seen[0].id, ZVAPI_DEVICE_INFO_NETWORK_IND_E);
        EXPECT_EQ(integer(g_seen[0]), 0);
        EXPECT_EQ(g_seen[1].id, ZVAPI_DEVICE_INFO_4G_SIG_STRENGTH_E);
        EXPECT_EQ(integer(g_seen[1]), -90);
        zvapi_Device_Info_Release2(a);
        zvapi_Device_Info_Release2(b);
    });
}

std::vector<zvapi_Device_Info_t> g_seen1;
// Each N makes a separate function with its own address, so the interface sees different
// callbacks. Overwriting type with N lets a case tell which one ran, at the cost of the record's
// real type.
template <int N>
void first_cb(const zvapi_Device_Info_t *i) {
    g_seen1.push_back(*i);
    g_seen1.back().type = uint8_t(N);   // which function was called
}

TEST(ZvapiDeviceInfoTest, FirstGenerationFunctionsTakeFiveSlotsAndTheirOwnNotifications) {
    with_service([](Env &) {
        g_seen1.clear();
        g_seen.clear();
        g_seen_by.clear();
        ASSERT_EQ(zvapi_Device_Info_Init(), 0);
        zvapi_Device_Info_Hndl_t h = 0;
        ASSERT_EQ(zvapi_Device_Info_Init2(&h), 0);
        ASSERT_EQ(zvapi_Device_Info_Set_Callback2(h, ZVAPI_DEVICE_INFO_NETWORK_IND_E, record_cb), 0);
        // An id without notifications and a null function change nothing.
        EXPECT_EQ(zvapi_Device_Info_Set_Callback(11, first_cb<9>), 0);
        EXPECT_EQ(zvapi_Device_Info_Set_Callback(10, nullptr), 0);
        EXPECT_EQ(zvapi_Device_Info_Set_Callback(10, first_cb<1>), 0);
        // The same function under another id takes no second slot. If it did, first_cb<5> would be
        // the sixth entry and be refused.
        EXPECT_EQ(zvapi_Device_Info_Set_Callback(29, first_cb<1>), 0);   // already there: once
        EXPECT_EQ(zvapi_Device_Info_Set_Callback(29, first_cb<2>), 0);
        EXPECT_EQ(zvapi_Device_Info_Set_Callback(29, first_cb<3>), 0);
        EXPECT_EQ(zvapi_Device_Info_Set_Callback(29, first_cb<4>), 0);
        EXPECT_EQ(zvapi_Device_Info_Set_Callback(29, first_cb<5>), 0);
        EXPECT_EQ(zvapi_Device_Info_Set_Callback(29, first_cb<6>), -1);   // all five taken
        device_info_notify_value(1);
        ASSERT_EQ(g_seen1.size(), 5u);
        // The functions are called in the order they were registered, so entry 0 carries type 1
        // and entry 4 carries type 5.
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(g_seen1[i].type, i + 1);
            EXPECT_EQ(g_seen1[i].id, ZVAPI_DEVICE_INFO_NETWORK_IND_E);
            EXPECT_EQ(integer(g_seen1[i]), 1);
        }
        EXPECT_TRUE(g_seen.empty());   // not the second generation's
        zvapi_Device_Info_t rec{};
        rec.id = ZVAPI_DEVICE_INFO_MCC_E;
        rec.type = ZVAPI_DEVICE_INFO_TYPE_TEXT;
        strcpy(rec.u.valuebuf.buf, "001");
        // Counts the terminating zero as well: three digits and one more.
        rec.u.valuebuf.len = 4;
        device_info_notify_record(&rec);
        // One record goes to each of the five functions for every notification, so the count grows
        // from 5 to 10 here and to 15 after the posted text. Index 9 is the last of the second
        // round.
        ASSERT_EQ(g_seen1.size(), 10u);
        EXPECT_STREQ(g_seen1[9].u.valuebuf.buf, "001");
        EXPECT_TRUE(g_seen.empty());
        // The modem helpers' texts reach both generations.
        device_info_post_text(ZVAPI_DEVICE_INFO_NETWORK_IND_E, "0");
        EXPECT_EQ(g_seen1.size(), 15u);
        // The handle's client hears just this one, since the two notifications before it were the
        // first generation's.
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen_by[0], h);
        zvapi_Device_Info_Release2(h);
        EXPECT_EQ(zvapi_Device_Info_Release(), 0);
    });
}

TEST(ZvapiDeviceInfoTest, TheCellsLossAndReturnReachClientsAsTextRecords) {
    with_service([](Env &env) {
        g_seen.clear();
        g_seen_by.clear();
        // As the start-up task sets it.
        iotapp_zvmi_set_info_post(device_info_post_text);
        zvapi_Device_Info_Hndl_t a = 0;
        ASSERT_EQ(zvapi_Device_Info_Init2(&a), 0);
        ASSERT_EQ(zvapi_Device_Info_Set_Callback2(a, ZVAPI_DEVICE_INFO_NETWORK_IND_E, record_cb), 0);
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "lost"));
        ASSERT_TRUE(zvmi_test::wait_for([] { return !g_seen.empty(); }, 2000));
        EXPECT_EQ(g_seen_by[0], a);
        EXPECT_EQ(g_seen[0].id, ZVAPI_DEVICE_INFO_NETWORK_IND_E);
        EXPECT_EQ(g_seen[0].type, ZVAPI_DEVICE_INFO_TYPE_TEXT);
        // The length of a posted text is not the length of its string: "0" arrives with 16, so the
        // contents are compared as a C string.
        EXPECT_EQ(g_seen[0].u.valuebuf.len, 16u);
        EXPECT_STREQ(g_seen[0].u.valuebuf.buf, "0");
        // The cell id of the cell found is a decimal text.
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "found"));
        // Looks records up by id, because the cell's return brings several and the case assumes no
        // order among them. A null answer means that the record has not arrived yet.
        const auto seen = [](uint8_t id) -> const zvapi_Device_Info_t * {
            for (const zvapi_Device_Info_t &r : g_seen)
                if (r.id == id) return &r;
            return nullptr;
        };
        ASSERT_TRUE(zvmi_test::wait_for([&] { return seen(17) != nullptr && seen(35) != nullptr; }, 2000));
        // Id 17 arrives here as decimal text, although Get2 answers the same id as an integer.
        EXPECT_STREQ(seen(17)->u.valuebuf.buf, std::to_string(env.services.nas().cell().cell_id).c_str());
        EXPECT_STREQ(seen(35)->u.valuebuf.buf, "6");
        zvapi_Device_Info_t bearer{};
        ASSERT_EQ(zvapi_Device_Info_Get2(a, 35, &bearer), 0);
        zvapi_Device_Info_Release2(a);
        // Takes out the hook set at the start, so that it does not outlast the case.
        iotapp_zvmi_set_info_post(nullptr);
    });
}

TEST(ZvapiDeviceInfoTest, TheLinksByteCountersReachClientsAsDecimalText) {
    with_service([](Env &env) {
        g_seen.clear();
        g_seen_by.clear();
        iotapp_zvmi_set_info_post(device_info_post_text);
        // The data service has to be known to the image's router before the client is opened on
        // the next line, so the case waits for it first.
        ASSERT_TRUE(zvmi_test::wait_for(
            [&] { return ipc_router_test::image_knows(env.services.data().wds().router_name()); }, 500));
        ASSERT_EQ(iotapp_zvmi_wds_init(), 0);
        zvapi_Device_Info_Hndl_t a = 0;
        ASSERT_EQ(zvapi_Device_Info_Init2(&a), 0);
        ASSERT_EQ(zvapi_Device_Info_Set_Callback2(a, ZVAPI_DEVICE_INFO_TX_BYTES_E, record_cb), 0);
        // Registering the same callback under a second id does not deliver a record twice: the
        // second entry below is already the received bytes, not a repeat of the sent ones.
        ASSERT_EQ(zvapi_Device_Info_Set_Callback2(a, ZVAPI_DEVICE_INFO_RX_BYTES_E, record_cb), 0);
        modem_svc::DataServices::Counters c;
        c.tx_bytes = 4096;
        c.rx_bytes = 1048576;
        ASSERT_EQ(env.services.data().event_report(0, c), 1u);
        ASSERT_TRUE(zvmi_test::wait_for([] { return g_seen.size() >= 2; }, 2000));
        EXPECT_EQ(g_seen[0].id, ZVAPI_DEVICE_INFO_TX_BYTES_E);
        EXPECT_EQ(g_seen[0].type, ZVAPI_DEVICE_INFO_TYPE_TEXT);
        EXPECT_STREQ(g_seen[0].u.valuebuf.buf, "4096");
        EXPECT_EQ(g_seen[1].id, ZVAPI_DEVICE_INFO_RX_BYTES_E);
        EXPECT_STREQ(g_seen[1].u.valuebuf.buf, "1048576");
        zvapi_Device_Info_Release2(a);
        iotapp_zvmi_wds_release();
        iotapp_zvmi_set_info_post(nullptr);
    });
}

TEST(ZvapiDeviceInfoTest, ThePsmTimersOfAnEnabledConfigurationReachClients) {
    with_service([](Env &env) {
        g_seen.clear();
        g_seen_by.clear();
        iotapp_zvmi_set_info_post(device_info_post_text);
        // Asks for the configuration changes before the modem sends one below, as the two timer
        // records come from that event.
        ASSERT_EQ(register_psm_cfg_change(), 0);
        zvapi_Device_Info_Hndl_t a = 0;
        ASSERT_EQ(zvapi_Device_Info_Init2(&a), 0);
        // One callback per client, set through an id with notifications,
        // hears every notification.
        ASSERT_EQ(zvapi_Device_Info_Set_Callback2(a, ZVAPI_DEVICE_INFO_NETWORK_IND_E, record_cb), 0);
        ASSERT_EQ(env.services.dms().send_enabled(true), 1u);
        ASSERT_TRUE(zvmi_test::wait_for([] { return g_seen.size() >= 2; }, 2000));
        // One event gives two records, with the active timer (48) ahead of the periodic one (47).
        EXPECT_EQ(g_seen[0].id, 48);
        EXPECT_STREQ(g_seen[0].u.valuebuf.buf, std::to_string(env.services.dms().config().active_timer).c_str());
        EXPECT_EQ(g_seen[1].id, 47);
        EXPECT_EQ(g_seen[1].type, ZVAPI_DEVICE_INFO_TYPE_TEXT);
        EXPECT_STREQ(g_seen[1].u.valuebuf.buf, std::to_string(env.services.dms().config().periodic_timer).c_str());
        zvapi_Device_Info_Release2(a);
        iotapp_zvmi_set_info_post(nullptr);
    });
}

}  // namespace
