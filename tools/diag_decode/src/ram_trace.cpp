// Dumps of the F3 RAM trace. The ring keeps no positions of its own: the
// records follow each other byte after byte around it, so the order is
// found from the records themselves. The newest record ends where the
// writer stopped; what follows it is either never-written memory or the
// remains of a record it overwrote. The oldest whole record is therefore
// the one no record leads to, and following lengths from it reaches the
// newest.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "diag_decode.h"

namespace diag_decode {
namespace ram_trace {
namespace {

constexpr uint16_t kAlwaysSet = 1u << 13;
constexpr uint16_t kNeverSet = 0xC000;
constexpr uint32_t kMaxKind = 2;

struct Ring {
    const uint8_t *p;
    uint8_t at(size_t i) const { return p[i % kRingSize]; }
    uint32_t word(size_t i) const {
        return uint32_t(at(i)) | uint32_t(at(i + 1)) << 8 | uint32_t(at(i + 2)) << 16 |
               uint32_t(at(i + 3)) << 24;
    }
    uint16_t half(size_t i) const { return uint16_t(at(i) | at(i + 1) << 8); }
};

// The record's length when a valid record starts at offset, else 0.
uint32_t record_length(const Ring &ring, size_t offset) {
    if (ring.word(offset) != kMagic) return 0;
    const uint16_t c = ring.half(offset + 4);
    if (!(c & kAlwaysSet) || (c & kNeverSet) || ((c >> 4) & 0xF) > kMaxKind) return 0;
    const bool with_args = c & 1u;
    const uint32_t w = (c >> 2) & 3u;
    const uint32_t n = (c >> 8) & 0x1Fu;
    if (!with_args && (n != 0 || w != 3)) return 0;
    return 10 + ((c & 2u) ? 6 : 0) + n * (4 - w);
}

Record read_record(const Ring &ring, size_t offset) {
    Record r;
    r.offset = uint32_t(offset);
    r.control = ring.half(offset + 4);
    r.token = ring.word(offset + 6);
    r.kind = (r.control >> 4) & 0xFu;
    size_t at = offset + 10;
    if (r.control & 2u) {
        r.has_time = true;
        const uint64_t low = ring.half(at);
        const uint64_t high = ring.word(at + 2);
        r.timestamp = (low << 16) | (high << 32);
        at += 6;
    }
    if (r.control & 1u) {
        const uint32_t s = 4 - ((r.control >> 2) & 3u);
        const uint32_t n = (r.control >> 8) & 0x1Fu;
        for (uint32_t i = 0; i < n; ++i, at += s) {
            uint32_t v = 0;
            for (uint32_t b = 0; b < s; ++b) v |= uint32_t(ring.at(at + b)) << (8 * b);
            r.args.push_back(v);
        }
    }
    return r;
}

std::string hex_args(const std::vector<uint32_t> &args) {
    std::string s;
    char b[16];
    for (uint32_t v : args) {
        std::snprintf(b, sizeof b, " 0x%08" PRIx32, v);
        s += b;
    }
    return s;
}

}  // namespace

bool parse(const uint8_t *data, size_t n, Dump *out, std::string *error) {
    if (n != kRingSize + kHeaderSize) {
        *error = "a RAM trace dump is " + std::to_string(kRingSize + kHeaderSize) +
                 " bytes (ring and header), not " + std::to_string(n);
        return false;
    }
    *out = Dump{};
    const uint8_t *h = data + kRingSize;
    out->header_address = uint32_t(h[8]) | uint32_t(h[9]) << 8 | uint32_t(h[10]) << 16 |
                          uint32_t(h[11]) << 24;
    out->version.assign(reinterpret_cast<const char *>(h + 12), strnlen(reinterpret_cast<const char *>(h + 12), 40));

    const Ring ring{data};
    std::vector<uint32_t> length(kRingSize, 0);
    std::set<size_t> starts, led_to;
    for (size_t o = 0; o < kRingSize; ++o)
        if ((length[o] = record_length(ring, o)) != 0) starts.insert(o);
    for (size_t o : starts) {
        const size_t next = (o + length[o]) % kRingSize;
        if (starts.count(next)) led_to.insert(next);
    }
    // The longest run of records from one that nothing leads to; a run
    // never covers more than the ring.
    auto run_from = [&](size_t first) {
        std::vector<size_t> run;
        size_t at = first, bytes = 0;
        while (starts.count(at) && bytes + length[at] <= kRingSize) {
            run.push_back(at);
            bytes += length[at];
            at = (at + length[at]) % kRingSize;
            if (at == first) break;
        }
        return run;
    };
    std::vector<size_t> best;
    for (size_t o : starts) {
        if (led_to.count(o)) continue;
        std::vector<size_t> run = run_from(o);
        if (run.size() > best.size()) best = std::move(run);
    }
    if (best.empty() && !starts.empty()) {
        // Every record is led to: the newest ended exactly where an old one
        // began. With time stamps the oldest is the earliest; else the
        // writer is taken to have started at the ring's beginning.
        size_t first = *starts.begin();
        uint64_t earliest = UINT64_MAX;
        for (size_t o : starts) {
            const Record r = read_record(ring, o);
            if (r.has_time && r.timestamp < earliest) {
                earliest = r.timestamp;
                first = o;
            }
        }
        best = run_from(first);
        out->wrapped = true;
    }
    for (size_t o : best) out->records.push_back(read_record(ring, o));
    if (!best.empty() && best.front() != 0) out->wrapped = true;
    return true;
}

std::string format(const Record &r, const Image *image) {
    Message m;
    m.timestamp = r.timestamp;
    Descriptor d;
    if (image && image->descriptor(r.token, r.kind, &d)) {
        m.line = d.line;
        m.ss_id = d.ss_id;
        m.level = d.level;
        m.file = d.file;
        if (d.hashed && d.format.empty()) {
            char b[32];
            std::snprintf(b, sizeof b, "<hash 0x%08" PRIx32 ">", d.hash);
            m.text = b + hex_args(r.args);
        } else {
            m.text = format_words(d.format, r.args.data(), r.args.size());
        }
    } else {
        char b[40];
        std::snprintf(b, sizeof b, "<descriptor 0x%08" PRIx32 ">", r.token);
        m.text = b + hex_args(r.args);
    }
    std::string line = format_line(m);
    // The time column becomes "-" (appended: GCC 12 at -O3 takes a text put
    // in front of a temporary string for an overlapping copy).
    if (!r.has_time) {
        std::string untimed = "-";
        untimed += line.substr(line.find(' '));
        line = std::move(untimed);
    }
    return line;
}

}  // namespace ram_trace
}  // namespace diag_decode
