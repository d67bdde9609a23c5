// String and memory helpers of the driver framework.
#include "dal_util.h"

#include <cstring>

namespace {

// Fill and string comparison helpers with C linkage: both comparisons pass null arguments to one
// helper, which orders null before a string, and otherwise return the difference of the first
// unequal bytes, taken as unsigned.
int32_t null_order(const char *a, const char *b) { return a == b ? 0 : a == nullptr ? -1 : 1; }

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 'a') : c; }

}  // namespace

extern "C" {

// Also known as dal_memset.
void *dal_util_fill(void *buffer, uint8_t byte, size_t size) {
    if (buffer != nullptr && size != 0) std::memset(buffer, byte, size);
    return buffer;
}

int32_t dal_util_compare_n(const char *a, const char *b, size_t n) {
    if (a == nullptr || b == nullptr) return null_order(a, b);
    for (size_t i = 0; i < n; ++i) {
        const auto x = uint8_t(a[i]), y = uint8_t(b[i]);
        if (x != y) return int32_t(x) - int32_t(y);
        // x equals y here, so both strings end at this byte; going on would read past their
        // terminators.
        if (x == 0) break;
    }
    return 0;
}

int32_t dal_util_compare_nocase(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return null_order(a, b);
    for (size_t i = 0;; ++i) {
        const uint8_t x = lower(uint8_t(a[i])), y = lower(uint8_t(b[i]));
        if (x != y) return int32_t(x) - int32_t(y);
        if (x == 0) return 0;
    }
}

uint32_t dal_util_identity(uint32_t value) { return value; }

}  // extern "C"
