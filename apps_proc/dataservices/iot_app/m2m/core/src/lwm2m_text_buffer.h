// A text answer (JSON, link format) built in a fixed buffer: each piece is
// appended whole or not at all, so a caller fails an answer that does not
// fit instead of sending it cut.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstring>

#include "lwm2m_utils.h"

namespace lwm2m_text {

// Capacity bytes of room; at most Limit of them are used.
template <size_t Capacity, size_t Limit = Capacity>
class TextBuffer {
    static_assert(Limit <= Capacity);

public:
    bool put(const void *p, size_t n) {
        if (n > Limit - len_) return false;
        if (n > 0) std::memcpy(buf_ + len_, p, n);
        len_ += n;
        return true;
    }
    bool put(const char *s) { return put(s, std::strlen(s)); }
    bool put_int(int64_t v) {
        uint8_t t[24];
        const size_t n = utils_intToText(v, t, sizeof t);
        return n > 0 && put(t, n);
    }
    bool put_float(double v) {
        uint8_t t[64];
        const size_t n = utils_floatToText(v, t, sizeof t);
        return n > 0 && put(t, n);
    }
    // Bytes as Base64, encoded in place.
    bool put_base64(const uint8_t *p, size_t n) {
        const size_t need = utils_base64EncodedLength(n);
        if (need > Limit - len_) return false;
        if (n > 0 && utils_base64Encode(p, n, buf_ + len_, Limit - len_) != need) return false;
        len_ += need;
        return true;
    }
    size_t length() const { return len_; }
    uint8_t *data() { return buf_; }
    const uint8_t *data() const { return buf_; }

private:
    uint8_t buf_[Capacity];
    size_t len_ = 0;
};

}  // namespace lwm2m_text
