// The frame codec: known frames both ways, every split of the input, flags,
// broken frames among good ones, long lengths and the FCS's reach.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ds_mux_utils.h"
#include "zv_kernel_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <typename F>
void with_pools(F f) {
    zv_test::run_in_kernel([&] {
        dsm_init();
        f();
        for (dsm_pool *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
            EXPECT_EQ(pool->free_count, pool->item_count) << "items leaked";
        for (dsm_pool *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
            dsm_retire_pool(pool);
    });
}

dsm_item *packet(const Bytes &b) { return b.empty() ? nullptr : DSM_BYTES_TO_PACKET(b.data(), uint32_t(b.size())); }

Bytes bytes_of(dsm_item *p) {
    Bytes b(p == nullptr ? 0 : dsm_length_packet(p));
    if (!b.empty()) dsm_extract_long(p, 0, b.data(), uint32_t(b.size()));
    return b;
}

struct Decoded {
    uint8_t type, dlci, cr, pf;
    Bytes info;
    bool operator==(const Decoded &) const = default;
};

// Feeds the chunks and takes every complete frame; *errors counts the
// chunks that reported a frame error.
// n1: the bounds of DLCIs 0..3 and of the others (none: the codec's own);
// *oversize, when given, the frames dropped for their length.
std::vector<Decoded> decode(const std::vector<Bytes> &chunks, int *errors = nullptr,
                            const std::vector<uint16_t> &n1 = {}, uint32_t *oversize = nullptr) {
    ds_mux_decoder d;
    ds_mux_util_decoder_init(&d);
    for (size_t i = 0; i < n1.size(); ++i) ds_mux_util_set_n1(&d, uint8_t(i < DS_MUX_DLCI_COUNT ? i : 63), n1[i]);
    std::vector<Decoded> out;
    int errs = 0;
    for (const Bytes &c : chunks) {
        dsm_item *p = packet(c);
        if (p == nullptr) continue;
        if (ds_mux_util_decode_input(&p, &d) != DS_MUX_UTIL_OK) ++errs;
        EXPECT_EQ(p, nullptr);
        while (ds_mux_frame *f = ds_mux_util_next_frame(&d)) {
            out.push_back({f->frame_type, f->dlci, f->cr, f->pf, bytes_of(f->information)});
            EXPECT_EQ(f->length, out.back().info.size());
            ds_mux_util_free_frame(f);
        }
    }
    ds_mux_util_decoder_reset(&d);
    if (errors != nullptr) *errors = errs;
    if (oversize != nullptr) *oversize = d.oversize;
    return out;
}

Bytes encode(uint8_t type, uint8_t dlci, uint8_t cr, uint8_t pf, const Bytes &info) {
    ds_mux_frame_hdr h{type, dlci, cr, pf, uint16_t(info.size())};
    dsm_item *p = packet(info);
    EXPECT_EQ(ds_mux_util_encode_frame(&h, &p), DS_MUX_UTIL_OK);
    Bytes b = bytes_of(p);
    DSM_FREE_PACKET(&p);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

const Bytes kSabm0 = {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9};

TEST(DsMuxCodec, Table) {
    with_pools([] {
        const Decoded sabm0{DS_MUX_FRAME_SABM, 0, 1, 1, {}};
        Bytes info200(200);
        for (size_t i = 0; i < info200.size(); ++i) info200[i] = uint8_t(i * 7);
        const Bytes uih1 = encode(DS_MUX_FRAME_UIH, 1, 0, 0, {'A', 'T', '\r'});
        const Decoded uih1_d{DS_MUX_FRAME_UIH, 1, 0, 0, {'A', 'T', '\r'}};
        Bytes bad_fcs = uih1;
        bad_fcs[bad_fcs.size() - 2] ^= 0x55;
        Bytes no_close = kSabm0;
        no_close.back() = 0x00;

        struct Case {
            const char *what;
            std::vector<Bytes> chunks;
            std::vector<Decoded> want;
            bool error;
        };
        const std::vector<Case> cases = {
            {"SABM on DLCI 0 with P", {kSabm0}, {sabm0}, false},
            {"repeated opening flags", {cat({{0xF9, 0xF9, 0xF9}, kSabm0})}, {sabm0}, false},
            {"flags between frames", {cat({kSabm0, {0xF9, 0xF9}, kSabm0})}, {sabm0, sabm0}, false},
            {"one flag closes and opens", {cat({kSabm0, Bytes(kSabm0.begin() + 1, kSabm0.end())})}, {sabm0, sabm0}, false},
            {"no closing flag, next frame decoded", {cat({no_close, kSabm0})}, {sabm0}, true},
            {"wrong FCS, next frame decoded", {cat({bad_fcs, uih1})}, {uih1_d}, true},
            {"wrong FCS across chunks", {bad_fcs, uih1}, {uih1_d}, true},
            {"EA clear in the address", {cat({{0xF9, 0x02, 0x3F, 0x01, 0x00, 0xF9}, kSabm0})}, {sabm0}, true},
            {"unknown control code", {cat({{0xF9, 0x03, 0x55, 0x01, 0x00, 0xF9}, kSabm0})}, {sabm0}, true},
            {"garbage before the flag", {cat({{0x00, 0x41, 0x54, 0x0D}, kSabm0})}, {sabm0}, false},
            {"200 octets of information",
             {encode(DS_MUX_FRAME_UIH, 2, 0, 0, info200)},
             {{DS_MUX_FRAME_UIH, 2, 0, 0, info200}},
             false},
        };
        for (const Case &c : cases) {
            int errors = 0;
            EXPECT_EQ(decode(c.chunks, &errors), c.want) << c.what;
            EXPECT_EQ(errors > 0, c.error) << c.what;
        }

        // The encoder gives the known octets back.
        EXPECT_EQ(encode(DS_MUX_FRAME_SABM, 0, 1, 1, {}), kSabm0);
        ds_mux_frame_hdr h;
        ds_mux_util_prepare_frame_hdr(0, DS_MUX_FRAME_UA, false, true, 0, &h);
        EXPECT_EQ(encode(h.frame_type, h.dlci, h.cr, h.pf, {}), (Bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));

        // 200 octets: the two-octet length 0x90 0x01.
        const Bytes long_frame = encode(DS_MUX_FRAME_UIH, 2, 0, 0, info200);
        EXPECT_EQ(long_frame[3], 0x90);
        EXPECT_EQ(long_frame[4], 0x01);
        EXPECT_EQ(long_frame.size(), 200u + 7u);

        // Every split of a frame into two or three chunks decodes the same.
        const Bytes two = cat({kSabm0, uih1});
        const std::vector<Decoded> want = {sabm0, uih1_d};
        for (size_t a = 1; a < two.size(); ++a) {
            EXPECT_EQ(decode({Bytes(two.begin(), two.begin() + a), Bytes(two.begin() + a, two.end())}), want) << a;
            for (size_t b = a + 1; b < two.size(); b += 3)
                EXPECT_EQ(decode({Bytes(two.begin(), two.begin() + a), Bytes(two.begin() + a, two.begin() + b),
                                  Bytes(two.begin() + b, two.end())}),
                          want)
                    << a << "," << b;
        }
        // Byte by byte too.
        std::vector<Bytes> singles;
        for (uint8_t o : two) singles.push_back({o});
        EXPECT_EQ(decode(singles), want);

        // The FCS of a UI frame covers its information, a UIH frame's does not.
        const Bytes ui_a = encode(DS_MUX_FRAME_UI, 1, 0, 0, {'a'}), ui_b = encode(DS_MUX_FRAME_UI, 1, 0, 0, {'b'});
        const Bytes uih_a = encode(DS_MUX_FRAME_UIH, 1, 0, 0, {'a'}), uih_b = encode(DS_MUX_FRAME_UIH, 1, 0, 0, {'b'});
        EXPECT_NE(ui_a[5], ui_b[5]);
        EXPECT_EQ(uih_a[5], uih_b[5]);
        // A UI frame whose information was changed on the way is dropped.
        Bytes ui_bad = ui_a;
        ui_bad[4] = 'b';
        int errors = 0;
        EXPECT_TRUE(decode({ui_bad}, &errors).empty());
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(decode({ui_a}).size(), 1u);

        // The encoder refuses what the frame cannot carry.
        ds_mux_frame_hdr bad{DS_MUX_FRAME_UIH, 4, 0, 0, 0};
        dsm_item *none = nullptr;
        EXPECT_EQ(ds_mux_util_encode_frame(&bad, &none), DS_MUX_UTIL_FRAME_ERROR);
        bad = {DS_MUX_FRAME_INVALID, 1, 0, 0, 0};
        EXPECT_EQ(ds_mux_util_encode_frame(&bad, &none), DS_MUX_UTIL_FRAME_ERROR);
        bad = {DS_MUX_FRAME_UIH, 1, 0, 0, 3};   // the packet holds fewer octets
        EXPECT_EQ(ds_mux_util_encode_frame(&bad, &none), DS_MUX_UTIL_FRAME_ERROR);
        EXPECT_EQ(ds_mux_util_decode_input(nullptr, nullptr), DS_MUX_UTIL_NULL);
    });
}

// A frame moved to another DLCI (the encoder takes only 0..3), its FCS
// made anew.
Bytes on_dlci(Bytes frame, uint8_t dlci) {
    frame[1] = uint8_t((dlci << 2) | (frame[1] & 3));
    const size_t head = (frame[3] & 1) ? 3 : 4;
    frame[frame.size() - 2] = uint8_t(~ds_mux_util_fcs(0xFF, &frame[1], uint32_t(head)));
    return frame;
}

// A length field above the DLCI's N1 drops the frame at that field: the
// decoder hunts for the next flag at once instead of swallowing the octets
// the length claims, so the frames behind it are decoded.
TEST(DsMuxCodec, ALengthAboveTheDlcisN1DropsTheFrameAtItsLengthField) {
    with_pools([] {
        const Decoded sabm0{DS_MUX_FRAME_SABM, 0, 1, 1, {}};
        const Bytes uih1 = encode(DS_MUX_FRAME_UIH, 1, 0, 0, {'A', 'T', '\r'});
        const Decoded uih1_d{DS_MUX_FRAME_UIH, 1, 0, 0, {'A', 'T', '\r'}};
        const Bytes info31(31, 0xF9), info32(32, 0x41), info200(200, 0x42);
        // DLCI 2 negotiated 256; the others keep 31, DLCIs above 3 too.
        const std::vector<uint16_t> n1 = {31, 31, 256, 31, 31};
        struct Case {
            const char *what;
            Bytes input;
            std::vector<Decoded> want;
            uint32_t oversize;
        };
        const std::vector<Case> cases = {
            {"UIH on DLCI 0 claiming 32,767 octets", cat({{0xF9, 0x03, 0xEF, 0xFE, 0xFF}, kSabm0}), {sabm0}, 1},
            {"32 octets on DLCI 1", cat({encode(DS_MUX_FRAME_UIH, 1, 0, 0, info32), uih1}), {uih1_d}, 1},
            {"31 octets (flags among them) on DLCI 1",
             encode(DS_MUX_FRAME_UIH, 1, 0, 0, info31),
             {{DS_MUX_FRAME_UIH, 1, 0, 0, info31}},
             0},
            {"200 octets on DLCI 2 (N1 256)",
             encode(DS_MUX_FRAME_UIH, 2, 0, 0, info200),
             {{DS_MUX_FRAME_UIH, 2, 0, 0, info200}},
             0},
            {"200 octets on DLCI 3", cat({encode(DS_MUX_FRAME_UIH, 3, 0, 0, info200), kSabm0}), {sabm0}, 1},
            {"32 octets on DLCI 9", cat({on_dlci(encode(DS_MUX_FRAME_UIH, 1, 0, 0, info32), 9), uih1}), {uih1_d}, 1},
            // The second length octet is a flag: it opens the next frame.
            {"a flag as the second length octet", cat({{0xF9, 0x07, 0xEF, 0x00}, kSabm0}), {sabm0}, 1},
        };
        for (const Case &c : cases) {
            uint32_t oversize = 0;
            int errors = 0;
            EXPECT_EQ(decode({c.input}, &errors, n1, &oversize), c.want) << c.what;
            EXPECT_EQ(oversize, c.oversize) << c.what;
            EXPECT_EQ(errors > 0, c.oversize > 0) << c.what;
            // Octet by octet the same.
            std::vector<Bytes> singles;
            for (uint8_t o : c.input) singles.push_back({o});
            EXPECT_EQ(decode(singles, nullptr, n1), c.want) << c.what << " (octet by octet)";
        }
        // Without bounds the codec's own holds: 32,767 octets are awaited.
        EXPECT_TRUE(decode({cat({{0xF9, 0x03, 0xEF, 0xFE, 0xFF}, kSabm0})}).empty());

        // Any bytes at all cost at most one frame of the largest N1: after
        // them, that many flags and a few more, and a SABM, the SABM is the
        // last frame decoded.
        uint32_t seed = 161;
        for (int round = 0; round < 20; ++round) {
            Bytes noise(5000);
            for (uint8_t &o : noise) {
                seed = seed * 1103515245u + 12345u;
                o = uint8_t(seed >> 16);
            }
            const std::vector<Decoded> got = decode({noise, Bytes(256 + 4, 0xF9), kSabm0}, nullptr, n1);
            ASSERT_FALSE(got.empty()) << "round " << round;
            EXPECT_EQ(got.back(), sabm0) << "round " << round;
        }
    });
}

}  // namespace
