// Pools, memory regions and mappings.
#include <algorithm>
#include <bit>
#include <cstring>

#include "err.h"
#include "memmap_internal.h"

namespace memmap {

// Joins the range allocators, the page tables and the region records into one region interface.
// Creating a region claims a physical range and a kernel virtual range, maps one to the other in
// the largest pages that fit, and links a record; deleting walks the same steps back. Region lists
// and allocators are guarded by RegionLock, which the public calls take, while the page tables
// have their own interrupt lock underneath. The mapping calls can also be used without a region,
// and then leave no record for queries to find.
MemState g_mem;

namespace {

constexpr const char *kFile = "memory";
constexpr uint16_t kLineDeleteUnknownRegion = 90;
constexpr uint16_t kLineMapRagged = 123;
constexpr uint16_t kLineUnmapRagged = 176;
constexpr uint16_t kLineDefaultWithAddress = 259;
constexpr uint16_t kLineFixedWithoutAddress = 371;
constexpr uint16_t kLineBadRegionKind = 403;
constexpr uint16_t kLineDeleteNullRegion = 430;
constexpr uint16_t kLineUnknownPool = 515;
constexpr uint16_t kLineQueryBeforeRegions = 545;
// Kept 64 bits wide so that ~(kPage - 1) preserves the upper half of a sum. A 32-bit mask would
// drop the carry and hide the overflow that span_of tests for.
constexpr uint64_t kPage = 0x1000;

struct FixedRegion {
    uint32_t id;
    uint32_t base;
    uint32_t size;
};
// Searched by the id field, not by position.
constexpr FixedRegion kFixedRegions[3] = {
    {0, 0, 0},
    {MEM_REGION_ID_APP_MODULES, ZVRT_MEM_OEM_POOL_BASE, ZVRT_MEM_OEM_POOL_SIZE},
    {MEM_REGION_ID_TZ_APPS, ZVRT_MEM_TZ_APPS_BASE, ZVRT_MEM_TZ_APPS_SIZE},
};

bool given(uint32_t addr) { return addr != ZVRT_MEM_ADDR_NONE; }

// Size of the pages covering size bytes from an in-page offset; 0 when it
// does not fit in 32 bits.
uint32_t span_of(uint32_t size, uint32_t offset) {
    // Size 0x1000 at offset 0x104 gives 0x2103 before masking and 0x2000 after it, because the
    // bytes touch two pages. Size 0 at offset 0 also yields 0, so create_locked reports it like an
    // overflow, as out of memory.
    uint64_t r = (uint64_t{size} + offset + kPage - 1) & ~(kPage - 1);
    return r > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(r);
}

// Turns the caller's mode into the attribute value the page tables take. The attr argument counts
// only in attribute mode; map_common checks the result once more with cache_valid.
uint32_t cache_for_mode(uint8_t mode, uint8_t attr) {
    switch (mode) {
    case ZVRT_MEM_CACHE_MODE_DEVICE_NONSHARED: return ZVRT_CACHE_NONSHARED_DEVICE;
    case ZVRT_MEM_CACHE_MODE_DEVICE_SHARED: return ZVRT_CACHE_SHARED_DEVICE;
    case ZVRT_MEM_CACHE_MODE_STRONGLY_ORDERED: return ZVRT_CACHE_STRONGLY_ORDERED;
    case ZVRT_MEM_CACHE_MODE_ATTRIBUTE: return cache_valid(attr) ? attr : ZVRT_MEM_CACHE_INVALID;
    default: return ZVRT_MEM_CACHE_INVALID;   // an unknown mode selects nothing usable
    }
}

// Works from the stored value alone, so a region created in attribute mode with the shared-device
// value reads back as shared-device mode.
uint8_t mode_for_cache(uint32_t cache) {
    switch (cache) {
    case ZVRT_CACHE_NONSHARED_DEVICE: return ZVRT_MEM_CACHE_MODE_DEVICE_NONSHARED;
    case ZVRT_CACHE_SHARED_DEVICE: return ZVRT_MEM_CACHE_MODE_DEVICE_SHARED;
    case ZVRT_CACHE_STRONGLY_ORDERED: return ZVRT_MEM_CACHE_MODE_STRONGLY_ORDERED;
    default: return cache_valid(cache) ? ZVRT_MEM_CACHE_MODE_ATTRIBUTE : ZVRT_MEM_CACHE_MODE_UNKNOWN;
    }
}

// Page index of the next piece of a mapping: the largest page that the
// remaining size and both addresses' alignment allow.
uint32_t piece_size(uint32_t va, uint32_t pa, uint32_t size) {
    // Page sizes grow by 16, so four more trailing zero bits raise the class by one: 12 gives 4
    // KB, 16 gives 64 KB, 20 gives 1 MB, 24 gives 16 MB. Address 0 has 32 trailing zeroes and is
    // capped at class 3.
    auto align_class = [](uint32_t addr) {
        int tz = std::countr_zero(addr);
        return tz < 12 ? 0 : std::min(3, (tz - 12) / 4);
    };
    // Needs at least one whole page, which the calling loops ensure by stopping when nothing
    // remains. A size of 0x25000 has 14 leading zeroes, so (19 - 14) / 4 = 1 allows 64 KB.
    int idx = std::min(3, (19 - std::countl_zero(size)) / 4);
    idx = std::min({idx, align_class(va), align_class(pa)});
    return 0x1000u << (4 * idx);
}

// Summed in 64 bits so that a range ending exactly at 4 GB is accepted.
bool fits(uint32_t addr, uint32_t size) { return uint64_t{addr} + size <= 0x100000000ull; }

bool list_unlink(zvrt_mem_region_obj *&head, zvrt_mem_region_obj *item) {
    // Walks the links themselves, so removing the head needs no special case. The item is compared
    // by address and touched only once found, which lets zvrt_mem_region_delete try a handle on
    // both lists before it knows the record's type.
    for (zvrt_mem_region_obj **p = &head; *p; p = &(*p)->next) {
        if (*p == item) {
            *p = item->next;
            item->next = nullptr;
            return true;
        }
    }
    return false;
}

// Covers whole pages, including bytes beyond the size that was asked for. The 64-bit end keeps a
// block that reaches 4 GB from wrapping.
bool holds_phys(const MappedRegion &r, uint32_t pa) {
    return pa >= region_pbase(r) && uint64_t{pa} < uint64_t{region_pbase(r)} + region_span(r);
}

// Uses the physical span for the virtual side too; both ranges of a region are taken with the same
// size.
bool holds_virt(const MappedRegion &r, uint32_t va) {
    return va >= region_vbase(r) && uint64_t{va} < uint64_t{region_vbase(r)} + region_span(r);
}

// Expects the region lock to be held or the system to be booting. Resources are taken in the order
// physical range, virtual range, mapping, record, and a failure gives back what was taken before
// it. A virtual region returns early and ignores pool, cache and permission.
zvrt_result create_locked(zvrt_mem_region *out, uint32_t size, zvrt_mem_pool_obj *pool,
                          const zvrt_mem_region_attr &a, uint32_t cache, uint32_t perm) {
    RangeAllocator &kva = g_mem.kva;
    if (a.kind == ZVRT_MEM_REGION_KIND_VIRTUAL) {
        const uint32_t span = span_of(size, 0);
        if (!span) return ZVRT_ENOMEM;
        RangeNode *v = given(a.virtaddr) ? ra_alloc_at(kva, a.virtaddr, span) : ra_alloc(kva, span);
        if (!v) return ZVRT_ENOMEM;
        auto *r = static_cast<zvrt_mem_region_obj *>(record_get(g_mem.vregions));
        r->kind = kRegionVirtual;
        r->vnode = v;
        r->next = g_mem.virt_only;
        g_mem.virt_only = r;
        *out = r;
        return ZVRT_EOK;
    }
    // Contradictory requests are fatal and are tested before the null pool, which merely returns
    // an error.
    if (a.kind != ZVRT_MEM_REGION_KIND_DEFAULT && a.kind != ZVRT_MEM_REGION_KIND_PHYS &&
        a.kind != ZVRT_MEM_REGION_KIND_FIXED)
        ERR_FATAL_AT(kFile, kLineBadRegionKind, a.kind, size, 0);
    if (a.kind == ZVRT_MEM_REGION_KIND_DEFAULT && (given(a.physaddr) || given(a.virtaddr)))
        ERR_FATAL_AT(kFile, kLineDefaultWithAddress, a.physaddr, a.virtaddr, size);
    if (a.kind == ZVRT_MEM_REGION_KIND_FIXED && !given(a.physaddr))
        ERR_FATAL_AT(kFile, kLineFixedWithoutAddress, size, 0, 0);
    if (!pool) return ZVRT_EINVALID;

    // For physical address 0x9280104 and size 0x1000 the offset is 0x104, the first page 0x9280000
    // and the span 0x2000. The offset is stored so that zvrt_mem_region_attr_get can return the
    // address as asked.
    const uint32_t offset = given(a.physaddr) ? a.physaddr & 0xFFFu : 0;
    // Meaningful only when a physical address was given; the uses below are limited to such cases.
    const uint32_t pfirst = a.physaddr & ~0xFFFu;
    const uint32_t span = span_of(size, offset);
    if (!span) return ZVRT_ENOMEM;

    RangeNode *p = given(a.physaddr) ? ra_alloc_at(pool->ra, pfirst, span) : ra_alloc(pool->ra, span);
    if (!p) return ZVRT_ENOMEM;
    RangeNode *v = nullptr;
    // A fixed region must get virtual equal to physical and has no fallback. A physical region
    // with a virtual address gets exactly that page address or fails. The remaining requests try
    // virtual equal to physical first and then accept a free kernel range.
    if (a.kind == ZVRT_MEM_REGION_KIND_FIXED) {
        v = ra_alloc_at(kva, pfirst, span);
    } else if (a.kind == ZVRT_MEM_REGION_KIND_PHYS && given(a.virtaddr)) {
        v = ra_alloc_at(kva, a.virtaddr & ~0xFFFu, span);
    } else {
        v = ra_alloc_at(kva, p->base, span);
        if (!v) v = ra_alloc(kva, span);
    }
    if (!v) {
        ra_free(pool->ra, p);
        return ZVRT_ENOMEM;
    }
    // Whatever error the mapping returns, the caller sees ZVRT_ENOMEM once both ranges are back in
    // their allocators.
    if (zvrt_mapping_create_with_asid(v->base, p->base, span, cache, perm, a.asid) != ZVRT_EOK) {
        ra_free(kva, v);
        ra_free(pool->ra, p);
        return ZVRT_ENOMEM;
    }
    // Taken last: record_get stops the system instead of failing, so there is nothing to undo from
    // here on.
    MappedRegion *r = region_record_new();
    r->vnode = v;
    r->pool = pool;
    r->pnode = p;
    r->size = size;
    r->offset = offset;
    r->kind_byte = a.kind;
    r->cache_attr = static_cast<uint8_t>(cache);
    r->perm = static_cast<uint8_t>(perm);
    r->creator = tx_thread_identify();
    r->asid = a.asid;
    region_link_mapped(r);
    *out = r;
    return ZVRT_EOK;
}

}  // namespace

// ---- lock -----------------------------------------------------------------

RegionLock::RegionLock() {
    // Returning early leaves held_ false, so the destructor releases only a mutex that this object
    // took.
    if (tx_thread_system_state() != 0 || !tx_thread_identify()) return;
    zvrt_mutex_lock(g_mem.lock.get());
    held_ = true;
}

RegionLock::~RegionLock() {
    if (held_) zvrt_mutex_unlock(&g_mem.lock.mutex);
}

// ---- shared helpers -------------------------------------------------------

zvrt_mem_pool_obj *pool_by_name(const char *name) {
    // A pool without a record is passed over, so no name matches before zvrt_mem_init has filled
    // the table.
    for (zvrt_mem_pool_obj &p : g_mem.pools)
        if (p.record && std::strncmp(p.record->name, name, ZVRT_MEM_POOL_NAME_LEN) == 0) return &p;
    return nullptr;
}

// The record comes zeroed and unlinked. The caller must fill in both range nodes before linking
// it, since list searches read them without a check.
MappedRegion *region_record_new() {
    auto *r = static_cast<MappedRegion *>(record_get(g_mem.regions));
    r->kind = kRegionMapped;
    return r;
}

// Inserts at the head, so searches meet the newest region first. The caller holds the region lock
// or runs at boot; mapped_count is lowered again in zvrt_mem_region_delete.
void region_link_mapped(MappedRegion *r) {
    r->next = g_mem.mapped;
    g_mem.mapped = r;
    ++g_mem.mapped_count;
}

void *phys_ptr(uint32_t pa) { return sim_phys_to_virt(pa); }

}  // namespace memmap

using namespace memmap;

extern "C" {

// ---- pools ------------------------------------------------------------------

zvrt_result zvrt_mem_pool_attach(const char *name, zvrt_mem_pool *pool_out) {
    // Null arguments return an error, but an unknown name is fatal, so callers cannot use this to
    // probe for a pool.
    if (!name || !pool_out) return ZVRT_EINVALID;
    zvrt_mem_pool_obj *p = pool_by_name(name);
    if (!p) ERR_FATAL_AT(kFile, kLineUnknownPool, 0, 0, 0);
    *pool_out = p;
    return ZVRT_EOK;
}

uint32_t zvrt_oem_pool_size_get(void) {
    // Reports the first range alone, and 0 while the pools are not yet set up.
    zvrt_mem_pool_obj *p = pool_by_name("OEM_POOL");
    return p ? p->record->ranges[0].size : 0;
}

zvrt_result zvrt_getMemRegionInfo(uint32_t id, uint32_t *base_out, uint32_t *size_out) {
    // On a refused request the outputs that do exist are set to 0, so a caller that ignores the
    // result sees an empty region.
    if (!base_out || !size_out ||
        (id != MEM_REGION_ID_APP_MODULES && id != MEM_REGION_ID_TZ_APPS)) {
        if (base_out) *base_out = 0;
        if (size_out) *size_out = 0;
        return ZVRT_EINVALID;
    }
    for (const FixedRegion &f : kFixedRegions) {
        if (f.id == id) {
            *base_out = f.base;
            *size_out = f.size;
            return ZVRT_EOK;
        }
    }
    return ZVRT_EKERNEL;
}

// ---- regions ----------------------------------------------------------------

void zvrt_mem_region_attr_init(zvrt_mem_region_attr *attr) {
    // The defaults describe a cached read and write region with no address wishes, in the kernel's
    // address space. The size field is informative: creation uses its own size argument.
    if (!attr) return;
    attr->kind = ZVRT_MEM_REGION_KIND_DEFAULT;
    attr->cache_mode = ZVRT_MEM_CACHE_MODE_ATTRIBUTE;
    attr->cache_attr = ZVRT_CACHE_WRITEBACK;
    attr->perm = ZVRT_PERM_READ | ZVRT_PERM_WRITE;
    attr->physaddr = ZVRT_MEM_ADDR_NONE;
    attr->virtaddr = ZVRT_MEM_ADDR_NONE;
    attr->size = 0;
    attr->asid = 0;
}

zvrt_result zvrt_mem_region_create(zvrt_mem_region *region_out, uint32_t size, zvrt_mem_pool pool,
                                   const zvrt_mem_region_attr *attr) {
    if (!region_out || !attr) return ZVRT_EINVALID;
    // Reduced in a copy because the attributes belong to the caller. The region record keeps the
    // reduced permission, so reading the attributes back shows no execute right outside OEM_POOL.
    uint32_t perm = attr->perm;
    // Only module memory may hold code.
    if (!pool || std::strncmp(pool->record->name, "OEM_POOL", ZVRT_MEM_POOL_NAME_LEN) != 0)
        perm &= ~ZVRT_PERM_EXECUTE;
    const uint32_t cache = cache_for_mode(attr->cache_mode, attr->cache_attr);
    RegionLock lock;
    return create_locked(region_out, size, pool, *attr, cache, perm);
}

zvrt_result zvrt_mem_region_delete(zvrt_mem_region region) {
    if (!region) ERR_FATAL_AT(kFile, kLineDeleteNullRegion, 0, 0, 0);
    RegionLock lock;
    // Membership in a list decides the record type, and the cast below is valid only after this
    // match.
    if (list_unlink(g_mem.mapped, region)) {
        auto *mapped = static_cast<MappedRegion *>(region);
        --g_mem.mapped_count;
        // Unmapped before the ranges are freed, so that they are not offered again while still
        // mapped. Base, span and asid must equal those used at creation, or the pieces would not
        // line up with the pages in the tables.
        zvrt_mapping_remove_with_asid(region_vbase(*mapped), region_pbase(*mapped),
                                      region_span(*mapped), mapped->asid);
        ra_free(g_mem.kva, mapped->vnode);
        ra_free(mapped->pool->ra, mapped->pnode);
        // Returned after the ranges, as the record holds the pointers to their nodes.
        record_put(g_mem.regions, mapped);
        return ZVRT_EOK;
    }
    if (list_unlink(g_mem.virt_only, region)) {
        ra_free(g_mem.kva, region->vnode);
        record_put(g_mem.vregions, region);
        return ZVRT_EOK;
    }
    ERR_FATAL_AT(kFile, kLineDeleteUnknownRegion, 0, 0, 0);
}

zvrt_result zvrt_phys_region_create(uint32_t size, zvrt_phys_region *out) {
    // Makes a zeroed, CPU-visible buffer from the default pool. The output is emptied before work
    // starts, so after a later failure it can still go to zvrt_phys_region_delete. The calls below
    // take the region lock one at a time.
    if (out == nullptr || size == 0) return ZVRT_EINVALID;
    *out = zvrt_phys_region{};
    zvrt_mem_pool pool = nullptr;
    if (zvrt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool) != ZVRT_EOK) return ZVRT_ENOMEM;
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.perm = ZVRT_PERM_READ | ZVRT_PERM_WRITE;
    attr.size = size;
    zvrt_mem_region region = nullptr;
    if (zvrt_mem_region_create(&region, size, pool, &attr) != ZVRT_EOK) return ZVRT_ENOMEM;
    zvrt_mem_region_attr got;
    auto *host = zvrt_mem_region_attr_get(region, &got) == ZVRT_EOK
                     ? static_cast<uint8_t *>(sim_phys_to_virt(got.physaddr))
                     : nullptr;
    // Without a host view the memory cannot be cleared or used, so the region is given back.
    if (host == nullptr) {
        zvrt_mem_region_delete(region);
        return ZVRT_ENOMEM;
    }
    std::memset(host, 0, size);
    *out = zvrt_phys_region{region, host, got.physaddr, size};
    return ZVRT_EOK;
}

void zvrt_phys_region_delete(zvrt_phys_region *r) {
    if (r == nullptr) return;
    // Accepts an already empty structure, and emptying it afterwards makes a second call harmless.
    if (r->region != nullptr) zvrt_mem_region_delete(r->region);
    *r = zvrt_phys_region{};
}

zvrt_result zvrt_mem_region_attr_get(zvrt_mem_region region, zvrt_mem_region_attr *attr_out) {
    if (!region || !attr_out) return ZVRT_EINVALID;
    RegionLock lock;
    // Virtual records have no MappedRegion part, so they must be handled before the cast. Their
    // size is the rounded block size, whereas a mapped region reports the size that was asked for.
    if (region->kind == kRegionVirtual) {
        attr_out->kind = ZVRT_MEM_REGION_KIND_VIRTUAL;
        attr_out->cache_mode = ZVRT_MEM_CACHE_MODE_UNKNOWN;
        attr_out->cache_attr = ZVRT_MEM_CACHE_INVALID;
        attr_out->perm = 0;
        attr_out->physaddr = ZVRT_MEM_ADDR_NONE;
        attr_out->virtaddr = region->vnode->base;
        attr_out->size = region->vnode->size;
        attr_out->asid = 0;
        return ZVRT_EOK;
    }
    const auto &r = *static_cast<MappedRegion *>(region);
    attr_out->kind = r.kind_byte;
    attr_out->cache_mode = mode_for_cache(r.cache_attr);
    attr_out->cache_attr = r.cache_attr;
    attr_out->perm = r.perm;
    // A region made for 0x9280104 has page base 0x9280000 and offset 0x104, so the original
    // address comes back. The same offset applies to the virtual address.
    attr_out->physaddr = region_pbase(r) + r.offset;
    attr_out->virtaddr = region_vbase(r) + r.offset;
    attr_out->size = r.size;
    attr_out->asid = r.asid;
    return ZVRT_EOK;
}

zvrt_result zvrt_mem_region_query(zvrt_mem_region *region_out, uint32_t virt, uint32_t phys) {
    // Equal answers mean that both addresses or neither were given; exactly one is required.
    if (!region_out || given(virt) == given(phys)) return ZVRT_EINVALID;
    RegionLock lock;
    if (!g_mem.mapped) ERR_FATAL_AT(kFile, kLineQueryBeforeRegions, virt, phys, 0);
    // Covers mapped regions only. On a miss the output keeps its old value.
    for (zvrt_mem_region_obj *o = g_mem.mapped; o; o = o->next) {
        auto *r = static_cast<MappedRegion *>(o);
        if (given(virt) ? holds_virt(*r, virt) : holds_phys(*r, phys)) {
            *region_out = r;
            return ZVRT_EOK;
        }
    }
    return ZVRT_ENOMEM;
}

// ---- mappings ---------------------------------------------------------------

zvrt_result zvrt_mapping_create_with_asid(uint32_t virt, uint32_t phys, uint32_t size,
                                          uint32_t cache, uint32_t perm, uint32_t asid) {
    if (size & 0xFFFu) ERR_FATAL_AT(kFile, kLineMapRagged, virt, phys, size);
    // Tested before the first table write, so positions in the loop cannot wrap.
    if (!fits(virt, size) || !fits(phys, size)) return ZVRT_EINVALID;
    uint32_t done = 0;
    while (done < size) {
        // At 0x7840000 for both addresses, size 0x25000 is cut into two 64 KB pages and five 4 KB
        // pages.
        const uint32_t piece = piece_size(virt + done, phys + done, size - done);
        int r = zvrt_pgtable_map(virt + done, phys + done, piece, cache, perm, asid);
        if (r != ZVRT_EOK) {
            // All or nothing: take back the pieces already made.
            for (uint32_t undone = 0; undone < done;) {
                // Repeats piece_size over the same positions and total, so the cuts equal those
                // made above. zvrt_pgtable_unmap stops the system if a page size differs from what
                // is mapped.
                const uint32_t p = piece_size(virt + undone, phys + undone, size - undone);
                zvrt_pgtable_unmap(virt + undone, p, asid);
                undone += p;
            }
            return r;
        }
        done += piece;
    }
    return ZVRT_EOK;
}

zvrt_result zvrt_mapping_create(uint32_t virt, uint32_t phys, uint32_t size, uint32_t cache,
                                uint32_t perm) {
    return zvrt_mapping_create_with_asid(virt, phys, size, cache, perm, ZVRT_ASID_KERNEL);
}

zvrt_result zvrt_mapping_remove_with_asid(uint32_t virt, uint32_t phys, uint32_t size,
                                          uint32_t asid) {
    if (size & 0xFFFu) ERR_FATAL_AT(kFile, kLineUnmapRagged, virt, phys, size);
    if (asid > ZVRT_ASID_MAX || !fits(virt, size) || !fits(phys, size)) return ZVRT_EINVALID;
    for (uint32_t done = 0; done < size;) {
        // The split is recomputed rather than stored, so the call must repeat the addresses and
        // size of the mapping. Removing 4 KB out of a 64 KB page, for instance, is fatal in
        // unmap_page.
        const uint32_t piece = piece_size(virt + done, phys + done, size - done);
        int r = zvrt_pgtable_unmap(virt + done, piece, asid);
        // Stops at the first error; pieces handled before it stay unmapped.
        if (r != ZVRT_EOK) return r;
        done += piece;
    }
    return ZVRT_EOK;
}

zvrt_result zvrt_mapping_remove(uint32_t virt, uint32_t phys, uint32_t size) {
    return zvrt_mapping_remove_with_asid(virt, phys, size, ZVRT_ASID_KERNEL);
}

zvrt_result zvrt_mapping_lookup(uint32_t *virt_out, uint32_t phys, uint32_t size, uint32_t cache,
                                uint32_t perm) {
    if (!virt_out) return ZVRT_EINVALID;
    RegionLock lock;
    *virt_out = ZVRT_MEM_ADDR_NONE;
    // Looks through region records, not page tables. The first region that holds the address
    // settles the result: if its attributes differ or the range runs past its end, the search ends
    // with ZVRT_ENOTFOUND_MEM.
    for (zvrt_mem_region_obj *o = g_mem.mapped; o; o = o->next) {
        auto *r = static_cast<MappedRegion *>(o);
        if (!holds_phys(*r, phys)) continue;
        const bool inside = uint64_t{phys} + size <= uint64_t{region_pbase(*r)} + region_span(*r);
        if (r->cache_attr != cache || r->perm != perm || !inside) return ZVRT_ENOTFOUND_MEM;
        *virt_out = region_vbase(*r) + (phys - region_pbase(*r));
        return ZVRT_EOK;
    }
    return ZVRT_ENOMEM;
}

uint32_t zvrt_lookup_physaddr(uint32_t virt) {
    // Takes the interrupt lock, not the region lock, because that is what table edits run under.
    // The kernel table is tried first, then the active modules in ascending order; 0 means that no
    // walk succeeded.
    uint32_t saved = zvrt_intlock_save();
    uint32_t pa = 0;
    for (uint32_t asid = 0; asid < ZVRT_ASID_COUNT; ++asid) {
        Mapping m{};
        if (asid_active(asid) && pt_walk(asid, virt, &m) == ZVRT_EOK) {
            pa = m.phys;
            break;
        }
    }
    zvrt_intlock_restore(saved);
    return pa;
}

// ---- byte helpers -----------------------------------------------------------

void zvrt_mem_fill(void *dst, uint8_t value, size_t size) {
    if (dst && size) std::memset(dst, value, size);
}

size_t zvrt_mem_compare(const void *a, const void *b, size_t size) {
    // Two null pointers are equal; a single null differs at position 1 unless size is 0.
    if (!a || !b) return (size && a != b) ? 1 : 0;
    const auto *pa = static_cast<const uint8_t *>(a);
    const auto *pb = static_cast<const uint8_t *>(b);
    // The result is the one-based position of the first difference, so a mismatch in the third
    // byte returns 3.
    for (size_t i = 0; i < size; ++i)
        if (pa[i] != pb[i]) return i + 1;
    return 0;
}

size_t zvrt_mem_copy(void *dst, const void *src, size_t size) {
    if (!dst || !src || !size) return 0;
    // memmove keeps overlapping buffers correct.
    std::memmove(dst, src, size);
    return size;
}

}  // extern "C"
