// The start-up map, pools, regions, mappings and cache maintenance.
#include <array>
#include <cstring>
#include <vector>

#include "memmap_test_util.h"

using namespace memmap_test;

namespace {

// Drives the memory layer through its public calls on a simulated chip and checks what it leaves
// behind: translations, region attributes, allocated addresses and the processor's maintenance
// records. Tests that use pools or regions run inside in_kernel and call zvrt_mem_init first,
// because that call sets up the pools and the start-up map they rely on. The mapping test needs
// only zvrt_pgtable_init, and the cache tests work from the record log alone. Results are read
// back through lookup, which reports the kernel's view, and attr_of, which reports what a region
// recorded about itself. Misuse that stops the program is checked last, in child processes.
constexpr uint32_t kImageEnd = 0x818FF123;   // rounds up to 0x81900000
// Marks an address as not given in queries, and is also what the layer reports when there is no
// address to return.
constexpr uint32_t kNone = ZVRT_MEM_ADDR_NONE;

class MemoryTest : public ChipTest {};

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. A failed attach is recorded and the test carries on with whatever
// handle is in p.
zvrt_mem_pool pool(const char *name) {
    zvrt_mem_pool p = nullptr;
    EXPECT_EQ(zvrt_mem_pool_attach(name, &p), 0);
    return p;
}

zvrt_mem_region_attr attr_of(zvrt_mem_region r) {
    zvrt_mem_region_attr a{};
    EXPECT_EQ(zvrt_mem_region_attr_get(r, &a), 0);
    return a;
}

struct Mapped {
    int rc;
    uint32_t pa, size, cache, perm;
};
// Asks address space 0, the kernel's, and keeps the return code in rc instead of checking it, so
// callers can also assert that an address is unmapped. The other fields mean something only when
// rc is 0.
Mapped lookup(uint32_t va) {
    Mapped m{};
    m.rc = zvrt_pgtable_lookup(va, &m.pa, &m.size, &m.cache, &m.perm, 0);
    return m;
}

// The table is the contract for the start-up map: a device added, moved or resized there has to
// change here too, along with the count of 55.
TEST_F(MemoryTest, BootMapsEveryDeviceOneToOneAsARegion) {
    in_kernel([] {
        zvrt_mem_init(kImageEnd);
        const struct {
            uint32_t addr, pages;
        } devices[] = {
            {0x22000, 1},     {0x23000, 1},    {0x24000, 1},     {0x25000, 1},    {0x26000, 1},
            {0x28000, 1},     {0x29000, 1},    {0x2A000, 1},     {0x2E000, 1},    {0x2F000, 1},
            {0x32000, 1},     {0x33000, 1},    {0x34000, 6},     {0x40000, 8},    {0x48000, 1},
            {0x50000, 4},     {0x60000, 8},    {0x68000, 4},     {0x6C000, 1},    {0xA0000, 16},
            {0x200000, 256},  {0x400000, 128}, {0x4A0000, 16},   {0x500000, 22},  {0x700000, 64},
            {0x1000000, 1024}, {0x1800000, 256}, {0x1900000, 128}, {0x1A00000, 512},
            {0x1E00000, 256}, {0x2000000, 7168}, {0x4000000, 2048}, {0x6000000, 48},
            {0x6041000, 2},   {0x6045000, 4},  {0x6070000, 48},  {0x7700000, 32}, {0x7800000, 37},
            {0x7840000, 37},  {0x7880000, 59}, {0x78C0000, 26},  {0x7980000, 64}, {0x7C00000, 4},
            {0x7C40000, 32},  {0x8000000, 64}, {0x8801000, 1},   {0xB000000, 512}, {0xC0000, 20},
            {0x8600000, 41},  {0x9002000, 2},  {0x6068000, 1},   {0x6038000, 1},  {0x603C000, 1},
            {0x6043000, 1},   {0x606C000, 1},
        };
        static_assert(sizeof devices / sizeof devices[0] == 55);
        // Keeps the handles so that the inner loop below can compare each new one with all earlier
        // ones. That shows the devices have a region apiece, even where their ranges touch, as at
        // 0x22000 and 0x23000.
        zvrt_mem_region seen[55] = {};
        for (uint32_t i = 0; i < 55; ++i) {
            const uint32_t addr = devices[i].addr, size = devices[i].pages * 0x1000u;
            SCOPED_TRACE(::testing::Message() << std::hex << addr);
            // Checks the first and the last byte, so a mapping that stops a page short fails. For
            // 0x34000 with 6 pages these are 0x34000 and 0x39FFF.
            for (uint32_t va : {addr, addr + size - 1}) {
                Mapped m = lookup(va);
                EXPECT_EQ(m.rc, 0);
                EXPECT_EQ(m.pa, va);
                // Attribute 2 is ARM shared device memory and permission 6 is read and write
                // without execute, so registers are neither cached nor run as code.
                EXPECT_EQ(m.cache, 2u);
                EXPECT_EQ(m.perm, 6u);
            }
            ASSERT_EQ(zvrt_mem_region_query(&seen[i], kNone, addr), 0);
            zvrt_mem_region_attr a = attr_of(seen[i]);
            EXPECT_EQ(a.physaddr, addr);
            EXPECT_EQ(a.virtaddr, addr);
            EXPECT_EQ(a.size, size);
            for (uint32_t j = 0; j < i; ++j) EXPECT_NE(seen[j], seen[i]);
        }
        // Largest pages first: the interrupt controller takes two sections.
        EXPECT_EQ(lookup(0xB000000).size, ZVRT_PAGE_1M);
        // 7168 pages are 28 MB starting on a 16 MB boundary, so one supersection fits first and
        // the remaining 12 MB must use smaller pages.
        EXPECT_EQ(lookup(0x2000000).size, ZVRT_PAGE_16M);
        EXPECT_EQ(lookup(0x22000).size, ZVRT_PAGE_4K);
        EXPECT_NE(lookup(0x27000).rc, 0);   // gaps stay unmapped
    });
}

TEST_F(MemoryTest, BootMapsTheImageAndThePageTableArea) {
    in_kernel([] {
        zvrt_mem_init(kImageEnd);
        EXPECT_EQ(zvrt_mem_image_end_get(), 0x81900000u);
        EXPECT_EQ(zvrt_pgtable_table_addr(0), ZVRT_PGTABLE_L1_BASE);
        // The addresses sit on both sides of the places where the permission changes: 0x8160AFFF
        // is the last executable byte and 0x8160B000 the first writable one; 0x818C4FFF and
        // 0x818C5000 do the same for writable and read-only. 0x818FFFFF lies beyond kImageEnd but
        // is mapped because the end is rounded up to a page.
        const struct {
            uint32_t va, perm;
        } cases[] = {
            {0x81280000, 1}, {0x8160AFFF, 1}, {0x8160B000, 6}, {0x818C4FFF, 6},
            {0x818C5000, 4}, {0x818FFFFF, 4}, {0x81B00000, 6}, {0x81BFFFFF, 6},
        };
        for (const auto &c : cases) {
            Mapped m = lookup(c.va);
            EXPECT_EQ(m.rc, 0) << std::hex << c.va;
            EXPECT_EQ(m.pa, c.va);
            EXPECT_EQ(m.cache, 14u);
            EXPECT_EQ(m.perm, c.perm) << std::hex << c.va;
        }
        EXPECT_EQ(lookup(0x81B00000).size, ZVRT_PAGE_1M);
        EXPECT_NE(lookup(0x81900000).rc, 0);   // the heap is not mapped until its region exists
        EXPECT_NE(lookup(0x81279000).rc, 0);

        // The page-table area's addresses are reserved.
        zvrt_mem_region_attr a;
        zvrt_mem_region_attr_init(&a);
        // A virtual region maps nothing, so the refusal can only come from the reservation of the
        // address range and not from a clash in the tables.
        a.kind = ZVRT_MEM_REGION_KIND_VIRTUAL;
        a.virtaddr = 0x81B40000;
        zvrt_mem_region r = nullptr;
        EXPECT_EQ(zvrt_mem_region_create(&r, 0x1000, pool("DEFAULT_PHYSPOOL"), &a), ZVRT_ENOMEM);
    });
}

TEST_F(MemoryTest, PoolsAndFixedRegions) {
    in_kernel([] {
        zvrt_mem_init(kImageEnd);
        for (const char *name : {"DEFAULT_PHYSPOOL", "HWIO_POOL", "STATIC_POOL", "OEM_POOL", "FOTA_POOL"})
            EXPECT_NE(pool(name), nullptr) << name;
        zvrt_mem_pool p = nullptr;
        EXPECT_EQ(zvrt_mem_pool_attach(nullptr, &p), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_mem_pool_attach("OEM_POOL", nullptr), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_oem_pool_size_get(), 0x200000u);

        // The two regions lie back to back: 0x81B42000 + 0x200000 = 0x81D42000. The first has the
        // size zvrt_oem_pool_size_get reports. Ids on either side of the valid pair are refused.
        const struct {
            uint32_t id;
            int rc;
            uint32_t base, size;
        } cases[] = {
            {1, 0, 0x81B42000, 0x200000},
            {2, 0, 0x81D42000, 0xE0000},
            {0, ZVRT_EINVALID, 0, 0},
            {3, ZVRT_EINVALID, 0, 0},
        };
        for (const auto &c : cases) {
            // Starts the outputs at 1 so that the zeros expected for a bad id prove the call wrote
            // them.
            uint32_t base = 1, size = 1;
            EXPECT_EQ(zvrt_getMemRegionInfo(c.id, &base, &size), c.rc);
            EXPECT_EQ(base, c.base);
            EXPECT_EQ(size, c.size);
        }
        // With one output pointer missing the call fails, yet it still clears the output it was
        // given.
        uint32_t base = 1;
        EXPECT_EQ(zvrt_getMemRegionInfo(1, &base, nullptr), ZVRT_EINVALID);
        EXPECT_EQ(base, 0u);
    });
}

TEST_F(MemoryTest, RegionAttributesFollowPoolAndCacheMode) {
    in_kernel([] {
        zvrt_mem_init(kImageEnd);
        // Only mode 3 uses the caller's cache_attr; modes 0, 1 and 2 replace the 14 passed in with
        // 16, 2 and 0. Execute is bit 0 of the permission, so 7 becomes 6 in the default pool,
        // while OEM_POOL keeps 7.
        const struct {
            const char *pool;
            uint8_t mode, attr, perm;
            int rc;
            uint8_t want_attr, want_perm, want_mode;
        } cases[] = {
            {"DEFAULT_PHYSPOOL", 3, 14, 7, 0, 14, 6, 3},   // execute only in module memory
            {"OEM_POOL", 3, 14, 7, 0, 14, 7, 3},
            {"DEFAULT_PHYSPOOL", 0, 14, 6, 0, 16, 6, 0},
            {"DEFAULT_PHYSPOOL", 1, 14, 6, 0, 2, 6, 1},
            {"DEFAULT_PHYSPOOL", 2, 14, 6, 0, 0, 6, 2},
            {"DEFAULT_PHYSPOOL", 3, 8, 6, 0, 8, 6, 3},
            {"DEFAULT_PHYSPOOL", 3, 3, 6, ZVRT_ENOMEM, 0, 0, 0},    // no such attribute
            {"DEFAULT_PHYSPOOL", 10, 14, 6, ZVRT_ENOMEM, 0, 0, 0},  // no such mode
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.pool << " mode " << int(c.mode));
            zvrt_mem_region_attr a;
            zvrt_mem_region_attr_init(&a);
            a.cache_mode = c.mode;
            a.cache_attr = c.attr;
            a.perm = c.perm;
            zvrt_mem_region r = nullptr;
            ASSERT_EQ(zvrt_mem_region_create(&r, 0x1800, pool(c.pool), &a), c.rc);
            // Rows that expect a refusal have no region to inspect or delete.
            if (c.rc) continue;
            zvrt_mem_region_attr got = attr_of(r);
            EXPECT_EQ(got.cache_attr, c.want_attr);
            EXPECT_EQ(got.perm, c.want_perm);
            EXPECT_EQ(got.cache_mode, c.want_mode);
            // The region reports the 0x1800 bytes asked for, but mapping works in whole pages, so
            // the lookup at offset 0x1FFF, the last byte of the second page, must succeed as well.
            EXPECT_EQ(got.size, 0x1800u);
            EXPECT_EQ(zvrt_lookup_physaddr(got.virtaddr + 0x17FF), got.physaddr + 0x17FF);
            Mapped m = lookup(got.virtaddr + 0x1FFF);
            EXPECT_EQ(m.rc, 0);
            EXPECT_EQ(m.cache, c.want_attr);
            // Deleting must also remove the mapping, which the next lookup checks. It also returns
            // the space before the next row allocates.
            EXPECT_EQ(zvrt_mem_region_delete(r), 0);
            EXPECT_NE(lookup(got.virtaddr).rc, 0);
        }
        zvrt_mem_region_attr a;
        zvrt_mem_region_attr_init(&a);
        zvrt_mem_region r = nullptr;
        // These three calls leave out one required argument in turn: the output handle, the
        // attributes, the pool. A null pool is refused here because the default kind needs
        // physical memory; a virtual region may be created without one.
        EXPECT_EQ(zvrt_mem_region_create(nullptr, 0x1000, pool("FOTA_POOL"), &a), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_mem_region_create(&r, 0x1000, pool("FOTA_POOL"), nullptr), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_mem_region_create(&r, 0x1000, nullptr, &a), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_mem_region_attr_get(r, nullptr), ZVRT_EINVALID);
    });
}

TEST_F(MemoryTest, RegionKindsPlaceTheirRanges) {
    in_kernel([] {
        zvrt_mem_init(kImageEnd);
        zvrt_mem_pool fota = pool("FOTA_POOL");
        zvrt_mem_region_attr a;

        // Physical address given, not page aligned: the region covers its pages.
        zvrt_mem_region_attr_init(&a);
        a.kind = ZVRT_MEM_REGION_KIND_PHYS;
        // 0x80001234 + 0x1000 ends at 0x80002234, so the region touches the pages at 0x80001000
        // and 0x80002000. The attributes keep the unaligned address while the mapping covers both
        // pages in full.
        a.physaddr = 0x80001234;
        zvrt_mem_region phys = nullptr;
        ASSERT_EQ(zvrt_mem_region_create(&phys, 0x1000, fota, &a), 0);
        zvrt_mem_region_attr got = attr_of(phys);
        EXPECT_EQ(got.physaddr, 0x80001234u);
        EXPECT_EQ(got.virtaddr, 0x80001234u);
        EXPECT_EQ(zvrt_lookup_physaddr(0x80002FFF), 0x80002FFFu);   // two pages

        // Fixed: both ranges must be free at that address.
        zvrt_mem_region_attr_init(&a);
        a.kind = ZVRT_MEM_REGION_KIND_FIXED;
        // This page is the second one taken by the region above, although that region was only
        // 0x1000 bytes long, so the request must fail.
        a.physaddr = 0x80002000;
        zvrt_mem_region fixed = nullptr;
        EXPECT_EQ(zvrt_mem_region_create(&fixed, 0x1000, fota, &a), ZVRT_ENOMEM);
        a.physaddr = 0x80100000;
        ASSERT_EQ(zvrt_mem_region_create(&fixed, 0x1000, fota, &a), 0);
        EXPECT_EQ(attr_of(fixed).virtaddr, 0x80100000u);

        // Virtual only: nothing is mapped.
        zvrt_mem_region_attr_init(&a);
        a.kind = ZVRT_MEM_REGION_KIND_VIRTUAL;
        zvrt_mem_region virt = nullptr;
        // No pool is needed, since only addresses are reserved. The attributes then hold
        // placeholders instead of real settings: mode unknown, attribute 63, permission 0 and no
        // physical address.
        ASSERT_EQ(zvrt_mem_region_create(&virt, 0x3000, nullptr, &a), 0);
        got = attr_of(virt);
        EXPECT_EQ(got.kind, ZVRT_MEM_REGION_KIND_VIRTUAL);
        EXPECT_EQ(got.cache_mode, ZVRT_MEM_CACHE_MODE_UNKNOWN);
        EXPECT_EQ(got.cache_attr, 63);
        EXPECT_EQ(got.perm, 0);
        EXPECT_EQ(got.physaddr, kNone);
        EXPECT_EQ(got.size, 0x3000u);
        EXPECT_NE(lookup(got.virtaddr).rc, 0);

        // Queries find mapped regions only.
        zvrt_mem_region q = nullptr;
        // A query takes exactly one address, with kNone in the other place; giving both or neither
        // is an argument error. Any address inside the region will do, as 0x80001800 and
        // 0x80100FFF show.
        EXPECT_EQ(zvrt_mem_region_query(&q, 0x80001800, kNone), 0);
        EXPECT_EQ(q, phys);
        EXPECT_EQ(zvrt_mem_region_query(&q, kNone, 0x80100FFF), 0);
        EXPECT_EQ(q, fixed);
        EXPECT_EQ(zvrt_mem_region_query(&q, got.virtaddr, kNone), ZVRT_ENOMEM);
        EXPECT_EQ(zvrt_mem_region_query(&q, kNone, kNone), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_mem_region_query(&q, 0x80001800, 0x80001800), ZVRT_EINVALID);

        for (zvrt_mem_region r : {phys, fixed, virt}) EXPECT_EQ(zvrt_mem_region_delete(r), 0);
        EXPECT_EQ(zvrt_lookup_physaddr(0x80001234), 0u);
        // Reuses the attributes left from the virtual region and changes only kind and address.
        // 0x80002000 was refused earlier, so success shows that deleting the unaligned region
        // released its second page too.
        a.kind = ZVRT_MEM_REGION_KIND_FIXED;
        a.physaddr = 0x80002000;
        EXPECT_EQ(zvrt_mem_region_create(&fixed, 0x1000, fota, &a), 0);   // given back
    });
}

TEST_F(MemoryTest, AllocatorAlignsBySizeAndMergesTouchingRanges) {
    in_kernel([] {
        zvrt_mem_init(kImageEnd);
        // Returns the physical address on success and the error code cast to unsigned on failure,
        // so one comparison serves both. The regions are not deleted: later requests depend on the
        // space taken by earlier ones, and the order of the calls matters.
        auto create = [](const char *name, uint32_t size) {
            zvrt_mem_region_attr a;
            zvrt_mem_region_attr_init(&a);
            zvrt_mem_region r = nullptr;
            int rc = zvrt_mem_region_create(&r, size, pool(name), &a);
            return rc == 0 ? attr_of(r).physaddr : uint32_t(rc);
        };
        EXPECT_EQ(create("FOTA_POOL", 0x1000), 0x80000000u);
        // The page at 0x80000000 is taken, so the next 64 KB boundary is 0x80010000. That leaves a
        // gap from 0x80001000, which the following one-page request fills.
        EXPECT_EQ(create("FOTA_POOL", 0x10000), 0x80010000u);    // 64 KB aligned
        EXPECT_EQ(create("FOTA_POOL", 0x1000), 0x80001000u);     // first fit in the gap
        // The request is 2 MB but is aligned to 1 MB only: 0x80100000 is not a multiple of 2 MB.
        EXPECT_EQ(create("FOTA_POOL", 0x200000), 0x80100000u);   // 1 MB aligned

        // The default pool is two touching ranges: the image end up to its
        // fixed part, and the fixed part. Only merged do they hold 2 MB.
        EXPECT_EQ(create("DEFAULT_PHYSPOOL", 0x200000), 0x81900000u);
        // The 2 MB above ran from 0x81900000 to 0x81B00000, and what is left of the pool has no
        // room for three pages in a row.
        EXPECT_EQ(create("DEFAULT_PHYSPOOL", 0x3000), uint32_t(ZVRT_ENOMEM));
        EXPECT_EQ(create("STATIC_POOL", 0x100000), uint32_t(ZVRT_ENOMEM));
    });
}

TEST_F(MemoryTest, MappingLookupNeedsSameAttributesAndExtent) {
    in_kernel([] {
        zvrt_mem_init(kImageEnd);
        // The rows use the region at 0xB000000, which is 0x200000 bytes long and ends at
        // 0xB1FFFFF. From 0xB1FF000 a size of 0x1000 just reaches the end and 0x1001 is one byte
        // too many. A region that exists but does not match gives a different error from no region
        // at all.
        const struct {
            uint32_t phys, size, cache, perm;
            int rc;
            uint32_t virt;
        } cases[] = {
            {0xB000010, 0x100, 2, 6, 0, 0xB000010},
            {0xB1FF000, 0x1000, 2, 6, 0, 0xB1FF000},
            {0xB000010, 0x100, 2, 7, ZVRT_ENOTFOUND_MEM, kNone},    // another permission
            {0xB000010, 0x100, 14, 6, ZVRT_ENOTFOUND_MEM, kNone},   // another attribute
            {0xB1FF000, 0x1001, 2, 6, ZVRT_ENOTFOUND_MEM, kNone},   // runs past the region
            {0x80000000, 0x100, 14, 6, ZVRT_ENOMEM, kNone},         // no region
        };
        for (const auto &c : cases) {
            // Starts at 0 so that kNone after a failure is known to have been written by the call.
            uint32_t va = 0;
            EXPECT_EQ(zvrt_mapping_lookup(&va, c.phys, c.size, c.cache, c.perm), c.rc) << std::hex << c.phys;
            EXPECT_EQ(va, c.virt);
        }
        EXPECT_EQ(zvrt_mapping_lookup(nullptr, 0xB000000, 4, 2, 6), ZVRT_EINVALID);
    });
}

TEST_F(MemoryTest, MappingsComeOffInTheirPiecesAndLookUpInEveryAddressSpace) {
    zvrt_pgtable_init();
    // 0x211000 splits into two 1 MB sections, one 64 KB page and one 4 KB page, which the lookups
    // below find at offsets 0x100000, 0x200000 and 0x210000.
    ASSERT_EQ(zvrt_mapping_create(0x90000000, 0x81200000, 0x211000, 14, 6), 0);
    EXPECT_EQ(lookup(0x90100000).size, ZVRT_PAGE_1M);
    EXPECT_EQ(lookup(0x90200000).size, ZVRT_PAGE_64K);
    EXPECT_EQ(lookup(0x90210000).size, ZVRT_PAGE_4K);
    EXPECT_EQ(zvrt_lookup_physaddr(0x90210FFF), 0x81410FFFu);

    ASSERT_EQ(zvrt_asid_alloc(), 1);
    // zvrt_lookup_physaddr takes no address space, so it has to search the module's table as well
    // to find this page. An address mapped in neither table gives 0.
    ASSERT_EQ(zvrt_mapping_create_with_asid(0x70000000, 0x81B42000, 0x1000, 14, 7, 1), 0);
    EXPECT_EQ(zvrt_lookup_physaddr(0x70000010), 0x81B42010u);   // only the module maps it
    EXPECT_EQ(zvrt_lookup_physaddr(0x60000000), 0u);

    // Removal must split the range just as creation did, because unmapping with a page size other
    // than the one in the tables is fatal.
    EXPECT_EQ(zvrt_mapping_remove(0x90000000, 0x81200000, 0x211000), 0);
    EXPECT_EQ(zvrt_lookup_physaddr(0x90000000), 0u);
    EXPECT_EQ(zvrt_lookup_physaddr(0x90210000), 0u);
    EXPECT_EQ(l1_entry(0, 0x90200000), 0u);   // its second-level table went back
    EXPECT_EQ(zvrt_mapping_remove_with_asid(0x70000000, 0x81B42000, 0x1000, 9), ZVRT_EINVALID);
    // 0xFFFFF000 + 0x2000 runs past the top of the 32-bit address space and must be refused before
    // anything is mapped.
    EXPECT_EQ(zvrt_mapping_create(0xFFFFF000, 0x80000000, 0x2000, 14, 6), ZVRT_EINVALID);
}

TEST_F(MemoryTest, CacheOperationsCoverEveryTouchedLine) {
    using R = sim_cpu_record;
    constexpr uint32_t M = SIM_REC_MAINT, B = SIM_REC_BARRIER;
    const R dsb{B, SIM_BARRIER_DSB, 0};
    // The expected records fix the order as well as the set of operations, with the barrier last.
    // Lines are 64 bytes, so 0x81 bytes from 0x80001000 reach a third line, and 2 bytes at
    // 0x8000103F straddle two. At 0x80001010 a size of 0x80 ends at 0x80001090, so the first and
    // third lines are only partly covered; invalidating them without cleaning would lose
    // neighbouring data. Size 0 still issues the barrier.
    const struct {
        uint32_t addr, size, op, cache;
        std::vector<R> want;
    } cases[] = {
        {0x80001000, 0x80, 0, 1, {{M, SIM_MAINT_DCCMVAC, 0x80001000}, {M, SIM_MAINT_DCCMVAC, 0x80001040}, dsb}},
        // Partial lines at either end are cleaned before they are invalidated.
        {0x80001010, 0x80, 1, 1,
         {{M, SIM_MAINT_DCCIMVAC, 0x80001000}, {M, SIM_MAINT_DCIMVAC, 0x80001040},
          {M, SIM_MAINT_DCCIMVAC, 0x80001080}, dsb}},
        {0x80001000, 0x40, 1, 1, {{M, SIM_MAINT_DCIMVAC, 0x80001000}, dsb}},
        {0x80001000, 0x100, 1, 1,
         {{M, SIM_MAINT_DCIMVAC, 0x80001000}, {M, SIM_MAINT_DCIMVAC, 0x80001040},
          {M, SIM_MAINT_DCIMVAC, 0x80001080}, {M, SIM_MAINT_DCIMVAC, 0x800010C0}, dsb}},
        {0x80001000, 0x81, 2, 1,
         {{M, SIM_MAINT_DCCIMVAC, 0x80001000}, {M, SIM_MAINT_DCCIMVAC, 0x80001040},
          {M, SIM_MAINT_DCCIMVAC, 0x80001080}, dsb}},
        {0x8000103F, 2, 2, 1, {{M, SIM_MAINT_DCCIMVAC, 0x80001000}, {M, SIM_MAINT_DCCIMVAC, 0x80001040}, dsb}},
        {0x80001000, 0, 0, 1, {dsb}},
        {0x80001000, 0x41, 0, 0,
         {{M, SIM_MAINT_ICIMVAU, 0x80001000}, {M, SIM_MAINT_ICIMVAU, 0x80001040}, {M, SIM_MAINT_BPIALL, 0}, dsb}},
        {0, 0, 4, 0, {{M, SIM_MAINT_ICIALLU, 0}, {M, SIM_MAINT_BPIALL, 0}, dsb}},
        {0, 0, 5, 1, {{M, SIM_MAINT_TLBIALL, 0}, dsb}},
        {0, 0, 5, 0, {{M, SIM_MAINT_TLBIALL, 0}, dsb}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " op " << c.op << " cache " << c.cache);
        // The log keeps growing across calls, so it is emptied to leave only this row's records.
        sim_cpu_records_clear();
        ASSERT_EQ(zvrt_mem_cache_clean(c.addr, c.size, c.op, c.cache), 0);
        const auto got = cpu_records();
        // Must stop on a mismatch, since the loop below indexes both lists with the same counter.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.want[i].kind) << i;
            EXPECT_EQ(got[i].id, c.want[i].id) << i;
            EXPECT_EQ(got[i].value, c.want[i].value) << i;
        }
    }
    // The bad inputs are a cache selector of 2, an operation of 6, and a range that wraps:
    // 0xFFFFFFC0 + 0x80 exceeds 32 bits.
    for (auto bad : {std::array<uint32_t, 4>{0x1000, 0x40, 0, 2}, {0x1000, 0x40, 6, 1},
                     {0xFFFFFFC0, 0x80, 0, 1}})
        EXPECT_EQ(zvrt_mem_cache_clean(bad[0], bad[1], bad[2], bad[3]), ZVRT_EINVALID);
}

TEST_F(MemoryTest, WholeDataCacheGoesBySetAndWayLevelByLevel) {
    sim_cpu_records_clear();
    ASSERT_EQ(zvrt_mem_cache_clean(0, 0, 3, 1), 0);
    // 128 x 4 lines of level 1, a barrier, 512 x 8 of level 2, a barrier.
    const auto got = cpu_records();
    // The run issues 512 + 1 + 4096 + 1 = 4610 records, more than the log holds, so it keeps only
    // the newest ones and the checks work from its two ends.
    ASSERT_EQ(got.size(), SIM_CPU_LOG_SIZE);
    EXPECT_EQ(got.back().kind, uint32_t(SIM_REC_BARRIER));
    const sim_cpu_record &last = got[got.size() - 2];
    EXPECT_EQ(last.id, uint32_t(SIM_MAINT_DCCSW));
    // A set/way operand holds the way from bit 29, the set from bit 6 and the level minus one from
    // bit 1. Way 7, set 511 of level 2 gives 0xE0007FC2, the last line of the walk.
    EXPECT_EQ(last.value, 7u << 29 | 511u << 6 | 1u << 1);
    // The oldest kept record is level 2, way 0, set 1: everything of level 1
    // and its barrier came before it.
    EXPECT_EQ(got.front().id, uint32_t(SIM_MAINT_DCCSW));
    // Set 1 of way 0 is the second line of level 2, so sets advance faster than ways. Swapping the
    // two loops would fail here.
    EXPECT_EQ(got.front().value, 1u << 6 | 1u << 1);
}

using MemoryDeathTest = MemoryTest;

// EXPECT_DEATH runs its statement in a child process and matches the text against the error
// output, so the parent survives to try the next one. The patterns include the number in the fatal
// message, and have to be updated when that number changes.
TEST_F(MemoryDeathTest, MisuseIsFatal) {
    EXPECT_DEATH(zvrt_mem_init(0), "mem_init:129:");
    // 0x1800 is not a whole number of 4 KB pages. Creating and removing both treat this as fatal
    // instead of returning an error.
    EXPECT_DEATH(zvrt_mapping_create(0x90000000, 0x90000000, 0x1800, 14, 6), "memory:123:");
    EXPECT_DEATH(zvrt_mapping_remove(0x90000000, 0x90000000, 0x1800), "memory:176:");
    EXPECT_DEATH(zvrt_mem_region_delete(nullptr), "memory:430:");
    // Start-up runs inside the child because this test has not called it in the parent. An unknown
    // pool name is fatal, unlike a null name, which returns ZVRT_EINVALID.
    EXPECT_DEATH(
        {
            zvrt_mem_init(kImageEnd);
            zvrt_mem_pool p;
            zvrt_mem_pool_attach("NO_POOL", &p);
        },
        "memory:515:");
}

}  // namespace
