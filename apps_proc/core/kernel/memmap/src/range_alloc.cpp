// Address-range allocators behind the pools and the kernel's virtual
// addresses, and the record pools their nodes and the regions come from.
#include <algorithm>
#include <bit>
#include <cstring>

#include "err.h"
#include "memmap_internal.h"

namespace memmap {

// ---- record pools ---------------------------------------------------------

// The reserve of record pages ran out ("heap" at this line for the crash
// tools).
constexpr uint16_t kLineNoReservePage = 79;

// Rounding the size up to the maximum alignment keeps each record in a page aligned for its type
// and large enough for the link. With an alignment of 8, a 20-byte record takes 24 bytes. The size
// must not be zero, because record_get steps through a page by it.
void record_pool_init(RecordPool &pool, uint32_t record_size) {
    pool.free_head = nullptr;
    // Records keep the free-list link in their first word.
    pool.record_size = (record_size + alignof(std::max_align_t) - 1) &
                       ~static_cast<uint32_t>(alignof(std::max_align_t) - 1);
}

// Pops the head of the free list, first cutting a page from the reserve into records if the list
// is empty. Pages never go back to the reserve; a record returns only to its pool's list.
void *record_get(RecordPool &pool) {
    if (!pool.free_head) {
        PageReserve &r = g_mem.reserve;
        if (r.used >= kReservePages)
            ERR_FATAL_AT("heap", kLineNoReservePage, r.used, pool.record_size, 0);
        uint8_t *page = r.pages[r.used++];
        // A tail shorter than one record is left unused.
        for (uint32_t off = 0; off + pool.record_size <= kReservePageSize; off += pool.record_size)
            record_put(pool, page + off);
    }
    void *rec = pool.free_head;
    // The link must be read before the record is cleared, since it lies in the record's first
    // word.
    std::memcpy(&pool.free_head, rec, sizeof(void *));
    std::memset(rec, 0, pool.record_size);
    return rec;
}

// Overwrites the record's first word at once, so nothing may read the record afterwards. Putting
// the same record twice would make the list loop.
void record_put(RecordPool &pool, void *record) {
    std::memcpy(record, &pool.free_head, sizeof(void *));
    pool.free_head = record;
}

// ---- range allocator ------------------------------------------------------
namespace {

constexpr uint64_t kPage = 0x1000;

// The other fields are zero from record_get, so the node starts out free and in neither list.
RangeNode *node_new(uint32_t base, uint32_t size) {
    auto *n = static_cast<RangeNode *>(record_get(g_mem.nodes));
    n->base = base;
    n->size = size;
    return n;
}

void node_delete(RangeNode *n) { record_put(g_mem.nodes, n); }

// Computed in 64 bits so that a range touching the top of the address space ends at 0x100000000
// and not at 0.
uint64_t end_of(const RangeNode *n) { return uint64_t{n->base} + n->size; }

void bucket_insert(RangeAllocator &ra, RangeNode *n) {
    RangeNode **head = &ra.bucket[ra_bucket(n->size)];
    RangeNode *prev = nullptr;
    RangeNode *cur = *head;
    // A new node goes after the nodes of equal size.
    while (cur && cur->size <= n->size) {
        prev = cur;
        cur = cur->bnext;
    }
    n->bprev = prev;
    n->bnext = cur;
    if (cur) cur->bprev = n;
    if (prev)
        prev->bnext = n;
    else
        *head = n;
}

// The bucket is found from n->size, so a node must be removed before its size changes.
void bucket_remove(RangeAllocator &ra, RangeNode *n) {
    if (n->bprev)
        n->bprev->bnext = n->bnext;
    else
        ra.bucket[ra_bucket(n->size)] = n->bnext;
    if (n->bnext) n->bnext->bprev = n->bprev;
    n->bnext = n->bprev = nullptr;
}

// A null pos puts n at the front of the address list.
void addr_insert_after(RangeAllocator &ra, RangeNode *pos, RangeNode *n) {
    n->aprev = pos;
    n->anext = pos ? pos->anext : ra.head;
    if (n->anext)
        n->anext->aprev = n;
    else
        ra.tail = n;
    if (pos)
        pos->anext = n;
    else
        ra.head = n;
}

void addr_remove(RangeAllocator &ra, RangeNode *n) {
    if (n->aprev)
        n->aprev->anext = n->anext;
    else
        ra.head = n->anext;
    if (n->anext)
        n->anext->aprev = n->aprev;
    else
        ra.tail = n->aprev;
    n->anext = n->aprev = nullptr;
}

// Size rounded up to 4 KB; 0 for 0 or a size that does not fit.
uint32_t round_size(uint32_t size) {
    // The 64-bit sum keeps the carry: 0x1001 gives 0x2000, while 0xFFFFF001 gives 0x100000000 and
    // so returns 0.
    uint64_t r = (uint64_t{size} + kPage - 1) & ~(kPage - 1);
    return r > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(r);
}

// Cuts [start, start + len) out of free node n, which becomes the used block.
RangeNode *carve(RangeAllocator &ra, RangeNode *n, uint32_t start, uint32_t len) {
    bucket_remove(ra, n);
    const uint64_t end = end_of(n);
    // Cutting 0x2000 bytes at 0x14000 from a node at 0x10000 of size 0x10000 leaves a lower piece
    // of 0x4000 and an upper piece at 0x16000 of 0xA000.
    if (start > n->base) {
        RangeNode *lower = node_new(n->base, start - n->base);
        addr_insert_after(ra, n->aprev, lower);
        bucket_insert(ra, lower);
    }
    if (uint64_t{start} + len < end) {
        RangeNode *upper = node_new(start + len, static_cast<uint32_t>(end - start - len));
        addr_insert_after(ra, n, upper);
        bucket_insert(ra, upper);
    }
    n->base = start;
    n->size = len;
    n->used = true;
    return n;
}

// Merges free neighbours that touch; the allocator is flagged so that this
// runs once.
void defragment(RangeAllocator &ra) {
    ra.defragmented = true;
    // Merging changes sizes and therefore buckets, so all buckets are emptied and refilled. This
    // also lets absorbed nodes be deleted without bucket_remove.
    for (RangeNode *&b : ra.bucket) b = nullptr;
    for (RangeNode *n = ra.head; n;) {
        RangeNode *next = n->anext;
        if (!n->used) {
            while (next && !next->used && end_of(n) == next->base) {
                n->size += next->size;
                RangeNode *gone = next;
                next = next->anext;
                addr_remove(ra, gone);
                node_delete(gone);
            }
            n->bnext = n->bprev = nullptr;
            bucket_insert(ra, n);
        }
        n = next;
    }
}

// Buckets are sorted by ascending size, so the first hit is the smallest free node that fits. The
// size test matters in the starting bucket, which may also hold smaller nodes.
RangeNode *find_fit(RangeAllocator &ra, uint32_t size) {
    for (int b = ra_bucket(size); b < kBuckets; ++b)
        for (RangeNode *n = ra.bucket[b]; n; n = n->bnext)
            if (n->size >= size) return n;
    return nullptr;
}

RangeNode *find_containing(RangeAllocator &ra, uint32_t addr, uint32_t size) {
    for (RangeNode *n = ra.head; n; n = n->anext)
        if (!n->used && n->base <= addr && uint64_t{addr} + size <= end_of(n)) return n;
    return nullptr;
}

}  // namespace

// Each bucket spans a factor of 16: sizes below 0x10000 fall in 0, below 0x100000 in 1, and from
// 0x10000000 up in 4.
int ra_bucket(uint32_t size) {
    int b = 4 - std::countl_zero(size) / 4;
    return b < 0 ? 0 : b;
}

// Drops the node pointers without returning their records to the pool, and clears the defragmented
// flag.
void ra_init(RangeAllocator &ra) { ra = RangeAllocator{}; }

// With 0x2000-0x3000 already covered, adding 0x3000 bytes at 0x1000 creates pieces at 0x1000 and
// 0x3000, each of 0x1000 bytes. Touching pieces stay separate nodes here.
void ra_add(RangeAllocator &ra, uint32_t base, uint32_t size) {
    // Only the part that no node covers yet is added: a range listed inside
    // another must not become a second free copy of the same addresses.
    uint64_t cur = base;
    const uint64_t end = uint64_t{base} + size;
    RangeNode *pos = nullptr;
    for (RangeNode *n = ra.head; n && cur < end; n = n->anext) {
        if (end_of(n) <= cur) {
            pos = n;
            continue;
        }
        if (n->base >= end) break;
        if (n->base > cur) {
            RangeNode *piece = node_new(static_cast<uint32_t>(cur), static_cast<uint32_t>(n->base - cur));
            addr_insert_after(ra, pos, piece);
            bucket_insert(ra, piece);
        }
        cur = std::max(cur, end_of(n));
        pos = n;
    }
    if (cur < end) {
        RangeNode *piece = node_new(static_cast<uint32_t>(cur), static_cast<uint32_t>(end - cur));
        addr_insert_after(ra, pos, piece);
        bucket_insert(ra, piece);
    }
}

RangeNode *ra_alloc(RangeAllocator &ra, uint32_t size) {
    const uint32_t len = round_size(size);
    if (!len) return nullptr;
    RangeNode *n = find_fit(ra, len);
    if (!n && !ra.defragmented) {
        defragment(ra);
        n = find_fit(ra, len);
    }
    if (!n) return nullptr;
    // The preferred alignment grows with the bucket: 4 KB for bucket 0, 64 KB for bucket 1, and so
    // on.
    const uint64_t align = uint64_t{1} << (4 * ra_bucket(len) + 12);
    const uint64_t aligned = (uint64_t{n->base} + align - 1) & ~(align - 1);
    // Alignment gives way when it would not fit. For 0x20000 bytes in a node spanning
    // 0x11000-0x39000, the aligned start 0x20000 would end at 0x40000, so the block takes the
    // node's end, from 0x19000.
    const uint64_t start = aligned + len <= end_of(n) ? aligned : end_of(n) - len;
    return carve(ra, n, static_cast<uint32_t>(start), len);
}

// Succeeds only if one free node covers the whole range; an address that is not a multiple of 4 KB
// is refused.
RangeNode *ra_alloc_at(RangeAllocator &ra, uint32_t addr, uint32_t size) {
    const uint32_t len = round_size(size);
    if (!len || (addr & (kPage - 1))) return nullptr;
    RangeNode *n = find_containing(ra, addr, len);
    if (!n && !ra.defragmented) {
        defragment(ra);
        n = find_containing(ra, addr, len);
    }
    return n ? carve(ra, n, addr, len) : nullptr;
}

// Here n must be a used block of this allocator, which carve left out of the buckets. Its record
// survives the merge, while those of free neighbours go back to the pool.
void ra_free(RangeAllocator &ra, RangeNode *n) {
    n->used = false;
    // Only neighbours that touch merge: ranges of a pool need not be adjacent.
    if (RangeNode *prev = n->aprev; prev && !prev->used && end_of(prev) == n->base) {
        bucket_remove(ra, prev);
        addr_remove(ra, prev);
        n->base = prev->base;
        n->size += prev->size;
        node_delete(prev);
    }
    if (RangeNode *next = n->anext; next && !next->used && end_of(n) == next->base) {
        bucket_remove(ra, next);
        addr_remove(ra, next);
        n->size += next->size;
        node_delete(next);
    }
    // Filed last, because the bucket depends on the merged size.
    bucket_insert(ra, n);
}

}  // namespace memmap
