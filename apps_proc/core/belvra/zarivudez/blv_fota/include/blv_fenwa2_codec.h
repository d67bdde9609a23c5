// The second compression layer's region codec over buffers the caller
// owns, for fenwa2fota and the tests.
#pragma once

#include <stdint.h>

namespace blv_fota::fenwa2 {

// Error codes of the layer.
enum Error : int {
    kOk = 0,
    kNoSeed = 1,
    kNoBuffer = 2,
    kNoSize = 4,
    kCrossesLine = 5,
    kOutsideArea = 6,
    kBadBlock = 7,
    kNoSlot = 8,
    kListFull = 9,
    kBlockRange = 10,
};

constexpr uint32_t kBlock = 64;
constexpr uint32_t kEntry = 3;
constexpr uint32_t kZeroBlock = 0xffffff;
constexpr uint32_t kPerLine = 23;
constexpr uint32_t kTrailer = 64;

// fenwa2_codec: the codec is these parameters and the Encoder below.
struct Params {
    uint32_t seed[4];
    uint32_t slots[4];    // 16-, 32-, 48-, 64-byte slot counts
    uint32_t caps[4];     // free-list capacities
    uint32_t size;        // uncompressed bytes
};

// Bytes of the data area the slot counts need (a multiple of 4096).
uint64_t data_area_size(const Params &p);
// Bytes of the free lists (ceil(capacity / 23) lines each).
uint64_t lists_size(const Params &p);

// Blocks [first, first + count) of the region into out (count x 64 bytes).
int decode_blocks(const uint32_t seed[4], const uint8_t *data, uint32_t data_len, const uint8_t *index,
                  uint32_t index_len, uint32_t first, uint32_t count, uint8_t *out);

// The encoder: blocks fed in order, then finished into the buffers.
class Encoder {
public:
    // data (data_area_size bytes, zeroed), index (size / 64 x 3 bytes),
    // lists (lists_size bytes), trailer (64 bytes).
    Encoder(const Params &p, uint8_t *data, uint8_t *index, uint8_t *lists, uint8_t *trailer);
    int add(const uint8_t block[64]);
    int finish();

private:
    bool take(uint32_t cls, uint32_t *unit);
    uint32_t slot_unit(uint32_t cls, uint32_t nth) const;    // nth from the bottom
    Params p_;
    uint8_t *data_, *index_, *lists_, *trailer_;
    uint32_t taken_[4] = {};
    uint32_t blocks_ = 0;
};

}  // namespace blv_fota::fenwa2
