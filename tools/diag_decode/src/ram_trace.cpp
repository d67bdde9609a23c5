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
#include <algorithm>
#include <vector>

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
    // Every offset where a valid record starts, in order, and its length;
    // next[i]: the index of the record that record i leads to (kNone where
    // it leads to no record).
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<size_t> starts;
    std::vector<uint32_t> length;
    // A record starts with the magic word: only offsets holding its first
    // byte are looked at.
    constexpr uint8_t kMagicFirst = uint8_t(kMagic & 0xFF);
    for (size_t o = 0; o < kRingSize; ++o) {
        const void *hit = std::memchr(data + o, kMagicFirst, kRingSize - o);
        if (hit == nullptr) break;
        o = size_t(static_cast<const uint8_t *>(hit) - data);
        if (const uint32_t l = record_length(ring, o)) {
            starts.push_back(o);
            length.push_back(l);
        }
    }
    const size_t count = starts.size();
    std::vector<uint32_t> next(count);
    std::vector<bool> led_to(count, false);
    for (size_t i = 0; i < count; ++i) {
        const size_t to = (starts[i] + length[i]) % kRingSize;
        const auto at = std::lower_bound(starts.begin(), starts.end(), to);
        next[i] = at != starts.end() && *at == to ? uint32_t(at - starts.begin()) : kNone;
        if (next[i] != kNone) led_to[next[i]] = true;
    }
    // The run from a record: records followed while they fit in the ring
    // (a run never covers more than the ring). Runs from different first
    // records share their tails, so walking each would be quadratic: its
    // size is found by jumps of 2^j records, each with the bytes it covers
    // (the shortest record is 10 bytes, so a run has fewer than 2^13).
    constexpr int kLevels = 13;
    std::vector<uint32_t> jump[kLevels], bytes[kLevels];
    jump[0] = next;
    bytes[0] = length;
    for (int j = 1; j < kLevels; ++j) {
        jump[j].assign(count, kNone);
        bytes[j].assign(count, 0);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t mid = jump[j - 1][i];
            bytes[j][i] = bytes[j - 1][i];
            if (mid == kNone) continue;
            // Capped: past the ring is as good as any larger count.
            bytes[j][i] = uint32_t(std::min<uint64_t>(uint64_t(bytes[j][i]) + bytes[j - 1][mid], kRingSize + 1));
            jump[j][i] = jump[j - 1][mid];
        }
    }
    auto run_size = [&](uint32_t first) {
        size_t size = 0;
        uint32_t at = first;
        uint64_t covered = 0;
        for (int j = kLevels - 1; j >= 0 && at != kNone; --j) {
            // A jump is taken when a record follows its 2^j and they keep
            // within the ring; else the smaller jumps decide.
            const uint32_t to = jump[j][at];
            if (to == kNone || covered + bytes[j][at] > kRingSize) continue;
            covered += bytes[j][at];
            size += size_t(1) << j;
            at = to;
        }
        // The last record (where the chain ends or the next jump would pass
        // the ring).
        if (at != kNone && covered + length[at] <= kRingSize) ++size;
        return size;
    };
    auto run_from = [&](uint32_t first) {
        std::vector<size_t> run;
        uint32_t at = first;
        for (size_t n = run_size(first); n != 0; --n, at = next[at]) run.push_back(starts[at]);
        return run;
    };
    // The longest run of records from one that nothing leads to.
    size_t best_size = 0;
    uint32_t best_first = kNone;
    for (uint32_t i = 0; i < count; ++i) {
        if (led_to[i]) continue;
        const size_t n = run_size(i);
        if (n > best_size) {
            best_size = n;
            best_first = i;
        }
    }
    std::vector<size_t> best;
    if (best_first != kNone) best = run_from(best_first);
    if (best.empty() && count != 0) {
        // Every record is led to: the newest ended exactly where an old one
        // began. With time stamps the oldest is the earliest; else the
        // writer is taken to have started at the ring's beginning.
        uint32_t first = 0;
        uint64_t earliest = UINT64_MAX;
        for (uint32_t i = 0; i < count; ++i) {
            const Record r = read_record(ring, starts[i]);
            if (r.has_time && r.timestamp < earliest) {
                earliest = r.timestamp;
                first = i;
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
