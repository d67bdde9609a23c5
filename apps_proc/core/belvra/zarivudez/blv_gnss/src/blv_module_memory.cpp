// System heap blocks handed to modules: each block is entered in a table
// with the module it was given to, and a free takes only a block of the
// calling module's own entries.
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
