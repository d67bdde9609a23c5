// Private parts of the heap shared between the heap engine and the system
// heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "memheap.h"
#include "zv_rtos.h"

// 12-byte block header at the start of every block.
struct mem_block_header {
    uint16_t check;   // XOR of the following half-words and the heap's check value
    uint8_t pad;      // used: block size - request - 12
    uint8_t flags;    // low nibble 1 free; high nibble 1 last block
    uint32_t size;    // block size including the header
    uint32_t link;    // free (binned): next in bin; used: caller or debug index
};
static_assert(sizeof(mem_block_header) == 12);
static_assert(offsetof(mem_block_header, size) == 4);
static_assert(offsetof(mem_block_header, link) == 8);

namespace memheap_impl {

constexpr uint32_t kFreeRing = 1000;
constexpr uint32_t kNullFreeRing = 20;
constexpr uint32_t kDebugEntries = 16384;
constexpr uint32_t kSnapshotBlocks = 64;
constexpr uint32_t kSnapshots = 2;

struct FreeRecord {
    memheap *heap;
    void *ptr;
    TX_THREAD *thread;
    void *caller;
};

struct DebugEntry {
    void *caller;
    TX_THREAD *thread;
    uint32_t size;
    mem_block_header *block;
    uint32_t mark;   // 1 while the block is live
};

struct Snapshot {
    memheap *heap;
    uint32_t size;
    memheap_totals totals;
    uint32_t largest[kSnapshotBlocks];
};

struct SysHeap {
    memheap heap;
    TX_MUTEX lock;                    // kept outside the heap's area
    uint32_t ready;
    uint8_t *area;                    // the memory under the heap
    DebugEntry debug[kDebugEntries];
    uint16_t free_index[kDebugEntries];
    uint32_t index_top;
    uint32_t allocations;
    Snapshot snapshots[kSnapshots];
    uint32_t failures;
};

struct State {
    uint32_t slots[MEMHEAP_MAX_HEAPS];   // magic word per heap; 0 = free
    uint32_t heap_count;
    FreeRecord free_ring[kFreeRing];
    uint32_t free_ring_next;
    TX_THREAD *null_free_ring[kNullFreeRing];
    uint32_t null_free_next;
    SysHeap sys;
    uint32_t sys_region[2];   // the kernel's default heap region, once made
    uint32_t sys_region_gen;  // counts changes of sys_region
    uint64_t sys_seen;        // memory-map version and region generation at the last look
};

extern State g;

void *alloc(memheap *heap, size_t n, void *caller);
void release(memheap *heap, void *ptr, void *caller);
void *resize(memheap *heap, void *ptr, size_t n, void *caller);
void setup(memheap *heap, uint8_t *area, size_t area_len, uint32_t lost, bool binned,
           memheap_failure_cb fail_fnc);
uint32_t take_slot(memheap *heap, const uint8_t random[8]);
void totals(memheap *heap, memheap_totals *t, uint32_t *largest, uint32_t n_largest);
uint32_t encode_caller(void *caller);
void *decode_caller(uint32_t link);

// The system heap's lock callbacks (its kernel mutex).
void sys_lock(memheap *heap);
void sys_unlock(memheap *heap);

// Random bytes from the secure world.
void secure_random(uint8_t *out, size_t len);

// Debug table of the system heap (taken and released on every allocation
// and free, so kept where the heap engine inlines them).
inline uint32_t sys_debug_take(mem_block_header *h, uint32_t size, void *caller) {
    SysHeap &s = g.sys;
    const uint32_t index = s.free_index[s.index_top];
    s.index_top = (s.index_top + 1) % kDebugEntries;
    DebugEntry &e = s.debug[index];
    e.caller = caller;
    e.size = size;
    e.block = h;
    e.mark = 1;
    // The first allocations come before any thread exists.
    e.thread = ++s.allocations > 15 ? tx_thread_identify() : nullptr;
    return index;
}

inline void sys_debug_release(mem_block_header *h) {
    SysHeap &s = g.sys;
    const uint32_t index = h->link;
    if (index >= kDebugEntries || s.debug[index].block != h) return;
    s.debug[index] = DebugEntry{};
    s.index_top = (s.index_top + kDebugEntries - 1) % kDebugEntries;
    s.free_index[s.index_top] = uint16_t(index);
}

void sys_debug_update(mem_block_header *h, uint32_t size, void *caller);
void *sys_debug_caller(const mem_block_header *h);

}  // namespace memheap_impl
