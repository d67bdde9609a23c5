// The output ring: allocation limits, wrap, commit order, shortening, and
// both frame encoders with resumption.
#include "diagbuf.h"

#include <gtest/gtest.h>

#include <cstring>

#include "diag_decode.h"
#include "diag_test_util.h"

using namespace diag_test;

namespace {

constexpr uint8_t kRawCode = 0x10;   // a code without an expander: sent as it stands

uint8_t *alloc(uint32_t len, uint32_t reserve = 0) {
    return static_cast<uint8_t *>(diagbuf_alloc(kRawCode, len, reserve, DIAGBUF_KIND_LOG, 0, 0));
}

// A committed raw packet of len bytes: code, then a counter pattern.
uint8_t *put(uint32_t len, uint8_t tag) {
    uint8_t *p = alloc(len);
    if (!p) return nullptr;
    for (uint32_t i = 1; i < len; ++i) p[i] = uint8_t(tag + i);
    diagbuf_commit(p);
    return p;
}

Bytes expect_packet(uint32_t len, uint8_t tag) {
    Bytes b(len);
    b[0] = kRawCode;
    for (uint32_t i = 1; i < len; ++i) b[i] = uint8_t(tag + i);
    return b;
}

using DiagbufTest = DiagTest;

}  // namespace

TEST_F(DiagbufTest, PayloadSizeLimit) {
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    uint8_t *p = alloc(DIAGBUF_MAX_PAYLOAD);
    ASSERT_NE(p, nullptr);
    diagbuf_commit(p);
    EXPECT_EQ(alloc(DIAGBUF_MAX_PAYLOAD + 1), nullptr);
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size(), DIAGBUF_MAX_PAYLOAD);
    // The refusal is reported with the length.
    std::string t = text_of(packets[1]);
    EXPECT_NE(t.find("diagbuf_alloc: payload of 6177 bytes refused"), std::string::npos) << t;
}

TEST_F(DiagbufTest, MarginIsKeptAndReserveRaisesIt) {
    // Slots of 16 bytes until the ring refuses.
    uint32_t n = 0;
    while (alloc(7)) ++n;
    EXPECT_EQ(n, (DIAGBUF_SIZE - DIAGBUF_MARGIN) / 16);
    uint32_t free_bytes = DIAGBUF_SIZE - diagbuf_used();
    EXPECT_LE(free_bytes, DIAGBUF_MARGIN);
    EXPECT_GT(free_bytes, DIAGBUF_MARGIN - 16);
    EXPECT_EQ(alloc(1), nullptr);
    diagbuf_stats_type st;
    diagbuf_get_stats(&st);
    EXPECT_EQ(st.log_alloc_ok, n);
    EXPECT_EQ(st.log_alloc_fail, 2u);

    diag_drain_harness_init();
    // With a reserve of 1000 the ring stops 1000 bytes earlier.
    uint32_t m = 0;
    while (alloc(7, 1000)) ++m;
    EXPECT_LE(DIAGBUF_SIZE - diagbuf_used(), DIAGBUF_MARGIN + 1000);
    EXPECT_EQ(m, 4014u);
}

TEST_F(DiagbufTest, WrapLeavesTheLapEndEmptyAndStartsAtOffsetZero) {
    uint8_t *first = put(100, 0);
    uint8_t *const base = first - 4;
    ASSERT_EQ(drain_packets().size(), 1u);
    // Move head and tail close to the end of the buffer.
    for (int i = 0; i < 10; ++i) {
        ASSERT_NE(put(6000, uint8_t(i)), nullptr);
        ASSERT_EQ(drain_packets().size(), 1u);
    }
    const uint32_t head_off = 108 + 10 * 6008;
    // Room for one more 1000-byte record before the end, not for 6000.
    uint8_t *near_end = put(1000, 1);
    ASSERT_EQ(near_end - base, long(head_off + 4));
    uint8_t *wrapped = put(6000, 2);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped, base + 4);
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], expect_packet(1000, 1));
    EXPECT_EQ(packets[1], expect_packet(6000, 2));
    EXPECT_EQ(diagbuf_used(), 0u);
}

TEST_F(DiagbufTest, UncommittedRecordHoldsBackLaterOnes) {
    for (bool shorten_to_zero : {false, true}) {
        diag_drain_harness_init();
        uint8_t *held = alloc(20);
        put(30, 3);
        put(40, 4);
        Bytes raw;
        EXPECT_EQ(diag_drain_harness_drain(nullptr, &raw), DIAGBUF_DRAIN_BLOCKED);
        EXPECT_TRUE(raw.empty());
        if (shorten_to_zero) {
            diagbuf_shorten(held, 0);
            diagbuf_commit(held);   // committing a hole keeps it a hole
        } else {
            for (int i = 1; i < 20; ++i) held[i] = uint8_t(9 + i);
            diagbuf_commit(held);
        }
        auto packets = drain_packets();
        std::vector<Bytes> want;
        if (!shorten_to_zero) want.push_back(expect_packet(20, 9));
        want.push_back(expect_packet(30, 3));
        want.push_back(expect_packet(40, 4));
        EXPECT_EQ(packets, want) << shorten_to_zero;
    }
}

TEST_F(DiagbufTest, ShortenKeepsTheRecordAndSkipsTheRest) {
    for (uint32_t new_len : {1u, 2u, 3u, 4u, 5u, 50u, 99u, 100u, 200u}) {
        diag_drain_harness_init();
        uint8_t *p = alloc(100);
        for (int i = 1; i < 100; ++i) p[i] = uint8_t(i);
        diagbuf_shorten(p, new_len);
        diagbuf_commit(p);
        put(8, 0x40);
        auto packets = drain_packets();
        uint32_t len = new_len < 100 ? new_len : 100;
        ASSERT_EQ(packets.size(), 2u) << new_len;
        EXPECT_EQ(packets[0], expect_packet(len, 0)) << new_len;
        EXPECT_EQ(packets[1], expect_packet(8, 0x40)) << new_len;
    }
}

TEST_F(DiagbufTest, OverwrittenTrailerIsFatal) {
    EXPECT_DEATH(
        {
            uint8_t *p = alloc(10);
            p[10] = 0;   // one byte past the payload
            diagbuf_commit(p);
        },
        "diagbuf.c");
}

TEST_F(DiagbufTest, StreamBitsAndExpanderTable) {
    uint8_t *p = alloc(4);
    EXPECT_EQ(diagbuf_get_stream_bits(p), 1);
    diagbuf_set_stream_bits(p, 0x12);
    EXPECT_EQ(diagbuf_get_stream_bits(p), 0x12);
    diagbuf_commit(p);   // not for stream 1: never sent
    put(5, 1);
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], expect_packet(5, 1));

    // Four codes are taken by the message service: two slots are left, for
    // the logs and the event reports.
    auto fn = [](diagbuf_piece *, uint8_t) { return 0; };
    EXPECT_EQ(diagbuf_register_expander(16, fn), 1);
    EXPECT_EQ(diagbuf_register_expander(16, fn), 1);   // replaces
    EXPECT_EQ(diagbuf_register_expander(96, fn), 1);
    EXPECT_EQ(diagbuf_register_expander(17, fn), 0);
}

TEST_F(DiagbufTest, ItemsStayBelowTheLimitAndFramesSurviveStarvation) {
    // 40 packets of 1000 bytes: several transmit items.
    for (int i = 0; i < 40; ++i) ASSERT_NE(put(1000, uint8_t(i)), nullptr);
    Bytes whole;
    {
        // Reference: plenty of items.
        ASSERT_EQ(diag_drain_harness_drain(nullptr, &whole), DIAGBUF_DRAIN_EMPTY);
        EXPECT_GE(diag_drain_harness_items_sent(), 5u);
    }
    diag_drain_harness_init();
    for (int i = 0; i < 40; ++i) ASSERT_NE(put(1000, uint8_t(i)), nullptr);
    // One item per drain: every drain stops when it needs another.
    Bytes starved;
    int r, rounds = 0;
    do {
        diag_drain_harness_set_item_budget(1);
        r = diag_drain_harness_drain(nullptr, &starved);
        ++rounds;
    } while (r == DIAGBUF_DRAIN_BLOCKED && rounds < 100);
    EXPECT_EQ(r, DIAGBUF_DRAIN_EMPTY);
    EXPECT_GT(rounds, 4);
    EXPECT_EQ(starved, whole);

    // Small items: every frame spans several, and a drain may stop inside
    // a frame and resume there.
    diag_drain_harness_init();
    for (int i = 0; i < 40; ++i) ASSERT_NE(put(1000, uint8_t(i)), nullptr);
    diag_drain_harness_set_item_size(256);
    starved.clear();
    rounds = 0;
    do {
        diag_drain_harness_set_item_budget(3);
        r = diag_drain_harness_drain(nullptr, &starved);
        ++rounds;
    } while (r == DIAGBUF_DRAIN_BLOCKED && rounds < 1000);
    EXPECT_EQ(r, DIAGBUF_DRAIN_EMPTY);
    EXPECT_GT(rounds, 40);
    diag_decode::Deframer d(true);
    std::vector<diag_decode::Frame> frames;
    d.feed(starved.data(), starved.size(), &frames);
    ASSERT_EQ(frames.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(frames[i].payload, expect_packet(1000, uint8_t(i)));
}

namespace {

// Frames payload with one encoder, at most room output bytes per call (0:
// all there is), the payload cut into pieces of piece_len.
Bytes encode(bool hdlc, const Bytes &payload, size_t room, size_t piece_len) {
    Bytes buf(payload.size() * 2 + 16);
    uint8_t *o = buf.data();
    uint8_t *const limit = buf.data() + buf.size();
    for (size_t pos = 0; pos < payload.size();) {
        size_t n = std::min(piece_len, payload.size() - pos);
        diagbuf_piece p = {&payload[pos], &payload[pos + n - 1],
                           uint8_t(pos == 0 ? DIAGBUF_PIECE_START : DIAGBUF_PIECE_CONT),
                           uint8_t(pos + n == payload.size()), uint8_t(hdlc), 1};
        auto run = [&](uint8_t *end) {
            if (hdlc) diagbuf_hdlc_encode(&p, &o, end);
            else diagbuf_nonhdlc_encode(&p, &o, end);
        };
        while (p.state != DIAGBUF_PIECE_DONE) {
            uint8_t *before = o;
            run(room ? std::min(o + room, limit) : limit);
            if (o == before) run(std::min(o + 4, limit));   // an escape pair or a frame head
            if (o == before && p.state != DIAGBUF_PIECE_DONE) {
                ADD_FAILURE() << "no progress";
                return {};
            }
        }
        pos += n;
    }
    buf.resize(size_t(o - buf.data()));
    return buf;
}

}  // namespace

// A log with an id: one slot holds the id record and the packet, drained as
// two records; shortening the packet to nothing takes the id record along.
TEST_F(DiagbufTest, APairHoldsTheIdRecordAndThePacketInOneSlot) {
    auto *p = static_cast<uint8_t *>(diagbuf_alloc_pair(kRawCode, 10, 0x01020304));
    ASSERT_NE(p, nullptr);
    for (uint8_t i = 1; i < 10; ++i) p[i] = i;
    auto *first = static_cast<uint8_t *>(diagbuf_pair_first(p));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(diagbuf_used(), (10u + 16 + 9) & ~3u);
    // Held back until both are committed.
    diagbuf_commit(p);
    Bytes raw;
    EXPECT_EQ(diag_drain_harness_drain(nullptr, &raw), DIAGBUF_DRAIN_BLOCKED);
    EXPECT_TRUE(raw.empty());
    diagbuf_commit(first);
    const std::vector<Bytes> out = drain_packets();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Bytes{kRawCode, 1, 1, 0, 4, 3, 2, 1}));
    EXPECT_EQ(out[1], (Bytes{kRawCode, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    uint8_t *plain = alloc(4);
    EXPECT_EQ(diagbuf_pair_first(plain), nullptr);   // not a pair
    diagbuf_shorten(plain, 0);
    diagbuf_commit(plain);
    void *gone = diagbuf_alloc_pair(kRawCode, 20, 7);
    diagbuf_shorten(gone, 0);
    diagbuf_commit(gone);
    EXPECT_EQ(drain_packets(), (std::vector<Bytes>{}));   // two holes
    EXPECT_EQ(diagbuf_alloc_pair(kRawCode, DIAGBUF_MAX_PAYLOAD - 15, 1), nullptr);
}

TEST(DiagbufFrame, HdlcEscapesAndCrc) {
    const Bytes payload = {0x01, 0x7E, 0x02, 0x7D, 0x7E, 0x03};
    Bytes f = encode(true, payload, 0, payload.size());
    Bytes head(f.begin(), f.begin() + 9);
    EXPECT_EQ(head, (Bytes{0x01, 0x7D, 0x5E, 0x02, 0x7D, 0x5D, 0x7D, 0x5E, 0x03}));
    EXPECT_EQ(f.back(), 0x7E);
    // The host decoder accepts it and gets the payload back.
    diag_decode::Deframer d;
    std::vector<diag_decode::Frame> frames;
    d.feed(f.data(), f.size(), &frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].status, diag_decode::Frame::kOk);
    EXPECT_EQ(frames[0].payload, payload);
}

TEST(DiagbufFrame, CrcByteThatNeedsEscaping) {
    // Find a two-byte payload whose check sequence holds 0x7D.
    for (unsigned v = 0; v < 0x10000; ++v) {
        Bytes payload = {uint8_t(v), uint8_t(v >> 8)};
        uint16_t reg = 0xFFFF;
        for (uint8_t b : payload) {
            reg ^= b;
            for (int i = 0; i < 8; ++i) reg = (reg & 1) ? uint16_t((reg >> 1) ^ 0x8408) : uint16_t(reg >> 1);
        }
        uint16_t fcs = uint16_t(~reg);
        if (uint8_t(fcs) != 0x7D || payload[0] == 0x7E || payload[0] == 0x7D ||
            payload[1] == 0x7E || payload[1] == 0x7D)
            continue;
        Bytes f = encode(true, payload, 0, 2);
        EXPECT_EQ(f, (Bytes{payload[0], payload[1], 0x7D, 0x5D, uint8_t(fcs >> 8), 0x7E}));
        return;
    }
    FAIL() << "no payload found";
}

TEST(DiagbufFrame, ResumingGivesTheSameFrame) {
    Bytes payload;
    for (int i = 0; i < 300; ++i) payload.push_back(uint8_t(i * 37 + (i % 5 == 0 ? 0x7E : 0)));
    for (bool hdlc : {true, false}) {
        Bytes whole = encode(hdlc, payload, 0, payload.size());
        if (!hdlc) {
            Bytes want = {0x7E, 1, uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
            want.insert(want.end(), payload.begin(), payload.end());
            want.push_back(0x7E);
            EXPECT_EQ(whole, want);
        }
        for (size_t room : {1u, 2u, 3u, 7u, 64u})
            for (size_t piece : {1u, 5u, 300u})
                EXPECT_EQ(encode(hdlc, payload, room, piece), whole)
                    << "hdlc " << hdlc << " room " << room << " piece " << piece;
    }
}
