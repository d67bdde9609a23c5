// The secure world's log ring read into F3 messages: the secure world's own
// lines through the reader thread, and the reader's passes over rings laid
// out by hand (line ends, the 99-character cut, a writer that lapped it).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "byteorder.h"
#include "diag_test_util.h"
#include "sim_tz.h"
#include "zv_kernel_test.h"
#include "zvrt.h"
#include "zvseecom.h"
#include "zvseecom_internal.h"
#include "zvseecom_test_chip.h"

namespace {

constexpr xo_ticks kLogTenMs = 192000;   // one kernel tick

using zvseecom::LogReader;
using zvseecom::log_pass;

constexpr uint32_t kRing = 4096;

// A ring as the secure world leaves it: the writer has written `written`
// characters of text (repeated) since the ring was new.
struct Ring {
    uint8_t bytes[4 + kRing] = {};
    uint64_t written = 0;

    void write(const std::string &text) {
        for (char c : text) {
            bytes[4 + written % kRing] = uint8_t(c);
            ++written;
        }
        le16_put(bytes, uint16_t(written / kRing));
        le16_put(bytes + 2, uint16_t(written % kRing));
    }
};

// The messages of one pass.
std::vector<std::string> pass(const Ring &ring, LogReader &r, bool *anything = nullptr) {
    std::vector<std::string> out;
    zv_test::run_in_kernel([&] {
        diag_test::capture_f3();
        const bool any = log_pass(ring.bytes, r);
        if (anything) *anything = any;
        out = diag_test::drain_texts();
    });
    return out;
}

TEST(ZvseecomLog, LinesEndAtLineFeedsAndCarriageReturnsAndAreCutAt99) {
    Ring ring;
    ring.write("first\r\nsecond\rthird\n\n" + std::string(150, 'x') + "\n" + "tail");
    LogReader r{};
    const std::vector<std::string> m = pass(ring, r);
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[0], "=== Log start: start_offset: 0, log_len: " + std::to_string(ring.written) + " ===");
    EXPECT_EQ(m[1], "first");   // CR LF ends one line
    EXPECT_EQ(m[2], "second");
    EXPECT_EQ(m[3], "third");   // the empty line after it logs nothing
    EXPECT_EQ(m[4], std::string(99, 'x'));
    EXPECT_EQ(m[5], std::string(51, 'x'));
    EXPECT_EQ(m[6], "tail");    // what the pass ends on
    EXPECT_EQ(m[7], "=== Log end , total msgs logged to ZVXDM: 6===");
    // Nothing new: nothing logged.
    bool any = true;
    EXPECT_TRUE(pass(ring, r, &any).empty());
    EXPECT_FALSE(any);
    // The next pass starts where this one ended, across the ring's end.
    ring.write(std::string(kRing - ring.written - 3, '.') + "\n");
    pass(ring, r);
    ring.write("abc\ndef\n");
    const std::vector<std::string> m2 = pass(ring, r);
    ASSERT_EQ(m2.size(), 4u);
    EXPECT_EQ(m2[0], "=== Log start: start_offset: 4094, log_len: 8 ===");
    EXPECT_EQ(m2[1], "abc");
    EXPECT_EQ(m2[2], "def");
}

TEST(ZvseecomLog, AWriterTwoWrapsAheadRestartsTheReadingJustAfterTheWriteOffset) {
    struct Case {
        uint64_t ahead;    // characters written past the reader's place
        bool lapped;
    };
    // From offset 100 with wrap 0: one whole ring still reads from the
    // reader's place; anything past it laps.
    const Case cases[] = {{kRing, false}, {kRing + 1, true}, {2 * kRing + 500, true}};
    for (const Case &c : cases) {
        Ring ring;
        ring.write(std::string(99, 'a') + "\n");
        LogReader r{};
        pass(ring, r);
        ASSERT_EQ(r.offset, 100u);
        std::string text;
        while (text.size() < c.ahead) text += "line " + std::to_string(text.size()) + "\n";
        text.resize(c.ahead);
        ring.write(text);
        const uint32_t at = uint32_t(ring.written % kRing);
        const std::vector<std::string> m = pass(ring, r);
        ASSERT_FALSE(m.empty());
        const uint32_t start = c.lapped ? (at + 1) % kRing : 100u;
        const uint32_t len = c.lapped ? kRing - 1 : uint32_t(c.ahead);
        EXPECT_EQ(m.front(), "=== Log start: start_offset: " + std::to_string(start) +
                                 ", log_len: " + std::to_string(len) + " ===")
            << c.ahead;
        EXPECT_EQ(r.offset, at);
        EXPECT_EQ(r.wraps, int64_t(ring.written / kRing));
    }
}

TEST(ZvseecomLog, AWriteOffsetBehindTheReaderInTheSameWrapIsARestartReadFromTheRingsStart) {
    // The reader stands at 500 in wrap 0; the secure world starts again and
    // writes 100 characters from the ring's start, its wrap count still 0.
    Ring ring;
    ring.write(std::string(499, 'o') + "\n");
    LogReader r{};
    pass(ring, r);
    ASSERT_EQ(r.offset, 500u);
    Ring again;
    again.write("after the restart\n" + std::string(81, 'n') + "\n");
    ASSERT_EQ(again.written, 100u);
    const std::vector<std::string> m = pass(again, r);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "=== Log start: start_offset: 0, log_len: 100 ===");
    EXPECT_EQ(m[1], "after the restart");
    EXPECT_EQ(m[2], std::string(81, 'n'));
    EXPECT_EQ(m[3], "=== Log end , total msgs logged to ZVXDM: 2===");
    EXPECT_EQ(r.offset, 100u);
    // And it reads on from there.
    again.write("next\n");
    const std::vector<std::string> m2 = pass(again, r);
    ASSERT_EQ(m2.size(), 3u);
    EXPECT_EQ(m2[0], "=== Log start: start_offset: 100, log_len: 5 ===");
    EXPECT_EQ(m2[1], "next");
}

TEST(ZvseecomLog, TheWrapCountRollingOverIsOneWrapAndNoPassReadsMoreThanTheRing) {
    struct Case {
        uint64_t ahead;   // characters written past the reader's place, across 0xFFFF to 0
        uint32_t start, len;
    };
    // The reader stands at 100 in wrap 0xFFFF.
    const Case cases[] = {
        {4000, 100, 4000},                    // into wrap 0, behind the reader's offset
        {kRing, 100, kRing},                  // exactly one ring: still nothing lost
        {kRing + 7, (107 + 1) % kRing, kRing - 1},   // lapped across the rollover
    };
    for (const Case &c : cases) {
        Ring ring;
        ring.written = 0xFFFFull * kRing;
        ring.write(std::string(99, 'w') + "\n");
        LogReader r{};
        pass(ring, r);   // lapped from the reader's start: takes the writer's place
        ASSERT_EQ(r.offset, 100u);
        ASSERT_EQ(r.wraps, 0xFFFF);
        ring.write(std::string(c.ahead, 'z'));
        const std::vector<std::string> m = pass(ring, r);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.front(), "=== Log start: start_offset: " + std::to_string(c.start) +
                                 ", log_len: " + std::to_string(c.len) + " ===")
            << c.ahead;
        EXPECT_LE(m.size(), 2 + kRing / 99 + 1) << c.ahead;
        EXPECT_EQ(r.offset, uint32_t(ring.written % kRing));
        EXPECT_EQ(r.wraps, 0);
    }
}

TEST(ZvseecomLog, TheSecureWorldsOwnLinesReachTheF3MessagesBetweenStartAndEnd) {
    zvseecom_test::on_chip([] {
        zvtee_log_driver();
        int32_t h = -1;
        ASSERT_EQ(ZVSEECom_register_listener(&h, 10, 8192, 0), 0);
        sim_tz::log_line("a line of the test, %d", 42);
        zvrt_sleep(30 * kLogTenMs);
        const std::vector<std::string> m = zvseecom_test::f3_texts();
        size_t start = m.size(), end = m.size();
        for (size_t i = 0; i < m.size(); ++i) {
            if (start == m.size() && m[i].rfind("=== Log start", 0) == 0) start = i;
            if (m[i].rfind("=== Log end", 0) == 0) end = i;
        }
        ASSERT_LT(start, end);
        std::vector<std::string> inside(m.begin() + long(start) + 1, m.begin() + long(end));
        auto has = [&](const std::string &t) {
            for (const std::string &s : inside)
                if (s == t) return true;
            return false;
        };
        EXPECT_TRUE(has("secure world log: ring of 4096 characters"));
        EXPECT_TRUE(has("common library commonlib loaded"));
        EXPECT_TRUE(has("listener 10 registered, 8192 bytes"));
        EXPECT_TRUE(has("a line of the test, 42"));
    });
}

}  // namespace
