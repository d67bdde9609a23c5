// The first compression layer: words coded against three dictionaries,
// high blocks from the bottom of each 64-byte line, low blocks from the top
// ends of a pair of lines and an overflow chunk.
#include "blv_fenwa_codec.h"

#include <string.h>

#include <algorithm>

namespace blv_fota::fenwa1 {

// Indexed by the 2-bit mode: how many bit positions are left out of the dictionary word, and
// which. Positions must ascend, because squeeze() walks them once and unsqueeze() puts them back
// lowest first. The counts make codes of 15, 22 and 28 bits.
const Squeeze kSqueeze[3] = {
    {2, {1, 15}},
    {9, {1, 2, 4, 5, 6, 7, 8, 9, 16}},
    {15, {0, 1, 2, 4, 5, 7, 8, 9, 10, 15, 16, 17, 18, 19, 20}},
};

namespace {

uint32_t word_at(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_word(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool bit(const uint8_t *p, uint32_t i) { return (p[i / 8] >> (i % 8)) & 1u; }
void set_bit(uint8_t *p, uint32_t i, bool v) {
    if (v)
        p[i / 8] |= uint8_t(1u << (i % 8));
    else
        p[i / 8] &= uint8_t(~(1u << (i % 8)));
}

// The low part is read from bit 511 down: position r of it is line bit
// 511 - r.
uint32_t top_get(const uint8_t *line, uint32_t r, uint32_t count) {
    // The value's lowest bit sits at the highest line bit: a 5-bit field at r = 0 covers line bits
    // 511 down to 507.
    uint32_t v = 0;
    for (uint32_t i = 0; i < count; ++i) v |= uint32_t(bit(line, 511 - r - i)) << i;
    return v;
}
// Writes zeros as well as ones, so a field can be overwritten later, as finish() does with the
// pointers.
void top_put(uint8_t *line, uint32_t r, uint32_t v, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) set_bit(line, 511 - r - i, (v >> i) & 1u);
}

uint32_t dict_word(const uint8_t *dict, uint32_t table, uint32_t index) {
    return word_at(dict + 4 * (size_t(table) * kTableWords + index));
}

// Splits w into the bits looked up in the dictionary, closed up to the low end, and the residual
// sent as is. With table 0 (positions 1 and 15), 0x8003 gives 1 with residual 3.
uint32_t squeeze(uint32_t w, const Squeeze &s, uint32_t *residual) {
    uint32_t out = 0, n = 0, r = 0, k = 0;
    for (uint32_t i = 0; i < 32; ++i) {
        const uint32_t b = (w >> i) & 1u;
        if (k < s.count && s.pos[k] == i)
            r |= b << k++;
        else
            out |= b << n++;
    }
    *residual = r;
    return out;
}

// Opens a gap at each position in turn and drops the residual bit in. For 1 with residual 3, the
// gap at 1 gives 3 and the gap at 15 gives 0x8003. The work is done in 64 bits because the shifts
// can push bits past 31.
uint32_t unsqueeze(uint32_t e, const Squeeze &s, uint32_t residual) {
    uint64_t v = e;
    for (uint32_t k = 0; k < s.count; ++k) {
        const uint32_t p = s.pos[k];
        const uint64_t low = v & ((uint64_t(1) << p) - 1);
        v = low | uint64_t((residual >> k) & 1u) << p | (v >> p) << (p + 1);
    }
    return uint32_t(v);
}

// Sixteen word codes from bits [at, limit) of b: the position after them,
// or 0 when they run past the limit.
uint32_t decode_words(const Bits &b, uint32_t at, uint32_t limit, const uint8_t *dict, uint8_t out[64]) {
    for (int i = 0; i < 16; ++i) {
        // A zero return cannot be mistaken for a position, since sixteen codes take at least 240
        // bits.
        if (at + 2 > limit) return 0;
        const uint32_t mode = b.get(at, 2);
        at += 2;
        uint32_t w;
        if (mode == 3) {
            if (at + 32 > limit) return 0;
            w = b.get(at, 32);
            at += 32;
        } else {
            const Squeeze &s = kSqueeze[mode];
            if (at + 11 + s.count > limit) return 0;
            const uint32_t index = b.get(at, 11);
            const uint32_t residual = b.get(at + 11, s.count);
            at += 11 + s.count;
            w = unsqueeze(dict_word(dict, mode, index), s, residual);
        }
        put_word(out + 4 * i, w);
    }
    return at;
}

// An overflow chunk's length is not stored, so it is read to the end of its unit: 64 bytes for the
// first units64 units, 32 bytes after them. No chunk may therefore cross its unit.
uint32_t chunk_end(const Area &a, uint32_t j) {
    return j / 64 < a.units64 ? (j / 64 + 1) * 64 : (j / 32 + 1) * 32;
}

}  // namespace

// Bits beyond the buffer are dropped and n stops at the capacity, so a full buffer may hold a
// truncated code.
void Bits::put(uint32_t v, uint32_t count) {
    for (uint32_t i = 0; i < count && n < sizeof b * 8; ++i, ++n) set_bit(b, n, (v >> i) & 1u);
}

uint32_t Bits::get(uint32_t at, uint32_t count) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < count && at + i < sizeof b * 8; ++i) v |= uint32_t(bit(b, at + i)) << i;
    return v;
}

// Bit 0 chooses the form: clear for a code starting at bit 1, set for a raw block. A raw block has
// a 12-bit index in bits 1 to 12, its first 60 bytes from bit 13, and its last 4 bytes in the
// high_words table.
int decode_high(const uint8_t line[64], const uint8_t *dict, const uint8_t *high_words, uint32_t high_words_len,
                uint8_t out[64]) {
    if (!bit(line, 0)) {
        Bits b;
        memcpy(b.b, line, 64);
        return decode_words(b, 1, kHighLimit, dict, out) != 0 ? kOk : kBadLine;
    }
    Bits b;
    memcpy(b.b, line, 64);
    const uint32_t index = b.get(1, 12);
    if (uint64_t(index) * 4 + 4 > high_words_len) return kBadOverflow;
    for (uint32_t i = 0; i < 480; ++i) set_bit(out, i, bit(line, 13 + i));
    memcpy(out + 60, high_words + 4 * size_t(index), 4);
    return kOk;
}

// Joins one code from the top parts of both lines and then the overflow chunk. Each top part has a
// 5-bit size, 12 bits of the 24-bit pointer (the low half in the first line) and then code bits.
int decode_low(const uint8_t pair[128], const uint8_t *dict, const Area &area, uint8_t out[64]) {
    Bits b;
    uint32_t sizes[2], pointer = 0;
    for (uint32_t l = 0; l < 2; ++l) {
        const uint8_t *line = pair + kLine * l;
        sizes[l] = top_get(line, 0, 5);
        pointer |= top_get(line, 5, 12) << (12 * l);
        // The size field is the part's length in bytes less one; 1 would mean 16 bits, too short
        // for the 17 bits of size and pointer. Zero means the line carries no code.
        if (sizes[l] == 1) return kBadLine;
        if (sizes[l] == 0) continue;
        const uint32_t n = (sizes[l] + 1) * 8 - 17;
        for (uint32_t i = 0; i < n; ++i) b.put(bit(line, 511 - 17 - i), 1);
    }
    const bool raw = sizes[0] == 0 && sizes[1] == 0;
    uint32_t chunk = 0, end = 0;
    if (pointer != kNoPointer) {
        chunk = pointer;
        end = chunk_end(area, chunk);
        if (chunk >= area.len || end > area.len) return kBadPointer;
    }
    if (raw) {
        // Two empty top parts mean the block is stored raw, so it needs a pointer with a full 64
        // bytes up to the end of its unit.
        if (pointer == kNoPointer || end - chunk < 64) return kBadPointer;
        memcpy(out, area.bytes + chunk, 64);
        return kOk;
    }
    if (pointer != kNoPointer)
        for (uint32_t i = chunk * 8; i < end * 8 && b.n < 512; ++i) b.put(bit(area.bytes, i), 1);
    return decode_words(b, 0, b.n, dict, out) != 0 ? kOk : kBadLine;
}

// The scratch block holds, in order, the sorted entries, one Piece per pair, 64 chunk bytes per
// pair and one length byte per pair. It must be aligned for Entry and Piece and outlive the
// encoder.
Encoder::Encoder(const uint8_t *dict, uint8_t *scratch, uint32_t pairs, uint8_t *high_words, uint32_t high_cap)
    : dict_(dict),
      search_(reinterpret_cast<Entry *>(scratch)),
      chunks_(scratch + kSearchBytes + uint64_t(pairs) * sizeof(Piece)),
      chunk_len_(chunks_ + uint64_t(pairs) * 64),
      pieces_(reinterpret_cast<Piece *>(scratch + kSearchBytes)),
      pairs_(pairs),
      high_table_(high_words),
      high_cap_(std::min(high_cap, kMaxHighWords)) {
    // Each table's entries sorted by value; a value that stands at index
    // 2046 or 2047 and also earlier is found under that index (2047 when it
    // stands at both).
    for (uint32_t t = 0; t < 3; ++t) {
        Entry *e = search_ + size_t(t) * kTableWords;
        for (uint32_t i = 0; i < kTableWords; ++i) e[i] = {dict_word(dict_, t, i), i};
        std::sort(e, e + kTableWords,
                  [](const Entry &a, const Entry &b) { return a.value != b.value ? a.value < b.value : a.index < b.index; });
        for (uint32_t i = 0; i < kTableWords;) {
            uint32_t j = i, late = 0;
            for (; j < kTableWords && e[j].value == e[i].value; ++j) late = std::max(late, e[j].index);
            // Every copy of the value gets the late index, since the lookup stops at the first
            // one. A value at 5 and 2046 is coded as 2046; one at 5 and 9 stays 5.
            if (late >= kTableWords - 2)
                for (uint32_t k = i; k < j; ++k) e[k].index = late;
            i = j;
        }
    }
}

// Tables are tried from the shortest code to the longest, so the first hit is the cheapest; a word
// in none of them costs 34 bits.
uint32_t Encoder::code_word(uint32_t w, Bits *b) const {
    for (uint32_t t = 0; t < 3; ++t) {
        uint32_t residual = 0;
        const uint32_t v = squeeze(w, kSqueeze[t], &residual);
        const Entry *e = search_ + size_t(t) * kTableWords;
        const Entry *hit =
            std::lower_bound(e, e + kTableWords, v, [](const Entry &x, uint32_t value) { return x.value < value; });
        if (hit != e + kTableWords && hit->value == v) {
            b->put(t, 2);
            b->put(hit->index, 11);
            b->put(residual, kSqueeze[t].count);
            return 13 + kSqueeze[t].count;
        }
    }
    b->put(3, 2);
    b->put(w, 32);
    return 34;
}

// The line must arrive zeroed, as the flag of a coded block is left at 0 and not written. Sets
// *bits to the space used from the bottom, which add_pair() needs to place the low part.
int Encoder::encode_high(const uint8_t block[64], uint8_t line[64], uint32_t *bits) {
    Bits code;
    for (int i = 0; i < 16; ++i) code_word(word_at(block + 4 * i), &code);
    if (code.n < kRawHighBits) {
        // flag 0, then the code
        for (uint32_t i = 0; i < code.n; ++i) set_bit(line, 1 + i, bit(code.b, i));
        *bits = 1 + code.n;
        return kOk;
    }
    // Each raw block uses up one entry of the shared table for its last word; blocks are not
    // checked for an equal entry.
    if (high_used_ >= high_cap_) return kTableFull;
    set_bit(line, 0, true);
    for (uint32_t i = 0; i < 12; ++i) set_bit(line, 1 + i, (high_used_ >> i) & 1u);
    for (uint32_t i = 0; i < 480; ++i) set_bit(line, 13 + i, bit(block, i));
    memcpy(high_table_ + 4 * size_t(high_used_), block + 60, 4);
    ++high_used_;
    *bits = kHighLimit;
    return kOk;
}

// Pairs are numbered in the order added, and the chunk and its length are kept under that number
// until finish() gives them a place.
int Encoder::add_pair(const uint8_t high[128], const uint8_t low[64], uint8_t out[128]) {
    if (added_ >= pairs_) return kAreaFull;
    memset(out, 0, kPair);
    uint32_t room[2];
    for (uint32_t l = 0; l < 2; ++l) {
        uint32_t h = 0;
        const int err = encode_high(high + kLine * l, out + kLine * l, &h);
        if (err != kOk) return err;
        // The space left is cut to whole bytes and to 256 bits, the most a 5-bit size can state. A
        // high code of 300 bits rounds to 304 and leaves 208 bits: size field 25 and 191 code
        // bits.
        room[l] = std::min(256u, 512 - (h + 7) / 8 * 8);
    }
    Bits code;
    for (int i = 0; i < 16; ++i) code_word(word_at(low + 4 * i), &code);
    uint8_t *chunk = chunks_ + size_t(added_) * 64;
    // The block is also stored raw when the first line has no room, whatever the second has. A
    // coded block thus has a non-zero size in the first line, which keeps it distinct from a raw
    // one.
    const bool raw = code.n >= 512 || room[0] < 17;
    uint32_t at = 0;
    for (uint32_t l = 0; l < 2; ++l) {
        uint8_t *line = out + kLine * l;
        // Both halves start as "no pointer", which stands if the code fits in the lines; finish()
        // overwrites them for pairs that have a chunk.
        top_put(line, 5, kNoPointer >> (12 * l), 12);
        if (raw || room[l] < 17) continue;
        top_put(line, 0, room[l] / 8 - 1, 5);
        for (uint32_t i = 0; i < room[l] - 17 && at < code.n; ++i, ++at) set_bit(line, 511 - 17 - i, bit(code.b, at));
    }
    if (raw) {
        memcpy(chunk, low, 64);
        chunk_len_[added_] = 64;
    } else {
        // Whatever the two lines could not hold goes to the chunk, rounded up to bytes; a length
        // of 0 means no chunk.
        const uint32_t rest = code.n - std::min(at, code.n);
        for (uint32_t i = 0; i < rest; ++i) set_bit(chunk, i, bit(code.b, at + i));
        chunk_len_[added_] = uint8_t((rest + 7) / 8);
    }
    ++added_;
    return kOk;
}

// Places the chunks and patches their pointers into section, which must hold the add_pair()
// outputs back to back in the order added. Gaps between chunks in area are left as they were.
int Encoder::finish(uint8_t *section, uint8_t *area, uint32_t cap, uint32_t *region1, uint32_t *used) {
    // Free pieces of 32-byte units, one list per size (1 to 31), oldest first.
    uint32_t head[32], tail[32];
    constexpr uint32_t kNone = UINT32_MAX;
    std::fill(head, head + 32, kNone);
    std::fill(tail, tail + 32, kNone);
    uint32_t count = 0;
    auto file = [&](uint32_t p) {
        const uint32_t s = pieces_[p].size;
        pieces_[p].next = kNone;
        if (tail[s] == kNone)
            head[s] = p;
        else
            pieces_[tail[s]].next = p;
        tail[s] = p;
    };
    // A piece must leave its list before its size changes, because the size is what selects the
    // list.
    auto unfile = [&](uint32_t s) {
        const uint32_t p = head[s];
        head[s] = pieces_[p].next;
        if (head[s] == kNone) tail[s] = kNone;
        return p;
    };
    uint64_t top = 0;
    uint32_t r1 = 0;
    // Largest first; equal sizes in pair order.
    for (uint32_t len = 64; len > 0; --len) {
        // Lengths run down from 64, so all chunks over 32 bytes are placed before any shorter one
        // and the 64-byte units form one run at the start. Chunks of 40, 20 and 10 bytes go to 0,
        // 64 and 84, with region1 at 64 and used at 96.
        for (uint32_t k = 0; k < added_; ++k) {
            if (chunk_len_[k] != len) continue;
            uint64_t pos;
            if (len > 32) {
                pos = (top + 63) / 64 * 64;
                top = pos + len;
                r1 = uint32_t(std::min<uint64_t>((top + 63) / 64 * 64, UINT32_MAX));
            } else {
                uint32_t best = kNone;
                // Longer chunks cannot fit a free piece: at this point the pieces come from chunks
                // at least as long and are under 16 bytes. Among the lists with enough room, the
                // one whose head lies lowest is used.
                if (len <= 16)
                    for (uint32_t s = len; s < 32; ++s)
                        if (head[s] != kNone && (best == kNone || pieces_[head[s]].pos < pieces_[head[best]].pos))
                            best = s;
                if (best != kNone) {
                    const uint32_t p = unfile(best);
                    pos = pieces_[p].pos;
                    pieces_[p].pos += len;
                    pieces_[p].size -= len;
                    if (pieces_[p].size > 0) file(p);
                } else {
                    pos = (top + 31) / 32 * 32;
                    top = pos + len;
                    // The rest of the 32-byte unit becomes a free piece, so a later chunk put
                    // there still ends inside the unit.
                    if (len < 32 && count < pairs_) {
                        pieces_[count] = {uint32_t(pos + len), 32 - len, kNone};
                        file(count++);
                    }
                }
            }
            // Checked before the copy, so nothing is written past cap, and a position can never
            // equal the "no pointer" value.
            if (pos + len > cap || pos >= kNoPointer) return kAreaFull;
            for (uint32_t i = 0; i < len; ++i) area[pos + i] = chunks_[size_t(k) * 64 + i];
            for (uint32_t l = 0; l < 2; ++l)
                top_put(section + size_t(k) * kPair + kLine * l, 5, uint32_t(pos) >> (12 * l), 12);
        }
    }
    *region1 = r1;
    *used = uint32_t((top + 31) / 32 * 32);
    // Rounding up to the whole last unit can pass cap even when every chunk fitted.
    if (*used > cap) return kAreaFull;
    return kOk;
}

}  // namespace blv_fota::fenwa1
