// Translation tables: descriptor bits, conflicts, second-level tables,
// address spaces and the module tables' view of kernel mappings.
#include "memmap_test_util.h"

using namespace memmap_test;

namespace {

// Checks the translation tables at the level of single descriptors, by mapping through the public
// calls and then reading the raw first- and second-level words from simulated memory. Each test
// starts from a freshly initialised chip and table set, with no start-up map, so expected words
// and free table counts are exact. The later tests add module address spaces, which begin by
// sharing the kernel's second-level tables, get copies when they change something, and follow
// kernel edits. Maintenance records show that table changes are cleaned to memory and stale
// translations dropped.
class PgtableTest : public ChipTest {
protected:
    // The chip has to be reset first, because zvrt_pgtable_init builds the tables in its memory.
    void SetUp() override {
        ChipTest::SetUp();
        zvrt_pgtable_init();
    }
};

TEST_F(PgtableTest, TwoMegabytesAnd64KUseTwoSectionsAndOneLargePage) {
    ASSERT_EQ(zvrt_mapping_create(0x81200000, 0x81200000, 0x210000, 14, 6), 0);

    // In 0x8122141E the low bits 10 mark a section, bit 4 forbids execution, bits 3 and 2 make it
    // cacheable and bufferable, bits 11-10 give access to the kernel only, bit 12 is the memory
    // type and bit 17 ties the entry to its address space.
    EXPECT_EQ(l1_entry(0, 0x81200000), 0x8122141Eu);
    EXPECT_EQ(l1_entry(0, 0x81300000), 0x8132141Eu);
    const uint32_t table = l1_entry(0, 0x81400000);
    // Type 1 in the low bits marks a pointer to a second-level table; the remaining bits, from bit
    // 10 up, are the table's address.
    EXPECT_EQ(table & 0x3FFu, 1u);
    EXPECT_GE(table & ~0x3FFu, ZVRT_PGTABLE_L2_BASE);
    // ARM requires a 64 KB page to fill 16 consecutive entries with the same word, so the address
    // bits do not advance with k. The 17th entry must stay empty.
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(l2_entry(0, 0x81400000 + k * 0x1000), 0x8140981Du) << k;
    EXPECT_EQ(l2_entry(0, 0x81410000), 0u);
    EXPECT_EQ(l1_entry(0, 0x81500000), 0u);

    // Each changed descriptor is cleaned to memory; the edit ends with a barrier.
    EXPECT_TRUE(has_record(SIM_REC_MAINT, SIM_MAINT_DCCMVAC,
                           (ZVRT_PGTABLE_L1_BASE + 0x812 * 4) & ~63u));
    EXPECT_TRUE(has_record(SIM_REC_MAINT, SIM_MAINT_DCCMVAC, table & ~0x3FFu));
    const auto log = cpu_records();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().kind, static_cast<uint32_t>(SIM_REC_BARRIER));
    EXPECT_EQ(log.back().id, static_cast<uint32_t>(SIM_BARRIER_DSB));
}

TEST_F(PgtableTest, RefusesPlacesAlreadyMapped) {
    // One section and one small page are enough to provoke all the conflicts below, whether the
    // clash is in the first or the second level.
    ASSERT_EQ(zvrt_pgtable_map(0x81200000, 0x81200000, ZVRT_PAGE_1M, 14, 6, 0), 0);
    ASSERT_EQ(zvrt_pgtable_map(0x81400000, 0x81400000, ZVRT_PAGE_4K, 14, 6, 0), 0);
    struct Case {
        uint32_t va, size;
    } cases[] = {
        {0x81200000, ZVRT_PAGE_4K},    // page over a section
        {0x81210000, ZVRT_PAGE_64K},   // large page over a section
        {0x81200000, ZVRT_PAGE_1M},    // section over a section
        {0x81000000, ZVRT_PAGE_16M},   // supersection over a section among its 16
        {0x81400000, ZVRT_PAGE_4K},    // page over a page
        {0x81400000, ZVRT_PAGE_64K},   // large page over one of its 16 pages
        {0x81400000, ZVRT_PAGE_1M},    // section over a second-level table
    };
    for (const Case &c : cases)
        EXPECT_EQ(zvrt_pgtable_map(c.va, c.va, c.size, 14, 6, 0), ZVRT_EMAPPED) << std::hex << c.va;
    EXPECT_EQ(zvrt_mapping_create(0x81200000, 0x81200000, 0x1000, 14, 6), ZVRT_EMAPPED);
    EXPECT_EQ(l1_entry(0, 0x81200000), 0x8122141Eu);
    // The 16 MB attempt clashes only at its third slot, 0x81200000. An empty first slot shows that
    // a refused mapping leaves no partial entries.
    EXPECT_EQ(l1_entry(0, 0x81000000), 0u);
}

TEST_F(PgtableTest, DescriptorsCarryPermissionAndCacheBitsAndReadBack) {
    ASSERT_EQ(zvrt_asid_alloc(), 1);
    // The cache number packs the ARM bits: TEX in bits 5-3, C in bit 2, B in bit 1 and shareable
    // in bit 0. For example 37 is 100101 in binary, so TEX 4, C and shareable, which puts 4 in
    // bits 14-12 of the large-page word and sets bits 3 and 10. The same permission yields wider
    // access bits under ASID 1 than under ASID 0, since module code runs unprivileged.
    struct Case {
        uint32_t va, pa, size, cache, perm, asid, desc;
    } cases[] = {
        {0x80001000, 0x80001000, ZVRT_PAGE_4K, 0, 1, 0, 0x80001A12},
        {0x80002000, 0x80002000, ZVRT_PAGE_4K, 2, 7, 1, 0x80002836},
        {0x80003000, 0x80003000, ZVRT_PAGE_4K, 16, 4, 0, 0x80003A93},
        {0x81300000, 0x81300000, ZVRT_PAGE_1M, 15, 7, 0, 0x8133140E},
        {0x82000000, 0x82000000, ZVRT_PAGE_16M, 34, 6, 0, 0x82064416},
        {0x91410000, 0x81410000, ZVRT_PAGE_64K, 37, 4, 1, 0x8141CE39},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.va);
        ASSERT_EQ(zvrt_pgtable_map_one(c.va, c.pa, c.size, c.cache, c.perm, c.asid), 0);
        const uint32_t got = c.size >= ZVRT_PAGE_1M ? l1_entry(c.asid, c.va) : l2_entry(c.asid, c.va);
        EXPECT_EQ(got, c.desc);
        // A supersection is repeated over 16 first-level entries; checking the last one shows the
        // run is complete.
        if (c.size == ZVRT_PAGE_16M) {
            EXPECT_EQ(l1_entry(c.asid, c.va + 15 * ZVRT_PAGE_1M), c.desc);
        }

        uint32_t pa = 0, size = 0, cache = 0, perm = 0;
        // The offset 0x123 must carry through to the physical address, and the lookup must recover
        // the same cache and permission numbers that were encoded.
        ASSERT_EQ(zvrt_pgtable_lookup(c.va + 0x123, &pa, &size, &cache, &perm, c.asid), 0);
        EXPECT_EQ(pa, c.pa + 0x123);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(cache, c.cache);
        EXPECT_EQ(perm, c.perm);
    }
}

TEST_F(PgtableTest, BadArgumentsAreRefused) {
    struct Case {
        uint32_t va, pa, size, cache, perm, asid;
    } cases[] = {
        {0x81200000, 0x81200000, 0x2000, 14, 6, 0},         // not a page size
        {0x81201000, 0x81200000, ZVRT_PAGE_64K, 14, 6, 0},  // virtual misaligned
        {0x81200000, 0x81201000, ZVRT_PAGE_64K, 14, 6, 0},  // physical misaligned
        {0x81200000, 0x81200000, ZVRT_PAGE_4K, 14, 6, 9},   // no such ASID
        {0x81200000, 0x81200000, ZVRT_PAGE_4K, 14, 2, 0},   // permission without a code
        {0x81200000, 0x81200000, ZVRT_PAGE_4K, 3, 6, 0},    // invalid cache attribute
        {0x81200000, 0x81200000, ZVRT_PAGE_4K, 63, 6, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zvrt_pgtable_map(c.va, c.pa, c.size, c.cache, c.perm, c.asid), ZVRT_EINVALID);
    // None of the refused calls may have touched the slot they aimed at.
    EXPECT_EQ(l1_entry(0, 0x81200000), 0u);
    EXPECT_EQ(zvrt_pgtable_unmap(0x81200000, ZVRT_PAGE_4K, 9), ZVRT_EINVALID);
}

TEST_F(PgtableTest, LastPageRemovedGivesTheSecondLevelTableBack) {
    ASSERT_EQ(zvrt_pgtable_map(0x81400000, 0x81400000, ZVRT_PAGE_4K, 14, 6, 0), 0);
    ASSERT_EQ(zvrt_pgtable_map(0x81401000, 0x81401000, ZVRT_PAGE_4K, 14, 6, 0), 0);
    const uint32_t table = l1_entry(0, 0x81400000);

    ASSERT_EQ(zvrt_pgtable_unmap(0x81400000, ZVRT_PAGE_4K, 0), 0);
    // The table must stay while an entry in it is in use; freeing it now would break the page at
    // 0x81401000.
    EXPECT_EQ(l1_entry(0, 0x81400000), table);   // one page still there
    EXPECT_TRUE(has_record(SIM_REC_MAINT, SIM_MAINT_TLBIMVA, 0x81400000u));

    // Clears the log so that the invalidation found below belongs to the second removal.
    sim_cpu_records_clear();
    ASSERT_EQ(zvrt_pgtable_unmap(0x81401000, ZVRT_PAGE_4K, 0), 0);
    EXPECT_EQ(l1_entry(0, 0x81400000), 0u);
    EXPECT_TRUE(has_record(SIM_REC_MAINT, SIM_MAINT_TLBIMVA, 0x81401000u));
    uint32_t pa = 0;
    // The whole first-level entry is gone, which gives -14; an empty entry in a table that still
    // exists gives ZVRT_ENOMEM instead.
    EXPECT_EQ(zvrt_pgtable_lookup(0x81401000, &pa, nullptr, nullptr, nullptr, 0), -14);

    // The pool hands the freed table out next.
    ASSERT_EQ(zvrt_pgtable_map(0x81700000, 0x81700000, ZVRT_PAGE_4K, 14, 6, 0), 0);
    EXPECT_EQ(l1_entry(0, 0x81700000), table);
}

TEST_F(PgtableTest, RunsOutOfSecondLevelTablesAfter256) {
    // The pages are 1 MB apart, so each needs its own second-level table. They can share one
    // physical page because conflicts are judged by virtual address.
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(zvrt_pgtable_map(0x90000000 + i * ZVRT_PAGE_1M, 0x80000000, ZVRT_PAGE_4K, 14, 6, 0), 0)
            << i;
    EXPECT_EQ(zvrt_pgtable_map(0x90000000 + 256 * ZVRT_PAGE_1M, 0x80000000, ZVRT_PAGE_4K, 14, 6, 0),
              ZVRT_ENOMEM);
    // A multi-piece mapping that fails part way leaves nothing behind.
    EXPECT_EQ(zvrt_mapping_create(0xA0000000, 0x80000000, ZVRT_PAGE_1M + ZVRT_PAGE_4K, 14, 6),
              ZVRT_ENOMEM);
    EXPECT_EQ(l1_entry(0, 0xA0000000), 0u);
}

TEST_F(PgtableTest, AddressSpacesAreHandedOutAboveTheHighestInUse) {
    // Address space 0 belongs to the kernel, so modules get 1 to 8. A new number is one above the
    // highest in use: freeing 3 does not help while 8 is taken, but freeing 8 makes 8 available
    // again.
    for (int asid = 1; asid <= 8; ++asid) EXPECT_EQ(zvrt_asid_alloc(), asid);
    EXPECT_EQ(zvrt_asid_alloc(), ZVRT_EKERNEL);
    EXPECT_EQ(zvrt_asid_free(3), 0);
    EXPECT_EQ(zvrt_asid_alloc(), ZVRT_EKERNEL);   // 8 is still in use
    EXPECT_EQ(zvrt_asid_free(3), ZVRT_EKERNEL);   // not in use any more
    EXPECT_EQ(zvrt_asid_free(0), ZVRT_EKERNEL);
    EXPECT_EQ(zvrt_asid_free(9), ZVRT_EKERNEL);
    EXPECT_EQ(zvrt_asid_free(8), 0);
    EXPECT_EQ(zvrt_asid_alloc(), 8);
}

TEST_F(PgtableTest, ModuleTablesFollowKernelMappingsWithModuleAccess) {
    ASSERT_EQ(zvrt_pgtable_map(0x81200000, 0x81200000, ZVRT_PAGE_4K, 14, 7, 0), 0);
    ASSERT_EQ(zvrt_asid_alloc(), 1);
    // Copying takes over the first-level words, so both address spaces point at one second-level
    // table until the module changes something in that megabyte.
    ASSERT_EQ(zvrt_pgtable_copy_kernel(1), 0);
    EXPECT_EQ(l1_entry(1, 0x81200000), l1_entry(0, 0x81200000));   // shares the kernel's table

    // A module's own page gets a table of its own; the kernel's stays as it was.
    ASSERT_EQ(zvrt_pgtable_map_one(0x81201000, 0x81201000, ZVRT_PAGE_4K, 14, 7, 1), 0);
    EXPECT_NE(l1_entry(1, 0x81200000), l1_entry(0, 0x81200000));
    EXPECT_EQ(l2_entry(0, 0x81201000), 0u);
    EXPECT_EQ(l2_entry(1, 0x81200000), l2_entry(0, 0x81200000));

    // Later kernel mappings appear in the module table with the module's code.
    ASSERT_EQ(zvrt_pgtable_map(0x81300000, 0x81300000, ZVRT_PAGE_1M, 14, 7, 0), 0);
    // The module now has its own table for this megabyte, so the kernel's new page has to be
    // written to both. The words differ only in bit 5, 0x87E against 0x85E, which opens the page
    // to unprivileged code.
    ASSERT_EQ(zvrt_pgtable_map(0x81202000, 0x81202000, ZVRT_PAGE_4K, 14, 7, 0), 0);
    EXPECT_EQ(l1_entry(1, 0x81300000), 0x81321C0Eu);   // access 6: module read-write-execute
    EXPECT_EQ(l2_entry(1, 0x81202000), 0x8120287Eu);
    EXPECT_EQ(l2_entry(0, 0x81202000), 0x8120285Eu);

    // Removing them from the kernel removes them from the module too.
    ASSERT_EQ(zvrt_pgtable_unmap(0x81300000, ZVRT_PAGE_1M, 0), 0);
    ASSERT_EQ(zvrt_pgtable_unmap(0x81202000, ZVRT_PAGE_4K, 0), 0);
    ASSERT_EQ(zvrt_pgtable_unmap(0x81200000, ZVRT_PAGE_4K, 0), 0);
    EXPECT_EQ(l1_entry(1, 0x81300000), 0u);
    // The module's own page at 0x81201000 keeps its table alive, so the removed kernel pages show
    // up as empty second-level entries. That page itself must survive.
    EXPECT_EQ(zvrt_pgtable_lookup(0x81202000, nullptr, nullptr, nullptr, nullptr, 1), ZVRT_ENOMEM);
    EXPECT_EQ(zvrt_pgtable_lookup(0x81200000, nullptr, nullptr, nullptr, nullptr, 1), ZVRT_ENOMEM);
    EXPECT_EQ(zvrt_pgtable_lookup(0x81201000, nullptr, nullptr, nullptr, nullptr, 1), 0);
    // The invalidation operand carries the ASID in its low bits, so the module's cached
    // translation needs its own record, 0x81300001, besides the kernel's.
    EXPECT_TRUE(has_record(SIM_REC_MAINT, SIM_MAINT_TLBIMVA, 0x81300000u | 1u));
}

TEST_F(PgtableTest, AModuleRemovingASharedPageLeavesTheKernelsAlone) {
    ASSERT_EQ(zvrt_pgtable_map(0x81200000, 0x81200000, ZVRT_PAGE_4K, 14, 6, 0), 0);
    ASSERT_EQ(zvrt_asid_alloc(), 1);
    ASSERT_EQ(zvrt_pgtable_copy_kernel(1), 0);
    // The module still shares the kernel's table here, so the removal must work on a private copy.
    // Clearing the shared entry would unmap the page for the kernel as well.
    ASSERT_EQ(zvrt_pgtable_unmap(0x81200000, ZVRT_PAGE_4K, 1), 0);
    EXPECT_EQ(l1_entry(1, 0x81200000), 0u);   // its own copy, emptied, went back
    uint32_t pa = 0;
    EXPECT_EQ(zvrt_pgtable_lookup(0x81200000, &pa, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(pa, 0x81200000u);
    EXPECT_TRUE(has_record(SIM_REC_MAINT, SIM_MAINT_TLBIMVA, 0x81200000u | 1u));
}

TEST_F(PgtableTest, ClearingAModuleTableGivesItsTablesBack) {
    ASSERT_EQ(zvrt_asid_alloc(), 1);
    // ASID 2 is within range but was not allocated; the calls refuse it, though not all with the
    // same code.
    EXPECT_EQ(zvrt_pgtable_copy_kernel(2), ZVRT_EINVALID);   // not active
    EXPECT_EQ(zvrt_pgtable_clear(2), ZVRT_EKERNEL);
    EXPECT_EQ(zvrt_pgtable_lookup(0x81200000, nullptr, nullptr, nullptr, nullptr, 2), ZVRT_EINVALID);

    ASSERT_EQ(zvrt_pgtable_map_one(0x81200000, 0x81200000, ZVRT_PAGE_4K, 14, 7, 1), 0);
    const uint32_t table = l1_entry(1, 0x81200000);
    ASSERT_EQ(zvrt_pgtable_clear(1), 0);
    EXPECT_EQ(l1_entry(1, 0x81200000), 0u);
    // Clearing drops the whole address space, so one invalidation by ASID covers it.
    EXPECT_TRUE(has_record(SIM_REC_MAINT, SIM_MAINT_TLBIASID, 1u));
    // Getting the same table address for a kernel mapping proves that clearing returned it to the
    // pool.
    ASSERT_EQ(zvrt_pgtable_map(0x81500000, 0x81500000, ZVRT_PAGE_4K, 14, 6, 0), 0);
    EXPECT_EQ(l1_entry(0, 0x81500000), table);
}

TEST_F(PgtableTest, LookupTellsEmptyLevelsApart) {
    ASSERT_EQ(zvrt_pgtable_map(0x81400000, 0x81400000, ZVRT_PAGE_4K, 14, 6, 0), 0);
    // Has to come before the raw write below, which fills this same first-level slot.
    EXPECT_EQ(zvrt_pgtable_lookup(0x81500000, nullptr, nullptr, nullptr, nullptr, 0), -14);
    EXPECT_EQ(zvrt_pgtable_lookup(0x81401000, nullptr, nullptr, nullptr, nullptr, 0), ZVRT_ENOMEM);
    // A descriptor this code never writes does not decode.
    *static_cast<uint32_t *>(sim_phys_to_virt(zvrt_pgtable_table_addr(0) + 0x815 * 4)) = 0x81500003;
    EXPECT_EQ(zvrt_pgtable_lookup(0x81500000, nullptr, nullptr, nullptr, nullptr, 0), ZVRT_ENOMEM);
}

using PgtableDeathTest = PgtableTest;

TEST_F(PgtableDeathTest, RemovingWhatIsNotMappedIsFatal) {
    EXPECT_DEATH(zvrt_pgtable_unmap(0x81400000, ZVRT_PAGE_4K, 0), "pgtable:613:");
    EXPECT_DEATH(zvrt_pgtable_unmap(0x81400000, 0x2000, 0), "pgtable:542:");
    // Mapped in the parent, so the child processes of the next two checks start with this page
    // present. Both then try to remove it with the wrong size: as a 64 KB page, and as a section
    // where there is a second-level table.
    ASSERT_EQ(zvrt_pgtable_map(0x81400000, 0x81400000, ZVRT_PAGE_4K, 14, 6, 0), 0);
    EXPECT_DEATH(zvrt_pgtable_unmap(0x81400000, ZVRT_PAGE_64K, 0), "pgtable:636:");
    EXPECT_DEATH(zvrt_pgtable_unmap(0x81400000, ZVRT_PAGE_1M, 0), "pgtable:602:");
}

}  // namespace
