// The customer module's GNSS calls on the whole chip: a GPX walk played by
// the modem's location service (modem.ctl "loc track"), the session started
// twice through the module's call (apps.ctl "gnss"), the last positions and
// the NMEA batches its message loop hands out, and the last position saved
// to "/gps_location" and read back after a restart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chip_runner.h"
#include "gpx_track_file.h"
#include "zv_nmea_text.h"
#include "temp_dir.h"

namespace {

using zv_nmea::checksum_holds;
using system_test::ChipRunner;
using zv_nmea::degrees;
using zv_nmea::fields;
using zv_nmea::track_point;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

constexpr int kBoundMs = 60000;   // bounds only: a stuck run fails, never waits for ever

std::vector<std::pair<double, double>> walk() {
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < 60; ++i) pts.push_back({47.376912 + i * 0.00008, 8.541694 + i * 0.00005});
    return pts;
}

// The reply without its closing "ok\n"; "" when it did not end so.
std::string answer(const std::string &reply) {
    const std::string ok = "ok\n";
    if (reply.size() < ok.size() || reply.compare(reply.size() - ok.size(), ok.size(), ok) != 0) return "";
    return reply.substr(0, reply.size() - ok.size());
}

struct Batch {
    long at_ms = 0;
    std::vector<std::string> sentences;
};

std::vector<Batch> batches(const std::string &text) {
    std::vector<Batch> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("batch ", 0) == 0) {
            out.push_back({std::strtol(line.c_str() + 6, nullptr, 10), {}});
        } else if (!line.empty() && !out.empty()) {
            out.back().sentences.push_back(line);
        }
    }
    return out;
}

TEST(SystemGnss, ATrackPlayedByTheModemReachesTheModulesCallsAndItsMessageLoop) {
    TempDir tmp("zv_gnss");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = tmp.path() + "/run";
    const std::vector<std::pair<double, double>> pts = walk();
    std::string last;
    {
        ChipRunner chip;
        ASSERT_TRUE(chip.start_in(run));
        ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
        ASSERT_EQ(system_test::play_track(chip, pts), "track 60 points\nok\n");
        EXPECT_EQ(answer(chip.control("gnss load\n")), "-2\n") << "no /gps_location before the first session";
        ASSERT_EQ(answer(chip.control("gnss listen\n")), "listening\n");
        // Two starts: the second changes nothing and answers the mode.
        ASSERT_EQ(answer(chip.control("gnss start 1 1000\n")), "0\n") << chip.output();
        EXPECT_EQ(answer(chip.control("gnss start 1 1000\n")), "1\n");
        const std::string service = chip.control("loc\n", "modem.ctl");
        EXPECT_NE(service.find("clients 1\n"), std::string::npos) << service;
        EXPECT_NE(service.find(" periodic every 1000 ms"), std::string::npos) << service;

        // Positions read through the call while the walk goes on: each one a
        // point of the track, and they move along it.
        std::vector<int> seen;
        for (int waited = 0; waited < kBoundMs && seen.size() < 6; waited += 250) {
            const std::string a = answer(chip.control("gnss last\n"));
            double lat = 0, lon = 0;
            if (std::sscanf(a.c_str(), "%lf %lf", &lat, &lon) == 2) {
                const int at = track_point(pts, lat, lon);
                ASSERT_GE(at, 0) << a;
                if (seen.empty() || seen.back() != at) seen.push_back(at);
                last = a;
            } else {
                EXPECT_EQ(a, "-1\n");
            }
            usleep(250000);
        }
        ASSERT_GE(seen.size(), 6u) << chip.output();
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);

        ASSERT_EQ(answer(chip.control("gnss stop\n")), "0\n");
        EXPECT_NE(chip.control("loc\n", "modem.ctl").find("session none\n"), std::string::npos);
        // The position at the stop is the one kept.
        last = answer(chip.control("gnss last\n"));

        // The batches: whole sentences with their checksums, positions of
        // the track, one batch a second.
        const std::string counters = answer(chip.control("gnss\n"));
        EXPECT_NE(counters.find(" dropped 0 "), std::string::npos) << counters;
        const std::vector<Batch> got = batches(answer(chip.control("gnss nmea\n")));
        ASSERT_GE(got.size(), 6u) << counters;
        int rmc = 0, gga = 0, about_a_second = 0;
        for (size_t b = 0; b < got.size(); ++b) {
            if (b > 0) {
                const long gap = got[b].at_ms - got[b - 1].at_ms;
                if (gap >= 700 && gap <= 1300) ++about_a_second;
            }
            for (const std::string &s : got[b].sentences) {
                ASSERT_TRUE(checksum_holds(s)) << s;
                const std::vector<std::string> f = fields(s);
                const std::string kind = f[0].size() >= 6 ? f[0].substr(3) : "";
                if (kind == "RMC" && f.size() > 6 && f[2] == "A") {
                    EXPECT_GE(track_point(pts, degrees(f[3], f[4]), degrees(f[5], f[6])), 0) << s;
                    ++rmc;
                } else if (kind == "GGA" && f.size() > 6 && f[6] != "0") {
                    EXPECT_GE(track_point(pts, degrees(f[2], f[3]), degrees(f[4], f[5])), 0) << s;
                    ++gga;
                }
            }
        }
        EXPECT_GE(rmc, 5);
        EXPECT_GE(gga, 5);
        // Most batches follow the one before by about a second (the loop's
        // thread may be late under load, so not every one).
        EXPECT_GE(about_a_second * 2, int(got.size() - 1)) << about_a_second << " of " << got.size();
        EXPECT_NE(chip.stop(kStopBoundMs), -1);
    }
    // After a restart the saved position is the last one.
    ChipRunner again;
    ASSERT_TRUE(again.start_in(run));
    ASSERT_TRUE(again.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << again.output();
    double lat = 0, lon = 0, saved_lat = 0, saved_lon = 0;
    ASSERT_EQ(std::sscanf(last.c_str(), "%lf %lf", &lat, &lon), 2) << last;
    const std::string saved = answer(again.control("gnss load\n"));
    ASSERT_EQ(std::sscanf(saved.c_str(), "%lf %lf", &saved_lat, &saved_lon), 2) << saved;
    EXPECT_NEAR(saved_lat, lat, 1e-6);
    EXPECT_NEAR(saved_lon, lon, 1e-6);
    EXPECT_NE(again.stop(kStopBoundMs), -1);
}

}  // namespace
