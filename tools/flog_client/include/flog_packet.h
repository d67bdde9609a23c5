// The flash-log service's packets as the host sees them: a 12-byte
// little-endian header (session, type or result, packet number, total size,
// payload length, reserved) and the payload.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace flog {

constexpr size_t kHeader = 12;
constexpr size_t kMaxPayload = 500;   // one unit of 512 bytes
constexpr uint8_t kOk = 1, kFail = 255;

struct Packet {
    uint8_t session = 0;
    uint8_t type = 0;
    uint16_t number = 0;
    uint32_t total = 0;
    std::string payload;
};

inline std::vector<uint8_t> encode(const Packet &p) {
    const uint32_t len = uint32_t(p.payload.size());
    std::vector<uint8_t> out = {p.session,          p.type,
                                uint8_t(p.number),  uint8_t(p.number >> 8),
                                uint8_t(p.total),   uint8_t(p.total >> 8),
                                uint8_t(p.total >> 16), uint8_t(p.total >> 24),
                                uint8_t(len),       uint8_t(len >> 8),
                                0,                  0};
    out.insert(out.end(), p.payload.begin(), p.payload.end());
    return out;
}

// The header of 12 bytes; its payload length.
inline uint16_t decode_header(const uint8_t *h, Packet *p) {
    p->session = h[0];
    p->type = h[1];
    p->number = uint16_t(h[2] | h[3] << 8);
    p->total = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
    return uint16_t(h[8] | h[9] << 8);
}

}  // namespace flog
