// Private state and helpers of the memory layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw_io.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvrt_pgtable.h"

namespace memmap {

// ---- records handed out a 4 KB page at a time ---------------------------
constexpr uint32_t kReservePages = 16;
constexpr uint32_t kReservePageSize = 0x1000;

struct PageReserve {
    alignas(kReservePageSize) uint8_t pages[kReservePages][kReservePageSize];
    uint32_t used;
};

// A free list of equal records, refilled from the shared page reserve.
struct RecordPool {
    void *free_head;
    uint32_t record_size;
};

void record_pool_init(RecordPool &pool, uint32_t record_size);
void *record_get(RecordPool &pool);   // zeroed; fatal when the reserve is spent
void record_put(RecordPool &pool, void *record);

// ---- range allocator ----------------------------------------------------
constexpr int kBuckets = 5;

struct RangeNode {
    uint32_t base;
    uint32_t size;
    RangeNode *bnext;   // bucket list, ascending size
    RangeNode *bprev;
    RangeNode *anext;   // address list, free and used
    RangeNode *aprev;
    bool used;
};

struct RangeAllocator {
    RangeNode *bucket[kBuckets];
    RangeNode *head;
    RangeNode *tail;
    bool defragmented;
};

void ra_init(RangeAllocator &ra);
// Adds a free range (start-up); its size is taken as is.
void ra_add(RangeAllocator &ra, uint32_t base, uint32_t size);
// A used block of size rounded up to 4 KB, or null.
RangeNode *ra_alloc(RangeAllocator &ra, uint32_t size);
RangeNode *ra_alloc_at(RangeAllocator &ra, uint32_t addr, uint32_t size);
void ra_free(RangeAllocator &ra, RangeNode *node);
int ra_bucket(uint32_t size);

// ---- pools and regions --------------------------------------------------
constexpr int kPoolCount = 5;
constexpr int kPoolRanges = 20;

struct PoolRange {
    uint32_t base;
    uint32_t size;
};
struct PoolRecord {
    char name[ZVRT_MEM_POOL_NAME_LEN];
    PoolRange ranges[kPoolRanges];   // a range of size 0 ends the list
};

}  // namespace memmap

struct zvrt_mem_pool_obj {
    memmap::PoolRecord *record;
    memmap::RangeAllocator ra;
};

// Common head of both region records.
struct zvrt_mem_region_obj {
    zvrt_mem_region_obj *next;
    uint32_t kind;   // 0 mapped, 4 virtual only
    memmap::RangeNode *vnode;
    zvrt_mem_pool_obj *pool;
};

namespace memmap {

constexpr uint32_t kRegionMapped = 0;
constexpr uint32_t kRegionVirtual = ZVRT_MEM_REGION_KIND_VIRTUAL;

struct MappedRegion : zvrt_mem_region_obj {
    RangeNode *pnode;
    uint32_t size;       // as asked
    uint32_t offset;     // of a given physical address inside its first page
    uint8_t kind_byte;
    uint8_t cache_attr;
    uint8_t perm;
    TX_THREAD *creator;
    MappedRegion *parent;
    uint32_t asid;
};

inline uint32_t region_pbase(const MappedRegion &r) { return r.pnode->base; }
inline uint32_t region_vbase(const MappedRegion &r) { return r.vnode->base; }
inline uint32_t region_span(const MappedRegion &r) { return r.pnode->size; }

// ---- translation tables -------------------------------------------------
constexpr uint32_t kL2Tables = ZVRT_PGTABLE_L2_AREA_SIZE / ZVRT_PGTABLE_L2_SIZE;

struct PgtableState {
    uint32_t active;   // ASID bitmap, bit 0 always set
    bool l2_ready;
    kernel_block_pool l2_pool;
    uint8_t l2_owner[kL2Tables];   // ASID whose table owns each second-level table
};

// A decoded descriptor.
struct Mapping {
    uint32_t phys;     // physical address of the looked-up virtual address
    uint32_t size;     // page size
    uint32_t cache;
    uint32_t access;   // 4-bit access code as stored
};
// 0, -14 first level empty, -3 second level empty or undecodable.
int pt_walk(uint32_t asid, uint32_t virt, Mapping *out);
bool asid_active(uint32_t asid);
int access_code(uint32_t perm, uint32_t asid);   // -1 when the permission has none
int perm_from_access(uint32_t access);           // -1 when the code has no permission
bool cache_valid(uint32_t cache);

// ---- the component's state ----------------------------------------------
struct MemState {
    PgtableState pt;

    PageReserve reserve;
    RecordPool nodes;      // RangeNode
    RecordPool regions;    // MappedRegion
    RecordPool vregions;   // zvrt_mem_region_obj

    RangeAllocator kva;    // kernel virtual addresses
    PoolRecord pool_table[kPoolCount];
    zvrt_mem_pool_obj pools[kPoolCount];

    zvrt_mem_region_obj *mapped;   // MappedRegion records
    uint32_t mapped_count;
    zvrt_mem_region_obj *virt_only;

    zvrt::LazyMutex lock;

    uint32_t image_end;
    zvrt_user_space_resolver resolver;
};

extern MemState g_mem;

// Region and allocator lock: the mutex once threads run; nothing is needed
// on the boot path or while the kernel initialises (one flow of control).
class RegionLock {
public:
    RegionLock();
    ~RegionLock();
    RegionLock(const RegionLock &) = delete;
    RegionLock &operator=(const RegionLock &) = delete;

private:
    bool held_ = false;
};

// Pools, regions and the start-up map (memory.cpp).
void memory_state_init();
zvrt_mem_pool_obj *pool_by_name(const char *name);
// Creates a mapped region record for ranges already taken and mapped.
MappedRegion *region_record_new();
void region_link_mapped(MappedRegion *r);

// ---- processor maintenance ----------------------------------------------
void dcache_clean_range(uint32_t addr, uint32_t size);   // by line; the caller ends with a barrier
void tlb_invalidate_page(uint32_t virt, uint32_t asid);
void tlb_invalidate_asid(uint32_t asid);
void barrier_dsb();

// Host view of simulated memory (null outside every memory region).
void *phys_ptr(uint32_t pa);
// Zeroes words of simulated memory; a null or unaligned buffer or a length
// that is not whole words is fatal.
void zero_words(uint32_t pa, uint32_t len);

}  // namespace memmap
