// Packet pools, allocation and release, whole-packet chain operations,
// queues and the Internet checksum.
#include <stdio.h>
#include <string.h>

#include "ipstack_internal.h"
#include "mbuf.h"
#include "memheap.h"
#include "tcp.h"

namespace ipstack_internal {
// Counters shared by the pools. stats_add moves the free figures as buffers enter and leave a free
// queue, and pk_free counts the releases it refuses.
pk_stats g_pk_stats;
}
using namespace ipstack_internal;

namespace {

// One size class. Header k describes the data block at k * size for the pool's whole life. A
// buffer at home is on freeq, where pk_alloc takes it, or on reserved, which pk_alloc does not
// look at; otherwise somebody holds it.
struct Pool {
    uint32_t size;
    uint32_t count;
    netbuf *headers;
    uint8_t *data;
    pktq freeq;
    // Once set, the pool is deleted as soon as both reservation targets are met, which may happen
    // inside a release.
    bool retiring;
    pktq reserved;
    uint32_t target;          // buffers to hold back
    uint32_t mbuf_count;
    mbuf *mbufs;
    pktq mbuf_reserved;
    uint32_t mbuf_target;
    char name[8];
};

// The first n entries are sorted by size, smallest first, and sizes are unique. Adding or deleting
// a pool shifts its neighbours, so a Pool pointer does not survive either.
struct Pools {
    Pool pools[PK_MAX_POOLS];
    uint32_t n;
};
Pools g_pools;

// Net lock 2 for the scope; the lock may not exist yet in tests that use
// the pools alone, in which case there is nobody to race.
struct PoolLock {
    // Remembers whether the lock was taken, so that the destructor does not release one it never
    // got.
    bool held;
    PoolLock() : held(net_resource_lock(NET_LOCK_POOLS, NET_WAIT_FOREVER) == 0) {}
    ~PoolLock() {
        if (held) net_resource_unlock(NET_LOCK_POOLS);
    }
};

// Sizes are unique, so a buffer's size alone finds its pool.
Pool *pool_of_size(uint32_t size) {
    for (uint32_t i = 0; i < g_pools.n; ++i)
        if (g_pools.pools[i].size == size) return &g_pools.pools[i];
    return nullptr;
}

bool owns(const Pool &p, const netbuf *b) {
    return b >= p.headers && b < p.headers + p.count;
}

void stats_add(uint32_t size, int sign) {
    // With sign -1 the factor is 0xFFFFFFFF and the sum wraps to a subtraction: for size 256 the
    // product is 0xFFFFFF00, which takes 256 off.
    g_pk_stats.free_bytes += uint32_t(sign) * size;
    g_pk_stats.free_count += uint32_t(sign);
    if (size > 511) g_pk_stats.free_large_bytes += uint32_t(sign) * size;
}

void delete_pool(Pool *p) {
    g_pk_stats.free_bytes -= p->size * p->count;
    g_pk_stats.free_count -= p->count;
    if (p->size > 511) g_pk_stats.free_large_bytes -= p->size * p->count;
    mbuf_pool_remove(p->size, p->mbufs, p->mbuf_count);
    sys_free(p->data);
    sys_free(p->headers);
    const uint32_t i = uint32_t(p - g_pools.pools);
    // Closes the gap to keep the table sorted and dense. From here p names the next pool or a
    // cleared slot, so callers must not use it again.
    for (uint32_t j = i; j + 1 < g_pools.n; ++j) g_pools.pools[j] = g_pools.pools[j + 1];
    --g_pools.n;
    memset(&g_pools.pools[g_pools.n], 0, sizeof(Pool));
}

// For a retiring pool the targets are the full counts, so this holds only when each buffer and
// mbuf is back and the memory can go.
bool reservation_met(const Pool &p) {
    return uint32_t(p.reserved.len) >= p.target && uint32_t(p.mbuf_reserved.len) >= p.mbuf_target;
}

// Moves free mbufs of the pool's size between the global free queue and
// the pool's reserved list toward its target.
void balance_mbufs(Pool *p) {
    pktq *freeq = mbuf_freeq();
    while (uint32_t(p->mbuf_reserved.len) < p->mbuf_target) {
        mbuf *found = nullptr;
        for (void *it = freeq->head; it != nullptr; it = *static_cast<void **>(it))
            if (static_cast<mbuf *>(it)->pool_size == p->size) {
                found = static_cast<mbuf *>(it);
                break;
            }
        // Nothing of this size is free now; pool_mbuf_return makes up the shortfall as mbufs come
        // back.
        if (found == nullptr) break;
        pktq_remove(freeq, found);
        --g_pk_stats.free_mbufs;
        pktq_put(&p->mbuf_reserved, found);
    }
    while (uint32_t(p->mbuf_reserved.len) > p->mbuf_target) {
        pktq_put(freeq, pktq_get(&p->mbuf_reserved));
        ++g_pk_stats.free_mbufs;
    }
}

void balance_buffers(Pool *p) {
    // Stops early when the free queue runs dry; release_one then feeds the reserve first until the
    // target is met.
    while (uint32_t(p->reserved.len) < p->target && p->freeq.len > 0) {
        netbuf *b = static_cast<netbuf *>(pktq_get(&p->freeq));
        stats_add(p->size, -1);
        pktq_put(&p->reserved, b);
    }
    // Runs after a target was lowered and hands the surplus back to pk_alloc.
    while (uint32_t(p->reserved.len) > p->target) {
        pktq_put(&p->freeq, pktq_get(&p->reserved));
        stats_add(p->size, 1);
    }
}

// One buffer whose use count reached 0 goes back (net lock 2 held).
void release_one(Pool *p, netbuf *b) {
    if ((b->flags & NB_RESET_ON_FREE) != 0) {
        // data and the lengths go back to the full extent of the buffer, undoing whatever its user
        // trimmed.
        b->data = b->buf_start;
        b->len = b->total_len = b->buf_size;
    }
    if ((b->flags & NB_FREE_OPTIONS) != 0 && b->options != nullptr) {
        sys_free(b->options);
        b->options = nullptr;
    }
    b->prev = b->next = nullptr;
    // This also clears NB_ALLOCATED, by which pk_free recognises a second release of the same
    // buffer.
    b->flags = 0;
    b->net = nullptr;
    if (uint32_t(p->reserved.len) < p->target) {
        pktq_put(&p->reserved, b);
        // Both p and b may be gone after this call, hence the return right behind it.
        if (p->retiring && reservation_met(*p)) delete_pool(p);
        return;
    }
    pktq_put(&p->freeq, b);
    stats_add(p->size, 1);
    // The count spans all pools: waiters are woken by a release that leaves four or more buffers
    // free.
    if (g_pk_stats.free_count > 3) so_wake_buffer_waiters();
}

// Size 256 gives "Q0256". The remainder keeps it to four digits, so the name fits its 8 bytes.
void fill_name(Pool *p) { snprintf(p->name, sizeof p->name, "Q%04u", unsigned(p->size % 10000)); }

}  // namespace

namespace ipstack_internal {

// A pool short of its mbuf target gets the mbuf before the global queue does. The last one back
// can complete a retirement, so the pool may be deleted here as well as in release_one.
void pool_mbuf_return(mbuf *m) {
    PoolLock lock;
    Pool *p = pool_of_size(m->pool_size);
    if (p != nullptr && uint32_t(p->mbuf_reserved.len) < p->mbuf_target) {
        pktq_put(&p->mbuf_reserved, m);
        if (p->retiring && reservation_met(*p)) delete_pool(p);
        return;
    }
    pktq_put(mbuf_freeq(), m);
    ++g_pk_stats.free_mbufs;
}

void pk_reset_for_tests() {
    // the previous test's heap is gone with its chip: forget, do not free
    g_pools = Pools{};
    g_pk_stats = pk_stats{};
}

}  // namespace ipstack_internal

// ---- queues --------------------------------------------------------------------
extern "C" void pktq_put(pktq *q, void *item) {
    // The first word of an item is its link, so an item can be on one queue at a time. The link is
    // cleared before the item becomes the tail, since the walks end at a null link.
    osport_enter_critical();
    *static_cast<void **>(item) = nullptr;
    if (q->head == nullptr)
        q->head = item;
    else
        *static_cast<void **>(q->tail) = item;
    q->tail = item;
    if (++q->len > q->hiwat) q->hiwat = q->len;
    osport_exit_critical();
}

extern "C" void *pktq_get(pktq *q) {
    osport_enter_critical();
    void *item = q->head;
    if (item != nullptr) {
        q->head = *static_cast<void **>(item);
        // Taking the last item must clear the tail too, leaving no pointer to an item the queue no
        // longer has.
        if (q->head == nullptr) q->tail = nullptr;
        *static_cast<void **>(item) = nullptr;
        if (--q->len < q->lowat) q->lowat = q->len;
    }
    osport_exit_critical();
    return item;
}

// Walks from the head, so the cost grows with the queue's length. Returns null, with the queue
// unchanged, when the item is not on it.
extern "C" void *pktq_remove(pktq *q, void *item) {
    void *prev = nullptr;
    for (void *p = q->head; p != nullptr; prev = p, p = *static_cast<void **>(p)) {
        if (p != item) continue;
        void *next = *static_cast<void **>(p);
        if (prev == nullptr)
            q->head = next;
        else
            *static_cast<void **>(prev) = next;
        // Removing the last item makes its predecessor the tail, or null if it was the only one;
        // pktq_put would otherwise link through the removed item.
        if (q->tail == p) q->tail = prev;
        *static_cast<void **>(p) = nullptr;
        if (--q->len < q->lowat) q->lowat = q->len;
        return item;
    }
    return nullptr;
}

// Forgets the items without touching or freeing them, and resets the water marks.
extern "C" void pktq_clear(pktq *q) { *q = pktq{}; }

// ---- pools ------------------------------------------------------------------------
extern "C" int pk_init(uint32_t size, uint32_t count) {
    if (size < PK_MIN_SIZE || size > PK_MAX_SIZE || count < 1 || count > PK_MAX_COUNT) return -1;
    if (g_pools.n >= PK_MAX_POOLS || pool_of_size(size) != nullptr) return -1;
    uint32_t at = 0;
    while (at < g_pools.n && g_pools.pools[at].size < size) ++at;
    // Opens a slot at the sorted position, moving from the top down so that no entry is
    // overwritten before it is copied.
    for (uint32_t j = g_pools.n; j > at; --j) g_pools.pools[j] = g_pools.pools[j - 1];
    Pool *p = &g_pools.pools[at];
    *p = Pool{};
    ++g_pools.n;
    p->size = size;
    p->count = count;
    p->headers = static_cast<netbuf *>(sys_malloc(sizeof(netbuf) * count));
    if (p->headers == nullptr) net_panic("pk_init: out of memory in NP_ALLOC\n");
    memset(p->headers, 0, sizeof(netbuf) * count);
    p->data = static_cast<uint8_t *>(sys_malloc(size * count));
    if (p->data == nullptr) net_panic("pk_init: out of memory in BB_ALLOC\n");
    fill_name(p);
    // pktq_get only ever lowers this mark, so it has to start at the full count; from 0 it could
    // not record anything.
    p->freeq.lowat = int32_t(count);
    for (uint32_t k = 0; k < count; ++k) {
        netbuf *b = &p->headers[k];
        b->buf_start = b->data = p->data + k * size;
        b->buf_size = size;
        b->id = at * 100 + k;
        pktq_put(&p->freeq, b);
        stats_add(size, 1);
    }
    p->freeq.lowat = int32_t(count);
    // The division rounds down, so a small pool can get fewer mbufs than the ratio suggests.
    p->mbuf_count = count * PK_MBUFS_PER_100 / 100;
    if (mbuf_pool_add(size, p->mbuf_count, &p->mbufs) != 0)
        net_panic("pk_init: out of memory in NP_ALLOC\n");
    g_pk_stats.free_mbufs += p->mbuf_count;
    // ids follow the table's order
    for (uint32_t i = 0; i < g_pools.n; ++i)
        for (uint32_t k = 0; k < g_pools.pools[i].count; ++k) g_pools.pools[i].headers[k].id = i * 100 + k;
    return 0;
}

extern "C" int pk_pools_create(const pk_pool_row *rows, uint32_t n) {
    PoolLock lock;
    // Rows with a zero size or count are skipped. The first failure stops the loop, and pools made
    // before it stay.
    for (uint32_t i = 0; i < n; ++i)
        if (rows[i].count > 0 && rows[i].size > 0 && pk_init(rows[i].size, rows[i].count) != 0) return -1;
    return 0;
}

// Sets how many buffers and mbufs to hold back, or with retire claims them all so that the pool
// can be deleted. What is free moves now; the rest is caught by release_one and pool_mbuf_return
// as it comes back.
extern "C" int pk_reserve(uint32_t size, uint32_t count, int retire) {
    PoolLock lock;
    Pool *p = pool_of_size(size);
    if (p == nullptr || count > p->count) return -1;
    if (retire) {
        p->retiring = true;
        p->target = p->count;
        p->mbuf_target = p->mbuf_count;
    } else {
        p->target = count;
        p->mbuf_target = count * PK_MBUFS_PER_100 / 100;
    }
    balance_buffers(p);
    balance_mbufs(p);
    // If nothing is out, the pool goes at once; otherwise the last release deletes it.
    if (p->retiring && reservation_met(*p)) delete_pool(p);
    return 0;
}

// pk_reserve takes the same lock again while this one is held, so the lock must allow nesting
// within a task. Rows whose pool no longer exists are skipped.
extern "C" int pk_pools_retire(const pk_pool_row *rows, uint32_t n) {
    PoolLock lock;
    for (uint32_t i = 0; i < n; ++i)
        if (rows[i].count > 0 && rows[i].size > 0 && pool_of_size(rows[i].size) != nullptr &&
            pk_reserve(rows[i].size, 0, 1) != 0)
            return -1;
    return 0;
}

// The table is sorted, so the first fit is the smallest: with pools of 128, 256 and 1536, a
// request for 200 takes a 256 buffer, or a 1536 one when the 256s are used up. Null means no
// buffer large enough is free; the call does not wait.
extern "C" netbuf *pk_alloc(uint32_t size, int) {
    PoolLock lock;
    for (uint32_t i = 0; i < g_pools.n; ++i) {
        Pool *p = &g_pools.pools[i];
        if (p->size < size || p->freeq.len == 0) continue;
        netbuf *b = static_cast<netbuf *>(pktq_get(&p->freeq));
        stats_add(p->size, -1);
        uint8_t *start = b->buf_start;
        // These describe the buffer itself and must survive the clearing below, because pk_free
        // finds the pool by buf_size.
        const uint32_t bsize = b->buf_size, id = b->id;
        memset(b, 0, sizeof *b);
        b->buf_start = b->data = start;
        b->buf_size = bsize;
        b->id = id;
        b->inuse = 1;
        b->flags = NB_ALLOCATED;
        b->pmtu = NB_PATH_MTU_DEFAULT;
        return b;
    }
    return nullptr;
}

// Releases a chain buffer by buffer, looking the pool up each time, so one chain may mix pools. A
// buffer that fails a check is counted and left alone, and the walk goes on with the next.
extern "C" void pk_free(netbuf *pkt) {
    if (pkt == nullptr) return;
    PoolLock lock;
    netbuf *b = pkt;
    while (b != nullptr) {
        // Read first, because release_one clears the link and may even free the header.
        netbuf *next = b->next;
        if (b->qlink != nullptr && b->inuse != 0) {
            ++g_pk_stats.bad_location;
            b = next;
            continue;
        }
        Pool *p = pool_of_size(b->buf_size);
        if (p == nullptr) {
            ++g_pk_stats.bad_length;
            b = next;
            continue;
        }
        if (!owns(*p, b)) {
            ++g_pk_stats.bad_location;
            b = next;
            continue;
        }
        // A buffer on its pool's free queue or reserved list has neither.
        if ((b->flags & NB_ALLOCATED) == 0 || b->inuse == 0) {
            ++g_pk_stats.multiple_frees;
            b = next;
            continue;
        }
        if (--b->inuse > 0) {
            // another chain still holds it: only this chain lets go
            if (b->prev != nullptr) b->prev->next = nullptr;
            b->prev = b->next = nullptr;
            b = next;
            continue;
        }
        release_one(p, b);
        b = next;
    }
}

// ---- queries --------------------------------------------------------------------------
extern "C" uint32_t pk_pool_count(void) { return g_pools.n; }

extern "C" int pk_pool_info_get(uint32_t index, pk_pool_info *out) {
    if (index >= g_pools.n || out == nullptr) return -1;
    const Pool &p = g_pools.pools[index];
    memset(out, 0, sizeof *out);
    memcpy(out->name, p.name, sizeof out->name);
    out->size = p.size;
    out->count = p.count;
    out->free = uint32_t(p.freeq.len);
    out->reserved = uint32_t(p.reserved.len);
    out->target = p.target;
    out->mbufs = p.mbuf_count;
    out->retiring = p.retiring;
    // Points into the pool table, so it goes stale when a pool is added or deleted.
    out->freeq = &p.freeq;
    return 0;
}

extern "C" void pk_stats_get(pk_stats *out) {
    if (out != nullptr) *out = g_pk_stats;
}
extern "C" uint32_t pk_free_bytes(void) { return g_pk_stats.free_bytes; }
extern "C" uint32_t pk_pool_free_bytes(uint32_t index) {
    return index < g_pools.n ? g_pools.pools[index].size * uint32_t(g_pools.pools[index].freeq.len) : 0;
}
extern "C" uint32_t pk_free_count(void) { return g_pk_stats.free_count; }
// Counts buffers in use as well as free ones and leaves out those sitting in reserve: ten of 256
// with two reserved give 2048.
extern "C" uint32_t pk_usable_bytes(void) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < g_pools.n; ++i)
        sum += g_pools.pools[i].size * (g_pools.pools[i].count - uint32_t(g_pools.pools[i].reserved.len));
    return sum;
}
extern "C" uint32_t pk_largest_free_size(void) {
    // The table is sorted, so searching from the top meets the largest first. A result of 1 means
    // that no pool has a free buffer.
    for (uint32_t i = g_pools.n; i-- > 0;)
        if (g_pools.pools[i].freeq.len > 0) return g_pools.pools[i].size;
    return 1;
}
extern "C" uint32_t pk_smallest_free_size(void) {
    for (uint32_t i = 0; i < g_pools.n; ++i)
        if (g_pools.pools[i].freeq.len > 0) return g_pools.pools[i].size;
    return 1;
}
extern "C" uint32_t pk_buffers_out(void) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < g_pools.n; ++i) {
        const Pool &p = g_pools.pools[i];
        // What is neither free nor in reserve is held by someone.
        out += p.count - uint32_t(p.freeq.len) - uint32_t(p.reserved.len);
    }
    return out;
}
// Sums the capacity of the buffers, not the data in them.
extern "C" uint32_t pk_chain_bytes(const netbuf *pkt) {
    uint32_t sum = 0;
    for (; pkt != nullptr; pkt = pkt->next) sum += pkt->buf_size;
    return sum;
}

// ---- whole-packet chain operations --------------------------------------------------------
extern "C" netbuf *pk_from_data(const void *data, uint32_t len, uint32_t headroom) {
    // Null data is fine with length 0, which gives an empty packet with its headroom set up. Data
    // and headroom must fit one buffer together.
    if (data == nullptr && len > 0) return nullptr;
    netbuf *b = pk_alloc(len + headroom, 1);
    if (b == nullptr) return nullptr;
    b->data = b->buf_start + headroom;
    if (len > 0) memcpy(b->data, data, len);
    b->len = b->total_len = len;
    return b;
}

// Consumes the packet while copying and returns what is left of it, so the old pointer must not be
// used afterwards. Taking 120 bytes from buffers of 100 and 50 frees the first and returns the
// second with 30 bytes left. remaining receives the bytes the packet could not supply.
extern "C" netbuf *pk_copy_out(void *dest, netbuf *pkt, uint32_t len, uint32_t *remaining) {
    auto *out = static_cast<uint8_t *>(dest);
    while (pkt != nullptr && len > 0) {
        const uint32_t n = pkt->len < len ? pkt->len : len;
        memcpy(out, pkt->data, n);
        out += n;
        len -= n;
        pkt->data += n;
        pkt->len -= n;
        if (pkt->total_len >= n) pkt->total_len -= n;
        if (pkt->len == 0) {
            netbuf *next = pkt->next;
            const uint32_t total = pkt->total_len;
            // Cuts the emptied buffer loose; pk_free would otherwise release the rest of the chain
            // too.
            pkt->next = nullptr;
            pk_free(pkt);
            pkt = next;
            if (pkt != nullptr) {
                pkt->prev = nullptr;
                // Only the first buffer's total was kept up to date, so it is handed to the new
                // head.
                pkt->total_len = total;
            }
        }
    }
    if (remaining != nullptr) *remaining = len;
    return pkt;
}

namespace {
// One new buffer holding the whole chain's data behind headroom bytes, with
// the packet's metadata; null when no buffer is free.
netbuf *copy_whole(const netbuf *pkt, uint32_t headroom) {
    uint32_t total = 0;
    // Adds up the real lengths and does not rely on total_len.
    for (const netbuf *b = pkt; b != nullptr; b = b->next) total += b->len;
    netbuf *n = pk_alloc(total + headroom, 1);
    if (n == nullptr) return nullptr;
    n->data = n->buf_start + headroom;
    uint8_t *w = n->data;
    for (const netbuf *b = pkt; b != nullptr; b = b->next) {
        memcpy(w, b->data, b->len);
        w += b->len;
    }
    n->len = n->total_len = total;
    n->timestamp = pkt->timestamp;
    n->net = pkt->net;
    n->fhost = pkt->fhost;
    n->type = pkt->type;
    return n;
}
// The copy replaces the packet, which is released either way.
netbuf *replace_with_copy(netbuf *pkt, uint32_t headroom) {
    netbuf *n = copy_whole(pkt, headroom);
    // Only these marks pass to the copy. NB_FREE_OPTIONS and NB_RESET_ON_FREE stay behind with the
    // old buffers, and the copy has no options.
    if (n != nullptr) n->flags |= pkt->flags & (NB_LL_BROADCAST | NB_LL_MULTICAST | NB_IP6_GLOBAL_MCAST);
    pk_free(pkt);
    return n;
}
}  // namespace

// The original is left as it was. The copy is one buffer with the headroom of the original's
// first.
extern "C" netbuf *pk_dup(const netbuf *pkt) {
    return pkt == nullptr ? nullptr : copy_whole(pkt, uint32_t(pkt->data - pkt->buf_start));
}

// Puts an empty buffer in front of the packet. Its len is 0 and its total does not count the new
// space, so the caller sets both once the header is written. On failure the packet is released, so
// the caller must drop its pointer.
extern "C" netbuf *pk_prepend(netbuf *pkt, uint32_t size) {
    netbuf *n = pk_alloc(size, 0);
    if (n == nullptr) {
        pk_free(pkt);
        return nullptr;
    }
    if (pkt != nullptr) {
        n->total_len = pkt->total_len;
        n->flags |= pkt->flags;
        n->net = pkt->net;
        n->next = pkt;
        pkt->prev = n;
    }
    return n;
}

// A packet already in one buffer comes back as it is, whatever its headroom; pk_headroom checks
// that. Null means no buffer was free and the packet has been released.
extern "C" netbuf *pk_pullup(netbuf *pkt, uint32_t headroom) {
    if (pkt == nullptr || pkt->next == nullptr) return pkt;
    return replace_with_copy(pkt, headroom);
}

// A packet that is short of room comes back as a single buffer, even if it was a chain. Failure
// releases it, as in pk_pullup.
extern "C" netbuf *pk_headroom(netbuf *pkt, uint32_t headroom) {
    if (pkt == nullptr || uint32_t(pkt->data - pkt->buf_start) >= headroom) return pkt;
    return replace_with_copy(pkt, headroom);
}

extern "C" void net_memcpy(void *dest, const void *src, uint32_t len) {
    // One test for three values: a set low bit in either address or in the length survives the OR,
    // and then the bytes are copied singly.
    if ((reinterpret_cast<uintptr_t>(dest) | reinterpret_cast<uintptr_t>(src) | len) % 4 == 0) {
        auto *d = static_cast<uint32_t *>(dest);
        const auto *s = static_cast<const uint32_t *>(src);
        for (uint32_t i = 0; i < len / 4; ++i) d[i] = s[i];
        return;
    }
    auto *d = static_cast<uint8_t *>(dest);
    const auto *s = static_cast<const uint8_t *>(src);
    for (uint32_t i = 0; i < len; ++i) d[i] = s[i];
}

// ---- checksums --------------------------------------------------------------------------------
namespace {
// Adds the carries back in until 16 bits are left, as one's complement addition requires: 0x1FFFE
// becomes 0xFFFE + 1 = 0xFFFF.
uint32_t fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum);
}
// Sum of bytes as big-endian 16-bit words; odd tells whether the first
// byte falls on the low half of a word (the running length was odd).
uint64_t sum_bytes(const uint8_t *p, uint32_t n, bool odd) {
    uint64_t s = 0;
    uint32_t i = 0;
    if (odd && n > 0) {
        s += p[0];
        i = 1;
    }
    for (; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    // A last single byte counts as the high half of a word padded with zero: 12 34 56 (hex) sums
    // to 0x1234 + 0x5600 = 0x6834.
    if (i < n) s += uint32_t(p[i]) << 8;
    return s;
}
}  // namespace

// The length is in 16-bit words, not bytes, and the sum is returned without complementing it.
extern "C" uint16_t cksum(const void *data, uint32_t words) {
    return uint16_t(fold(sum_bytes(static_cast<const uint8_t *>(data), words * 2, false)));
}

// seed brings in a sum made earlier. offset skips bytes of the first buffer only and is cut to
// that buffer's length.
extern "C" uint16_t pk_cksum(const netbuf *pkt, uint32_t seed, uint32_t offset) {
    uint64_t sum = seed;
    bool odd = false;
    for (const netbuf *b = pkt; b != nullptr; b = b->next) {
        uint32_t skip = b == pkt ? offset : 0;
        if (skip > b->len) skip = b->len;
        const uint32_t n = b->len - skip;
        sum += sum_bytes(b->data + skip, n, odd);
        // A buffer of odd length shifts the word boundary for the next one. Buffers holding 12 and
        // 34 (hex) add 0x1200 and 0x0034, the same as one buffer with 12 34.
        if (n % 2 != 0) odd = !odd;
    }
    return uint16_t(fold(sum));
}

// Over data that already contains its correct checksum the sum is 0xFFFF, so this gives 0.
extern "C" uint16_t pk_cksum_complement(netbuf *pkt) {
    return uint16_t(~pk_cksum(pkt, 0, 0) & 0xFFFF);
}
