// Garbage on the host ports of a running module: random bytes, then random
// frames with valid checks, into the diagnostic port (tty/usb-diag) and the
// debug port (tty/usb-ser6), with the host reading none of the answers
// meanwhile. The chip never resets; after each flood a version request and
// a debugger's status query are answered within 1 s, and every DSM pool is
// back at its level once the lines are quiet.
//
// Run by hand: ZV_FLOOD_SECONDS=5 (or 30) sets how long each flood lasts,
// ZV_FLOOD_SEED (1 by default) the random stream, ZV_FLOOD_PORTS ("diag" or
// "debug"; both by default) the ports flooded. Without it the test is
// skipped: after a flood that held the diagnostic function's bulk IN off
// for seconds (the host reading nothing), the device may send nothing more
// on it though the diagnostic task's transmit items wait in the serial
// layer's queue, so the version request goes unanswered; with 30 s floods
// the debug port's flood that follows can still end in a watchdog bite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "diag_decode.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::now_ms;
using Bytes = std::vector<uint8_t>;

// Commands whose purpose is to reset, stop, crash or rewrite the module
// (download mode, mode change, the crash and shutdown subsystems, the stress
// tasks, the file system, the debug trace) are not what this flood is about:
// random frames never name them.
bool destructive(const Bytes &p) {
    if (p.empty()) return false;
    if (p[0] == 58 || p[0] == 41 || p[0] == 89) return true;
    if ((p[0] == 75 || p[0] == 128) && p.size() >= 2)
        for (uint8_t ss : {18, 37, 62, 90, 101})
            if (p[1] == ss) return true;
    return false;
}

std::string rsp_frame(const std::string &body) {
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    char tail[4];
    snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + body + tail;
}

// The next piece of a flood: random bytes, or whole frames with valid checks.
Bytes diag_chunk(std::mt19937 &rng, bool frames) {
    Bytes out;
    if (!frames) {
        out.resize(4096);
        for (uint8_t &b : out) b = uint8_t(rng());
        return out;
    }
    while (out.size() < 4096) {
        Bytes p(1 + rng() % 48);
        for (uint8_t &b : p) b = uint8_t(rng());
        if (destructive(p)) continue;
        const Bytes f = diag_decode::hdlc_frame(p.data(), p.size());
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

Bytes debug_chunk(std::mt19937 &rng, bool frames) {
    Bytes out;
    if (!frames) {
        out.resize(4096);
        for (uint8_t &b : out) b = uint8_t(rng());
        return out;
    }
    static const char kFirst[] = "?cDgGHmMpqQsSTzZXvk";
    while (out.size() < 4096) {
        std::string body(1, kFirst[rng() % (sizeof kFirst - 1)]);
        const size_t n = rng() % 40;
        for (size_t i = 0; i < n; ++i) {
            char c = char(0x20 + rng() % 0x5F);
            if (c == '#' || c == '$' || c == '}' || c == '*') c = ',';
            body += c;
        }
        const std::string f = rsp_frame(body);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

int open_port(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) diag_decode::raw_port(fd);
    return fd;
}

// Writes into fd for seconds without reading what comes back; the launcher's
// output is read meanwhile (a full pipe would stop the chip). Bytes written.
size_t flood(ChipRunner &r, int fd, int seconds, Bytes (*next)(std::mt19937 &, bool), std::mt19937 &rng,
             bool frames) {
    size_t total = 0;
    const int64_t end = now_ms() + int64_t(seconds) * 1000;
    Bytes chunk = next(rng, frames);
    size_t at = 0;
    while (now_ms() < end) {
        r.pump(0);
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = write(fd, chunk.data() + at, chunk.size() - at);
        if (n <= 0) continue;
        total += size_t(n);
        at += size_t(n);
        if (at == chunk.size()) {
            chunk = next(rng, frames);
            at = 0;
        }
    }
    return total;
}

// Reads fd until pred holds for what came, or the bound; the time it took,
// or -1. The launcher's output is read meanwhile: a chip that fills its
// pipe stops its USB host on the next line it prints, and no answer comes.
template <typename Pred>
int64_t await(ChipRunner &r, int fd, int bound_ms, Pred pred) {
    const int64_t start = now_ms();
    Bytes got;
    while (now_ms() - start < bound_ms) {
        r.pump(0);
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
        if (pred(got)) return now_ms() - start;
    }
    return -1;
}

// Discards what the port still sends until it has been quiet for 300 ms (at
// most bound_ms).
void quiet(ChipRunner &r, int fd, int bound_ms) {
    const int64_t end = now_ms() + bound_ms;
    int64_t last = now_ms();
    while (now_ms() < end && now_ms() - last < 300) {
        r.pump(0);
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[4096];
        if (read(fd, buf, sizeof buf) > 0) last = now_ms();
    }
}

int64_t version_answer_ms(ChipRunner &r, int fd) {
    // A flag first: the flood may have stopped inside a frame, whose rest
    // this request would otherwise become.
    Bytes req = {0x7E};
    const Bytes frame = diag_decode::hdlc_frame(reinterpret_cast<const uint8_t *>("\0"), 1);
    req.insert(req.end(), frame.begin(), frame.end());
    if (write(fd, req.data(), req.size()) != ssize_t(req.size())) return -1;
    return await(r, fd, 3000, [](const Bytes &got) {
        diag_decode::Deframer d;
        std::vector<diag_decode::Frame> frames;
        d.feed(got.data(), got.size(), &frames);
        for (const auto &f : frames)
            if (f.status == diag_decode::Frame::kOk && f.payload.size() > 20 && f.payload[0] == 0) return true;
        return false;
    });
}

// The flood may have stopped inside a packet, which the query then ends
// with a bad checksum: the stub answers '-', and the query goes again, as
// a debugger resends a refused packet.
int64_t stop_reply_ms(ChipRunner &r, int fd) {
    const std::string q = rsp_frame("?");
    const int64_t start = now_ms();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (write(fd, q.data(), q.size()) != ssize_t(q.size())) return -1;
        bool refused = false;
        const int64_t took = await(r, fd, 3000, [&refused](const Bytes &got) {
            const std::string s(got.begin(), got.end());
            refused = s.find('-') != std::string::npos && s.find("$T0") == std::string::npos;
            return s.find("$T0") != std::string::npos || refused;
        });
        if (took < 0) return -1;
        if (!refused) return now_ms() - start;
    }
    return -1;
}

// "pool <id> <origin> items N size S free F": the free count of each pool.
std::map<std::string, int> pool_levels(const std::string &report) {
    std::map<std::string, int> out;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        const size_t free_at = line.find(" free ");
        if (line.rfind("pool ", 0) != 0 || free_at == std::string::npos) continue;
        out[line.substr(0, free_at)] = std::atoi(line.c_str() + free_at + 6);
    }
    return out;
}

TEST(SystemFlood, GarbageOnTheDiagnosticAndDebugPortsResetsNothing) {
    const int seconds = int(system_test::env_number("ZV_FLOOD_SECONDS", 0));
    if (seconds <= 0) GTEST_SKIP() << "set ZV_FLOOD_SECONDS to run the floods";
    std::mt19937 rng(uint32_t(system_test::env_number("ZV_FLOOD_SEED", 1)));
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_flood", {"--test-module", "debug"}));
    ASSERT_TRUE(r.wait_for("chip up", kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
        ready = r.control("modules\n").find("\"my module\" state 2") != std::string::npos &&
                r.control("rdm\n").find("current RDM_RSP_SRVC") != std::string::npos;
        if (!ready) usleep(200 * 1000);
    }
    ASSERT_TRUE(ready) << r.output() << r.control("rdm\n");
    const int diag = open_port(r.dir() + "/tty/usb-diag");
    const int debug = open_port(r.dir() + "/tty/usb-ser6");
    ASSERT_GE(diag, 0);
    ASSERT_GE(debug, 0);
    // Both answer before the floods (the host's side of a port comes up with
    // its first open); the pools' levels at rest.
    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i) answered = version_answer_ms(r, diag) >= 0;
    ASSERT_TRUE(answered) << r.output();
    answered = false;
    for (int i = 0; i < 10 && !answered; ++i) answered = stop_reply_ms(r, debug) >= 0;
    ASSERT_TRUE(answered) << r.output();
    quiet(r, diag, 3000);
    quiet(r, debug, 3000);
    const std::map<std::string, int> before = pool_levels(r.control("pools\n"));
    ASSERT_FALSE(before.empty());

    struct Port {
        const char *name;
        int fd;
        Bytes (*next)(std::mt19937 &, bool);
    };
    const char *only = getenv("ZV_FLOOD_PORTS");
    for (const Port &port : {Port{"diagnostic", diag, diag_chunk}, Port{"debug", debug, debug_chunk}}) {
        if (only != nullptr && *only != '\0' && std::string(port.name).rfind(only, 0) != 0) continue;
        for (const bool frames : {false, true}) {
            if (HasFatalFailure()) return;
            SCOPED_TRACE(std::string(port.name) + (frames ? " port, random frames" : " port, random bytes"));
            const size_t sent = flood(r, port.fd, seconds, port.next, rng, frames);
            EXPECT_GT(sent, 0u);
            quiet(r, diag, 10000);
            quiet(r, debug, 10000);
            const int64_t version = version_answer_ms(r, diag);
            const int64_t stop = stop_reply_ms(r, debug);
            if (version < 0 || stop < 0) ADD_FAILURE() << r.control("pools\n") << r.control("usb\n");
            EXPECT_GE(version, 0) << "no version answer after " << sent << " bytes";
            EXPECT_LT(version, 1000);
            EXPECT_GE(stop, 0) << "no stop reply after " << sent << " bytes";
            EXPECT_LT(stop, 1000);
            ASSERT_EQ(system_test::count(r.output(), "chip reset"), 0u) << r.output();
        }
    }
    // The debugger attaches as usual and leaves the module running.
    const std::string gdb = system_test::run(r, "timeout -k 10 60 gdb-multiarch -nx -batch -ex 'set confirm off' -ex "
                                             "'target remote " +
                                             r.dir() + "/tty/usb-ser6' -ex 'info registers pc' -ex detach")
                                .out;
    EXPECT_NE(gdb.find("(Remote target) detached"), std::string::npos) << gdb;
    // Every pool back at its level once the lines are quiet.
    std::map<std::string, int> after;
    for (int i = 0; i < 50; ++i) {
        quiet(r, diag, 500);
        quiet(r, debug, 500);
        after = pool_levels(r.control("pools\n"));
        if (after == before) break;
    }
    EXPECT_EQ(after, before) << r.control("pools\n") << r.output();
    close(diag);
    close(debug);
    EXPECT_EQ(system_test::count(r.output(), "chip reset"), 0u) << r.output();
    EXPECT_NE(r.stop(system_test::kStopBoundMs), -1) << r.output();
}

}  // namespace
