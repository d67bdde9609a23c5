// Guarded allocations with size-class caching over the system heap.
#include "memutils.h"

#include <cstring>

#include "err.h"
#include "memheap.h"
#include "msg.h"
#include "zvrt_guard.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

constexpr char kFile[] = "memutils";
constexpr uint16_t kLineHeadGuard = 120;
constexpr uint16_t kLineTailGuard = 124;
constexpr uint32_t kOwnLine = 183;   // the tag of a block whose caller gave no file
// The data starts 12 bytes into the block, so memutils_free steps back by this amount to reach the
// header.
constexpr uint32_t kHeader = 12;     // head guard, class, requested size
constexpr size_t kLargest = 65535;

// A free block's link lives in its data, which is only 4-byte aligned.
struct Block {
    uint32_t head;
    int32_t sizeClass;
    uint32_t size;
};

struct FreeList {
    uint8_t *head;   // the block's start
};

// The mutex covers the three fields below it: the nesting count, the lists and the block total
// change together.
struct State {
    zvrt::LazyMutex lock;
    // A nesting count, not a flag: caching is on while it is at least 1.
    int32_t caching;
    FreeList lists[MEMUTILS_CLASS_COUNT];
    uint32_t cached;
} g;

// 5 becomes 8 and 8 stays 8. The cast cannot lose bits, because memutils_alloc rejects larger
// sizes first.
uint32_t round4(size_t size) { return static_cast<uint32_t>((size + 3) & ~size_t{3}); }

uint8_t *next_of(uint8_t *block) {
    uint8_t *next;
    std::memcpy(&next, block + kHeader, sizeof next);
    return next;
}

void set_next(uint8_t *block, uint8_t *next) { std::memcpy(block + kHeader, &next, sizeof next); }

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The caller holds g.lock and passes a class within the table; an empty list gives null and leaves
// the count alone.
uint8_t *pop(int32_t c) {
    uint8_t *block = g.lists[c].head;
    if (block) {
        g.lists[c].head = next_of(block);
        --g.cached;
    }
    return block;
}

}  // namespace

extern "C" {

// Classes go in steps of 32 bytes up to 1024, then in steps of 1024: 33 gives 1, 1023 and 1024
// both give 31, 1025 gives 32 and 65535 gives 94.
int32_t memutils_size_class(size_t size) {
    if (size == 0 || size > kLargest) return MEMUTILS_CLASS_NO_CACHE;
    if (size < 1024) return static_cast<int32_t>((size - 1) / 32);
    return static_cast<int32_t>((size - 1) / 1024 + 31);
}

// The inverse of memutils_size_class, giving the largest body of a class: 31 gives 1024, 32 gives
// 2048 and 94 gives 65536.
uint32_t memutils_class_block_size(int32_t c) {
    if (c < 0 || c >= MEMUTILS_CLASS_COUNT) return 0;
    return c < 32 ? 32u * static_cast<uint32_t>(c + 1) : 1024u * static_cast<uint32_t>(c - 30);
}

void *memutils_alloc(size_t size, const char *file, uint32_t line) {
    if (file == nullptr) {
        file = kFile;
        line = kOwnLine;
    }
    // Leaves room for the rounding and the overhead, so the 32-bit sum handed to sys_malloc cannot
    // wrap.
    if (size > UINT32_MAX - MEMUTILS_OVERHEAD - 3) return nullptr;
    const uint32_t rounded = round4(size);
    uint32_t chosen = rounded;
    // The rounded size is classed, so a request for 65533 bytes counts as 65536 and is not cached.
    int32_t c = memutils_size_class(rounded);
    uint8_t *block = nullptr;
    {
        zvrt::MutexGuard lock(g.lock.get());
        if (g.caching >= 1 && c >= 0) {
            // A cached block must serve any request of its class, so 40 bytes take a 64-byte body.
            chosen = memutils_class_block_size(c);
            block = pop(c);
        } else if (c >= 0) {
            // With caching off the body is only as large as the rounded request, so the header
            // must not name a class whose list expects more.
            c = MEMUTILS_CLASS_NONE;
        }
    }
    if (block == nullptr) block = static_cast<uint8_t *>(sys_malloc(chosen + MEMUTILS_OVERHEAD));
    if (block == nullptr) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "memutils: no memory for %u bytes (%s:%u)",
                        static_cast<unsigned>(size), file, static_cast<unsigned>(line));
        return nullptr;
    }
    store32(block, MEMUTILS_HEAD_GUARD);
    store32(block + 4, static_cast<uint32_t>(c));
    store32(block + 8, static_cast<uint32_t>(size));
    // The tail follows the rounded request, not the class body: a 5-byte request has it at offset
    // 20 from the block's start.
    store32(block + kHeader + rounded, MEMUTILS_TAIL_GUARD);
    return block + kHeader;
}

void memutils_free(void *ptr) {
    if (ptr == nullptr) return;
    uint8_t *block = static_cast<uint8_t *>(ptr) - kHeader;
    if (load32(block) != MEMUTILS_HEAD_GUARD)
        ERR_FATAL_AT(kFile, kLineHeadGuard, err_ptr_word(ptr), load32(block), 0);
    // The stored size locates the tail, so it is read only after the head guard has matched.
    const uint32_t size = load32(block + 8);
    const uint32_t tail = load32(block + kHeader + round4(size));
    if (tail != MEMUTILS_TAIL_GUARD) ERR_FATAL_AT(kFile, kLineTailGuard, err_ptr_word(ptr), size, tail);
    const int32_t c = static_cast<int32_t>(load32(block + 4));
    {
        zvrt::MutexGuard lock(g.lock.get());
        if (g.caching >= 1 && c >= 0 && c < MEMUTILS_CLASS_COUNT) {
            // The link overwrites the start of the data and, after a very small request, the tail
            // guard as well.
            set_next(block, g.lists[c].head);
            g.lists[c].head = block;
            ++g.cached;
            return;
        }
    }
    sys_free(block);
}

void memutils_enable_caching(void) {
    zvrt::MutexGuard lock(g.lock.get());
    ++g.caching;
}

void memutils_disable_caching(void) {
    {
        zvrt::MutexGuard lock(g.lock.get());
        if (g.caching > 0) --g.caching;
        if (g.caching != 0) return;
    }
    for (int32_t c = 0; c < MEMUTILS_CLASS_COUNT; ++c) {
        for (;;) {
            uint8_t *block;
            {
                // Taken anew for each block and released before memutils_free, which locks for
                // itself.
                zvrt::MutexGuard lock(g.lock.get());
                // Someone turned caching back on: the rest may stay.
                if (g.caching != 0) return;
                block = pop(c);
            }
            if (block == nullptr) break;
            // The list's link lay in the data: give the block a whole
            // class-sized body and tail again before it is checked.
            const uint32_t body = memutils_class_block_size(c);
            // With this class memutils_free hands the block to the heap even if caching is turned
            // on again meanwhile.
            store32(block + 4, static_cast<uint32_t>(MEMUTILS_CLASS_NO_CACHE));
            store32(block + 8, body);
            store32(block + kHeader + body, MEMUTILS_TAIL_GUARD);
            memutils_free(block + kHeader);
        }
    }
}

uint32_t memutils_cached_blocks(void) {
    zvrt::MutexGuard lock(g.lock.get());
    return g.cached;
}

void memutils_report(void) { MSG_LOG(MSG_LVL_HIGH, "memutils: no statistics are kept"); }

void memutils_testing_forget(void) { g = State{}; }

}  // extern "C"
