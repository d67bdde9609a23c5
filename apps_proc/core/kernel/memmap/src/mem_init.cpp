// The static memory map, built once on the cold-boot path.
#include <cstring>

#include "err.h"
#include "memmap_internal.h"

namespace memmap {
namespace {

// Brings the memory layer up from nothing: it clears the shared state g_mem, makes the page-table
// area reachable, then fills the kernel virtual allocator and the pools before mapping devices and
// the image. The order carries the design, since a device mapping takes ranges from two allocators
// and a record from a record pool, and all of these must exist first. Device windows become linked
// region records, while image mappings go straight into the page tables. A step that fails stops
// the system, because nothing can run on a partial map.
constexpr const char *kFile = "mem_init";
constexpr uint16_t kLineNoDefaultSlot = 125;
constexpr uint16_t kLineBadImageEnd = 129;
constexpr uint16_t kLineHwioMapping = 213;
constexpr uint16_t kLineNoTableArea = 343;

// Unused slots are zero-filled and a size of 0 ends a pool's list, so a real range must not follow
// an empty one. HWIO_POOL uses 18 of the 20 slots.
constexpr PoolRecord kPoolTable[kPoolCount] = {
    {"DEFAULT_PHYSPOOL", {{ZVRT_MEM_DEFAULT_POOL_BASE, ZVRT_MEM_DEFAULT_POOL_SIZE}}},
    {"HWIO_POOL",
     {{0x0, 0x100000},       {0x200000, 0x100000},  {0x400000, 0x200000},  {0x700000, 0x100000},
      {0x1000000, 0x400000}, {0x1800000, 0x400000}, {0x1E00000, 0x100000}, {0x2000000, 0x1C00000},
      {0x4000000, 0x800000}, {0x6000000, 0x100000}, {0x7700000, 0x300000}, {0x7C00000, 0x100000},
      {0x8000000, 0x100000}, {0x8800000, 0x100000}, {0xB000000, 0x200000}, {0x8600000, 0x29000},
      {0x9002000, 0x2000},   {0xC0000, 0x14000}}},
    {"STATIC_POOL", {{0x81E52000, 0x6E000}, {0x09280000, 0x1000}, {0x81E22000, 0x20000}}},
    {"OEM_POOL", {{ZVRT_MEM_OEM_POOL_BASE, ZVRT_MEM_OEM_POOL_SIZE}}},
    {"FOTA_POOL", {{0x80000000, 0x1280000}}},
};
// These indexes select rows of kPoolTable and the matching g_mem.pools entries, so they must
// change when rows are reordered.
constexpr int kDefaultPool = 0;
constexpr int kHwioPool = 1;

// A device mapping packed in two words: w0 = page number (bits 0..19),
// permission (20..23), cache attribute (24..29), page count low bits
// (30..31); w1 = virtual address (12..31), page count / 4 (0..11).
struct DeviceEntry {
    uint32_t w0;
    uint32_t w1;
};
static_assert(sizeof(DeviceEntry) == 8);

// Expects a 4 KB aligned address and fewer than 16384 pages, as the address shares w1 with the
// page count. Six pages split into 6 & 3 = 2 in w0 and 6 >> 2 = 1 in w1, which map_device joins
// again as 1 * 4 + 2.
constexpr DeviceEntry dev(uint32_t addr, uint32_t pages) {
    return {(addr >> 12) | 6u << 20 | 2u << 24 | (pages & 3u) << 30, addr | ((pages >> 2) & 0xFFFu)};
}

constexpr DeviceEntry kDeviceMap[] = {
    dev(0x22000, 1),     dev(0x23000, 1),     dev(0x24000, 1),     dev(0x25000, 1),
    dev(0x26000, 1),     dev(0x28000, 1),     dev(0x29000, 1),     dev(0x2A000, 1),
    dev(0x2E000, 1),     dev(0x2F000, 1),     dev(0x32000, 1),     dev(0x33000, 1),
    dev(0x34000, 6),     dev(0x40000, 8),     dev(0x48000, 1),     dev(0x50000, 4),
    dev(0x60000, 8),     dev(0x68000, 4),     dev(0x6C000, 1),     dev(0xA0000, 16),
    dev(0x200000, 256),  dev(0x400000, 128),  dev(0x4A0000, 16),   dev(0x500000, 22),
    dev(0x700000, 64),   dev(0x1000000, 1024), dev(0x1800000, 256), dev(0x1900000, 128),
    dev(0x1A00000, 512), dev(0x1E00000, 256), dev(0x2000000, 7168), dev(0x4000000, 2048),
    dev(0x6000000, 48),  dev(0x6041000, 2),   dev(0x6045000, 4),   dev(0x6070000, 48),
    dev(0x7700000, 32),  dev(0x7800000, 37),  dev(0x7840000, 37),  dev(0x7880000, 59),
    dev(0x78C0000, 26),  dev(0x7980000, 64),  dev(0x7C00000, 4),   dev(0x7C40000, 32),
    dev(0x8000000, 64),  dev(0x8801000, 1),   dev(0xB000000, 512), dev(0xC0000, 20),
    dev(0x8600000, 41),  dev(0x9002000, 2),   dev(0x6068000, 1),   dev(0x6038000, 1),
    dev(0x603C000, 1),   dev(0x6043000, 1),   dev(0x606C000, 1),
};
constexpr uint32_t kDeviceMapCount = 55;
static_assert(sizeof(kDeviceMap) / sizeof(kDeviceMap[0]) == kDeviceMapCount);
static_assert(kDeviceMap[0].w0 == 0x42600022u && kDeviceMap[0].w1 == 0x22000u);
static_assert(kDeviceMap[46].w0 == 0x260B000u && kDeviceMap[46].w1 == 0xB000080u);

// Claims the same addresses in HWIO_POOL and in the kernel virtual allocator, then maps them one
// to one. An entry outside the HWIO_POOL ranges is therefore fatal. Fields not set here, such as
// offset and asid, keep the zeroes of a fresh record.
void map_device(const DeviceEntry &e) {
    const uint32_t pa = (e.w0 & 0xFFFFFu) << 12;
    const uint32_t perm = (e.w0 >> 20) & 0xFu;
    const uint32_t cache = (e.w0 >> 24) & 0x3Fu;
    const uint32_t pages = (e.w1 & 0xFFFu) * 4u + (e.w0 >> 30);
    const uint32_t va = e.w1 & ~0xFFFu;
    const uint32_t size = pages * 0x1000u;

    zvrt_mem_pool_obj &hwio = g_mem.pools[kHwioPool];
    RangeNode *p = ra_alloc_at(hwio.ra, pa, size);
    RangeNode *v = ra_alloc_at(g_mem.kva, va, size);
    if (!p || !v || zvrt_mapping_create(va, pa, size, cache, perm) != ZVRT_EOK)
        ERR_FATAL_AT(kFile, kLineHwioMapping, pa, size, 0);
    MappedRegion *r = region_record_new();
    r->vnode = v;
    r->pool = &hwio;
    r->pnode = p;
    r->size = size;
    r->kind_byte = ZVRT_MEM_REGION_KIND_FIXED;
    r->cache_attr = static_cast<uint8_t>(cache);
    r->perm = static_cast<uint8_t>(perm);
    region_link_mapped(r);
}

// Maps one to one without taking a pool range or linking a region, so zvrt_mem_region_query does
// not find the image. A size of 0 is skipped; any other size must be whole pages.
void map_image(uint32_t base, uint32_t size, uint32_t perm) {
    if (size && zvrt_mapping_create(base, base, size, ZVRT_CACHE_WRITEBACK, perm) != ZVRT_EOK)
        ERR_FATAL(base, size, perm);
}

}  // namespace
}  // namespace memmap

using namespace memmap;

extern "C" {

void zvrt_mem_init(uint32_t image_end) {
    std::memset(static_cast<void *>(&g_mem), 0, sizeof g_mem);
    zvrt_pgtable_init();

    // The page-table area first: every later table edit lands in it.
    if (zvrt_pgtable_map(ZVRT_PGTABLE_AREA_BASE, ZVRT_PGTABLE_AREA_BASE, ZVRT_PGTABLE_AREA_SIZE,
                         ZVRT_CACHE_WRITEBACK, ZVRT_PERM_READ | ZVRT_PERM_WRITE, 0) != ZVRT_EOK)
        ERR_FATAL_AT(kFile, kLineNoTableArea, 0, 0, 0);
    zero_words(ZVRT_PGTABLE_AREA_BASE, ZVRT_PGTABLE_L2_AREA_SIZE);

    // The image must end between its message strings and the default pool.
    const uint64_t end = (uint64_t{image_end} + 0xFFF) & ~uint64_t{0xFFF};
    if (image_end == 0 || image_end < ZVRT_MEM_MSG_BASE || end > ZVRT_MEM_DEFAULT_POOL_BASE)
        ERR_FATAL_AT(kFile, kLineBadImageEnd, image_end, 0, 0);
    g_mem.image_end = static_cast<uint32_t>(end);

    record_pool_init(g_mem.nodes, sizeof(RangeNode));
    record_pool_init(g_mem.regions, sizeof(MappedRegion));
    record_pool_init(g_mem.vregions, sizeof(zvrt_mem_region_obj));
    ra_init(g_mem.kva);
    // The third argument is a size, so this range runs from 0x1000 to 0x40000000. Leaving out page
    // 0 means no region is given virtual address 0.
    ra_add(g_mem.kva, 0x1000, 0x40000000 - 0x1000);
    ra_add(g_mem.kva, 0x60000000, 0xFF000000 - 0x60000000);

    std::memcpy(g_mem.pool_table, kPoolTable, sizeof kPoolTable);
    // The gap between the image and the default pool joins that pool as an extra range. An image
    // ending 0x3000 below the pool base adds three pages; one ending exactly there adds nothing.
    if (g_mem.image_end < ZVRT_MEM_DEFAULT_POOL_BASE) {
        PoolRange *slot = nullptr;
        for (PoolRange &r : g_mem.pool_table[kDefaultPool].ranges) {
            if (r.size == 0) {
                slot = &r;
                break;
            }
        }
        if (!slot) ERR_FATAL_AT(kFile, kLineNoDefaultSlot, 0, 0, 0);
        *slot = {g_mem.image_end, ZVRT_MEM_DEFAULT_POOL_BASE - g_mem.image_end};
    }
    // Runs after the gap has been added, since the allocators are filled from the edited copy of
    // the table.
    for (int i = 0; i < kPoolCount; ++i) {
        zvrt_mem_pool_obj &pool = g_mem.pools[i];
        pool.record = &g_mem.pool_table[i];
        ra_init(pool.ra);
        for (const PoolRange &r : pool.record->ranges) {
            if (r.size == 0) break;
            ra_add(pool.ra, r.base, r.size);
        }
    }

    // region_link_mapped inserts at the head, so going backwards leaves entry 0 first in the list.
    for (uint32_t i = kDeviceMapCount; i-- > 0;) map_device(kDeviceMap[i]);

    map_image(ZVRT_MEM_CODE_BASE, ZVRT_MEM_CODE_SIZE, ZVRT_PERM_EXECUTE);
    map_image(ZVRT_MEM_DATA_BASE, ZVRT_MEM_DATA_SIZE, ZVRT_PERM_READ | ZVRT_PERM_WRITE);
    map_image(ZVRT_MEM_MSG_BASE, g_mem.image_end - ZVRT_MEM_MSG_BASE, ZVRT_PERM_READ);

    // Keep the page-table area's addresses out of every later region.
    zvrt_mem_region_attr attr;
    // A virtual region reserves addresses without touching the page tables, which already map this
    // area. The handle is dropped because the reservation is permanent.
    zvrt_mem_region_attr_init(&attr);
    attr.kind = ZVRT_MEM_REGION_KIND_VIRTUAL;
    attr.virtaddr = ZVRT_PGTABLE_AREA_BASE;
    zvrt_mem_region region = nullptr;
    if (zvrt_mem_region_create(&region, ZVRT_PGTABLE_AREA_SIZE, &g_mem.pools[kDefaultPool], &attr) !=
        ZVRT_EOK)
        ERR_FATAL(0, 0, 0);
}

uint32_t zvrt_mem_image_end_get(void) { return g_mem.image_end; }

}  // extern "C"
