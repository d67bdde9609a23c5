// The growable byte string the key-value streams are made of, and the
// little-endian words of the power processor's wire; the client builds its
// messages with them too.
#pragma once

#include <stdint.h>

namespace rpm {

inline void put_word(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t get_word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A growable byte string; an external one belongs to someone else.
struct Bytes {
    bool external;
    uint32_t length;
    uint32_t capacity;
    uint8_t *data;
};
void bytes_reserve(Bytes &b, uint32_t need);
void bytes_append(Bytes &b, const void *data, uint32_t n);
void bytes_assign(Bytes &b, const void *data, uint32_t n);
bool bytes_equal(const Bytes &b, const void *data, uint32_t n);
void bytes_free(Bytes &b);

}  // namespace rpm
