// Uncached regions from the default physical pool, one memory region each.
#include "hsu_al_mem.h"

#include <cstring>

#include "err.h"
#include "hw_io.h"
#include "hsu_log.h"
#include "zvrt_mem.h"

namespace {

// Provides zero-filled device-shared memory that the processor and the controller reach at
// different addresses. A table of 16 slots owns the regions, and a null region handle marks a slot
// as free. Freeing searches the table for the exact processor address that the allocation
// returned.
constexpr uint32_t kRegions = 16;

struct Region {
    zvrt_mem_region region;
    void *host;
};
Region g_regions[kRegions];

}  // namespace

extern "C" {

int usb_alloc_memory(uint32_t size, void **virt_out, uint32_t *phys_out) {
    zvrt_mem_pool pool = nullptr;
    Region *slot = nullptr;
    for (Region &r : g_regions)
        if (r.region == nullptr && slot == nullptr) slot = &r;
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.cache_mode = ZVRT_MEM_CACHE_MODE_DEVICE_SHARED;
    if (slot == nullptr || size == 0 || virt_out == nullptr || phys_out == nullptr ||
        zvrt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool) != ZVRT_EOK ||
        zvrt_mem_region_create(&slot->region, size, pool, &attr) != ZVRT_EOK) {
        HSU_ULOG(HSU_LOG_ENG, "uncached mem alloc failed size (%d)", int(size));
        return 0;
    }
    // Creation yields only a handle, so the attributes are read back for the region's address.
    // That gives the physical address, and from it the pointer the caller uses; failure at either
    // step deletes the region and frees the slot.
    zvrt_mem_region_attr_get(slot->region, &attr);
    const uint32_t phys = zvrt_lookup_physaddr(attr.virtaddr);
    void *host = phys != 0 ? sim_phys_to_virt(phys) : nullptr;
    if (host == nullptr) {
        zvrt_mem_region_delete(slot->region);
        *slot = Region{};
        HSU_ULOG(HSU_LOG_ENG, "uncached mem alloc failed size (%d)", int(size));
        return 0;
    }
    slot->host = host;
    std::memset(host, 0, size);
    *virt_out = host;
    *phys_out = phys;
    return 1;
}

int usb_free_memory(void *virt) {
    if (virt == nullptr) ERR_FATAL(0, 0, 0);
    for (Region &r : g_regions) {
        // An address inside a region does not match, only its start.
        if (r.region == nullptr || r.host != virt) continue;
        zvrt_mem_region_delete(r.region);
        r = Region{};
        return 1;
    }
    HSU_ULOG(HSU_LOG_ENG, "free_mem_fail %u, vir_addr 0x%X", 0u, uint32_t(reinterpret_cast<uintptr_t>(virt)));
    return 0;
}

}  // extern "C"
