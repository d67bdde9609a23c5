// Debug trace on a running module: subsystem 90 with diag_client on the
// diagnostic port, apps.ctl trace-dump, the capture read with trace_decode;
// the run option of the tracer's defaults; the capture a fatal error leaves.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chip_runner.h"
#include "temp_dir.h"

namespace {

constexpr int kBootBoundMs = 60000;
constexpr int kStopBoundMs = 20000;
constexpr char kBooted[] = " HIGH ss=100: initialization ends state 255\n";

using system_test::ChipRunner;

using system_test::Ran;
using system_test::run;

// The responses' bytes, one line each.
Ran ask(const ChipRunner &r, const std::string &requests) {
    return run(std::string(DIAG_CLIENT_BIN) + " --hex --port " + r.dir() + "/tty/usb-diag --timeout 3000 " + requests);
}

std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) v.push_back(s.substr(at, nl - at));
    return v;
}

// The sink, the block and the self-test (kind 1, mode 1): all answer 0.
void start_tracing(const ChipRunner &r) {
    const Ran c = ask(r, "\"4b 5a u16:257 u8:0\" \"4b 5a u16:259 u8:1\" "
                         "\"4b 5a u16:511 u8:3 u8:1 u8:1 u16:0 u32:0 u32:0 u32:0\"");
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, "4b 5a 01 01 00\n4b 5a 03 01 00\n4b 5a ff 01 03 00 00 00\n") << c.out;
}

double time_of(const std::string &line) { return line[0] == '-' ? -1 : std::stod(line); }

TEST(SystemTrace, TheSelfTestReachesTraceBinInOrder) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_trace"));
    ASSERT_TRUE(r.wait_for(kBooted, kBootBoundMs)) << r.output();
    start_tracing(r);
    EXPECT_EQ(r.control("trace-dump\n").rfind("trace.bin ", 0), 0u);
    const Ran d = run(std::string(TRACE_DECODE_BIN) + " " + r.dir() + "/trace.bin");
    EXPECT_EQ(d.status, 0) << d.out;
    const std::vector<std::string> want = {"\"Hello, World!\"", "context 1234 \"My thread 1234\"",
                                           "event 105 words 1174 4112", "event 106 words 1 2 3"};
    size_t next = 0;
    double last = 0;
    for (const std::string &l : lines_of(d.out)) {
        if (next < want.size() && l.find(want[next]) != std::string::npos) ++next;
        const double t = time_of(l);
        if (t >= 0) {
            EXPECT_GE(t, last) << d.out;
            last = t;
        }
    }
    EXPECT_EQ(next, want.size()) << d.out;
    // 304 sub-command 2 asking for 10,000 bytes: at most 4,000, the start of the capture.
    const Ran rd = ask(r, "\"4b 5a u16:304 u16:2 u16:0 u32:0 u32:10000\"");
    EXPECT_EQ(rd.status, 0) << rd.out;
    FILE *f = fopen((r.dir() + "/trace.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> file(8192);
    file.resize(fread(file.data(), 1, file.size(), f));
    fclose(f);
    const size_t count = file.size() < 4000 ? file.size() : 4000;
    ASSERT_GT(count, 0u);
    std::string expect = "4b 5a 30 01 02 00 00 00";
    char b[8];
    for (int i = 0; i < 4; ++i) {
        snprintf(b, sizeof b, " %02x", unsigned(count >> (8 * i)) & 0xFF);
        expect += b;
    }
    for (size_t i = 0; i < count; ++i) {
        snprintf(b, sizeof b, " %02x", file[i]);
        expect += b;
    }
    EXPECT_EQ(rd.out.substr(0, expect.size()), expect);
    // The response is 4,020 bytes whatever the count: 12 bytes of header and count, 4,008 after.
    EXPECT_EQ(rd.out.size(), 4020u * 3);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

TEST(SystemTrace, TheRunOptionTurnsTheDefaultEventsOn) {
    TempDir tmp("zv_trace_events");
    ChipRunner r;
    ASSERT_TRUE(r.start_in(tmp.path() + "/run", {"--trace-events"}));
    ASSERT_TRUE(r.wait_for(kBooted, kBootBoundMs)) << r.output();
    // The tracer on, ready and initialised; no entity; 36 events.
    const Ran c = ask(r, "\"4b 5a u16:261\"");
    EXPECT_EQ(c.out, "4b 5a 05 01 0d 00 24 00\n") << c.out;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

TEST(SystemTrace, AFatalErrorWhileTracingLeavesTheTriggerLastInTraceBin) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_trace_crash"));
    ASSERT_TRUE(r.wait_for(kBooted, kBootBoundMs)) << r.output();
    start_tracing(r);
    // A stress task of the crash type: a fatal error.
    run(std::string(DIAG_CLIENT_BIN) + " --port " + r.dir() +
        "/tty/usb-diag --timeout 300 \"4b 12 u16:6 u32:1 u8:15 u8:1 u16:20 u32:1 u32:0 u32:0\"");
    ASSERT_TRUE(r.wait_for("zv_launch: chip reset", kBootBoundMs)) << r.output();
    const Ran d = run(std::string(TRACE_DECODE_BIN) + " " + r.dir() + "/trace.bin");
    EXPECT_EQ(d.status, 0) << d.out;
    const std::vector<std::string> l = lines_of(d.out);
    ASSERT_FALSE(l.empty());
    EXPECT_NE(l.back().find(" trigger 0x00000000"), std::string::npos) << d.out;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
