// The system heap where start-up puts it, for test chips that build the
// memory map themselves: the pages from the image end to the default pool's
// fixed part are taken out of "DEFAULT_PHYSPOOL" and given to the heap, so
// the pool hands out only its own 512 KB, as in the image. Without it the
// heap lies on pages the pool may hand out. Called after the memory map is
// built and before the first allocation.
#pragma once

#include "hw_io.h"
#include "memheap.h"
#include "zvrt_mem.h"

namespace memheap_test {

inline bool heap_as_startup() {
    zvrt_mem_pool pool = nullptr;
    if (zvrt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool) != ZVRT_EOK) return false;
    const uint32_t start = zvrt_mem_image_end_get();
    if (start == 0 || start >= ZVRT_MEM_DEFAULT_POOL_BASE) return false;
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.kind = ZVRT_MEM_REGION_KIND_PHYS;
    attr.perm = ZVRT_PERM_READ | ZVRT_PERM_WRITE;
    attr.physaddr = start;
    zvrt_mem_region region = nullptr;
    if (zvrt_mem_region_create(&region, ZVRT_MEM_DEFAULT_POOL_BASE - start, pool, &attr) != ZVRT_EOK)
        return false;
    zvrt_mem_region_attr_get(region, &attr);
    sys_heap_region_set(attr.virtaddr, attr.virtaddr + (ZVRT_MEM_DEFAULT_POOL_BASE - start));
    return true;
}

}  // namespace memheap_test
