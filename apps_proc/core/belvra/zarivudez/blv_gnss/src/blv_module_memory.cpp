// System heap blocks handed to modules: each block is entered in a table
// with the module it was given to, and a free takes only a block of the
// calling module's own entries. A module's own code gets its blocks from
// its heap, which it can reach; their bookkeeping stays here, on the kernel
// side, so nothing the module writes into its heap can mislead it.
#include <iterator>
#include <map>

#include "blv_gnss.h"
#include "memheap.h"
#include "txm_module.h"
#include "zvrt_guard.h"

namespace {

struct Blocks {
    zvrt::LazyMutex lock;
    std::map<void *, const void *> owner;   // block -> module (null: the image)
};
Blocks g_blocks;

const void *caller() { return txm_module_current(); }

// One module's heap: offsets from its start, 8-byte granules, first fit.
struct Heap {
    void *backing = nullptr;   // the heap the offsets are of (a new one starts empty)
    uint32_t va = 0;
    std::map<uint32_t, uint32_t> free, used;   // offset -> length

    void follow(void *block, uint32_t base, uint32_t size) {
        if (block == backing && base == va) return;
        backing = block;
        va = base;
        free.clear();
        used.clear();
        free[0] = size & ~7u;
    }
    uint32_t take(uint32_t len) {
        if (len > 0xFFFFFFF8u) return 0;
        len = (len + 7u) & ~7u;
        for (auto it = free.begin(); it != free.end(); ++it) {
            if (it->second < len) continue;
            const uint32_t at = it->first, left = it->second - len;
            free.erase(it);
            if (left > 0) free[at + len] = left;
            used[at] = len;
            return va + at;
        }
        return 0;
    }
    bool give(uint32_t block) {
        const auto it = block >= va ? used.find(block - va) : used.end();
        if (it == used.end()) return false;
        uint32_t at = it->first, len = it->second;
        used.erase(it);
        const auto next = free.find(at + len);
        if (next != free.end()) {
            len += next->second;
            free.erase(next);
        }
        auto prev = free.lower_bound(at);
        if (prev != free.begin() && std::prev(prev)->first + std::prev(prev)->second == at) {
            --prev;
            at = prev->first;
            len += prev->second;
            free.erase(prev);
        }
        free[at] = len;
        return true;
    }
};
std::map<const txm_module_instance *, Heap> g_heaps;   // under g_blocks.lock

// The calling module's heap, made when it has none: null on a kernel thread
// or when the module manager cannot give one.
Heap *caller_heap() {
    txm_module_instance *m = txm_module_current();
    uint32_t va = 0, size = 0;
    if (m == nullptr || txm_module_heap_get(m, &va, &size) != 0) return nullptr;
    Heap &h = g_heaps[m];
    h.follow(m->heap_block, va, size);
    return &h;
}

}  // namespace

extern "C" {

void *at_malloc(uint32_t size) {
    if (size == 0) return nullptr;
    void *block = sys_malloc(size);
    if (block == nullptr) return nullptr;
    zvrt::MutexGuard held(g_blocks.lock.get());
    g_blocks.owner[block] = caller();
    return block;
}

uint32_t blv_module_heap_alloc(uint32_t size) {
    if (size == 0) return 0;
    zvrt::MutexGuard held(g_blocks.lock.get());
    Heap *h = caller_heap();
    return h != nullptr ? h->take(size) : 0;
}

int blv_module_heap_free(uint32_t va) {
    zvrt::MutexGuard held(g_blocks.lock.get());
    Heap *h = caller_heap();
    return h != nullptr && va != 0 && h->give(va) ? 0 : -1;
}

int at_mfree(void *block) {
    {
        zvrt::MutexGuard held(g_blocks.lock.get());
        auto it = g_blocks.owner.find(block);
        if (block == nullptr || it == g_blocks.owner.end() || it->second != caller()) return -1;
        g_blocks.owner.erase(it);
    }
    sys_free(block);
    return 0;
}

}  // extern "C"
