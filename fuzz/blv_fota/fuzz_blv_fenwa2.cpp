// Arbitrary second-layer regions: the input is split into a block index and
// a data area and every block decoded. No read outside either, no write
// outside the output; a block that decodes is never all zeros.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "blv_fenwa.h"
#include "blv_fenwa2_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace blv_fota::fenwa2;
    if (size < 20 || size > (1u << 16)) return 0;
    uint32_t seed[4];
    memcpy(seed, data, sizeof seed);
    const uint32_t blocks = data[16] % 32;
    data += 17, size -= 17;
    const size_t index_len = std::min<size_t>(size, blocks * kEntry);
    std::vector<uint8_t> index(data, data + index_len);
    std::vector<uint8_t> area(data + index_len, data + size);
    std::vector<uint8_t> out(size_t(blocks) * kBlock + 1, 0xA5);
    decode_blocks(seed, area.data(), uint32_t(area.size()), index.data(), uint32_t(index.size()), 0, blocks,
                  out.data());
    if (out.back() != 0xA5) abort();
    // One block straight from the input, each slot size.
    for (uint32_t n : {16u, 32u, 48u, 64u}) {
        if (area.size() < n) break;
        uint8_t block[64];
        if (fenwa2_block_decode(area.data(), n, seed, block) == 0) {
            bool zero = true;
            for (uint8_t b : block) zero = zero && b == 0;
            if (zero) abort();
            // What decodes encodes again to a code that decodes the same.
            uint8_t code[64], back[64];
            uint32_t sz = 0;
            fenwa2_block_encode(block, seed, code, &sz);
            if (sz == 0 || fenwa2_block_decode(code, sz, seed, back) != 0 || memcmp(back, block, 64) != 0) abort();
        }
    }
    return 0;
}
