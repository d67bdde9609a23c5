// Pools: carving a block into items, taking and returning items, reference
// counts, memory levels and the consistency checks.
#include <atomic>
#include <cstring>
#include <span>
#include <utility>

#include "blv_print.h"
#include "dsmi.h"
#include "memheap.h"
#include "zvrt_guard.h"

// Being static, these start as zeros, so the cookie test in dsm_init_pool lets the first
// initialisation through.
dsm_pool dsm_small_item_pool;
dsm_pool dsm_large_item_pool;
dsm_pool dsm_dup_item_pool;

namespace {

constexpr size_t kSmallBlock = DSM_POOL_MEM_SIZE(DSM_POOL_ITEM_COUNT, DSM_SMALL_ITEM_SIZE);
constexpr size_t kLargeBlock = DSM_POOL_MEM_SIZE(DSM_POOL_ITEM_COUNT, DSM_LARGE_ITEM_SIZE);
constexpr size_t kDupBlock = DSM_POOL_MEM_SIZE(DSM_POOL_ITEM_COUNT, 0);

#if UINTPTR_MAX == 0xFFFFFFFFu
// On the 32-bit target an item costs 68 bytes besides its data.
static_assert(kSmallBlock == 19631 && kLargeBlock == 109231 && kDupBlock == 6831);
#endif

// The blocks are aligned to 64 bytes so that the rounding in dsm_init_pool costs just its fixed 4
// bytes.
struct dsm_state {
    dsm_pool *pools;   // every initialised pool, newest first
    uint32_t reports;  // F3 reports made (DSMI_MSG)
    std::atomic<dsm_event_fn> reporter;
    alignas(64) uint8_t small_block[kSmallBlock];
    alignas(64) uint8_t large_block[kLargeBlock];
    alignas(64) uint8_t dup_block[kDupBlock];
};

dsm_state g_dsm;

struct LevelSpec {
    int8_t id;
    uint16_t threshold;
};
// Several ids may share a threshold, and then all are crossed together: when the small pool drops
// from 10 free items to 9, the levels 2 to 8 are left in one go.
constexpr LevelSpec kSmallLevels[] = {{0, 3},  {1, 6},  {2, 10}, {3, 10}, {4, 10}, {5, 10},
                                      {6, 10}, {7, 10}, {8, 10}, {9, 20}, {10, 20}, {11, 20}};
constexpr LevelSpec kLargeLevels[] = {{0, 1}, {2, 3}, {3, 7}, {6, 7}, {7, 7}, {10, 11}, {11, 11}};
constexpr LevelSpec kDupLevels[] = {{6, 25}, {10, 50}};

constexpr uint32_t kTrailerSize = sizeof(uint32_t);

uint16_t round_item_size(uint32_t size) {
    // Rounding goes up to a multiple of 32, so 100 becomes 128; sizes that could round past the
    // maximum get the maximum.
    if (size > DSM_MAX_ITEM_SIZE - 31u) return DSM_MAX_ITEM_SIZE;
    return static_cast<uint16_t>((size + 31u) & ~31u);
}

// Smallest pad at least 'pad' that puts every data area on 32 bytes.
uint16_t round_pad(uint32_t pad) {
    // Pad, header and trailer together fill whole units of 32 bytes. On the 32-bit target they
    // come to 64 with no pad asked for, and the item's pointer on the free stack makes up the
    // other 4 of the 68.
    uint32_t fixed = sizeof(dsm_item) + kTrailerSize;
    uint32_t total = ((pad + fixed + 31u) / 32u) * 32u;
    return static_cast<uint16_t>(total - fixed);
}

uint32_t slot_stride(const dsm_pool *pool) {
    return pool->pad_size + sizeof(dsm_item) + pool->item_size + kTrailerSize;
}

dsm_item *slot_item(const dsm_pool *pool, uint32_t index) {
    return reinterpret_cast<dsm_item *>(pool->item_array + size_t(index) * slot_stride(pool) +
                                        pool->pad_size);
}

// The position depends on the pool's item_size, so the item's pool pointer must be checked before
// this is used.
uint32_t *trailer_of(const dsm_item *item) {
    return reinterpret_cast<uint32_t *>(dsmi::data_start(item) + item->pool->item_size);
}

// Back to the state of a freshly taken item (references and caller aside).
void reset_fields(dsm_item *item) {
    item->link.next = nullptr;
    item->pkt_ptr = nullptr;
    item->dup_ptr = nullptr;
    item->data_ptr = dsmi::data_start(item);
    item->app_field = 0;
    item->app_ptr = nullptr;
    item->size = item->pool->item_size;
    item->used = 0;
    item->kind = 0;
    item->priority = 0;
}

// Index of the highest level whose threshold the free count meets.
int8_t level_index(const dsm_pool *pool) {
    // Relies on the levels being sorted by threshold. With thresholds 3, 6 and 10 and 8 items
    // free, the loop stops at the third and gives 1; below the lowest threshold the result is -1.
    int i = 0;
    while (i < DSM_MEM_LEVEL_MAX && pool->mem_levels[i].level_id != DSM_MEM_LEVEL_UNUSED &&
           pool->mem_levels[i].threshold <= pool->free_count)
        ++i;
    return static_cast<int8_t>(i - 1);
}

// Asking for DSM_MEM_LEVEL_UNUSED finds the first unused entry.
dsm_mem_level *find_level(dsm_pool *pool, int32_t level_id) {
    for (auto &level : pool->mem_levels)
        if (level.level_id == level_id) return &level;
    return nullptr;
}

void check_level_id(int32_t level_id, int32_t op) {
    if (level_id < 0 || level_id >= DSM_MEM_LEVEL_MAX)
        ERR_FATAL_IN(dsmi::kSrcPool, level_id, op, 0);
}

// The item's count reached 0: wipe it and put it back on its pool's stack.
void return_to_pool(dsm_item *item, const char *file, uint32_t line) {
    dsm_pool *pool = item->pool;
    reset_fields(item);
    dsmi::touch(item, file, line);
    // Nobody refers to the item and it is not on the stack yet, so the fill can run without
    // holding the lock.
    std::memset(dsmi::data_start(item), DSM_FREE_FILL, pool->item_size);

    zvrt::MutexGuard lock(pool->lock);
    // A full stack means more items came back than the pool has; one more store would run past the
    // end of the stack.
    if (pool->free_count >= pool->item_count)
        dsmi::fatal_at(file, line, err_ptr_word(pool), pool->free_count, pool->item_count);
    if (pool->mem_event_index >= DSM_MEM_LEVEL_MAX)
        ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), pool->mem_event_index, 0);
    pool->free_stack[pool->free_count++] = item;
    // The first item to come back ends the episode; its number of failed requests is kept for the
    // next log line.
    if (pool->empty_misses != 0) {
        pool->last_episode_misses = pool->empty_misses;
        pool->empty_misses = 0;
    }
    // Both this and the level callbacks run with the pool's lock held.
    if (pool->item_freed_cb) pool->item_freed_cb(pool->item_freed_arg, item);
    // Climbs one level at a time and calls each one passed. It goes up when the count reaches a
    // threshold, and dsm_new_buffer goes down when the count falls below it.
    while (pool->mem_event_index + 1 < DSM_MEM_LEVEL_MAX) {
        dsm_mem_level &up = pool->mem_levels[pool->mem_event_index + 1];
        if (up.level_id == DSM_MEM_LEVEL_UNUSED || pool->free_count < up.threshold) break;
        ++pool->mem_event_index;
        if (up.free_event_cb) up.free_event_cb(pool, up.level_id, DSM_MEM_OP_FREE);
    }
}

// One user fewer; the last one sends the item back to its pool.
void release_ref(dsm_item *item, const char *file, uint32_t line) {
    dsmi::check_guards(item);
    uint8_t left;
    {
        zvrt::MutexGuard lock(item->pool->lock);
        // Freeing an item twice ends here, with the position that last touched it.
        if (item->references == 0) dsmi::fatal_item(item, err_ptr_word(item), 0, line);
        dsmi::touch(item, file, line);
        // The new count is kept while the lock is held, so of several threads releasing at once
        // only one sees 0 and returns the item.
        left = --item->references;
    }
    // Called after the lock is dropped, because return_to_pool takes the same lock itself.
    if (left == 0) return_to_pool(item, file, line);
}

void init_startup_pool(dsm_pool *pool, uint8_t *block, size_t size, uint16_t item_size,
                       std::span<const LevelSpec> levels) {
    dsm_init_pool(pool, block, static_cast<uint32_t>(size), item_size, 0, 0, DSM_FILE, __LINE__);
    for (const LevelSpec &l : levels) dsm_reg_mem_event_level(pool, l.id, l.threshold);
}

}  // namespace

namespace dsmi {

void note_report() { ++g_dsm.reports; }
void event(uint16_t id, uint8_t a, uint8_t b) {
    ++g_dsm.reports;
    const uint8_t payload[2] = {a, b};
    // The pointer is loaded once, so a reporter cleared between the test and the call cannot lead
    // to a call through null.
    if (dsm_event_fn fn = g_dsm.reporter.load()) fn(id, sizeof payload, payload);
}
uint32_t report_count() { return g_dsm.reports; }

void fatal_item(const dsm_item *item, uint32_t v1, uint32_t v2, uint32_t v3) {
    // The position of the last user says more than this source does, but last_file can be followed
    // only while the header guard is intact.
    if (item && item->header_guard == DSM_HEADER_GUARD && item->last_file)
        fatal_at(item->last_file, item->last_line, v1, v2, v3);
    ERR_FATAL_IN(kSrcDsm, v1, v2, v3);
}

void fatal_at(const char *file, uint32_t line, uint32_t v1, uint32_t v2, uint32_t v3) {
    // The position to look at is the user's, known only now: it travels as
    // the failure's text beside this source's constant descriptor.
    static const err_fatal_desc desc = ERR_FATAL_DESC(__LINE__, kSrcDsm);
    char text[ERR_TEXT_LEN];
    const int n = blv_snprintf(text, sizeof text, "%s:%u: 0x%x 0x%x 0x%x", file ? file : "?",
                               line, v1, v2, v3);
    err_fatal_text(&desc, text, n > 0 ? uint32_t(n - 1) : 0);
}

void check_guards(const dsm_item *item) {
    // The order matters: the guard shows that the header still holds a usable pool pointer, and
    // the pool gives the size needed to find the trailer.
    if (item->header_guard != DSM_HEADER_GUARD)
        fatal_item(item, err_ptr_word(item), item->header_guard, 0);
    const dsm_pool *pool = item->pool;
    // Very low values are null pointers with a small offset; they are caught before the cookie is
    // read through them.
    if (!pool || reinterpret_cast<uintptr_t>(pool) <= 256 || pool->cookie != DSM_POOL_COOKIE)
        fatal_item(item, err_ptr_word(item), err_ptr_word(pool), 0);
    if (*trailer_of(item) != DSM_TRAILER_GUARD)
        fatal_item(item, err_ptr_word(item), *trailer_of(item), 1);
}

bool add_ref(dsm_item *item, const char *file, uint32_t line) {
    check_guards(item);
    zvrt::MutexGuard lock(item->pool->lock);
    // Only an item in use can gain another user; a free one may be handed out at any moment.
    if (item->references == 0) fatal_item(item, err_ptr_word(item), 0, line);
    // An 8-bit count that wrapped would hand the data back to the pool
    // while it is still shared.
    if (item->references == UINT8_MAX) return false;
    ++item->references;
    touch(item, file, line);
    return true;
}

}  // namespace dsmi

extern "C" {

void dsm_set_event_reporter(dsm_event_fn fn) { g_dsm.reporter.store(fn); }

void dsm_init(void) {
    init_startup_pool(&dsm_small_item_pool, g_dsm.small_block, sizeof g_dsm.small_block,
                      DSM_SMALL_ITEM_SIZE, kSmallLevels);
    init_startup_pool(&dsm_large_item_pool, g_dsm.large_block, sizeof g_dsm.large_block,
                      DSM_LARGE_ITEM_SIZE, kLargeLevels);
    init_startup_pool(&dsm_dup_item_pool, g_dsm.dup_block, sizeof g_dsm.dup_block, 0,
                      kDupLevels);
}

// Lays out the block as aligned slots of pad, header, data and trailer, followed by the stack of
// free item pointers, and returns how many items fitted. A block that is too small gives 0 items
// and no failure.
uint16_t dsm_init_pool(dsm_pool *pool, uint8_t *block, uint32_t block_size, uint16_t item_size,
                       uint16_t pad_size, uint32_t creator_value, const char *file,
                       uint32_t line) {
    if (!pool || !block) dsmi::fatal_at(file, line, err_ptr_word(pool), err_ptr_word(block), block_size);
    // A repeated call changes nothing and returns the existing count; the new block and sizes are
    // ignored.
    if (pool->cookie == DSM_POOL_COOKIE) {
        DSMI_MSG(MSG_LVL_HIGH, "dsm: pool 0x%x already initialised", err_ptr_word(pool));
        return pool->item_count;
    }
    // Extra pad is only for pools whose items have no data area.
    if (item_size != 0 && pad_size != 0)
        ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), item_size, pad_size);

    std::memset(pool, 0, sizeof *pool);
    pool->item_size = item_size ? round_item_size(item_size) : 0;
    pool->pad_size = round_pad(pad_size);
    pool->pool_id = creator_value;
    pool->file = file;
    pool->line = line;

    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t end = start + block_size;
    // The 4 extra bytes make up for the trailer that round_pad counted in: pad plus header is 4
    // short of a multiple of 32, so the first data area lands on a 32-byte boundary.
    const uintptr_t first = ((start + 63u) & ~uintptr_t{63}) + 4u;
    const uintptr_t stride = slot_stride(pool);
    auto stack_at = [&](uintptr_t n) {
        return (first + n * stride + alignof(dsm_item *) - 1) & ~uintptr_t{alignof(dsm_item *) - 1};
    };
    // Each item costs its slot and one stack pointer: 192 + 4 = 196 bytes for 128-byte items on
    // the 32-bit target.
    uintptr_t count = first < end ? (end - first) / (stride + sizeof(dsm_item *)) : 0;
    if (count > UINT16_MAX) count = UINT16_MAX;
    // The free stack is pointer-aligned, which may cost one slot.
    while (count > 0 && stack_at(count) + count * sizeof(dsm_item *) > end) --count;

    // These must be set before slot_item is used in the loop below.
    pool->item_array = reinterpret_cast<uint8_t *>(first);
    pool->free_stack = reinterpret_cast<dsm_item **>(stack_at(count));
    pool->item_count = static_cast<uint16_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        dsm_item *item = slot_item(pool, i);
        std::memset(reinterpret_cast<uint8_t *>(item) - pool->pad_size, 0, pool->pad_size);
        std::memset(item, 0, sizeof *item);
        item->pool = pool;
        item->header_guard = DSM_HEADER_GUARD;
        reset_fields(item);
        dsmi::touch(item, file, line);
        std::memset(dsmi::data_start(item), DSM_FREE_FILL, pool->item_size);
        *trailer_of(item) = DSM_TRAILER_GUARD;
        pool->free_stack[i] = item;
    }
    pool->free_count = pool->item_count;
    pool->stats_min_free_count = pool->item_count;
    pool->free_count_init = pool->item_count;
    pool->free_count_init_copy = pool->item_count;
    // The memset left 0 in each entry, which is a valid level id, so they have to be marked as
    // unused.
    for (auto &level : pool->mem_levels) level.level_id = DSM_MEM_LEVEL_UNUSED;
    pool->mem_event_index = -1;

    pool->lock = static_cast<zvrt_mutex *>(sys_malloc(sizeof(zvrt_mutex)));
    if (!pool->lock || zvrt_pimutex_init(pool->lock) != 0)
        ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), err_ptr_word(pool->lock), 0);
    // Set only when items, stack and lock are ready, since dsm_pool_check refuses the pool until
    // then.
    pool->cookie = DSM_POOL_COOKIE;

    // The list spans all pools and no single pool's lock covers it.
    uint32_t saved = zvrt_intlock_save();
    pool->next = g_dsm.pools;
    g_dsm.pools = pool;
    zvrt_intlock_restore(saved);
    return pool->item_count;
}

void dsm_reg_mem_event_level(dsm_pool *pool, int32_t level_id, uint16_t threshold) {
    dsm_pool_check(pool);
    check_level_id(level_id, -1);
    zvrt::MutexGuard lock(pool->lock);
    // A known id gets a new threshold and keeps its callbacks; a new id takes a free entry, and
    // having none left is fatal.
    dsm_mem_level *level = find_level(pool, level_id);
    if (!level) level = find_level(pool, DSM_MEM_LEVEL_UNUSED);
    if (!level) ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), level_id, threshold);
    level->level_id = static_cast<int8_t>(level_id);
    level->threshold = threshold;

    // Used levels form a prefix; keep it sorted by threshold, equal
    // thresholds in registration order.
    int used = 0;
    while (used < DSM_MEM_LEVEL_MAX && pool->mem_levels[used].level_id != DSM_MEM_LEVEL_UNUSED)
        ++used;
    for (int pass = 0; pass + 1 < used; ++pass)
        for (int i = 0; i + 1 < used - pass; ++i)
            if (pool->mem_levels[i].threshold > pool->mem_levels[i + 1].threshold)
                std::swap(pool->mem_levels[i], pool->mem_levels[i + 1]);
    // Entries may have moved and thresholds changed, so the index is worked out afresh; no
    // callback is called for the difference.
    pool->mem_event_index = level_index(pool);
}

void dsm_reg_mem_event_cb(dsm_pool *pool, int32_t level_id, int32_t op, dsm_mem_event_cb cb) {
    dsm_pool_check(pool);
    check_level_id(level_id, op);
    if (op != DSM_MEM_OP_NEW && op != DSM_MEM_OP_FREE)
        ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), level_id, op);
    zvrt::MutexGuard lock(pool->lock);
    dsm_mem_level *level = find_level(pool, level_id);
    // The level must have been registered beforehand; a callback alone cannot create it.
    if (!level) ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), level_id, op);
    if (op == DSM_MEM_OP_NEW)
        level->new_event_cb = cb;
    else
        level->free_event_cb = cb;
}

uint16_t dsm_get_mem_event_level(dsm_pool *pool, int32_t level_id) {
    dsm_pool_check(pool);
    check_level_id(level_id, -1);
    zvrt::MutexGuard lock(pool->lock);
    dsm_mem_level *level = find_level(pool, level_id);
    if (!level) ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), level_id, 0);
    return level->threshold;
}

// Every item has to be back in the pool, as one still in use would point at a pool that has been
// wiped. The block itself stays with the caller.
void dsm_retire_pool(dsm_pool *pool) {
    dsm_pool_check(pool);
    if (pool->free_count != pool->item_count)
        ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool),
                     pool->item_count - pool->free_count, pool->item_count);
    uint32_t saved = zvrt_intlock_save();
    dsm_pool **link = &g_dsm.pools;
    while (*link && *link != pool) link = &(*link)->next;
    const bool listed = *link != nullptr;
    if (listed) *link = pool->next;
    zvrt_intlock_restore(saved);
    // Raised after the restore, so that the failure is not reported with the list still held.
    if (!listed) ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), 0, 0);
    zvrt_mutex_destroy(pool->lock);
    sys_free(pool->lock);
    // This clears the cookie too: later use fails in dsm_pool_check, and dsm_init_pool can set the
    // pool up again.
    std::memset(pool, 0, sizeof *pool);
}

// Returns null when the pool is empty, and callers must expect that; a damaged item or pool is
// fatal. The data area is not cleared for the new user.
dsm_item *dsm_new_buffer(dsm_pool *pool, const char *file, uint32_t line) {
    dsm_pool_check(pool);
    dsm_item *item;
    {
        zvrt::MutexGuard lock(pool->lock);
        if (pool->free_count == 0) {
            // A flood finds the pool empty many times over: one line when an
            // episode starts, with the count of the one before. (Nothing is
            // logged where items come back: the log's own transport frees
            // items, and would feed itself.)
            if (pool->empty_misses++ == 0) {
                ++pool->empty_episodes;
                DSMI_MSG(MSG_LVL_HIGH, "dsm: pool 0x%x (id %u) empty, episode %u (the last one failed %u requests)",
                         err_ptr_word(pool), pool->pool_id, pool->empty_episodes, pool->last_episode_misses);
            }
            return nullptr;
        }
        if (pool->free_count > pool->item_count)
            dsmi::fatal_at(file, line, err_ptr_word(pool), pool->free_count, pool->item_count);
        item = pool->free_stack[--pool->free_count];
        // An item on the stack has no users. A count here means its header was written to while
        // free, or that it is on the stack twice.
        if (item->references != 0) dsmi::fatal_item(item, err_ptr_word(item), item->references, line);
        item->references = 1;
        dsmi::touch(item, file, line);
        if (pool->free_count < pool->stats_min_free_count)
            pool->stats_min_free_count = pool->free_count;
        dsmi::check_guards(item);
        if (pool->mem_event_index >= DSM_MEM_LEVEL_MAX)
            ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), pool->mem_event_index, 0);
        // Steps down through each level whose threshold the free count no longer meets, calling
        // its callback under the pool's lock.
        while (pool->mem_event_index >= 0) {
            dsm_mem_level &cur = pool->mem_levels[pool->mem_event_index];
            if (pool->free_count >= cur.threshold) break;
            --pool->mem_event_index;
            if (cur.new_event_cb) cur.new_event_cb(pool, cur.level_id, DSM_MEM_OP_NEW);
        }
        // Comes after check_guards because it takes the size and data area from the item and its
        // pool; the reference and the caller's position stay.
        reset_fields(item);
    }
    return item;
}

// Frees one item and returns the one after it, which is what lets dsm_free_packet loop. Null is
// accepted and gives null.
dsm_item *dsm_free_buffer(dsm_item *item, const char *file, uint32_t line) {
    if (!item) return nullptr;
    dsmi::check_guards(item);
    if (item->references == 0) dsmi::fatal_item(item, err_ptr_word(item), 0, line);
    // Must be read first: once released, the item is wiped and may already belong to someone else.
    dsm_item *next = item->pkt_ptr;
    if (item->dup_ptr) {
        dsm_item *owner = item->dup_ptr;
        item->dup_ptr = nullptr;
        // The data's owner loses one user, and goes back to its pool here if its own packet was
        // freed earlier.
        release_ref(owner, file, line);
    }
    release_ref(item, file, line);
    return next;
}

uint32_t dsm_item_check(const dsm_item *item) {
    if (!item) ERR_FATAL_IN(dsmi::kSrcDsm, 0, 0, 0);
    dsmi::check_guards(item);
    // Such an item points into another item or outside memory, so there are no bounds of its own
    // to compare with.
    if (item->dup_ptr || item->pool->item_size == 0) return item->size;
    const uint8_t *start = dsmi::data_start(item);
    const uint8_t *end = dsmi::data_end(item);
    // data_ptr may equal the end, as it does once a full item has been pulled empty.
    if (item->data_ptr < start || item->data_ptr > end)
        dsmi::fatal_item(item, err_ptr_word(item), err_ptr_word(item->data_ptr), 2);
    uint32_t room = static_cast<uint32_t>(end - item->data_ptr);
    if (item->used > room) dsmi::fatal_item(item, err_ptr_word(item), item->used, room);
    return room;
}

// Checks each item and also detects a chain that loops: 'slow' moves on at every second item, so
// in a loop the walk comes up behind it. In a chain without a loop it never lies ahead of the
// current item.
void dsm_packet_check(const dsm_item *packet) {
    const dsm_item *slow = packet;
    bool step = false;
    for (const dsm_item *item = packet; item; item = item->pkt_ptr) {
        dsm_item_check(item);
        if (step) slow = slow->pkt_ptr;
        step = !step;
        if (item->pkt_ptr && item->pkt_ptr == slow)
            dsmi::fatal_item(item, err_ptr_word(packet), err_ptr_word(item), 3);
    }
}

void dsm_pool_check(const dsm_pool *pool) {
    // Catches null and pointers just above it before the cookie is read.
    if (reinterpret_cast<uintptr_t>(pool) <= 256)
        ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), 0, 0);
    if (pool->cookie != DSM_POOL_COOKIE)
        ERR_FATAL_IN(dsmi::kSrcPool, err_ptr_word(pool), pool->cookie, 0);
}

void dsm_pool_check_items(dsm_pool *pool) {
    dsm_pool_check(pool);
    // Holding the lock keeps items from being taken or returned during the walk.
    zvrt::MutexGuard lock(pool->lock);
    for (uint32_t i = 0; i < pool->item_count; ++i) {
        const dsm_item *item = slot_item(pool, i);
        // A free item has no contents worth checking, so only its guards are looked at; one in use
        // also has its data bounds checked.
        if (item->references == 0)
            dsmi::check_guards(item);
        else
            dsm_item_check(item);
    }
}

void dsm_check_all_pools(void) {
    for (dsm_pool *pool = g_dsm.pools; pool; pool = pool->next) dsm_pool_check_items(pool);
}

dsm_pool *dsm_pool_first(void) { return g_dsm.pools; }

}  // extern "C"
