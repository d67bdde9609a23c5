// Shared memory's virtual range: reserved whole once, pages mapped as the
// items in them come into use.
#include "smem_internal.h"

namespace smem {

namespace {

constexpr const char *kFile = "smem_mapping_zvrt.c";

}  // namespace

void map_reserve() {
    zvrt_mem_pool pool = nullptr;
    zvrt_mem_pool_attach("STATIC_POOL", &pool);
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.kind = ZVRT_MEM_REGION_KIND_VIRTUAL;
    attr.virtaddr = g.phys_base;
    // At its physical base when that range is free, anywhere otherwise.
    if (zvrt_mem_region_create(&g.region, g.size, pool, &attr) != ZVRT_EOK) {
        attr.virtaddr = ZVRT_MEM_ADDR_NONE;
        if (zvrt_mem_region_create(&g.region, g.size, pool, &attr) != ZVRT_EOK)
            ERR_FATAL_IN(kFile, g.phys_base, g.size, 0);
    }
    zvrt_mem_region_attr got;
    if (zvrt_mem_region_attr_get(g.region, &got) != ZVRT_EOK) ERR_FATAL_IN(kFile, 0, 0, 0);
    g.virt_base = got.virtaddr;
}

// Maps every page of the range that is not mapped yet: a range whose first
// page is mapped may still reach into pages that are not.
uint32_t map_range(uint32_t offset, uint32_t len, uint32_t cache) {
    if (len == 0) return 0;
    const uint32_t start = offset & ~(kPage - 1);
    const uint64_t end = (uint64_t{offset} + len + kPage - 1) & ~uint64_t{kPage - 1};
    if (end > g.size) ERR_FATAL_IN(kFile, offset, len, g.size);
    for (uint32_t page = start; page < end;) {
        if (zvrt_lookup_physaddr(g.virt_base + page) != 0) {
            page += kPage;
            continue;
        }
        uint32_t run = page;
        while (run < end && zvrt_lookup_physaddr(g.virt_base + run) == 0) run += kPage;
        if (zvrt_mapping_create(g.virt_base + page, g.phys_base + page, run - page, cache, kPerm) !=
            ZVRT_EOK)
            ERR_FATAL_IN(kFile, page, run - page, cache);
        page = run;
    }
    return static_cast<uint32_t>(end - start);
}

}  // namespace smem
