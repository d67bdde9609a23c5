// Shared memory: bring-up, the fixed area, the legacy heap, the extended
// calls and the version words.
#include "smem_internal.h"

#include <new>

#include "hw_io.h"
#include "msg.h"

namespace smem {

// The module's single state, shared with locate(). That function fills in the block's base and
// size on its own, so the fixed items can be used before smem_init has run.
state g;

namespace {

constexpr const char *kFile = "smem.c";
constexpr uint32_t kVersionItemFirst = 107, kVersionItemLast = 131;
constexpr uint32_t kSmemVersion = 0x000B2002, kSmemVersionMask = 0xFFFF0000;
constexpr uint32_t kSecondaryBase = 0x00060000, kSecondarySize = 0x3000;
constexpr uint32_t kSecondaryRegionMin = 3;   // region words above this are the secondary's

// smem_init moves g.up from kDown to kComingUp to claim the bring-up, and to kUp once locks, heap
// and partitions are ready.
enum { kDown = 0, kComingUp = 1, kUp = 2 };

const fixed_item *fixed(uint32_t id) {
    for (const fixed_item &f : kFixed)
        if (f.id == id) return &f;
    return nullptr;
}

// Indexes g.slots, so a host must have passed bad_host first; SMEM_HOST_LEGACY is caught before
// the index is used. A host without a partition falls back to the legacy heap.
bool is_legacy(uint32_t host) {
    return host == SMEM_HOST_APPS || host == SMEM_HOST_LEGACY || g.slots[host].size == 0;
}

bool bad_host(uint32_t host) { return host >= SMEM_NUM_HOSTS && host != SMEM_HOST_LEGACY; }

// The address an allocation-table entry gives, or null when it does not lie
// inside its region.
void *entry_address(const alloc_entry &e, uint32_t *size) {
    // Each shared word is read once, so the values checked are the values used even if another
    // processor changes the entry meanwhile. The sums are 64-bit because offset 0xFFFFFFF0 plus
    // 0x20 would wrap to 0x10 in 32 bits and pass.
    const uint32_t offset = load(e.offset), bytes = load(e.size), region = load(e.region);
    if (region > kSecondaryRegionMin) {
        if (g.sec_host == nullptr || uint64_t{offset} + bytes > g.sec_size) return nullptr;
        *size = bytes;
        return g.sec_host + offset;
    }
    // An item ending at the block's end or beyond is not inside it.
    if (uint64_t{offset} + bytes >= g.size) return nullptr;
    *size = bytes;
    return g.base + offset;
}

void setup_secondary() {
    if (kSecondaryBase == 0 || kSecondarySize == 0 || kSecondaryBase % 4 != 0) return;
    // When the base has no host address, sec_host stays null and entry_address refuses every
    // secondary entry.
    g.sec_host = static_cast<uint8_t *>(sim_phys_to_virt(kSecondaryBase));
    if (g.sec_host == nullptr) return;
    g.sec_base = kSecondaryBase;
    g.sec_size = kSecondarySize;
    g.sec_free = 0;
}

}  // namespace

// The devices are detached first because their handles are lost with the state. The object is then
// destroyed and rebuilt in place, so the next use locates the block and brings it up again.
void reset() {
    if (g.hwio != nullptr) dal_device_detach(g.hwio);
    if (g.log_timer != nullptr) dal_device_detach(g.log_timer);
    g.~state();
    new (&g) state{};
}

void ensure_up() {
    if (g.up.load() == kUp) return;
    smem_init();
    // Another thread is bringing it up: let it finish.
    while (g.up.load() != kUp) zvrt_thread_sleep_ticks(1);
}

// The caller holds SPINLOCK_SMEM_ALLOC and has checked that id is below SMEM_ITEM_COUNT, since id
// indexes the table. Fixed items are answered from kFixed without consulting the table.
void *legacy_lookup_locked(uint32_t id, uint32_t *size) {
    *size = 0;
    if (const fixed_item *f = fixed(id)) {
        *size = f->size;
        return g.base + f->offset;
    }
    const alloc_entry &e = g.table[id];
    if (load(e.allocated) != 1) return nullptr;
    return entry_address(e, size);
}

void *legacy_alloc_locked(uint32_t id, uint32_t size, bool secondary) {
    // 0xFFFFFFF8 is the largest multiple of 8 in 32 bits; rounding up anything above it would wrap
    // to 0.
    if (size > 0xFFFFFFF8u) return nullptr;
    const uint32_t rounded = round_up(size, 8);
    alloc_entry &e = g.table[id];
    if (load(e.allocated) == 1) {
        uint32_t stored = 0;
        void *at = entry_address(e, &stored);
        if (at == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "smem: item %d lies outside its region (offset %d)", id,
                load(e.offset));
            return nullptr;
        }
        // Sizes are compared after rounding, so requests for 13 and for 16 bytes find the same
        // 16-byte item.
        if (stored == rounded) return at;
        MSG_LOG(MSG_LVL_ERROR, "smem: item %d asked with size %d, allocated with %d", id,
            rounded, stored);
        return nullptr;
    }
    const uint32_t free_offset = secondary ? g.sec_free : load(g.heap->free_offset);
    const uint32_t remaining = secondary ? g.sec_size - g.sec_free : load(g.heap->remaining);
    const uint32_t limit = secondary ? g.sec_size : g.size;
    // The modem shares the heap's record: a free offset it moved back into
    // the fixed area would place this item over the fixed items (the
    // allocation table among them).
    if (!secondary && free_offset < kFixedEnd) ERR_FATAL_IN(kFile, free_offset, remaining, id);
    // The remaining count alone is not trusted to bound the heap: the item's end must also lie
    // within the region, summed in 64 bits.
    if (remaining < rounded || uint64_t{free_offset} + rounded > limit) {
        MSG_LOG(MSG_LVL_ERROR, "smem: %d bytes left, %d asked for item %d", remaining,
            rounded, id);
        return nullptr;
    }
    if (secondary) {
        g.sec_free += rounded;
    } else {
        store(g.heap->free_offset, free_offset + rounded);
        store(g.heap->remaining, remaining - rounded);
    }
    store(e.offset, free_offset);
    store(e.size, rounded);
    // The region word tells entry_address where the offset counts from: 0 for the block, or a word
    // with 0x60000 set, and so above kSecondaryRegionMin, for the secondary region.
    store(e.region, secondary ? (load(e.region) | g.sec_base) : 0u);
    // Offset, size and region must be visible before the allocated mark, or another processor
    // could see the mark and use a half-written entry.
    dmb();
    store(e.allocated, 1);
    dmb();
    return (secondary ? g.sec_host : g.base) + free_offset;
}

}  // namespace smem

using namespace smem;

extern "C" {

void smem_init(void) {
    int expected = kDown;
    // One caller wins the exchange and does the work; others return at once, and ensure_up makes
    // them wait. Nothing before the store of kUp may call ensure_up, as this thread would then
    // wait for itself.
    if (!g.up.compare_exchange_strong(expected, kComingUp)) return;
    locate();
    map_reserve();
    // The heap record, allocation table and spinlocks lie in the fixed area, so it is mapped
    // before any of them is read.
    map_range(0, kFixedEnd, kUncached);
    g.heap = reinterpret_cast<heap_info *>(g.base + fixed(SMEM_ITEM_HEAP_INFO)->offset);
    g.table = reinterpret_cast<alloc_entry *>(g.base + fixed(SMEM_ITEM_ALLOCATION_TABLE)->offset);
    g.barrier = reinterpret_cast<volatile uint32_t *>(g.base + fixed(SMEM_ITEM_BARRIER)->offset);
    if (load(g.heap->initialised) != 1) ERR_FATAL_IN(kFile, load(g.heap->initialised), 0, 0);
    // A heap that reaches beyond the block would hand out memory that is not
    // shared memory.
    const uint32_t heap_free = load(g.heap->free_offset), heap_left = load(g.heap->remaining);
    if (heap_free < kFixedEnd || uint64_t{heap_free} + heap_left > g.size)
        ERR_FATAL_IN(kFile, heap_free, heap_left, g.size);
    // Maps from the fixed area to the heap's end, which takes in items already allocated below the
    // free offset. The check above keeps the sum from wrapping and the subtraction from going
    // negative.
    map_range(kFixedEnd, heap_free + heap_left - kFixedEnd, kUncached);
    spin_setup(reinterpret_cast<volatile uint32_t *>(g.base + fixed(SMEM_ITEM_SPINLOCK_ARRAY)->offset),
               SPINLOCK_COUNT);
    partitions_scan();
    dmb();
    g.up.store(kUp);
    if (smem_version_check(SMEM_ITEM_VERSION_INFO, kSmemVersion, kSmemVersionMask) != 1)
        ERR_FATAL_IN(kFile, kSmemVersion, 0, 0);
    setup_secondary();
}

void *smem_alloc(smem_item_id id, uint32_t size) {
    if (id <= SMEM_FIXED_ITEM_LAST) {
        locate();
        // Fixed sizes must match exactly, without rounding. This path takes no lock and does not
        // wait for bring-up, which lets smem_init check its own version item.
        const fixed_item *f = fixed(id);
        return f->size == size ? g.base + f->offset : nullptr;
    }
    ensure_up();
    if (id >= SMEM_ITEM_COUNT) ERR_FATAL_IN(kFile, id, size, 0);
    spin_lock(SPINLOCK_SMEM_ALLOC);
    void *p = legacy_alloc_locked(id, size, false);
    spin_unlock(SPINLOCK_SMEM_ALLOC);
    return p;
}

void *smem_alloc_secondary(smem_item_id id, uint32_t size) {
    if (id <= SMEM_FIXED_ITEM_LAST) return nullptr;
    ensure_up();
    if (id >= SMEM_ITEM_COUNT) ERR_FATAL_IN(kFile, id, size, 0);
    spin_lock(SPINLOCK_SMEM_ALLOC);
    void *p = legacy_alloc_locked(id, size, true);
    spin_unlock(SPINLOCK_SMEM_ALLOC);
    return p;
}

void *smem_get_addr(smem_item_id id, uint32_t *size) {
    ensure_up();
    if (id >= SMEM_ITEM_COUNT) ERR_FATAL_IN(kFile, id, 0, 0);
    uint32_t bytes = 0;
    spin_lock(SPINLOCK_SMEM_ALLOC);
    void *p = legacy_lookup_locked(id, &bytes);
    spin_unlock(SPINLOCK_SMEM_ALLOC);
    if (size != nullptr) *size = p ? bytes : 0;
    return p;
}

int32_t smem_alloc_ex(smem_request *req) {
    if (req == nullptr) return SMEM_INVALID_PARAM;
    ensure_up();
    const uint32_t host = req->remote_host, id = req->item_id, size = req->size;
    // The upper bound on size also keeps the rounding to 8 from wrapping.
    if (bad_host(host) || id >= SMEM_ITEM_COUNT || size == 0 || size > g.size)
        return SMEM_INVALID_PARAM;
    const bool legacy = is_legacy(host);
    const bool cached = !legacy && (req->flags & SMEM_FLAG_CACHED) != 0;
    const uint32_t rounded = round_up(size, 8);

    // Look-up and allocation share one lock hold; otherwise another processor could allocate the
    // same item between them.
    spin_lock(SPINLOCK_SMEM_ALLOC);
    void *found = nullptr;
    uint32_t found_size = 0, flags = req->flags;
    if (legacy) {
        found = legacy_lookup_locked(id, &found_size);
        flags &= ~(SMEM_FLAG_CACHED | SMEM_FLAG_DEFAULT);
    } else if (partition_lookup(host, id, &found, &found_size, &flags) != SMEM_OK) {
        found = nullptr;
    }
    if (found != nullptr) {
        spin_unlock(SPINLOCK_SMEM_ALLOC);
        req->addr = found;
        req->size = found_size;
        req->flags = flags;
        return found_size == rounded ? SMEM_OK : SMEM_SIZE_MISMATCH;
    }
    int32_t rc = SMEM_OK;
    if (legacy) {
        // The fixed area is laid out by the boot loader, never allocated.
        found = id <= SMEM_FIXED_ITEM_LAST ? nullptr : legacy_alloc_locked(id, size, false);
        spin_unlock(SPINLOCK_SMEM_ALLOC);
        // Null covers a fixed id, an exhausted heap, and an entry marked allocated that lies
        // outside its region. The look-up misses the last kind, and legacy_alloc_locked refuses it
        // rather than allocating the item twice.
        if (found == nullptr) return SMEM_ERROR;
        found_size = rounded;
    } else {
        rc = partition_alloc(host, id, size, cached, &found, &found_size, &flags);
        spin_unlock(SPINLOCK_SMEM_ALLOC);
        // On failure the request is left as the caller passed it.
        if (rc != SMEM_OK) return rc;
    }
    req->addr = found;
    req->size = found_size;
    req->flags = flags;
    return SMEM_OK;
}

int32_t smem_get_addr_ex(smem_request *req) {
    if (req == nullptr) return SMEM_INVALID_PARAM;
    ensure_up();
    const uint32_t host = req->remote_host, id = req->item_id;
    if (bad_host(host) || id >= SMEM_ITEM_COUNT) return SMEM_INVALID_PARAM;
    void *found = nullptr;
    uint32_t size = 0, flags = req->flags;
    spin_lock(SPINLOCK_SMEM_ALLOC);
    if (is_legacy(host)) {
        found = legacy_lookup_locked(id, &size);
        flags &= ~(SMEM_FLAG_CACHED | SMEM_FLAG_DEFAULT);
    } else if (partition_lookup(host, id, &found, &size, &flags) != SMEM_OK) {
        found = nullptr;
    }
    spin_unlock(SPINLOCK_SMEM_ALLOC);
    if (found == nullptr) return SMEM_NOT_FOUND;
    req->addr = found;
    req->size = size;
    req->flags = flags;
    return SMEM_OK;
}

uint32_t smem_partition_size(uint32_t host) {
    ensure_up();
    return host < SMEM_NUM_HOSTS ? g.slots[host].size : 0;
}

uint32_t smem_version_check(smem_item_id id, uint32_t version, uint32_t mask) {
    if (id != SMEM_ITEM_VERSION_INFO && (id < kVersionItemFirst || id > kVersionItemLast)) return 0;
    auto *words = static_cast<uint32_t *>(smem_alloc(id, 32 * sizeof(uint32_t)));
    if (words == nullptr) return 0;
    const uint32_t mine = version & mask;
    // The word is ORed, so bits from an earlier call remain. If they differ under the mask, this
    // processor's own word fails the comparison below.
    store(words[kThisProcessorVersionWord], load(words[kThisProcessorVersionWord]) | mine);
    // Orders the write before the reads, so that when two processors check at once in this way, at
    // least one sees the other's version.
    dmb();
    uint32_t ok = 1;
    for (uint32_t i = 0; i < 32; ++i) {
        const uint32_t w = load(words[i]) & mask;
        // A zero word belongs to a processor that has written no version and is skipped. With
        // smem_init's values mine is 0x000B0000: a word of 0x000B1001 agrees, one of 0x000C0000
        // does not.
        if (w != 0 && w != mine) ok = 0;
    }
    return ok;
}

uint32_t smem_host_count(void) { return 8; }

void smem_barrier_reset(void) {
    locate();
    // Computes the address afresh because g.barrier is set in smem_init, while this call needs no
    // more than locate().
    store(reinterpret_cast<volatile uint32_t *>(g.base + fixed(SMEM_ITEM_BARRIER)->offset), 0);
    dmb();
}

}  // extern "C"
