// CorePool: blocks carved into fixed-size elements kept on a LIFO free list.
#include "core_pool.h"

#include <cstring>

#include "core_heap.h"
#include "err.h"

namespace {

// Hands out fixed-size elements from blocks that are cut up in advance or on demand. Init sizes
// and carves the first block, alloc pops the free list and carves a growth block when it is empty,
// and free pushes the element back. A free element holds the link to the next in its own first
// bytes, so the list needs no extra memory. The free list and counters are changed under the
// pool's lock.
struct BlockHeader {
    void *next;
    size_t size;
};

// Elements are laid out at the caller's size without further alignment, so
// the link in a free element is read and written bytewise.
void *link_of(void *element) {
    void *next;
    std::memcpy(&next, element, sizeof next);
    return next;
}
void set_link(void *element, void *next) { std::memcpy(element, &next, sizeof next); }

// Adds a block of n bytes and carves it; the caller holds the pool lock.
void carve(CorePool *pool, void *block, size_t n) {
    if (block == nullptr || n < sizeof(BlockHeader)) ERR_FATAL(err_ptr_word(block), n, 0);
    auto *h = static_cast<BlockHeader *>(block);
    h->next = pool->blocks;
    h->size = n;
    pool->blocks = h;
    pool->block_count++;
    auto *p = static_cast<unsigned char *>(block) + sizeof(BlockHeader);
    // On a 64-bit build, 3 elements of 16 bytes make a block of 64: 48 bytes are left after the
    // header and give three elements. A tail shorter than one element stays unused.
    for (size_t left = n - sizeof(BlockHeader); left >= pool->element_size;
         left -= pool->element_size, p += pool->element_size) {
        set_link(p, pool->free_list);
        pool->free_list = p;
        pool->element_count++;
    }
}

void *pop(CorePool *pool) {
    void *e = pool->free_list;
    if (e != nullptr) pool->free_list = link_of(e);
    return e;
}

}  // namespace

extern "C" {

void core_pool_init(CorePool *pool, const CorePoolConfig *config) {
    if (pool == nullptr || config == nullptr) ERR_FATAL(err_ptr_word(pool), err_ptr_word(config), 0);
    *pool = CorePool{};
    // A free element must have room for its link, so a size of 2 becomes 8 where pointers take 8
    // bytes.
    pool->element_size = config->element_size < sizeof(void *) ? uint32_t(sizeof(void *))
                                                                : config->element_size;
    pool->lock = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
    if (config->initial_count != 0) {
        // Computed in 64 bits so that a large product shows up as above UINT32_MAX instead of
        // wrapping to a small block.
        uint64_t n = uint64_t(config->initial_count) * pool->element_size + sizeof(BlockHeader);
        void *block = n > UINT32_MAX ? nullptr : core_malloc(size_t(n));
        if (block == nullptr) ERR_FATAL(config->initial_count, pool->element_size, 1);
        core_mutex_lock(pool->lock);
        carve(pool, block, n);
        core_mutex_unlock(pool->lock);
    }
    if (config->growth_count != 0) {
        uint64_t n = uint64_t(config->growth_count) * pool->element_size + sizeof(BlockHeader);
        if (n > UINT32_MAX) ERR_FATAL(config->growth_count, pool->element_size, 2);
        pool->growth_block_size = uint32_t(n);
    }
    pool->allocator = core_malloc;
}

void *core_pool_alloc(CorePool *pool) {
    if (pool == nullptr) ERR_FATAL(0, 0, 0);
    core_mutex_lock(pool->lock);
    void *e = pop(pool);
    // A fixed pool has growth_block_size 0 and gives null when dry; a failed growth allocation
    // also ends in null, not in a fatal error.
    if (e == nullptr && pool->allocator != nullptr && pool->growth_block_size != 0) {
        void *block = pool->allocator(pool->growth_block_size);
        if (block != nullptr) {
            carve(pool, block, pool->growth_block_size);
            // Cannot come back empty: a nonzero growth size has room for at least one element.
            e = pop(pool);
        }
    }
    core_mutex_unlock(pool->lock);
    return e;
}

void core_pool_free(CorePool *pool, void *element) {
    if (pool == nullptr || element == nullptr) ERR_FATAL(err_ptr_word(pool), err_ptr_word(element), 0);
    core_mutex_lock(pool->lock);
    // Overwrites the element's first bytes, so its contents are gone once it is freed.
    set_link(element, pool->free_list);
    pool->free_list = element;
    core_mutex_unlock(pool->lock);
}

}  // extern "C"
