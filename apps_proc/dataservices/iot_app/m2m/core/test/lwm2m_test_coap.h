// A scripted CoAP server's own message encoding for the engine's tests,
// written from the message layout and never by the CoAP code under test.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "net_peer.h"

namespace lwm2m_test {

using net_peer::Bytes;

// Builds CoAP requests byte by byte and takes replies apart again, so a test can compare what the
// engine sends with an independent reading of the format. Option values come from uint_value or
// path, message packs them with the header, token and payload, and read_reply turns received bytes
// into a Reply whose options option_texts can pick out by number.
constexpr uint8_t CON = 0, NON = 1, ACK = 2, RST = 3;

inline uint32_t n32(uint32_t v) { return __builtin_bswap32(v); }

// ---- the server's own CoAP encoding ----------------------------------
struct Opt {
    uint16_t number;
    Bytes value;
};

// Big-endian without leading zero bytes: 300 gives 01 2C, and 0 gives an empty value.
inline Bytes uint_value(uint32_t v) {
    Bytes b;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!b.empty() || (v >> shift) != 0) b.push_back(uint8_t(v >> shift));
    return b;
}

// Values from 13 to 268 put one byte in ext, larger ones two: 20 gives nibble 13 and byte 07, 300
// gives nibble 14 and bytes 00 1F.
inline void put_nibble_ext(Bytes &ext, uint32_t v, uint8_t *nibble) {
    if (v < 13) {
        *nibble = uint8_t(v);
    } else if (v < 269) {
        *nibble = 13;
        ext.push_back(uint8_t(v - 13));
    } else {
        *nibble = 14;
        ext.push_back(uint8_t((v - 269) >> 8));
        ext.push_back(uint8_t(v - 269));
    }
}

inline Bytes message(uint8_t type, uint8_t code, uint16_t mid, const Bytes &token, std::vector<Opt> opts,
              const Bytes &payload = {}) {
    // The token length shares this byte with version 1 and the type, so a token over 15 bytes
    // would spill into the type bits.
    Bytes b = {uint8_t(0x40 | type << 4 | token.size()), code, uint8_t(mid >> 8), uint8_t(mid)};
    b.insert(b.end(), token.begin(), token.end());
    uint16_t last = 0;
    for (const Opt &o : opts) {   // given in ascending number
        Bytes ext;
        uint8_t d = 0, l = 0;
        // Options carry the difference from the previous number, so a descending list would wrap
        // here. Two path segments "3" and "0" become B1 33 01 30.
        put_nibble_ext(ext, o.number - last, &d);
        Bytes lext;
        put_nibble_ext(lext, uint32_t(o.value.size()), &l);
        b.push_back(uint8_t(d << 4 | l));
        b.insert(b.end(), ext.begin(), ext.end());
        b.insert(b.end(), lext.begin(), lext.end());
        b.insert(b.end(), o.value.begin(), o.value.end());
        last = o.number;
    }
    if (!payload.empty()) {
        b.push_back(0xFF);
        b.insert(b.end(), payload.begin(), payload.end());
    }
    return b;
}

inline std::vector<Opt> path(std::initializer_list<const char *> segments) {
    std::vector<Opt> o;
    for (const char *s : segments) o.push_back({11, Bytes(s, s + strlen(s))});
    return o;
}

struct Reply {
    uint8_t type = 0, code = 0;
    uint16_t mid = 0;
    Bytes token;
    std::vector<Opt> opts;
    Bytes payload;
};

// Expects a fresh Reply, as options are appended to it. A false return may leave it partly filled.
inline bool read_reply(const Bytes &b, Reply *r) {
    if (b.size() < 4 || (b[0] >> 6) != 1) return false;
    r->type = (b[0] >> 4) & 3;
    const size_t tkl = b[0] & 15;
    r->code = b[1];
    r->mid = uint16_t(b[2] << 8 | b[3]);
    if (b.size() < 4 + tkl) return false;
    r->token.assign(b.begin() + 4, b.begin() + 4 + long(tkl));
    size_t i = 4 + tkl;
    uint16_t number = 0;
    while (i < b.size() && b[i] != 0xFF) {
        uint32_t d = b[i] >> 4, l = b[i] & 15;
        i++;
        // The delta's extension bytes precede the length's, hence this order; at() throws if they
        // are cut off.
        for (uint32_t *v : {&d, &l}) {
            if (*v == 13) {
                *v = 13u + b.at(i++);
            } else if (*v == 14) {
                *v = 269u + (uint32_t(b.at(i)) << 8 | b.at(i + 1));
                i += 2;
            }
        }
        number = uint16_t(number + d);
        if (i + l > b.size()) return false;
        r->opts.push_back({number, Bytes(b.begin() + long(i), b.begin() + long(i + l))});
        i += l;
    }
    if (i < b.size()) r->payload.assign(b.begin() + long(i) + 1, b.end());
    return true;
}

// The values of every option with that number, as texts.
inline std::vector<std::string> option_texts(const Reply &r, uint16_t number) {
    std::vector<std::string> out;
    for (const Opt &o : r.opts)
        if (o.number == number) out.emplace_back(o.value.begin(), o.value.end());
    return out;
}

}  // namespace lwm2m_test
