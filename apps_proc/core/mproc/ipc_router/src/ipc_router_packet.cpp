// IPC router packets: buffer chains with headroom, wrapped outside memory,
// and mutex-guarded packet queues.
#include "ipc_router_packet.h"

#include <string.h>

#include <atomic>
#include <new>

#include "memheap.h"
#include "zvrt_guard.h"

namespace {

// Holds message bytes in chains of buffers, each either one allocation with its bytes right behind
// the record or a record around outside memory. Spare room in front lets headers go on without
// moving the payload, spare room behind takes padding, and readers consume from the front. Calls
// that may replace the first buffer take the address of the chain pointer. Buffers link through
// next and queued packets through the separate qnext, so a whole chain sits in a queue as one
// item. Queue traffic runs under the queue's mutex, but chain calls take no lock, so a chain needs
// one owner at a time.
std::atomic<uint32_t> g_corrupt{0};

// Adding 3 and clearing the low two bits rounds up: 5 gives 8, and 8 stays 8. Values near the
// 32-bit limit would wrap to 0, which the size check in ipc_router_packet_new rules out.
uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

bool wrapped(const ipc_router_packet *b) { return b->release != nullptr; }

// Bytes free behind the used ones (0 for a wrapping buffer: not ours).
uint32_t tailroom(const ipc_router_packet *b) {
    if (wrapped(b)) return 0;
    return uint32_t(b->area + b->capacity - (b->data + b->used));
}

// A pull moves data forward, so consumed bytes count as headroom again and a later push can reuse
// them. A buffer with a release callback reports 0, which keeps push from writing into outside
// memory.
uint32_t headroom(const ipc_router_packet *b) {
    if (wrapped(b)) return 0;
    return uint32_t(b->data - b->area);
}

void free_buffer(ipc_router_packet *b) {
    if (b->magic != IPC_ROUTER_PACKET_MAGIC) g_corrupt.fetch_add(1, std::memory_order_relaxed);
    b->magic = 0;
    // The callback's argument is read from the record, so this has to come before the record is
    // freed.
    if (b->release != nullptr) b->release(b->release_arg);
    sys_free(b);
}

}  // namespace

extern "C" {

ipc_router_packet *ipc_router_packet_new(uint32_t room_in_front, uint32_t size) {
    // Summed in 64 bits, because two large 32-bit values could wrap to a small number and pass the
    // limit.
    const uint64_t wanted = uint64_t(room_in_front) + size;
    if (wanted > 0x7FFFFFF0u) return nullptr;
    const uint32_t capacity = round4(uint32_t(wanted));
    void *mem = sys_malloc(sizeof(ipc_router_packet) + capacity);
    if (mem == nullptr) return nullptr;
    auto *b = new (mem) ipc_router_packet{};
    b->area = reinterpret_cast<uint8_t *>(b + 1);
    b->capacity = capacity;
    // The capacity includes the front room: 64 in front and size 10 give round4(74) = 76, which
    // leaves 12 bytes from data onward.
    b->data = b->area + room_in_front;
    b->magic = IPC_ROUTER_PACKET_MAGIC;
    return b;
}

// Copies nothing: the chain points at the caller's memory until its buffer is freed, and only then
// does release run. On a null return release has not been called, so the memory is still the
// caller's to clean up.
ipc_router_packet *ipc_router_packet_wrap(void *data, uint32_t len, ipc_router_release_fn release,
                                          void *arg) {
    void *mem = sys_malloc(sizeof(ipc_router_packet));
    if (mem == nullptr) return nullptr;
    auto *b = new (mem) ipc_router_packet{};
    b->area = b->data = static_cast<uint8_t *>(data);
    b->capacity = b->used = len;
    b->release = release;
    b->release_arg = arg;
    b->magic = IPC_ROUTER_PACKET_MAGIC;
    return b;
}

ipc_router_packet *ipc_router_packet_from(const void *data, uint32_t len) {
    ipc_router_packet *b = ipc_router_packet_new(IPC_ROUTER_PACKET_HEADROOM, len);
    if (b == nullptr) return nullptr;
    if (len != 0) memcpy(b->data, data, len);
    b->used = len;
    return b;
}

int32_t ipc_router_packet_push(ipc_router_packet **pkt, const void *bytes, uint32_t len) {
    ipc_router_packet *first = *pkt;
    if (first != nullptr && headroom(first) >= len) {
        first->data -= len;
        first->used += len;
        memcpy(first->data, bytes, len);
        return 0;
    }
    // Too little headroom, or no chain yet: the bytes get a buffer of their own, which becomes the
    // new first one. On -1 the chain is unchanged.
    ipc_router_packet *b = ipc_router_packet_new(IPC_ROUTER_PACKET_HEADROOM, len);
    if (b == nullptr) return -1;
    memcpy(b->data, bytes, len);
    b->used = len;
    b->next = first;
    *pkt = b;
    return 0;
}

int32_t ipc_router_packet_append(ipc_router_packet **pkt, const void *bytes, uint32_t len) {
    ipc_router_packet *last = *pkt;
    while (last != nullptr && last->next != nullptr) last = last->next;
    const auto *src = static_cast<const uint8_t *>(bytes);
    uint32_t into_last = 0;
    if (last != nullptr) into_last = tailroom(last) < len ? tailroom(last) : len;
    ipc_router_packet *more = nullptr;
    if (len > into_last) {
        // Allocated before anything is written, so a failure leaves the chain as it was. With 4
        // bytes free at the end and len 10, 4 go into the last buffer and 6 into this one.
        more = ipc_router_packet_new(0, len - into_last);
        if (more == nullptr) return -1;
        memcpy(more->data, src + into_last, len - into_last);
        more->used = len - into_last;
    }
    if (into_last != 0) {
        memcpy(last->data + last->used, src, into_last);
        last->used += into_last;
    }
    if (more != nullptr) {
        if (last != nullptr)
            last->next = more;
        else
            *pkt = more;
    }
    return 0;
}

// Takes bytes off the front and returns how many it got, which is less than len when the chain
// runs out. A null dst discards them.
uint32_t ipc_router_packet_pull(ipc_router_packet **pkt, void *dst, uint32_t len) {
    auto *out = static_cast<uint8_t *>(dst);
    uint32_t taken = 0;
    while (*pkt != nullptr && taken < len) {
        ipc_router_packet *b = *pkt;
        const uint32_t n = b->used < len - taken ? b->used : len - taken;
        if (out != nullptr && n != 0) memcpy(out + taken, b->data, n);
        b->data += n;
        b->used -= n;
        taken += n;
        // Also drops buffers that held nothing. When the last one goes, the caller's pointer
        // becomes null.
        if (b->used == 0) {
            *pkt = b->next;
            free_buffer(b);
        }
    }
    return taken;
}

void ipc_router_packet_trim(ipc_router_packet *pkt, uint32_t len) {
    uint32_t kept = 0;
    for (ipc_router_packet *b = pkt; b != nullptr; b = b->next) {
        // With buffers of 8 and 8 bytes, len 8 keeps the first and frees the second. Len 0 keeps
        // the first buffer with no used bytes, so the caller's pointer stays valid; a len beyond
        // the total changes nothing.
        if (kept + b->used >= len) {
            b->used = len - kept;
            ipc_router_packet *rest = b->next;
            b->next = nullptr;
            ipc_router_packet_free(&rest);
            return;
        }
        kept += b->used;
    }
}

uint32_t ipc_router_packet_peek(const ipc_router_packet *pkt, uint32_t offset, void *dst, uint32_t len) {
    auto *out = static_cast<uint8_t *>(dst);
    uint32_t copied = 0;
    for (const ipc_router_packet *b = pkt; b != nullptr && copied < len; b = b->next) {
        // The offset shrinks by each skipped buffer: offset 12 over buffers of 10 and 10 starts at
        // byte 2 of the second. Later buffers are read from their start.
        if (offset >= b->used) {
            offset -= b->used;
            continue;
        }
        const uint32_t avail = b->used - offset;
        const uint32_t n = avail < len - copied ? avail : len - copied;
        memcpy(out + copied, b->data + offset, n);
        copied += n;
        offset = 0;
    }
    return copied;
}

uint32_t ipc_router_packet_length(const ipc_router_packet *pkt) {
    uint32_t n = 0;
    for (const ipc_router_packet *b = pkt; b != nullptr; b = b->next) n += b->used;
    return n;
}

ipc_router_packet *ipc_router_packet_copy(const ipc_router_packet *pkt) {
    const uint32_t len = ipc_router_packet_length(pkt);
    ipc_router_packet *b = ipc_router_packet_new(IPC_ROUTER_PACKET_HEADROOM, len);
    if (b == nullptr) return nullptr;
    // Flattens the chain into a single buffer with fresh headroom, independent of any outside
    // memory the source wraps.
    b->used = ipc_router_packet_peek(pkt, 0, b->data, len);
    return b;
}

void ipc_router_packet_free(ipc_router_packet **pkt) {
    ipc_router_packet *b = *pkt;
    *pkt = nullptr;
    while (b != nullptr) {
        ipc_router_packet *next = b->next;
        free_buffer(b);
        b = next;
    }
}

uint32_t ipc_router_packet_corrupt_count(void) { return g_corrupt.load(std::memory_order_relaxed); }

// ---- queues -------------------------------------------------------------------------

void ipc_router_packet_queue_init(ipc_router_packet_queue *q) {
    q->head = q->tail = nullptr;
    q->count = 0;
    zvrt_mutex_init(&q->mutex);
}

void ipc_router_packet_queue_deinit(ipc_router_packet_queue *q) {
    while (ipc_router_packet *p = ipc_router_packet_queue_get(q)) ipc_router_packet_free(&p);
    zvrt_mutex_destroy(&q->mutex);
}

void ipc_router_packet_queue_put(ipc_router_packet_queue *q, ipc_router_packet *pkt) {
    zvrt::MutexGuard held(&q->mutex);
    pkt->qnext = nullptr;
    if (q->tail != nullptr)
        q->tail->qnext = pkt;
    else
        q->head = pkt;
    q->tail = pkt;
    ++q->count;
}

void ipc_router_packet_queue_put_head(ipc_router_packet_queue *q, ipc_router_packet *pkt) {
    zvrt::MutexGuard held(&q->mutex);
    pkt->qnext = q->head;
    q->head = pkt;
    if (q->tail == nullptr) q->tail = pkt;
    ++q->count;
}

ipc_router_packet *ipc_router_packet_queue_get(ipc_router_packet_queue *q) {
    zvrt::MutexGuard held(&q->mutex);
    ipc_router_packet *p = q->head;
    if (p == nullptr) return nullptr;
    q->head = p->qnext;
    // Without this the next put would link its packet behind one already handed out, and the queue
    // would lose it.
    if (q->head == nullptr) q->tail = nullptr;
    p->qnext = nullptr;
    --q->count;
    return p;
}

uint32_t ipc_router_packet_queue_count(ipc_router_packet_queue *q) {
    zvrt::MutexGuard held(&q->mutex);
    return q->count;
}

}  // extern "C"
