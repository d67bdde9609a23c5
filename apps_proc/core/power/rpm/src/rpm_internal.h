// The power-processor client's records, shared by its files.
#pragma once

#include <stdint.h>

#include "rpm.h"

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

// Completion events, made only when somebody waits.
struct EventOps {
    void *(*make)();
    void (*destroy)(void *event);
    void (*set)(void *event);
    void (*wait)(void *event);
};
extern const EventOps kEventOps;
// Forgets the recycled events (a new chip's heap).
void events_forget();

}  // namespace rpm
