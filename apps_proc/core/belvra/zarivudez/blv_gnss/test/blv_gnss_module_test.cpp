// The GNSS module against the modem's location service in process, in
// virtual time: a session playing a GPX track, the positions and NMEA
// batches the customer module gets, the restart of a session that does not
// fix after a time injection, the clock set from a fix, time injection
// before 2018, and the saved position file.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "blv_gnss.h"
#include "blv_gnss_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_time.h"
#include "blv_time_testing.h"
#include "cms.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "gpsd_peer.h"
#include "gpx_track.h"
#include "loc_eng_service_testing.h"
#include "modem_loc.h"
#include "zvmi_service_ids.h"

namespace {

using zvmi_test::sleep_ms;
using zvmi_test::wait_for;

// The first second in which time injection is allowed. The refusal test sets the clock to k2018 -
// 1 and then to k2018, so both sides of the limit are covered.
constexpr uint64_t k2018 = 1514764800;       // 2018-01-01 00:00:00
constexpr uint64_t kToday = 1797337805;      // 2026-12-15 12:30:05


// The NMEA batches the message loop handed over.
struct Batches {
    // The loop thread appends in loop_handler() while the test thread reads, so both vectors are
    // touched only under this lock.
    std::mutex lock;
    std::vector<std::string> texts;
    // Kept unclipped beside the text, so a count larger than the text field still shows up when a
    // test checks it.
    std::vector<uint32_t> lengths;   // as the payload says
};
Batches g_batches;
// The reader stalls while this is set (the loop thread sleeps in it).
std::atomic<bool> g_reader_stalled{false};

// Runs on the message loop's thread. The stall comes before the message is looked at, so while
// g_reader_stalled is set the loop takes nothing more from its queue, whatever the message id is.
void loop_handler(blv_msg_id id, void *payload, uint32_t length) {
    while (g_reader_stalled.load()) tx_thread_sleep(1);
    if (id != OEM_GPS_NMEA_EVENT_MSG || payload == nullptr || length != BLV_GNSS_NMEA_PAYLOAD) return;
    uint16_t n = 0;
    // The payload starts with a 16-bit count and the text follows at byte 2. It is copied out with
    // memcpy because payload is a bare pointer with no promised alignment.
    memcpy(&n, payload, 2);
    std::lock_guard<std::mutex> g(g_batches.lock);
    g_batches.lengths.push_back(n);
    // The count is clipped to the text field, so a wrong one cannot make the string read beyond
    // it. The text is built from pointer and length and needs no terminating zero.
    g_batches.texts.emplace_back(static_cast<const char *>(payload) + 2, std::min<size_t>(n, BLV_GNSS_NMEA_TEXT));
}

// Returns a copy made under the lock. Callers may index it or loop over it while the loop thread
// goes on appending, but two calls can see different numbers of batches.
std::vector<std::string> batches() {
    std::lock_guard<std::mutex> g(g_batches.lock);
    return g_batches.texts;
}

// Both vectors are cleared together, since entry i of one belongs to entry i of the other.
void forget_batches() {
    std::lock_guard<std::mutex> g(g_batches.lock);
    g_batches.texts.clear();
    g_batches.lengths.clear();
}

blv_gnss_nmea_stats nmea_stats() {
    blv_gnss_nmea_stats st{};
    blv_gnss_nmea_stats_get(&st);
    return st;
}

// One tick counts as 10 ms, so 9000 ticks read as 90000. The tests use only differences of this
// value.
uint32_t now_ms() { return uint32_t(tx_time_get() * 10); }

// The modem's service runs in real time: a wait bounded by the host's clock.
template <typename P>
bool wait_real(P pred, uint32_t bound_ms) {
    // The deadline is taken from the host's steady clock, so neither the tick count nor a change
    // of the device's clock can stretch or shorten it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        sleep_ms(10);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a bound of 0 still tests once.
    return pred();
}

// The device application's ground for the module: the loop, the
// configuration store, the environment, a file store in RAM, the clock.
void ground(uint64_t unix_s) {
    efs_pending_reset();
    cms_init();
    ASSERT_EQ(fw_env_testing_ram_start(), 0);
    // The clock is set before the loop starts and before any test body runs, so the module's first
    // look at the time already sees the wanted value.
    blv_time_testing::clock_at(unix_s);
    ASSERT_EQ(blv_loop_init(), 0);
    // From here on the batches the module posts reach g_batches through loop_handler().
    ASSERT_EQ(blv_loop_msg_callback_register(loop_handler), 0);
}

// The session is closed first, while the file store and the environment are still there, because
// closing saves the last position. The result of the close is ignored: a test may have closed
// already or never have started a session.
void unground() {
    at_closeGps();
    fw_env_core_deinit();
    blv_gnss_testing::forget();
}

// The modem's location service with the track, timers, and the ground.
template <typename F>
void with_service(uint64_t unix_s, F body) {
    // The batches, the module's state and the loop's state are global to the process. They are
    // cleared before the run as well, so that nothing from an earlier test is counted in this one.
    forget_batches();
    blv_gnss_testing::forget();
    blv_loop_testing_forget();
    loc_eng_testing::with_loc_service([&](zvmi_test::Env &, modem_loc::LocService &loc) {
        std::vector<gpx_track::Point> track;
        std::string why;
        ASSERT_TRUE(gpx_track::parse(blv_gnss_testing::kWalkGpx, &track, &why)) << why;
        // The track is handed over before the body runs, so a session started there has it from
        // its first report.
        loc.set_track(track);
        ground(unix_s);
        // A failed ASSERT or a plain return inside body leaves only body, so unground() still
        // runs. The references to loc and track are good only during this call; a test that needs
        // the data later copies it out.
        body(loc, track);
        unground();
    });
    blv_loop_testing_forget();
}

// Every line of a batch a whole sentence with its checksum.
void expect_sentences(const std::string &text) {
    // Walks the text from one line end to the next. An empty text passes, so callers that need
    // content check for it themselves.
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << text.substr(at);
        const std::string s = text.substr(at, end - at);
        // Four characters at least, so that size() - 3 below cannot wrap around.
        ASSERT_GE(s.size(), 4u) << s;
        ASSERT_EQ(s[0], '$') << s;
        const size_t star = s.rfind('*');
        // The star must be third from the end, with exactly two digits after it. In "$GPGGA,1*00",
        // 11 characters long, it stands at index 8. A missing star gives npos and fails here too.
        ASSERT_EQ(star, s.size() - 3) << s;
        uint8_t sum = 0;
        // The checksum is the XOR of the characters between '$' and '*', both left out. It is
        // compared as two upper-case hex digits, so lower-case digits would fail.
        for (size_t i = 1; i < star; ++i) sum ^= uint8_t(s[i]);
        char want[3];
        snprintf(want, sizeof want, "%02X", sum);
        EXPECT_EQ(s.substr(star + 1), want) << s;
        at = end + 2;
    }
}

// Follows one session from start to close, then starts a second one that can only know a position
// from the file the first one left behind.
TEST(BlvGnssModule, OneSessionPlaysTheTrackIntoPositionsAndNmeaBatches) {
    with_service(kToday, [](modem_loc::LocService &loc, const std::vector<gpx_track::Point> &track) {
        ASSERT_EQ(at_GpsStart(1, 1000), 0);
        EXPECT_EQ(at_GpsStart(1, 1000), 1);   // running: nothing more
        // The second at_GpsStart() must not have reached the modem: the service has still counted
        // one start request.
        EXPECT_EQ(loc.requests(ZVMI_LOC_START_REQ), 1u);
        EXPECT_EQ(loc.session().interval_ms, 1000u);
        EXPECT_TRUE(loc.session().running);
        // Every point of the track becomes the last position in turn.
        std::vector<bool> seen(track.size(), false);
        ASSERT_TRUE(wait_real(
            [&] {
                // Each poll marks the point that is the last position at that moment. The marks
                // stay between polls, so the wait ends once every point has been seen, in whatever
                // order.
                blv_gps_location last{};
                if (at_GpsGetLastLocationData(&last) == 0) {
                    for (size_t i = 0; i < track.size(); ++i)
                        if (fabs(last.latitude - track[i].lat) < 1e-6 && fabs(last.longitude - track[i].lon) < 1e-6)
                            seen[i] = true;
                }
                for (bool s : seen)
                    if (!s) return false;
                return true;
            },
            30000));
        ASSERT_TRUE(wait_real([] { return batches().size() >= 3; }, 10000));
        for (const std::string &b : batches()) {
            EXPECT_LE(b.size(), BLV_GNSS_NMEA_TEXT - 1);
            expect_sentences(b);
        }
        const std::string first = batches()[0];
        // Only the end of the sentence name is looked for, so any talker prefix will do, GP or GN
        // for example.
        EXPECT_NE(first.find("RMC,"), std::string::npos) << first;
        EXPECT_NE(first.find("GGA,"), std::string::npos) << first;
        // Closing saves the last position; the next start loads it before
        // any fix of its own.
        EXPECT_EQ(at_closeGps(), 0);
        EXPECT_FALSE(loc.session().running);
        blv_gps_location saved{};
        ASSERT_EQ(at_GpsLoadLocationData(&saved), 0);
        // The file holds six decimals, which rounds a coordinate by at most 0.0000005 degrees, so
        // a tolerance of 1e-6 is enough.
        EXPECT_NEAR(saved.latitude, track.back().lat, 1e-6);
        EXPECT_NEAR(saved.longitude, track.back().lon, 1e-6);
        EXPECT_NE(saved.timestamp_utc_ms, 0u);
        // Drops the position held in RAM. The -1 just below proves it is gone, so what the next
        // start reports must have come from the file.
        blv_gnss_testing::forget();
        blv_gps_location none{};
        EXPECT_EQ(at_GpsGetLastLocationData(&none), -1);
        // Holds back the new session's first fix, so that it cannot replace the loaded position
        // before the comparison.
        loc.set_ttff(600);
        ASSERT_EQ(at_GpsStart(1, 1000), 0);
        blv_gps_location reloaded{};
        ASSERT_EQ(at_GpsGetLastLocationData(&reloaded), 0);
        // Compared exactly: both values were read from the same file, so no rounding lies between
        // them.
        EXPECT_EQ(reloaded.latitude, saved.latitude);
        EXPECT_EQ(reloaded.longitude, saved.longitude);
        EXPECT_EQ(reloaded.timestamp_utc_ms, saved.timestamp_utc_ms);
        EXPECT_EQ(at_GpsGetLastLocationData(nullptr), -1);
    });
}

// The batches of a session are read by gpsd as fixes at the track's points.
TEST(BlvGnssModule, GpsdReadsTheSessionsBatchesAsFixesAtTheTracksPoints) {
    // The fixed path is tried first because /usr/sbin may not be in the PATH the shell searches. A
    // missing gpsd fails the test and does not skip it.
    if (access("/usr/sbin/gpsd", X_OK) != 0 && system("command -v gpsd > /dev/null") != 0)
        FAIL() << "gpsd is not installed (scripts/setup installs it)";
    std::vector<std::string> texts;
    std::vector<gpx_track::Point> points;
    with_service(kToday, [&](modem_loc::LocService &, const std::vector<gpx_track::Point> &track) {
        // The track and the batches are copied out because the service is gone by the time gpsd is
        // fed.
        points = track;
        ASSERT_EQ(at_GpsStart(1, 1000), 0);
        ASSERT_TRUE(wait_real([] { return batches().size() >= 3; }, 15000));
        EXPECT_EQ(at_closeGps(), 0);
        texts = batches();
    });
    // Each batch with a fix in it, fed alone: gpsd's report is that fix.
    int fed = 0;
    for (const std::string &text : texts) {
        if (text.find("RMC,") == std::string::npos || text.find("GGA,") == std::string::npos) continue;
        // At most two batches are fed. A third suitable one raises fed to 3 and ends the loop
        // before it is used, which is why the check after the loop asks for at least 1 and not for
        // an exact count.
        if (++fed > 2) break;
        SCOPED_TRACE(text);
        // A new gpsd for each batch, so a fix it reports cannot be left over from the batch
        // before.
        loc_nmea_testing::GpsdPeer gpsd(text);
        std::string tpv, sky;
        gpsd.watch(40, &tpv, &sky, [](const std::string &t, const std::string &, int) {
            return t.find("\"lat\"") != std::string::npos;
        });
        ASSERT_NE(tpv.find("\"lat\""), std::string::npos) << "gpsd gave no fix: " << tpv;
        // In gpsd's reports mode 2 is a 2D fix and mode 3 a 3D fix; lower values mean there is
        // none.
        EXPECT_GE(loc_nmea_testing::number(tpv, "mode"), 2) << tpv;
        const double lat = loc_nmea_testing::number(tpv, "lat"), lon = loc_nmea_testing::number(tpv, "lon");
        bool on_track = false;
        for (const gpx_track::Point &p : points)
            on_track = on_track || (fabs(lat - p.lat) < 1e-6 && fabs(lon - p.lon) < 1e-6);
        EXPECT_TRUE(on_track) << tpv;
    }
    EXPECT_GE(fed, 1) << "no batch with a fix";
}

// Runs twice: first the restart itself, then the same start with skip_delete set, where neither
// the delete nor the restart may happen.
TEST(BlvGnssModule, NoFixAfterATimeInjectionDeletesTheTimeAndRestartsOnceAt90s) {
    for (const bool skip : {false, true}) {
        with_service(kToday, [&](modem_loc::LocService &loc, const std::vector<gpx_track::Point> &) {
            if (skip) {
                // Set after ground() has started the environment and before the session starts, so
                // the module finds it whenever it looks.
                ASSERT_EQ(fw_setenv_int("skip_delete", 1), 0);
            }
            loc.set_no_fix(true);
            ASSERT_EQ(at_GpsStart(1, 1000), 0);
            // Taken before the time is asked for, so the 90 s that start with the injection cannot
            // end earlier than t0 + 90000.
            const uint32_t t0 = now_ms();
            // The engine asks for the time: the module injects it.
            loc.indicate_status(loc.session().client, ZVMI_LOC_TIME_REQUEST_IND, 0);
            ASSERT_TRUE(wait_for([&] { return loc.requests(ZVMI_LOC_INJECT_TIME_REQ) == 1; }, 2000));
            if (skip) {
                // 120 s is well past the 90 s limit, so a delete that ignored the setting would
                // have been counted by now.
                sleep_ms(120000);
                EXPECT_EQ(loc.requests(ZVMI_LOC_DELETE_AIDING_REQ), 0u) << "skip_delete";
                EXPECT_EQ(loc.requests(ZVMI_LOC_START_REQ), 1u);
                return;
            }
            ASSERT_TRUE(wait_for([&] { return loc.requests(ZVMI_LOC_DELETE_AIDING_REQ) == 1; }, 120000));
            const uint32_t at = now_ms() - t0;
            EXPECT_GE(at, 90000u);
            // The 2 s above the limit leave room for the injection itself and for the steps in
            // which the waits poll.
            EXPECT_LT(at, 92000u);
            ASSERT_TRUE(wait_for([&] { return loc.requests(ZVMI_LOC_START_REQ) == 2; }, 2000));
            EXPECT_EQ(loc.requests(ZVMI_LOC_STOP_REQ), 1u);
            // The delete names the time (valid, mask 9), not all data.
            const std::vector<uint8_t> rec = loc.last_record(ZVMI_LOC_DELETE_AIDING_REQ);
            // Nine 32-bit words. The delete of all assistance data has the same layout but fills
            // more of it, as the table in InjectionsAndTheAssistanceDataDelete shows.
            ASSERT_EQ(rec.size(), 36u);
            uint32_t words[9];
            memcpy(words, rec.data(), sizeof words);
            EXPECT_EQ(words[0], 1u);
            EXPECT_EQ(words[1], 9u);
            EXPECT_EQ(words[8], 0u);
            // One restart: the injected time is gone, the next 90 s pass.
            sleep_ms(120000 - (now_ms() - t0) + 95000);
            EXPECT_EQ(loc.requests(ZVMI_LOC_DELETE_AIDING_REQ), 1u);
            EXPECT_EQ(loc.requests(ZVMI_LOC_START_REQ), 2u);
        });
    }
}

TEST(BlvGnssModule, TimeInjectionIsRefusedBefore2018) {
    with_service(k2018 - 1, [](modem_loc::LocService &loc, const std::vector<gpx_track::Point> &) {
        ASSERT_EQ(client_init(), 0);
        // Refused before anything is sent: the service counts no request. The client is already
        // open, so the date is the only reason left for the -1.
        EXPECT_EQ(gps_inject_time(), -1);
        EXPECT_EQ(loc.requests(ZVMI_LOC_INJECT_TIME_REQ), 0u);
        blv_time_testing::clock_at(k2018);
        EXPECT_EQ(gps_inject_time(), 0);
        ASSERT_EQ(loc.requests(ZVMI_LOC_INJECT_TIME_REQ), 1u);
        const std::vector<uint8_t> rec = loc.last_record(ZVMI_LOC_INJECT_TIME_REQ);
        // The record carries the time in milliseconds in bytes 0 to 7 and its uncertainty in bytes
        // 8 to 11.
        ASSERT_EQ(rec.size(), 16u);
        uint64_t ms = 0;
        uint32_t unc = 0;
        memcpy(&ms, rec.data(), 8);
        memcpy(&unc, rec.data() + 8, 4);
        EXPECT_GE(ms, k2018 * 1000);
        // The clock runs on between setting it and injecting, so up to 5 s more than k2018 is
        // accepted.
        EXPECT_LT(ms, k2018 * 1000 + 5000);
        EXPECT_EQ(unc, 5000u);
        // The module call injects a given time on a client of its own.
        EXPECT_EQ(at_setUtcTime(kToday), 0);
        memcpy(&ms, loc.last_record(ZVMI_LOC_INJECT_TIME_REQ).data(), 8);
        // The device's clock still stands in 2018 here, so this value can only have come from the
        // argument, turned from seconds into milliseconds.
        EXPECT_EQ(ms, kToday * 1000);
        EXPECT_EQ(client_release(), 0);
    });
}

TEST(BlvGnssModule, InjectionsAndTheAssistanceDataDelete) {
    with_service(kToday, [](modem_loc::LocService &loc, const std::vector<gpx_track::Point> &) {
        // Both coordinates are exact in binary, so they can be compared with EXPECT_EQ after their
        // way through the record. The latitude is at byte 8, the longitude at byte 24.
        EXPECT_EQ(at_GpsInjectLocationData(blv_gps_location{45.5, -135.25, 55.0f, 0, 0}), 0);
        const std::vector<uint8_t> rec = loc.last_record(ZVMI_LOC_INJECT_POSITION_REQ);
        ASSERT_EQ(rec.size(), 568u);
        double lat = 0, lon = 0;
        memcpy(&lat, rec.data() + 8, 8);
        memcpy(&lon, rec.data() + 24, 8);
        EXPECT_EQ(lat, 45.5);
        EXPECT_EQ(lon, -135.25);
        // Without "/gps_location" there is nothing to inject.
        EXPECT_EQ(blv_location_inject_sys_position(), -1);
        EXPECT_EQ(loc.requests(ZVMI_LOC_INJECT_POSITION_REQ), 1u);
        // Mode 1 deletes all assistance data; other modes do nothing.
        EXPECT_EQ(at_GpsResetAssitDataMode(0), 0);
        EXPECT_EQ(loc.requests(ZVMI_LOC_DELETE_AIDING_REQ), 0u);
        EXPECT_EQ(at_GpsResetAssitDataMode(1), 0);
        ASSERT_EQ(loc.requests(ZVMI_LOC_DELETE_AIDING_REQ), 1u);
        uint32_t words[9];
        memcpy(words, loc.last_record(ZVMI_LOC_DELETE_AIDING_REQ).data(), sizeof words);
        // All nine words are compared, so a change to any part of the request shows up with its
        // index.
        const uint32_t want[9] = {1, 0xFFFFFF, 0, 1023, 1, 30, 1, 31, 8191};
        for (int i = 0; i < 9; ++i) EXPECT_EQ(words[i], want[i]) << i;
        // A refused delete is tried three times, then fails.
        loc.set_error(ZVMI_LOC_DELETE_AIDING_REQ, 1);
        EXPECT_EQ(at_GpsResetAssitDataMode(1), -1);
        // The error stays set in the service until it is cleared.
        loc.set_error(ZVMI_LOC_DELETE_AIDING_REQ, 0);
        // Predicted orbits: no file, then a file the stand-in takes but
        // whose validity it cannot vouch for.
        EXPECT_EQ(at_GpsInjectAssistanceData(), -1);
        EXPECT_EQ(loc.requests(ZVMI_LOC_INJECT_ASSIST_DATA_REQ), 0u);
        efs_mkdir("/customer", 0755);
        // 2500 bytes need three parts: 1024 + 1024 + 452. The last part's head therefore reads
        // total size 2500, 3 parts, part 3, length 452.
        std::vector<uint8_t> orbit(2500, 0x5A);
        ASSERT_EQ(efs_put(BLV_GNSS_VORN_FILE, orbit.data(), uint32_t(orbit.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644),
                  0);
        // The call fails although all three parts were sent: the one query that follows does not
        // confirm the data.
        EXPECT_EQ(at_GpsInjectAssistanceData(), -1);
        EXPECT_EQ(loc.requests(ZVMI_LOC_INJECT_ASSIST_DATA_REQ), 3u);
        const std::vector<uint8_t> part = loc.last_record(ZVMI_LOC_INJECT_ASSIST_DATA_REQ);
        uint32_t head[4];
        memcpy(head, part.data(), sizeof head);
        EXPECT_EQ(head[0], 2500u);
        EXPECT_EQ(head[1], 3u);
        EXPECT_EQ(head[2], 3u);
        EXPECT_EQ(head[3], 452u);
        EXPECT_EQ(loc.requests(ZVMI_LOC_QUERY_ASSIST_INFO_REQ), 1u);
        EXPECT_EQ(blv_location_inject_vorn(nullptr), -1);
    });
}

// ---- without the modem ---------------------------------------------------------

template <typename F>
void with_ground(uint64_t unix_s, F body) {
    // The same frame as with_service() but with no location service. The tests that use it call
    // the module's report handlers and its NMEA collector directly.
    forget_batches();
    blv_gnss_testing::forget();
    blv_loop_testing_forget();
    zvrt_test::in_os_kernel(
        [&] {
            ground(unix_s);
            body();
            unground();
        },
        10);
    blv_loop_testing_forget();
}

// A report that counts as a fix, with only its time left to the caller. The time is marked valid
// even when it is 0.
loc_position_report_ind_msg fix_at(uint64_t utc_ms) {
    loc_position_report_ind_msg r{};
    r.sessionStatus = 0;
    r.sessionId = 1;
    r.latitude_valid = r.longitude_valid = r.horUncCircular_valid = 1;
    r.latitude = 48.1;
    r.longitude = 11.5;
    r.horUncCircular = 12.5f;
    r.timestampUtc_valid = 1;
    r.timestampUtc = utc_ms;
    return r;
}

TEST(BlvGnssModule, AFixThreeSecondsAheadSetsTheClockOneBehindDoesNot) {
    for (const int64_t offset_ms : {3000, -3000, 1000}) {
        with_ground(kToday, [&] {
            const uint64_t sys = blv_gnss_get_utc_seconds();
            // The sum is done in signed 64-bit numbers so that -3000 subtracts.
            const loc_position_report_ind_msg r = fix_at(uint64_t(int64_t(sys * 1000) + offset_ms));
            ASSERT_EQ(position_report_handler(&r), 0);
            const uint64_t after = blv_gnss_get_utc_seconds();
            if (offset_ms == 3000) {
                // With sys = 1797337805 the fix is at 1797337808000 ms: 1797337808 whole seconds,
                // plus one gives 1797337809, which is sys + 4.
                EXPECT_EQ(after, sys + 4) << "whole seconds plus one";
            } else {
                // One second is allowed for the clock's own run. For the offset of 1000 ms,
                // setting the clock would give sys + 2 and fail here.
                EXPECT_LE(after, sys + 1) << offset_ms;
            }
            blv_gps_location last{};
            // The position is kept whatever the offset was; the comparison of times decides only
            // about the clock.
            ASSERT_EQ(at_GpsGetLastLocationData(&last), 0);
            EXPECT_EQ(last.latitude, 48.1);
            EXPECT_EQ(last.hor_unc_circular, 12.5f);
        });
    }
    with_ground(kToday, [] {
        EXPECT_EQ(position_report_handler(nullptr), -1);
        loc_position_report_ind_msg r = fix_at(0);
        r.sessionStatus = 2;   // no fix: nothing kept
        // A report without a fix is not an error: the handler returns 0, but there is still no
        // last position.
        EXPECT_EQ(position_report_handler(&r), 0);
        blv_gps_location last{};
        EXPECT_EQ(at_GpsGetLastLocationData(&last), -1);
    });
}

TEST(BlvGnssModule, SatelliteReportsGiveEntriesByStatusClass) {
    with_ground(kToday, [] {
        blv_gnss_sv_entry *out = nullptr;
        // A null target gives the largest 32-bit value, which keeps it apart from 0, the answer
        // when no report has come yet.
        EXPECT_EQ(blv_gnss_copy_sv_report(nullptr), uint32_t(-1));
        EXPECT_EQ(blv_gnss_copy_sv_report(&out), 0u);
        EXPECT_EQ(out, nullptr);
        // Zeroed, so the list is marked invalid and has length 0, which the handler refuses.
        auto *r = static_cast<loc_sv_info_ind_msg *>(calloc(1, sizeof(loc_sv_info_ind_msg)));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(satellite_report_handler(r), -1);   // no satellites
        // The statuses 4, 5 and 7 must come out as tracked, 0, 2 and 9 as not tracked. System 3
        // comes out as 255 while the others keep their number.
        const struct {
            uint32_t system, status;
            float snr;
            uint32_t want_system, want_tracked;
        } sats[] = {{1, 4, 35.7f, 1, 1}, {5, 7, 22.0f, 5, 1}, {6, 2, 18.0f, 6, 0},
                    {3, 5, 40.0f, 255, 1}, {2, 9, 10.0f, 2, 0}, {7, 0, 5.0f, 7, 0}};
        r->svList_valid = 1;
        r->svList_len = 6;
        for (uint32_t i = 0; i < 6; ++i) {
            r->svList[i].gnssSvId = uint16_t(i + 1);
            r->svList[i].system = sats[i].system;
            r->svList[i].svStatus = sats[i].status;
            r->svList[i].snr = sats[i].snr;
        }
        EXPECT_EQ(satellite_report_handler(r), 0);
        // The report is freed before the entries are fetched, so the module must have kept its own
        // copy of them.
        free(r);
        static_assert(sizeof(blv_gnss_sv_entry) == 16);
        ASSERT_EQ(blv_gnss_copy_sv_report(&out), 6u);
        ASSERT_NE(out, nullptr);
        for (uint32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(out[i].sv_id, i + 1);
            EXPECT_EQ(out[i].system, sats[i].want_system) << i;
            EXPECT_EQ(out[i].tracked, sats[i].want_tracked) << i;
            // The fraction is cut off, not rounded: 35.7 becomes 35.
            EXPECT_EQ(out[i].snr, int32_t(sats[i].snr)) << i;
        }
        // The array belongs to the caller, who releases it with free().
        free(out);
    });
}

TEST(BlvGnssModule, NmeaSentencesGoInBatchesOfAboutASecond) {
    with_service(kToday, [](modem_loc::LocService &, const std::vector<gpx_track::Point> &) {
        EXPECT_EQ(blv_gnss_nmea_collect(nullptr, 5), -1);
        EXPECT_EQ(blv_gnss_nmea_collect("$X\r\n", 0), -1);
        // 25 sentences 100 ms apart: a batch of ten each second.
        const std::string s = "$GPGGA,1*00\r\n";
        // Each sentence is 13 bytes, so a batch of ten is 130. After the loop two batches are out
        // and five sentences wait in the third.
        for (int i = 0; i < 25; ++i) {
            ASSERT_EQ(blv_gnss_nmea_collect(s.data(), uint32_t(s.size())), 0);
            sleep_ms(100);
        }
        ASSERT_TRUE(wait_for([] { return batches().size() == 2; }, 1000));
        EXPECT_EQ(batches()[0].size(), 10 * s.size());
        EXPECT_EQ(batches()[1].size(), 10 * s.size());
        // A pause of 200 ms ends the batch of the last five.
        sleep_ms(200);
        ASSERT_EQ(blv_gnss_nmea_collect(s.data(), uint32_t(s.size())), 0);
        ASSERT_TRUE(wait_for([] { return batches().size() == 3; }, 1000));
        EXPECT_EQ(batches()[2].size(), 5 * s.size());
        // A sentence that does not fit in what is left ends the batch too.
        sleep_ms(300);
        const std::string big = "$GPGSV," + std::string(190, 'A') + "*00\r\n";   // 201 bytes
        // Each is 7 + 190 + 5 = 202 bytes. The first follows a pause and ends the batch holding s.
        // Three make 606 bytes and still fit; the fourth does not, so it sends those three off and
        // waits alone.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(blv_gnss_nmea_collect(big.data(), uint32_t(big.size())), 0);
        ASSERT_TRUE(wait_for([] { return batches().size() == 5; }, 1000));
        EXPECT_EQ(batches()[3], s);
        EXPECT_EQ(batches()[4], big + big + big);
        sleep_ms(300);
        ASSERT_EQ(blv_gnss_nmea_collect(s.data(), uint32_t(s.size())), 0);
        ASSERT_TRUE(wait_for([] { return batches().size() == 6; }, 1000));
        EXPECT_EQ(batches()[5], big);
        // A sentence longer than a whole batch goes in batch-sized pieces.
        sleep_ms(300);
        const std::string huge = "$P" + std::string(1600, 'B') + "\r\n";
        // 1604 bytes: two full pieces go out at once and the rest stays in the batch until the
        // next sentence after a pause. The sentence s fed before goes out ahead of them as batch
        // 6.
        ASSERT_EQ(blv_gnss_nmea_collect(huge.data(), uint32_t(huge.size())), 0);
        ASSERT_TRUE(wait_for([] { return batches().size() == 9; }, 1000));
        EXPECT_EQ(batches()[6], s);
        EXPECT_EQ(batches()[7] + batches()[8], huge.substr(0, 2 * (BLV_GNSS_NMEA_TEXT - 1)));
        {
            // lengths is read directly and not through batches(), so the lock has to be taken
            // here.
            std::lock_guard<std::mutex> g(g_batches.lock);
            for (uint32_t n : g_batches.lengths) EXPECT_LE(n, BLV_GNSS_NMEA_TEXT - 1);
        }
        // Stopping posts what the batch holds: the session's last sentences.
        ASSERT_EQ(client_init(), 0);
        const std::string last = "$GPRMC,2*00\r\n";
        sleep_ms(300);
        ASSERT_EQ(blv_gnss_nmea_collect(last.data(), uint32_t(last.size())), 0);
        ASSERT_TRUE(wait_for([] { return batches().size() == 10; }, 1000));   // the tail of the long one
        // No session was started; an open client is enough for stop_gps() to post what is waiting.
        EXPECT_EQ(stop_gps(), 0);
        ASSERT_TRUE(wait_for([] { return batches().size() == 11; }, 1000));
        EXPECT_EQ(batches()[10], last);
        EXPECT_EQ(client_release(), 0);
        const blv_gnss_nmea_stats st = nmea_stats();
        // 2 batches of ten, 1 of five, then s and the three long ones, the fourth long one, s and
        // two pieces, the tail, and the last sentence: 2 + 1 + 2 + 1 + 3 + 1 + 1 = 11.
        EXPECT_EQ(st.posted, 11u);
        EXPECT_EQ(st.held + st.dropped, 0u);
    });
}

// A sentence of a flood: its number, a length that varies, its checksum.
std::string flood_sentence(uint32_t i) {
    // The number makes every sentence different, so a batch can match the fed bytes in one place
    // only. The filler is 20 to 69 letters long: 57 for i = 1, 44 for i = 2. Batch ends thus fall
    // at changing sizes.
    const std::string body = "PFLD," + std::to_string(i) + "," + std::string(20 + (i * 37) % 50, char('A' + i % 26));
    uint8_t sum = 0;
    for (char c : body) sum ^= uint8_t(c);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// Ten sentences a second for many seconds while the loop's reader is
// stalled: the loop fills up, the module holds what it cannot post and
// offers it again in order; a stall longer than the loop and the hold
// together loses whole batches, each one counted. Every batch that arrives
// is a run of the fed bytes, later than the one before; without losses the
// runs are the fed bytes exactly.
TEST(BlvGnssModule, AFloodWithTheReaderStalledArrivesInOrderOrIsCounted) {
    // 110 s is 1100 sentences, which the loop and the hold together can take; 190 s is 1900, which
    // they cannot.
    const struct {
        uint32_t seconds;
        bool lossless;
    } cases[] = {{110, true}, {190, false}};
    for (const auto &c : cases) {
        with_ground(kToday, [&] {
            EXPECT_EQ(nmea_stats().posted, 0u);
            g_reader_stalled = true;
            std::string fed;
            const uint32_t count = c.seconds * 10;
            for (uint32_t i = 0; i < count; ++i) {
                const std::string s = flood_sentence(i);
                // The collector returns 0 even when batches are being lost; a loss shows only in
                // the dropped count.
                ASSERT_EQ(blv_gnss_nmea_collect(s.data(), uint32_t(s.size())), 0);
                fed += s;
                sleep_ms(100);
            }
            // Taken while the reader still sleeps, so it shows the backlog at its largest. Its
            // dropped count is the reference for the later check.
            const blv_gnss_nmea_stats stalled = nmea_stats();
            EXPECT_GT(stalled.held, 0u) << "the loop filled up";
            EXPECT_EQ(stalled.dropped != 0, !c.lossless) << stalled.dropped;
            g_reader_stalled = false;
            // Waits only for what the loop had already accepted. Held batches are not in posted
            // yet; they follow once the next sentence is fed.
            ASSERT_TRUE(wait_for([] { return batches().size() == nmea_stats().posted; }, 5000));
            // The pause before the next sentence ends the flood's last batch;
            // the held ones go before it.
            sleep_ms(300);
            // This sentence is not added to fed. It stays in the module's open batch, so it does
            // not appear among the batches compared below.
            const std::string end = flood_sentence(count);
            ASSERT_EQ(blv_gnss_nmea_collect(end.data(), uint32_t(end.size())), 0);
            ASSERT_TRUE(wait_for(
                [] {
                    const blv_gnss_nmea_stats st = nmea_stats();
                    return st.held == 0 && batches().size() == st.posted;
                },
                5000));
            const blv_gnss_nmea_stats after = nmea_stats();
            EXPECT_EQ(after.dropped, stalled.dropped) << "nothing lost once the reader runs";
            const std::vector<std::string> got = batches();
            size_t at = 0;
            uint32_t gaps = 0;
            std::string joined;
            for (const std::string &b : got) {
                ASSERT_LE(b.size(), BLV_GNSS_NMEA_TEXT - 1);
                // The search starts where the previous batch ended, so a batch that is repeated or
                // out of order is not found and the test stops.
                const size_t found = fed.find(b, at);
                ASSERT_NE(found, std::string::npos) << "a batch out of order or changed";
                gaps += found != at ? 1 : 0;
                at = found + b.size();
                joined += b;
            }
            // Losses next to each other leave a single gap: two batches lost in a row give gaps =
            // 1 and dropped = 2. So the gaps may be fewer than the losses but never more.
            EXPECT_LE(gaps, after.dropped) << "every gap a counted loss";
            if (c.lossless) {
                EXPECT_EQ(gaps, 0u);
                EXPECT_EQ(joined.size(), fed.size());
                // Compared as a bool, so a failure prints the note and not both long strings.
                EXPECT_TRUE(joined == fed) << "byte-exact";
            } else {
                EXPECT_GE(gaps, 1u);
                EXPECT_LT(joined.size(), fed.size());
                EXPECT_EQ(at, fed.size()) << "the flood's last batch arrives";
            }
        });
    }
}

// ---- the saved position ----------------------------------------------------------

void write_file(const std::string &text) {
    // The truncate flag matters: without it a shorter text would leave the tail of the previous
    // case in the file.
    ASSERT_EQ(efs_put(BLV_GNSS_LOCATION_FILE, text.data(), uint32_t(text.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644),
              0);
}

TEST(BlvGnssModule, TheSavedPositionIsUsedOnlyWhenEveryValueIsSound) {
    with_ground(kToday, [] {
        blv_gps_location rec{};
        EXPECT_EQ(at_GpsLoadLocationData(nullptr), -1);
        EXPECT_EQ(at_GpsLoadLocationData(&rec), -2);   // no file
        // A directory takes the file's place. It has to be removed again before the cases below
        // can write a file under that name.
        efs_mkdir(BLV_GNSS_LOCATION_FILE, 0755);
        EXPECT_EQ(at_GpsLoadLocationData(&rec), -2);   // not a regular file
        efs_rmdir(BLV_GNSS_LOCATION_FILE);
        // Latitude, longitude and time stamp are required; the uncertainty may be absent or
        // -999.9, but not another negative number. Values out of range, not finite, empty or with
        // trailing characters spoil the whole record, though a carriage return at the line end is
        // fine. The time stamp must be above 0 and fit in 64 bits, which 99999999999999999999 does
        // not.
        const struct {
            const char *text;
            bool used;
        } cases[] = {
            {"latitude=48.100000\nlongitude=11.500000\nhorUncCircular=12.500000\ntimestampUtc=1797337805000\n", true},
            {"latitude=48.1\r\nlongitude=11.5\r\ntimestampUtc=1797337805000\r\n", true},   // no uncertainty
            {"latitude=48.1\nlongitude=11.5\nhorUncCircular=-999.900000\ntimestampUtc=1\n", true},
            {"latitude=48.1\nlongitude=11.5\nhorUncCircular=12.5\n", false},   // no time stamp line
            {"latitude=48.1\nlongitude=11.5\nhorUncCircular=12.5\ntimestampUtc=0\n", false},
            {"latitude=48.1\nhorUncCircular=12.5\ntimestampUtc=1797337805000\n", false},
            {"latitude=90.5\nlongitude=11.5\ntimestampUtc=1797337805000\n", false},
            {"latitude=48.1\nlongitude=-180.01\ntimestampUtc=1797337805000\n", false},
            {"latitude=nan\nlongitude=11.5\ntimestampUtc=1797337805000\n", false},
            {"latitude=1e999\nlongitude=11.5\ntimestampUtc=1797337805000\n", false},
            {"latitude=48.1x\nlongitude=11.5\ntimestampUtc=1797337805000\n", false},
            {"latitude=48.1\nlongitude=11.5\nhorUncCircular=-3\ntimestampUtc=1797337805000\n", false},
            {"latitude=48.1\nlongitude=11.5\ntimestampUtc=12x\n", false},
            {"latitude=48.1\nlongitude=11.5\ntimestampUtc=-5\n", false},
            {"latitude=48.1\nlongitude=11.5\ntimestampUtc=99999999999999999999\n", false},
            {"latitude=\nlongitude=11.5\ntimestampUtc=1797337805000\n", false},
            {"", false},
        };
        for (const auto &c : cases) {
            write_file(c.text);
            blv_gnss_last_position p{};
            EXPECT_EQ(parse_location_file(BLV_GNSS_LOCATION_FILE, &p), c.used ? 0 : -1) << c.text;
            EXPECT_EQ(p.valid, c.used ? 1u : 0u) << c.text;
            rec = blv_gps_location{};
            // A mark in the field the loader does not own: it must be unchanged after a load that
            // succeeds and after one that is refused.
            rec.unused = 0xA5A5A5A5u;
            // The loader tells two failures apart: -2 when there is no regular file to read, -3
            // when the file is there but its content is refused.
            EXPECT_EQ(at_GpsLoadLocationData(&rec), c.used ? 0 : -3) << c.text;
            EXPECT_EQ(rec.unused, 0xA5A5A5A5u);
            if (c.used) {
                EXPECT_EQ(rec.latitude, 48.1);
                EXPECT_EQ(rec.longitude, 11.5);
            }
        }
        blv_gnss_last_position p{};
        EXPECT_EQ(parse_location_file(nullptr, &p), -1);
        EXPECT_EQ(parse_location_file(BLV_GNSS_LOCATION_FILE, nullptr), -1);
        // Saved and read back: the four lines in order.
        ASSERT_EQ(at_GpsSaveLocationData(blv_gps_location{11.1, -123.6, 34.0f, 0, 1593475200000ull}), 0);
        char text[200] = {};
        const int fd = efs_open(BLV_GNSS_LOCATION_FILE, 0, 0);
        ASSERT_GE(fd, 0);
        // One byte less than the buffer is read, so the zero at the end stays and EXPECT_STREQ has
        // a terminated string.
        EXPECT_GT(efs_read(fd, text, sizeof text - 1), 0);
        efs_close(fd);
        EXPECT_STREQ(text, "latitude=11.100000\nlongitude=-123.600000\nhorUncCircular=34.000000\n"
                           "timestampUtc=1593475200000\n");
        ASSERT_EQ(at_GpsLoadLocationData(&rec), 0);
        // Exact again: "11.100000" parses to the same double as the literal 11.1.
        EXPECT_EQ(rec.latitude, 11.1);
        EXPECT_EQ(rec.longitude, -123.6);
        EXPECT_EQ(rec.hor_unc_circular, 34.0f);
        EXPECT_EQ(rec.timestamp_utc_ms, 1593475200000ull);
        efs_stat_info st{};
        // No temporary file may be left beside the saved one.
        EXPECT_NE(efs_stat(BLV_GNSS_LOCATION_FILE ".TMP", &st), 0);
        // A fix without its uncertainty is saved with the missing marker
        // and reads back.
        const blv_gnss_last_position no_unc{1, 1.5, 2.5, float(-999.9), 7};
        ASSERT_EQ(save_last_location(&no_unc), 0);
        blv_gnss_last_position back{};
        ASSERT_EQ(parse_location_file(BLV_GNSS_LOCATION_FILE, &back), 0);
        // Floats near 999.9 lie about 0.00006 apart, so six decimals are enough to bring back the
        // very same value.
        EXPECT_EQ(back.hor_unc_circular, float(-999.9));
        EXPECT_EQ(back.timestamp_utc_ms, 7u);
    });
}

// ---- module memory -----------------------------------------------------------------

TEST(BlvGnssModule, OnlyBlocksFromTheCallersOwnMallocAreFreed) {
    with_ground(kToday, [] {
        EXPECT_EQ(at_malloc(0), nullptr);
        void *a = at_malloc(200);
        void *b = at_malloc(16);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Writes the block to its full length, so a block shorter than asked for would be overrun
        // here.
        memset(a, 0x5A, 200);
        int local = 0;
        void *heap = malloc(8);
        // The order counts: a is freed once and then tried again with no allocation between, so
        // its address cannot have been given out anew. The refused addresses are only looked up,
        // never read through. Freeing b last shows that the refusals left its entry alone.
        const struct {
            void *block;
            int result;
        } cases[] = {
            {nullptr, -1},                          // none
            {static_cast<char *>(a) + 8, -1},       // inside a block
            {&local, -1},                           // not the heap
            {heap, -1},                             // not given by at_malloc
            {a, 0},
            {a, -1},                                // freed already
            {b, 0},
        };
        for (const auto &c : cases) EXPECT_EQ(at_mfree(c.block), c.result) << c.block;
        // at_mfree() refused this block and left it allocated, so it goes back to the allocator it
        // came from.
        free(heap);
    });
}

}  // namespace
