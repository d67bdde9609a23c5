// A customer module's own GNSS calls: a module loaded by the module manager
// and run by the module runtime makes them by function id, against the
// modem's location service playing a GPX track in process.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "blv_fid.h"
#include "blv_fid_testing.h"
#include "blv_gnss.h"
#include "blv_gnss_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_time_testing.h"
#include "blv_uart_testing.h"
#include "cms.h"
#include "efs_pending_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "gpx_track.h"
#include "loc_eng_service_testing.h"
#include "memory_map_testing.h"
#include "modem_loc.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "zv_build_file.h"
#include "zvapi_dispatch.h"
#include "zv_nmea_text.h"
#include "zvmi_service_ids.h"

// The firmware-update application's report of the session's states.
extern "C" void handle_fw_set_state_v2(int) {}

namespace {

using namespace my_module;

constexpr uint64_t kToday = 1797337805;   // 2026-12-15 12:30:05
constexpr uint32_t kOut = kScratch + 0xC0;

// The function ids of the module's GNSS calls.
constexpr uint32_t kCloseGps = 101, kGpsStart = 103, kGetLastLocation = 113;
constexpr uint32_t kMsgHandler = 161, kMsgHandlerStop = 162;


// The module's code: its start thread makes the calls the test hands it.
modmgr_test::Commands g_module;
uint32_t start_fn(const uint32_t *, uint32_t) { g_module.serve(); }
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell}, {kStart, start_fn}, {kCallbackLoop, sim_module_lib_callback_loop}};
const sim_module_program kProgram = {"gnssapp", kFunctions, 3};

// A call by function id, made by the module.
int32_t fid(uint32_t id, uint32_t word1 = 0, uint32_t word2 = 0, uint32_t words = 0) {
    int32_t rc = 0;
    g_module.run([&] { rc = module_call(BLV_FID_FIRST + id, word1, word2, words); });
    return rc;
}

// The module's last position, as its call writes it into its memory: the
// call's result and the record.
int32_t last_location(blv_gps_location *out) {
    int32_t rc = 0;
    g_module.run([&] {
        rc = module_call(BLV_FID_FIRST + kGetLastLocation, kOut, 0, 0);
        module_read(kOut, out, sizeof *out);
    });
    return rc;
}

// The modem's service runs in real time: a wait bounded by the host's clock.
template <typename P>
bool wait_real(P pred, uint32_t bound_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        zvmi_test::sleep_ms(10);
    }
    return pred();
}

void ignore_messages(blv_msg_id, void *, uint32_t) {}

// ---- a module that takes the session's reports as messages --------------------

// What the module's message handler read from its own memory: each NMEA
// batch's text with the host time it came, and the module's own count of
// what it found wrong (a payload not a batch's, a text longer than the
// batch, a sentence whose checksum does not hold).
struct ModuleBatch {
    std::chrono::steady_clock::time_point at;
    uint32_t va;   // where in the module's memory it was
    std::string text;
};
std::mutex g_batches_mu;
std::vector<ModuleBatch> g_batches;
std::atomic<uint32_t> g_module_faults{0};
// While set, the module's handler keeps the message it was given (a slow
// module), so the loop's queue fills behind it.
std::atomic<bool> g_hold{false};

uint32_t on_gnss_message(const uint32_t *args, uint32_t count) {
    if (count < 3) return 0;
    while (g_hold.load()) module_call(SIM_MODULE_REQ_SLEEP, 1, 0, 0);
    const uint32_t id = args[0], va = args[1], length = args[2];
    if (id != OEM_GPS_NMEA_EVENT_MSG) return 0;   // the loop's other kinds
    uint16_t n = 0;
    if (length != BLV_GNSS_NMEA_PAYLOAD || va == 0) {
        ++g_module_faults;
        return 0;
    }
    module_read(va, &n, sizeof n);
    if (n == 0 || n > BLV_GNSS_NMEA_TEXT) {
        ++g_module_faults;
        return 0;
    }
    ModuleBatch b{std::chrono::steady_clock::now(), va, std::string(n, '\0')};
    module_read(va + 2, b.text.data(), n);
    if (zv_nmea::whole_sentences(b.text) <= 0) ++g_module_faults;
    std::lock_guard<std::mutex> g(g_batches_mu);
    g_batches.push_back(std::move(b));
    return 0;
}
const sim_module_function kMessageFunctions[] = {{kShell, sim_module_lib_shell},
                                                 {kStart, start_fn},
                                                 {kCallbackLoop, sim_module_lib_callback_loop},
                                                 {kOnCallback, on_gnss_message}};
const sim_module_program kMessageProgram = {"gnssmsg", kMessageFunctions, 4};

std::vector<ModuleBatch> module_batches() {
    std::lock_guard<std::mutex> g(g_batches_mu);
    return g_batches;
}

// The positions of a text's GGA and RMC sentences with a fix.
std::vector<std::pair<double, double>> nmea_positions(const std::string &text) {
    std::vector<std::pair<double, double>> out;
    double lat = 0, lon = 0;
    for (const std::string &s : zv_nmea::lines(text))
        if (zv_nmea::fix_position(s, &lat, &lon)) out.emplace_back(lat, lon);
    return out;
}

// The device application's ground for the GNSS module, the dispatcher and
// the module manager, then the module itself.
template <typename F>
void with_gnss_module(F body, const sim_module_program *program = &kProgram) {
    blv_gnss_testing::forget();
    blv_loop_testing_forget();
    loc_eng_testing::with_loc_service([&](zvmi_test::Env &, modem_loc::LocService &loc) {
        std::vector<gpx_track::Point> track;
        std::string why;
        ASSERT_TRUE(gpx_track::parse(blv_gnss_testing::kWalkGpx, &track, &why)) << why;
        loc.set_track(track);
        efs_pending_reset();
        cms_init();
        ASSERT_EQ(fw_env_testing_ram_start(), 0);
        blv_time_testing::clock_at(kToday);
        ASSERT_EQ(blv_loop_init(), 0);
        ASSERT_EQ(blv_loop_msg_callback_register(ignore_messages), 0);
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        blv_fid_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        g_module.reset();
        modmgr_test::with_module(program, program->name, MY_MODULE_UDOM, [&] { body(loc, track); });
        at_closeGps();
        fw_env_core_deinit();
        blv_gnss_testing::forget();
    });
    blv_loop_testing_forget();
}

// Two starts by the module make one session at its interval, and the
// module's last position goes through every point of the track.
TEST(FunctionIdGnss, AModulesTwoStartsMakeOneSessionAndItsPositionsAreTheTracksPoints) {
    with_gnss_module([](modem_loc::LocService &loc, const std::vector<gpx_track::Point> &track) {
        blv_gps_location none{};
        EXPECT_EQ(last_location(&none), -1) << "no fix before the session";
        // The start's result does not reach the module: 0 both times.
        ASSERT_EQ(fid(kGpsStart, 1, 1000), 0);
        EXPECT_EQ(fid(kGpsStart, 1, 1000), 0);
        EXPECT_EQ(loc.requests(ZVMI_LOC_START_REQ), 1u) << "the second start is not a second session";
        EXPECT_TRUE(loc.session().running);
        EXPECT_EQ(loc.session().interval_ms, 1000u);
        std::vector<bool> seen(track.size(), false);
        EXPECT_TRUE(wait_real(
            [&] {
                blv_gps_location last{};
                if (last_location(&last) == 0)
                    for (size_t i = 0; i < track.size(); ++i)
                        if (fabs(last.latitude - track[i].lat) < 1e-6 && fabs(last.longitude - track[i].lon) < 1e-6)
                            seen[i] = true;
                for (bool s : seen)
                    if (!s) return false;
                return true;
            },
            30000));
        blv_gnss_nmea_stats st{};
        blv_gnss_nmea_stats_get(&st);
        EXPECT_GT(st.posted, 0u) << "no NMEA batch for the message loop";
        EXPECT_EQ(st.dropped, 0u);
        EXPECT_EQ(fid(kCloseGps), 0);
        EXPECT_FALSE(loc.session().running);
        EXPECT_EQ(loc.requests(ZVMI_LOC_START_REQ), 1u);
    });
}

// The time of day ("hhmmss.ss") of a text's first GGA sentence; empty
// without one.
std::string gga_time(const std::string &text) {
    const size_t at = text.find("GGA,");
    return at == std::string::npos ? std::string() : text.substr(at + 4, 9);
}

// A session's batches as the module got them: each one posted reached it,
// in one area of its memory, in order, as whole checksummed sentences whose
// positions are the track's points (every point among them); none lost on
// the way (the GNSS module's, the loop's and the module's own counts).
void expect_session_batches(const std::vector<ModuleBatch> &batches, const std::vector<gpx_track::Point> &track,
                            const blv_gnss_nmea_stats &st, uint32_t undelivered) {
    EXPECT_EQ(batches.size(), st.posted) << "each batch posted reached the module";
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_EQ(st.held, 0u);
    EXPECT_EQ(g_module_faults.load(), 0u);
    EXPECT_EQ(blv_fid_testing_undelivered(), undelivered);
    ASSERT_GE(batches.size(), track.size());
    std::vector<bool> seen(track.size(), false);
    std::string last_time;
    for (const ModuleBatch &b : batches) {
        EXPECT_NE(b.va, 0u);
        EXPECT_EQ(b.va, batches[0].va) << "one area of the module's memory serves every message";
        EXPECT_GT(zv_nmea::whole_sentences(b.text), 0) << b.text;
        // (A report's satellite sentences may come in a batch of their own
        // when the host is slow.)
        const std::string when = gga_time(b.text);
        if (!when.empty()) {
            EXPECT_GE(when, last_time) << "batches in the order of their fixes";
            last_time = when;
        }
        for (const auto &position : nmea_positions(b.text)) {
            const double lat = position.first, lon = position.second;
            bool on_track = false;
            for (size_t i = 0; i < track.size(); ++i)
                if (fabs(lat - track[i].lat) < 1e-6 && fabs(lon - track[i].lon) < 1e-6) on_track = seen[i] = true;
            EXPECT_TRUE(on_track) << lat << "," << lon;
        }
    }
    for (size_t i = 0; i < track.size(); ++i) EXPECT_TRUE(seen[i]) << "track point " << i;
}

// Every point of the track in the batches the module got.
bool module_saw_track(const std::vector<gpx_track::Point> &track) {
    std::vector<bool> seen(track.size(), false);
    for (const ModuleBatch &b : module_batches())
        for (const auto &position : nmea_positions(b.text))
            for (size_t i = 0; i < track.size(); ++i)
                if (fabs(position.first - track[i].lat) < 1e-6 && fabs(position.second - track[i].lon) < 1e-6)
                    seen[i] = true;
    return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
}

void forget_module_batches() {
    std::lock_guard<std::mutex> g(g_batches_mu);
    g_batches.clear();
    g_module_faults = 0;
    g_hold = false;
}

// The module registers its message handler (161) and gets the session's
// NMEA batches in its own memory: whole checksummed sentences whose
// positions are the track's points, a batch about every second (the
// session's interval), every batch posted handed to it, none lost.
TEST(FunctionIdGnss, TheModulesHandlerGetsTheSessionsNmeaBatchesInItsOwnMemory) {
    forget_module_batches();
    with_gnss_module(
        [](modem_loc::LocService &loc, const std::vector<gpx_track::Point> &track) {
            const uint32_t undelivered = blv_fid_testing_undelivered();
            blv_uart_pending_clear();
            ASSERT_EQ(fid(kMsgHandler, kOnCallback, kOnCallback), 0);
            blv_heartbeat_stop();   // only the session's messages follow
            ASSERT_EQ(fid(kGpsStart, 1, 1000), 0);
            EXPECT_EQ(fid(kGpsStart, 1, 1000), 0);
            EXPECT_EQ(loc.requests(ZVMI_LOC_START_REQ), 1u);
            // Every point of the track, then two more reports of its last.
            EXPECT_TRUE(wait_real(
                [&] { return module_saw_track(track) && loc.session().reports >= track.size() + 2; }, 30000))
                << module_batches().size() << " batches";
            EXPECT_EQ(fid(kCloseGps), 0);   // posts the batch it holds
            blv_gnss_nmea_stats st{};
            blv_gnss_nmea_stats_get(&st);
            EXPECT_TRUE(wait_real([&] { return module_batches().size() >= st.posted; }, 10000));
            fid(kMsgHandlerStop);

            const std::vector<ModuleBatch> batches = module_batches();
            expect_session_batches(batches, track, st, undelivered);
            EXPECT_EQ(std::string(blv_uart_pending_text()).find("Warning"), std::string::npos)
                << "the module kept the loop waiting: " << blv_uart_pending_text();
            // A batch per report: the gaps between the batches of fixes are
            // the session's interval (their median, as the host's load may
            // delay one; the last batch comes with the stop).
            std::vector<int64_t> gaps;
            const ModuleBatch *previous = nullptr;
            for (const ModuleBatch &b : batches) {
                if (gga_time(b.text).empty()) continue;
                if (previous != nullptr)
                    gaps.push_back(
                        std::chrono::duration_cast<std::chrono::milliseconds>(b.at - previous->at).count());
                previous = &b;
            }
            std::sort(gaps.begin(), gaps.end());
            ASSERT_FALSE(gaps.empty());
            const int64_t median = gaps[gaps.size() / 2];
            EXPECT_GE(median, 600) << "batches " << batches.size();
            EXPECT_LE(median, 1400) << "batches " << batches.size();
        },
        &kMessageProgram);
}

// A module that keeps its first message for seconds: the batches of the
// session wait in the message loop and all reach it afterwards, in order,
// none lost.
TEST(FunctionIdGnss, ASlowModuleHandlerLosesNoBatch) {
    forget_module_batches();
    with_gnss_module(
        [](modem_loc::LocService &loc, const std::vector<gpx_track::Point> &track) {
            const uint32_t undelivered = blv_fid_testing_undelivered();
            blv_uart_pending_clear();
            ASSERT_EQ(fid(kMsgHandler, kOnCallback, kOnCallback), 0);
            blv_heartbeat_stop();
            g_hold = true;
            ASSERT_EQ(fid(kGpsStart, 1, 1000), 0);
            // Held until every point's batch is posted behind the first.
            EXPECT_TRUE(wait_real(
                [&] {
                    blv_gnss_nmea_stats st{};
                    blv_gnss_nmea_stats_get(&st);
                    return st.posted >= track.size() + 1;
                },
                30000));
            EXPECT_TRUE(module_batches().empty());
            g_hold = false;
            EXPECT_EQ(fid(kCloseGps), 0);
            EXPECT_FALSE(loc.session().running);
            blv_gnss_nmea_stats st{};
            blv_gnss_nmea_stats_get(&st);
            EXPECT_TRUE(wait_real([&] { return module_batches().size() >= st.posted; }, 10000));
            fid(kMsgHandlerStop);
            expect_session_batches(module_batches(), track, st, undelivered);
        },
        &kMessageProgram);
}

}  // namespace
