// The dump tables on a fresh chip: the driver framework and the memory map
// up, and the tables read back the way a dump collector reads them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "dalsys_test_chip.h"
#include "hw_io.h"
#include "memory_map_testing.h"
#include "sim_chip.h"
#include "sim_dump_tables.h"
#include "sydb.h"
#include "tmc.h"
#include "zvrt_mem.h"

namespace sydb_test {

constexpr uint32_t kImageEnd = 0x81900000;
constexpr uint32_t kMagic = 0x42445953;   // "SYDB"

// body runs on a kernel thread; the boot loader leaves "SYDB" in the cookie
// unless collector is false.
template <typename F>
void on_chip(F body, bool collector = true) {
    sim_chip_config config = {};
    config.irq_fd = -1;
    config.no_dump_collector = collector ? 0 : 1;
    dalsys_test::run(
        [&] {
            kernel_boot_test::memory_map_up(kImageEnd);
            body();
        },
        &config);
}

inline sim_dump::Tables tables() { return sim_dump::read_tables(SIM_DUMP_COOKIE_ADDR); }

inline uint32_t word(uint32_t pa) {
    std::optional<uint32_t> w = sim_dump::read_word(pa);
    EXPECT_TRUE(w.has_value()) << std::hex << pa;
    return w.value_or(0xDEADDEAD);
}

// This processor's table as the collector finds it.
inline sim_dump::Table proc_table() {
    const sim_dump::Tables t = tables();
    EXPECT_EQ(t.tables.size(), 1u) << sim_dump::format(t);
    return t.tables.empty() ? sim_dump::Table{} : t.tables[0];
}

// The debug region as sydb_get_region gives it.
struct Region {
    int32_t rc;
    zvrt_mem_region region;
    uint8_t *virt;
    uint32_t phys;
};
inline Region debug_region() {
    Region r{};
    r.rc = sydb_get_region(&r.region, &r.virt, &r.phys);
    return r;
}
inline uint32_t region_phys() {
    const Region r = debug_region();
    EXPECT_EQ(r.rc, SYDB_SUCCESS);
    return r.phys;
}
inline uint32_t region_size() {
    zvrt_mem_region_attr attr{};
    EXPECT_EQ(zvrt_mem_region_attr_get(debug_region().region, &attr), ZVRT_EOK);
    return attr.size;
}

// Someone else holds the trace memory's page at this offset: the debug
// region can only be smaller than it.
inline void take_trace_memory_at(uint32_t offset) {
    zvrt_mem_pool pool = nullptr;
    ASSERT_EQ(zvrt_mem_pool_attach(TMC_TRACE_MEMORY_POOL, &pool), ZVRT_EOK);
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.kind = ZVRT_MEM_REGION_KIND_PHYS;
    attr.physaddr = TMC_TRACE_MEMORY_PHYS + offset;
    zvrt_mem_region taken = nullptr;
    ASSERT_EQ(zvrt_mem_region_create(&taken, 0x1000, pool, &attr), ZVRT_EOK);
}

}  // namespace sydb_test
