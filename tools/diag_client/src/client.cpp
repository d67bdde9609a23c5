// Requests, matching and the layouts of the responses the client knows.
// Every field is read only when the packet holds it.
#include "diag_client.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace diag_client {
namespace {

// Turns the words of a request into bytes, decides which incoming packet answers it, and renders
// that packet as one printable string. A request goes through parse_request and, for the non-HDLC
// form, nonhdlc_frame; a received packet is first matched with answers, then more_to_come and
// delayed_id tell whether to wait for another under the same id. describe picks a layout by the
// first byte and hands on to the decoders, which walk the packet with a Reader and fall back to
// hex for what they do not know. Nothing is kept between calls.
constexpr uint8_t kSubsys = 75;
constexpr uint8_t kSubsysV2 = 128;

// A cursor over a packet it only refers to, so the packet must outlive it. A number that does not
// fit reads as 0 and leaves the position unchanged.
struct Reader {
    const Bytes &p;
    size_t at;
    bool has(size_t n) const { return p.size() >= at + n; }
    uint32_t u8() { return has(1) ? p[at++] : 0; }
    uint32_t u16() {
        if (!has(2)) return 0;
        const uint32_t v = uint32_t(p[at] | p[at + 1] << 8);
        at += 2;
        return v;
    }
    uint32_t u32() {
        if (!has(4)) return 0;
        const uint32_t v = uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
                           uint32_t(p[at + 3]) << 24;
        at += 4;
        return v;
    }
    // Takes up the full width of the field even where NULs pad it: they are dropped from the text
    // but still move the position, so the next field starts in the right place.
    std::string text(size_t n) {
        std::string s;
        for (size_t i = 0; i < n && at < p.size(); ++i, ++at)
            if (p[at]) s += char(p[at]);
        return s;
    }
    std::string rest_text() {
        std::string s;
        while (at < p.size() && p[at]) s += char(p[at++]);
        return s;
    }
    std::string rest_hex() { return at < p.size() ? hex(p.data() + at, p.size() - at) : ""; }
};

// The whole string must be a number. Without a 0x prefix it is decimal, so "010" is 10 and not
// octal; a bare "0x" fails because parsing stops at the x.
bool number(const std::string &s, uint64_t *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    const bool is_hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    *out = std::strtoull(s.c_str(), &end, is_hex ? 16 : 10);
    return end && *end == '\0';
}

// Also serves as the test for an error code: nullptr means the byte is not one, which answers and
// describe rely on.
const char *error_name(uint8_t code) {
    switch (code) {
    case 19: return "bad command";
    case 20: return "bad parameters";
    case 21: return "bad length";
    case 71: return "access locked";
    default: return nullptr;
    }
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Cuts its result at 255 characters, so callers append hex dumps and lists of unbounded length
// outside it.
std::string fmt(const char *f, ...) {
    char b[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

std::string masks(Reader &r, uint32_t first, uint32_t last) {
    std::string s;
    // The ids come from 16-bit fields, so ++id cannot wrap past last. A packet that ends early
    // ends the list: for ids 0-2 with 8 bytes left, two masks are shown.
    for (uint32_t id = first; id <= last && r.has(4); ++id) s += fmt(" %u=0x%x", id, r.u32());
    return s;
}

std::string ranges(Reader &r, uint32_t count) {
    std::string s;
    for (uint32_t i = 0; i < count && r.has(4); ++i) {
        // Declarators are evaluated left to right, which keeps first before last; as two arguments
        // of one call their order would be unspecified.
        const uint32_t first = r.u16(), last = r.u16();
        s += fmt(" %u-%u", first, last);
    }
    return s;
}

std::string version(const Bytes &p) {
    // The last field read, minor, is at offset 54, so 55 bytes hold the whole layout.
    if (p.size() < 55) return "version (short): " + hex(p.data(), p.size());
    Reader r{p, 1};
    const std::string cdate = r.text(11), ctime = r.text(8), rdate = r.text(11), rtime = r.text(8);
    const std::string dir = r.text(8);
    // The texts end at offset 47 (1 + 11 + 8 + 11 + 8 + 8); the two bytes after them are skipped.
    r.at = 49;
    const uint32_t model = r.u8();
    const uint32_t fw = r.u16();
    r.u8();
    const uint32_t major = r.u8(), minor = r.u8();
    return fmt("version: compiled %s %s, released %s %s, version %s, model %u, firmware %u, hardware %u.%u",
               cdate.c_str(), ctime.c_str(), rdate.c_str(), rtime.c_str(), dir.c_str(), model, fw, major,
               minor);
}

std::string ext_msg_config(const Bytes &p) {
    Reader r{p, 1};
    const uint32_t sub = r.u8();
    switch (sub) {
    case 1: {
        const uint32_t status = r.u8();
        r.u8();
        const uint32_t n = r.u32();
        return fmt("message ranges (status %u, %u):", status, n) + ranges(r, n);
    }
    case 2:
    case 3:
    case 4: {
        const uint32_t first = r.u16(), last = r.u16(), status = r.u8();
        // Skips offset 7, so that the masks are read from offset 8.
        r.u8();
        return fmt("%s masks %u-%u (status %u):", sub == 2 ? "build" : sub == 3 ? "run-time" : "set",
                   first, last, status) + masks(r, first, last);
    }
    case 5: {
        const uint32_t status = r.u8();
        r.u8();
        return fmt("every run-time mask set to 0x%x (status %u)", r.u32(), status);
    }
    default:
        return "message configuration " + hex(p.data(), p.size());
    }
}

// Subsystem responses: after the 4-byte header (12 with version 2).
std::string subsystem(const Bytes &p) {
    Reader r{p, 1};
    const uint32_t ss = r.u8(), cmd = r.u16();
    std::string head = fmt("subsystem %u command %u", ss, cmd);
    if (p[0] == kSubsysV2) {
        // These eight bytes stretch the header from 4 to 12; reading them here lets the layouts
        // below start at the payload for both versions.
        const uint32_t status = r.u32(), id = r.u16(), count = r.u16();
        head += fmt(" (status %u, delayed id %u, response count 0x%04x)", status, id, count);
    }
    if (ss == 77) {
        // Only the low byte selects the layout, so command 513 (0x0201) is shown like command 1.
        switch (cmd & 0xFF) {
        case 1: {
            const uint32_t id = r.u32(), status = r.u32();
            return head + fmt(": log id %u, status %u", id, status);
        }
        case 5: {
            const uint32_t status = r.u32(), length = r.u32();
            // The length is only printed; how much data is shown depends on the packet's end or,
            // for text, on the first NUL.
            if (status == 1 || status == 3)
                return head + fmt(": status %u, %u bytes: ", status, length) + r.rest_hex();
            return head + fmt(": status %u, %u characters:\n", status, length) + r.rest_text();
        }
        default:
            break;
        }
    }
    // A packet with fewer than 8 bytes of payload goes to the hex dump below instead of being
    // shown with zeros for its absent fields.
    if (ss == 18 && (cmd == 520 || cmd == 522) && r.has(8)) {
        if (cmd == 522) {
            r.u32();
            const uint32_t n = r.u32();
            return head + fmt(": %u ranges:", n) + ranges(r, n);
        }
        const uint32_t first = r.u16(), last = r.u16();
        r.u8();
        const uint32_t status = r.u8();
        r.u8();
        return head + fmt(": masks %u-%u (status %u):", first, last, status) + masks(r, first, last);
    }
    const std::string rest = r.rest_hex();
    return rest.empty() ? head : head + ": " + rest;
}

}  // namespace

std::string hex(const uint8_t *data, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += fmt(i ? " %02x" : "%02x", data[i]);
    return s;
}

bool parse_request(const std::string &text, Bytes *out, std::string *error) {
    out->clear();
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        uint64_t v = 0;
        // Appends the value low byte first, after the range check: "u16:526" (0x020E) becomes 0e
        // 02.
        auto field = [&](size_t prefix, int bytes, uint64_t max) {
            if (!number(w.substr(prefix), &v) || v > max) return false;
            for (int i = 0; i < bytes; ++i) out->push_back(uint8_t(v >> (8 * i)));
            return true;
        };
        bool ok;
        if (w.rfind("u8:", 0) == 0) ok = field(3, 1, 0xFF);
        else if (w.rfind("u16:", 0) == 0) ok = field(4, 2, 0xFFFF);
        else if (w.rfind("u32:", 0) == 0) ok = field(4, 4, 0xFFFFFFFFull);
        else if (w.rfind("s:", 0) == 0) {
            // Words are split at white space, so a text cannot contain any; "s:" alone gives just
            // the NUL.
            out->insert(out->end(), w.begin() + 2, w.end());
            out->push_back(0);
            ok = true;
        } else {
            char *end = nullptr;
            const unsigned long b = std::strtoul(w.c_str(), &end, 16);
            // Up to four characters leave room for a 0x prefix: "4b" and "0x4b" both give 75.
            ok = !w.empty() && end && *end == '\0' && b <= 0xFF && w.size() <= 4;
            if (ok) out->push_back(uint8_t(b));
        }
        if (!ok) {
            *error = "\"" + w + "\" is not a byte, a u8:/u16:/u32: field or an s: text";
            return false;
        }
    }
    if (out->empty()) {
        *error = "an empty request";
        return false;
    }
    return true;
}

Bytes nonhdlc_frame(const Bytes &payload) {
    // Five bytes surround the payload: marker, a 1, the length in two bytes low first, and the
    // closing marker. A 4-byte payload gives 7e 01 04 00, the payload, 7e.
    Bytes out(payload.size() + 5);
    out[0] = 0x7E;
    out[1] = 1;
    out[2] = uint8_t(payload.size());
    out[3] = uint8_t(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    out.back() = 0x7E;
    return out;
}

bool answers(const Bytes &request, const Bytes &p) {
    if (request.empty() || p.empty()) return false;
    // An error packet is its code followed by an echo of at most the first 16 request bytes, and
    // its size must match exactly: 5 bytes for a 4-byte request, 17 for a 20-byte one. When the
    // request itself starts with that code, the packet counts as an ordinary response.
    if (error_name(p[0]) && p[0] != request[0]) {
        const size_t echo = request.size() < 16 ? request.size() : 16;
        return p.size() == 1 + echo && std::memcmp(p.data() + 1, request.data(), echo) == 0;
    }
    if (p[0] != request[0]) return false;
    // Compares the subsystem and the 16-bit command, not the payload. Requests of the same command
    // in flight together need a further key, as the file transfers use the offset.
    if (request[0] == kSubsys || request[0] == kSubsysV2)
        return request.size() >= 4 && p.size() >= 4 && std::memcmp(p.data() + 1, request.data() + 1, 3) == 0;
    return true;
}

bool more_to_come(const Bytes &p) {
    // Byte 11 is the high byte of the response count, so this tests its top bit: a count of 0x8001
    // announces more, 0x0001 does not.
    return p.size() >= 12 && p[0] == kSubsysV2 && (p[11] & 0x80) != 0;
}

uint16_t delayed_id(const Bytes &p) { return p.size() >= 12 ? uint16_t(p[8] | p[9] << 8) : 0; }

std::string describe(const Bytes &request, const Bytes &p) {
    if (p.empty()) return "empty response";
    // The same rule as in answers: a code equal to the request's own first byte is not taken as an
    // error.
    if (const char *name = error_name(p[0]); name && (request.empty() || p[0] != request[0]))
        return fmt("error %u (%s): ", p[0], name) + hex(p.data() + 1, p.size() - 1);
    switch (p[0]) {
    case 0:
        return version(p);
    case 124: {
        Reader r{p, 1};
        const uint32_t v = r.u8();
        r.u16();
        const uint32_t hw = r.u32(), model = r.u32();
        return fmt("build id: version %u, hardware 0x%x, model %u", v, hw, model);
    }
    case 125:
        return ext_msg_config(p);
    case kSubsys:
    case kSubsysV2:
        // subsystem reads p[0] directly and expects the 4-byte header; anything shorter is shown
        // as plain hex.
        if (p.size() >= 4) return subsystem(p);
        break;
    default:
        break;
    }
    return "response: " + hex(p.data(), p.size());
}

}  // namespace diag_client
