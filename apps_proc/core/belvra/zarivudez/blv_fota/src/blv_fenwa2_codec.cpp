// The second compression layer: 64-byte blocks coded against a four-word
// history, packed into slots of 16, 32, 48 or 64 bytes that never cross a
// 64-byte line, found through a 3-byte index entry per block.
#include "blv_fenwa2_codec.h"

#include <string.h>

#include <algorithm>

#include "blv_fenwa.h"

namespace blv_fota::fenwa2 {

namespace {

uint32_t word_at(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_word(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Bits least-significant first; writes stop at the limit (the caller checks
// the count).
class BitWriter {
public:
    BitWriter(uint8_t *out, uint32_t limit_bits) : out_(out), limit_(limit_bits) {}
    // Only sets bits and never clears them, so the output must be zeroed first. The position keeps
    // counting past the limit while the writes are dropped; that is how the encoder learns that a
    // code ran over.
    void put(uint32_t v, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i, ++pos_)
            if (pos_ < limit_ && i < 32 && ((v >> i) & 1u) != 0) out_[pos_ / 8] |= uint8_t(1u << (pos_ % 8));
    }
    void skip(uint32_t n) { pos_ += n; }
    uint32_t bits() const { return pos_; }

private:
    uint8_t *out_;
    uint32_t limit_;
    uint32_t pos_ = 0;
};

class BitReader {
public:
    BitReader(const uint8_t *in, uint32_t limit_bits) : in_(in), limit_(limit_bits) {}
    // A read that would pass the limit fails without moving the position or touching *v. Callers
    // ask for at most 32 bits, as the result is built in one word.
    bool get(uint32_t n, uint32_t *v) {
        if (pos_ + n > limit_) return false;
        uint32_t r = 0;
        for (uint32_t i = 0; i < n; ++i, ++pos_) r |= uint32_t((in_[pos_ / 8] >> (pos_ % 8)) & 1u) << i;
        *v = r;
        return true;
    }
    uint32_t bits() const { return pos_; }

private:
    const uint8_t *in_;
    uint32_t limit_;
    uint32_t pos_ = 0;
};

constexpr uint32_t kRawBits = 48 * 8;    // a code past 48 bytes is stored raw

uint32_t entry_at(const uint8_t *index, uint32_t block) {
    const uint8_t *e = index + size_t(block) * kEntry;
    return uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16;
}

}  // namespace

// Each 48-byte slot has a line to itself and leaves 16 bytes over, which take a 16-byte slot, so
// only the 16-byte slots beyond the 48-byte count add space. Slots {5, 2, 3, 1} give 2*16 + 4*64 +
// 2*32 = 352 bytes, rounded up to 4096.
uint64_t data_area_size(const Params &p) {
    const uint64_t c16 = p.slots[0], c32 = p.slots[1], c48 = p.slots[2], c64 = p.slots[3];
    const uint64_t bytes = (c16 > c48 ? c16 - c48 : 0) * 16 + (c48 + c64) * 64 + c32 * 32;
    return (bytes + 4095) / 4096 * 4096;
}

// Sized by the caps, not by the slots in use, with each class rounded up to whole lines; finish()
// steps through the lists by the same rounding.
uint64_t lists_size(const Params &p) {
    uint64_t n = 0;
    for (uint32_t cap : p.caps) n += (uint64_t(cap) + kPerLine - 1) / kPerLine * kBlock;
    return n;
}

// Output blocks are written as they are decoded, so on an error the blocks before the bad one are
// already in out.
int decode_blocks(const uint32_t seed[4], const uint8_t *data, uint32_t data_len, const uint8_t *index,
                  uint32_t index_len, uint32_t first, uint32_t count, uint8_t *out) {
    if (seed == nullptr) return kNoSeed;
    if (data == nullptr || index == nullptr || out == nullptr) return kNoBuffer;
    // The sum is taken in 64 bits so that a large first cannot wrap past the check.
    if (uint64_t(first) + count > index_len / kEntry) return kBlockRange;
    for (uint32_t b = 0; b < count; ++b) {
        uint8_t *dst = out + size_t(b) * kBlock;
        const uint32_t e = entry_at(index, first + b);
        if (e == kZeroBlock) {
            memset(dst, 0, kBlock);
            continue;
        }
        // The low 22 bits count 16-byte units and the top two give the size class. Entry 0x80000c
        // is unit 12, class 2: byte 192, 48 bytes.
        const uint64_t pos = uint64_t(e & 0x3fffff) * 16;
        const uint32_t size = ((e >> 22) + 1) * 16;
        const uint32_t in_line = uint32_t(pos % kBlock);
        // The remainder test alone would let a 48-byte slot start at byte 48 of a line, since 48 %
        // 48 is 0; the second test refuses it because 48 + 48 passes 64.
        if (in_line % size != 0 || in_line + size > kBlock) return kCrossesLine;
        if (pos + size > data_len) return kOutsideArea;
        // A slot that decodes to all zeros also fails here, because zero blocks have to be given
        // by their index entry.
        if (fenwa2_block_decode(data + pos, size, seed, dst) != 0) return kBadBlock;
    }
    return kOk;
}

Encoder::Encoder(const Params &p, uint8_t *data, uint8_t *index, uint8_t *lists, uint8_t *trailer)
    : p_(p), data_(data), index_(index), lists_(lists), trailer_(trailer) {}

// Maps slot n of a class to its 16-byte unit; the order is 64-byte lines, 48-byte lines, 32-byte
// slots, then leftover 16-byte slots. With slots {5, 2, 3, 1} the 64-byte slot is unit 0, the
// 48-byte ones 4, 8 and 12, the 32-byte ones 16 and 18, and the 16-byte ones 7, 11, 15, 20 and 21.
uint32_t Encoder::slot_unit(uint32_t cls, uint32_t n) const {
    const uint32_t c16 = p_.slots[0], c32 = p_.slots[1], c48 = p_.slots[2], c64 = p_.slots[3];
    switch (cls) {
    case 3: return 4 * n;
    case 2: return 4 * c64 + 4 * n;
    case 1: return 4 * (c48 + c64) + 2 * n;
    default:
        // The spare 16 bytes of the 48-byte lines first, then the trailing
        // area of 16-byte slots.
        if (n < std::min(c16, c48)) return 4 * c64 + 4 * n + 3;
        return 4 * (c48 + c64) + 2 * c32 + (n - c48);
    }
}

// Taking from the top keeps the free slots of a class numbered 0 up to the free count, which is
// what finish() relies on when it lists them.
bool Encoder::take(uint32_t cls, uint32_t *unit) {
    if (taken_[cls] >= p_.slots[cls]) return false;
    *unit = slot_unit(cls, p_.slots[cls] - 1 - taken_[cls]);    // the highest free one
    ++taken_[cls];
    return true;
}

// Blocks are added in index order, one entry each. A zero block takes no slot, and a failed call
// writes no entry and does not advance the block count.
int Encoder::add(const uint8_t block[64]) {
    if (data_ == nullptr || index_ == nullptr) return kNoBuffer;
    if (uint64_t(blocks_ + 1) * kBlock > p_.size) return kBlockRange;
    uint8_t code[64];
    uint32_t size = 0;
    fenwa2_block_encode(block, p_.seed, code, &size);
    uint32_t e = kZeroBlock;
    if (size != 0) {
        // A non-zero block comes back as 16, 32, 48 or 64 bytes, giving class 0 to 3.
        const uint32_t cls = size / 16 - 1;
        uint32_t unit = 0;
        if (!take(cls, &unit)) return kNoSlot;
        if (uint64_t(unit) * 16 + size > data_area_size(p_) || unit > 0x3fffff) return kOutsideArea;
        memcpy(data_ + size_t(unit) * 16, code, size);
        e = unit | cls << 22;
    }
    uint8_t *dst = index_ + size_t(blocks_) * kEntry;
    dst[0] = uint8_t(e), dst[1] = uint8_t(e >> 8), dst[2] = uint8_t(e >> 16);
    ++blocks_;
    return kOk;
}

// Call after the last add(): the lists and counts describe the slots still free at this moment.
int Encoder::finish() {
    if (lists_ == nullptr || trailer_ == nullptr) return kNoBuffer;
    uint8_t *list = lists_;
    memset(trailer_, 0, kTrailer);
    for (uint32_t cls = 0; cls < 4; ++cls) {
        const uint32_t lines = (p_.caps[cls] + kPerLine - 1) / kPerLine;
        memset(list, 0, size_t(lines) * kBlock);
        const uint32_t n = p_.slots[cls] - taken_[cls];
        // The list area was sized by the caps, so more free slots than the cap would write past
        // this class's lines.
        if (n > p_.caps[cls]) return kListFull;
        for (uint32_t j = 0; j < n; ++j) {
            BitWriter w(list + size_t(j / kPerLine) * kBlock, 512);
            // Entries do not straddle lines: each line starts afresh at bit 0 and holds kPerLine
            // of them, 22 bits wide like the unit field of an index entry.
            w.skip((j % kPerLine) * 22);
            w.put(slot_unit(cls, j), 22);
        }
        list += size_t(lines) * kBlock;
        put_word(trailer_ + 8 * cls, 72 + 16 * cls);
        // The count is split into entries in the last, partly filled line (low 6 bits) and full
        // lines (from bit 6).
        put_word(trailer_ + 8 * cls + 4, (n % kPerLine) | (n / kPerLine) << 6);
    }
    for (uint32_t k = 0; k < 4; ++k) {
        put_word(trailer_ + 32 + 8 * k, 256 + 4 * k);
        put_word(trailer_ + 32 + 8 * k + 4, p_.seed[k]);
    }
    return kOk;
}

}  // namespace blv_fota::fenwa2

// Returns 0 when decoded, 1 for a malformed code, 2 for bad arguments and 3 when the result is all
// zero. A size of 64 means a plain copy; smaller sizes hold sixteen codes that start with a 2-bit
// mode.
extern "C" int fenwa2_block_decode(const uint8_t *code, uint32_t size, const uint32_t seed[4], uint8_t out[64]) {
    using namespace blv_fota::fenwa2;
    if (code == nullptr || seed == nullptr || out == nullptr || size > 64 || size % 16 != 0) return 2;
    if (size == 64) {
        memcpy(out, code, 64);
    } else {
        // History and k must start and change exactly as in the encoder, otherwise later
        // references pick the wrong word.
        uint32_t hist[4] = {seed[0], seed[1], seed[2], seed[3]};
        uint32_t k = 3;
        BitReader r(code, size * 8);
        for (int i = 0; i < 16; ++i) {
            uint32_t mode = 0, m = 0, v = 0;
            if (!r.get(2, &mode)) return 1;
            if (mode == 0) {
                v = 0;
            } else if (mode == 1) {
                if (!r.get(2, &m)) return 1;
                v = hist[m];
            } else if (mode == 2) {
                uint32_t low = 0;
                if (!r.get(2, &m) || !r.get(10, &low)) return 1;
                v = (hist[m] & ~0x3ffu) | low;
                // A partial match replaces the word in its own place and leaves k alone; only a
                // literal moves k on to the next place.
                hist[m] = v;
            } else {
                if (!r.get(32, &v)) return 1;
                k = (k + 1) % 4;
                hist[k] = v;
            }
            put_word(out + 4 * i, v);
        }
        // The bits used, rounded up to words, may leave at most 16 bytes of the slot unused, so a
        // code kept in a much larger slot is refused.
        const uint32_t words = (r.bits() + 31) / 32;
        if (words * 4 + 16 < size || words * 4 > size) return 1;
    }
    for (int i = 0; i < 64; ++i)
        if (out[i] != 0) return 0;
    return 3;
}

// Costs per word are 2 bits for zero, 4 for a history match, 14 when the upper 22 bits match and
// 34 for a literal. Eleven literals and five zeros make 374 + 10 = 384 bits and just fit 48 bytes;
// twelve literals make 408 and force raw storage.
extern "C" void fenwa2_block_encode(const uint8_t in[64], const uint32_t seed[4], uint8_t out[64], uint32_t *size) {
    using namespace blv_fota::fenwa2;
    memset(out, 0, 64);
    bool zero = true;
    for (int i = 0; i < 64 && zero; ++i) zero = in[i] == 0;
    if (zero) {
        *size = 0;
        return;
    }
    uint32_t hist[4] = {seed[0], seed[1], seed[2], seed[3]};
    uint32_t k = 3;
    BitWriter w(out, kRawBits);
    for (int i = 0; i < 16 && w.bits() <= kRawBits; ++i) {
        const uint32_t v = word_at(in + 4 * i);
        if (v == 0) {
            w.put(0, 2);
            continue;
        }
        bool done = false;
        // Searches from the newest literal's place backwards and takes the first hit, so a partial
        // match in a newer place wins over an exact one further back.
        for (uint32_t d = 0; d < 4 && !done; ++d) {
            const uint32_t m = (k + 4 - d) % 4;
            if (hist[m] == v) {
                w.put(1, 2);
                w.put(m, 2);
                done = true;
            } else if ((hist[m] >> 10) == (v >> 10)) {
                w.put(2, 2);
                w.put(m, 2);
                w.put(v & 0x3ff, 10);
                hist[m] = v;
                done = true;
            }
        }
        if (!done) {
            w.put(3, 2);
            w.put(v, 32);
            k = (k + 1) % 4;
            hist[k] = v;
        }
    }
    if (w.bits() > kRawBits) {
        // Overwrites the whole buffer, including the cut-off code already written to it.
        memcpy(out, in, 64);
        *size = 64;
        return;
    }
    *size = (w.bits() + 127) / 128 * 16;
}
