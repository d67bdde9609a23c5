// F3 messages: masks, every send family's packet and its text, losses, and
// what is offered to the RAM trace.
#include "msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diag_test_util.h"

using namespace diag_test;

namespace {

constexpr uint16_t kSs = 65;

// Text after the time stamp.
std::string body(const Bytes &p, const diag_decode::HashDb *db = nullptr) {
    std::string t = text_of(p, db);
    size_t sp = t.find(' ');
    return sp == std::string::npos ? t : t.substr(sp + 1);
}

struct TraceCall {
    uint32_t kind;
    std::vector<uint32_t> args;
    bool with_packet;
};
std::vector<TraceCall> g_trace;
void trace_save(const void *, const uint32_t *args, uint32_t count, const void *packet, uint32_t kind) {
    g_trace.push_back({kind, std::vector<uint32_t>(args, args + count), packet != nullptr});
}

class MsgTest : public DiagTest {
protected:
    void SetUp() override {
        DiagTest::SetUp();
        g_trace.clear();
        msg_set_trace_save(trace_save);
    }
    void TearDown() override {
        msg_set_trace_save(nullptr);
        DiagTest::TearDown();
    }
};

const uint32_t kId = 0xC0FFEE;

// One call of each family, all from this file's descriptors.
struct Family {
    const char *name;
    void (*send)();
    int trace_kind;          // kind offered to the RAM trace, -1 none
    bool trace_when_masked;  // offered even with every mask off
    const char *text;        // what the host prints after the time stamp
};

uint32_t g_line;   // line of the call site just used

void f_send() { g_line = __LINE__; MSG(kSs, MSG_LVL_HIGH, "plain %d %d %d", 1, 2, 3); }
void f_send_var() { g_line = __LINE__; MSG(kSs, MSG_LVL_HIGH, "var %d %d %d %d %d", 1, 2, 3, 4, 5); }
void f_ext() {
    g_line = __LINE__; static const msg_const_type d = {{__LINE__, kSs, MSG_LVL_MED}, "ext %u", "ext.c"};
    msg_send_ext_1(&d, 1, &kId, 9);
}
void f_ts() {
    g_line = __LINE__; static const msg_const_type d = {{__LINE__, kSs, MSG_LVL_LOW}, "stamped", "ts.c"};
    msg_send_ts(&d, uint64_t(800) << 16);   // 1.000 s
}
void f_sprintf() { g_line = __LINE__; MSG_SPRINTF(kSs, MSG_LVL_ERROR, "name=%s n=%d", "modem", 7); }
void f_compact() { g_line = __LINE__; MSG_COMPACT(kSs, MSG_LVL_HIGH, "compact %x", 0xBEEF); }
void f_compact_var() {
    static const char text[] __attribute__((aligned(4))) = "cv.c:cv %d %d %d %d";
    g_line = __LINE__; static const msg_compact_const d = {{__LINE__, kSs, MSG_LVL_HIGH}, {text}};
    msg_send_compact_var(&d, 4, 1, 2, 3, 4);
}
void f_hashed() { g_line = __LINE__; MSG_HASHED(kSs, MSG_LVL_FATAL, "hashed %d/%d", 3, 4); }
void f_err() { g_line = __LINE__; ERR_MSG(kSs, "err %d", 5); }

// "{L}" stands for the call site's line.
const Family kFamilies[] = {
    {"msg_send_3", f_send, 0, true, "msg_test.cpp:{L} HIGH ss=65: plain 1 2 3"},
    {"msg_send_var", f_send_var, 0, true, "msg_test.cpp:{L} HIGH ss=65: var 1 2 3 4 5"},
    {"msg_send_ext_1", f_ext, 0, true, "ext.c:{L} MED ss=65 id=12648430: ext 9"},
    {"msg_send_ts", f_ts, 0, false, "ts.c:{L} LOW ss=65: stamped"},
    {"msg_sprintf", f_sprintf, -1, false, "msg_test.cpp:{L} ERROR ss=65: name=modem n=7"},
    {"msg_send_compact_1", f_compact, 2, true, "msg_test.cpp:{L} HIGH ss=65: compact beef"},
    {"msg_send_compact_var", f_compact_var, 2, true, "cv.c:{L} HIGH ss=65: cv 1 2 3 4"},
    {"msg_send_hashed_2", f_hashed, 1, true, "msg_test.cpp:{L} FATAL ss=65: hashed 3/4"},
    {"err_msg_send_1", f_err, 0, true, "msg_test.cpp:{L} ERROR ss=65: err 5"},
};

std::string with_line(std::string t) {
    size_t at = t.find("{L}");
    return t.replace(at, 3, std::to_string(g_line));
}

}  // namespace

TEST_F(MsgTest, WithMasksOffNothingReachesTheRing) {
    for (const Family &f : kFamilies) {
        g_trace.clear();
        f.send();
        EXPECT_EQ(diagbuf_used(), 0u) << f.name;
        EXPECT_EQ(g_trace.size(), f.trace_when_masked ? 1u : 0u) << f.name;
        if (!g_trace.empty()) {
            EXPECT_FALSE(g_trace[0].with_packet) << f.name;
        }
    }
}

TEST_F(MsgTest, EachFamilyDrainsAsItsPacketAndReadsAsText) {
    diag_decode::HashDb db;
    db.add("msg_test.cpp:hashed %d/%d");
    msg_set_rt_mask(kSs, MSG_LVL_ALL, MSG_STREAM_ID, 1);
    for (const Family &f : kFamilies) {
        g_trace.clear();
        f.send();
        auto packets = drain_packets();
        ASSERT_EQ(packets.size(), 1u) << f.name;
        const Bytes &p = packets[0];
        // Terse on the wire only when hashed; the id prefix opens the frame.
        uint8_t want_cmd = f.send == f_hashed ? 146 : (f.send == f_ext ? 152 : 121);
        EXPECT_EQ(p[0], want_cmd) << f.name;
        EXPECT_EQ(body(p, &db), with_line(f.text)) << f.name;
        EXPECT_EQ(g_trace.size(), f.trace_kind >= 0 ? 1u : 0u) << f.name;
        if (!g_trace.empty()) {
            EXPECT_EQ(int(g_trace[0].kind), f.trace_kind) << f.name;
            EXPECT_TRUE(g_trace[0].with_packet) << f.name;
        }
    }
    // The caller's time stamp is the one sent.
    f_ts();
    EXPECT_EQ(text_of(drain_packets().at(0)).substr(0, 24), "1980-01-06T00:00:01.000 ");
}

TEST_F(MsgTest, MaskSelectsIdAndLevel) {
    static const msg_const_type hi = {{1, kSs, MSG_LVL_HIGH}, "hi", "m.c"};
    static const msg_const_type lo = {{2, kSs, MSG_LVL_LOW}, "lo", "m.c"};
    static const msg_const_type other = {{3, kSs + 1, MSG_LVL_HIGH}, "other", "m.c"};
    static const msg_const_type outside = {{4, 200, MSG_LVL_HIGH}, "outside", "m.c"};
    EXPECT_EQ(msg_set_rt_mask(kSs, MSG_LVL_HIGH | MSG_LVL_ERROR, MSG_STREAM_ID, 1), 1);
    EXPECT_EQ(msg_set_rt_mask(200, MSG_LVL_ALL, MSG_STREAM_ID, 1), 0);   // not in any range
    EXPECT_EQ(msg_set_rt_mask(kSs + 1, MSG_LVL_ALL, 2, 1), 0);           // only stream 1
    EXPECT_EQ(msg_set_rt_mask(kSs + 1, MSG_LVL_ALL, MSG_STREAM_ID, 2), 0);  // only preset 1
    EXPECT_EQ(msg_mask_check(&hi.desc), 1);
    EXPECT_EQ(msg_mask_check(&lo.desc), 0);
    EXPECT_EQ(msg_mask_check(&other.desc), 0);
    EXPECT_EQ(msg_mask_check(&outside.desc), 0);
    for (auto *d : {&hi, &lo, &other, &outside}) msg_send(d);
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(body(packets[0]), "m.c:1 HIGH ss=65: hi");

    // Setting everything, then nothing.
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    msg_send(&outside);
    msg_send(&lo);
    EXPECT_EQ(drain_packets().size(), 1u);
    msg_set_all_rt_masks(0, 1, 0);
    msg_send(&hi);
    EXPECT_EQ(diagbuf_used(), 0u);
}

TEST_F(MsgTest, GetMasksReportsIdsOutsideTheRanges) {
    msg_set_rt_mask(129, 0x1C, MSG_STREAM_ID, 1);
    uint32_t m[4];
    EXPECT_EQ(msg_get_masks(MSG_MASKS_RT, 128, 131, m, 4, MSG_STREAM_ID), 0);
    EXPECT_EQ(m[0], 0u);
    EXPECT_EQ(m[1], 0x1Cu);
    EXPECT_EQ(m[2], 0u);
    EXPECT_EQ(m[3], 0u);
    EXPECT_EQ(msg_get_masks(MSG_MASKS_BUILD, 500, 503, m, 4, MSG_STREAM_ID), 1);
    EXPECT_EQ(m[3], MSG_BUILD_MASK);
    EXPECT_EQ(msg_get_masks(MSG_MASKS_RT, 500, 510, m, 4, MSG_STREAM_ID), 0);   // dst too small
}

// A range report of a peripheral: {version 1, count, ranges} with the build
// masks of each range after it (message 25) or without them (24).
Bytes range_report(std::initializer_list<std::pair<uint16_t, uint16_t>> ranges,
                   std::initializer_list<uint32_t> masks = {}) {
    Bytes b;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    put32(1);
    put32(uint32_t(ranges.size()));
    auto m = masks.begin();
    for (auto [first, last] : ranges) {
        for (uint16_t v : {first, last}) {
            b.push_back(uint8_t(v));
            b.push_back(uint8_t(v >> 8));
        }
        for (uint32_t id = first; id <= last && m != masks.end(); ++id) put32(*m++);
    }
    return b;
}

// Build masks are kept per id: a peripheral's report widens a row (ORing
// its masks in) or adds one, and queries answer id by id from the table.
TEST_F(MsgTest, BuildMasksAnswerPerIdFromTheRangeTable) {
    uint32_t m[6];
    ASSERT_EQ(msg_get_masks(MSG_MASKS_BUILD, 127, 132, m, 6, MSG_STREAM_ID), 0);
    EXPECT_EQ((std::vector<uint32_t>(m, m + 6)),
              (std::vector<uint32_t>{MSG_BUILD_MASK, MSG_BUILD_MASK, MSG_BUILD_MASK, 0, 0, 0}));

    // Row 0 grows to 131; 128 gains a bit above the level bits.
    std::vector<uint32_t> masks(132, 0);
    masks[128] = 0x20000;
    masks[131] = 0x1C;
    Bytes report = range_report({{0, 131}});
    for (uint32_t v : masks)
        for (int i = 0; i < 4; ++i) report.push_back(uint8_t(v >> (8 * i)));
    EXPECT_EQ(msg_range_report(MSG_CTRL_RANGES_WITH_MASKS, report.data(), uint32_t(report.size())), 0);
    // A range of its own: a new row, without masks.
    const Bytes added = range_report({{10600, 10602}});
    EXPECT_EQ(msg_range_report(MSG_CTRL_RANGES, added.data(), uint32_t(added.size())), 0);

    ASSERT_EQ(msg_get_masks(MSG_MASKS_BUILD, 127, 132, m, 6, MSG_STREAM_ID), 0);
    EXPECT_EQ((std::vector<uint32_t>(m, m + 6)),
              (std::vector<uint32_t>{MSG_BUILD_MASK, MSG_BUILD_MASK | 0x20000, MSG_BUILD_MASK, 0, 0x1C, 0}));
    EXPECT_EQ(msg_get_masks(MSG_MASKS_BUILD, 10600, 10602, m, 3, MSG_STREAM_ID), 1);
    EXPECT_EQ(m[0] | m[1] | m[2], 0u);
    // Run-time masks keep to the static ranges: those ids are never sent.
    EXPECT_EQ(msg_get_masks(MSG_MASKS_RT, 130, 131, m, 2, MSG_STREAM_ID), 0);
    EXPECT_EQ(msg_set_rt_mask(131, 0x1F, MSG_STREAM_ID, 1), 0);

    // Reports that do not hold what they say change nothing.
    struct Bad {
        const char *what;
        uint32_t id;
        Bytes data;
    } bad[] = {
        {"version 2", MSG_CTRL_RANGES, [] { Bytes b = range_report({{700, 701}}); b[0] = 2; return b; }()},
        {"short of its ranges", MSG_CTRL_RANGES, [] { Bytes b = range_report({{700, 701}}); b.pop_back(); return b; }()},
        {"short of its masks", MSG_CTRL_RANGES_WITH_MASKS, range_report({{700, 701}}, {1})},
        {"last before first", MSG_CTRL_RANGES, range_report({{701, 700}})},
        {"another message", 23, range_report({{700, 701}})},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(msg_range_report(b.id, b.data.data(), uint32_t(b.data.size())), -1);
        EXPECT_EQ(msg_get_masks(MSG_MASKS_BUILD, 700, 701, m, 2, MSG_STREAM_ID), 0);
    }
    EXPECT_EQ(msg_range_report(MSG_CTRL_RANGES, nullptr, 8), -1);
}

// The masks forwarded to a peripheral travel as control packets, one per
// changed row: "all off" and "all on" rows without their list.
TEST_F(MsgTest, ForwardingMasksTravelAsOnePacketPerChangedRow) {
    std::vector<Bytes> sent;
    auto take = [](const uint8_t *m, uint32_t n, void *ctx) {
        static_cast<std::vector<Bytes> *>(ctx)->emplace_back(m, m + n);
        return 1;
    };
    EXPECT_EQ(msg_build_fwd_mask_packets(1, 0, take, &sent), 0);   // nothing set yet
    msg_set_all_rt_masks(0x1F, 0, MSG_STREAM_ID);
    EXPECT_EQ(msg_build_fwd_mask_packets(0, 0, take, &sent), int(MSG_SSID_RANGE_COUNT));
    // Row 0 (ids 0..129): {11, length 15, stream 1, status 2, mode 0, first,
    // last = the row's limit 199, count 1, the mask}.
    const Bytes row0 = {11, 0, 0, 0, 15, 0, 0, 0, 1, 2, 0, 0, 0, 199, 0, 1, 0, 0, 0, 0x1F, 0, 0, 0};
    EXPECT_EQ(sent[0], row0);
    sent.clear();
    EXPECT_EQ(msg_build_fwd_mask_packets(0, 0, take, &sent), 0);   // nothing changed since
    // Two ids of the row 5000..: a list up to the highest id set, with the
    // preset id when both sides know presets.
    EXPECT_EQ(msg_set_rt_mask(5001, 0x08, MSG_STREAM_ID, 1), 1);
    EXPECT_EQ(msg_set_rt_mask(5000, 0x04, MSG_STREAM_ID, 1), 1);
    EXPECT_EQ(msg_build_fwd_mask_packets(0, 1, take, &sent), 1);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes list = {16, 0, 0, 0, 20, 0, 0, 0, 1, 1, 3, 0, 0x88, 0x13, 0x89, 0x13, 2, 0, 0, 0,
                        0x04, 0, 0, 0, 0x08, 0, 0, 0};
    EXPECT_EQ(sent[0], list);
    msg_fwd_row r{};
    ASSERT_EQ(msg_get_fwd_row(5001, &r), 1);
    EXPECT_EQ(r.status, MSG_FWD_LIST);
    EXPECT_EQ(r.highest, 5001);
    EXPECT_EQ(r.mask, 0x08u);
    // A refused packet stops the building; its row stays changed.
    msg_set_all_rt_masks(0, 0, MSG_STREAM_ID);
    auto refuse = [](const uint8_t *, uint32_t, void *) { return 0; };
    EXPECT_EQ(msg_build_fwd_mask_packets(0, 0, refuse, nullptr), 0);
    sent.clear();
    EXPECT_EQ(msg_build_fwd_mask_packets(0, 0, take, &sent), int(MSG_SSID_RANGE_COUNT));
    EXPECT_EQ(sent[0][9], MSG_FWD_ALL_OFF);
    EXPECT_EQ(sent[0][4], 11);   // no mask after the count
    // A range a peripheral reports gets a row of its own.
    const Bytes added = range_report({{10600, 10602}});
    ASSERT_EQ(msg_range_report(MSG_CTRL_RANGES, added.data(), uint32_t(added.size())), 0);
    EXPECT_EQ(msg_set_rt_mask(10601, 0x1F, MSG_STREAM_ID, 1), 0);   // not one of this processor's
    ASSERT_EQ(msg_get_fwd_row(10601, &r), 1);
    EXPECT_EQ(r.first, 10600);
    EXPECT_EQ(r.mask, 0x1Fu);
}

TEST_F(MsgTest, LossesAreReportedByTheNextPacket) {
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    // Fill the ring with raw records, then lose 300 messages.
    while (void *p = diagbuf_alloc(0x10, 1000, 0, DIAGBUF_KIND_LOG, 0, 0)) diagbuf_commit(p);
    static const msg_const_type d = {{7, kSs, MSG_LVL_HIGH}, "after %d", "loss.c"};
    for (int i = 0; i < 300; ++i) msg_send_1(&d, uint32_t(i));
    msg_stats_type st;
    msg_get_stats(&st);
    EXPECT_EQ(st.drop_126_total, 300u);
    EXPECT_EQ(st.drop_126_since, 300u);
    diagbuf_stats_type bs;
    diagbuf_get_stats(&bs);
    EXPECT_EQ(bs.msg_alloc_fail, 300u);
    drain_packets();
    msg_send_1(&d, 300);
    msg_send_1(&d, 301);
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0][3], 255);   // saturated
    EXPECT_EQ(packets[1][3], 0);
    msg_get_stats(&st);
    EXPECT_EQ(st.drop_126_total, 300u);
    EXPECT_EQ(st.drop_126_since, 0u);
    EXPECT_EQ(st.total_126, 256u + 1u);   // each expanded packet counts its drops + 1
    diag_decode::Decoder dec(nullptr, true);
    std::vector<diag_decode::Decoder::Line> lines;
    Bytes raw = {0x7E, 1, uint8_t(packets[0].size()), uint8_t(packets[0].size() >> 8)};
    raw.insert(raw.end(), packets[0].begin(), packets[0].end());
    raw.push_back(0x7E);
    dec.feed(raw.data(), raw.size(), &lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("255 messages dropped"), std::string::npos);
}

TEST_F(MsgTest, SendNAndSprintfN) {
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    static const msg_const_type d = {{9, kSs, MSG_LVL_HIGH}, "%d %d %d %d %d %d %d %d %d %d", "n.c"};
    EXPECT_EQ(msg_send_n(nullptr, 1, 1), -1);
    EXPECT_EQ(msg_sprintf_n(nullptr, 1, 1), -1);
    EXPECT_EQ(msg_send_n(&d, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), 0);
    EXPECT_EQ(msg_send_n(&d, 2, 1, 2), 0);
    static const msg_const_type s = {{10, kSs, MSG_LVL_HIGH}, "%s=%d", "n.c"};
    EXPECT_EQ(msg_sprintf_n(&s, 2, "x", 5), 0);
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0][2], 9);   // cut to nine arguments
    EXPECT_EQ(body(packets[0]), "n.c:9 HIGH ss=65: 1 2 3 4 5 6 7 8 9 0");
    EXPECT_EQ(packets[1][2], 2);
    EXPECT_EQ(body(packets[2]), "n.c:10 HIGH ss=65: x=5");
}

// Only the first count arguments are read, whatever the format asks for:
// the conversions past them print as an absent argument.
TEST_F(MsgTest, SprintfNReadsOnlyItsCount) {
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    static const msg_const_type pair = {{11, kSs, MSG_LVL_HIGH}, "%s=%d", "n.c"};
    static const msg_const_type ten = {{12, kSs, MSG_LVL_HIGH}, "%d %d %d %d %d %d %d %d %d %d", "n.c"};
    static const msg_const_type kinds = {{13, kSs, MSG_LVL_HIGH}, "[%*d|%-4.1f|%llx|%c|%%]", "n.c"};
    struct Case {
        std::function<int32_t()> send;
        std::string text;
    } cases[] = {
        {[] { return msg_sprintf_n(&pair, 1, "x", 5); }, "x=0"},
        {[] { return msg_sprintf_n(&pair, 0, "x", 5); }, "(null)=0"},
        {[] { return msg_sprintf_n(&ten, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10); }, "1 2 3 4 5 6 7 8 9 0"},
        {[] { return msg_sprintf_n(&kinds, 5, 3, 7, 2.5, 0x123456789ull, 'z'); }, "[  7|2.5 |123456789|z|%]"},
        {[] { return msg_sprintf_n(&kinds, 3, 3, 7, 2.5, 0x123456789ull, 'z'); }, "[  7|2.5 |0||%]"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.send(), 0);
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), std::size(cases));
    for (size_t i = 0; i < packets.size(); ++i) {
        const std::string text = body(packets[i]);
        EXPECT_EQ(text.substr(text.find(": ") + 2), cases[i].text) << i;
    }
}

TEST_F(MsgTest, ExtVersionsAndIds) {
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    static const msg_const_type d = {{11, kSs, MSG_LVL_HIGH}, "v", "e.c"};
    msg_send_ext(&d, 1, nullptr);        // nothing at all, not even the trace
    msg_send_ts_ext(&d, 1, nullptr, 0);
    msg_send_ts_ext(&d, 2, &kId, 0);
    msg_sprintf_ext(1, nullptr, 0, &d);
    msg_sprintf_ext(3, &kId, 0, &d);
    EXPECT_EQ(diagbuf_used(), 0u);
    EXPECT_TRUE(g_trace.empty());
    msg_send_ext(&d, 2, &kId);           // any other version: plain
    msg_send_var_ext(&d, 1, &kId, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
    msg_send_ts_ext(&d, 1, &kId, 0);
    msg_sprintf_ext(1, &kId, 0, &d);
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0][0], 121);
    EXPECT_EQ(packets[1][0], 152);
    EXPECT_EQ(packets[1][8 + 2], 9);     // at most nine arguments
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(packets[i][0], 152) << i;
        EXPECT_EQ(le32_get(&packets[i][4]), kId) << i;
        EXPECT_EQ(body(packets[i]), "e.c:11 HIGH ss=65 id=12648430: v") << i;
    }
}

TEST_F(MsgTest, SprintfTextIsBounded) {
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    static const msg_const_type d = {{12, kSs, MSG_LVL_HIGH}, "<%s>", "s.c"};
    std::string big(5000, 'a');
    msg_sprintf(&d, big.c_str());
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 1u);
    // Format length + 100 characters at most.
    EXPECT_EQ(body(packets[0]), "s.c:12 HIGH ss=65: <" + std::string(103, 'a'));
    EXPECT_EQ(packets[0].size(), 20u + 104u + 1u + 3u + 1u);
}

TEST_F(MsgTest, DescriptorsOutsideTheImageGoOutWithTheirTexts) {
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    // Built at run time on the stack: no token, so the text travels now.
    char fmt[] = "stack %d";
    char file[] = "st.c";
    msg_const_type d = {{13, kSs, MSG_LVL_HIGH}, fmt, file};
    char text[] __attribute__((aligned(4))) = "sc.c:compact %d";
    msg_compact_const c = {{14, kSs, MSG_LVL_HIGH}, {text}};
    msg_compact_const h = {{15, kSs, MSG_LVL_HIGH}, {.hash = 0}};
    h.text.hash = msg_text_hash("hs.c:hash %d", 12);
    EXPECT_EQ(msg_desc_token(&d), 0u);
    msg_send_1(&d, 1);
    msg_send_compact_1(&c, 2);
    msg_send_hashed_1(&h, 3);
    std::memset(fmt, 'X', sizeof fmt - 1);   // the caller's memory changes afterwards
    std::memset(text, 'X', sizeof text - 1);
    diag_decode::HashDb db;
    db.add("hs.c:hash %d");
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(body(packets[0]), "st.c:13 HIGH ss=65: stack 1");
    EXPECT_EQ(body(packets[1]), "sc.c:14 HIGH ss=65: compact 2");
    EXPECT_EQ(body(packets[2], &db), "hs.c:15 HIGH ss=65: hash 3");
}

TEST_F(MsgTest, CompactTextWithoutColon) {
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    static const char text[] __attribute__((aligned(4))) = "no colon %d";
    static const msg_compact_const d = {{16, kSs, MSG_LVL_HIGH}, {text}};
    msg_send_compact_1(&d, 4);
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(body(packets[0]), "?:16 HIGH ss=65: no colon 4");
}

TEST_F(MsgTest, TokensResolveToTheDescriptor) {
    static const msg_const_type d = {{1, 0, 1}, "t", "t.c"};
    uint32_t t = msg_desc_token(&d);
    EXPECT_GE(t, MSG_TOKEN_BASE);
    EXPECT_EQ(msg_desc_from_token(t), &d);
    EXPECT_EQ(msg_desc_from_token(0), nullptr);
    EXPECT_EQ(msg_desc_from_token(0xFFFFFFFF), nullptr);
    int local = 0;
    EXPECT_EQ(msg_desc_token(&local), 0u);
    EXPECT_EQ(msg_desc_token(nullptr), 0u);
}

TEST_F(MsgTest, BeforeTheServiceIsUpNothingIsKept) {
    diagbuf_set_service_initialized(0);
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    f_send();
    EXPECT_TRUE(g_trace.empty());
    diagbuf_set_service_initialized(1);
    EXPECT_EQ(diagbuf_used(), 0u);
}
