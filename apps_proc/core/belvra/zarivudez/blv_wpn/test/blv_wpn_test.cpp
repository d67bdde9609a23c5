// Terrestrial positioning over the location interface's scripted double
// (which answers fix requests the way the test says), in virtual time: the
// thread's waits, cancels and reports as the message loop hands them to a
// handler, the reports built from fixes, and the module's request guard.
// The modem item check runs against the modem's file service over the
// real router.
#include "blv_wpn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blv_efs.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_print.h"
#include "blv_time_testing.h"
#include "blv_uart_testing.h"
#include "blv_wpn_testing.h"
#include "efs_pending_testing.h"
#include "location_zvapi_testing.h"
#include "lte_cm_testing.h"
#include "modem_efs.h"
#include "sim_control.h"
#include "zv_rtos.h"
#include "zvapi_fs_lock.h"
#include "zvmi_test_chip.h"

namespace {

// Drives the positioning service from request to report and checks both the report and the printed
// log. with_wpn gives a test a fresh service, message loop and clock; requests go to the scripted
// location interface, and the resulting messages reach keep_reports, which stores them in
// g_posted. A test sleeps in reports() until enough have come, then looks at g_posted, the
// script's counters and printed(). The modem item test uses with_modem instead and needs no loop
// or reports.
constexpr uint64_t k2018 = 1514764800;   // 2018-01-01 00:00:00 in UNIX seconds
namespace script = location_zvapi_test;

struct Posted {
    blv_wpn_report report;
    uint32_t tick;
};
std::vector<Posted> g_posted;

// The id and the exact size are checked before the copy, so other messages on the loop are passed
// over. The tick stored is the moment the handler ran, which is what the timing tests measure.
void keep_reports(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_WPN_LOC_INF_MSG || length != sizeof(blv_wpn_report)) return;
    Posted p{};
    std::memcpy(&p.report, payload, sizeof p.report);
    p.tick = tx_time_get();
    g_posted.push_back(p);
}

// Sleeps until n reports came (at most limit ticks).
bool reports(size_t n, uint32_t limit = 5000) {
    // Sleeping one tick at a time lets the service's thread run and the virtual clock advance. At
    // 100 ticks a second the default limit is 50 s.
    for (uint32_t t = 0; t < limit && g_posted.size() < n; ++t) tx_thread_sleep(1);
    // More than n reports also count as success; a test that wants exactly n checks the size
    // itself.
    return g_posted.size() >= n;
}

template <typename F>
void with_wpn(uint64_t unix_s, F body) {
    // The script, the reports and the service are cleared before the kernel starts, so nothing
    // from an earlier test, such as a request count or a thread that is gone, is carried into this
    // one.
    script::reset();
    efs_pending_reset();
    g_posted.clear();
    blv_wpn_testing_forget();
    blv_time_testing::with_clock(unix_s, [&] {
        zvapi_FS_lock_init();
        blv_debug_level_set(BLV_LOG_WPN, 1);
        // A failed ASSERT leaves only this lambda: body is then not run, but the clean-up after
        // with_clock still is.
        ASSERT_EQ(blv_loop_init(), 0);
        ASSERT_EQ(blv_loop_msg_callback_register(keep_reports), 0);
        // Drops what the set-up printed, so that printed() shows only what body caused.
        blv_uart_pending_clear();
        body();
        blv_loop_testing_forget();
    });
    blv_wpn_testing_forget();
    script::reset();
}

// Altitude and vertical accuracy are filled whatever the flags say, so a test can see that the
// report leaves out values whose flag is missing.
zvapi_Location_t fix(uint16_t flags, float accuracy, uint64_t timestamp) {
    zvapi_Location_t l{};
    l.size = sizeof l;
    l.flags = flags;
    l.timestamp = timestamp;
    l.latitude = 47.512345;
    l.longitude = -8.254321;
    l.altitude = 415.5;
    l.accuracy = accuracy;
    l.verticalAccuracy = 12.25f;
    return l;
}

// Reading does not use the text up: tests search the same output several times, and clear it
// themselves where they compare it whole.
std::string printed() { return blv_uart_pending_text(); }

TEST(BlvWpn, ARequestWithoutAFixWaitsItsTimeOutAndASecondThenCancelsAndReportsATimeOut) {
    with_wpn(k2018 + 100, [] {
        script::script().time_out_fixes = false;   // no answer at all
        const uint32_t asked = tx_time_get();
        ASSERT_EQ(blv_location_wpn_request(10000), 0);
        ASSERT_TRUE(reports(1)) << printed();
        EXPECT_EQ(g_posted[0].report.status, BLV_WPN_STATUS_TIMEOUT);
        EXPECT_EQ(g_posted[0].report.valid, 0u);
        // 10000 ms are 1000 ticks and the extra second 100 more, so the report is due at 1100; two
        // ticks are allowed for the hand-over through the loop.
        EXPECT_GE(g_posted[0].tick - asked, 1100u);
        EXPECT_LE(g_posted[0].tick - asked, 1102u);
        // The single shot as asked for, then its cancel; the client closed.
        const zvapi_Single_Shot_Request_t &r = script::script().last_single_shot;
        EXPECT_EQ(r.size, 12u);
        EXPECT_EQ(r.powerLevel, 1u);
        EXPECT_EQ(r.accuracyLevel, 1u);
        EXPECT_EQ(r.timeout, 10000u);
        EXPECT_EQ(script::script().single_shots, 1u);
        EXPECT_EQ(script::script().requests, 2u);   // the single shot and its cancel
        EXPECT_EQ(script::script().deinits, 1u);
        EXPECT_EQ(blv_wpn_testing_client_open(), 0);
        const std::string out = printed();
        EXPECT_NE(out.find("[WPN] start_single_shot:"), std::string::npos) << out;
        EXPECT_NE(out.find("start event with timeout = 10000\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("cancel single shot( session id = 1)\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("timeout event\r\n"), std::string::npos) << out;
        // Nothing more comes.
        tx_thread_sleep(3000);
        // The 3000 ticks slept are 30 s, far beyond the 11 s of the request, so a second report
        // would have shown by now.
        EXPECT_EQ(g_posted.size(), 1u);
    });
}

TEST(BlvWpn, FixesAreReportedByTheirFlagsAndAFixWiderThanFiveHundredKilometresFails) {
    // The report numbers its valid bits differently from the fix's flags: 0x1 stays 0x1, 0x2 stays
    // 0x2, 0x10 becomes 0x4 and 0x20 becomes 0x8. All four flags together, 0x33, therefore give
    // 0xF, and 0x11 gives 0x5. The last two rows fix the accuracy limit: 500000 m itself is still
    // accepted.
    struct Case {
        const char *what;
        uint16_t flags;
        float accuracy;
        uint32_t status;
        uint32_t valid;
    } cases[] = {
        {"every value", 0x1 | 0x2 | 0x10 | 0x20, 50.0f, BLV_WPN_STATUS_FIX, 0xF},
        {"position only", 0x1, 50.0f, BLV_WPN_STATUS_FIX, 0x1},
        {"600 km", 0x1 | 0x10, 600000.0f, BLV_WPN_STATUS_FAILURE, 0x5},
        {"500 km stands", 0x1 | 0x10, 500000.0f, BLV_WPN_STATUS_FIX, 0x5},
    };
    for (const Case &c : cases) {
        // Each case gets its own fresh service, so the report is at index 0 and the request count
        // starts from zero.
        with_wpn(k2018 + 100, [&] {
            // In milliseconds: 86400 s are one day and 3661 s are 1 h 1 min 1 s, with 250 ms on
            // top.
            const uint64_t stamp = (k2018 + 86400 + 3661) * 1000 + 250;   // 2018-01-02 01:01:01.250
            script::script().time_out_fixes = false;
            script::script().give_fix = true;
            script::script().fix = fix(c.flags, c.accuracy, stamp);
            ASSERT_EQ(blv_location_wpn_request(5000), 0);
            ASSERT_TRUE(reports(1)) << c.what << printed();
            const blv_wpn_report &r = g_posted[0].report;
            EXPECT_EQ(r.status, c.status) << c.what;
            EXPECT_EQ(r.valid, c.valid) << c.what;
            // The time, position and accuracy are expected for the 600 km case as well: a refused
            // fix changes the status but keeps its values.
            EXPECT_EQ(r.timestamp, stamp) << c.what;
            // struct tm counts years from 1900 and months from 0, so 118 and 0 mean January 2018.
            EXPECT_EQ(r.time.tm_year, 118);
            EXPECT_EQ(r.time.tm_mon, 0);
            EXPECT_EQ(r.time.tm_mday, 2);
            EXPECT_EQ(r.time.tm_hour, 1);
            EXPECT_EQ(r.time.tm_min, 1);
            EXPECT_EQ(r.time.tm_sec, 1);
            EXPECT_DOUBLE_EQ(r.latitude, 47.512345);
            EXPECT_DOUBLE_EQ(r.longitude, -8.254321);
            EXPECT_DOUBLE_EQ(r.altitude, (c.valid & 0x2) ? 415.5 : 0.0);
            EXPECT_FLOAT_EQ(r.accuracy, (c.valid & 0x4) ? c.accuracy : 0.0f);
            EXPECT_FLOAT_EQ(r.vertical_accuracy, (c.valid & 0x8) ? 12.25f : 0.0f);
            EXPECT_EQ(r.reserved0 | r.reserved1, 0u);
            // The end of the request closes the client and nothing is cancelled.
            for (int i = 0; i < 100 && blv_wpn_testing_client_open() != 0; ++i) tx_thread_sleep(1);
            EXPECT_EQ(blv_wpn_testing_client_open(), 0);
            // One request is the single shot alone; a cancel would have made it two, as in the
            // time-out test.
            EXPECT_EQ(script::script().requests, 1u) << c.what;
            const std::string out = printed();
            EXPECT_NE(out.find("latitude and longitude: 47.51235 -8.25432\r\n"), std::string::npos) << out;
            // Compares two truth values: the line must be there for the failed case and absent for
            // the others.
            EXPECT_EQ(out.find("drop this result") != std::string::npos, c.status == BLV_WPN_STATUS_FAILURE) << out;
        });
    }
}

TEST(BlvWpn, AFixWithoutATimeStampCarriesTheCurrentTimeInBothFields) {
    with_wpn(k2018 + 3600, [] {
        tx_thread_sleep(500);   // 5 s on
        zvapi_Location_t l = fix(0x1, 0.0f, 0);
        // The helper is called directly, without a request, so only the building of the report is
        // tested.
        blv_wpn_report r{};
        EXPECT_EQ(singleshot_cb_helper(&l, &r), 0);
        // 3600 s at the start plus the 5 s slept make 3605 s, in milliseconds; the broken-down
        // time must agree at 01:00:05.
        EXPECT_EQ(r.timestamp, (k2018 + 3605) * 1000);
        EXPECT_EQ(r.time.tm_year, 118);
        EXPECT_EQ(r.time.tm_mday, 1);
        EXPECT_EQ(r.time.tm_hour, 1);
        EXPECT_EQ(r.time.tm_sec, 5);
        EXPECT_NE(printed().find("TX 1.0 have no valid timestamp, use system utc instead\r\n"), std::string::npos);
    });
}

TEST(BlvWpn, OtherErrorsFailAndAFailedSingleShotClosesTheClient) {
    with_wpn(k2018, [] {
        script::script().time_out_fixes = false;
        ASSERT_EQ(blv_location_wpn_request(2000), 0);
        // Gives the service's thread time to start its single shot, since the answer below needs
        // one to be waiting.
        tx_thread_sleep(10);
        // The answer carries both a valid position and an error; the error decides the status.
        ASSERT_TRUE(script::single_shot(fix(0x1, 1.0f, 0), ZVAPI_LOCATION_ERROR_GENERAL_FAILURE));
        ASSERT_TRUE(reports(1));
        EXPECT_EQ(g_posted[0].report.status, BLV_WPN_STATUS_FAILURE);
        EXPECT_NE(printed().find("Unknown Err = 1\r\n"), std::string::npos);
        // A client the interface refuses: status 1 at once.
        script::script().init_result = ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
        // The request still returns 0, because the refusal happens later in the service and comes
        // back as a report.
        ASSERT_EQ(blv_location_wpn_request(2000), 0);
        ASSERT_TRUE(reports(2));
        EXPECT_EQ(g_posted[1].report.status, BLV_WPN_STATUS_FAILURE);
        // At most 0.2 s after the first report, where waiting out the 2 s time-out and its extra
        // second would take 300 ticks.
        EXPECT_LE(g_posted[1].tick - g_posted[0].tick, 20u);
        EXPECT_NE(printed().find("error: zvapi_Loc_Init() = 1\r\n"), std::string::npos);
        // A zero time-out is taken and ignored.
        script::script().init_result = 0;
        ASSERT_EQ(blv_location_wpn_request(0), 0);
        tx_thread_sleep(500);
        // 5 s without a new report: a zero time-out starts no wait whose end would be reported.
        EXPECT_EQ(g_posted.size(), 2u);
    });
}

TEST(BlvWpn, ANewRequestCancelsTheOneRunning) {
    with_wpn(k2018, [] {
        script::script().time_out_fixes = false;
        // With 60 s this request would end after 6100 ticks, past the 5000 that reports() waits,
        // so the report below can only belong to the second one.
        ASSERT_EQ(blv_location_wpn_request(60000), 0);
        tx_thread_sleep(10);
        const uint32_t asked = tx_time_get();
        ASSERT_EQ(blv_location_wpn_request(1000), 0);
        ASSERT_TRUE(reports(1));
        EXPECT_EQ(g_posted[0].report.status, BLV_WPN_STATUS_TIMEOUT);
        EXPECT_EQ(script::script().single_shots, 2u);
        EXPECT_EQ(script::script().last_single_shot.timeout, 1000u);
        EXPECT_NE(printed().find("cancel single shot session id = 1\r\n"), std::string::npos) << printed();
        // The lower bound also shows that the cancelled request sent no report of its own, which
        // would have come first and almost at once.
        EXPECT_GE(g_posted[0].tick - asked, 200u);   // 1 s and a second more
        EXPECT_LE(g_posted[0].tick - asked, 202u) << printed();
    });
}

TEST(BlvWpn, TheModulesRequestNeedsATimeOutAndTheNetwork) {
    with_wpn(k2018, [] {
        script::script().time_out_fixes = false;
        // The time-out is checked before the network, so the signal strength plays no part here.
        EXPECT_EQ(at_WpnGet(0), 2);
        EXPECT_NE(printed().find("error: TimeoutMs is zero\r\n"), std::string::npos);
        lte_cm_testing_set_rssi("0");
        EXPECT_EQ(at_WpnGet(10000), 1);
        EXPECT_NE(printed().find("network rssi = 0\r\n"), std::string::npos);
        EXPECT_NE(printed().find("network is unavailable, abort wpn request\r\n"), std::string::npos);
        // Leaves time for a single shot to be started, had either refused call reached the
        // service.
        tx_thread_sleep(50);
        EXPECT_EQ(script::script().single_shots, 0u);
        // The sign is dropped on the way: "-71" is read as 71, which is not 0 and so counts as a
        // network.
        lte_cm_testing_set_rssi("-71");
        EXPECT_EQ(at_WpnGet(1000), 0);
        EXPECT_NE(printed().find("network rssi = 71\r\n"), std::string::npos);
        ASSERT_TRUE(reports(1));
        EXPECT_EQ(script::script().single_shots, 1u);
        // with_wpn does not reset the signal strength, so the test does it.
        lte_cm_testing_reset();
    });
    // The two ends of the accepted range, then values just outside and far beyond it.
    for (int v : {0, 4}) EXPECT_EQ(get_wpn_map_error(v), v);
    for (int v : {-1, 5, 26}) EXPECT_EQ(get_wpn_map_error(v), 1);
}

// The modem's assistance item through its file service.
void with_modem(const std::function<void(SimControlSocket &)> &body) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        const modem_router::Name name = env.services.efs().service().router_name();
        // The item calls travel over the router, so the body may start only once this side knows
        // the file service's name.
        ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(name); }, 500));
        SimControlSocket ctl;
        modem_svc::add_efs_commands(ctl, env.services.efs());
        blv_debug_level_set(BLV_LOG_WPN, 1);
        blv_uart_pending_clear();
        body(ctl);
    });
}

// Reads the item through the modem's own command, so the effect of a fix is seen without relying
// on the call under test.
constexpr const char *kItem = "efs get /nv/item_files/gps/cgps/ulp/tle/gnss_vornt_feature_control";

TEST(BlvWpn, TheModemItemIsCheckedAndFixedToFour) {
    with_modem([](SimControlSocket &ctl) {
        // The modem's own 0: without the fix flag it stays so.
        EXPECT_EQ(blv_location_wpn_env_fix_nv(0, 2), -1);
        EXPECT_EQ(printed(), "NV item #65733  - Wrong Value 0\n\r");
        EXPECT_EQ(ctl.execute(kItem), "00\nok\n");
        // At 3, fixed silently.
        const uint8_t three = 3;
        ASSERT_EQ(blv_vorn_feature_control_put(&three), 0);
        blv_uart_pending_clear();
        EXPECT_EQ(blv_location_wpn_env_fix_nv(1, 0), 0);
        EXPECT_EQ(printed(), "");
        EXPECT_EQ(ctl.execute(kItem), "04\nok\n");
        // At 4: passes; mode 1 prints through the module with the place.
        EXPECT_EQ(blv_location_wpn_env_fix_nv(0, 1), 0);
        EXPECT_NE(printed().find("[WPN] blv_location_wpn_env_fix_nv:"), std::string::npos) << printed();
        EXPECT_NE(printed().find(": NV item #65733  - Pass\n\r"), std::string::npos) << printed();
        // At 7 with bare lines: the wrong value, then fixed.
        const uint8_t seven = 7;
        ASSERT_EQ(blv_vorn_feature_control_put(&seven), 0);
        blv_uart_pending_clear();
        // Mode 5 is neither 0 nor 1, and any such mode prints the bare lines.
        EXPECT_EQ(blv_location_wpn_env_fix_nv(1, 5), 0);
        // The wrong value is printed before the fix is tried, so a successful fix leaves two
        // lines.
        EXPECT_EQ(printed(), "NV item #65733  - Wrong Value 7\n\rNV item #65733  - Fixed\n\r");
    });
}

}  // namespace
