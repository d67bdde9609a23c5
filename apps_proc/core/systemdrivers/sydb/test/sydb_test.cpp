// Dump tables: what the boot leaves for the dump collector, and the
// processor table components add to.
#include <vector>

#include "sim_cpu.h"
#include "sydb_test_util.h"
#include "tmc.h"

using namespace sydb_test;

namespace {

TEST(DumpTables, ACollectorBootGetsTheRootTableAndThisProcessorsTable) {
    on_chip([] {
        sim_cpu_records_clear();
        product_buffer_init();
        const sim_dump::Tables t = tables();
        ASSERT_TRUE(t.root.has_value()) << sim_dump::format(t);
        EXPECT_TRUE(t.problems.empty()) << sim_dump::format(t);
        // The cookie holds the root table's physical address, in DDR.
        EXPECT_EQ(t.root->address, t.cookie);
        EXPECT_EQ(t.cookie & 0xFF000000u, 0x81000000u);
        EXPECT_EQ(t.root->version, 0x00200000u);
        ASSERT_EQ(t.root->count, 1u);
        EXPECT_EQ(t.root->entries[0].id, 0u);
        EXPECT_EQ(t.root->entries[0].type, 1u);

        ASSERT_EQ(t.tables.size(), 1u);
        const sim_dump::Table &proc = t.tables[0];
        EXPECT_EQ(proc.address, t.root->entries[0].address);
        EXPECT_EQ(proc.version, 0x00200000u);
        ASSERT_EQ(proc.count, 1u);
        const sim_dump::Entry &region = proc.entries[0];
        EXPECT_EQ(region.id, 0u);
        EXPECT_EQ(region.type, 0u);
        ASSERT_EQ(region.descriptor.size(), 14u);
        for (uint32_t w = 0; w < 14; ++w) {
            if (w == 10 || w == 12) continue;
            EXPECT_EQ(region.descriptor[w], 0u) << "word " << w;
        }
        EXPECT_EQ(region.descriptor[12], 768u);
        // Word 10 is the physical address of 768 bytes of memory.
        EXPECT_NE(sim_phys_to_virt(region.descriptor[10]), nullptr);
        EXPECT_NE(sim_phys_to_virt(region.descriptor[10] + 767), nullptr);
        // Names are left zero.
        for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(word(proc.address + 12 + i) & 0xFFu, 0u);

        // Both tables were cleaned from the cache, up to their last line.
        bool root_cleaned = false, proc_cleaned = false;
        for (uint32_t i = 0; i < sim_cpu_record_count(); ++i) {
            sim_cpu_record r{};
            sim_cpu_record_get(i, &r);
            if (r.kind != SIM_REC_MAINT || r.id != SIM_MAINT_DCCMVAC) continue;
            root_cleaned |= r.value == ((t.root->address + 55) & ~63u);
            proc_cleaned |= r.value == ((proc.address + 1543) & ~63u);
        }
        EXPECT_TRUE(root_cleaned);
        EXPECT_TRUE(proc_cleaned);
    });
}

TEST(DumpTables, ABootWithoutACollectorLeavesTheTablesEmpty) {
    on_chip(
        [] {
            EXPECT_EQ(word(SIM_DUMP_COOKIE_ADDR), 0u);
            product_buffer_init();
            const sim_dump::Tables t = tables();
            // The cookie still gets the root table's address; the root is
            // empty, so there is no processor table to add to.
            ASSERT_TRUE(t.root.has_value());
            EXPECT_NE(t.cookie, 0u);
            EXPECT_NE(t.cookie, kMagic);
            EXPECT_EQ(t.root->version, 0u);
            EXPECT_EQ(t.root->count, 0u);
            EXPECT_TRUE(t.tables.empty());

            EXPECT_EQ(sydb_init(), 1);
            region_phys();   // the debug region is there all the same
            const sydb_entry e = {7, SYDB_TYPE_REGION, 0x81000000};
            EXPECT_EQ(sydb_add_entry(&e), SYDB_ERROR_NOT_READY);
        },
        false);
}

TEST(DumpTables, BeforeSydbInitNothingCanBeAddedOrAskedFor) {
    on_chip([] {
        product_buffer_init();
        const sydb_entry e = {7, SYDB_TYPE_REGION, 0x81000000};
        EXPECT_EQ(sydb_add_entry(&e), SYDB_ERROR_NOT_READY);
        EXPECT_EQ(debug_region().rc, SYDB_ERROR_NOT_READY);
        EXPECT_EQ(sydb_add_entry(nullptr), SYDB_ERROR_NULL);
        zvrt_mem_region region = nullptr;
        uint8_t *virt = nullptr;
        uint32_t phys = 0;
        EXPECT_EQ(sydb_get_region(nullptr, &virt, &phys), SYDB_ERROR_NULL);
        EXPECT_EQ(sydb_get_region(&region, nullptr, &phys), SYDB_ERROR_NULL);
        EXPECT_EQ(sydb_get_region(&region, &virt, nullptr), SYDB_ERROR_NULL);
        EXPECT_EQ(proc_table().count, 1u);
    });
}

TEST(DumpTables, TheProcessorTableFillsAtThirtyTwoEntries) {
    on_chip([] {
        product_buffer_init();
        ASSERT_EQ(sydb_init(), 1);
        // The region descriptor is the first of the 32.
        for (uint32_t id = 1; id < 32; ++id) {
            const sydb_entry e = {id, id % 2, 0x100000000ull * (id % 3) + 0x80000000u + id};
            ASSERT_EQ(sydb_add_entry(&e), SYDB_SUCCESS) << id;
        }
        const sydb_entry one_more = {32, SYDB_TYPE_REGION, 0x81000000};
        EXPECT_EQ(sydb_add_entry(&one_more), SYDB_ERROR_FULL);
        EXPECT_EQ(sydb_add_entry(nullptr), SYDB_ERROR_NULL);

        const sim_dump::Table proc = proc_table();
        ASSERT_EQ(proc.count, 32u);
        ASSERT_EQ(proc.entries.size(), 32u);
        for (uint32_t id = 1; id < 32; ++id) {
            EXPECT_EQ(proc.entries[id].id, id);
            EXPECT_EQ(proc.entries[id].type, id % 2);
            EXPECT_EQ(proc.entries[id].address, 0x100000000ull * (id % 3) + 0x80000000u + id);
        }
    });
}

TEST(DumpTables, TheDebugRegionIsTheLargestTheTraceMemoryGives) {
    on_chip([] {
        product_buffer_init();
        ASSERT_EQ(sydb_init(), 1);
        const Region r = debug_region();
        ASSERT_EQ(r.rc, SYDB_SUCCESS);
        EXPECT_EQ(r.phys, TMC_TRACE_MEMORY_PHYS);
        EXPECT_EQ(r.virt, sim_phys_to_virt(TMC_TRACE_MEMORY_PHYS));
        zvrt_mem_region_attr attr{};
        ASSERT_EQ(zvrt_mem_region_attr_get(r.region, &attr), ZVRT_EOK);
        EXPECT_EQ(attr.size, 0x80000u);
        EXPECT_EQ(attr.cache_attr, 16u);   // uncached device memory
        // Once: a second call keeps the region.
        EXPECT_EQ(sydb_init(), 1);
        EXPECT_EQ(debug_region().region, r.region);
    });

    // With the trace memory cut short, the next size down that fits.
    on_chip([] {
        take_trace_memory_at(0x20000);
        product_buffer_init();
        ASSERT_EQ(sydb_init(), 1);
        EXPECT_EQ(region_size(), 0x20000u);
    });
}

TEST(DumpTables, NoTraceMemoryAtAllFailsSydbInit) {
    on_chip([] {
        take_trace_memory_at(0);
        product_buffer_init();
        EXPECT_EQ(sydb_init(), SYDB_ERROR);
        EXPECT_EQ(debug_region().rc, SYDB_ERROR_NOT_READY);
        EXPECT_EQ(trace_save_area_init(), SYDB_ERROR);
    });
}

}  // namespace
