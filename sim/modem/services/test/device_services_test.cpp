// The modem's cell and SIM commands on its control socket, and what the
// cell's loss does to the data calls.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem_data.h"
#include "modem_device.h"
#include "modem_dms.h"
#include "modem_efs.h"
#include "modem_services.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

namespace {

using modem_svc::CellState;
using zvmi_test::Env;

// Runs the modem's cell, app, SIM and APN commands through a control socket and reads their effect
// back from the service objects, so both the reply text and the stored state are checked. Two
// tests work without the socket: one writes NV items and watches the device identity, the other
// feeds encoded requests to the device service and collects its answers through a local client.
// Each body runs inside zvmi_test::run on the Env it is given. Steps within a test build on the
// state left by the earlier ones, so their order matters.
TEST(ModemDeviceServices, CellWordsChangeTheCellAndLosingItDetachesTheCalls) {
    zvmi_test::run([](Env &env) {
        SimControlSocket ctl;
        modem_svc::add_commands(ctl, env.services);
        modem_svc::NasService &nas = env.services.nas();
        // The starting values have to be checked before any other command, as the ones below
        // overwrite operator, signal, roaming and radio mode.
        EXPECT_EQ(ctl.execute("cell"),
                  "radio lte m1 in service mcc 208 mnc 01 tac 10779 ci 1715004 rsrp -95 rsrq -10 roaming off\n"
                  "cell attached\nok\n");
        EXPECT_EQ(ctl.execute("cell set 310 410 4660 305419"), "ok\n");
        // CellState is held by value, so this copy does not follow later commands; it is fetched
        // again after the signal, roam and rat words.
        CellState c = nas.cell();
        EXPECT_EQ(c.mcc, modem_svc::plmn_digits("310"));
        EXPECT_EQ(c.mnc, modem_svc::plmn_digits("410"));
        EXPECT_EQ(c.area_code, 4660);
        EXPECT_EQ(c.cell_id, 305419u);
        EXPECT_EQ(ctl.execute("cell signal -110 -15"), "ok\n");
        EXPECT_EQ(ctl.execute("cell roam on"), "ok\n");
        EXPECT_EQ(ctl.execute("cell rat nb1"), "ok\n");
        c = nas.cell();
        EXPECT_EQ(c.rsrp, -110);
        EXPECT_EQ(c.rsrq, -15);
        EXPECT_TRUE(c.roaming);
        EXPECT_EQ(c.ciot_mode, ZVMI_NAS_CIOT_NB1);
        // Nothing is sent to the data service here: its attached flag has to follow the cell's
        // service state in both directions.
        EXPECT_EQ(ctl.execute("cell lost"), "ok\n");
        EXPECT_FALSE(nas.cell().in_service);
        EXPECT_FALSE(env.services.data().attached());
        EXPECT_EQ(ctl.execute("cell found"), "ok\n");
        EXPECT_TRUE(nas.cell().in_service);
        EXPECT_TRUE(env.services.data().attached());
        // Malformed words change nothing.
        for (const char *bad : {"cell set 31 410 1 1", "cell set 310 4100 1 1", "cell set 310 41 70000 1",
                                "cell signal x 1", "cell roam maybe", "cell rat gsm", "cell lost now"}) {
            // rfind with position 0 tests the start of the reply only. The words cover a two-digit
            // mcc, a four-digit mnc, an area code of 70000 (above the 16-bit limit of 65535), a
            // non-number, unknown choices and a surplus word.
            EXPECT_EQ(ctl.execute(bad).rfind("error: usage: cell", 0), 0u) << bad;
        }
        // The first malformed line carried 31 as its mcc, so a partial write would show here.
        EXPECT_EQ(nas.cell().mcc, modem_svc::plmn_digits("310"));
    });
}

TEST(ModemDeviceServices, TheIdentitysImeiFollowsItsNvItem) {
    zvmi_test::run([](Env &env) {
        modem_svc::EfsService &efs = env.services.efs();
        // Kept as a copy, because the identity changes once the item is written.
        const std::string first = env.services.dms().identity().imei;
        EXPECT_EQ(modem_svc::imei_of_item(*efs.file("/nvm/num/550")), first);
        efs.put("/nvm/num/550", modem_svc::imei_item("490154203237518"));
        EXPECT_EQ(env.services.dms().identity().imei, "490154203237518");
        // Bytes that are no IMEI item leave the identity as it was.
        efs.put("nvm/num/550", {0x08, 0x4A, 0x10});
        // A valid IMEI in the neighbouring item 551 must not reach the identity either; the check
        // below covers this write and the short one before it.
        efs.put("/nvm/num/551", modem_svc::imei_item("357391080123450"));
        EXPECT_EQ(env.services.dms().identity().imei, "490154203237518");
        // The length is consistent, 0x08 followed by eight bytes, so the refusal rests on the
        // contents: the last byte's high nibble is F, which is no decimal digit.
        EXPECT_EQ(modem_svc::imei_of_item({0x08, 0x4A, 0x10, 0x45, 0x02, 0x34, 0x23, 0x57, 0xF1}), "");
    });
}

TEST(ModemDeviceServices, SimFilesAreStoredAsACardStoresThem) {
    zvmi_test::run([](Env &env) {
        SimControlSocket ctl;
        modem_svc::add_commands(ctl, env.services);
        modem_svc::UimService &uim = env.services.uim();
        EXPECT_EQ(ctl.execute("sim set iccid 890126012"), "ok\n");
        // Two digits go into a byte, the first in the low nibble: 89 becomes 98, 01 becomes 10, 26
        // becomes 62. With nine digits the last one stands alone and F fills the high nibble,
        // giving F2.
        EXPECT_EQ(uim.file(ZVMI_UIM_FILE_ICCID), (std::vector<uint8_t>{0x98, 0x10, 0x62, 0x10, 0xF2}));
        EXPECT_EQ(ctl.execute("sim set imsi 20813012"), "ok\n");
        // The leading 05 counts the bytes after it. The first digit, 2, sits in the high nibble of
        // 21, and the remaining digits are swapped in pairs: 08 to 80, 13 to 31, 01 to 10, and the
        // lone 2 to F2.
        EXPECT_EQ(uim.file(ZVMI_UIM_FILE_IMSI), (std::vector<uint8_t>{0x05, 0x21, 0x80, 0x31, 0x10, 0xF2}));
        EXPECT_EQ(ctl.execute("sim"), "sim iccid 98 10 62 10 f2; imsi 05 21 80 31 10 f2; powered\nok\n");
        for (const char *bad : {"sim set iccid 89x1", "sim set imsi 12345", "sim set imsi 1234567890123456",
                                "sim set pin 1234"})
            EXPECT_EQ(ctl.execute(bad).rfind("error: usage: sim", 0), 0u) << bad;
    });
}

}  // namespace

namespace {

// The answers a service sends to a local client, as they come (host time).
struct Answers {
    // A delayed answer arrives while the test is polling, so both the handler and the readers take
    // this lock.
    std::mutex mu;
    std::vector<std::vector<uint8_t>> got;
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
    // The result TLV's error of the i-th answer, or -1.
    int error(size_t i) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<modem_svc::Tlv> tlvs;
        // The lock stays held to the end because m refers into got, which a new answer could
        // reallocate. at() throws when there is no i-th answer, which is why callers assert the
        // count first.
        const std::vector<uint8_t> &m = got.at(i);
        uint16_t v[2] = {};
        if (m.size() < modem_svc::kHeaderLen ||
            !modem_svc::parse(m.data() + modem_svc::kHeaderLen, m.size() - modem_svc::kHeaderLen, &tlvs))
            return -1;
        const modem_svc::Tlv *r = modem_svc::find(tlvs, modem_svc::kResultTlv);
        if (r == nullptr || r->value.size() != 4) return -1;
        // The value is two 16-bit words, the result and then the error code; the code counts only
        // when the result is not zero.
        memcpy(v, r->value.data(), 4);
        return v[0] == 0 ? 0 : v[1];
    }
};

TEST(ModemDeviceServices, KnobsFailOrDelayTheRequestsOfOneMessage) {
    zvmi_test::run([](Env &env) {
        modem_svc::Service &svc = env.services.dms().service();
        Answers answers;
        // The handler captures answers by reference, so it is removed at the end of the body,
        // before answers goes away.
        svc.set_local(77, [&](const modem_router::Address &, const std::vector<uint8_t> &m) {
            std::lock_guard<std::mutex> g(answers.mu);
            answers.got.push_back(m);
        });
        // The first number matches the 77 given to set_local, which is how the answers reach the
        // handler.
        const modem_router::Address from{77, 5};
        uint16_t txn = 0;
        const auto ask = [&](uint16_t msg) {
            modem_svc::Header h;
            h.txn = ++txn;
            h.msg = msg;
            const std::vector<uint8_t> req = modem_svc::message(h, modem_svc::Tlvs());
            // The request is handed straight to the service, so without a delay its answer is in
            // the list when ask returns.
            svc.receive(from, req.data(), req.size());
        };
        constexpr uint16_t kImei = 0x25, kModel = 0x22;

        // A failed message answers its error; the others are untouched.
        svc.fail_message(kImei, 25);
        ask(kImei);
        ask(kModel);
        ASSERT_EQ(answers.count(), 2u);
        EXPECT_EQ(answers.error(0), 25);
        EXPECT_EQ(answers.error(1), 0);
        // Knobs are listed in decimal: 0x25 is message 37, and the 25 after it is the error code.
        EXPECT_EQ(svc.knobs(), std::vector<std::string>{"fail 37 25"});
        // Error 0 takes the knob away instead of answering with a zero error.
        svc.fail_message(kImei, 0);
        ask(kImei);
        ASSERT_EQ(answers.count(), 3u);
        EXPECT_EQ(answers.error(2), 0);

        // A delayed message is answered later, after a message asked after it.
        svc.delay_message(kImei, 300);
        // Taken before the request goes out, so the measured time cannot come out shorter than the
        // delay.
        const auto t0 = std::chrono::steady_clock::now();
        ask(kImei);
        ask(kModel);
        EXPECT_EQ(answers.count(), 4u);
        // Waits up to 300 times 10 ms, three seconds for a 300 ms delay, and stops as soon as the
        // fifth answer is in.
        for (int i = 0; i < 300 && answers.count() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(answers.count(), 5u);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
        modem_svc::Header last;
        ASSERT_TRUE(modem_svc::decode_header(answers.got[4].data(), answers.got[4].size(), &last));
        // The message id proves the order: the model request, asked second, was answered fourth,
        // and the delayed one fifth.
        EXPECT_EQ(last.msg, kImei);
        EXPECT_EQ(answers.error(4), 0);
        svc.delay_message(kImei, 0);
        EXPECT_TRUE(svc.knobs().empty());
        svc.set_local(0, nullptr);
    });
}

TEST(ModemDeviceServices, TheCellsDetailsSimStateAndApnTableAreDrivenFromTheControlSocket) {
    zvmi_test::run([](Env &env) {
        SimControlSocket ctl;
        modem_svc::add_commands(ctl, env.services);
        modem_svc::NasService &nas = env.services.nas();
        EXPECT_EQ(ctl.execute("cell tz -8 1"), "ok\n");
        EXPECT_EQ(ctl.execute("cell loc 12 1850 3"), "ok\n");
        EXPECT_EQ(ctl.execute("cell rrc connected"), "ok\n");
        const CellState c = nas.cell();
        EXPECT_EQ(c.time_zone, -8);
        EXPECT_EQ(c.daylight_saving, 1);
        EXPECT_EQ(c.pci, 12);
        EXPECT_EQ(c.earfcn, 1850);
        EXPECT_EQ(c.timing_advance, 3u);
        EXPECT_EQ(c.rrc_state, 1);
        // Besides the values just set, this pins the defaults of the fields no command has touched
        // yet.
        EXPECT_EQ(ctl.execute("cell details"),
                  "tz -8 dst 1 pci 12 earfcn 1850 tadv 3 rrc 1 tx 230 rx -950/- nitz 0 mode pref 16 ciot pref 3 "
                  "edrx m1 off 5/3 edrx nb1 off 9/3\nok\n");
        EXPECT_EQ(ctl.execute("cell txrx 125 -801 -812"), "ok\n");
        EXPECT_EQ(ctl.execute("cell nitz 1514764800"), "ok\n");
        // The spaces around the searched text keep 125 from matching inside a longer number.
        EXPECT_NE(ctl.execute("cell details").find(" tx 125 rx -801/-812 nitz 1514764800 "), std::string::npos);
        // Leaving out the second receive level clears the earlier -812, shown as "-", rather than
        // keeping it.
        EXPECT_EQ(ctl.execute("cell txrx 125 -801"), "ok\n");
        // "none" is stored as 0, so 0 itself is refused as a time below.
        EXPECT_EQ(ctl.execute("cell nitz none"), "ok\n");
        EXPECT_NE(ctl.execute("cell details").find(" tx 125 rx -801/- nitz 0 "), std::string::npos);
        // Several words sit just past a limit: LTE physical cell ids end at 503, and 40000 does
        // not fit a signed 16-bit level.
        for (const char *bad : {"cell tz 97 0", "cell tz 4 3", "cell loc 504 1 1", "cell rrc busy", "cell report 4",
                                "cell report", "cell txrx 1", "cell txrx 1 2 3 4", "cell txrx 40000 1",
                                "cell nitz 0", "cell nitz -5", "cell nitz soon"})
            EXPECT_EQ(ctl.execute(bad).rfind("error: usage: cell", 0), 0u) << bad;
        // The customer application's loaded state the device service reports.
        EXPECT_EQ(ctl.execute("app"), "app priority 0 loaded 1\nok\n");
        EXPECT_EQ(ctl.execute("app loaded 2"), "app priority 0 loaded 2\nok\n");
        EXPECT_EQ(env.services.dms().identity().loaded, 2);
        for (const char *bad : {"app loaded 256", "app loaded", "app priority 1", "app loaded 2 3"})
            EXPECT_EQ(ctl.execute(bad).rfind("error: usage: app", 0), 0u) << bad;
        EXPECT_EQ(ctl.execute("app loaded 1"), "app priority 0 loaded 1\nok\n");
        // No client has a call or a bound port: the report reaches nobody.
        EXPECT_EQ(ctl.execute("cell report 0"), "event report to 0 clients\nok\n");

        modem_svc::UimService &uim = env.services.uim();
        // Asserted, because the checks below index the first application directly.
        ASSERT_EQ(uim.apps().size(), 1u);
        EXPECT_EQ(ctl.execute("sim state 3"), "ok\n");
        EXPECT_EQ(uim.apps()[0].state, 3);
        EXPECT_EQ(uim.apps()[0].pin1, 0);
        EXPECT_EQ(ctl.execute("sim state 2 pin1 1"), "ok\n");
        EXPECT_EQ(uim.apps()[0].state, 2);
        EXPECT_EQ(uim.apps()[0].pin1, 1);
        // The application is removed altogether rather than given an empty state, so apps()[0]
        // must not be used after this.
        EXPECT_EQ(ctl.execute("sim state none"), "ok\n");
        EXPECT_TRUE(uim.apps().empty());
        for (const char *bad : {"sim state 256", "sim state ready", "sim state 2 pin1", "sim state 2 pin1 256",
                                "sim state 2 pin 1", "sim state none pin1 1"})
            EXPECT_EQ(ctl.execute(bad).rfind("error: usage: sim", 0), 0u) << bad;

        EXPECT_EQ(ctl.execute("apn"), "no APNs\nok\n");
        EXPECT_EQ(ctl.execute("apn list").rfind("error: usage: apn", 0), 0u);
    });
}

}  // namespace
