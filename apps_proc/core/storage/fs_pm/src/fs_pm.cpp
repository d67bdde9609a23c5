// The page manager: its operations, writes and reads, transactions, the
// log writer and superblock placement, allocation, and start-up.
#include <string.h>

#include "fs_pm_msg.h"
#include "fs_malloc.h"
#include "fs_pm_internal.h"

// Maps logical pages to flash pages: a write goes to a fresh page, is logged, and then changes the
// tables, leaving the old page as garbage. Pages come from two streams, which draw whole blocks
// from one global queue of free blocks. Writes run inside a transaction, whose start recovers if
// needed and collects garbage and whose end commits the log. The log's page writer replaces failed
// blocks and writes a superblock when a log block is full. Normal and read-only starts share the
// same structure but install different operation tables.
fs_pm_free_queue fs_pm_free_queue_state;
fs_pm fs_pm_object;

namespace fs_pm_detail {

namespace {

constexpr uint32_t kLogAttempts = 5;
// A superblock write can fail while a bad log block is being replaced, which starts another
// replacement inside the first. The fifth level is fatal.
constexpr uint32_t kBadLogNesting = 4;
constexpr uint32_t kWriteAttempts = 3;

fs_pm_free_queue &queue() { return fs_pm_free_queue_state; }

void check_aligned(const void *p) {
    if (!fs_page_buffer_ok(p))
        ERR_FATAL_IN(kFile, err_ptr_word(p), 0, 0);
}

}  // namespace

// ---- the free-block queue ---------------------------------------------------------
bool queue_put(fs_pm *, uint32_t block_page) {
    fs_pm_free_queue &q = queue();
    if (q.count < FS_PM_FREE_QUEUE) {
        q.block[q.put] = block_page;
        q.put = uint16_t((q.put + 1) % FS_PM_FREE_QUEUE);
        ++q.count;
    }
    // False means the queue is now full, also when this very block took the last slot. A block
    // turned away stays free in the tables, where a later refill can find it.
    return q.count < FS_PM_FREE_QUEUE;
}

uint32_t queue_take(fs_pm *pm) {
    fs_pm_free_queue &q = queue();
    if (q.count == 0) ERR_FATAL_IN(kFile, 0, 0, 0);
    const uint32_t b = q.block[q.take];
    q.take = uint16_t((q.take + 1) % FS_PM_FREE_QUEUE);
    // Refilled as soon as it runs empty, from the block after b, so that blocks are used in turn
    // around the region.
    if (--q.count == 0) queue_refill(pm, next_block(pm, b));
    return b;
}

void queue_refill(fs_pm *pm, uint32_t from) {
    const uint32_t blocks = (pm->region_end - pm->region_start) >> shift(pm);
    uint32_t b = block_start(pm, from);
    // Visits one block fewer than the region holds, so a scan begun just after the block last
    // taken stops before that block, whose pages still read as free.
    for (uint32_t n = 0; n + 1 < blocks; ++n, b = next_block(pm, b)) {
        if (queue().count >= FS_PM_FREE_QUEUE) return;
        // A stream's block may have a free first page still; queuing it would hand the same block
        // out twice.
        if (int32_t(b) == stream_block(pm, 0) || int32_t(b) == stream_block(pm, 1)) continue;
        // Streams fill a block from its first page, so a free first page stands for a free block.
        if (reverse(pm, b) == FS_PM_FREE) queue_put(pm, b);
    }
}

// ---- allocation ---------------------------------------------------------------------
uint32_t fs_pm_alloc_page(fs_pm *pm, uint32_t s) {
    if (pm->free_pages == 0) ERR_FATAL_IN(kFile, s, 0, 0);
    fs_pm_stream &st = pm->stream[s];
    if (st.ptr < 0) st.ptr = int32_t(queue_take(pm));   // a stream left without a block
    const uint32_t page = uint32_t(st.ptr);
    const uint32_t next = page + 1;
    // The pointer moves on before the page is used. With 64 pages to a block, page 127 is followed
    // by 128, which starts a block, so a new one is taken from the queue instead.
    st.ptr = offset_in(pm, next) == 0 ? int32_t(queue_take(pm)) : int32_t(next);
    const int32_t state = reverse(pm, page);
    // A page that is not free here would be overwritten while in use, so this is fatal.
    if (state != FS_PM_FREE) ERR_FATAL_IN(kFile, page, uint32_t(state), 0);
    pm->ptable.ops->page_allocated(pt(pm), page);
    --pm->free_pages;
    return page;
}

// A write to page failed: it is retired and the stream moves to a fresh
// block. The rest of the page's block is lost to the free count.
void fs_pm_mark_bad_page(fs_pm *pm, uint32_t page, uint32_t s) {
    ++pm->bad_prev_pass;
    // Logged and committed before the tables change, so the retirement is in the log before the
    // page is marked in memory.
    fs_pm_log_append1(&pm->log, FS_PM_LOG_BAD_PAGE, page);
    fs_pm_log_commit(&pm->log);
    set_reverse(pm, page, FS_PM_BAD);
    // A failure further into the block leaves the device mark off, since earlier pages there may
    // hold live data.
    if (offset_in(pm, page) == 0) fs_device_mark_block_bad(pm->dev, page >> shift(pm));
    // The pages after the failed one in its block are given up; when the
    // stream had moved on to a fresh block already, that block stays free
    // for a later refill.
    const uint32_t after = offset_in(pm, page) + 1;
    // With 64 pages to a block, a failure at offset 10 loses 53 pages and one at offset 63 loses
    // none.
    const uint32_t lost = after < ppb(pm) ? ppb(pm) - after : 0;
    pm->free_pages = pm->free_pages > lost ? pm->free_pages - lost : 0;
    pm->stream[s].ptr = int32_t(queue_take(pm));
}

// ---- the log writer and the superblock ----------------------------------------------
uint32_t fs_pm_log_reserve(fs_pm *pm) {
    uint32_t added = 0;
    // Tops up the list of pages the log may write to, so that a page is at hand before it is
    // needed.
    while (fs_pm_log_reserved_count(&pm->log) < FS_PM_LOG_RESERVE) {
        uint32_t page = fs_logr_next_page(&pm->logr);
        // The first page of a block goes to pending_super, and the log gets the page after it.
        if (offset_in(pm, page) == 0) {
            // Every log block begins with a superblock.
            pm->pending_super = int32_t(page);
            page = fs_logr_next_page(&pm->logr);
        }
        fs_pm_log_add_page(&pm->log, page);
        ++added;
    }
    return added;
}

// The order matters: the writer leaves the block first, then its reserved pages and pending
// superblock are dropped, and the new reservation supplies both replacement pages and a place for
// the superblock written last.
void fs_pm_bad_log_block(fs_pm *pm, uint32_t page) {
    if (++pm->bad_log_nesting > kBadLogNesting) ERR_FATAL_IN(kFile, page, 0, 0);
    const uint32_t block = page >> shift(pm);
    fs_logr_mark_bad(&pm->logr, block);
    fs_pm_log_drop_block(&pm->log, shift(pm), block);
    if (pm->pending_super >= 0 && uint32_t(pm->pending_super) >> shift(pm) == block) pm->pending_super = kNone;
    fs_pm_log_reserve(pm);
    // The old log head is kept; this write is there to record the new bad-block bitmap.
    fs_pm_write_super(pm, false);
    --pm->bad_log_nesting;
}

void fs_pm_write_super(fs_pm *pm, bool update_head) {
    if (pm->pending_super < 0) ERR_FATAL_IN(kFile, 0, 0, 0);
    fs_super *s = super(pm);
    if (update_head) {
        // The head is the oldest written log page, or the page to be written next when none is
        // written yet.
        const uint32_t head = fs_pm_log_written_count(&pm->log) != 0 ? fs_pm_log_oldest_page(&pm->log)
                            : fs_pm_log_reserved_count(&pm->log) != 0 ? fs_pm_log_current_page(&pm->log)
                                                                      : FS_SUPER_NONE;
        fs_super_set(s, FS_SUPER_OFF_LOG_HEAD, head);
    }
    // The stream and collector pointers are stored with the superblock, where load_pointers reads
    // them back at the next start.
    fs_super_set(s, FS_SUPER_OFF_STREAM_A, uint32_t(pm->stream[0].ptr));
    fs_super_set(s, FS_SUPER_OFF_STREAM_B, uint32_t(pm->stream[1].ptr));
    fs_super_set(s, FS_SUPER_OFF_GC, pm->gc_ptr);
    pm->ptable.ops->save_pointers(pt(pm));
    const uint32_t at = uint32_t(pm->pending_super);
    if (fs_super_write(s, at) != 0) {
        if (fs_device_mark_block_bad(pm->dev, at >> shift(pm)) != 0) ERR_FATAL_IN(kFile, at, 0, 0);
        // The nested call writes the superblock to another block and finishes the steps below
        // itself, hence the return.
        fs_pm_bad_log_block(pm, at);
        return;
    }
    s->current = int32_t(at);
    const uint32_t head = fs_super_get(s, FS_SUPER_OFF_LOG_HEAD);
    // Runs after the superblock is on flash, because blocks behind the old head may be given up
    // once the new head is stored.
    fs_logr_commit_bad(&pm->logr, at, head);
    pm->pending_super = kNone;
    // A refresh waits for the log to turn over: the head has left the span
    // from the head to the page the log wrote when the refresh began.
    if (pm->refresh_state == 1 && !pm->refresh_log_turned && head != pm->refresh_log_head) {
        const uint32_t h0 = pm->refresh_log_head, p0 = pm->refresh_log_page;
        // The log is a circle, so the span may wrap. From 100 to 140, head 120 is still inside and
        // 150 is outside; from 500 to 80, both 600 and 20 are inside.
        const bool between = h0 <= p0 ? (head > h0 && head < p0) : (head > h0 || head < p0);
        if (!between) pm->refresh_log_turned = 1;
    }
}

void fs_pm_log_page_write(void *context, const uint8_t *data) {
    auto *pm = static_cast<fs_pm *>(context);
    for (uint32_t attempt = 1;; ++attempt) {
        // Read anew on each attempt, because replacing a bad block changes the reserved pages.
        const uint32_t page = fs_pm_log_current_page(&pm->log);
        if (fs_device_write_page(pm->dev, page, data, kTagLog) == 0) {
            // The last page of a block completes it, so the superblock goes to the first page of
            // the next one, with a new log head.
            if (offset_in(pm, page) == ppb(pm) - 1) fs_pm_write_super(pm, true);
            return;
        }
        if (attempt == kLogAttempts) ERR_FATAL_IN(kFile, page, 0, 0);
        fs_pm_bad_log_block(pm, page);
    }
}

uint32_t space_limit_of(const fs_pm *pm) {
    const uint32_t p = pm->region_end - pm->region_start;
    // The limit is 243/256 of the region less five blocks and the reserve. For 65536 pages in
    // blocks of 64, that is 62208 - 320 = 61888 before the reserve is taken off.
    const uint32_t limit = 243 * p / 256 - 5 * ppb(pm) - reserve_of(pm, p);
    if (limit <= p / 2) ERR_FATAL_IN(kFile, limit, p, 0);
    return limit;
}

}  // namespace fs_pm_detail

using namespace fs_pm_detail;

namespace {

// ---- operations ---------------------------------------------------------------------
void fs_pm_write(fs_pm *pm, uint32_t logical, const void *data, uint32_t group) {
    if (!pm->in_transaction) ERR_FATAL_IN(kFile, logical, 0, 0);
    // The logical number must fit in 24 bits, as the log record carries the group in the top 8.
    if (logical >= super(pm)->total_pages || logical > 0xFFFFFF || group >= FS_PM_GROUPS) ERR_FATAL_IN(kFile, logical, group, 0);
    const int32_t old = pm->ptable.ops->get_forward(pt(pm), logical);
    const uint32_t s = stream_of(group);
    uint32_t fresh = fs_pm_alloc_page(pm, s);
    // The data is on flash before the mapping changes, so the old page stays valid until then. A
    // failed page is retired and another taken; the third failure is fatal.
    for (uint32_t attempt = 1; fs_device_write_page(pm->dev, fresh, data, attempt == 1 ? kTagWrite : kTagWriteRetry) != 0;
         ++attempt) {
        if (attempt == kWriteAttempts) ERR_FATAL_IN(kFile, fresh, logical, 0);
        fs_pm_mark_bad_page(pm, fresh, s);
        fresh = fs_pm_alloc_page(pm, s);
    }
    // Logical page 0x1234 in group 2 becomes 0x02001234.
    const uint32_t tagged = logical | group << 24;
    if (old == kNone) fs_pm_log_append2(&pm->log, FS_PM_LOG_NEW_MAP, tagged, fresh);
    else fs_pm_log_append3(&pm->log, FS_PM_LOG_REMAP, tagged, uint32_t(old), fresh);
    pm->ptable.ops->set_forward(pt(pm), logical, int32_t(fresh));
    // The old page becomes garbage after the new mapping is set, so the collector finds no live
    // page marked as garbage.
    if (old != kNone) set_reverse(pm, uint32_t(old), FS_PM_GARBAGE);
    set_reverse(pm, fresh, int32_t(logical), group);
}

int32_t read_page(fs_pm *pm, uint32_t logical, void *buffer, int must_succeed) {
    if (logical >= super(pm)->total_pages) ERR_FATAL_IN(kFile, logical, 0, 0);
    const int32_t phys = pm->ptable.ops->get_forward(pt(pm), logical);
    if (phys == kNone) {
        // A logical page that was not written yet reads like erased flash, and this counts as
        // success.
        memset(buffer, 0xFF, fs_device_page_size(pm->dev));
        return 0;
    }
    return fs_device_read_page(pm->dev, uint32_t(phys), buffer, must_succeed, kTagWrite) == 0 ? 0 : -1;
}

void fs_pm_read(fs_pm *pm, uint32_t logical, void *buffer) { read_page(pm, logical, buffer, 1); }

void fs_pm_set_info(fs_pm *pm, uint32_t index, uint32_t value) {
    fs_super_info_set(super(pm), index, value);
    // Logged as well, since the superblock itself reaches flash only from time to time.
    fs_pm_log_append2(&pm->log, FS_PM_LOG_INFO, index, value);
}

uint32_t fs_pm_get_info(fs_pm *pm, uint32_t index) { return fs_super_info_get(super(pm), index); }

int32_t fs_pm_start_transaction(fs_pm *pm) {
    // Transactions do not nest.
    if (pm->in_transaction) ERR_FATAL_IN(kFile, 0, 0, 0);
    // fs_pm_init leaves recovery to the first transaction after a start.
    if (pm->recovery_pending) recover(pm);
    pm->ptable.gc.moves = 0;
    pm->gc_moves = 0;
    fs_pm_gc_until_free(pm, true);
    // What the collector logged above rides in the transaction's first log
    // page: replay applies the records before the start whether or not the
    // transaction ends, and the collector commits by itself before every
    // erase, so nothing it moved depends on a commit here.
    fs_pm_log_append0(&pm->log, FS_PM_LOG_TXN_START);
    pm->in_transaction = 1;
    return 1;
}

void fs_pm_end_transaction(fs_pm *pm) {
    if (!pm->in_transaction) ERR_FATAL_IN(kFile, 0, 0, 0);
    fs_pm_log_append0(&pm->log, FS_PM_LOG_TXN_END);
    // The end record is committed before the transaction is closed, so on return it has been
    // passed to the log's page writer.
    fs_pm_log_commit(&pm->log);
    pm->in_transaction = 0;
}

uint32_t fs_pm_space_limit(fs_pm *pm) { return space_limit_of(pm); }

void fs_pm_set_liveness_cb(fs_pm *pm, fs_pm_liveness_cb cb, void *context) {
    // Can be set once per start; clear resets it. The same holds for the free-count callback.
    if (pm->liveness != nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    pm->liveness = cb;
    pm->liveness_context = context;
}

void fs_pm_set_free_count_cb(fs_pm *pm, fs_pm_free_count_cb cb, void *context) {
    if (pm->free_count != nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    pm->free_count = cb;
    pm->free_count_context = context;
}

// Fixed answers for operation slots that do no work. The output and the result are separate:
// out_one stores 1 but returns 0.
int32_t one(fs_pm *) { return 1; }
int32_t zero(fs_pm *) { return 0; }
int32_t out_zero(fs_pm *, uint32_t *out) {
    *out = 0;
    return 1;
}
int32_t out_one(fs_pm *, uint32_t *out) {
    *out = 1;
    return 0;
}
int32_t not_supported(fs_pm *) { return FS_PM_NOT_SUPPORTED; }
int32_t out_two(fs_pm *, uint32_t *out1, uint32_t *out2) {
    *out1 = 0;
    *out2 = 0;
    return -6;
}

// The read-only page manager: what would change the flash does nothing.
void ro_write(fs_pm *, uint32_t, const void *, uint32_t) {}
void ro_set_info(fs_pm *, uint32_t, uint32_t) {}
// Returns 1 like the real start, so callers can use the same sequence on a read-only manager.
int32_t ro_start(fs_pm *) { return 1; }
void ro_end(fs_pm *) {}

// The entries are positional and have to follow the field order of fs_pm_ops, here and in the
// read-only table.
constexpr fs_pm_ops kOps = {
    fs_pm_write, fs_pm_read, fs_pm_set_info, fs_pm_get_info, fs_pm_start_transaction, fs_pm_end_transaction, fs_pm_space_limit, fs_pm_set_liveness_cb,
    fs_pm_set_free_count_cb, sweep, refresh, nullptr, nullptr, one, zero, zero, out_zero, out_one,
    not_supported, not_supported, not_supported, out_two, not_supported, not_supported, not_supported,
};

constexpr fs_pm_ops kReadOnlyOps = {
    ro_write, fs_pm_read, ro_set_info, fs_pm_get_info, ro_start, ro_end, fs_pm_space_limit, fs_pm_set_liveness_cb,
    fs_pm_set_free_count_cb, not_supported, not_supported, nullptr, nullptr, one, zero, zero, out_zero, out_one,
    not_supported, not_supported, not_supported, out_two, not_supported, not_supported, not_supported,
};

// Stands in as the log's page writer for a read-only start, so a full log page is dropped instead
// of written.
void no_write(void *, const uint8_t *) {}

// The state both starts share; the page buffers of the log and the
// collector come from the caller or from fs_malloc.
void clear(fs_pm *pm, fs_device_t dev, const fs_pm_ops *ops) {
    // Saved across the memset. Before a start, both pointers must therefore be null or name real
    // page buffers; null makes clear allocate one.
    uint8_t *log_buffer = pm->log.buffer, *gc_buffer = pm->gc_buffer;
    memset(static_cast<void *>(pm), 0, sizeof *pm);
    pm->ops = ops;
    pm->dev = dev;
    pm->log.buffer = log_buffer != nullptr ? log_buffer : static_cast<uint8_t *>(fs_align_malloc(fs_device_page_size(dev)));
    pm->gc_buffer = gc_buffer != nullptr ? gc_buffer : static_cast<uint8_t *>(fs_align_malloc(fs_device_page_size(dev)));
    check_aligned(pm->gc_buffer);
    pm->pending_super = kNone;
    pm->sweep_target = kNone;
    pm->stream[0] = pm->stream[1] = fs_pm_stream{kNone, kNone};
    // The queue lives outside pm, so the memset does not reach it.
    fs_pm_free_queue_state = fs_pm_free_queue{};
}

void take_buffers(fs_pm *pm) {
    const uint32_t page = fs_device_page_size(pm->dev);
    // A reference to the pointer, so that the allocation is stored in the cache array itself.
    for (uint8_t *&c : pm->ptable.cache) c = static_cast<uint8_t *>(fs_align_malloc(page));
    pm->ptable.gc.copy = static_cast<uint8_t *>(fs_align_malloc(page));
    pm->ptable.super.page = static_cast<uint8_t *>(fs_align_malloc(page));
}

void load_pointers(fs_pm *pm) {
    fs_super *s = super(pm);
    // The cast brings a stream saved without a block back as negative, which makes the next
    // allocation take one from the queue.
    pm->stream[0].ptr = pm->stream[0].last = int32_t(fs_super_get(s, FS_SUPER_OFF_STREAM_A));
    pm->stream[1].ptr = pm->stream[1].last = int32_t(fs_super_get(s, FS_SUPER_OFF_STREAM_B));
    pm->gc_ptr = fs_super_get(s, FS_SUPER_OFF_GC);
    pm->gc_last = pm->gc_ptr;
}

void set_region(fs_pm *pm) {
    pm->region_start = 0;
    // The superblock counts blocks: 1000 blocks of 64 pages end the region at page 64000.
    pm->region_end = fs_super_get(super(pm), FS_SUPER_OFF_DATA_BLOCKS) << shift(pm);
}

}  // namespace

extern "C" {

fs_pm *fs_pm_init(fs_pm *pm, fs_device_t dev) {
    clear(pm, dev, &kOps);
    fs_pm_log_init(&pm->log, dev, pm->log.buffer, fs_pm_log_page_write, pm);
    take_buffers(pm);
    int fresh = 0;
    // The table, the region and the log region take their layout from the superblock, so it is
    // opened before them.
    fs_super_open(super(pm), dev, &fresh);
    pm->fresh = uint8_t(fresh);
    fs_ptable_init(pt(pm), dev, &pm->log, &pm->logr, fresh, 0);
    set_region(pm);
    fs_logr_init(&pm->logr, super(pm), fresh);
    // An existing file system gets its saved pointers first, and replay then brings them and the
    // tables up to date from the log.
    if (!fresh) {
        load_pointers(pm);
        replay(pm);
        pm->recovery_pending = 1;
        return pm;
    }
    pm->gc_ptr = pm->gc_last = 0;
    fs_pm_compute_reserves(pm);
    fs_pm_gc_until_free(pm, true);
    fs_pm_log_commit(&pm->log);
    // Until the log has entered its second block, so that a superblock is
    // on flash before the first transaction.
    const uint32_t first = fs_pm_log_current_page(&pm->log) >> shift(pm);
    // Committing moves the log forward. Filling its first block makes fs_pm_log_page_write store
    // the pending superblock, and the loop ends once the current page lies in another block.
    do {
        fs_pm_gc_until_free(pm, false);
        fs_pm_log_append1(&pm->log, FS_PM_LOG_LOG_DONE, fs_pm_log_current_page(&pm->log));
        fs_pm_log_commit(&pm->log);
    } while (fs_pm_log_current_page(&pm->log) >> shift(pm) == first);
    return pm;
}

fs_pm *fs_pm_init_read_only(fs_pm *pm, fs_device_t dev) {
    clear(pm, dev, &kReadOnlyOps);
    fs_pm_log_init(&pm->log, dev, pm->log.buffer, no_write, pm);
    take_buffers(pm);
    // Without a usable superblock the result is null, and nothing is formatted.
    if (fs_super_open_read_only(super(pm), dev, nullptr) != 0) return nullptr;
    fs_ptable_init(pt(pm), dev, &pm->log, &pm->logr, 0, 1);
    set_region(pm);
    fs_logr_init(&pm->logr, super(pm), 0);
    load_pointers(pm);
    replay(pm);
    // Counted here because ro_start does no recovery later.
    count_free(pm);
    fs_pm_compute_reserves(pm);
    return pm;
}

int32_t fs_pm_read_data(fs_pm *pm, uint32_t logical, void *buffer) {
    // Unlike fs_pm_read, a failed read is returned to the caller as -1. A logical page out of
    // range is still fatal.
    const int32_t r = read_page(pm, logical, buffer, 0);
    if (r != 0) MSG_LOG(MSG_LVL_ERROR, "fs_pm: logical page %d cannot be read", logical);
    return r;
}

}  // extern "C"
