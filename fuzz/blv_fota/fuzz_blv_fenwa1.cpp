// Arbitrary first-layer regions: the input is split into line pairs, a
// high overflow word table and a low overflow area (its region 1 length
// from the input too), and every line and pair decoded against fixed
// dictionaries. No read outside any of them, no write outside the output;
// what decodes encodes again into a pair that decodes the same.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "blv_fenwa_codec.h"

namespace {

using namespace blv_fota::fenwa1;

std::vector<uint8_t> &dict() {
    static std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(kDictBytes);
        uint32_t x = 12345;
        for (size_t i = 0; i < v.size(); i += 4) {
            x = x * 1103515245u + 12345u;
            const uint32_t w = (x >> 8) & 0x1ffff;    // small entries: every table is reachable
            memcpy(&v[i], &w, 4);
        }
        return v;
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || size > (1u << 16)) return 0;
    const uint32_t pairs = data[0] % 8 + 1, words_len = 4 * (data[1] % 16), units64 = data[2] % 8;
    data += 3, size -= 3;
    if (size < size_t(pairs) * kPair) return 0;
    const std::vector<uint8_t> section(data, data + size_t(pairs) * kPair);
    data += section.size(), size -= section.size();
    const size_t wl = std::min<size_t>(words_len, size);
    const std::vector<uint8_t> words(data, data + wl);
    const std::vector<uint8_t> area(data + wl, data + size);
    const Area a{area.data(), uint32_t(area.size()), units64};
    const uint8_t *d = dict().data();
    for (uint32_t k = 0; k < pairs; ++k) {
        std::vector<uint8_t> high(kPair + 1, 0xA5), low(kLine + 1, 0xA5);
        const int h0 = decode_high(&section[k * kPair], d, words.data(), uint32_t(words.size()), high.data());
        const int h1 = decode_high(&section[k * kPair + kLine], d, words.data(), uint32_t(words.size()), &high[kLine]);
        const int l = decode_low(&section[k * kPair], d, a, low.data());
        if (high.back() != 0xA5 || low.back() != 0xA5) abort();
        if (h0 != kOk || h1 != kOk || l != kOk) continue;
        // Encoded again, alone, and decoded: the same blocks.
        std::vector<uint8_t> scratch(Encoder::scratch_bytes(1)), table(8), pair(kPair), area2(kLine);
        Encoder e(d, scratch.data(), 1, table.data(), 2);
        uint32_t r1 = 0, used = 0;
        if (e.add_pair(high.data(), low.data(), pair.data()) != kOk ||
            e.finish(pair.data(), area2.data(), uint32_t(area2.size()), &r1, &used) != kOk)
            abort();
        uint8_t back[kPair];
        if (decode_high(pair.data(), d, table.data(), 8, back) != kOk ||
            decode_high(pair.data() + kLine, d, table.data(), 8, back + kLine) != kOk ||
            memcmp(back, high.data(), kPair) != 0)
            abort();
        if (decode_low(pair.data(), d, Area{area2.data(), used, r1 / 64}, back) != kOk ||
            memcmp(back, low.data(), kLine) != 0)
            abort();
    }
    return 0;
}
