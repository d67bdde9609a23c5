// Arbitrary patches applied to a fixed old image: the input is the patch.
// The applier must never read the old image outside its source, never
// write outside the new image it declared (nor past a buffer's size), and
// report success only with the whole new image written.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blv_bspatch_core.h"

namespace {

using namespace blv_fota::bspatch_core;

class Memory : public Source {
public:
    Memory(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    int64_t read_at(int64_t at, uint8_t *buf, uint32_t n) override {
        if (at < 0 || uint64_t(at) > n_) abort();
        const size_t got = n < n_ - size_t(at) ? n : n_ - size_t(at);
        memcpy(buf, d_ + at, got);
        return int64_t(got);
    }
    int64_t size() override { return int64_t(n_); }

private:
    const uint8_t *d_;
    size_t n_;
};

// The old image: reads past it are faults of the applier, not of the input.
class Old : public Memory {
public:
    using Memory::Memory;
    int64_t read_at(int64_t at, uint8_t *buf, uint32_t n) override {
        if (at < 0 || at + n > size()) abort();
        return Memory::read_at(at, buf, n);
    }
};

class Out : public Sink {
public:
    explicit Out(int64_t limit) : limit_(limit) {}
    bool put(const uint8_t *p, uint32_t n, int64_t at) override {
        if (at != int64_t(bytes.size()) || at + n > limit_) abort();    // in order, within the new size
        bytes.insert(bytes.end(), p, p + n);
        return true;
    }
    const char *name() const override { return "fuzz"; }
    std::vector<uint8_t> bytes;

private:
    int64_t limit_;
};

uint8_t g_old[8192];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_old[1] == 0)
        for (size_t i = 0; i < sizeof g_old; ++i) g_old[i] = uint8_t(i * 131 + 7);
    if (size < kHeader || size > (1u << 20)) return 0;
    Header h;
    if (!parse_header(data, int64_t(size), &h)) return 0;
    if (h.new_size > (1 << 22)) return 0;    // bounded work per input
    Memory patch(data, size);
    // From the start and from an offset into the old source.
    for (int64_t offset : {int64_t(0), int64_t(4096)}) {
        Old old(g_old, sizeof g_old);
        Out out(h.new_size);
        const int rc = apply(patch, h, old, offset, out);
        if (rc == 0 && int64_t(out.bytes.size()) != h.new_size) abort();
    }
    return 0;
}
