// The memory pools and the tracked allocator of the USB stack.
#include <string.h>

#include "blv_print.h"
#include "err.h"
#include "hsu_log.h"
#include "jos.h"
#include "jos_internal.h"

namespace jos {

// Hands out memory in two layers. pool_alloc only advances a pool's used count, so pool bytes are
// never returned; jos_malloc puts a guarded header and tail around such memory and keeps the block
// on the live list. jos_free checks the guards, then moves the block to its class's free list,
// where the next jos_malloc looks before touching the pool. The DMA allocator shares the pools
// through pool_alloc and gets its records from jos_malloc.
State g;

namespace {

constexpr uint32_t kClassSizes[JOS_MEM_CLASSES] = {16,   32,   64,   128,  256,  512,  1024, 1536,
                                                    2048, 3072, 4096, 5120, 6144, 8192, 9216};
constexpr uint32_t kLarge = JOS_MEM_CLASSES;

uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }

// The smallest class that holds n bytes, or kLarge.
uint32_t class_for(uint32_t n) {
    for (uint32_t k = 0; k < JOS_MEM_CLASSES; ++k)
        if (n <= kClassSizes[k]) return k;
    return kLarge;
}

// For 102 requested bytes the guards start at offset 104 (102 rounded down to 100, plus 4). They
// never overlap the user's bytes, but up to four bytes between the two go unchecked.
uint32_t *tail_guards(BlockHeader *h) {
    return reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(h->user) + (h->requested & ~3u) + 4);
}

BlockHeader *header_of(void *p) {
    return reinterpret_cast<BlockHeader *>(static_cast<uint8_t *>(p) - sizeof(BlockHeader));
}

// A broken block names the caller's position: the fatal error's text carries
// it beside this file's descriptor.
[[noreturn]] void bad_free(const char *file, uint32_t line, uint32_t what) {
    static const err_fatal_desc desc = ERR_FATAL_DESC(__LINE__, __FILE_NAME__);
    char text[ERR_TEXT_LEN];
    const int n = blv_snprintf(text, sizeof text, "%s:%u: jos_free %u", file ? file : "?", line, what);
    err_fatal_text(&desc, text, n > 0 ? uint32_t(n - 1) : 0);
}

// Blocks within a class are all one size, so the head of the list always fits and need is ignored.
// Large blocks vary, so the first one big enough is taken whole, without splitting.
BlockHeader *take_free(uint32_t klass, uint32_t need) {
    if (klass != kLarge) {
        BlockHeader *h = g.free_lists[klass];
        if (h != nullptr) g.free_lists[klass] = h->next;
        return h;
    }
    for (BlockHeader **at = &g.large_free; *at != nullptr; at = &(*at)->next) {
        if ((*at)->block_size >= need) {
            BlockHeader *h = *at;
            *at = h->next;
            return h;
        }
    }
    return nullptr;
}

// The leak dump prints just five characters of the name, so the directories must go first:
// "src/jos_dma.cpp" shows as "jos_d".
const char *base_name(const char *file) {
    if (file == nullptr) return "?";
    const char *name = file;
    for (const char *c = file; *c != '\0'; ++c)
        if (*c == '\\' || *c == '/') name = c + 1;
    return name;
}

}  // namespace

// Gives 0 for the slot above the classes, which is how that row appears in the report.
uint32_t class_size(uint32_t klass) { return klass < JOS_MEM_CLASSES ? kClassSizes[klass] : 0; }

void *pool_alloc(uint32_t size) {
    // Rounding every request keeps used on an 8-byte boundary, given the aligned start set by
    // jos_init; 13 bytes take 16.
    const uint32_t need = round8(size);
    uint32_t have = 0;
    for (Pool &p : g.pools) {
        // The first pool with room serves, so a small request can still come from pool 0 after a
        // larger one had to go to pool 1.
        if (p.base == nullptr) continue;
        have = p.size - p.used;
        if (need <= have) {
            void *out = p.base + p.used;
            p.used += need;
            return out;
        }
    }
    HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, not_enough_memory_on_pool, need %ld, have %ld", need, have);
    return nullptr;
}

// Each pool is physically contiguous, so the offset from its base carries over: base + 0x100 gives
// phys + 0x100. An address outside the pools gives 0.
uint32_t phys_of(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (const Pool &pool : g.pools) {
        if (pool.base != nullptr && b >= pool.base && b < pool.base + pool.size)
            return pool.phys + uint32_t(b - pool.base);
    }
    return 0;
}

// The pool bases go too, so pool_alloc returns null until jos_init runs again.
void reset() { memset(&g, 0, sizeof g); }

}  // namespace jos

using jos::BlockHeader;
using jos::g;

extern "C" {

void *jos_malloc(uint32_t size, uint32_t flags, const char *file, uint32_t line) {
    // A request of 100 bytes falls in the 128 class and takes 128 + 88 = 216 bytes; one of 9300 is
    // above the classes and takes 9388 rounded up to 9392.
    const uint32_t klass = jos::class_for(size);
    const uint32_t need = klass == jos::kLarge ? jos::round8(size + JOS_MEM_OVERHEAD)
                                               : jos::kClassSizes[klass] + JOS_MEM_OVERHEAD;
    BlockHeader *h = jos::take_free(klass, need);
    if (h == nullptr) {
        h = static_cast<BlockHeader *>(jos::pool_alloc(need));
        if (h == nullptr) {
            HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, not_enough_memory_on_pool");
            return nullptr;
        }
        h->block_size = need;
    }
    // Saved across the memset: a reused large block can be bigger than need, and jos_free must
    // subtract the same figure that is added here.
    const uint32_t block_size = h->block_size;
    memset(h, 0, sizeof *h);
    h->guard = jos::kHeadGuard;
    h->guard_end = jos::kHeadGuardEnd;
    // Only the pointer is kept, so the string must outlive the block; the leak dump reads it
    // later.
    h->file = file;
    h->line = line;
    h->requested = size;
    h->block_size = block_size;
    h->self = h;
    h->user = h + 1;
    h->klass = klass;
    h->number = g.next_number++;
    h->next = g.live;
    if (g.live != nullptr) g.live->prev = h;
    g.live = h;
    uint32_t *tail = jos::tail_guards(h);
    tail[0] = jos::kTailGuard0;
    tail[1] = jos::kTailGuard1;
    // Without the flag a reused block still holds its previous contents.
    if (flags & JOS_MALLOC_ZERO) memset(h->user, 0, size);
    jos_mem_stats &s = g.stats;
    if (++s.in_use[klass] > s.max_in_use[klass]) s.max_in_use[klass] = s.in_use[klass];
    s.bytes_in_use += block_size;
    if (s.bytes_in_use > s.max_bytes) s.max_bytes = s.bytes_in_use;
    ++s.live_blocks;
    return h->user;
}

void jos_free(void *p, const char *file, uint32_t line) {
    if (p == nullptr) jos::bad_free(file, line, 0);
    BlockHeader *h = jos::header_of(p);
    // The header is verified before anything else, because finding the tail guards depends on its
    // user and requested fields.
    if (h->guard != jos::kHeadGuard || h->guard_end != jos::kHeadGuardEnd || h->self != h || h->user != p)
        jos::bad_free(file, line, 1);
    // A freed block keeps its header intact on the free list, so a second free is caught here
    // until the block is handed out again.
    if (h->freed) jos::bad_free(file, line, 2);
    const uint32_t *tail = jos::tail_guards(h);
    if (tail[0] != jos::kTailGuard0 || tail[1] != jos::kTailGuard1) jos::bad_free(file, line, 3);
    h->freed = 1;
    // A block without prev is the head of the live list. Unlinking must finish before next is
    // reused for the free list below.
    if (h->prev != nullptr) h->prev->next = h->next;
    else g.live = h->next;
    if (h->next != nullptr) h->next->prev = h->prev;
    h->prev = nullptr;
    if (h->klass == jos::kLarge) {
        h->next = g.large_free;
        g.large_free = h;
    } else {
        h->next = g.free_lists[h->klass];
        g.free_lists[h->klass] = h;
    }
    jos_mem_stats &s = g.stats;
    --s.in_use[h->klass];
    s.bytes_in_use -= h->block_size;
    --s.live_blocks;
}

jos_mem_stats jos_mem_get_stats(void) {
    // The pool totals are worked out in this copy; g.stats itself does not carry them. Used bytes
    // include any skipped for alignment at the start.
    jos_mem_stats s = g.stats;
    s.pool_size = s.pool_used = 0;
    for (const jos::Pool &p : g.pools) {
        s.pool_size += p.size;
        s.pool_used += p.used;
    }
    return s;
}

void dump_mem_status(void) {
    const jos_mem_stats &s = g.stats;
    hsu_log_0(HSU_LOG_ENG, "Memory utilization:\n");
    hsu_log_1(HSU_LOG_ENG, "RAM buffer usage: %ld\n", s.bytes_in_use);
    HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, debug_overhead_%ld_byte_per_malloc", JOS_MEM_OVERHEAD);
    hsu_log_0(HSU_LOG_ENG, "Actual Max use:\n");
    // The total adds two separate peaks, which need not have occurred at the same moment.
    hsu_log_3(HSU_LOG_ENG, "RAM: %ld DMA: %ld Total: %ld\n", s.max_bytes, s.dma_max_bytes,
              s.max_bytes + s.dma_max_bytes);
    hsu_log_0(HSU_LOG_ENG, "Dumping RAM allocation statistics:\n");
    for (uint32_t k = 0; k <= JOS_MEM_CLASSES; ++k)
        hsu_log_4(HSU_LOG_ENG, "  %d: Size %4d in use %3d max used %3d\n", k, jos::class_size(k), s.in_use[k],
                  s.max_in_use[k]);
    hsu_log_2(HSU_LOG_ENG, "Total dma entries %d, max on free list: %d \n", s.dma_in_use, s.dma_free_list);
}

void jos_mem_leak_dump(void) {
    hsu_log_0(HSU_LOG_ENG, "DJOS, MEM: starting_memory_log_dump");
    uint32_t count = 0, bytes = 0;
    // DMA records come from jos_malloc, so they are listed here as well, even those of DMA blocks
    // on the free list. Sizes are those requested, without overhead.
    for (BlockHeader *h = g.live; h != nullptr; h = h->next) {
        hsu_log_str_5(HSU_LOG_ENG, "DJOS, MEM: %.5s, ID %u, line %u, size %u, user_ptr 0x%X",
                      jos::base_name(h->file), h->number, h->line, h->requested, jos::phys_of(h->user));
        ++count;
        bytes += h->requested;
    }
    hsu_log_2(HSU_LOG_ENG, "DJOS, MEM: total_bad_entries %u, using memory_size %u (byte)", count, bytes);
    uint32_t dma_count = 0, dma_bytes = 0;
    for (const jdma_block *b = g.dma_live; b != nullptr; b = b->trace_next) {
        ++dma_count;
        dma_bytes += b->size;
    }
    hsu_log_2(HSU_LOG_ENG, "DJOS, MEM: un_freed_DMA_entries %u, using dma_size %u (byte)", dma_count,
              dma_bytes);
}

}  // extern "C"
