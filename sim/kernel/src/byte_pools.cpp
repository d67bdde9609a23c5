// Byte pools of the kernel stand-in.
#include <cstring>

#include "kernel_internal.h"

// First fit over the caller's memory. Each block starts with a two-word
// header {size of the block including the header, owning pool or 0 if free}.

namespace simk {
namespace {
// Serves variable-sized requests from one region that is tiled end to end by blocks, so adding a
// block's size to its address reaches the next one. Allocation walks the blocks from the start,
// merging free neighbours and splitting what it takes. Release only marks the block free and then
// retries the queued threads in order. The same search, byte_try, serves both paths and must run
// under the kernel lock.
struct ByteHdr {
    uint64_t size;
    TX_BYTE_POOL *owner;
};
constexpr uint32_t kByteAlign = 16;
static_assert(sizeof(ByteHdr) == 16);

ByteHdr *byte_first(TX_BYTE_POOL *p) { return reinterpret_cast<ByteHdr *>(p->start); }
ByteHdr *byte_next(ByteHdr *h) { return reinterpret_cast<ByteHdr *>(reinterpret_cast<uint8_t *>(h) + h->size); }
bool byte_in(TX_BYTE_POOL *p, ByteHdr *h) {
    return reinterpret_cast<uint8_t *>(h) < p->start + p->size;
}

void *byte_try(TX_BYTE_POOL *p, uint32_t size) {
    // Header included and rounded up to 16: a request of 20 needs 48 bytes. The 64-bit sum cannot
    // wrap for a size near the 32-bit limit.
    uint64_t need = (uint64_t(size) + sizeof(ByteHdr) + kByteAlign - 1) & ~uint64_t(kByteAlign - 1);
    for (ByteHdr *h = byte_first(p); byte_in(p, h); h = byte_next(h)) {
        if (h->owner) continue;
        // Merge free neighbours lazily.
        while (byte_in(p, byte_next(h)) && !byte_next(h)->owner) {
            // The absorbed header becomes plain payload. fragments counts all blocks, free or
            // allocated, so each merge takes one off.
            h->size += byte_next(h)->size;
            p->fragments--;
        }
        if (h->size < need) continue;
        // Splits only if the rest can hold a header and 16 bytes. With 48 needed, a block of 64 is
        // handed out whole, while one of 80 leaves a free block of 32.
        if (h->size - need >= sizeof(ByteHdr) + kByteAlign) {
            ByteHdr *rest = reinterpret_cast<ByteHdr *>(reinterpret_cast<uint8_t *>(h) + need);
            rest->size = h->size - need;
            rest->owner = nullptr;
            h->size = need;
            p->fragments++;
        }
        h->owner = p;
        // Counts the block's real size, header and unsplit rest included; release adds the same
        // amount back.
        p->available -= static_cast<uint32_t>(h->size);
        return h + 1;
    }
    return nullptr;
}
}  // namespace
}  // namespace simk

using namespace simk;

extern "C" {

uint32_t tx_byte_pool_create(TX_BYTE_POOL *p, const char *name, void *start, uint32_t size) {
    if (!p || p->id == TX_BYTE_POOL_ID) return TX_POOL_ERROR;
    if (!start) return TX_PTR_ERROR;
    uintptr_t a = reinterpret_cast<uintptr_t>(start);
    uintptr_t aligned = (a + kByteAlign - 1) & ~uintptr_t(kByteAlign - 1);
    // Once the start is aligned, at least 48 bytes must remain.
    if (size < (aligned - a) + 2 * kByteAlign + sizeof(ByteHdr)) return TX_SIZE_ERROR;
    size -= static_cast<uint32_t>(aligned - a);
    size &= ~(kByteAlign - 1);
    KLock l;
    std::memset(p, 0, sizeof *p);
    p->id = TX_BYTE_POOL_ID;
    p->name = name;
    p->start = reinterpret_cast<uint8_t *>(aligned);
    p->size = size;
    p->available = size;
    p->fragments = 1;
    ByteHdr *h = byte_first(p);
    // One free block spans the region. Its size is a multiple of 16, as is every later split, so
    // the walk ends exactly at the region's end.
    h->size = size;
    h->owner = nullptr;
    return TX_SUCCESS;
}

uint32_t tx_byte_pool_delete(TX_BYTE_POOL *p) { return delete_object(p, TX_BYTE_POOL_ID, TX_POOL_ERROR); }

uint32_t tx_byte_allocate(TX_BYTE_POOL *p, void **mem, uint32_t size, uint32_t wait) {
    if (!p || p->id != TX_BYTE_POOL_ID) return TX_POOL_ERROR;
    if (!mem) return TX_PTR_ERROR;
    if (size == 0 || size > p->size) return TX_SIZE_ERROR;
    KLock l;
    Kernel *k = l.k;
    *mem = nullptr;
    if (void *m = byte_try(p, size)) {
        *mem = m;
        return TX_SUCCESS;
    }
    if (wait == TX_NO_WAIT) return TX_NO_MEMORY;
    if (!can_wait(k)) return wait_refused(k, wait);
    TX_THREAD *self = tl_self;
    // Release reads the size from here to retry the request on this thread's behalf.
    self->wait_info[0] = size;
    self->wait_ptr = mem;
    return block(l.lk, k, TX_BYTE_MEMORY, p, &p->waiters, wait, TX_NO_MEMORY);
}

uint32_t tx_byte_release(void *mem) {
    if (!mem) return TX_PTR_ERROR;
    ByteHdr *h = static_cast<ByteHdr *>(mem) - 1;
    TX_BYTE_POOL *p = h->owner;
    if (!p || p->id != TX_BYTE_POOL_ID) return TX_PTR_ERROR;
    KLock l;
    h->owner = nullptr;
    p->available += static_cast<uint32_t>(h->size);
    bool woke = false;
    for (TX_THREAD *w = p->waiters.head; w;) {
        // Read before wake, which may take w off the list.
        TX_THREAD *next = w->wait_next;
        if (void *m = byte_try(p, w->wait_info[0])) {
            *static_cast<void **>(w->wait_ptr) = m;
            wake(l.k, w, TX_SUCCESS);
            woke = true;
        } else {
            break;  // first come, first served
        }
        w = next;
    }
    if (woke) preempt_check(l.lk, l.k);
    return TX_SUCCESS;
}

}  // extern "C"
