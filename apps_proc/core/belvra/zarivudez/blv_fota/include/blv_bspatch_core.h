// The patch applier over any patch, old image and output (files and
// partitions in the module, memory in the fuzz target).
#pragma once

#include <stdint.h>

namespace blv_fota::bspatch_core {

// Bytes by position: read_at gives the count read (fewer only at the end),
// -1 on failure.
class Source {
public:
    virtual ~Source() = default;
    virtual int64_t read_at(int64_t at, uint8_t *buf, uint32_t n) = 0;
    virtual int64_t size() = 0;
};

// The new image, in order; at is the new position of the first byte.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool put(const uint8_t *p, uint32_t n, int64_t at) = 0;
    virtual const char *name() const = 0;
};

constexpr uint32_t kHeader = 40;

struct Header {
    int64_t control = 0, difference = 0, new_size = 0, old_size = 0, patch_size = 0;
};

// The 40-byte header checked against the patch's size: false (printed
// "Corrupt patch") when it is none.
bool parse_header(const uint8_t b[kHeader], int64_t patch_size, Header *h);

// Applies the patch: 0 once the new image is complete, -1 (printed).
int apply(Source &patch, const Header &h, Source &old, int64_t old_offset, Sink &out);

}  // namespace blv_fota::bspatch_core
