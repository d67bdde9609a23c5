// A fuzz input read from the front as little-endian fields; past its end
// every read gives 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>

namespace fuzz_input {

class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    uint8_t u8() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    // Up to n bytes (fewer at the end); *got says how many.
    const uint8_t *bytes(size_t n, size_t *got) {
        const uint8_t *at = p_;
        *got = std::min(n, n_);
        p_ += *got;
        n_ -= *got;
        return at;
    }

private:
    const uint8_t *p_;
    size_t n_;
};

}  // namespace fuzz_input
