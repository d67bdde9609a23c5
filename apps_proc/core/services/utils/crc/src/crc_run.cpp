// The CRC tables, built at compile time, and one byte step per kind.
#include "crc_run.h"

#include <array>

namespace {

// Register value after shifting one byte through the polynomial, most
// significant bit first, for a register of 'width' bits.
template <typename T>
constexpr std::array<T, 256> msb_table(uint32_t poly, unsigned width) {
    std::array<T, 256> t{};
    const uint32_t top = 1u << (width - 1);
    // Shifting a 32-bit value by 32 is undefined, so the full width gets its mask as a constant.
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    for (uint32_t i = 0; i < 256; ++i) {
        // Puts the byte in the register's top eight bits; for width 30 that is a shift by 22.
        uint32_t reg = i << (width - 8);
        // In registers narrower than 32 bits, bits shifted past the top pile up above it. They
        // never affect the test and are masked off below. Entry 1 at width 16: 0x0100 reaches
        // 0x8000 after seven shifts, and the eighth gives 0x11021, stored as 0x1021.
        for (int b = 0; b < 8; ++b) reg = (reg & top) ? ((reg << 1) ^ poly) : (reg << 1);
        t[i] = T(reg & mask);
    }
    return t;
}

// The same, least significant bit first.
template <typename T>
constexpr std::array<T, 256> lsb_table(uint32_t poly) {
    std::array<T, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i;
        // Entry 128 with 0xE0: seven shifts bring the set bit down to 1, and the eighth leaves
        // just the polynomial, 0xE0.
        for (int b = 0; b < 8; ++b) reg = (reg & 1) ? ((reg >> 1) ^ poly) : (reg >> 1);
        t[i] = T(reg);
    }
    return t;
}

constexpr auto kCrc8ReflectedTable = lsb_table<uint8_t>(0xE0);
constexpr auto kCrc16Table = msb_table<uint16_t>(0x1021, 16);
constexpr auto kCrc16_8005Table = msb_table<uint16_t>(0x8005, 16);
constexpr auto kCrc16ReflectedTable = lsb_table<uint16_t>(0x8408);
constexpr auto kCrc30Table = msb_table<uint32_t>(0x2030B9C7, 30);   // x^30 implied by the mask
constexpr auto kCrc32Table = msb_table<uint32_t>(0x04C11DB7, 32);
constexpr auto kCrc32ReflectedTable = lsb_table<uint32_t>(0xEDB88320);

// A wrong polynomial or shift direction stops the build here.
static_assert(kCrc8ReflectedTable[128] == 0xE0);
static_assert(kCrc16Table[1] == 0x1021);
static_assert(kCrc16_8005Table[1] == 0x8005);
static_assert(kCrc16ReflectedTable[1] == 0x1189);
static_assert(kCrc30Table[1] == 0x2030B9C7);
static_assert(kCrc32Table[1] == 0x04C11DB7);
static_assert(kCrc32ReflectedTable[1] == 0x77073096);

// Needs a width of at least 8. An empty run returns the register unchanged, without reading data.
template <unsigned width, typename Table>
uint32_t msb_run(uint32_t reg, const uint8_t *data, size_t n, const Table &table) {
    constexpr uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    // The register's top byte and the data byte pick the entry, and the mask drops the byte
    // shifted out. Width 16, register 0xFFFF, byte 0x00: entry 0xFF is 0x1EF0, and xor 0xFF00
    // gives 0xE1F0.
    for (size_t i = 0; i < n; ++i) reg = (table[(data[i] ^ (reg >> (width - 8))) & 0xFF] ^ (reg << 8)) & mask;
    return reg;
}

template <typename T, typename Table>
T lsb_run(T reg, const uint8_t *data, size_t n, const Table &table) {
    // With an 8-bit register the shift leaves zero, so the table entry alone becomes the new
    // register.
    for (size_t i = 0; i < n; ++i) reg = T(table[(reg ^ data[i]) & 0xFF] ^ (reg >> 8));
    return reg;
}

}  // namespace

extern "C" {

uint8_t crc8_reflected_run(uint8_t reg, const uint8_t *data, size_t len_bytes) {
    return lsb_run<uint8_t>(reg, data, len_bytes, kCrc8ReflectedTable);
}

uint16_t crc16_run(uint16_t reg, const uint8_t *data, size_t len_bytes) {
    return uint16_t(msb_run<16>(reg, data, len_bytes, kCrc16Table));
}

uint16_t crc16_reflected_run(uint16_t reg, const uint8_t *data, size_t len_bytes) {
    return lsb_run<uint16_t>(reg, data, len_bytes, kCrc16ReflectedTable);
}

uint16_t crc16_8005_run(uint16_t reg, const uint8_t *data, size_t len_bytes) {
    return uint16_t(msb_run<16>(reg, data, len_bytes, kCrc16_8005Table));
}

uint32_t crc30_run(uint32_t reg, const uint8_t *data, size_t len_bytes) {
    // The run masks after each byte, so masking here matters only for an empty run, which would
    // otherwise hand back bits 30 and 31.
    return msb_run<30>(reg & 0x3FFFFFFF, data, len_bytes, kCrc30Table);
}

uint32_t crc32_run(uint32_t reg, const uint8_t *data, size_t len_bytes) {
    return msb_run<32>(reg, data, len_bytes, kCrc32Table);
}

uint32_t crc32_reflected_run(uint32_t reg, const uint8_t *data, size_t len_bytes) {
    return lsb_run<uint32_t>(reg, data, len_bytes, kCrc32ReflectedTable);
}

}  // extern "C"
