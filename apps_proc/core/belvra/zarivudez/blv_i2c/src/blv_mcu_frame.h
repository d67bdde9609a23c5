// The board controller's link frame: 168 bytes, "MO" towards the
// controller and "SO" from it, a little-endian length (payload + 2, at most
// 160) and command, the payload and a CRC-16 over bytes 1..164.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace blv_mcu {

constexpr size_t kFrameBytes = 168;
constexpr size_t kMagicAt = 1;
constexpr size_t kLengthAt = 3;
constexpr size_t kCommandAt = 5;
constexpr size_t kPayloadAt = 7;
constexpr size_t kPayloadMax = 158;
constexpr size_t kCrcAt = 165;
constexpr uint16_t kLengthMax = 160;
constexpr uint16_t kLengthMin = 2;   // the command alone
static_assert(kPayloadAt + kPayloadMax == kCrcAt && kCrcAt + 2 + 1 == kFrameBytes);
static_assert(kLengthMax == kPayloadMax + 2);

// CRC-16 with polynomial 0x1021, most significant bit first, register
// 0xFFFF, the bytes followed by two zero bytes.
uint16_t crc16(const uint8_t *data, size_t length);

// A frame with magic "MO" (to the controller) or "SO"; the payload is cut
// to 158 bytes.
void build(uint8_t frame[kFrameBytes], const char magic[2], uint16_t command, const uint8_t *payload,
           size_t length);

enum class Check { kGood, kBadCrc, kBadMagic, kBadLength };
// A frame from the controller: its CRC, then magic "SO" and a length field
// of 2..160, before anything else of it is used.
Check check(const uint8_t frame[kFrameBytes]);

// A frame as read from the controller, of any length: true when it is a
// whole frame that passes the check, with its body (command and payload,
// the length field's count of bytes from offset 5) inside it.
bool accept(const uint8_t *bytes, size_t length, const uint8_t **body, size_t *body_length);

uint16_t length_field(const uint8_t frame[kFrameBytes]);
uint16_t command(const uint8_t frame[kFrameBytes]);

}  // namespace blv_mcu
