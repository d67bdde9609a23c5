// What the bus and UART services share: waits with a time-out in counts and
// uncached DMA regions.
#pragma once

#include <cstdint>

#include "zvrt.h"
#include "zvrt_mem.h"

namespace driver_os {

// The signal bit a wait's timer sets; both layers keep it out of their
// events.
constexpr uint32_t kTimeoutBit = 0x80000000u;

// Waits until a bit of mask is set on signal (the bits are left set) or
// counts counts of the 19.2 MHz counter have passed, to the count: the
// kernel's own time-outs are 10 ms ticks, far too coarse for a bus transfer.
// 0 signalled, 1 time-out, -1 when the wait cannot be made.
int32_t wait_bits(zvrt_signal *signal, uint32_t mask, uint64_t counts);

struct DmaRegion {
    zvrt_mem_region region;
    uint8_t *virt;
    uint32_t phys;
};
enum class DmaResult { ok, no_pool, not_created, no_attributes };

// An uncached region of size bytes from the default physical pool, with the
// attribute bytes {0, 3, 8, 7}. Nothing is left behind on failure.
DmaResult dma_region_create(uint32_t size, DmaRegion &out);

}  // namespace driver_os
