// The driver OS services on a fresh chip with the memory map, the driver
// framework and the timer service running, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "busywait.h"
#include "hw_io.h"
#include "memory_map_testing.h"
#include "sim_kernel.h"
#include "timer_test_util.h"
#include "zvrt_mem.h"

namespace driver_os_test {

constexpr uint32_t kImageEnd = 0x81900000;

template <typename F>
void on_chip(F body) {
    timer_test::with_timers([&] {
        kernel_boot_test::memory_map_up(kImageEnd);
        busywait();
        body();
    });
}

// Counts of the system counter that f takes.
template <typename F>
uint64_t counts_of(F f) {
    const uint64_t start = sim_clock_now();
    f();
    return sim_clock_now() - start;
}

// What the memory service reports of a region.
inline zvrt_mem_region_attr attributes(zvrt_mem_region region) {
    zvrt_mem_region_attr a{};
    EXPECT_EQ(zvrt_mem_region_attr_get(region, &a), ZVRT_EOK);
    return a;
}

// A region of uncached memory for DMA, as both the bus and the UART services
// make it: the attribute bytes {0, 3, 8, 7} asked for, of which the memory
// service keeps execute only for module memory; one region seen through both
// of its addresses.
inline void expect_dma_region(zvrt_mem_region region, const uint8_t *virt, uint32_t phys,
                              uint32_t size) {
    const zvrt_mem_region_attr a = attributes(region);
    EXPECT_EQ(a.kind, 0u);
    EXPECT_EQ(a.cache_mode, 3u);
    EXPECT_EQ(a.cache_attr, 8u);
    EXPECT_EQ(a.perm, 6u);
    EXPECT_EQ(a.size, size);
    EXPECT_EQ(a.physaddr, phys);
    EXPECT_EQ(zvrt_lookup_physaddr(a.virtaddr), phys);
    EXPECT_EQ(virt, sim_phys_to_virt(a.virtaddr));
    // In the default physical pool's fixed part.
    EXPECT_GE(phys, ZVRT_MEM_DEFAULT_POOL_BASE);
    EXPECT_LE(uint64_t{phys} + size,
              uint64_t{ZVRT_MEM_DEFAULT_POOL_BASE} + ZVRT_MEM_DEFAULT_POOL_SIZE);
}

}  // namespace driver_os_test
