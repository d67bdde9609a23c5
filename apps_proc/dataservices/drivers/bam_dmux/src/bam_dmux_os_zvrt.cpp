// Uncached memory for the descriptor rings: shared-memory item 472, carved
// in order.
#include "bam_dmux_i.h"
#include "err.h"
#include "hw_io.h"
#include "smem.h"

namespace bam_dmux_impl {
namespace {

// The item's number and its size in bytes; the size also bounds every carve.
constexpr uint32_t kItem = 472, kItemSize = 4096;

struct Os {
    uint8_t *base;
    uint32_t used;
};
Os g_os;

}  // namespace

void *os_uncached_alloc(uint32_t size, uint32_t *pa) {
    if (g_os.base == nullptr) {
        g_os.base = static_cast<uint8_t *>(smem_alloc(kItem, kItemSize));
        if (g_os.base == nullptr) ERR_FATAL(kItem, kItemSize, 0);
    }
    // Round the start up to the next multiple of 64: with 100 bytes used, the piece starts at 128.
    const uint32_t at = (g_os.used + 63u) & ~63u;
    // Testing size first keeps the subtraction from wrapping below zero.
    if (size > kItemSize || at > kItemSize - size) ERR_FATAL(at, size, kItemSize);
    g_os.used = at + size;
    uint8_t *p = g_os.base + at;
    *pa = sim_virt_to_phys(p);
    return p;
}

// Drops only the bookkeeping, so the next allocation asks for the item again and carves from
// offset 0.
void os_forget() { g_os = Os{}; }

}  // namespace bam_dmux_impl
