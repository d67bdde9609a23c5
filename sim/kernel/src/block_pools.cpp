// Block pools of the kernel stand-in. Each block is preceded by one
// pointer: the pool while allocated, the next free block while free.
#include <cstring>

#include "kernel_internal.h"

using namespace simk;

extern "C" {

// Carves the caller's memory into equal strides, each a pointer-sized header plus its payload, and
// hands them out from a free list threaded through the headers. An allocated block's header names
// its pool, so release needs only the block's address. A caller that finds the list empty may
// queue on the pool with its out pointer in wait_ptr. Release then stores the block there
// directly, so the free list stays empty while threads wait.
uint32_t tx_block_pool_create(TX_BLOCK_POOL *p, const char *name, uint32_t block_size, void *start,
                              uint32_t size) {
    if (!p || p->id == TX_BLOCK_POOL_ID) return TX_POOL_ERROR;
    if (!start) return TX_PTR_ERROR;
    // Keeps later headers aligned like the first. With 8-byte pointers a request of 20 becomes 24
    // and the stride 32, so 100 bytes give 3 blocks and 4 stay unused. A size near the 32-bit
    // limit wraps to 0 and is refused below.
    block_size = (block_size + sizeof(void *) - 1) & ~uint32_t(sizeof(void *) - 1);
    uint32_t stride = block_size + sizeof(void *);
    if (block_size == 0 || size < stride) return TX_SIZE_ERROR;
    KLock l;
    std::memset(p, 0, sizeof *p);
    p->id = TX_BLOCK_POOL_ID;
    p->name = name;
    p->start = static_cast<uint8_t *>(start);
    p->total_size = size;
    p->block_size = block_size;
    p->total = p->available = size / stride;
    uint8_t *prev = nullptr;
    // Linking from the last block down leaves the lowest address at the head of the list.
    for (uint32_t i = p->total; i-- > 0;) {
        uint8_t *b = p->start + i * stride;
        *reinterpret_cast<uint8_t **>(b) = prev;
        prev = b;
    }
    p->free_list = prev;
    return TX_SUCCESS;
}

uint32_t tx_block_pool_delete(TX_BLOCK_POOL *p) { return delete_object(p, TX_BLOCK_POOL_ID, TX_POOL_ERROR); }

uint32_t tx_block_allocate(TX_BLOCK_POOL *p, void **out, uint32_t wait) {
    if (!p || p->id != TX_BLOCK_POOL_ID) return TX_POOL_ERROR;
    if (!out) return TX_PTR_ERROR;
    KLock l;
    Kernel *k = l.k;
    if (uint8_t *b = p->free_list) {
        p->free_list = *reinterpret_cast<uint8_t **>(b);
        *reinterpret_cast<TX_BLOCK_POOL **>(b) = p;
        p->available--;
        *out = b + sizeof(void *);
        return TX_SUCCESS;
    }
    *out = nullptr;
    if (wait == TX_NO_WAIT) return TX_NO_MEMORY;
    if (!can_wait(k)) return wait_refused(k, wait);
    tl_self->wait_ptr = out;
    return block(l.lk, k, TX_BLOCK_MEMORY, p, &p->waiters, wait, TX_NO_MEMORY);
}

uint32_t tx_block_release(void *mem) {
    if (!mem) return TX_PTR_ERROR;
    uint8_t *b = static_cast<uint8_t *>(mem) - sizeof(void *);
    TX_BLOCK_POOL *p = *reinterpret_cast<TX_BLOCK_POOL **>(b);
    if (!p || p->id != TX_BLOCK_POOL_ID || b < p->start || b >= p->start + p->total_size)
        return TX_PTR_ERROR;
    KLock l;
    // The header still names the pool and available stays as it is, because the block passes from
    // one owner to the next without becoming free.
    if (TX_THREAD *w = p->waiters.head) {
        *static_cast<void **>(w->wait_ptr) = mem;  // straight to the first waiter
        wake(l.k, w, TX_SUCCESS);
        preempt_check(l.lk, l.k);
        return TX_SUCCESS;
    }
    *reinterpret_cast<uint8_t **>(b) = p->free_list;
    p->free_list = b;
    p->available++;
    return TX_SUCCESS;
}

}  // extern "C"
