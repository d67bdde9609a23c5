/*
 * Builds and checks the fixed-size frames of the board-controller link. The builder zeroes the
 * frame and fills in header and payload before it computes the CRC, because the CRC also covers
 * the padding. The receiving side tests CRC, magic and length in that order, and hands out a body
 * that points into the caller's buffer, so it lives no longer than that buffer.
 */
#include "blv_mcu_frame.h"

#include <string.h>

#include "byteorder.h"
#include "crc_run.h"

namespace blv_mcu {

// Register 0xFFFF with the two zero bytes appended is the plain run from
// 0x1D0F.
uint16_t crc16(const uint8_t *data, size_t length) { return crc16_run(0x1D0F, data, length); }

void build(uint8_t frame[kFrameBytes], const char magic[2], uint16_t command, const uint8_t *payload,
           size_t length) {
    if (length > kPayloadMax) length = kPayloadMax;
    memset(frame, 0, kFrameBytes);
    frame[kMagicAt] = uint8_t(magic[0]);
    frame[kMagicAt + 1] = uint8_t(magic[1]);
    // The field counts the command's two bytes as well: a 6-byte payload gives 8, a full one of
    // 158 gives 160.
    le16_put(&frame[kLengthAt], uint16_t(length + 2));
    le16_put(&frame[kCommandAt], command);
    if (length != 0) memcpy(&frame[kPayloadAt], payload, length);
    le16_put(&frame[kCrcAt], crc16(&frame[kMagicAt], kCrcAt - kMagicAt));
}

Check check(const uint8_t frame[kFrameBytes]) {
    if (crc16(&frame[kMagicAt], kCrcAt - kMagicAt) != le16_get(&frame[kCrcAt])) return Check::kBadCrc;
    if (frame[kMagicAt] != 'S' || frame[kMagicAt + 1] != 'O') return Check::kBadMagic;
    const uint16_t len = le16_get(&frame[kLengthAt]);
    // The upper bound keeps the body in front of the CRC: 5 + 160 = 165.
    if (len < kLengthMin || len > kLengthMax) return Check::kBadLength;
    return Check::kGood;
}

bool accept(const uint8_t *bytes, size_t length, const uint8_t **body, size_t *body_length) {
    if (bytes == nullptr || length != kFrameBytes || check(bytes) != Check::kGood) return false;
    *body = bytes + kCommandAt;
    *body_length = length_field(bytes);
    return true;
}

uint16_t length_field(const uint8_t frame[kFrameBytes]) { return le16_get(&frame[kLengthAt]); }
uint16_t command(const uint8_t frame[kFrameBytes]) { return le16_get(&frame[kCommandAt]); }

}  // namespace blv_mcu
