// A customer module's own GNSS calls: a module loaded by the module manager
// and run by the module runtime makes them by function id, against the
// modem's location service playing a GPX track in process.
#include <gtest/gtest.h>

#include <math.h>

#include <chrono>
#include <string>
#include <vector>

#include "blv_fid.h"
#include "blv_gnss.h"
#include "blv_gnss_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_time_testing.h"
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
#include "zvmi_service_ids.h"

// The firmware-update application's report of the session's states.
extern "C" void handle_fw_set_state_v2(int) {}

namespace {

using namespace my_module;

constexpr uint64_t kToday = 1797337805;   // 2026-12-15 12:30:05
constexpr uint32_t kOut = kScratch + 0xC0;

// The function ids of the module's GNSS calls.
constexpr uint32_t kCloseGps = 101, kGpsStart = 103, kGetLastLocation = 113;

const char *kGpx =
    "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
    "<trk><trkseg>"
    "<trkpt lat=\"-33.512345\" lon=\"151.276543\"><ele>40</ele><time>2026-12-15T01:00:00Z</time></trkpt>"
    "<trkpt lat=\"-33.513001\" lon=\"151.277002\"><ele>41</ele><time>2026-12-15T01:00:01Z</time></trkpt>"
    "<trkpt lat=\"-33.514003\" lon=\"151.278004\"><ele>42</ele><time>2026-12-15T01:00:02Z</time></trkpt>"
    "<trkpt lat=\"-33.515005\" lon=\"151.279006\"><ele>43</ele><time>2026-12-15T01:00:03Z</time></trkpt>"
    "</trkseg></trk></gpx>\n";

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

// The device application's ground for the GNSS module, the dispatcher and
// the module manager, then the module itself.
template <typename F>
void with_gnss_module(F body) {
    blv_gnss_testing::forget();
    blv_loop_testing_forget();
    loc_eng_testing::with_loc_service([&](zvmi_test::Env &, modem_loc::LocService &loc) {
        std::vector<gpx_track::Point> track;
        std::string why;
        ASSERT_TRUE(gpx_track::parse(kGpx, &track, &why)) << why;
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
        modmgr_test::with_module(&kProgram, kProgram.name, MY_MODULE_UDOM, [&] { body(loc, track); });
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

}  // namespace
