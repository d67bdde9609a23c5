// The checked CRC routines over bit strings: the engines' byte runs for the
// whole bytes, then the bits of the last byte one at a time.
#include "crc.h"

#include "crc_run.h"
#include "err.h"

namespace {

constexpr uint16_t kCrc16Poly = 0x1021;
constexpr uint16_t kCrc16ReflectedPoly = 0x8408;
constexpr uint32_t kCrc30Poly = 0x2030B9C7;   // x^30 term implied by the mask
constexpr uint32_t kCrc30Mask = 0x3FFFFFFF;
constexpr uint32_t kCrc32Poly = 0x04C11DB7;

// Each check keeps its own call-site descriptor.
#define CRC_CHECK_DATA(data)                                     \
    do {                                                         \
        if ((data) == nullptr) ERR_FATAL_IN("crc", 0, 0, 0); \
    } while (0)

// The 1 to 7 bits after the whole bytes, from the byte's most significant
// downwards, through an MSB-first register of 'width' bits.
template <unsigned width>
uint32_t msb_tail(uint32_t reg, uint8_t last, uint32_t bits, uint32_t poly) {
    constexpr uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    constexpr uint32_t top = 1u << (width - 1);
    uint32_t byte = uint32_t(last) << (width - 8);
    while (bits-- != 0) {
        reg = ((reg ^ byte) & top) ? ((reg << 1) ^ poly) : (reg << 1);
        reg &= mask;
        byte <<= 1;
    }
    return reg;
}

template <unsigned width>
uint32_t msb_bits(uint32_t reg, const uint8_t *data, uint32_t len_bits, uint32_t poly,
                  uint32_t (*run)(uint32_t, const uint8_t *, size_t)) {
    reg = run(reg, data, len_bits / 8);
    return (len_bits % 8) ? msb_tail<width>(reg, data[len_bits / 8], len_bits % 8, poly) : reg;
}

uint32_t crc16_run32(uint32_t reg, const uint8_t *data, size_t n) { return crc16_run(uint16_t(reg), data, n); }

uint16_t reflected_bits(uint16_t reg, const uint8_t *data, uint32_t len_bits) {
    reg = crc16_reflected_run(reg, data, len_bits / 8);
    if (len_bits % 8 == 0) return reg;
    // Trailing bits of the last byte, from its least significant upwards.
    uint32_t byte = data[len_bits / 8];
    for (uint32_t bits = len_bits % 8; bits != 0; --bits) {
        reg = ((reg ^ byte) & 1) ? uint16_t((reg >> 1) ^ kCrc16ReflectedPoly) : uint16_t(reg >> 1);
        byte >>= 1;
    }
    return reg;
}

}  // namespace

extern "C" {

uint16_t crc16_calc(const uint8_t *data, uint16_t len_bits) {
    CRC_CHECK_DATA(data);
    return uint16_t(~msb_bits<16>(0xFFFF, data, len_bits, kCrc16Poly, crc16_run32));
}

uint16_t crc16_step(uint16_t prev_crc, const uint8_t *data, uint32_t len_bytes) {
    CRC_CHECK_DATA(data);
    return uint16_t(~crc16_run(uint16_t(~prev_crc), data, len_bytes));
}

uint16_t crc16_reflected_calc(const uint8_t *data, uint16_t len_bits) {
    CRC_CHECK_DATA(data);
    return uint16_t(~reflected_bits(0xFFFF, data, len_bits));
}

uint16_t crc16_reflected_step(uint16_t prev_crc, const uint8_t *data, uint32_t len_bytes) {
    CRC_CHECK_DATA(data);
    return uint16_t(~crc16_reflected_run(uint16_t(~prev_crc), data, len_bytes));
}

uint32_t crc30_calc(const uint8_t *data, uint16_t len_bits) {
    CRC_CHECK_DATA(data);
    return ~msb_bits<30>(kCrc30Mask, data, len_bits, kCrc30Poly, crc30_run) & kCrc30Mask;
}

uint32_t crc30_step(uint32_t prev_crc, const uint8_t *data, uint16_t len_bits) {
    CRC_CHECK_DATA(data);
    const uint32_t reg = ~prev_crc & kCrc30Mask;
    return ~msb_bits<30>(reg, data, len_bits, kCrc30Poly, crc30_run) & kCrc30Mask;
}

uint32_t crc32_calc(const uint8_t *data, uint16_t len_bits, uint32_t start) {
    CRC_CHECK_DATA(data);
    return msb_bits<32>(start, data, len_bits, kCrc32Poly, crc32_run);
}

}  // extern "C"
