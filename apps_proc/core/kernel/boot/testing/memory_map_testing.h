// Test support: the memory map as a cold boot leaves it for the kernel, for
// tests that build the map without booting one. Start-up takes the default
// heap region out of "DEFAULT_PHYSPOOL" before anything else allocates from
// the pool; a map without it leaves the system heap's pages in the pool's
// free part, where a region made later is carved on heap blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "kernel_boot.h"
#include "zvrt_mem.h"

namespace kernel_boot_test {

inline void memory_map_up(uint32_t image_end) {
    zvrt_mem_init(image_end);
    ASSERT_EQ(zvrt_heap_region_init(), 0);
}

}  // namespace kernel_boot_test
