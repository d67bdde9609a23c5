// Heaps inside caller buffers: 12-byte checked block headers, size-class bins
// for large heaps, lazy merging for small ones, and detailed statistics.
#include "memheap.h"

#include <algorithm>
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
constexpr uint32_t kNoBin = MEMHEAP_BINS;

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
        if (!(cond)) ERR_FATAL_IN(kFile, v1, v2, 0);   \
    } while (0)

uint32_t lo32(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

uint8_t *bytes(mem_block_header *h) { return reinterpret_cast<uint8_t *>(h); }
mem_block_header *at(uint8_t *p) { return reinterpret_cast<mem_block_header *>(p); }

bool is_free(const mem_block_header *h) { return (h->flags & 0x0F) == kFlagFree; }
bool is_last(const mem_block_header *h) { return (h->flags & 0xF0) == kFlagLast; }

uint16_t half_words(const mem_block_header *h, bool with_link) {
    uint16_t x = uint16_t(h->pad | h->flags << 8) ^ uint16_t(h->size) ^ uint16_t(h->size >> 16);
    if (with_link) x ^= uint16_t(h->link) ^ uint16_t(h->link >> 16);
    return x;
}

uint16_t expected_check(const memheap *heap, const mem_block_header *h) {
    return is_free(h) ? uint16_t(half_words(h, true) ^ heap->free_check)
                      : uint16_t(half_words(h, false) ^ heap->used_check);
}

void seal(const memheap *heap, mem_block_header *h) { h->check = expected_check(heap, h); }
bool sealed(const memheap *heap, const mem_block_header *h) {
    return h->check == expected_check(heap, h);
}

uint8_t *area_end(const memheap *heap) { return bytes(heap->first_block) + heap->total; }

bool inside(const memheap *heap, const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    const uint8_t *first = bytes(heap->first_block);
    return b >= first && b < area_end(heap) && (b - first) % 16 == 0;
}

mem_block_header *next_block(mem_block_header *h) { return at(bytes(h) + h->size); }

void put_word(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get_word(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Free blocks end with {magic, size}; a 16-byte block keeps only the size.
void write_footer(const memheap *heap, mem_block_header *h) {
    uint8_t *end = bytes(h) + h->size;
    put_word(end - 4, h->size);
    if (h->size > 16) put_word(end - 8, heap->magic);
}

// Free-list links are block offsets from the first block (+1; 0 is none),
// so the header keeps its 32-bit width on a 64-bit host.
uint32_t encode(const memheap *heap, const mem_block_header *h) {
    return h ? uint32_t((reinterpret_cast<const uint8_t *>(h) - bytes(heap->first_block)) / 16 + 1)
             : 0;
}

mem_block_header *decode(const memheap *heap, uint32_t link) {
    if (link == 0) return nullptr;
    const uint64_t off = uint64_t(link - 1) * 16;
    HEAP_CHECK(off < heap->total, link, 0);
    return at(bytes(heap->first_block) + off);
}

bool binned(const memheap *heap) { return heap->flags & MEMHEAP_FLAG_BINNED; }

uint32_t bin_of(uint32_t size) {
    for (uint32_t i = 0; i < MEMHEAP_BINS - 1; ++i)
        if (size <= kBinLimit[i]) return i;
    return MEMHEAP_BINS - 1;
}

void recompute_nonempty(memheap *heap) {
    uint16_t next = uint16_t(kNoBin);
    for (int i = int(MEMHEAP_BINS) - 1; i >= 0; --i) {
        if (heap->bins[i].count != 0) next = uint16_t(i);
        heap->bins[i].next_nonempty = next;
    }
}

void check_node(const memheap *heap, const mem_block_header *h) {
    HEAP_CHECK(inside(heap, h), lo32(h), lo32(heap));
}

// Sorted insert, smallest first; equal sizes keep their arrival order.
void bin_insert(memheap *heap, mem_block_header *h) {
    memheap_bin &bin = heap->bins[bin_of(h->size)];
    mem_block_header *prev = nullptr;
    mem_block_header *cur = bin.first;
    while (cur != nullptr && cur->size <= h->size) {
        check_node(heap, cur);
        prev = cur;
        cur = decode(heap, cur->link);
    }
    h->link = encode(heap, cur);
    seal(heap, h);
    if (prev) {
        HEAP_CHECK(sealed(heap, prev), lo32(prev), 0);
        prev->link = encode(heap, h);
        seal(heap, prev);
    } else {
        bin.first = h;
    }
    if (cur == nullptr) bin.last = h;
    if (bin.count++ == 0) recompute_nonempty(heap);
}

void bin_remove(memheap *heap, mem_block_header *h) {
    memheap_bin &bin = heap->bins[bin_of(h->size)];
    mem_block_header *prev = nullptr;
    mem_block_header *cur = bin.first;
    while (cur != nullptr && cur != h) {
        check_node(heap, cur);
        prev = cur;
        cur = decode(heap, cur->link);
    }
    HEAP_CHECK(cur == h, lo32(h), 0);   // a free block missing from its bin
    mem_block_header *after = decode(heap, h->link);
    if (prev) {
        HEAP_CHECK(sealed(heap, prev), lo32(prev), 0);
        prev->link = h->link;
        seal(heap, prev);
    } else {
        bin.first = after;
    }
    if (bin.last == h) bin.last = prev;
    h->link = 0;
    if (--bin.count == 0) recompute_nonempty(heap);
}

void make_free(memheap *heap, mem_block_header *h, uint32_t size, bool last) {
    h->size = size;
    h->pad = 0;
    h->flags = uint8_t(kFlagFree | (last ? kFlagLast : 0));
    h->link = 0;
    write_footer(heap, h);
    seal(heap, h);
}

// The whole area as one free block.
void reset_blocks(memheap *heap) {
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
    if (heap->rover > h && bytes(heap->rover) < bytes(h) + h->size) heap->rover = h;
}

// The free block after h, checked; null when h is last or the next is used.
mem_block_header *free_next(memheap *heap, mem_block_header *h) {
    if (is_last(h)) return nullptr;
    mem_block_header *nxt = next_block(h);
    HEAP_CHECK(bytes(nxt) + MEMHEAP_MIN_CHUNK_SIZE <= area_end(heap), lo32(nxt), lo32(h));
    if (!is_free(nxt)) return nullptr;
    HEAP_CHECK(sealed(heap, nxt), lo32(nxt), nxt->check);
    return nxt;
}

uint32_t block_size_for(size_t n) { return uint32_t((n + kHeader + 15) & ~size_t(15)); }

bool in_interrupt() {
    const uint32_t s = tx_thread_system_state();
    return s != 0 && s != TX_INITIALIZE_IN_PROGRESS && s != TX_INITIALIZE_ALMOST_DONE;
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

class Guard {
public:
    explicit Guard(memheap *heap) : heap_(heap) { lock(heap_); }
    ~Guard() { unlock(heap_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    memheap *heap_;
};

bool isr_allowed(const memheap *heap) { return heap->lock == nullptr || heap->lock == intlock_lock; }

void check_heap(const memheap *heap) {
    HEAP_CHECK(heap != nullptr, 0, 0);
    HEAP_CHECK(heap->slot < MEMHEAP_MAX_HEAPS && g.slots[heap->slot] == heap->magic &&
                   heap->magic != 0,
               lo32(heap), heap->magic);
    if (in_interrupt() && !isr_allowed(heap)) ERR_FATAL_IN(kFile, lo32(heap), 0, 0);
}

void record_caller(memheap *heap, mem_block_header *h, size_t n, void *caller) {
    if (heap == &g.sys.heap) {
        h->link = sys_debug_take(h, uint32_t(n), caller);
    } else {
        h->link = encode_caller(caller);
    }
}

mem_block_header *find_binned(memheap *heap, uint32_t s) {
    uint32_t b = heap->bins[bin_of(s)].next_nonempty;
    while (b < kNoBin) {
        memheap_bin &bin = heap->bins[b];
        check_node(heap, bin.last);
        if (bin.last->size >= s) {
            for (mem_block_header *cur = bin.first; cur != nullptr;
                 cur = decode(heap, cur->link)) {
                check_node(heap, cur);
                if (cur->size >= s) {
                    HEAP_CHECK(sealed(heap, cur) && is_free(cur), lo32(cur), cur->check);
                    bin_remove(heap, cur);
                    return cur;
                }
            }
        }
        if (b == MEMHEAP_BINS - 1) return nullptr;
        b = heap->bins[b + 1].next_nonempty;
    }
    return nullptr;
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

void *alloc_locked(memheap *heap, size_t n, void *caller) {
    const uint32_t s = block_size_for(n);
    mem_block_header *h = binned(heap) ? find_binned(heap, s) : find_unbinned(heap, s);
    if (h == nullptr) return nullptr;
    split(heap, h, s);
    h->flags = uint8_t(h->flags & kFlagLast);   // used
    h->pad = uint8_t(h->size - n - kHeader);
    if (binned(heap)) heap->rover = h;
    else heap->rover = is_last(h) ? heap->first_block : next_block(h);
    heap->used_bytes += uint32_t(n);
    heap->used_block_bytes += h->size;
    HEAP_CHECK(heap->used_bytes <= heap->total, heap->used_bytes, heap->total);
    heap->max_used = std::max(heap->max_used, heap->used_bytes);
    heap->max_request = std::max(heap->max_request, uint32_t(n));
    std::memset(bytes(h) + h->size - 8, 0, 8);
    seal(heap, h);
    record_caller(heap, h, n, caller);
    return bytes(h) + kHeader;
}

// Header of a live block, with every check a pointer from outside must pass.
mem_block_header *used_header(memheap *heap, void *ptr) {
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

void free_locked(memheap *heap, mem_block_header *h, void *caller) {
    const uint32_t n = request_of(h);
    HEAP_CHECK(heap->used_bytes >= n && heap->used_block_bytes >= h->size, heap->used_bytes, n);
    heap->used_bytes -= n;
    heap->used_block_bytes -= h->size;
    if (heap == &g.sys.heap) sys_debug_release(h);
    void *ptr = bytes(h) + kHeader;

    const bool last = is_last(h);
    make_free(heap, h, h->size, last);

    // Merge with a free block before: its footer says where its header is.
    if (h != heap->first_block) {
        const uint32_t psize = get_word(bytes(h) - 4);
        const size_t room = size_t(bytes(h) - bytes(heap->first_block));
        if (psize != 0 && psize % 16 == 0 && psize <= room &&
            (psize == 16 || get_word(bytes(h) - 8) == heap->magic)) {
            mem_block_header *prev = at(bytes(h) - psize);
            if (prev->size == psize && is_free(prev) && sealed(heap, prev)) {
                if (binned(heap)) bin_remove(heap, prev);
                prev->size += h->size;
                prev->flags = uint8_t(kFlagFree | (h->flags & kFlagLast));
                --heap->block_count;
                h = prev;
            }
        }
    }
    if (free_next(heap, h) != nullptr) absorb_next(heap, h);
    if (h < heap->rover) heap->rover = h;
    h->link = 0;
    write_footer(heap, h);
    seal(heap, h);
    if (binned(heap)) bin_insert(heap, h);

    if (heap->used_bytes == 0) reset_blocks(heap);

    FreeRecord &r = g.free_ring[g.free_ring_next];
    r = {heap, ptr, tx_thread_identify(), caller};
    g.free_ring_next = (g.free_ring_next + 1) % kFreeRing;
}

void null_free(memheap *heap) {
    Guard guard(heap);
    g.null_free_ring[g.null_free_next] = tx_thread_identify();
    g.null_free_next = (g.null_free_next + 1) % kNullFreeRing;
}

}  // namespace

void *alloc(memheap *heap, size_t n, void *caller) {
    check_heap(heap);
    if (n == 0 || n > heap->total) return nullptr;
    void *p;
    {
        Guard guard(heap);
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
    check_heap(heap);
    if (ptr == nullptr) {
        null_free(heap);
        return;
    }
    Guard guard(heap);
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
