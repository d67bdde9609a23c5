// Packet-buffer helpers of the USB adaptation layers: chain operations, the
// transmit bounce buffer, the pool watch that restarts starved reads, and
// the network receive pool.
#include "hsu_al_dsm_utils.h"

#include <cstring>

#include "err.h"
#include "hsu_al_mem.h"
#include "hsu_al_task.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "hsu_os_abstract.h"

namespace {

// Supplies the packet-buffer work shared by the USB layers. The chain functions build, fill,
// gather, split and compact linked items, and a single transmit buffer is lent out under a mutex.
// The pool watch marks a pool as low when its few event fires; the many event clears the mark and
// queues a command that lets the registered layers restart their reads. Initialisation writes the
// whole watch table and must therefore come before pools are registered or the network pool is
// built.
constexpr int32_t kLevelFew = 14, kLevelMany = 15;
constexpr uint32_t kWatched = 3;

// One watched pool. The gap between few and many keeps a pool that hovers around one level from
// switching back and forth: the large-item pool becomes low at 30 free items and recovers at 40.
struct Watch {
    dsm_pool *pool;
    uint16_t few, many;
    // Counts the users of the watch; the pool's event callbacks are installed by the first and
    // removed by the last.
    uint32_t registrations;
    uint32_t few_events;
    // Set by the few event and cleared by the many event. A restart is queued only on the change
    // from 1 to 0.
    uint8_t low;
};

struct State {
    bool initialised;
    Watch watch[kWatched];
    // The bounce buffer.
    uint8_t *bounce;
    uint32_t bounce_phys;
    uint8_t bounce_free_flag;
    uint32_t bounce_free;
    uint32_t bounce_low;
    uint32_t bounce_mutex;
    hsu_al_dsm_restart_fn restart[2];
    // The network receive pool.
    dsm_pool net_pool;
    bool net_built;
};
State g;

Watch *watch_of(const dsm_pool *pool) {
    // Needed because slots without a pool hold null, and a null argument would match one of them.
    if (pool == nullptr) return nullptr;
    for (Watch &w : g.watch)
        if (w.pool == pool) return &w;
    return nullptr;
}

// The first pool of 2048-byte items that asks to be watched is the
// diagnostic receive pool.
Watch *bind(dsm_pool *pool) {
    // A pool that already has a slot keeps it. This also stops a network pool with 2048-byte items
    // from taking the diagnostic slot.
    if (Watch *w = watch_of(pool)) return w;
    if (g.watch[1].pool == nullptr && pool->item_size == 2048) {
        g.watch[1].pool = pool;
        return &g.watch[1];
    }
    return nullptr;
}

// Runs later as a queued command, not inside the free that raised the event. Both layers are
// called with the pool, whichever pool recovered, so a handler has to check whether its own reads
// used it.
void restart(void *arg) {
    auto *pool = static_cast<dsm_pool *>(arg);
    Watch *w = watch_of(pool);
    if (w == nullptr || w->low) return;   // low again meanwhile
    for (hsu_al_dsm_restart_fn fn : g.restart)
        if (fn != nullptr) fn(pool);
}

void few_cb(dsm_pool *pool, int32_t, int32_t) {
    if (Watch *w = watch_of(pool)) {
        w->low = 1;
        ++w->few_events;
    }
}

void many_cb(dsm_pool *pool, int32_t, int32_t) {
    Watch *w = watch_of(pool);
    // Further many events while the pool is not low are ignored, so one shortage leads to one
    // restart.
    if (w == nullptr || !w->low) return;
    w->low = 0;
    hsu_al_task_queue_command(restart, pool);
}

// Returns the chain's last item, or null for an empty chain.
dsm_item *last_of(dsm_item *chain) {
    while (chain != nullptr && chain->pkt_ptr != nullptr) chain = chain->pkt_ptr;
    return chain;
}

}  // namespace

extern "C" {

void hsu_al_dsm_utils_init(void) {
    if (g.initialised) return;
    g.watch[0] = Watch{&dsm_large_item_pool, 30, 40, 0, 0, 0};
    g.watch[1] = Watch{nullptr, 1, 3, 0, 0, 0};
    g.watch[2] = Watch{nullptr, 9, 13, 0, 0, 0};
    void *virt = nullptr;
    // A return of 0 means no memory; start-up cannot go on without the buffer.
    if (usb_alloc_memory(HSU_AL_DSM_BOUNCE_SIZE, &virt, &g.bounce_phys) == 0) ERR_FATAL(HSU_AL_DSM_BOUNCE_SIZE, 0, 0);
    g.bounce = static_cast<uint8_t *>(virt);
    g.bounce_free_flag = 1;
    g.bounce_free = g.bounce_low = 1;
    if (hsu_os_mutex_alloc(&g.bounce_mutex) != 0) ERR_FATAL(0, 0, 0);
    // Set last, because the bounce functions take it as proof that buffer and mutex exist.
    g.initialised = true;
}

// Adds up the items' full sizes, whether or not they already hold data.
uint32_t hsu_al_dsm_utils_chain_capacity(const dsm_item *chain) {
    uint32_t n = 0;
    for (; chain != nullptr; chain = chain->pkt_ptr) n += chain->size;
    return n;
}

uint32_t hsu_al_dsm_utils_chain_length(const dsm_item *chain) {
    uint32_t n = 0;
    for (; chain != nullptr; chain = chain->pkt_ptr) n += chain->used;
    return n;
}

dsm_item *hsu_al_dsm_utils_new_chain(dsm_pool *pool, uint32_t bytes) {
    if (pool == nullptr || pool->item_size == 0) ERR_FATAL(err_ptr_word(pool), bytes, 0);
    if (bytes == 0) return nullptr;
    // Rounds up: 3000 bytes in items of 2048 give (3000 + 2047) / 2048 = 2 items, and 4096 bytes
    // also give 2.
    const uint32_t items = (bytes + pool->item_size - 1) / pool->item_size;
    dsm_item *head = nullptr, *tail = nullptr;
    for (uint32_t i = 0; i < items; ++i) {
        dsm_item *it = DSM_NEW_BUFFER(pool);
        if (it == nullptr) {
            // Gives back the items taken so far, so the caller gets either the whole chain or
            // nothing.
            DSM_FREE_PACKET(&head);
            return nullptr;
        }
        if (tail == nullptr) head = it;
        else tail->pkt_ptr = it;
        tail = it;
    }
    return head;
}

int hsu_al_dsm_utils_fill_chain(const void *buffer, uint32_t length, dsm_item *chain) {
    if (buffer == nullptr || length == 0 || chain == nullptr) return 0;
    // Checked before the first copy, so a chain that is too small is left unchanged.
    if (hsu_al_dsm_utils_chain_capacity(chain) < length) return 0;
    const auto *src = static_cast<const uint8_t *>(buffer);
    for (dsm_item *it = chain; it != nullptr && length != 0; it = it->pkt_ptr) {
        if (it->data_ptr == nullptr || it->used != 0) ERR_FATAL(err_ptr_word(it), it->used, 0);
        // The last item used may be filled only in part: 3000 bytes over two items of 2048 become
        // 2048 and 952. Items after it stay empty.
        const uint32_t n = length < it->size ? length : it->size;
        std::memcpy(it->data_ptr, src, n);
        it->used = uint16_t(n);
        src += n;
        length -= n;
    }
    return 1;
}

// length is an upper limit. A longer chain is cut off there, and a shorter one yields only the
// bytes it has, so callers should use the returned count.
uint32_t hsu_al_dsm_utils_gather_chain(const dsm_item *chain, uint32_t length, void *buffer, uint32_t buffer_size) {
    if (length == 0 || length > buffer_size || buffer == nullptr) return 0;
    auto *dst = static_cast<uint8_t *>(buffer);
    uint32_t n = 0;
    for (; chain != nullptr && n < length; chain = chain->pkt_ptr) {
        const uint32_t k = chain->used < length - n ? chain->used : length - n;
        std::memcpy(dst + n, chain->data_ptr, k);
        n += k;
    }
    return n;
}

// The item stays on the queue. The lock covers only the look itself, so the pointer is good only
// as long as nobody else takes the item off.
dsm_item *hsu_al_dsm_utils_peek_queue(dsm_watermark *queue) {
    if (queue == nullptr || queue->queue == nullptr) return nullptr;
    zvrt_mutex_lock(queue->lock);
    dsm_item *first = static_cast<dsm_item *>(q_check(queue->queue));
    zvrt_mutex_unlock(queue->lock);
    return first;
}

void hsu_al_dsm_utils_split_chain(dsm_pool *, dsm_item **chain, uint32_t length, dsm_item **tail, uint32_t limit) {
    *tail = nullptr;
    // A limit below the first item's bytes is fatal because items are not divided: the front part
    // could not hold even one.
    if (chain == nullptr || *chain == nullptr || limit == 0 || length == 0 || limit < (*chain)->used)
        ERR_FATAL(limit, length, 0);
    // length is the caller's figure for the whole chain and is not recomputed here; it must match
    // the chain's used bytes.
    if (limit >= length) return;
    uint32_t sum = 0;
    for (dsm_item *it = *chain; it != nullptr; it = it->pkt_ptr) {
        sum += it->used;
        dsm_item *next = it->pkt_ptr;
        if (next == nullptr) return;
        // Looks one item ahead, so the cut comes before the item that would pass the limit. With
        // items of 1500, 1500 and 1000 bytes and a limit of 3200, the first two stay (3000) and
        // the third starts the tail.
        if (sum + next->used > limit) {
            it->pkt_ptr = nullptr;
            *tail = next;
            return;
        }
    }
}

// Rebuilds the chain in its old order and stores the new head in *chain, which is null when no
// item held data.
void hsu_al_dsm_utils_compact_chain(dsm_item **chain, uint32_t threshold) {
    dsm_item *out = nullptr;
    dsm_item *it = *chain;
    *chain = nullptr;
    while (it != nullptr) {
        dsm_item *next = it->pkt_ptr;
        // Detached before it is freed or appended, so the rest of the old chain is not dragged
        // along; next still holds it.
        it->pkt_ptr = nullptr;
        if (it->used == 0) {
            DSM_FREE_BUFFER(it);
        } else {
            // The small item size must reach the threshold, so that anything below the threshold
            // fits. With a threshold of 10, an item of 9 bytes moves and one of 10 stays.
            if (it->pool == &dsm_large_item_pool && it->used < threshold && DSM_SMALL_ITEM_SIZE >= threshold) {
                if (dsm_item *small = DSM_NEW_BUFFER(&dsm_small_item_pool)) {
                    std::memcpy(small->data_ptr, it->data_ptr, it->used);
                    small->used = it->used;
                    // The packet's kind and application fields move along with the data. If no
                    // small item can be had, the large one stays in the chain as it is.
                    small->kind = it->kind;
                    small->app_ptr = it->app_ptr;
                    small->app_field = it->app_field;
                    DSM_FREE_BUFFER(it);
                    it = small;
                }
            }
            if (out == nullptr) out = it;
            else last_of(out)->pkt_ptr = it;
        }
        it = next;
    }
    *chain = out;
}

void *hsu_al_dsm_utils_take_bounce(void) {
    if (!g.initialised) return nullptr;
    hsu_os_mutex_lock(g.bounce_mutex);
    void *b = nullptr;
    if (g.bounce_free_flag) {
        g.bounce_free_flag = 0;
        --g.bounce_free;
        // Keeps the lowest count seen. With a single buffer it falls from 1 to 0 at the first take
        // and stays there.
        if (g.bounce_free < g.bounce_low) g.bounce_low = g.bounce_free;
        b = g.bounce;
    }
    hsu_os_mutex_unlock(g.bounce_mutex);
    return b;
}

void hsu_al_dsm_utils_give_bounce(void *buffer) {
    if (!g.initialised || buffer != g.bounce || g.bounce_free_flag) ERR_FATAL(err_ptr_word(buffer), g.bounce_free, 0);
    hsu_os_mutex_lock(g.bounce_mutex);
    g.bounce_free_flag = 1;
    ++g.bounce_free;
    hsu_os_mutex_unlock(g.bounce_mutex);
}

uint32_t hsu_al_dsm_utils_bounce_free(void) { return g.bounce_free; }

uint32_t hsu_al_dsm_utils_bounce_low_water(void) { return g.bounce_low; }

void hsu_al_dsm_utils_register_pool(dsm_pool *pool) {
    if (pool == nullptr) return;
    Watch *w = bind(pool);
    if (w == nullptr) return;
    // Only the first registration sets levels and callbacks; later ones just raise the count and
    // need an unregister of their own.
    if (w->registrations++ == 0) {
        // Starts from the present fill level, so a pool that is already short counts as low
        // without waiting for an event. For the large-item pool, 30 free items are low and 31 are
        // not.
        w->low = pool->free_count <= w->few ? 1 : 0;
        dsm_reg_mem_event_level(pool, kLevelFew, w->few);
        dsm_reg_mem_event_cb(pool, kLevelFew, DSM_MEM_OP_NEW, few_cb);
        dsm_reg_mem_event_level(pool, kLevelMany, w->many);
        dsm_reg_mem_event_cb(pool, kLevelMany, DSM_MEM_OP_FREE, many_cb);
    }
}

// The last user removes the callbacks. The pool keeps its slot in the table, so registering it
// again uses the same levels.
void hsu_al_dsm_utils_unregister_pool(dsm_pool *pool) {
    Watch *w = watch_of(pool);
    if (w == nullptr || w->registrations == 0) return;
    if (--w->registrations != 0) return;
    dsm_reg_mem_event_cb(pool, kLevelFew, DSM_MEM_OP_NEW, nullptr);
    dsm_reg_mem_event_cb(pool, kLevelMany, DSM_MEM_OP_FREE, nullptr);
    w->low = 0;
}

int hsu_al_dsm_utils_pool_low(const dsm_pool *pool) {
    const Watch *w = watch_of(pool);
    return w != nullptr && w->low ? 1 : 0;
}

// A later call replaces the slot's function and null removes it; other slot numbers are ignored.
void hsu_al_dsm_utils_set_restart(uint32_t slot, hsu_al_dsm_restart_fn fn) {
    if (slot < 2) g.restart[slot] = fn;
}

dsm_pool *hsu_al_dsm_utils_net_rx_pool(void) {
    if (g.net_built) return &g.net_pool;
    const uint32_t size = hsu_conf_sel_nv_value(HSU_NV_ECM_RX_DSM_ITEM_SIZE);
    const uint32_t count = hsu_conf_sel_nv_value(HSU_NV_ECM_RX_DSM_ITEM_CNT);
    // Nothing is remembered on failure, here or when memory runs out, so a later request tries
    // again.
    if (size == 0 || count == 0 || size > DSM_MAX_ITEM_SIZE) return nullptr;
    // count x (item + its overhead), and room to align the first item.
    const uint32_t bytes = uint32_t(DSM_POOL_MEM_SIZE(count, size));
    void *virt = nullptr;
    uint32_t phys = 0;
    if (usb_alloc_memory(bytes, &virt, &phys) == 0) return nullptr;
    DSM_INIT_POOL(&g.net_pool, static_cast<uint8_t *>(virt), bytes, uint16_t(size), 0, 0);
    // Takes the third slot before the pool is handed out. Its events are not watched until a user
    // registers the pool.
    g.watch[2].pool = &g.net_pool;
    g.net_built = true;
    return &g.net_pool;
}

}  // extern "C"
