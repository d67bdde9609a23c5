#include "crc.h"

#include <array>

#include "err.h"

namespace {

constexpr uint16_t kCrc16Poly = 0x1021;
constexpr uint16_t kCrc16ReflectedPoly = 0x8408;
constexpr uint32_t kCrc30Poly = 0x2030B9C7;   // x^30 term implied by the mask
constexpr uint32_t kCrc30Mask = 0x3FFFFFFF;
constexpr uint32_t kCrc32Poly = 0x04C11DB7;

// Register value after shifting one byte through the polynomial, MSB first,
// for a register of 'width' bits.
template <typename T>
constexpr std::array<T, 256> msb_table(uint32_t poly, unsigned width) {
    std::array<T, 256> t{};
    const uint32_t top = 1u << (width - 1);
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << (width - 8);
        for (int b = 0; b < 8; ++b) reg = (reg & top) ? ((reg << 1) ^ poly) : (reg << 1);
        t[i] = T(reg & mask);
    }
    return t;
}

constexpr std::array<uint16_t, 256> reflected_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i;
        for (int b = 0; b < 8; ++b) reg = (reg & 1) ? ((reg >> 1) ^ kCrc16ReflectedPoly) : (reg >> 1);
        t[i] = uint16_t(reg);
    }
    return t;
}

constexpr auto kCrc16Table = msb_table<uint16_t>(kCrc16Poly, 16);
constexpr auto kCrc16ReflectedTable = reflected_table();
constexpr auto kCrc30Table = msb_table<uint32_t>(kCrc30Poly, 30);
constexpr auto kCrc32Table = msb_table<uint32_t>(kCrc32Poly, 32);

static_assert(kCrc16Table[1] == 0x1021);
static_assert(kCrc16ReflectedTable[1] == 0x1189);
static_assert(kCrc30Table[1] == 0x2030B9C7);
static_assert(kCrc32Table[1] == 0x04C11DB7);

// Each check keeps its own call-site descriptor.
#define CRC_CHECK_DATA(data)                                     \
    do {                                                         \
        if ((data) == nullptr) ERR_FATAL_IN("crc", 0, 0, 0); \
    } while (0)

// MSB-first register of 'width' bits over a bit string.
template <unsigned width, typename Table>
uint32_t msb_run(uint32_t reg, const uint8_t *data, uint32_t len_bits, const Table &table,
                 uint32_t poly) {
    constexpr uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    while (len_bits >= 8) {
        const uint32_t index = (*data++ ^ (reg >> (width - 8))) & 0xFF;
        reg = (table[index] ^ (reg << 8)) & mask;
        len_bits -= 8;
    }
    if (len_bits != 0) {
        // Trailing bits of the last byte, from its most significant downwards.
        uint32_t byte = uint32_t(*data) << (width - 8);
        constexpr uint32_t top = 1u << (width - 1);
        while (len_bits-- != 0) {
            reg = ((reg ^ byte) & top) ? ((reg << 1) ^ poly) : (reg << 1);
            reg &= mask;
            byte <<= 1;
        }
    }
    return reg;
}

uint16_t reflected_run(uint16_t reg, const uint8_t *data, uint32_t len_bits) {
    while (len_bits >= 8) {
        reg = uint16_t(kCrc16ReflectedTable[(reg ^ *data++) & 0xFF] ^ (reg >> 8));
        len_bits -= 8;
    }
    if (len_bits != 0) {
        // Trailing bits of the last byte, from its least significant upwards.
        uint32_t byte = *data;
        while (len_bits-- != 0) {
            reg = ((reg ^ byte) & 1) ? uint16_t((reg >> 1) ^ kCrc16ReflectedPoly)
                                     : uint16_t(reg >> 1);
            byte >>= 1;
        }
    }
    return reg;
}

}  // namespace

extern "C" {

uint16_t crc16_calc(const uint8_t *data, uint16_t len_bits) {
    CRC_CHECK_DATA(data);
    return uint16_t(~msb_run<16>(0xFFFF, data, len_bits, kCrc16Table, kCrc16Poly));
}

uint16_t crc16_step(uint16_t prev_crc, const uint8_t *data, uint32_t len_bytes) {
    CRC_CHECK_DATA(data);
    uint16_t reg = uint16_t(~prev_crc);
    for (uint32_t i = 0; i < len_bytes; ++i)
        reg = uint16_t(kCrc16Table[(data[i] ^ (reg >> 8)) & 0xFF] ^ (reg << 8));
    return uint16_t(~reg);
}

uint16_t crc16_reflected_calc(const uint8_t *data, uint16_t len_bits) {
    CRC_CHECK_DATA(data);
    return uint16_t(~reflected_run(0xFFFF, data, len_bits));
}

uint16_t crc16_reflected_step(uint16_t prev_crc, const uint8_t *data, uint32_t len_bytes) {
    CRC_CHECK_DATA(data);
    uint16_t reg = uint16_t(~prev_crc);
    for (uint32_t i = 0; i < len_bytes; ++i)
        reg = uint16_t(kCrc16ReflectedTable[(reg ^ data[i]) & 0xFF] ^ (reg >> 8));
    return uint16_t(~reg);
}

uint32_t crc30_calc(const uint8_t *data, uint16_t len_bits) {
    CRC_CHECK_DATA(data);
    return ~msb_run<30>(kCrc30Mask, data, len_bits, kCrc30Table, kCrc30Poly) & kCrc30Mask;
}

uint32_t crc30_step(uint32_t prev_crc, const uint8_t *data, uint16_t len_bits) {
    CRC_CHECK_DATA(data);
    const uint32_t reg = ~prev_crc & kCrc30Mask;
    return ~msb_run<30>(reg, data, len_bits, kCrc30Table, kCrc30Poly) & kCrc30Mask;
}

uint32_t crc32_calc(const uint8_t *data, uint16_t len_bits, uint32_t start) {
    CRC_CHECK_DATA(data);
    return msb_run<32>(start, data, len_bits, kCrc32Table, kCrc32Poly);
}

}  // extern "C"
