// The dump tables on a fresh chip: the driver framework and the memory map
// up, and the tables read back the way a dump collector reads them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "dalsys_test_chip.h"
#include "hw_io.h"
#include "sim_chip.h"
#include "sim_dump_tables.h"
#include "sydb.h"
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
            zvrt_mem_init(kImageEnd);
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

inline uint32_t region_phys() {
    zvrt_mem_region region = nullptr;
    uint8_t *virt = nullptr;
    uint32_t phys = 0;
    EXPECT_EQ(sydb_get_region(&region, &virt, &phys), SYDB_SUCCESS);
    return phys;
}

}  // namespace sydb_test
