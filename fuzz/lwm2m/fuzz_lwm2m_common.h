// What every LwM2M codec target shares: traps, and the system heap's use,
// which must be back where it was after each input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "coap_message.h"
#include "memheap.h"

namespace fuzz_lwm2m {

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

inline uint32_t heap_in_use() { return memheap_used_bytes(sys_memheap()); }

// The input split at sep into an option list (at most 16 segments of at
// most 255 bytes), each segment in a block of its own so that a read past
// one is caught.
class Segments {
public:
    Segments(const uint8_t *data, size_t size, uint8_t sep) {
        size_t start = 0;
        for (size_t i = 0; i <= size && segs_.size() < 16; i++) {
            if (i < size && data[i] != sep) continue;
            const size_t n = std::min<size_t>(i - start, 255);
            blocks_.emplace_back(new uint8_t[n > 0 ? n : 1]);
            std::memcpy(blocks_.back().get(), data + start, n);
            coap_multi_option o{};
            o.len = uint8_t(n);
            o.value = blocks_.back().get();
            o.by_ref = 1;
            segs_.push_back(o);
            start = i + 1;
        }
        for (size_t i = 0; i + 1 < segs_.size(); i++) segs_[i].next = &segs_[i + 1];
        if (size == 0) segs_.clear();
    }
    const coap_multi_option *head() const { return segs_.empty() ? nullptr : segs_.data(); }

private:
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    std::vector<coap_multi_option> segs_;
};

}  // namespace fuzz_lwm2m
