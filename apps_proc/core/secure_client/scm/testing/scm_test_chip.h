// A test body on a fresh chip, in virtual time, with the secure-call client
// started against the chip's secure world in the given convention and the
// secure world's call log cleared.
#pragma once

#include <gtest/gtest.h>

#include "memheap.h"
#include "memheap_startup_testing.h"
#include "scm.h"
#include "scm_testing.h"
#include "sim_chip.h"
#include "sim_tz.h"
#include "zv_kernel_test.h"
#include "zvrt_mem.h"

namespace scm_test {

constexpr uint32_t kImageEnd = 0x81900000;

// The system heap in a region of its own, as start-up gives it one (without
// it the heap's default area is memory the physical pool also hands out).
inline void heap_up() {
    zvrt_mem_pool pool = nullptr;
    ASSERT_EQ(zvrt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool), ZVRT_EOK);
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.perm = ZVRT_PERM_READ | ZVRT_PERM_WRITE;
    constexpr uint32_t kHeapSize = 0x00200000;
    attr.size = kHeapSize;
    zvrt_mem_region region = nullptr;
    ASSERT_EQ(zvrt_mem_region_create(&region, kHeapSize, pool, &attr), ZVRT_EOK);
    ASSERT_EQ(zvrt_mem_region_attr_get(region, &attr), ZVRT_EOK);
    sys_heap_region_set(attr.virtaddr, attr.virtaddr + kHeapSize);
}

// startup_heap: the heap where start-up puts it, leaving the pool its own
// 512 KB (memheap_startup_testing.h), for callers that take memory from it.
template <typename F>
void on_chip(F body, sim_tz::Convention convention = sim_tz::Convention::register_based,
             bool startup_heap = false) {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    sim_tz::Settings s;
    s.convention = convention;
    sim_tz::set_settings(s);
    scm_testing_forget();
    zv_test::run_in_kernel([&] {
        zvrt_mem_init(kImageEnd);
        if (startup_heap) {
            ASSERT_TRUE(memheap_test::heap_as_startup());
        } else {
            heap_up();
        }
        ASSERT_EQ(scm_init(), 0);
        sim_tz::clear_calls();
        body();
    });
}

}  // namespace scm_test
