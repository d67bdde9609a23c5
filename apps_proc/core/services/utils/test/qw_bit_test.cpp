/*
 * Checks 64-bit arithmetic on pairs of 32-bit words, and the packing of bit fields into byte
 * buffers. The pairs hold the low word first, and the cases are chosen so that a carry, borrow or
 * shift has to cross between the halves. Bit positions in a buffer count from the top bit of the
 * first byte, so a field may start in one byte and end in another. The packing tests fill the
 * buffer with a known pattern first, so that damage beside the field shows.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "bit.h"
#include "qw.h"

namespace {

// Joins the halves into one number for comparing: word 1 is the high half, word 0 the low.
uint64_t v(const qword q) { return uint64_t(q[1]) << 32 | q[0]; }

TEST(Qword, ArithmeticCarriesBetweenHalves) {
    qword a, b, r;
    qw_set(a, 0, 0xFFFFFFFF);
    qw_inc(a, 1);
    EXPECT_EQ(qw_hi(a), 1u);
    EXPECT_EQ(qw_lo(a), 0u);
    qw_dec(a, 1);
    EXPECT_EQ(v(a), 0xFFFFFFFFull);

    qw_set(a, 0x1, 0x80000000);
    qw_set(b, 0x2, 0x80000000);
    qw_add(r, a, b);
    EXPECT_EQ(v(r), 0x400000000ull);
    qw_sub(r, a, b);
    EXPECT_EQ(v(r), 0xFFFFFFFF00000000ull);   // wraps

    qw_set(a, 0x12345678, 0x9ABCDEF0);
    qw_mul(r, a, 0x10);
    // The full product is 0x123456789ABCDEF00, and its leading 1 falls off the top.
    EXPECT_EQ(v(r), 0x23456789ABCDEF00ull);   // low 64 bits only
    qw_equ(b, a);
    EXPECT_EQ(v(b), v(a));
}

TEST(Qword, DivisionAndShifts) {
    qword a, r;
    qw_set(a, 0, 1000003);
    EXPECT_EQ(qw_div(r, a, 1000), 3);
    EXPECT_EQ(v(r), 1000u);
    qw_set(a, 0, 0x12345);
    // The quotient is 0, so the remainder is the whole 0x12345, of which 0x2345 is left.
    EXPECT_EQ(qw_div(r, a, 0x100000), 0x2345);   // remainder cut to 16 bits
    EXPECT_EQ(v(r), 0u);

    qw_set(a, 0x1, 0x0000ABCD);
    EXPECT_EQ(qw_shift(r, a, -8), 0xCD);   // bits shifted out at the bottom
    EXPECT_EQ(v(r), 0x10000ABull);
    EXPECT_EQ(qw_shift(r, a, 4), 0);
    EXPECT_EQ(v(r), 0x10000ABCD0ull);
    EXPECT_EQ(qw_shift(r, a, -20), 0xABCD);   // 20 bits, cut to 16
    EXPECT_EQ(qw_shift(r, a, 64), 0);
    EXPECT_EQ(v(r), 0u);
    qw_shift_in_place(a, -32);
    EXPECT_EQ(v(a), 1u);
}

TEST(Qword, CompareIsUnsigned) {
    qword big, one;
    // With a signed compare this value would be negative and count as smaller than 1.
    qw_set(big, 0x80000000, 0);
    qw_set(one, 0, 1);
    EXPECT_EQ(qw_cmp(big, one), 1);
    EXPECT_EQ(qw_cmp(one, big), -1);
    EXPECT_EQ(qw_cmp(one, one), 0);
}

TEST(QwordDeathTest, MisuseIsFatal) {
    qword a = {1, 0}, r;
    EXPECT_DEATH(qw_inc(nullptr, 1), "qw:");
    EXPECT_DEATH(qw_div(r, a, 0), "qw:");
}

TEST(Bit, PackKeepsNeighbouringBits) {
    uint8_t buf[2] = {0x00, 0x00};
    // The field takes the last two bits of byte 0, binary 10, and the top bit of byte 1, which
    // gives 0x02 and 0x80.
    bit_pack8(5, buf, 6, 3);   // 1 0 1 across the byte boundary
    EXPECT_EQ(buf[0], 0x02);
    EXPECT_EQ(buf[1], 0x80);
    uint8_t ones[2] = {0xFF, 0xFF};
    bit_pack8(5, ones, 6, 3);
    EXPECT_EQ(ones[0], 0xFE);
    EXPECT_EQ(ones[1], 0xFF);
    EXPECT_EQ(bit_unpack8(buf, 6, 3), 5);
}

// The furthest field ends at bit 11 + 64 = 75, inside the 96 bits of the buffer.
TEST(Bit, RoundTripsAtEveryOffsetAndWidth) {
    for (uint32_t pos = 0; pos < 12; ++pos) {
        for (uint32_t len = 1; len <= 64; ++len) {
            uint8_t buf[12];
            std::memset(buf, 0x5A, sizeof buf);
            const uint64_t value = 0xF0E1D2C3B4A59687ull;
            // Shifting a 64-bit value by 64 is undefined, so the full width is taken as it is.
            const uint64_t field = len == 64 ? value : value & ((1ull << len) - 1);
            qword q = {uint32_t(value), uint32_t(value >> 32)}, out;
            bit_pack64(q, buf, pos, len);
            bit_unpack64(out, buf, pos, len);
            ASSERT_EQ(v(out), field) << pos << " " << len;
            // Bits before and after the field are untouched.
            if (pos > 0) {
                const uint32_t head = pos > 8 ? 8 : pos;
                // At position 3, for example, the first three bits must still be 0x5A >> 5 = 2.
                ASSERT_EQ(bit_unpack8(buf, 0, head), 0x5A >> (8 - head));
            }
            if (len <= 32) {
                ASSERT_EQ(bit_unpack32(buf, pos, len), uint32_t(field));
            }
            if (len <= 16) {
                bit_pack16(0xFFFF, buf, pos, len);
                ASSERT_EQ(bit_unpack16(buf, pos, len), uint16_t((1u << len) - 1));
            }
        }
    }
}

TEST(Bit, CopyAndShift) {
    const uint8_t src[2] = {0xB4, 0x0F};   // 1011 0100 0000 1111
    uint8_t dst[2] = {0x00, 0xFF};
    // The bits 110 end byte 0, giving 0x06, and 100 begin byte 1 in front of its old five ones,
    // giving 0x9F.
    bit_copy(src, 2, dst, 5, 6);           // 110100 at bit 5
    EXPECT_EQ(dst[0], 0x06);
    EXPECT_EQ(dst[1], 0x9F);

    const uint8_t swapped[2] = {0x0F, 0xB4};   // the same string, bytes swapped
    uint8_t dst2[2] = {0x00, 0xFF};
    bit_copy_swapped(swapped, 2, dst2, 5, 6);
    EXPECT_EQ(dst2[0], dst[0]);
    EXPECT_EQ(dst2[1], dst[1]);

    uint8_t s[3] = {0x81, 0x80, 0x01};
    // The top bit of each byte moves into the byte before it; the very first bit is lost and a 0
    // enters at the end.
    bit_shift_left_one(s, 3);
    EXPECT_EQ(s[0], 0x03);
    EXPECT_EQ(s[1], 0x00);
    EXPECT_EQ(s[2], 0x02);
}

TEST(BitDeathTest, NullBufferIsFatal) {
    EXPECT_DEATH(bit_pack8(1, nullptr, 0, 1), "bit:");
    EXPECT_DEATH(bit_unpack32(nullptr, 0, 1), "bit:");
}

}  // namespace
