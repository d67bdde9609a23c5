// Logs, event reports and compressed blocks of the diagnostic stream.
#include <lz4.h>

#include <cinttypes>
#include <cstdio>

#include "diag_decode.h"

namespace diag_decode {

namespace {

// Bytes are joined one at a time, so p needs no alignment and the host's byte order does not
// matter. No length is known here: the callers check first that the bytes are there.
uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t rd64(const uint8_t *p) { return rd32(p) | uint64_t(rd32(p + 4)) << 32; }

std::string stamp(uint64_t ts) { return stamp_text(ts); }

// Two digits a byte with a space before each but the first, so {1, 2} gives "01 02"; no bytes give
// an empty string. b holds the longest piece, a space, two digits and the ending zero.
std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// The voltage ADC's read (0x158C, 49 bytes): {u8 version, u32 valid, u32
// channel index, i32 physical, u32 percent, u32 microvolts, u32 code, 16
// reserved, u32 conversion set-up, u32 0}.
std::string vadc_read(const uint8_t *p) {
    // Reads up to p + 44 without a length of its own, so read_log must have checked the 49 bytes
    // before the call.
    char b[200];
    std::snprintf(b, sizeof b,
                  "voltage ADC read v%u: channel %" PRIu32 " %s, physical %" PRId32 ", percent %" PRIu32
                  ", %" PRIu32 " uV, code %" PRIu32 ", set-up 0x%08" PRIx32,
                  unsigned(p[0]), rd32(p + 5), rd32(p + 1) == 1 ? "valid" : "invalid", int32_t(rd32(p + 9)),
                  rd32(p + 13), rd32(p + 17), rd32(p + 21), rd32(p + 41));
    return b;
}

// A log's payload: read by its code where its layout is known, else in hex.
std::string read_log(uint16_t code, const uint8_t *p, size_t n) {
    if (code == 0x158C && n == 49 && p[0] == 1) return vadc_read(p);
    return hex(p, n);
}

}  // namespace

Parse parse_log(const uint8_t *p, size_t n, std::string *line, std::string *why) {
    std::string id;
    // An 8-byte prefix with an id in its last four bytes may stand before the packet. It is taken
    // off here, so the checks and offsets below count from the inner packet. A prefix with nothing
    // behind it leaves n at 0 and ends as kOther.
    if (n >= 8 && p[0] == 152) {
        id = " id=" + std::to_string(rd32(p + 4));
        p += 8;
        n -= 8;
    }
    if (n < 1 || p[0] != 16) return Parse::kOther;
    // {16, more, 16-bit record length, {16-bit length, code, 64-bit stamp}, payload}
    if (n < 4 + 12 || rd16(p + 2) != n - 4 || rd16(p + 4) != n - 4) {
        *why = "log packet of " + std::to_string(n) + " bytes does not hold together";
        return Parse::kMalformed;
    }
    char b[48];
    const uint16_t code = rd16(p + 6);
    // The first 16 bytes are the heads, the rest is payload: a packet of 24 bytes carries lengths
    // of 20 and prints "8 bytes".
    std::snprintf(b, sizeof b, " log 0x%04X%s, %zu bytes", unsigned(code), id.c_str(), n - 16);
    *line = stamp(rd64(p + 8)) + b + (n > 16 ? ": " + read_log(code, p + 16, n - 16) : "");
    return Parse::kMessage;
}

Parse parse_events(const uint8_t *p, size_t n, std::vector<std::string> *lines, std::string *why) {
    std::string id;
    if (n >= 8 && p[0] == 152) {
        id = " id=" + std::to_string(rd32(p + 4));
        p += 8;
        n -= 8;
    }
    if (n < 1 || p[0] != 96) return Parse::kOther;
    // The length counts what follows the three head bytes, so it has to be n - 3 exactly.
    if (n < 3 || rd16(p + 1) != n - 3) {
        *why = "event report of " + std::to_string(n) + " bytes does not hold together";
        return Parse::kMalformed;
    }
    uint64_t last = 0;
    bool have_last = false;
    // at never passes n, because each step checks the bytes left before it moves on; n - at
    // therefore cannot wrap round.
    for (size_t at = 3; at < n;) {
        if (n - at < 2) {
            *why = "event report cut in an event word";
            return Parse::kMalformed;
        }
        // The word's bits: 0 to 11 the event number, 13 and 14 the payload length code, 15 a short
        // time stamp.
        const uint16_t word = rd16(p + at);
        at += 2;
        uint64_t ts;
        if (word & 0x8000) {
            if (n - at < 2 || !have_last) {
                *why = "event report: a short time stamp without a full one before it";
                return Parse::kMalformed;
            }
            // The short stamp gives bits 8 to 23, the bits above come from the event before, and
            // the low 8 become 0. After 0x07D00000 a short 0xF800 gives 0x07F80000.
            ts = (last & ~uint64_t(0xFFFFFF)) | uint64_t(rd16(p + at)) << 8;
            at += 2;
        } else {
            if (n - at < 8) {
                *why = "event report cut in a time stamp";
                return Parse::kMalformed;
            }
            ts = rd64(p + at);
            at += 8;
        }
        last = ts;
        have_last = true;
        // Codes 0 to 2 are the length itself; 3 says that a length byte follows the time stamp.
        size_t len = (word >> 13) & 3;
        if (len == 3) {
            if (n - at < 1) {
                *why = "event report cut before a payload length";
                return Parse::kMalformed;
            }
            len = p[at++];
        }
        if (n - at < len) {
            *why = "event report cut in a payload";
            return Parse::kMalformed;
        }
        std::string l = stamp(ts) + " event " + std::to_string(word & 0xFFF) + id;
        if (len) l += ": " + hex(p + at, len);
        // Lines are added as the events are read, so those before a broken event stay in the list
        // when kMalformed is returned.
        lines->push_back(l);
        at += len;
    }
    return Parse::kMessage;
}

Parse inflate_block(const uint8_t *p, size_t n, std::vector<uint8_t> *out, std::string *why) {
    if (n < 1 || p[0] != kBlockMark) return Parse::kOther;
    // The head has 7 bytes and the length counts the data after it. Bytes 4 to 6 are not looked
    // at.
    if (n < 7 || rd16(p + 1) != n - 7) {
        *why = "compressed block of " + std::to_string(n) + " bytes does not hold together";
        return Parse::kMalformed;
    }
    if (p[3] != 1) {
        *why = "compressed block of format " + std::to_string(p[3]);
        return Parse::kMalformed;
    }
    // The inflated size is not known beforehand, so the buffer gets the largest size allowed. LZ4
    // is told that limit and fails with a negative result on data that would pass it.
    out->assign(kMaxBlock, 0);
    const int got = LZ4_decompress_safe(reinterpret_cast<const char *>(p + 7), reinterpret_cast<char *>(out->data()),
                                        int(n - 7), int(out->size()));
    if (got < 0) {
        // Whatever was inflated before the failure is dropped, so the caller gets no partial
        // output.
        out->clear();
        *why = "compressed block does not inflate";
        return Parse::kMalformed;
    }
    out->resize(size_t(got));
    return Parse::kMessage;
}

}  // namespace diag_decode
