// The first compression layer's codec over buffers the caller owns, for
// fenwafota and the tests: words coded against three 2048-word tables, a
// high block per 64-byte line, a low block per pair of lines with its
// overflow chunk in the low overflow area.
#pragma once

#include <stdint.h>

namespace blv_fota::fenwa1 {

enum Error : int {
    kOk = 0,
    kBadLine = 1,        // a line's codes do not give 16 words
    kBadOverflow = 2,    // a raw high block's table index past the table
    kBadPointer = 3,     // an overflow pointer outside the area
    kTableFull = 4,      // more raw high blocks than the table holds
    kAreaFull = 5,       // the overflow chunks do not fit the low overflow area
};

constexpr uint32_t kLine = 64;
constexpr uint32_t kPair = 128;
constexpr uint32_t kTableWords = 2048;
constexpr uint32_t kDictBytes = 3 * kTableWords * 4;
constexpr uint32_t kNoPointer = 0xffffff;
constexpr uint32_t kHighLimit = 493;     // the high part ends below this bit
constexpr uint32_t kRawHighBits = 494;   // a high code this long is stored raw
constexpr uint32_t kMaxHighWords = 4096; // 12-bit table index

// The squeezed bit positions of table j, ascending.
struct Squeeze {
    uint32_t count;
    uint8_t pos[15];
};
extern const Squeeze kSqueeze[3];

// The low overflow area (region 1 then region 2) as the decoder sees it.
struct Area {
    const uint8_t *bytes;
    uint32_t len;
    uint32_t units64;    // 64-byte units of region 1
};

// One line into its 64-byte high block.
int decode_high(const uint8_t line[64], const uint8_t *dict, const uint8_t *high_words, uint32_t high_words_len,
                uint8_t out[64]);
// One pair's 64-byte low block.
int decode_low(const uint8_t pair[128], const uint8_t *dict, const Area &area, uint8_t out[64]);

// Up to 544 bits, least-significant first.
struct Bits {
    uint8_t b[72] = {};
    uint32_t n = 0;
    void put(uint32_t v, uint32_t count);
    uint32_t get(uint32_t at, uint32_t count) const;
};

// A free piece of a 32-byte overflow unit, in its size's list.
struct Piece {
    uint32_t pos, size, next;
};

// The encoder: pairs added in order, then the overflow area laid out.
class Encoder {
public:
    static constexpr uint64_t kSearchBytes = uint64_t(3) * kTableWords * 8;
    // Scratch bytes for the given number of pairs.
    static uint64_t scratch_bytes(uint32_t pairs) { return kSearchBytes + uint64_t(pairs) * (65 + sizeof(Piece)); }
    // dict: the three tables; scratch: scratch_bytes(pairs), zeroed;
    // high_words: the high overflow word table (cap words).
    Encoder(const uint8_t *dict, uint8_t *scratch, uint32_t pairs, uint8_t *high_words, uint32_t high_cap);
    // The word's code appended to b: its length.
    uint32_t code_word(uint32_t w, Bits *b) const;
    // Pair k (in order) from 128 high and 64 low bytes into out (128 bytes).
    int add_pair(const uint8_t high[128], const uint8_t low[64], uint8_t out[128]);
    // The overflow chunks into area (cap bytes, zeroed), their pointers into
    // the pairs of section; region 1's length and the area used.
    int finish(uint8_t *section, uint8_t *area, uint32_t cap, uint32_t *region1, uint32_t *used);
    uint32_t high_words() const { return high_used_; }

private:
    struct Entry {
        uint32_t value, index;
    };
    int encode_high(const uint8_t block[64], uint8_t line[64], uint32_t *bits);
    const uint8_t *dict_;
    Entry *search_;
    uint8_t *chunks_, *chunk_len_;
    Piece *pieces_;
    uint32_t pairs_, added_ = 0;
    uint8_t *high_table_;
    uint32_t high_cap_, high_used_ = 0;
};

}  // namespace blv_fota::fenwa1
