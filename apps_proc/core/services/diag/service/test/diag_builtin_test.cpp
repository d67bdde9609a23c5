// The service's own commands and the message-mask commands, as the host
// sees them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "diag_testing.h"
#include "msg.h"
#include "rcevt.h"

using namespace diag_testing;

namespace {

// Checks the built-in commands, the message masks and the image-version packet by sending request
// bytes as a host would and comparing the answers byte by byte. Helpers build the requests with
// little-endian fields; ask gives one answer, request a list of them, and received collects what
// arrives over a time. Each test runs its body inside with_diag. Steps within a body depend on
// their order, since masks, framing mode, counters and registered tables carry over from one step
// to the next.
std::string text(const Bytes &b, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char *>(b.data() + at), n);
}

// The length is tested first so that the indexes stay in range. s[4] is left out because the
// compiler's date pads a one-digit day with a space.
bool looks_like_date(const std::string &s) {   // "Mmm dd yyyy"
    return s.size() == 11 && std::isupper(s[0]) && std::islower(s[1]) && s[3] == ' ' &&
           std::isdigit(s[5]) && s[6] == ' ' && std::isdigit(s[7]) && std::isdigit(s[10]);
}

// Checks the length, the colons and the outer digits, which is enough to catch a field at the
// wrong offset.
bool looks_like_time(const std::string &s) {   // "hh:mm:ss"
    return s.size() == 8 && s[2] == ':' && s[5] == ':' && std::isdigit(s[0]) && std::isdigit(s[7]);
}

TEST(DiagBuiltin, Version0Answers55BytesWithTheBuildsDateAndTimeAndTheChipsVersion) {
    with_diag([] {
        const Bytes v = ask({0});
        // The date fills bytes 1 to 11, the time 12 to 19, the release date and time 20 to 38 and
        // the version text 39 to 46.
        ASSERT_EQ(v.size(), 55u);
        EXPECT_EQ(v[0], 0);
        EXPECT_TRUE(looks_like_date(text(v, 1, 11))) << text(v, 1, 11);
        EXPECT_TRUE(looks_like_time(text(v, 12, 8))) << text(v, 12, 8);
        // 19 bytes are the 11 of the date and the 8 of the time together.
        EXPECT_EQ(text(v, 20, 19), text(v, 1, 19));   // released as built
        EXPECT_EQ(text(v, 39, 8), std::string(ZV_IMAGE_VERSION).substr(0, 8));
        EXPECT_EQ(v[49], 255);         // mobile model
        EXPECT_EQ(v[53], 1);           // chip version 1.0
        EXPECT_EQ(v[54], 0);
        // The request is the command byte alone, so one more byte is a length error.
        EXPECT_EQ(ask({0, 0})[0], DIAG_BAD_LEN_F);
        const Bytes b = ask({124});
        ASSERT_EQ(b.size(), 14u);
        EXPECT_EQ(b[1], 1);
        // The low byte is masked off because it holds the family, which this test leaves open.
        EXPECT_EQ(get32(b, 4) & ~0xFFu, 0x1000u);   // version 1.0 shifted, the family ORed in
    });
}

// {128, 18, 533, status, id, count, 16-bit n}
Bytes delayed_test(uint16_t n, size_t extra = 0) {
    // 0x15, 0x02 is 533 with the low byte first. Status takes bytes 4 to 7, the id 8 and 9, the
    // count 10 and 11, and n follows at 12.
    Bytes r = {128, 18, 0x15, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    put16(r, n);
    r.resize(r.size() + extra);
    return r;
}

TEST(DiagBuiltin, DelayedTestAnswersAtOnceThenCountResponsesUnderOneId) {
    with_diag([] {
        const std::vector<Bytes> r = request(delayed_test(3));
        // One immediate answer and three delayed ones.
        ASSERT_EQ(r.size(), 4u);
        const uint16_t id = get16(r[0], 8);
        // Id 0 would mean that nothing follows.
        EXPECT_NE(id, 0);
        // The top bit says that more responses come, the low bits number them from 0. The last one
        // has the bit clear: 3 for n = 3.
        const uint16_t counts[] = {0x8000, 0x8001, 0x8002, 3};
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r[i][0], 128);
            EXPECT_EQ(get16(r[i], 2), 533);
            EXPECT_EQ(get16(r[i], 8), id);
            EXPECT_EQ(get16(r[i], 10), counts[i]);
        }
        // n must lie in 1 to 4095; both neighbours of that range are refused and 4095 itself is
        // run to its last response.
        EXPECT_EQ(ask(delayed_test(0))[0], DIAG_BAD_PARM_F);
        EXPECT_EQ(ask(delayed_test(4096))[0], DIAG_BAD_PARM_F);
        EXPECT_EQ(get16(request(delayed_test(4095), 500).back(), 10), 4095);
        Bytes short_req = delayed_test(1);
        // Leaves half of the 16-bit n.
        short_req.pop_back();
        EXPECT_EQ(ask(short_req)[0], DIAG_BAD_LEN_F);
    });
}

// {75, 18, 6, 32-bit n, n descriptors {type, relative, 16-bit priority,
// 32-bit iterations, 32-bit sleep ms, 32-bit iterations between sleeps}}
Bytes stress(uint8_t type, uint32_t iterations) {
    // 4 bytes of header, 4 of descriptor count and one descriptor of 16, so 24 in all.
    Bytes r = subsys(18, 6);
    put32(r, 1);
    r.push_back(type);
    r.push_back(1);   // relative to "diag"
    put16(r, 0);
    put32(r, iterations);
    put32(r, 0);
    put32(r, 0);
    return r;
}

Bytes set_all_masks(uint32_t mask) {
    // The two zero bytes after the subcommand come back as 1, 0 when the masks were set.
    Bytes r = {125, 5, 0, 0};
    put32(r, mask);
    return r;
}

TEST(DiagBuiltin, AStressTaskOfType1Times100Yields100MessagesThenEvent1752) {
    with_diag([] {
        // The masks are opened first, or the task's messages would be filtered out before they
        // reach the host.
        EXPECT_EQ(ask(set_all_masks(MSG_LVL_ALL))[0], 125);
        const Bytes req = stress(1, 100);
        EXPECT_EQ(ask(req), req);   // echoed
        // The answer comes before the task is done, so its closing event must not be there yet.
        EXPECT_EQ(event_testing_count_of(1752), 0u);
        std::vector<Bytes> all = received(1500);
        std::vector<std::string> texts = message_texts(all);
        std::vector<std::string> want;
        for (int i = 1; i <= 100; ++i) want.push_back("stress test iteration " + std::to_string(i));
        // With every mask open other messages arrive too, so just those starting with the test's
        // text are kept.
        std::vector<std::string> got;
        for (const std::string &t : texts)
            if (t.rfind("stress test", 0) == 0) got.push_back(t);
        // Comparing whole lists catches a lost, doubled or reordered message, not just a wrong
        // number of them.
        EXPECT_EQ(got, want);
        ASSERT_EQ(event_testing_count_of(1752), 1u);
        event_testing_record e{};
        // Takes the newest record, so the closing event must also be the last one logged.
        ASSERT_EQ(event_testing_get(event_testing_count() - 1, &e), 0);
        EXPECT_EQ(e.id, 1752u);
        EXPECT_EQ(e.length, 4u);
        // The finished task is reaped: a second test task can run.
        EXPECT_EQ(ask(stress(17, 2)), stress(17, 2));
        sleep_ms(1500);
        // Two iterations of type 17 leave two events 486, and the end of this second task brings
        // the count of 1752 to 2.
        EXPECT_EQ(event_testing_count_of(486), 2u);
        EXPECT_EQ(event_testing_count_of(1752), 2u);
        // Three bytes cannot hold the 32-bit descriptor count.
        EXPECT_EQ(ask(subsys(18, 6, {2, 0, 0}))[0], DIAG_BAD_LEN_F);
    });
}

TEST(DiagBuiltin, TransmitSettingsStreamsAndState) {
    with_diag([] {
        Bytes on = subsys(18, 94);
        put32(on, 0);
        EXPECT_EQ(ask(on), subsys(18, 94));
        EXPECT_EQ(ask(subsys(18, 93)), subsys(18, 93));
        // The byte after the stream number is the result: 1 for a stream that does not exist, 0 on
        // success.
        EXPECT_EQ(ask(subsys(18, 524, {2})), subsys(18, 524, {2, 1}));   // no stream 2
        EXPECT_EQ(ask(subsys(18, 524, {1})), subsys(18, 524, {1, 0}));
        // Here a surplus byte is reported as a bad parameter, not as a bad length.
        EXPECT_EQ(ask(subsys(18, 524, {1, 1}))[0], DIAG_BAD_PARM_F);
        EXPECT_EQ(ask(subsys(18, 525)), subsys(18, 525, {1}));
        EXPECT_EQ(ask(subsys(18, 534, {2, 9})), subsys(18, 534, {5, 9}));
        // 0, 0x40, 0, 0 is 0x4000, or 16,384, low byte first.
        EXPECT_EQ(ask(subsys(18, 85)), subsys(18, 85, {0, 0x40, 0, 0}));
        const Bytes echo = ask(subsys(18, 40, {'h', 'i'}));
        ASSERT_EQ(echo.size(), 6u + 9u);
        // The text starts at 12 and the answer has 15 bytes, so the last one is the terminating
        // zero. The string is built with its length to keep that zero.
        EXPECT_EQ(text(echo, 12, 3), std::string("hi\0", 3));
        const Bytes state = ask(subsys(18, 516));
        ASSERT_EQ(state.size(), 16u);
        // Just the host bit is tested; other connection bits may be set.
        EXPECT_EQ(get32(state, 8) & DIAG_CONN_HOST, DIAG_CONN_HOST);   // the host asked
        EXPECT_EQ(ask(subsys(50, 3)), subsys(50, 3, Bytes(12, 0)));
        const Bytes chip = ask(subsys(50, 6));
        ASSERT_EQ(chip.size(), 16u);
        EXPECT_EQ(chip[4], 2);
        // The major version stands in the upper 16 bits, so 1.0 reads 0x10000.
        EXPECT_EQ(get32(chip, 8), 0x10000u);   // version 1.0
    });
}

TEST(DiagBuiltin, CountersAnswerAndReset) {
    with_diag([] {
        ask(set_all_masks(MSG_LVL_ALL));
        for (int i = 0; i < 5; ++i) MSG(0, MSG_LVL_HIGH, "counted %d", i);
        const uint32_t allocated = get32(ask(subsys(18, 51)), 4);
        // At least 5, as messages other than the five above may count too.
        EXPECT_GE(allocated, 5u);                            // messages allocated
        EXPECT_EQ(get32(ask(subsys(18, 47)), 4), 0u);        // reset: no failures
        // Compared with the old value and not with 0, because messages may have been allocated
        // since the reset.
        EXPECT_LT(get32(ask(subsys(18, 51)), 4), allocated); // counted afresh
        EXPECT_EQ(ask(subsys(18, 535)), subsys(18, 535, {0}));   // no drops
        EXPECT_EQ(ask(subsys(18, 44, {0}))[0], DIAG_BAD_LEN_F);
    });
}

TEST(DiagBuiltin, HdlcCanBeSwitchedOffAndNonHdlcModeOnAfterItsResponse) {
    with_diag([] {
        Bytes off = subsys(18, 95);
        put32(off, 1);
        // The switch takes effect after its own answer, so ask can still read this one.
        EXPECT_EQ(ask(off), subsys(18, 95, {1}));   // still HDLC
        // The length-only form {7E, length, payload, 7E}.
        const Bytes raw_state = [] {
            // The request still goes in as HDLC; just the output has changed. The answer is taken
            // raw to see its framing.
            diag_host_send(hdlc(subsys(18, 525)).data(), hdlc(subsys(18, 525)).size());
            sleep_ms(50);
            return diag_host_take_received();
        }();
        // Length 5, low byte first, then the payload: 75, 18, command 0x020D (525) and the value
        // 1, with no checksum.
        EXPECT_EQ(raw_state, (Bytes{0x7E, 5, 0, 75, 18, 0x0D, 0x02, 1, 0x7E}));
        Bytes on = subsys(18, 95);
        put32(on, 0);
        EXPECT_EQ(ask(on), subsys(18, 95, {0}));
        // The switch answers in HDLC; then both ways go non-HDLC.
        EXPECT_EQ(ask(subsys(18, 536, {1})), subsys(18, 536, {1, 0}));
        ASSERT_TRUE(diagbuf_nonhdlc_mode());
        const Bytes req = subsys(18, 525);
        // This form has a 1 between the opening 7E and the length, in both directions. The 4-byte
        // request makes a frame of 9.
        Bytes framed = {0x7E, 1, uint8_t(req.size()), 0};
        framed.insert(framed.end(), req.begin(), req.end());
        framed.push_back(0x7E);
        diag_host_send(framed.data(), framed.size());
        sleep_ms(50);
        EXPECT_EQ(diag_host_take_received(), (Bytes{0x7E, 1, 5, 0, 75, 18, 0x0D, 0x02, 1, 0x7E}));
        // Input that is no frame: the port goes back to HDLC after 500 ms.
        const uint8_t junk[] = {0x11, 0x22, 0x33};
        diag_host_send(junk, sizeof junk);
        sleep_ms(100);
        // At 100 ms the mode must still hold; about 600 ms after the junk it must have ended.
        EXPECT_TRUE(diagbuf_nonhdlc_mode());
        sleep_ms(500);
        EXPECT_FALSE(diagbuf_nonhdlc_mode());
        // An ordinary HDLC exchange shows that the port is usable again.
        EXPECT_EQ(ask(subsys(18, 525)), subsys(18, 525, {1}));
    });
}

// ---- message masks --------------------------------------------------------

// Messages of three subsystems: which of them reach the host.
std::vector<std::string> which_get_out() {
    // Logs afresh at each call, so callers can compare what passes under different masks. The ids
    // and levels differ so that a mask's range and its level bits both show.
    MSG(0, MSG_LVL_LOW, "from 0");
    MSG(5000, MSG_LVL_LOW, "from 5000");
    MSG(5001, MSG_LVL_ERROR, "from 5001");
    MSG(10500, MSG_LVL_FATAL, "from 10500");
    std::vector<std::string> out;
    for (std::string &t : message_texts(received(300)))
        if (t.rfind("from ", 0) == 0) out.push_back(t);
    return out;
}

TEST(DiagMsgMasks, Sub5LetsEverySubsystemOutSub4OnlyItsRange) {
    with_diag([] {
        // The answer repeats the request with byte 2 set to 1.
        EXPECT_EQ(ask(set_all_masks(0x1F)), (Bytes{125, 5, 1, 0, 0x1F, 0, 0, 0}));
        EXPECT_EQ(which_get_out(),
                  (std::vector<std::string>{"from 0", "from 5000", "from 5001", "from 10500"}));
        // Everything is closed first, so that what passes later is due to subcommand 4 alone.
        ask(set_all_masks(0));
        EXPECT_TRUE(which_get_out().empty());
        Bytes sub4 = {125, 4};
        put16(sub4, 5000);
        put16(sub4, 5001);
        put16(sub4, 0);
        put32(sub4, 0x1F);
        // One mask per id in the range: 5000 gets 0x1F, 5001 just 0x08, which still lets its error
        // message out.
        put32(sub4, 0x08);
        Bytes want = sub4;
        want[6] = 1;   // every id set
        EXPECT_EQ(ask(sub4), want);
        EXPECT_EQ(which_get_out(), (std::vector<std::string>{"from 5000", "from 5001"}));
        // Read back: run-time masks, then an id outside every range.
        Bytes sub3 = {125, 3};
        put16(sub3, 5000);
        put16(sub3, 5001);
        const Bytes rt = ask(sub3);
        // 0x88, 0x13 is 5000 and 0x89, 0x13 is 5001; byte 6 reports success and the two masks
        // follow as they were set.
        EXPECT_EQ(rt, (Bytes{125, 3, 0x88, 0x13, 0x89, 0x13, 1, 0, 0x1F, 0, 0, 0, 8, 0, 0, 0}));
        Bytes sub2 = {125, 2};
        put16(sub2, 129);
        put16(sub2, 130);
        const Bytes build = ask(sub2);
        ASSERT_EQ(build.size(), 16u);
        // One id outside the ranges clears the success byte, yet both masks are returned: the
        // build mask for 129 and 0 for 130.
        EXPECT_EQ(build[6], 0);   // 130 is in no range
        EXPECT_EQ(get32(build, 8), MSG_BUILD_MASK);
        EXPECT_EQ(get32(build, 12), 0u);
        const Bytes ranges = ask({125, 1});
        EXPECT_EQ(get32(ranges, 4), MSG_SSID_RANGE_COUNT);
        // Each range takes 4 bytes, its first and last id, behind an 8-byte head.
        EXPECT_EQ(ranges.size(), 8u + 4 * MSG_SSID_RANGE_COUNT);
        EXPECT_EQ(ask({125, 9})[0], DIAG_BAD_PARM_F);
        Bytes reversed = {125, 3};
        put16(reversed, 10);
        put16(reversed, 9);
        EXPECT_EQ(ask(reversed)[0], DIAG_BAD_PARM_F);
    });
}

TEST(DiagMsgMasks, TwoChangesWithin60MsAreAnnouncedOnce) {
    with_diag([] {
        // Taken as a base, because the event may have been counted before the test began.
        const uint32_t before = rcevt_get_count_by_name("diag:msg_mask_change");
        ask(set_all_masks(0x1F), 10);
        ask(set_all_masks(0x1E), 10);
        // Longer than the 60 ms in which changes are gathered, so the single announcement is out
        // by now.
        sleep_ms(100);
        EXPECT_EQ(rcevt_get_count_by_name("diag:msg_mask_change"), before + 1);
        ask(set_all_masks(0), 10);
        sleep_ms(100);
        // A change after that window is announced on its own.
        EXPECT_EQ(rcevt_get_count_by_name("diag:msg_mask_change"), before + 2);
    });
}

TEST(DiagMsgMasks, TheLegacyRequestSetsMasksByLevelAndItsFormUntilTheNextMaskCommand) {
    with_diag([] {
        const Bytes r = ask({31, 0, 0});
        ASSERT_EQ(r.size(), 87u);
        EXPECT_EQ(r[0], 31);
        EXPECT_EQ(get16(r, 1), 0);   // quantity 0
        MSG(7, MSG_LVL_LOW, "legacy %d", 7);
        // Stays empty if no legacy packet arrives, so the size assertion stops the test before any
        // field is read.
        Bytes m;
        for (const Bytes &p : received(300))
            if (p.size() == 87 && text(p, 27, 9) == "legacy %d") m = p;
        ASSERT_EQ(m.size(), 87u);
        EXPECT_EQ(m[0], 31);
        EXPECT_EQ(get16(m, 1), 1);   // one message
        EXPECT_EQ(text(m, 27, 9), "legacy %d");
        // The format text travels unexpanded; its argument 7 is a separate 32-bit field at 67.
        EXPECT_EQ(get32(m, 67), 7u);
        // Level 7 clears every mask; a mask command ends the legacy form.
        ask({31, 7, 0});
        EXPECT_TRUE(which_get_out().empty());
        ask(set_all_masks(0x1F));
        MSG(7, MSG_LVL_LOW, "new form");
        bool seen = false;
        // Command 121 is the new form. The code is tested before the text is decoded, so a legacy
        // packet cannot count as a match.
        for (const Bytes &p : received(300)) seen = seen || (p[0] == 121 && message_texts({p}) == std::vector<std::string>{"new form"});
        EXPECT_TRUE(seen);
    });
}

TEST(DiagMsgMasks, StreamOrPresetIdFormsAndTheProcessorQueries) {
    with_diag([] {
        Bytes sub5 = subsys(18, 97, {1, 5, 1, 0});
        put32(sub5, 0x1C);
        EXPECT_EQ(ask(sub5), subsys(18, 97, {1, 5, 1, 1, 0x1C, 0, 0, 0}));
        Bytes sub3 = subsys(18, 97, {2, 3, 1, 0});
        put16(sub3, 7000);
        put16(sub3, 7001);
        // The masks set through form 1 read back through form 2: 0x1B58 and 0x1B59 are 7000 and
        // 7001, each with 0x1C.
        EXPECT_EQ(ask(sub3), subsys(18, 97, {2, 3, 1, 1, 0x58, 0x1B, 0x59, 0x1B, 0x1C, 0, 0, 0, 0x1C, 0, 0, 0}));
        Bytes other_id = sub5;
        // Byte 6 is the id; 1 is accepted above, 2 is refused.
        other_id[6] = 2;
        EXPECT_EQ(ask(other_id)[0], DIAG_BAD_PARM_F);
        EXPECT_EQ(ask(subsys(18, 97, {3, 1}))[0], DIAG_BAD_PARM_F);
        const Bytes ranges = ask(subsys(18, 522));
        // 12 bytes of head and 25 ranges of 4 bytes make 112.
        ASSERT_EQ(ranges.size(), 112u);
        EXPECT_EQ(get32(ranges, 8), 25u);
        // Entry 24 is the last of the 25, and its first id is 10500.
        EXPECT_EQ(get16(ranges, 12 + 4 * 24), 10500);
        EXPECT_EQ(ask(subsys(18, 2056)).size(), 112u);
        Bytes masks = subsys(18, 520);
        put16(masks, 7000);
        put16(masks, 7000);
        masks.push_back(1);
        EXPECT_EQ(ask(masks), subsys(18, 520, {0x58, 0x1B, 0x58, 0x1B, 1, 1, 0, 0x1C, 0, 0, 0}));
        masks.push_back(0);
        EXPECT_EQ(ask(masks)[0], DIAG_BAD_PARM_F);
    });
}

}  // namespace

// The image-version packet: the table's first 2048 bytes behind a 16-bit
// length; a request of another length or with another selector is refused.
TEST(DiagBuiltin, VersionPacketAnswersTheImageVersionTable) {
    with_diag([] {
        // Static because registration keeps the pointer and does not copy the table. It is twice
        // as long as what the packet carries, so the size check shows that the rest is cut off.
        static uint8_t table[4096];
        for (size_t i = 0; i < sizeof table; ++i) table[i] = uint8_t(i * 7 + 3);
        // Has to come before the registration below, which makes the command known.
        EXPECT_EQ(ask(subsys(99, 0, {0}))[0], DIAG_BAD_CMD_F);   // nothing registered yet
        version_diagpkt_table_register(table);
        const Bytes v = ask(subsys(99, 0, {0}));
        // 4 bytes of header, 2 of length and 2048 of table.
        ASSERT_EQ(v.size(), 2054u);
        EXPECT_EQ(Bytes(v.begin(), v.begin() + 4), subsys(99, 0));
        EXPECT_EQ(get16(v, 4), 2048u);
        EXPECT_EQ(Bytes(v.begin() + 6, v.end()), Bytes(table, table + 2048));
        EXPECT_EQ(ask(subsys(99, 0, {1}))[0], DIAG_BAD_PARM_F);
        // The request must have 5 bytes, the header and a 0; 4 and 6 are both refused.
        EXPECT_EQ(ask(subsys(99, 0))[0], DIAG_BAD_LEN_F);
        EXPECT_EQ(ask(subsys(99, 0, {0, 0}))[0], DIAG_BAD_LEN_F);
    });
}
