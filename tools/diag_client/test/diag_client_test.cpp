// The client's requests, its matching of responses in a stream that also
// carries messages, and the layouts it prints.
#include "diag_client.h"
#include "zv_build_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "diag_decode.h"
#include "zv_temp_dir.h"

using namespace diag_client;

namespace {

// A parse failure is recorded as a non-fatal test failure carrying the parser's reason, and
// whatever was parsed so far is still returned. The tool test below uses this as its expected
// payload too.
Bytes req(const std::string &s) {
    Bytes b;
    std::string err;
    EXPECT_TRUE(parse_request(s, &b, &err)) << err;
    return b;
}

TEST(DiagClientRequest, WordsBecomeBytesAndLittleEndianFields) {
    // Bare words are hex bytes, while numbers after a prefix are decimal unless they start with
    // 0x: 526 is 0x020e, sent as 0e 02, and each u32 takes four bytes, low byte first.
    EXPECT_EQ(req("4b 12 u16:526 u32:0 u32:1 u32:0xff"),
              (Bytes{0x4b, 0x12, 0x0e, 0x02, 0, 0, 0, 0, 1, 0, 0, 0, 0xff, 0, 0, 0}));
    // Text after s: gets a terminating zero, so "log" takes four bytes.
    EXPECT_EQ(req("0x7e u8:200 s:log"), (Bytes{0x7e, 200, 'l', 'o', 'g', 0}));
    // In turn: no words at all, a byte above 0xff, a value above 65535, a missing number, a word
    // that is not hex, and trailing characters after a number.
    for (const char *bad : {"", "4b 1ff", "u16:70000", "u8:", "zz", "u32:12x"}) {
        Bytes b;
        std::string err;
        EXPECT_FALSE(parse_request(bad, &b, &err)) << bad;
        EXPECT_FALSE(err.empty());
    }
}

TEST(DiagClientMatch, ResponsesAnswerTheirRequestAndErrorsEchoIt) {
    const Bytes r526 = {75, 18, 0x0e, 0x02, 0, 0, 0, 0};
    EXPECT_TRUE(answers(r526, {75, 18, 0x0e, 0x02, 0, 0, 0, 0}));
    EXPECT_FALSE(answers(r526, {75, 18, 0x0f, 0x02}));                 // another command
    EXPECT_FALSE(answers(r526, {121, 0, 0, 0}));                       // a message
    EXPECT_TRUE(answers(r526, {20, 75, 18, 0x0e, 0x02, 0, 0, 0, 0}));  // refused, echoed
    // The refusal holds three of the request's eight bytes. A request of up to 16 bytes has to be
    // echoed whole to count as its answer.
    EXPECT_FALSE(answers(r526, {20, 75, 18, 0x0e}));                   // not its echo
    const Bytes three = {75, 18, 0};
    EXPECT_TRUE(answers(three, {21, 75, 18, 0}));
    Bytes long_req(40, 0x33);
    long_req[0] = 200;
    // One byte of error code and 16 echoed bytes make 17, although the request has 40.
    Bytes echo(17, 0x33);
    echo[0] = 19;
    echo[1] = 200;
    EXPECT_TRUE(answers(long_req, echo));   // the first 16 bytes only
}

TEST(DiagClientMatch, DelayedResponsesAreFollowedByTheirId) {
    // Bytes 8 and 9 hold the delayed id, 10 and 11 the response count, both low byte first. The
    // count 0x8000 has its top bit set, which means more will follow; the count 3 below has it
    // clear.
    const Bytes now = {128, 18, 0x15, 0x02, 0, 0, 0, 0, 7, 0, 0x00, 0x80};
    const Bytes last = {128, 18, 0x15, 0x02, 0, 0, 0, 0, 7, 0, 3, 0};
    EXPECT_TRUE(more_to_come(now));
    EXPECT_FALSE(more_to_come(last));
    EXPECT_EQ(delayed_id(now), 7);
}

TEST(DiagClientLayout, ErrorsByNameVersionAndSubsystemFields) {
    EXPECT_EQ(describe({75, 18, 0}, {21, 75, 18, 0}), "error 21 (bad length): 4b 12 00");
    EXPECT_EQ(describe({1}, {19, 1}), "error 19 (bad command): 01");
    EXPECT_EQ(describe({1}, {20, 1}), "error 20 (bad parameters): 01");
    EXPECT_EQ(describe({1}, {71, 1}), "error 71 (access locked): 01");
    Bytes v(55, 0);
    v[0] = 0;
    const char *date = "Dec 12 2026", *time = "18:51:09", *dir = "ZV.APPS.";
    // The texts have fixed widths and no terminating zero, so they are copied by length and
    // adjoin: 1 + 11 = 12, + 8 = 20, + 11 = 31, + 8 = 39.
    std::memcpy(&v[1], date, 11);
    std::memcpy(&v[12], time, 8);
    std::memcpy(&v[20], date, 11);
    std::memcpy(&v[31], time, 8);
    std::memcpy(&v[39], dir, 8);
    v[49] = 255;
    v[53] = 1;
    v[54] = 0;
    EXPECT_EQ(describe({0}, v),
              "version: compiled Dec 12 2026 18:51:09, released Dec 12 2026 18:51:09, version ZV.APPS., "
              "model 255, firmware 0, hardware 1.0");
    // The command is 16 bits wide, low byte first: 1, 1 is 0x0101, or 257. Log id and status are
    // the 32-bit fields at bytes 4 and 8.
    EXPECT_EQ(describe({75, 77, 1, 1}, {75, 77, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0}),
              "subsystem 77 command 257: log id 2, status 0");
    EXPECT_EQ(describe({128, 18, 0x15, 2}, {128, 18, 0x15, 0x02, 0, 0, 0, 0, 7, 0, 0x01, 0x80}),
              "subsystem 18 command 533 (status 0, delayed id 7, response count 0x8001)");
    EXPECT_EQ(describe({125, 5}, {125, 5, 1, 0, 0x1f, 0, 0, 0}), "every run-time mask set to 0x1f (status 1)");
    EXPECT_EQ(describe({7}, {7, 1, 2}), "response: 07 01 02");
}

// The tool writes a ready request file: the frames the decoder reads back.
TEST(DiagClientTool, WritesTheRequestsOfARequestFile) {
    const ZvTempDir dir("diag_client");
    const std::string path = dir.path() + "/diagin";
    // The inner quotes keep the shell from splitting the second request, so each argument becomes
    // one frame.
    const std::string cmd = std::string(DIAG_CLIENT_BIN) + " --out " + path + " 00 \"4b 12 u16:526 u32:0 u32:1 u32:0xff\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    diag_decode::Deframer d;
    std::vector<diag_decode::Frame> frames;
    d.feed(file.data(), file.size(), &frames);
    // The check is fatal because the lines after it index both frames.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, Bytes{0});
    EXPECT_EQ(frames[1].payload, req("4b 12 u16:526 u32:0 u32:1 u32:0xff"));
    // Bad words and a missing destination are refused.
    EXPECT_NE(std::system((std::string(DIAG_CLIENT_BIN) + " --out " + path + " zz 2>/dev/null").c_str()), 0);
    EXPECT_NE(std::system((std::string(DIAG_CLIENT_BIN) + " 00 2>/dev/null").c_str()), 0);
}

}  // namespace
