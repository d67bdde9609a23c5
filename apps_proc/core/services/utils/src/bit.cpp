/*
 * Reads and writes bit fields that may start and end anywhere in a byte buffer. Position 0 is the
 * most significant bit of the first byte. The exported pack, unpack and copy functions check their
 * pointers, then go through get_bit and set_bit one bit at a time, so neighbouring bits of a
 * shared byte keep their values. Neither buffer sizes nor lengths are checked, so the caller must
 * supply enough bytes for pos + len bits.
 */
#include "bit.h"

#include "err.h"

#define BIT_CHECK(p)                                                 \
    do {                                                             \
        if ((p) == nullptr) ERR_FATAL_IN("bit", 0, 0, 0);  \
    } while (0)

namespace {

// Position 10 is byte 1, shifted right by 5, which is the third bit from the top.
bool get_bit(const uint8_t *buf, uint32_t pos) { return (buf[pos >> 3] >> (7 - (pos & 7))) & 1; }

void set_bit(uint8_t *buf, uint32_t pos, bool on) {
    const uint8_t m = uint8_t(0x80u >> (pos & 7));
    buf[pos >> 3] = on ? uint8_t(buf[pos >> 3] | m) : uint8_t(buf[pos >> 3] & ~m);
}

// Field of len bits, most significant first; bits above bit 63 of the value
// are zeros.
void pack(uint64_t value, uint8_t *buf, uint32_t pos, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) {
        // The first bit written is bit len - 1 of the value: value 5 with pos 6 and len 3 writes 1
        // and 0 to the end of byte 0 and 1 to the top of byte 1. The test against 64 below keeps
        // the shift defined for longer fields.
        const uint32_t bit = len - 1 - i;
        set_bit(buf, pos + i, bit < 64 && ((value >> bit) & 1));
    }
}

uint64_t unpack(const uint8_t *buf, uint32_t pos, uint32_t len) {
    uint64_t v = 0;
    // Past 64 bits the earliest ones fall off the top, so the last 64 remain.
    for (uint32_t i = 0; i < len; ++i) v = v << 1 | uint64_t(get_bit(buf, pos + i));
    return v;
}

}  // namespace

extern "C" {

void bit_pack8(uint8_t value, uint8_t *buf, uint32_t pos, uint32_t len) {
    BIT_CHECK(buf);
    pack(value, buf, pos, len);
}

void bit_pack16(uint16_t value, uint8_t *buf, uint32_t pos, uint32_t len) {
    BIT_CHECK(buf);
    pack(value, buf, pos, len);
}

void bit_pack32(uint32_t value, uint8_t *buf, uint32_t pos, uint32_t len) {
    BIT_CHECK(buf);
    pack(value, buf, pos, len);
}

void bit_pack64(const qword value, uint8_t *buf, uint32_t pos, uint32_t len) {
    BIT_CHECK(buf);
    BIT_CHECK(value);
    pack(uint64_t(value[1]) << 32 | value[0], buf, pos, len);
}

uint8_t bit_unpack8(const uint8_t *buf, uint32_t pos, uint32_t len) {
    BIT_CHECK(buf);
    return uint8_t(unpack(buf, pos, len));
}

uint16_t bit_unpack16(const uint8_t *buf, uint32_t pos, uint32_t len) {
    BIT_CHECK(buf);
    return uint16_t(unpack(buf, pos, len));
}

uint32_t bit_unpack32(const uint8_t *buf, uint32_t pos, uint32_t len) {
    BIT_CHECK(buf);
    return uint32_t(unpack(buf, pos, len));
}

void bit_unpack64(qword out, const uint8_t *buf, uint32_t pos, uint32_t len) {
    BIT_CHECK(buf);
    BIT_CHECK(out);
    const uint64_t v = unpack(buf, pos, len);
    out[0] = uint32_t(v);
    out[1] = uint32_t(v >> 32);
}

void bit_copy(const uint8_t *src, uint32_t src_pos, uint8_t *dst, uint32_t dst_pos,
              uint32_t len) {
    BIT_CHECK(src);
    BIT_CHECK(dst);
    for (uint32_t i = 0; i < len; ++i) set_bit(dst, dst_pos + i, get_bit(src, src_pos + i));
}

// The source must hold whole 16-bit words: logical bits 0 to 7 are read from src[1].
void bit_copy_swapped(const uint8_t *src, uint32_t src_pos, uint8_t *dst, uint32_t dst_pos,
                      uint32_t len) {
    BIT_CHECK(src);
    BIT_CHECK(dst);
    for (uint32_t i = 0; i < len; ++i) {
        const uint32_t p = src_pos + i;
        // Byte b of the logical string sits at b ^ 1 in the swapped words.
        const uint32_t swapped = (((p >> 3) ^ 1u) << 3) | (p & 7);
        set_bit(dst, dst_pos + i, get_bit(src, swapped));
    }
}

// Here len counts bytes. The bytes 81 80 (hex) become 03 00: the top bit of the first is lost and
// a zero enters at the end.
void bit_shift_left_one(uint8_t *buf, uint32_t len) {
    BIT_CHECK(buf);
    for (uint32_t i = 0; i < len; ++i) {
        const uint8_t carry = i + 1 < len ? uint8_t(buf[i + 1] >> 7) : 0;
        buf[i] = uint8_t(buf[i] << 1 | carry);
    }
}

}  // extern "C"
