// The road of a position through the whole chip, as a new user would try
// it: a GPX walk played by the modem, a single fix and a tracking session
// of the image's own location client through the control socket, and the
// tracking session's NMEA on tty/nmea read by a real gpsd.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "temp_dir.h"
#include "zv_nmea_text.h"
#include "zv_test_ports.h"

namespace {

using system_test::ChipRunner;

constexpr int kBoundMs = 90000;   // bounds only: a stuck run fails, never waits for ever
constexpr char kBooted[] = " HIGH ss=100: initialization ends state 255\n";

struct Point {
    double lat, lon;
    int second;   // after 03:00:00 UTC
};

// Sixty points a second apart, walking north-east at about 10 m/s.
std::vector<Point> walk() {
    std::vector<Point> pts;
    for (int i = 0; i < 60; ++i) pts.push_back({47.376912 + i * 0.00008, 8.541694 + i * 0.00005, i});
    return pts;
}

void write_gpx(const std::string &path, const std::vector<Point> &pts) {
    std::ofstream f(path);
    f << "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" "
         "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
    char line[200];
    for (const Point &p : pts) {
        snprintf(line, sizeof line,
                 "<trkpt lat=\"%.6f\" lon=\"%.6f\"><ele>410</ele><time>2026-12-15T03:00:%02dZ</time></trkpt>\n",
                 p.lat, p.lon, p.second);
        f << line;
    }
    f << "</trkseg></trk></gpx>\n";
}

// The ground speed between two points, m/s over one second.
double speed(const Point &a, const Point &b) {
    constexpr double kR = 6371008.8, kRad = M_PI / 180;
    const double dlat = (b.lat - a.lat) * kRad, dlon = (b.lon - a.lon) * kRad;
    const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(a.lat * kRad) * std::cos(b.lat * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * kR * std::asin(std::sqrt(h)) / double(b.second - a.second);
}

// A number after "key": in a JSON line; false when absent.
bool field(const std::string &line, const std::string &key, double *out) {
    const size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return false;
    *out = std::strtod(line.c_str() + at + key.size() + 3, nullptr);
    return true;
}

std::string text_field(const std::string &line, const std::string &key) {
    const size_t at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 4;
    return line.substr(from, line.find('"', from) - from);
}

std::vector<std::string> tpv_lines(const std::string &out) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = out.substr(at, nl - at);
        if (line.find("\"class\":\"TPV\"") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

TEST(Location, AFixAndATrackingSessionReadByGpsd) {
    if (access("/usr/sbin/gpsd", X_OK) != 0 || access("/usr/bin/gpspipe", X_OK) != 0)
        GTEST_SKIP() << "gpsd or gpspipe is not installed (scripts/setup installs them)";
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_location"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    const std::vector<Point> pts = walk();
    const std::string gpx = chip.dir() + "/walk.gpx";
    write_gpx(gpx, pts);
    const std::string loaded = chip.control("loc track " + gpx + "\n", "modem.ctl");
    ASSERT_NE(loaded.find("ok\n"), std::string::npos) << loaded;

    // Bad words are refused with their usage; no client is made for them.
    for (const char *bad : {"loc fix power", "loc fix speed 3", "loc track 0", "loc track x", "loc geofence 91 0 10",
                            "loc geofence 1 2", "loc stop now", "loc nothing"})
        EXPECT_NE(chip.control(std::string(bad) + "\n").find("error: "), std::string::npos) << bad;
    EXPECT_EQ(chip.control("loc stop\n"), "error: no tracking session\n");
    EXPECT_NE(chip.control("loc\n").find("client none\n"), std::string::npos);
    // The interface's own refusal comes back as its number.
    EXPECT_EQ(chip.control("loc fix power 3\n"), "error: 3\n");

    // A single shot: the walk's first point.
    const std::string fix = chip.control("loc fix\n");
    double lat = 0, lon = 0;
    ASSERT_EQ(sscanf(fix.c_str(), "fix %lf %lf alt", &lat, &lon), 2) << fix;
    EXPECT_NEAR(lat, pts[0].lat, 1e-6) << fix;
    EXPECT_NEAR(lon, pts[0].lon, 1e-6) << fix;
    EXPECT_NE(fix.find(" time 1797303600000 "), std::string::npos) << fix;   // 2026-12-15T03:00:00Z
    EXPECT_EQ(fix.substr(fix.size() - 3), "ok\n") << fix;

    // Tracking every second, its sentences on tty/nmea, read by gpsd.
    const std::string tracking = chip.control("loc track 1000\n");
    ASSERT_EQ(tracking.rfind("tracking session ", 0), 0u) << tracking;
    const int port = zv_test_port_base();
    const std::string p = std::to_string(port), pty = chip.dir() + "/tty/nmea";
    struct Gpsd {
        pid_t pid;
        ~Gpsd() {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    } gpsd{fork()};
    if (gpsd.pid == 0) {
        execl("/usr/sbin/gpsd", "gpsd", "-N", "-n", "-b", "-S", p.c_str(), pty.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(gpsd.pid, 0);
    for (int64_t end = system_test::now_ms() + kBoundMs; !zv_test_port_bound(uint16_t(port));) {
        ASSERT_LT(system_test::now_ms(), end) << "gpsd did not listen on " << p;
        chip.pump(100);
    }
    // The whole walk, a minute long, as gpsd reports it (its JSON) beside
    // the sentences it reads (NMEA); a few seconds more for its last point.
    const system_test::Ran piped = run(chip, "timeout 90 gpspipe -w -r -x 63 localhost:" + p);
    ASSERT_EQ(piped.status, 0) << piped.out;
    // Each report of mode 3 is a point of the walk: found by its time when
    // it has one, else by its place. Minutes with five decimals; knots
    // with one.
    size_t checked = 0, timed = 0;
    std::set<int> seconds;
    for (const std::string &line : tpv_lines(piped.out)) {
        double mode = 0, tlat = 0, tlon = 0, tspeed = 0;
        if (!field(line, "mode", &mode) || mode != 3) continue;
        // A report of the satellites' sentences alone carries no position.
        if (!field(line, "lat", &tlat) || !field(line, "lon", &tlon)) continue;
        size_t at = 0;
        const std::string time = text_field(line, "time");
        if (!time.empty()) {
            int second = -1;
            ASSERT_EQ(sscanf(time.c_str(), "2026-12-15T03:00:%d.", &second), 1) << line;
            ASSERT_TRUE(second >= 0 && second < 60) << line;
            at = size_t(second);
            seconds.insert(second);
            ++timed;
        } else {
            for (size_t i = 1; i < pts.size(); ++i)
                if (std::fabs(pts[i].lat - tlat) < std::fabs(pts[at].lat - tlat)) at = i;
        }
        EXPECT_NEAR(tlat, pts[at].lat, 2e-7) << line;
        EXPECT_NEAR(tlon, pts[at].lon, 2e-7) << line;
        if (field(line, "speed", &tspeed)) {
            EXPECT_NEAR(tspeed, speed(pts[at == 0 ? 0 : at - 1], pts[at == 0 ? 1 : at]), 0.06) << line;
        }
        ++checked;
    }
    // The walk's points second by second up to its last (the session began
    // a little before gpsd listened; the last point stays once reached).
    EXPECT_GE(seconds.size(), 45u) << piped.out;
    EXPECT_EQ(seconds.empty() ? -1 : *seconds.rbegin(), 59) << piped.out;
    EXPECT_GE(checked, timed);

    // The image's own sentences, as its generator makes them from the
    // engine's positions and satellite reports: the satellites in use (GSA),
    // course and speed (VTG), the multi-constellation fix (GNS) and the
    // satellites in view (GSV) beside GGA and RMC, every checksum valid.
    std::vector<std::string> kinds;
    size_t sentences = 0;
    for (size_t at = 0; at < piped.out.size();) {
        size_t end = piped.out.find('\n', at);
        if (end == std::string::npos) end = piped.out.size();
        std::string s = piped.out.substr(at, end - at);
        at = end + 1;
        if (!s.empty() && s.back() == '\r') s.pop_back();
        if (s.size() < 7 || s[0] != '$') continue;
        EXPECT_TRUE(zv_nmea::checksum_holds(s)) << s;
        kinds.push_back(s.substr(3, 3));
        ++sentences;
    }
    for (const char *kind : {"GSA", "VTG", "GNS", "GSV", "GGA", "RMC"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind << "\n" << piped.out;
    EXPECT_GE(sentences, 200u) << piped.out;

    // Stopped: the sentences end, and gpsd reports no more positions.
    ASSERT_EQ(chip.control("loc stop\n").rfind("stopped session ", 0), 0u);
    const system_test::Ran after = run(chip, "timeout 6 gpspipe -w localhost:" + p);
    for (const std::string &line : tpv_lines(after.out)) {
        double mode = 0;
        EXPECT_FALSE(field(line, "mode", &mode) && mode >= 2) << line;
    }
    const std::string state = chip.control("loc\n");
    EXPECT_NE(state.find("tracking none\n"), std::string::npos) << state;
    EXPECT_NE(state.find(", dropped 0\n"), std::string::npos) << state;

    // A geofence gets its id at once; the client then goes.
    const std::string fence = chip.control("loc geofence 47.377 8.542 50\n");
    EXPECT_EQ(fence.rfind("geofence ", 0), 0u) << fence;
    EXPECT_NE(chip.control("loc deinit\n").find(" released\nok\n"), std::string::npos);
    EXPECT_EQ(chip.control("loc deinit\n"), "error: no client\n");

    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

// The masks the modem holds for its clients, in its order.
std::vector<std::string> client_masks(const std::string &state) {
    std::vector<std::string> masks;
    for (size_t at = state.find("\nclient "); at != std::string::npos; at = state.find("\nclient ", at + 1)) {
        const size_t m = state.find(" mask ", at), nl = state.find('\n', at + 1);
        if (m != std::string::npos && m < nl) masks.push_back(state.substr(m + 6, nl - m - 6));
    }
    return masks;
}

// The engine interface's requests as the modem takes them, through the
// whole chip: the features asked for when the engine opens, a single fix
// and a tracking session as the modem reads them, the registration reduced
// while no session runs, a modem restart after which the engine opens again
// with the masks it held, and a failed answer of the serving cells that
// still ends the terrestrial exchange with its result.
TEST(Location, TheEngineInterfaceThroughTheModem) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_location_engine"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    const auto modem = [&](const std::string &cmd) { return chip.control(cmd + "\n", "modem.ctl"); };
    const auto poll = [&](const std::function<bool()> &done) {
        for (int waited = 0; waited < kBoundMs; waited += 200) {
            if (done()) return true;
            usleep(200 * 1000);
        }
        return false;
    };
    EXPECT_EQ(modem("loc features 3 799"), "features 2\nok\n");
    const std::string gpx = chip.dir() + "/walk.gpx";
    write_gpx(gpx, walk());
    ASSERT_NE(modem("loc track " + gpx).find("ok\n"), std::string::npos);

    // A single fix: the engine opened, asked for its features, then the fix
    // (the position adapter gives the engine half a second more).
    const std::string fix = chip.control("loc fix accuracy 2 timeout 20000\n");
    ASSERT_EQ(fix.rfind("fix ", 0), 0u) << fix;
    std::string state = modem("loc");
    EXPECT_NE(state.find("last start single, accuracy 2, intervals 0/0 ms, time-out 20500 ms\n"), std::string::npos)
        << state;
    EXPECT_NE(state.find("asked features 1,"), std::string::npos) << state;

    // Tracking: the interval twice; the position events registered only
    // while it runs.
    const std::string tracking = chip.control("loc track 2000\n");
    ASSERT_EQ(tracking.rfind("tracking session ", 0), 0u) << tracking;
    // The session starts on the adapter's task, after the answer.
    ASSERT_TRUE(poll([&] {
        state = modem("loc");
        return state.find("last start periodic, accuracy ") != std::string::npos;
    })) << state;
    EXPECT_NE(state.find(", intervals 2000/2000 ms, time-out 0 ms\n"), std::string::npos) << state;
    std::vector<std::string> running = client_masks(state);
    ASSERT_FALSE(running.empty()) << state;
    const auto bits = [](const std::string &mask) { return std::strtoull(mask.c_str(), nullptr, 16); };
    uint64_t any = 0;
    for (const std::string &m : running) any |= bits(m);
    EXPECT_NE(any & 0x1, 0u) << state;
    ASSERT_EQ(chip.control("loc stop\n").rfind("stopped session ", 0), 0u);
    std::vector<std::string> idle;
    EXPECT_TRUE(poll([&] {
        state = modem("loc");
        idle = client_masks(state);
        return idle.size() == running.size() &&
               std::all_of(idle.begin(), idle.end(), [&](const std::string &m) { return (bits(m) & 0x4047) == 0; });
    })) << state;

    // The modem restarts: every client opens again with the masks it held,
    // and the features are asked for again.
    EXPECT_EQ(modem("loc withdraw"), "service withdrawn\nok\n");
    EXPECT_EQ(modem("loc publish"), "service published\nok\n");
    EXPECT_TRUE(poll([&] {
        state = modem("loc");
        std::vector<std::string> now = client_masks(state), before = idle;
        std::sort(now.begin(), now.end());
        std::sort(before.begin(), before.end());
        return now == before && state.find("asked features 1,") == std::string::npos;
    })) << state;
    const std::string again = chip.control("loc fix\n");
    EXPECT_EQ(again.rfind("fix ", 0), 0u) << again;

    // The serving cells answered with a failure: the terrestrial adapter
    // (the location API made it for the client) still gives the engine a
    // result, without cells.
    EXPECT_EQ(chip.control("loc wpn\n"), "wpn adapter exists\nok\n");
    EXPECT_EQ(modem("loc cells 7,262,1,4001,100"), "cells 1\nok\n");
    EXPECT_EQ(modem("loc answer 85 1"), "answer 85 status 1\nok\n");
    ASSERT_TRUE(poll([&] { return modem("loc ind 84 GEO-1.0").rfind("error", 0) != 0; })) << modem("loc");
    EXPECT_TRUE(poll([&] {
        state = modem("loc");
        return state.find("wpn result status 2, 0 cells") != std::string::npos;
    })) << state;
    EXPECT_NE(state.find("answer 85 status 1\n"), std::string::npos) << state;

    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

// A client's first fix makes what the location API makes for it, in the
// image itself: the assistance-data client and the terrestrial-positioning
// adapter, without the control socket's conveniences.
TEST(Location, AClientsFirstFixMakesTheAssistanceClientAndTheTerrestrialAdapter) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_location_made"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    const std::string gpx = chip.dir() + "/walk.gpx";
    write_gpx(gpx, walk());
    ASSERT_NE(chip.control("loc track " + gpx + "\n", "modem.ctl").find("ok\n"), std::string::npos);
    std::string state = chip.control("loc\n");
    EXPECT_NE(state.find("wpn adapter none\n"), std::string::npos) << state;
    EXPECT_NE(state.find("assistance client none\n"), std::string::npos) << state;
    const std::string fix = chip.control("loc fix\n");
    EXPECT_EQ(fix.rfind("fix ", 0), 0u) << fix;
    state = chip.control("loc\n");
    EXPECT_NE(state.find("wpn adapter on\n"), std::string::npos) << state;
    EXPECT_NE(state.find("assistance client on\n"), std::string::npos) << state;
    EXPECT_EQ(chip.control("loc wpn\n"), "wpn adapter exists\nok\n");
    EXPECT_EQ(chip.control("loc assist\n"), "assistance client exists\nok\n");
    EXPECT_EQ(chip.output().find("no assistance-data client in this program"), std::string::npos) << chip.output();
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

// The engine's request for cell-based positions through the whole chip:
// the modem's event reaches the terrestrial-positioning adapter made from
// the control socket, which asks the modem for its serving cells and
// always hands the engine a result, here without cells (status 2).
TEST(Location, TheTerrestrialAdapterAnswersTheModemsRequestWithAResult) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_location_wpn"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    EXPECT_NE(chip.control("loc\n").find("wpn adapter none\n"), std::string::npos);
    EXPECT_EQ(chip.control("loc ind 84\n", "modem.ctl").rfind("error", 0), 0u);   // nobody asked for it yet
    EXPECT_EQ(chip.control("loc wpn\n"), "wpn adapter made\nok\n");
    EXPECT_EQ(chip.control("loc wpn\n"), "wpn adapter exists\nok\n");
    EXPECT_NE(chip.control("loc\n").find("wpn adapter on\n"), std::string::npos);

    // Once the adapter's registration reached the modem, its request goes.
    const auto poll = [&](const std::function<bool()> &done) {
        for (int waited = 0; waited < kBoundMs; waited += 200) {
            if (done()) return true;
            usleep(200 * 1000);
        }
        return false;
    };
    ASSERT_TRUE(poll([&] { return chip.control("loc ind 84 GEO-1.0\n", "modem.ctl").rfind("error", 0) != 0; }))
        << chip.control("loc\n", "modem.ctl");
    std::string state;
    EXPECT_TRUE(poll([&] {
        state = chip.control("loc\n", "modem.ctl");
        return state.find("wpn result status 2, 0 cells") != std::string::npos;
    })) << state;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// Bounded: a stuck run fails, never waits for ever.
bool poll_until(const std::function<bool()> &done) {
    for (int waited = 0; waited < kBoundMs; waited += 200) {
        if (done()) return true;
        usleep(200 * 1000);
    }
    return false;
}

// dnsmasq as the DNS server of the chip's data calls: it answers the names
// of a hosts file ("10.0.2.2 NAME" lines) and logs every query.
class AssistDns {
public:
    // Started once the chip is up, and given to the modem; what went wrong
    // when it did not start.
    ::testing::AssertionResult start(ChipRunner &chip, const std::string &dir, const std::string &hosts) {
        dir_ = dir;
        const std::string port = std::to_string(zv_test_port_base() + 3);
        std::ofstream(dir + "/hosts") << hosts;
        const system_test::Ran ran = system_test::run(
            chip, "dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts=" + dir +
                      "/hosts --listen-address=127.0.0.1 --bind-interfaces --port=" + port +
                      " --local=/test/ --user=root --log-queries --log-facility=" + dir + "/dns.log --pid-file=" +
                      dir + "/dnsmasq.pid");
        if (ran.status != 0) return ::testing::AssertionFailure() << ran.out;
        started_ = true;
        const std::string set = chip.control("dns 127.0.0.1:" + port + "\n", "modem.ctl");
        if (set != "ok\n") return ::testing::AssertionFailure() << "modem.ctl dns: " << set;
        return ::testing::AssertionSuccess();
    }
    std::string queries() const {
        std::ifstream log(dir_ + "/dns.log");
        return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    }
    ~AssistDns() {
        if (started_) system_test::run("kill $(cat " + dir_ + "/dnsmasq.pid)");
    }

private:
    std::string dir_;
    bool started_ = false;
};

// A host file pushed to the module's file system through its diagnostic
// port, the folders above it made first.
::testing::AssertionResult push_to_chip(ChipRunner &chip, const std::string &local, const std::string &remote) {
    if (!system_test::files_answering(chip)) return ::testing::AssertionFailure() << "no answer on the diag port";
    for (size_t at = remote.find('/', 1); at != std::string::npos; at = remote.find('/', at + 1))
        system_test::run(system_test::diag_client(chip, "mkdir " + remote.substr(0, at)));
    const system_test::Ran pushed = system_test::run(system_test::diag_client(chip, "push " + local + " " + remote));
    if (pushed.status != 0) return ::testing::AssertionFailure() << pushed.out;
    return ::testing::AssertionSuccess();
}

// The assistance server named in the engine's list: by a name that
// dnsmasq answers, or by a literal, which the client takes as it is without
// asking the DNS server; over https with the test CA pushed to the
// client's CA file.
struct AssistServer {
    const char *host;
    bool asked;    // a query for it in dnsmasq's log
    bool secure;   // https, nginx's certificate signed by the test CA
    const char *name;
};

class LocationAssist : public ::testing::TestWithParam<AssistServer> {};

// As a new user tries it: the client made from the control socket brings
// its own data call up, resolves the server through the call's DNS server
// and hands the engine the file in parts.
TEST_P(LocationAssist, TheClientBringsItsCallUpAndTheEnginesFileFromNginxInParts) {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup installs it)";
    const AssistServer server = GetParam();
    TempDir dir("zv_loc_assist");
    ASSERT_FALSE(dir.path().empty());
    const std::string d = dir.path();
    const std::string p = std::to_string(zv_test_port_base() + 2);
    // The engine names vorn3gr.bin; the client asks for the 72-hour file.
    const system_test::Ran made =
        system_test::run("cd " + d + " && mkdir www && head -c 1048576 /dev/urandom > www/vorn3gr_72h.bin");
    ASSERT_EQ(made.status, 0) << made.out;
    const system_test::Ran digest = system_test::run("md5sum " + d + "/www/vorn3gr_72h.bin | cut -c1-32");
    ASSERT_EQ(digest.status, 0);
    const std::string md5 = digest.out.substr(0, 32);
    if (server.secure) {
        const std::string ec = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const system_test::Ran certs = system_test::run(
            "cd " + d + " && printf 'subjectAltName=DNS:assist.test\\n' > ext && " + ec +
            "-x509 -keyout ca.key -out ca.pem -days 60 -subj /CN=zv-assist-test-ca && " + ec +
            "-keyout srv.key -out srv.csr -subj /CN=assist.test && openssl x509 -req -in srv.csr -CA ca.pem "
            "-CAkey ca.key -CAcreateserial -out srv.pem -days 30 -extfile ext");
        ASSERT_EQ(certs.status, 0) << certs.out;
    }
    const std::string tls = server.secure ? " ssl; ssl_certificate " + d + "/srv.pem; ssl_certificate_key " + d +
                                                "/srv.key"
                                          : "";
    std::ofstream(d + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents { worker_connections 16; }\n"
        << "http { access_log " << d << "/access.log; client_body_temp_path " << d << "; proxy_temp_path " << d
        << "; fastcgi_temp_path " << d << "; uwsgi_temp_path " << d << "; scgi_temp_path " << d << ";\n"
        << "  server { listen 127.0.0.1:" << p << tls << "; root " << d << "/www; } }\n";
    struct Nginx {
        pid_t pid;
        ~Nginx() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } nginx{fork()};
    if (nginx.pid == 0) {
        execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto poll = poll_until;

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_location_assist"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    AssistDns dns;
    ASSERT_TRUE(dns.start(chip, d, "10.0.2.2 assist.test\n"));

    // The test CA as the client's CA file (VORN_CA_PATH's default).
    if (server.secure) {
        ASSERT_TRUE(push_to_chip(chip, d + "/ca.pem", "/location/security/cacerts/ca_list.bin"));
    }
    EXPECT_NE(chip.control("loc\n").find("assistance client none\n"), std::string::npos);
    EXPECT_EQ(chip.control("loc assist\n"), "assistance client made\nok\n");
    EXPECT_EQ(chip.control("loc assist\n"), "assistance client exists\nok\n");
    const std::string url =
        std::string(server.secure ? "https://" : "http://") + server.host + ":" + p + "/vorn3gr.bin";
    EXPECT_EQ(chip.control("loc servers " + url + "\n", "modem.ctl"), "servers 1\nok\n");
    // Once the client's registration reached the modem, the engine's request goes.
    ASSERT_TRUE(poll([&] { return chip.control("loc ind 38\n", "modem.ctl").rfind("error", 0) != 0; }))
        << chip.control("loc\n", "modem.ctl");
    std::string state;
    EXPECT_TRUE(poll([&] {
        state = chip.control("loc\n", "modem.ctl");
        return state.find("vorn data 1024 parts of 1024, 1048576 of 1048576 bytes, md5 " + md5) != std::string::npos;
    })) << state << chip.output();
    // The device id reached the engine when the client was made.
    EXPECT_NE(state.find("\npcid "), std::string::npos) << state;
    // The client's own call came up for the download, and went down after it.
    EXPECT_NE(chip.output().find("Data call connected over 2"), std::string::npos) << chip.output();
    EXPECT_TRUE(poll([&] { return chip.output().find("Stop completed, DSS Handle released") != std::string::npos; }))
        << chip.output();
    EXPECT_EQ(chip.output().find("TLS connected to assist.test") != std::string::npos, server.secure)
        << chip.output();
    EXPECT_EQ(chip.output().find("DNS done, assist.test = 10.0.2.2") != std::string::npos, server.asked)
        << chip.output();
    const std::string queries = dns.queries();
    EXPECT_EQ(queries.find("query[A] assist.test") != std::string::npos, server.asked) << queries;
    EXPECT_EQ(queries.find("query["), server.asked ? queries.find("query[A] assist.test") : std::string::npos)
        << queries;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

INSTANTIATE_TEST_SUITE_P(Servers, LocationAssist,
                         ::testing::Values(AssistServer{"assist.test", true, false, "ByName"},
                                           AssistServer{"10.0.2.2", false, false, "ByLiteral"},
                                           AssistServer{"assist.test", true, true, "ByNameOverHttps"}),
                         [](const ::testing::TestParamInfo<AssistServer> &info) {
                             return std::string(info.param.name);
                         });

// Port 123 of the host's loopback is one for the whole machine: a test
// serving on it holds a lock file beside those of the test ports' blocks
// (a name no block has), so that two such tests, of any run, take turns.
// The holder removes the file while it still holds it
// (zv_test_lock_file).
class HostNtpPort {
public:
    static constexpr uint16_t kPort = 123;
    // Waits for the lock within the bound; false when another holds it
    // that long.
    bool take() {
        mkdir(kZvTestPortsDir, 01777);
        for (int waited = 0; waited < 2 * kBoundMs; waited += 200) {
            fd_ = zv_test_lock_file(lock_);
            if (fd_ >= 0) return true;
            usleep(200 * 1000);
        }
        return false;
    }
    ~HostNtpPort() {
        if (fd_ < 0) return;
        unlink(lock_.c_str());
        close(fd_);
    }

private:
    const std::string lock_ = std::string(kZvTestPortsDir) + "/123";
    int fd_ = -1;
};

// A program of the test's, ended with it.
struct HostServer {
    pid_t pid = -1;
    explicit HostServer(const std::vector<std::string> &argv) {
        pid = fork();
        if (pid == 0) {
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~HostServer() { stop(); }
};

int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Request 45 as the modem shows it: {time, uncertainty}; false when none.
bool injected_time(const std::string &state, int64_t *time_ms, int64_t *uncertainty_ms) {
    const size_t at = state.find("\ntime ");
    long long t = 0, u = 0;
    if (at == std::string::npos || sscanf(state.c_str() + at, "\ntime %lld ms, uncertainty %lld ms", &t, &u) != 2)
        return false;
    *time_ms = t;
    *uncertainty_ms = u;
    return true;
}

// The offset the modem was told for a time base; false when none.
bool base_offset(const std::string &bases, int base, int64_t *ms) {
    const std::string key = "base " + std::to_string(base) + " offset ";
    const size_t at = bases.find(key);
    return at != std::string::npos && (at == 0 || bases[at - 1] == '\n') &&
           sscanf(bases.c_str() + at + key.size(), "%" SCNd64, ms) == 1;
}

// An SNTP responder that never gives a reply that may count: for each
// request, one from another port of the host and one from port 123 whose
// originate stamp is not the one sent, both an hour ahead; each request is
// a line of its log.
const char kBadSntpScript[] = R"PY(
import socket, struct, sys, time
log = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', 123))
o = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); o.bind(('127.0.0.1', 0))
def stamp(t):
    return struct.pack('>II', int(t) + 2208988800, int((t % 1) * 2**32))
while True:
    req, peer = s.recvfrom(128)
    with open(log, 'a') as f: f.write('request from %s:%d\n' % peer)
    ahead = time.time() + 3600
    origin = req[40:48]
    body = bytes([0x24, 1, 0, 0]) + bytes(20)
    o.sendto(body + origin + stamp(ahead) + stamp(ahead), peer)
    s.sendto(body + bytes([origin[0] ^ 1]) + origin[1:] + stamp(ahead) + stamp(ahead), peer)
)PY";

// The engine's time request as a new user tries it: chronyd of the test's
// own (it never sets the host's clock) serves SNTP on the host's port 123,
// which the module reaches as 10.0.2.2 under the name of NTP_SERVER. The
// client brings its call up, and the engine gets request 45 with the
// host's time advanced by the time since reception; the image sets time
// base 7 from it. Then only replies that must not count come: the failed
// exchange reports the stored result again, advanced, never the replies'.
TEST(LocationAssistTime, TheEnginesTimeRequestGetsChronydsTimeAndAFailedOneTheStoredTime) {
    for (const char *tool : {"/usr/sbin/chronyd", "/usr/sbin/dnsmasq", "/usr/bin/python3"})
        if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    TempDir dir("zv_loc_ntp");
    ASSERT_FALSE(dir.path().empty());
    const std::string d = dir.path();
    HostNtpPort port;
    ASSERT_TRUE(port.take()) << "another test held port 123 too long";
    if (zv_test_port_bound(HostNtpPort::kPort)) GTEST_SKIP() << "another program serves on port 123";
    std::ofstream(d + "/chrony.conf") << "port 123\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                                         "cmdport 0\npidfile " << d << "/chronyd.pid\n";
    HostServer chronyd({"/usr/sbin/chronyd", "-d", "-x", "-u", "root", "-f", d + "/chrony.conf"});
    ASSERT_GT(chronyd.pid, 0);
    ASSERT_TRUE(poll_until([] { return zv_test_port_bound(HostNtpPort::kPort); })) << "chronyd did not serve";

    // The module's clock an hour behind the host's: time base 7 is told to
    // the modem only when a set moves it by more than 10 ms, and a clock
    // that already agrees with chronyd's within that would move it less.
    const std::string run_dir = d + "/run";
    ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
    const int64_t host_gps_ms = unix_ms() - 315964800000;
    std::ofstream(run_dir + "/rtc") << "rtc " << host_gps_ms - 3600000 << " host " << host_gps_ms << " running 1\n";
    const int64_t started = unix_ms();
    ChipRunner chip;
    ASSERT_TRUE(chip.start_in(run_dir));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    AssistDns dns;
    ASSERT_TRUE(dns.start(chip, d, "10.0.2.2 time.test\n"));
    std::ofstream(d + "/location.conf") << "NTP_SERVER = time.test\n";
    ASSERT_TRUE(push_to_chip(chip, d + "/location.conf", "/location/location.conf"));
    EXPECT_EQ(chip.control("loc assist\n"), "assistance client made\nok\n");

    // Once the client's registration reached the modem, the engine asks.
    const int64_t asked = unix_ms();
    ASSERT_TRUE(poll_until([&] { return chip.control("loc ind 37\n", "modem.ctl").rfind("error", 0) != 0; }))
        << chip.control("loc\n", "modem.ctl");
    std::string state;
    int64_t time_ms = 0, unc_ms = 0;
    ASSERT_TRUE(poll_until([&] {
        state = chip.control("loc\n", "modem.ctl");
        return injected_time(state, &time_ms, &unc_ms);
    })) << state << chip.output();
    const int64_t seen = unix_ms();
    // The host's clock, as chronyd serves it, at the injection.
    EXPECT_GE(time_ms, asked - 3000) << state;
    EXPECT_LE(time_ms, seen + 3000) << state;
    EXPECT_GE(unc_ms, 0) << state;
    EXPECT_LT(unc_ms, 3000) << state;
    EXPECT_NE(dns.queries().find("query[A] time.test"), std::string::npos) << dns.queries();
    EXPECT_NE(chip.output().find("Data call connected over 2"), std::string::npos) << chip.output();
    // Time base 7 holds it as GPS time: its offset over base 0 and the
    // image's uptime (at most the time since the chip started) add up to it.
    const int64_t gps_ms = time_ms - 315964800000;
    std::string bases;
    int64_t rtc = 0, base7 = 0;
    EXPECT_TRUE(poll_until([&] {
        bases = chip.control("time-bases\n", "modem.ctl");
        return base_offset(bases, 0, &rtc) && base_offset(bases, 7, &base7) && rtc + base7 <= gps_ms + 3000;
    })) << bases;
    EXPECT_GE(rtc + base7, gps_ms - (seen - started) - 3000) << bases;

    // chronyd gone; only replies that must not count. The exchange fails
    // after its 30 s wait and the stored result is injected again,
    // advanced by the time since its reception, not an hour ahead.
    chronyd.stop();
    ASSERT_TRUE(poll_until([] { return !zv_test_port_bound(HostNtpPort::kPort); }));
    std::ofstream(d + "/bad_sntp.py") << kBadSntpScript;
    HostServer bad({"/usr/bin/python3", d + "/bad_sntp.py", d + "/bad_sntp.log"});
    ASSERT_TRUE(poll_until([] { return zv_test_port_bound(HostNtpPort::kPort); })) << "the responder did not serve";
    const int64_t asked_again = unix_ms();
    const std::string asked_ind = chip.control("loc ind 37\n", "modem.ctl");
    EXPECT_EQ(asked_ind.rfind("ind 37 to ", 0), 0u) << asked_ind;
    int64_t again_ms = time_ms, again_unc = 0;
    EXPECT_TRUE(poll_until([&] {
        state = chip.control("loc\n", "modem.ctl");
        return injected_time(state, &again_ms, &again_unc) && again_ms != time_ms;
    })) << state << chip.output();
    const int64_t seen_again = unix_ms();
    EXPECT_GE(again_ms, asked_again + 25000) << state;   // after the 30 s wait
    EXPECT_LE(again_ms, seen_again + 3000) << state;
    EXPECT_EQ(again_unc, unc_ms) << state;
    std::ifstream log(d + "/bad_sntp.log");
    const std::string requests((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 1) << requests;

    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace
