/* Heaps inside caller-supplied buffers (memheap) and the system heap.
 *
 * Blocks carry a 12-byte header guarded by per-heap random check values;
 * block sizes are multiples of 16 (at least 16) and include the header.
 * Corruption (a bad header or footer, a double free, inconsistent counters)
 * is always fatal; exhaustion returns null after one call of the heap's
 * failure callback.
 *
 * On the host the C library owns malloc/free, so the system heap's calls
 * carry a sys_ prefix. Its pointers, like every heap's, are 16-byte aligned.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEMHEAP_HEADER_SIZE 12u
#define MEMHEAP_MIN_CHUNK_SIZE 16u
#define MEMHEAP_BINS 32u
#define MEMHEAP_MAX_HEAPS 31u
#define MEMHEAP_LOCK_OBJECT_SIZE 64u
/* Buffers larger than this are binned. */
#define MEMHEAP_BINNED_THRESHOLD 0x1FFFFu
#define MEMHEAP_FLAG_BINNED 0x2u
/* Freed blocks of a binned heap up to this size (header included) may wait,
 * unmerged, in a list of blocks of their exact size for the next request of
 * that size; MEMHEAP_HELD_LISTS lists, one per 16 bytes. */
#define MEMHEAP_HELD_MAX_SIZE 2048u
#define MEMHEAP_HELD_LISTS (MEMHEAP_HELD_MAX_SIZE / 16u)

struct memheap;
struct mem_block_header;

typedef void (*memheap_failure_cb)(struct memheap *heap, size_t size);
typedef void (*memheap_lock_fn)(struct memheap *heap);

typedef struct memheap_bin {
    struct mem_block_header *first;   /* free blocks, smallest first */
    struct mem_block_header *last;
    uint32_t count;
} memheap_bin;

/* Heap control record, owned by the heap's creator. */
typedef struct memheap {
    uint32_t magic;                   /* equals the word in the heap's slot */
    struct mem_block_header *first_block;
    struct mem_block_header *rover;   /* where the next unbinned search starts */
    uint32_t block_count;
    uint32_t total;                   /* bytes of the block area, a multiple of 16 */
    uint32_t used_bytes;              /* requested sizes of live blocks */
    uint32_t used_block_bytes;        /* block sizes of live blocks */
    uint32_t max_used;
    uint32_t max_request;
    memheap_failure_cb fail_fnc;
    memheap_lock_fn lock;             /* null: no locking */
    memheap_lock_fn unlock;
    void *lock_object;                /* the critical section */
    uint32_t lock_save;               /* interrupt posture under the interrupt lock */
    memheap_bin bins[MEMHEAP_BINS];
    uint32_t nonempty;                /* bit b set: bin b holds a free block; the
                                         next non-empty bin at or above b is the
                                         lowest bit set from b up */
    uint32_t flags;
    uint16_t free_check;
    uint16_t used_check;
    uint32_t slot;
    uint32_t lost_bytes;              /* skipped for alignment and the lock object */
    /* Freed blocks held back from merging (binned heaps): list i holds free
     * blocks of exactly 16 * (i + 1) bytes, newest first; they count as free
     * in every statistic and merge with their neighbours when a request
     * finds no block in the bins. */
    uint32_t held[MEMHEAP_HELD_LISTS];
    uint8_t held_count[MEMHEAP_HELD_LISTS];
    uint32_t held_bytes;
} memheap;

/* Statistics: ten 32-bit words. Adjacent free blocks count as one. */
typedef struct memheap_totals {
    uint32_t total_bytes;
    uint32_t block_count;
    uint32_t used_blocks;
    uint32_t header_bytes;
    uint32_t used_bytes;
    uint32_t free_bytes;
    uint32_t pad_bytes;
    uint32_t largest_free;
    uint32_t max_used;
    uint32_t max_request;
} memheap_totals;

typedef struct memheap_used_block {
    void *address;
    uint32_t size;       /* usable bytes */
    void *caller;
} memheap_used_block;

/* Creates a heap over the buffer (fatal: null record or buffer, a length
 * below 31 or too small for one block, a 32nd heap). Returns the first
 * block; an initialised record is left unchanged. */
void *memheap_init(memheap *heap, void *buffer, size_t length, memheap_failure_cb fail_fnc);
/* Releases the heap's slot; fatal while bytes are in use. */
void memheap_deinit(memheap *heap);

void *memheap_alloc(memheap *heap, size_t size);
/* Null when count * size overflows 32 bits. */
void *memheap_calloc(memheap *heap, size_t count, size_t size);
void *memheap_realloc(memheap *heap, void *ptr, size_t size);
void memheap_free(memheap *heap, void *ptr);

void memheap_get_totals(memheap *heap, memheap_totals *totals);
/* The n largest free blocks in usable bytes, largest first (0 for none). */
void memheap_get_largest_free_blocks(memheap *heap, uint32_t n, uint32_t *sizes);
/* Up to n used blocks; returns the count written. */
uint32_t memheap_get_used_blocks(memheap *heap, uint32_t n, memheap_used_block *blocks);
uint32_t memheap_used_bytes(memheap *heap);
/* Used bytes plus a header per block. */
uint32_t memheap_overhead_bytes(memheap *heap);
uint32_t memheap_header_size(void);
uint32_t memheap_min_chunk_size(void);

/* Lock selection; each returns 1. The interrupt lock (mutex lock) lets the
 * heap be used from interrupt handlers; the default lock is a kernel mutex
 * and may not be taken there. */
int memheap_use_mutex_lock(memheap *heap);
int memheap_use_default_lock(memheap *heap);
int memheap_use_no_lock(memheap *heap);
int memheap_clear_lock(memheap *heap);

/* ---- the system heap ------------------------------------------------- */
void *sys_malloc(size_t size);
void *sys_calloc(size_t count, size_t size);
void *sys_realloc(void *ptr, size_t size);
void sys_free(void *ptr);
void *sys_malloc_with_caller(size_t size, void *caller);   /* malloc_with_caller */
/* The system heap's record (created on first use). */
memheap *sys_memheap(void);
/* The kernel's default heap region [start, end) (virtual addresses, as
 * zvrt_heap_bounds_get gives them), told by the kernel when it makes the
 * region at start-up. The first allocation after it creates the heap there;
 * before it, the heap lies where the memory map places it. */
void sys_heap_region_set(uint32_t start, uint32_t end);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <new>

/* A value-initialised object on the system heap (null without memory), and
 * its release. */
template <typename T>
T *sys_new() {
    void *mem = sys_malloc(sizeof(T));
    return mem != nullptr ? new (mem) T{} : nullptr;
}

template <typename T>
void sys_delete(T *p) {
    p->~T();
    sys_free(p);
}
#endif
