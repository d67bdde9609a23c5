// Heaps inside caller buffers: 12-byte checked block headers, size-class bins
// for large heaps, lazy merging for small ones, and detailed statistics.
#include "memheap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "err.h"
#include "memheap_internal.h"
#include "zv_rtos.h"

namespace memheap_impl {

State g;

namespace {

constexpr uint8_t kFlagFree = 0x01;
constexpr uint8_t kFlagLast = 0x10;
constexpr uint32_t kHeader = MEMHEAP_HEADER_SIZE;
// Pad of a held free block (a freed block waiting unmerged in its exact-size
// list); free blocks in the bins have pad 0, used blocks 0..15.
constexpr uint8_t kHeldPad = 0x80;
// How many blocks of one size, and how many bytes in all (a share of the
// heap), may wait unmerged.
constexpr uint32_t kHeldPerList = 16;
constexpr uint32_t kHeldShare = 8;

// Upper bounds (inclusive) of the block sizes of bins 0..30; bin 31 takes
// everything larger.
constexpr uint32_t kBinLimit[MEMHEAP_BINS - 1] = {
    16,   32,   48,   80,   96,    128,   144,   192,   224,   256,   288,
    336,  384,  512,  592,  768,   1024,  1536,  2048,  3072,  4096,  6144,
    8192, 12288, 16384, 24576, 32768, 49152, 65536, 98304, 131072};

// The name the crash tools know the heap's fatal errors by.
constexpr char kFile[] = "memheap";
#define HEAP_CHECK(cond, v1, v2)                       \
    do {                                               \
        if (__builtin_expect(!(cond), 0)) ERR_FATAL_IN(kFile, v1, v2, 0); \
    } while (0)

// The small helpers of the hot paths, inlined whatever the compiler thinks.
#define HEAP_INLINE [[gnu::always_inline]] inline

uint32_t lo32(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

uint8_t *bytes(mem_block_header *h) { return reinterpret_cast<uint8_t *>(h); }
mem_block_header *at(uint8_t *p) { return reinterpret_cast<mem_block_header *>(p); }

bool is_free(const mem_block_header *h) { return (h->flags & 0x0F) == kFlagFree; }
bool is_last(const mem_block_header *h) { return (h->flags & 0xF0) == kFlagLast; }
// Of a free block: whether it waits in a held list rather than in its bin.
bool is_held(const mem_block_header *h) { return h->pad == kHeldPad; }

HEAP_INLINE uint16_t half_words(const mem_block_header *h, bool with_link) {
    uint16_t x = uint16_t(h->pad | h->flags << 8) ^ uint16_t(h->size) ^ uint16_t(h->size >> 16);
    if (with_link) x ^= uint16_t(h->link) ^ uint16_t(h->link >> 16);
    return x;
}

HEAP_INLINE uint16_t expected_check(const memheap *heap, const mem_block_header *h) {
    return is_free(h) ? uint16_t(half_words(h, true) ^ heap->free_check)
                      : uint16_t(half_words(h, false) ^ heap->used_check);
}

HEAP_INLINE void seal(const memheap *heap, mem_block_header *h) {
    h->check = expected_check(heap, h);
}

// Writes a whole header with its check at once: the check is worked out from
// the values, and a header read back soon after comes from one store instead
// of several narrower ones.
HEAP_INLINE void write_header(const memheap *heap, mem_block_header *h, uint8_t pad,
                              uint8_t flags, uint32_t size, uint32_t link) {
    static_assert(std::endian::native == std::endian::little);
    const uint16_t pad_flags = uint16_t(pad | flags << 8);
    uint16_t check = uint16_t(pad_flags ^ uint16_t(size) ^ uint16_t(size >> 16));
    if ((flags & 0x0F) == kFlagFree)
        check = uint16_t(check ^ uint16_t(link) ^ uint16_t(link >> 16) ^ heap->free_check);
    else
        check = uint16_t(check ^ heap->used_check);
    // check, pad, flags and size as one little-endian double word, then link
    const uint64_t first = uint64_t(check) | uint64_t(pad_flags) << 16 | uint64_t(size) << 32;
    std::memcpy(h, &first, 8);
    std::memcpy(bytes(h) + 8, &link, 4);
}
HEAP_INLINE bool sealed(const memheap *heap, const mem_block_header *h) {
    return h->check == expected_check(heap, h);
}

uint8_t *area_end(const memheap *heap) { return bytes(heap->first_block) + heap->total; }

HEAP_INLINE bool inside(const memheap *heap, const void *p) {
    // one unsigned compare covers both ends
    const uintptr_t off = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(heap->first_block);
    return off < heap->total && (off & 15) == 0;
}

mem_block_header *next_block(mem_block_header *h) { return at(bytes(h) + h->size); }

void put_word(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get_word(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Free blocks end with {magic, size}; a 16-byte block keeps only the size.
void write_footer(const memheap *heap, mem_block_header *h, uint32_t size) {
    uint8_t *end = bytes(h) + size;
    put_word(end - 4, size);
    if (size > 16) put_word(end - 8, heap->magic);
}
void write_footer(const memheap *heap, mem_block_header *h) { write_footer(heap, h, h->size); }

// Free-list links are block offsets from the first block (+1; 0 is none),
// so the header keeps its 32-bit width on a 64-bit host.
HEAP_INLINE uint32_t encode(const memheap *heap, const mem_block_header *h) {
    return h ? uint32_t((reinterpret_cast<const uint8_t *>(h) - bytes(heap->first_block)) / 16 + 1)
             : 0;
}

HEAP_INLINE mem_block_header *decode(const memheap *heap, uint32_t link) {
    if (link == 0) return nullptr;
    const uint64_t off = uint64_t(link - 1) * 16;
    HEAP_CHECK(off < heap->total, link, 0);
    return at(bytes(heap->first_block) + off);
}

bool binned(const memheap *heap) { return heap->flags & MEMHEAP_FLAG_BINNED; }

// Bins of the block sizes up to 2048 (the sizes of frames and packets), one
// entry per 16 bytes; above 1024 the bounds go up by 3/2 and 4/3 in turn
// (1536, 2048, 3072, 4096, ...).
constexpr uint32_t kTableSizes = 2048;
constexpr uint32_t kSmallBinSizes = kTableSizes / 16;
struct BinTable {
    uint8_t bin[kSmallBinSizes];
    constexpr BinTable() : bin{} {
        uint32_t b = 0;
        for (uint32_t i = 0; i < kSmallBinSizes; ++i) {
            while ((i + 1) * 16 > kBinLimit[b]) ++b;
            bin[i] = uint8_t(b);
        }
    }
};
constexpr BinTable kBinTable;

// Block sizes are multiples of 16 and at least 16.
constexpr uint32_t bin_of(uint32_t size) {
    if (size <= kTableSizes) return kBinTable.bin[(size - 1) / 16];
    if (size > kBinLimit[MEMHEAP_BINS - 2]) return MEMHEAP_BINS - 1;
    const uint32_t top = 31 - uint32_t(std::countl_zero(size - 1));   // 10..16
    return 17 + 2 * (top - 10) + ((size - 1) >> (top - 1) & 1);
}

constexpr bool bins_match_bounds() {
    for (uint32_t size = 16; size <= kBinLimit[MEMHEAP_BINS - 2] + 64; size += 16) {
        uint32_t b = 0;
        while (b < MEMHEAP_BINS - 1 && size > kBinLimit[b]) ++b;
        if (bin_of(size) != b) return false;
    }
    return true;
}
static_assert(bins_match_bounds());

void recompute_nonempty(memheap *heap) {
    heap->nonempty = 0;
    for (uint32_t i = 0; i < MEMHEAP_BINS; ++i)
        if (heap->bins[i].count != 0) heap->nonempty |= 1u << i;
}

// Bin b got its first block, or lost its last one.
HEAP_INLINE void bin_filled(memheap *heap, uint32_t b) { heap->nonempty |= 1u << b; }
HEAP_INLINE void bin_emptied(memheap *heap, uint32_t b) { heap->nonempty &= ~(1u << b); }

HEAP_INLINE void check_node(const memheap *heap, const mem_block_header *h) {
    HEAP_CHECK(inside(heap, h), lo32(h), lo32(heap));
}

// A free block of more than 16 bytes in a bin also links back to the block
// before it in its bin, in its first word after the header (a 16-byte block
// has no room: bin 0 is walked). The back link is not covered by the header
// check; every use confirms it against the forward link it mirrors.
bool has_back(const mem_block_header *h) { return h->size > MEMHEAP_MIN_CHUNK_SIZE; }
uint32_t back_of(const mem_block_header *h) {
    return get_word(reinterpret_cast<const uint8_t *>(h) + kHeader);
}
void set_back(mem_block_header *h, uint32_t link) {
    if (has_back(h)) put_word(bytes(h) + kHeader, link);
}

// The block before h in its bin (null when h is first), confirmed by its
// forward link to h.
HEAP_INLINE mem_block_header *bin_prev(memheap *heap, memheap_bin &bin, mem_block_header *h) {
    if (has_back(h)) {
        mem_block_header *prev = decode(heap, back_of(h));
        if (prev == nullptr) {
            HEAP_CHECK(bin.first == h, lo32(h), 0);   // a free block missing from its bin
            return nullptr;
        }
        check_node(heap, prev);
        HEAP_CHECK(prev->link == encode(heap, h) && is_free(prev), lo32(h), lo32(prev));
        return prev;
    }
    mem_block_header *prev = nullptr;
    mem_block_header *cur = bin.first;
    while (cur != nullptr && cur != h) {
        check_node(heap, cur);
        prev = cur;
        cur = decode(heap, cur->link);
    }
    HEAP_CHECK(cur == h, lo32(h), 0);   // a free block missing from its bin
    return prev;
}

// Links h into its bin after prev (at the front when prev is null).
HEAP_INLINE void bin_link_after(memheap *heap, memheap_bin &bin, mem_block_header *prev,
                                mem_block_header *h) {
    mem_block_header *after = prev ? decode(heap, prev->link) : bin.first;
    h->link = encode(heap, after);
    set_back(h, encode(heap, prev));
    seal(heap, h);
    if (prev) {
        HEAP_CHECK(sealed(heap, prev), lo32(prev), 0);
        prev->link = encode(heap, h);
        seal(heap, prev);
    } else {
        bin.first = h;
    }
    if (after) {
        check_node(heap, after);
        set_back(after, encode(heap, h));
    } else {
        bin.last = h;
    }
}

// Sorted insert, smallest first; equal sizes keep their arrival order.
void bin_insert(memheap *heap, mem_block_header *h) {
    const uint32_t b = bin_of(h->size);
    memheap_bin &bin = heap->bins[b];
    mem_block_header *prev = bin.last;
    if (prev == nullptr) {
        // The bin's only block.
        HEAP_CHECK(bin.first == nullptr && bin.count == 0, lo32(h), b);
        if (h->link != 0) {
            h->link = 0;
            seal(heap, h);
        }
        set_back(h, 0);
        bin.first = bin.last = h;
        bin.count = 1;
        bin_filled(heap, b);
        return;
    }
    if (prev->size > h->size) {
        check_node(heap, prev);
        if (has_back(prev)) {
            // From the largest end back to the last block not larger.
            while (prev != nullptr && prev->size > h->size) {
                mem_block_header *before = bin_prev(heap, bin, prev);
                prev = before;
            }
        } else {
            prev = nullptr;
            for (mem_block_header *cur = bin.first; cur != nullptr && cur->size <= h->size;
                 cur = decode(heap, cur->link)) {
                check_node(heap, cur);
                prev = cur;
            }
        }
    }
    bin_link_after(heap, bin, prev, h);
    if (bin.count++ == 0) bin_filled(heap, b);
}

void bin_remove(memheap *heap, mem_block_header *h) {
    const uint32_t b = bin_of(h->size);
    memheap_bin &bin = heap->bins[b];
    mem_block_header *prev = bin_prev(heap, bin, h);
    mem_block_header *after = decode(heap, h->link);
    if (prev) {
        HEAP_CHECK(sealed(heap, prev), lo32(prev), 0);
        prev->link = h->link;
        seal(heap, prev);
    } else {
        bin.first = after;
    }
    if (after) {
        check_node(heap, after);
        set_back(after, encode(heap, prev));
    } else {
        HEAP_CHECK(bin.last == h, lo32(h), 0);
        bin.last = prev;
    }
    h->link = 0;
    if (--bin.count == 0) bin_emptied(heap, b);
}

// Puts the free block h into old's place in their bin, when h belongs to the
// same bin and that place keeps the bin sorted; false (nothing changed)
// otherwise. One relink instead of an insert and a remove.
bool bin_replace(memheap *heap, mem_block_header *old, mem_block_header *h) {
    const uint32_t b = bin_of(old->size);
    if (!has_back(old) || !has_back(h) || bin_of(h->size) != b) return false;
    memheap_bin &bin = heap->bins[b];
    if (bin.first == old && bin.last == old) {
        // Alone in its bin, as the big block of a young heap is.
        HEAP_CHECK(old->link == 0 && back_of(old) == 0 && bin.count == 1, lo32(old), 0);
        if (h->link != 0) {
            h->link = 0;
            seal(heap, h);
        }
        set_back(h, 0);
        bin.first = bin.last = h;
        return true;
    }
    mem_block_header *prev = bin_prev(heap, bin, old);
    mem_block_header *after = decode(heap, old->link);
    if ((prev != nullptr && prev->size > h->size) || (after != nullptr && after->size < h->size))
        return false;
    h->link = old->link;
    set_back(h, encode(heap, prev));
    seal(heap, h);
    if (prev) {
        HEAP_CHECK(sealed(heap, prev), lo32(prev), 0);
        prev->link = encode(heap, h);
        seal(heap, prev);
    } else {
        bin.first = h;
    }
    if (after) {
        check_node(heap, after);
        set_back(after, encode(heap, h));
    } else {
        HEAP_CHECK(bin.last == old, lo32(old), 0);
        bin.last = h;
    }
    old->link = 0;
    return true;
}

// A header merged into the block before it no longer heads a block. It stays
// in that block's memory, where a stale footer could point at it: its check
// is broken so it never passes for a free neighbour.
void retire(mem_block_header *h) { h->check = uint16_t(~h->check); }

// Whether the free block p is in its bin, as every free block of a binned
// heap is; a stale header left inside a block is not.
bool in_its_bin(memheap *heap, mem_block_header *p) {
    if (!has_back(p)) {
        for (mem_block_header *cur = heap->bins[0].first; cur != nullptr; cur = decode(heap, cur->link)) {
            check_node(heap, cur);
            if (cur == p) return true;
        }
        return false;
    }
    const uint32_t back = back_of(p);
    if (back == 0) return heap->bins[bin_of(p->size)].first == p;
    const uint64_t off = uint64_t(back - 1) * 16;
    if (off >= heap->total) return false;
    const mem_block_header *before = at(bytes(heap->first_block) + off);
    return before->link == encode(heap, p) && is_free(before);
}

HEAP_INLINE void make_free(memheap *heap, mem_block_header *h, uint32_t size, bool last) {
    write_header(heap, h, 0, uint8_t(kFlagFree | (last ? kFlagLast : 0)), size, 0);
    write_footer(heap, h, size);
}

// The held block of list i at 'link', checked: inside the heap, its header
// sealed as a held free block of the list's size, and the word after the
// header (a write after the free lands there first) intact.
HEAP_INLINE mem_block_header *held_at(memheap *heap, uint32_t i, uint32_t link) {
    mem_block_header *h = decode(heap, link);
    const uint32_t size = (i + 1) * 16;
    HEAP_CHECK(bytes(h) + size <= area_end(heap) && h->size == size && is_free(h) && is_held(h) &&
                   sealed(heap, h) && get_word(bytes(h) + kHeader) == (heap->magic ^ link),
               lo32(h), h->check);
    return h;
}

// Every held list walked and checked, then emptied: the caller rewrites the
// blocks.
void drop_held(memheap *heap) {
    if (heap->held_bytes == 0) return;
    uint32_t bytes_seen = 0;
    for (uint32_t i = 0; i < MEMHEAP_HELD_LISTS; ++i) {
        uint32_t link = heap->held[i];
        for (uint32_t k = 0; k < heap->held_count[i]; ++k) {
            HEAP_CHECK(link != 0, i, k);
            link = held_at(heap, i, link)->link;
            bytes_seen += (i + 1) * 16;
        }
        HEAP_CHECK(link == 0, i, link);
        heap->held[i] = 0;
        heap->held_count[i] = 0;
    }
    HEAP_CHECK(bytes_seen == heap->held_bytes, bytes_seen, heap->held_bytes);
    heap->held_bytes = 0;
}

// The whole area as one free block.
void reset_blocks(memheap *heap) {
    drop_held(heap);
    for (auto &b : heap->bins) {
        b.first = b.last = nullptr;
        b.count = 0;
    }
    recompute_nonempty(heap);
    make_free(heap, heap->first_block, heap->total, true);
    heap->block_count = 1;
    heap->rover = heap->first_block;
    if (binned(heap)) bin_insert(heap, heap->first_block);
}

// Cuts h down to 'size' bytes when the rest can hold a block of its own.
void split(memheap *heap, mem_block_header *h, uint32_t size) {
    if (h->size - size < MEMHEAP_MIN_CHUNK_SIZE) return;
    mem_block_header *rest = at(bytes(h) + size);
    const bool last = is_last(h);
    make_free(heap, rest, h->size - size, last);
    h->size = size;
    h->flags = uint8_t(h->flags & ~kFlagLast);
    ++heap->block_count;
    if (binned(heap)) bin_insert(heap, rest);
}

// Absorbs the free block after h into h (which may be used or free).
void absorb_next(memheap *heap, mem_block_header *h) {
    mem_block_header *nxt = next_block(h);
    if (binned(heap)) bin_remove(heap, nxt);
    h->size += nxt->size;
    h->flags = uint8_t((h->flags & ~kFlagLast) | (nxt->flags & kFlagLast));
    --heap->block_count;
    retire(nxt);
    if (heap->rover > h && bytes(heap->rover) < bytes(h) + h->size) heap->rover = h;
}

// The free block after h, checked; null when h is last or the next is used.
HEAP_INLINE mem_block_header *free_next(memheap *heap, mem_block_header *h) {
    if (is_last(h)) return nullptr;
    mem_block_header *nxt = next_block(h);
    HEAP_CHECK(bytes(nxt) + MEMHEAP_MIN_CHUNK_SIZE <= area_end(heap), lo32(nxt), lo32(h));
    if (!is_free(nxt)) return nullptr;
    HEAP_CHECK(sealed(heap, nxt), lo32(nxt), nxt->check);
    return is_held(nxt) ? nullptr : nxt;   // merges when its list is emptied
}

// Whether the block after h waits in a held list.
bool held_next(memheap *heap, mem_block_header *h) {
    if (is_last(h)) return false;
    mem_block_header *nxt = next_block(h);
    HEAP_CHECK(bytes(nxt) + MEMHEAP_MIN_CHUNK_SIZE <= area_end(heap), lo32(nxt), lo32(h));
    return is_free(nxt) && is_held(nxt);
}

uint32_t block_size_for(size_t n) { return uint32_t((n + kHeader + 15) & ~size_t(15)); }

HEAP_INLINE bool in_interrupt(uint32_t state) {
    return state != 0 && state != TX_INITIALIZE_IN_PROGRESS && state != TX_INITIALIZE_ALMOST_DONE;
}

void intlock_lock(memheap *heap) { heap->lock_save = tx_interrupt_control(TX_INT_DISABLE); }
void intlock_unlock(memheap *heap) { tx_interrupt_control(heap->lock_save); }

// Before the scheduler starts only one flow of control runs, so the kernel
// mutex is neither needed nor usable then.
bool kernel_running() { return tx_thread_system_state() != TX_INITIALIZE_IN_PROGRESS; }

void mutex_lock(memheap *heap) {
    if (!kernel_running()) return;
    if (tx_mutex_get(static_cast<TX_MUTEX *>(heap->lock_object), TX_WAIT_FOREVER) != TX_SUCCESS)
        ERR_FATAL_IN(kFile, lo32(heap), 0, 0);
}

void mutex_unlock(memheap *heap) {
    if (!kernel_running()) return;
    if (tx_mutex_put(static_cast<TX_MUTEX *>(heap->lock_object)) != TX_SUCCESS)
        ERR_FATAL_IN(kFile, lo32(heap), 0, 0);
}

void lock(memheap *heap) {
    if (heap->lock) heap->lock(heap);
}
void unlock(memheap *heap) {
    if (heap->unlock) heap->unlock(heap);
}

// The heap's lock is a kernel mutex: the default lock or the system heap's.
HEAP_INLINE bool kernel_mutex_lock(const memheap *heap) {
    return heap->lock == mutex_lock || heap->lock == sys_lock;
}

class Guard {
public:
    explicit Guard(memheap *heap) : heap_(heap), locked_(true) { lock(heap_); }
    // With the system state the caller has just read: a kernel mutex is
    // passed over before the scheduler starts, as its callbacks would do,
    // without calling them.
    HEAP_INLINE Guard(memheap *heap, uint32_t state)
        : heap_(heap), locked_(state != TX_INITIALIZE_IN_PROGRESS || !kernel_mutex_lock(heap)) {
        if (locked_) lock(heap_);
    }
    ~Guard() {
        if (locked_) unlock(heap_);
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    memheap *heap_;
    bool locked_;
};

bool isr_allowed(const memheap *heap) { return heap->lock == nullptr || heap->lock == intlock_lock; }

// The checks every call on a heap starts with; returns the system state.
HEAP_INLINE uint32_t check_heap(const memheap *heap) {
    HEAP_CHECK(heap != nullptr, 0, 0);
    HEAP_CHECK(heap->slot < MEMHEAP_MAX_HEAPS && g.slots[heap->slot] == heap->magic &&
                   heap->magic != 0,
               lo32(heap), heap->magic);
    const uint32_t state = tx_thread_system_state();
    if (in_interrupt(state) && !isr_allowed(heap)) ERR_FATAL_IN(kFile, lo32(heap), 0, 0);
    return state;
}

void record_caller(memheap *heap, mem_block_header *h, size_t n, void *caller) {
    if (heap == &g.sys.heap) {
        h->link = sys_debug_take(h, uint32_t(n), caller);
    } else {
        h->link = encode_caller(caller);
    }
}

mem_block_header *find_binned(memheap *heap, uint32_t s) {
    // the non-empty bins from the class of s up, lowest first
    for (uint32_t mask = heap->nonempty & (~0u << bin_of(s)); mask != 0; mask &= mask - 1) {
        memheap_bin &bin = heap->bins[std::countr_zero(mask)];
        check_node(heap, bin.last);
        if (bin.last->size < s) continue;
        for (mem_block_header *cur = bin.first; cur != nullptr; cur = decode(heap, cur->link)) {
            check_node(heap, cur);
            if (cur->size >= s) {
                HEAP_CHECK(sealed(heap, cur) && is_free(cur), lo32(cur), cur->check);
                return cur;
            }
        }
    }
    return nullptr;
}

// Takes the binned free block h out of its bin, cut to s bytes. A rest big
// enough for a block of its own goes into its bin before h leaves its own:
// when both share a bin (the common case of a large block cut down), the bin
// never empties in between and the next-non-empty indices stay as they are.
void take_binned(memheap *heap, mem_block_header *h, uint32_t s) {
    if (h->size - s >= MEMHEAP_MIN_CHUNK_SIZE) {
        // The rest starts at least 16 bytes in: h's header and back link stay
        // intact until h is unlinked.
        mem_block_header *rest = at(bytes(h) + s);
        make_free(heap, rest, h->size - s, is_last(h));
        if (!bin_replace(heap, h, rest)) {
            bin_insert(heap, rest);
            bin_remove(heap, h);
        }
        h->size = s;
        h->flags = uint8_t(h->flags & ~kFlagLast);
        ++heap->block_count;
    } else {
        bin_remove(heap, h);
    }
}

// Walks the ring of blocks once from the rover, merging runs of free blocks
// on the way, and takes the first that is large enough.
mem_block_header *find_unbinned(memheap *heap, uint32_t s) {
    mem_block_header *start = heap->rover;
    mem_block_header *cur = start;
    for (;;) {
        check_node(heap, cur);
        if (is_free(cur)) {
            HEAP_CHECK(sealed(heap, cur), lo32(cur), cur->check);
            while (cur->size < s) {
                mem_block_header *nxt = free_next(heap, cur);
                if (nxt == nullptr) break;
                const bool absorbs_start = nxt == start;
                absorb_next(heap, cur);
                if (absorbs_start) start = cur;
            }
            write_footer(heap, cur);
            seal(heap, cur);
            if (cur->size >= s) return cur;
        }
        cur = is_last(cur) ? heap->first_block : next_block(cur);
        if (cur == start) return nullptr;
    }
}

// The newest held block of exactly s bytes, out of its list; null when none
// waits.
HEAP_INLINE mem_block_header *take_held(memheap *heap, uint32_t s) {
    if (s > MEMHEAP_HELD_MAX_SIZE) return nullptr;
    const uint32_t i = s / 16 - 1;
    const uint32_t link = heap->held[i];
    if (link == 0) return nullptr;
    mem_block_header *h = held_at(heap, i, link);
    HEAP_CHECK(heap->held_count[i] != 0 && heap->held_bytes >= s, i, heap->held_bytes);
    heap->held[i] = h->link;
    --heap->held_count[i];
    heap->held_bytes -= s;
    return h;
}

void merge_free(memheap *heap, mem_block_header *h);

// Every held block merges with its free neighbours and goes into its bin.
void merge_held(memheap *heap) {
    for (uint32_t i = 0; i < MEMHEAP_HELD_LISTS && heap->held_bytes != 0; ++i)
        while (mem_block_header *h = take_held(heap, (i + 1) * 16)) merge_free(heap, h);
}

void *alloc_locked(memheap *heap, size_t n, void *caller) {
    const uint32_t s = block_size_for(n);
    mem_block_header *h;
    if (binned(heap)) {
        // A freed block of the very size needs neither a search nor a split.
        h = take_held(heap, s);
        if (h == nullptr) {
            h = find_binned(heap, s);
            if (h == nullptr && heap->held_bytes != 0) {
                merge_held(heap);
                h = find_binned(heap, s);
            }
            if (h == nullptr) return nullptr;
            take_binned(heap, h, s);
        }
    } else {
        h = find_unbinned(heap, s);
        if (h == nullptr) return nullptr;
        split(heap, h, s);
    }
    const uint32_t size = h->size;
    // Used, pad = block - request - header.
    write_header(heap, h, uint8_t(size - n - kHeader), uint8_t(h->flags & kFlagLast), size,
                 h->link);
    if (binned(heap)) heap->rover = h;
    else heap->rover = is_last(h) ? heap->first_block : next_block(h);
    heap->used_bytes += uint32_t(n);
    heap->used_block_bytes += size;
    HEAP_CHECK(heap->used_bytes <= heap->total, heap->used_bytes, heap->total);
    heap->max_used = std::max(heap->max_used, heap->used_bytes);
    heap->max_request = std::max(heap->max_request, uint32_t(n));
    std::memset(bytes(h) + size - 8, 0, 8);
    record_caller(heap, h, n, caller);
    return bytes(h) + kHeader;
}

// Header of a live block, with every check a pointer from outside must pass.
HEAP_INLINE mem_block_header *used_header(memheap *heap, void *ptr) {
    mem_block_header *h = at(static_cast<uint8_t *>(ptr) - kHeader);
    HEAP_CHECK(inside(heap, h), lo32(ptr), lo32(heap));
    HEAP_CHECK(!is_free(h), lo32(ptr), h->flags);   // freed twice
    // A header overwritten by its neighbour fails here, before its size is
    // trusted for any merge.
    HEAP_CHECK(sealed(heap, h), lo32(ptr), h->check);
    HEAP_CHECK(h->size >= kHeader && h->pad <= 15 && h->pad <= h->size - kHeader, lo32(ptr),
               h->size);
    HEAP_CHECK(bytes(h) + h->size <= area_end(heap), lo32(ptr), h->size);
    return h;
}

uint32_t request_of(const mem_block_header *h) { return h->size - kHeader - h->pad; }

// The free block before h, found by its footer: the size there must be a
// multiple of 16 within the heap, the magic word beside it must match (a
// 16-byte block keeps only its size), and the header at that distance must
// have that size, a valid free check and the free flag. In a binned heap it
// must also be in its bin, which an old header left inside a block is not.
mem_block_header *free_prev(memheap *heap, mem_block_header *h) {
    if (h == heap->first_block) return nullptr;
    const uint32_t psize = get_word(bytes(h) - 4);
    const size_t room = size_t(bytes(h) - bytes(heap->first_block));
    if (psize == 0 || psize % 16 != 0 || psize > room) return nullptr;
    if (psize != 16 && get_word(bytes(h) - 8) != heap->magic) return nullptr;
    mem_block_header *prev = at(bytes(h) - psize);
    if (prev->size != psize || !is_free(prev) || !sealed(heap, prev) || is_held(prev)) return nullptr;
    if (binned(heap) && !in_its_bin(heap, prev)) return nullptr;
    return prev;
}

// The binned free block p grows to 'size': in place when it stays in its bin
// and no larger block follows it there, else out of its bin and back in.
void bin_grow(memheap *heap, mem_block_header *p, uint32_t size, bool last) {
    const uint8_t flags = uint8_t(kFlagFree | (last ? kFlagLast : 0));
    if (has_back(p) && bin_of(p->size) == bin_of(size)) {
        const mem_block_header *after = decode(heap, p->link);
        if (after == nullptr || after->size >= size) {
            write_header(heap, p, 0, flags, size, p->link);
            return;
        }
    }
    bin_remove(heap, p);
    write_header(heap, p, 0, flags, size, 0);
    bin_insert(heap, p);
}

// A freed block of a binned heap small enough for a held list waits there
// when the list and the heap's share have room: sealed as a held free block
// linked to the list's previous first, the word after the header set to the
// heap's magic XOR the block's link (checked when it leaves the list).
HEAP_INLINE bool hold(memheap *heap, mem_block_header *h) {
    const uint32_t size = h->size;
    if (!binned(heap) || size > MEMHEAP_HELD_MAX_SIZE) return false;
    const uint32_t i = size / 16 - 1;
    if (heap->held_count[i] >= kHeldPerList || heap->held_bytes + size > heap->total / kHeldShare)
        return false;
    const uint32_t link = encode(heap, h);
    write_header(heap, h, kHeldPad, uint8_t(kFlagFree | (h->flags & kFlagLast)), size, heap->held[i]);
    put_word(bytes(h) + kHeader, heap->magic ^ link);
    heap->held[i] = link;
    ++heap->held_count[i];
    heap->held_bytes += size;
    return true;
}

void free_locked(memheap *heap, mem_block_header *h, void *caller) {
    const uint32_t n = request_of(h);
    HEAP_CHECK(heap->used_bytes >= n && heap->used_block_bytes >= h->size, heap->used_bytes, n);
    heap->used_bytes -= n;
    heap->used_block_bytes -= h->size;
    if (heap == &g.sys.heap) sys_debug_release(h);
    void *ptr = bytes(h) + kHeader;

    if (!hold(heap, h)) merge_free(heap, h);
    if (heap->used_bytes == 0) reset_blocks(heap);

    FreeRecord &r = g.free_ring[g.free_ring_next];
    r = {heap, ptr, tx_thread_identify(), caller};
    if (++g.free_ring_next >= kFreeRing) g.free_ring_next = 0;
}

// Marks h free, merges it with its free neighbours and bins the result.
void merge_free(memheap *heap, mem_block_header *h) {
    const bool last = is_last(h);
    make_free(heap, h, h->size, last);
    mem_block_header *nxt = free_next(heap, h);
    mem_block_header *prev = free_prev(heap, h);

    if (!binned(heap)) {
        if (prev != nullptr) {
            prev->size += h->size;
            prev->flags = uint8_t(kFlagFree | (h->flags & kFlagLast));
            --heap->block_count;
            retire(h);
            h = prev;
        }
        if (nxt != nullptr) absorb_next(heap, h);
        if (h < heap->rover) heap->rover = h;
        write_header(heap, h, 0, h->flags, h->size, 0);
        write_footer(heap, h);
    } else if (nxt == nullptr) {
        if (prev != nullptr) {
            // Only the block before grows: it may keep its place in its bin.
            const uint32_t size = prev->size + h->size;
            --heap->block_count;
            retire(h);
            bin_grow(heap, prev, size, last);
            write_footer(heap, prev, size);
            h = prev;
        } else {
            bin_insert(heap, h);   // as make_free left it
        }
        if (h < heap->rover) heap->rover = h;
    } else {
        if (prev != nullptr) {
            bin_remove(heap, prev);
            prev->size += h->size;
            --heap->block_count;
            retire(h);
            h = prev;
        }
        // The merged block goes into its bin before the next block leaves its
        // own, as in take_binned; the next block's header, now inside the
        // merged block, is left untouched until it is unlinked.
        write_header(heap, h, 0, uint8_t(kFlagFree | (nxt->flags & kFlagLast)), h->size + nxt->size,
                     0);
        --heap->block_count;
        if (h < heap->rover) heap->rover = h;
        if (!bin_replace(heap, nxt, h)) {
            bin_insert(heap, h);
            bin_remove(heap, nxt);
        }
        retire(nxt);
        // Written last: a 16-byte next block's header lies under it.
        write_footer(heap, h);
    }
}

void null_free(memheap *heap) {
    Guard guard(heap);
    g.null_free_ring[g.null_free_next] = tx_thread_identify();
    g.null_free_next = (g.null_free_next + 1) % kNullFreeRing;
}

}  // namespace

void *alloc(memheap *heap, size_t n, void *caller) {
    const uint32_t state = check_heap(heap);
    if (n == 0 || n > heap->total) return nullptr;
    void *p;
    {
        Guard guard(heap, state);
        HEAP_CHECK(g.slots[heap->slot] == heap->magic, lo32(heap), heap->magic);
        p = alloc_locked(heap, n, caller);
    }
    if (p != nullptr) return p;
    // Exhausted: let the owner react once, then try again.
    memheap_failure_cb cb;
    {
        Guard guard(heap);
        cb = heap->fail_fnc;
        heap->fail_fnc = nullptr;
    }
    if (cb) {
        cb(heap, n);
        Guard guard(heap);
        heap->fail_fnc = cb;
    }
    Guard guard(heap);
    return alloc_locked(heap, n, caller);
}

void release(memheap *heap, void *ptr, void *caller) {
    const uint32_t state = check_heap(heap);
    if (ptr == nullptr) {
        null_free(heap);
        return;
    }
    Guard guard(heap, state);
    free_locked(heap, used_header(heap, ptr), caller);
}

void *resize(memheap *heap, void *ptr, size_t n, void *caller) {
    if (ptr == nullptr) return alloc(heap, n, caller);
    if (n == 0) {
        release(heap, ptr, caller);
        return nullptr;
    }
    check_heap(heap);
    size_t old_n;
    {
        Guard guard(heap);
        if (n > size_t(heap->total) - heap->used_bytes - kHeader) return nullptr;
        mem_block_header *h = used_header(heap, ptr);
        old_n = request_of(h);
        if (old_n == n) return ptr;
        const uint32_t s = block_size_for(n);
        const uint32_t old_size = h->size;
        // A held block behind it merges first, so that the growth may take it.
        if (h->size < s && held_next(heap, h)) merge_held(heap);
        // Grow over the free blocks that follow, one at a time.
        while (h->size < s) {
            if (free_next(heap, h) == nullptr) break;
            absorb_next(heap, h);
        }
        if (h->size >= s) {
            split(heap, h, s);
            mem_block_header *rest = free_next(heap, h);
            // A cut-off rest joins a free neighbour instead of sitting beside it.
            if (rest != nullptr && free_next(heap, rest) != nullptr) {
                if (binned(heap)) bin_remove(heap, rest);
                absorb_next(heap, rest);
                write_footer(heap, rest);
                seal(heap, rest);
                if (binned(heap)) bin_insert(heap, rest);
            }
            heap->used_bytes = heap->used_bytes - uint32_t(old_n) + uint32_t(n);
            heap->used_block_bytes = heap->used_block_bytes - old_size + h->size;
            HEAP_CHECK(heap->used_bytes <= heap->total, heap->used_bytes, heap->total);
            heap->max_used = std::max(heap->max_used, heap->used_bytes);
            heap->max_request = std::max(heap->max_request, uint32_t(n));
            h->pad = uint8_t(h->size - n - kHeader);
            // Grown over free blocks: the last of them left its footer at the
            // new end, which would make the next block's free take it for a
            // free neighbour. Cleared as on allocation (it lies past the old
            // contents: the block grew by 16 bytes at least).
            if (h->size > old_size) std::memset(bytes(h) + h->size - 8, 0, 8);
            seal(heap, h);
            if (heap == &g.sys.heap) sys_debug_update(h, uint32_t(n), caller);
            else h->link = encode_caller(caller);
            return ptr;
        }
        // Not enough room here: give the absorbed blocks back and move.
        split(heap, h, old_size);
        seal(heap, h);
    }
    void *moved = alloc(heap, n, caller);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, ptr, std::min(old_n, n));
    release(heap, ptr, caller);
    return moved;
}

uint32_t encode_caller(void *caller) {
    // Code addresses as offsets from this function: exact for any caller in
    // the image, and 32 bits wide like the header field.
    const intptr_t diff = reinterpret_cast<intptr_t>(caller) -
                          reinterpret_cast<intptr_t>(&encode_caller);
    return diff >= INT32_MIN && diff <= INT32_MAX ? uint32_t(int32_t(diff)) : 0;
}

void *decode_caller(uint32_t link) {
    return reinterpret_cast<void *>(reinterpret_cast<intptr_t>(&encode_caller) +
                                    int32_t(link));
}

void setup(memheap *heap, uint8_t *area, size_t area_len, uint32_t lost, bool is_binned,
           memheap_failure_cb fail_fnc) {
    // Blocks start 4 bytes past a 16-byte boundary, so that every pointer
    // handed out (block + 12) is 16-byte aligned for any host type.
    uint8_t *first = area + ((20 - reinterpret_cast<uintptr_t>(area) % 16) % 16);
    HEAP_CHECK(first <= area + area_len, lo32(area), uint32_t(area_len));
    const size_t usable = std::min<size_t>((area + area_len - first) & ~size_t(15), 0xFFFFFFF0u);
    // A buffer too small for one block after alignment cannot hold a heap.
    HEAP_CHECK(usable >= MEMHEAP_MIN_CHUNK_SIZE, lo32(area), uint32_t(area_len));
    heap->first_block = at(first);
    heap->total = uint32_t(usable);
    heap->lost_bytes = lost + uint32_t(first - area) + uint32_t(area + area_len - first - usable);
    heap->flags = is_binned ? MEMHEAP_FLAG_BINNED : 0;
    heap->fail_fnc = fail_fnc;
    reset_blocks(heap);
}

uint32_t take_slot(memheap *heap, const uint8_t random[8]) {
    const uint32_t saved = tx_interrupt_control(TX_INT_DISABLE);
    if (g.heap_count >= MEMHEAP_MAX_HEAPS) {
        tx_interrupt_control(saved);
        ERR_FATAL_IN(kFile, g.heap_count, 0, 0);
    }
    uint32_t slot = 0;
    while (g.slots[slot] != 0) ++slot;
    uint32_t magic;
    std::memcpy(&magic, random, 4);
    if (magic == 0) magic = 0x6D656D68;   // 0 marks a free slot
    g.slots[slot] = magic;
    ++g.heap_count;
    tx_interrupt_control(saved);
    heap->slot = slot;
    heap->magic = magic;
    std::memcpy(&heap->free_check, random + 4, 2);
    std::memcpy(&heap->used_check, random + 6, 2);
    return slot;
}

bool initialised(const memheap *heap) {
    return heap->slot < MEMHEAP_MAX_HEAPS && heap->magic != 0 &&
           g.slots[heap->slot] == heap->magic;
}

void totals(memheap *heap, memheap_totals *t, uint32_t *largest, uint32_t n_largest) {
    std::memset(t, 0, sizeof *t);
    if (largest) std::fill(largest, largest + n_largest, 0u);
    uint32_t blocks = 0;
    uint8_t *end = area_end(heap);
    mem_block_header *h = heap->first_block;
    for (;;) {
        HEAP_CHECK(h->size >= MEMHEAP_MIN_CHUNK_SIZE && h->size % 16 == 0 &&
                       bytes(h) + h->size <= end && sealed(heap, h),
                   lo32(h), h->size);
        ++blocks;
        t->header_bytes += kHeader;
        if (is_free(h)) {
            // A run of adjacent free blocks counts as one.
            uint32_t run = h->size;
            while (!is_last(h) && is_free(next_block(h))) {
                h = next_block(h);
                HEAP_CHECK(h->size >= MEMHEAP_MIN_CHUNK_SIZE && h->size % 16 == 0 &&
                               bytes(h) + h->size <= end && sealed(heap, h),
                           lo32(h), h->size);
                run += h->size;
            }
            const uint32_t usable = run - kHeader;
            t->free_bytes += usable;
            t->largest_free = std::max(t->largest_free, usable);
            if (largest && n_largest && usable > largest[n_largest - 1]) {
                uint32_t i = n_largest - 1;
                while (i > 0 && largest[i - 1] < usable) {
                    largest[i] = largest[i - 1];
                    --i;
                }
                largest[i] = usable;
            }
        } else {
            ++t->used_blocks;
            t->used_bytes += request_of(h);
            t->pad_bytes += h->pad;
        }
        if (is_last(h)) break;
        h = next_block(h);
    }
    HEAP_CHECK(t->used_bytes == heap->used_bytes, t->used_bytes, heap->used_bytes);
    HEAP_CHECK(blocks > 0 && blocks <= heap->block_count, blocks, heap->block_count);
    HEAP_CHECK(t->used_bytes + t->free_bytes + t->header_bytes + t->pad_bytes == heap->total,
               t->used_bytes + t->free_bytes, heap->total);
    t->total_bytes = heap->total;
    t->block_count = blocks;
    t->max_used = heap->max_used;
    t->max_request = heap->max_request;
}

}  // namespace memheap_impl

using namespace memheap_impl;

extern "C" {

void *memheap_init(memheap *heap, void *buffer, size_t length, memheap_failure_cb fail_fnc) {
    HEAP_CHECK(heap != nullptr, 0, 0);
    if (initialised(heap)) return heap->first_block;
    HEAP_CHECK(g.heap_count < MEMHEAP_MAX_HEAPS, g.heap_count, 0);
    std::memset(heap, 0, sizeof *heap);
    HEAP_CHECK(buffer != nullptr && length >= 31, lo32(buffer), uint32_t(length));
    uint8_t *buf = static_cast<uint8_t *>(buffer);
    // The lock object takes the first 64 bytes of the aligned buffer.
    uint8_t *lock_at = buf + (16 - reinterpret_cast<uintptr_t>(buf) % 16) % 16;
    HEAP_CHECK(lock_at + MEMHEAP_LOCK_OBJECT_SIZE < buf + length, lo32(buffer), uint32_t(length));
    static_assert(sizeof(TX_MUTEX) <= MEMHEAP_LOCK_OBJECT_SIZE);
    std::memset(lock_at, 0, MEMHEAP_LOCK_OBJECT_SIZE);
    heap->lock_object = lock_at;
    HEAP_CHECK(tx_mutex_create(static_cast<TX_MUTEX *>(heap->lock_object), "memheap",
                               TX_INHERIT) == TX_SUCCESS,
               lo32(heap), 0);
    heap->lock = mutex_lock;
    heap->unlock = mutex_unlock;

    uint8_t random[8];
    secure_random(random, sizeof random);
    take_slot(heap, random);
    uint8_t *area = lock_at + MEMHEAP_LOCK_OBJECT_SIZE;
    setup(heap, area, size_t(buf + length - area), uint32_t(area - buf), length > MEMHEAP_BINNED_THRESHOLD,
          fail_fnc);
    return heap->first_block;
}

void memheap_deinit(memheap *heap) {
    check_heap(heap);
    HEAP_CHECK(heap->used_bytes == 0, heap->used_bytes, lo32(heap));
    const uint32_t saved = tx_interrupt_control(TX_INT_DISABLE);
    g.slots[heap->slot] = 0;
    --g.heap_count;
    tx_interrupt_control(saved);
    if (heap->lock == mutex_lock) tx_mutex_delete(static_cast<TX_MUTEX *>(heap->lock_object));
    heap->magic = 0;
}

void *memheap_alloc(memheap *heap, size_t size) {
    return alloc(heap, size, __builtin_return_address(0));
}

void *memheap_calloc(memheap *heap, size_t count, size_t size) {
    const unsigned __int128 product = (unsigned __int128)count * size;
    if (product > 0xFFFFFFFFu) return nullptr;
    void *p = alloc(heap, size_t(product), __builtin_return_address(0));
    if (p) std::memset(p, 0, size_t(product));
    return p;
}

void *memheap_realloc(memheap *heap, void *ptr, size_t size) {
    return resize(heap, ptr, size, __builtin_return_address(0));
}

void memheap_free(memheap *heap, void *ptr) { release(heap, ptr, __builtin_return_address(0)); }

void memheap_get_totals(memheap *heap, memheap_totals *t) {
    check_heap(heap);
    HEAP_CHECK(t != nullptr, 0, 0);
    Guard guard(heap);
    totals(heap, t, nullptr, 0);
}

void memheap_get_largest_free_blocks(memheap *heap, uint32_t n, uint32_t *sizes) {
    check_heap(heap);
    if (sizes == nullptr || n == 0) return;
    memheap_totals t;
    Guard guard(heap);
    totals(heap, &t, sizes, n);
}

uint32_t memheap_get_used_blocks(memheap *heap, uint32_t n, memheap_used_block *out) {
    check_heap(heap);
    if (out == nullptr) return 0;
    Guard guard(heap);
    uint32_t count = 0;
    for (mem_block_header *h = heap->first_block; count < n;) {
        check_node(heap, h);
        if (!is_free(h)) {
            out[count].address = bytes(h) + kHeader;
            out[count].size = h->size - kHeader;
            out[count].caller =
                heap == &g.sys.heap ? sys_debug_caller(h) : decode_caller(h->link);
            ++count;
        }
        if (is_last(h)) break;
        h = next_block(h);
    }
    return count;
}

uint32_t memheap_used_bytes(memheap *heap) {
    check_heap(heap);
    return heap->used_bytes;
}

uint32_t memheap_overhead_bytes(memheap *heap) {
    check_heap(heap);
    return heap->used_bytes + heap->block_count * kHeader;
}

uint32_t memheap_header_size(void) { return kHeader; }
uint32_t memheap_min_chunk_size(void) { return MEMHEAP_MIN_CHUNK_SIZE; }

int memheap_use_mutex_lock(memheap *heap) {
    HEAP_CHECK(heap != nullptr, 0, 0);
    heap->lock = intlock_lock;
    heap->unlock = intlock_unlock;
    return 1;
}

int memheap_use_default_lock(memheap *heap) {
    HEAP_CHECK(heap != nullptr && heap->lock_object != nullptr, lo32(heap), 0);
    heap->lock = mutex_lock;
    heap->unlock = mutex_unlock;
    return 1;
}

int memheap_use_no_lock(memheap *heap) {
    HEAP_CHECK(heap != nullptr, 0, 0);
    heap->lock = nullptr;
    heap->unlock = nullptr;
    return 1;
}

int memheap_clear_lock(memheap *heap) { return memheap_use_no_lock(heap); }

}  // extern "C"
