// From call site to text: messages drained through the ring, framed as the
// host port carries them and read by the real host decoder, and the
// image's text drain.
#include <unistd.h>
#include "zv_build_file.h"
#include "zv_temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "diag_test_util.h"

using namespace diag_test;

namespace {

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string slurp(const std::string &path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

struct RunResult {
    int status;
    std::string out, err;
};

// The host tool on a capture, with this binary as the image; its files in
// a folder that goes when the results are read.
RunResult decode_capture(const Bytes &stream, const std::string &name) {
    const ZvTempDir temp("diag_e2e");
    const std::string &dir = temp.path();
    std::string in = dir + "/" + name + ".bin", out = dir + "/" + name + ".txt",
                err = dir + "/" + name + ".err";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(stream.data()), long(stream.size()));
    std::string cmd = std::string(DIAG_DECODE_BIN) + " --image " + self_path() + " " + in + " >" +
                      out + " 2>" + err;
    int st = std::system(cmd.c_str());
    return {st, slurp(out), slurp(err)};
}

uint32_t g_e2e_line;

void log_three() {
    g_e2e_line = __LINE__; MSG(MSG_SSID_DFLT, MSG_LVL_HIGH, "flags %x then %d", 0x7E7E7D7Eu, -2);
    MSG_HASHED(MSG_SSID_DFLT, MSG_LVL_ERROR, "hashed only on the host: %u", 77u);
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LVL_LOW, "who=%s", "e2e");
}

std::string lines_for(uint32_t line) {
    return "diag_e2e_test.cpp:" + std::to_string(line) + " HIGH ss=0: flags 7e7e7d7e then -2\n" +
           "diag_e2e_test.cpp:" + std::to_string(line + 1) +
           " ERROR ss=0: hashed only on the host: 77\n" + "diag_e2e_test.cpp:" +
           std::to_string(line + 2) + " LOW ss=0: who=e2e\n";
}

// Output lines without their time stamps.
std::string strip_times(const std::string &s) {
    std::string out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) {
        size_t sp = l.find(' ');
        out += (sp == std::string::npos ? l : l.substr(sp + 1)) + "\n";
    }
    return out;
}

using DiagE2eTest = DiagTest;

}  // namespace

TEST_F(DiagE2eTest, MasksOffThenOnThroughTheHostDecoder) {
    log_three();
    Bytes hdlc;
    EXPECT_EQ(diag_drain_harness_drain(&hdlc), DIAGBUF_DRAIN_EMPTY);
    EXPECT_TRUE(hdlc.empty());

    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    log_three();
    EXPECT_EQ(diag_drain_harness_drain(&hdlc), DIAGBUF_DRAIN_EMPTY);
    // The flag bytes of the argument travel escaped.
    const Bytes escaped = {0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x5E, 0x7D, 0x5E};
    EXPECT_NE(std::search(hdlc.begin(), hdlc.end(), escaped.begin(), escaped.end()), hdlc.end());

    RunResult r = decode_capture(hdlc, "e2e_good");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(strip_times(r.out), lines_for(g_e2e_line));
    EXPECT_EQ(r.err, "");

    // A damaged first frame is reported and skipped; the others decode.
    Bytes bad = hdlc;
    bad[20] ^= 0x01;
    r = decode_capture(bad, "e2e_bad");
    EXPECT_EQ(r.status, 0);
    std::string want = lines_for(g_e2e_line);
    EXPECT_EQ(strip_times(r.out), want.substr(want.find('\n') + 1));
    EXPECT_EQ(r.err.rfind("diag_decode: bad CRC: frame of ", 0), 0u) << r.err;
}

uint32_t g_say_line;
void say(int n) {
    g_say_line = __LINE__; MSG(MSG_SSID_DFLT, MSG_LVL_HIGH, "frame %d", n);
}

// The host port's stream switches to the non-HDLC form after the response
// to the switch command, and back when the mode is left; with HDLC encoding
// off, frames lose their version byte. The host tool decodes it all.
TEST_F(DiagE2eTest, NonHdlcSwitchAfterItsResponseAndBackThroughTheHostDecoder) {
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    Bytes host;
    auto step = [&](const std::function<void()> &produce) {
        const size_t before = host.size();
        produce();
        EXPECT_EQ(diag_drain_harness_drain(&host), DIAGBUF_DRAIN_EMPTY);
        return Bytes(host.begin() + long(before), host.end());
    };
    auto hdlc_framed = [](const Bytes &f) { return !f.empty() && f.front() != 0x7E && f.back() == 0x7E; };

    EXPECT_TRUE(hdlc_framed(step([] { say(1); })));
    diagbuf_arm_nonhdlc_switch();
    // Other traffic and other responses keep HDLC until the switch's response.
    EXPECT_TRUE(hdlc_framed(step([] { say(2); })));
    const Bytes other = {75, 18, 0x0D, 0x02, 1};   // another command's response
    const Bytes response = {75, 18, 0x18, 0x02, 1, 0};
    EXPECT_TRUE(hdlc_framed(step([&] { diag_drain_harness_respond(other, &host); })));
    EXPECT_FALSE(diagbuf_nonhdlc_mode());
    EXPECT_TRUE(hdlc_framed(step([&] { diag_drain_harness_respond(response, &host); })));
    EXPECT_TRUE(diagbuf_nonhdlc_mode());

    const Bytes plain = step([] { say(3); });
    ASSERT_GE(plain.size(), 5u);
    const size_t len = plain[2] | plain[3] << 8;
    EXPECT_EQ(plain[0], 0x7E);
    EXPECT_EQ(plain[1], 1);   // version
    EXPECT_EQ(plain.size(), len + 5);
    EXPECT_EQ(plain.back(), 0x7E);
    const Bytes reply = step([&] { diag_drain_harness_respond(other, &host); });
    EXPECT_EQ(reply, (Bytes{0x7E, 1, 5, 0, 75, 18, 0x0D, 0x02, 1, 0x7E}));

    diagbuf_leave_nonhdlc_mode();
    EXPECT_TRUE(hdlc_framed(step([] { say(4); })));
    diagbuf_set_hdlc_on(0);
    const Bytes bare = step([] { say(5); });
    ASSERT_GE(bare.size(), 4u);
    EXPECT_EQ(bare[0], 0x7E);
    EXPECT_EQ(bare.size(), size_t(bare[1] | bare[2] << 8) + 4);   // no version byte
    diagbuf_set_hdlc_on(1);
    EXPECT_TRUE(hdlc_framed(step([] { say(6); })));

    RunResult r = decode_capture(host, "e2e_switch");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string want;
    const std::string at = "diag_e2e_test.cpp:" + std::to_string(g_say_line) + " HIGH ss=0: frame ";
    for (const char *line : {"1", "2", "", "", "3", "", "4", "5", "6"})
        want += *line ? at + line + "\n" : std::string();
    // The responses are not messages: the tool notes them in their place
    // ("packet 75, ...", its first word cut with the time stamps).
    want.insert(want.find(at + "3"), "75, 5 bytes\n75, 6 bytes\n");
    want.insert(want.find(at + "4"), "75, 5 bytes\n");
    EXPECT_EQ(strip_times(r.out), want);
}
