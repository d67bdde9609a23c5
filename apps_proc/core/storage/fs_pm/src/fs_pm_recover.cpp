// The page manager after a start on an existing file system: the log's
// replay and the deferred recovery of what a reset left half done.
#include <bitset>

#include "fs_malloc.h"
#include "fs_pm_internal.h"

namespace fs_pm_detail {

namespace {

constexpr uint32_t kCheckedPages = 5;     // pages of a free block checked for writes
constexpr uint32_t kLogRegionPages = 32u << 7;   // at most 32 blocks of at most 128 pages

// Log pages whose transaction never ended (by their page in the region).
std::bitset<kLogRegionPages> g_unended;

struct Replay {
    fs_pm *pm;
    int32_t open_start;    // the page of a transaction's start not yet ended, or -1
    bool holding;          // replaying a transaction that never ended
};

uint32_t region_index(const fs_pm *pm, uint32_t page) {
    return (page - (pm->logr.first << shift(pm))) % kLogRegionPages;
}

// A stream moves past page p.
void advance_past(fs_pm *pm, uint32_t s, uint32_t p) {
    pm->stream[s].last = int32_t(p);
    pm->stream[s].ptr = offset_in(pm, p + 1) == 0 ? kNone : int32_t(p + 1);
}

void fs_pm_replay_record(fs_pm *pm, uint32_t code, const uint32_t *a) {
    switch (code) {
    case FS_PM_LOG_ERASE:
        if (in_region(pm, a[0] << shift(pm))) pm->gc_ptr = next_block(pm, a[0] << shift(pm));
        break;
    case FS_PM_LOG_GARBAGE:
        if (!in_region(pm, a[0])) break;
        set_reverse(pm, a[0], FS_PM_GARBAGE);
        if (pm->stream[1].ptr == int32_t(a[0])) advance_past(pm, 1, a[0]);
        else if (pm->stream[0].ptr == int32_t(a[0])) advance_past(pm, 0, a[0]);
        break;
    case FS_PM_LOG_BAD_BLOCK:
        if (in_region(pm, a[0] << shift(pm))) set_reverse(pm, a[0] << shift(pm), FS_PM_BAD);
        break;
    case FS_PM_LOG_BAD_PAGE:
        if (in_region(pm, a[0])) set_reverse(pm, a[0], FS_PM_BAD);
        break;
    case FS_PM_LOG_LOG_ALLOC: advance_past(pm, 0, a[0]); break;
    case FS_PM_LOG_NEW_MAP:
    case FS_PM_LOG_REMAP:
    case FS_PM_LOG_GC_MOVE: {
        const uint32_t fresh = code == FS_PM_LOG_NEW_MAP ? a[1] : a[2];
        if (!in_region(pm, fresh)) ERR_FATAL_IN(kFile, code, fresh, 0);
        advance_past(pm, stream_of(a[0] >> 24), fresh);
        break;
    }
    case FS_PM_LOG_TXN_START:
    case FS_PM_LOG_TXN_END:
    case FS_PM_LOG_LOG_DONE:
    case FS_PM_LOG_INFO:
    case FS_PM_LOG_PTABLE_FLUSH:
    case FS_PM_LOG_UNMAP:
    case FS_PM_LOG_PTABLE_MOVE: break;
    default: ERR_FATAL_IN(kFile, code, 0, 0);
    }
}

// The mapping records of a transaction apply only once its end is in the
// log: a reset inside one leaves it whole or not at all, however many log
// pages it had filled. Erases and bad pages and blocks always apply.
bool held_back(uint32_t code) {
    return code == FS_PM_LOG_NEW_MAP || code == FS_PM_LOG_REMAP || code == FS_PM_LOG_GC_MOVE ||
           code == FS_PM_LOG_UNMAP || code == FS_PM_LOG_INFO;
}

// First pass: which transactions end.
void scan(void *context, uint32_t page, uint32_t code, const uint32_t *) {
    auto *r = static_cast<Replay *>(context);
    if (code == FS_PM_LOG_TXN_START) {
        if (r->open_start >= 0) g_unended.set(region_index(r->pm, uint32_t(r->open_start)));
        r->open_start = int32_t(page);
    } else if (code == FS_PM_LOG_TXN_END) {
        r->open_start = kNone;
    }
}

// Second pass: the records, into the page table and the page manager.
void apply(void *context, uint32_t page, uint32_t code, const uint32_t *args) {
    auto *r = static_cast<Replay *>(context);
    fs_pm *pm = r->pm;
    if (code == FS_PM_LOG_TXN_START) r->holding = g_unended.test(region_index(pm, page));
    else if (code == FS_PM_LOG_TXN_END) r->holding = false;
    if (r->holding && held_back(code)) return;
    pm->ptable.replay_page = page;
    fs_ptable_replay(pt(pm), code, args);
    fs_pm_replay_record(pm, code, args);
    pm->ptable.replay_page = 0;
}

// The block holding p's stream pointer, or the block of its last page.
int32_t stream_area(const fs_pm *pm, uint32_t s) {
    const int32_t p = pm->stream[s].ptr >= 0 ? pm->stream[s].ptr : pm->stream[s].last;
    return p < 0 || !in_region(pm, uint32_t(p)) ? kNone : int32_t(block_start(pm, uint32_t(p)));
}

uint32_t prev_block(const fs_pm *pm, uint32_t start) {
    return start == pm->region_start ? pm->region_end - ppb(pm) : start - ppb(pm);
}

// Where the blocks written lately begin: back from the collector until
// both streams' blocks are behind.
uint32_t recent_start(const fs_pm *pm) {
    const int32_t a = stream_area(pm, 0), b = stream_area(pm, 1);
    uint32_t at = block_start(pm, pm->gc_ptr);
    if (a < 0 && b < 0) return next_block(pm, at);
    bool seen_a = a < 0, seen_b = b < 0;
    const uint32_t blocks = (pm->region_end - pm->region_start) >> shift(pm);
    for (uint32_t n = 0; n < blocks; ++n, at = prev_block(pm, at)) {
        seen_a |= int32_t(at) == a;
        seen_b |= int32_t(at) == b;
        if (seen_a && seen_b) return at;
    }
    return next_block(pm, block_start(pm, pm->gc_ptr));
}

bool first_pages_erased(fs_pm *pm, uint32_t start) {
    for (uint32_t p = start; p < start + kCheckedPages && p < start + ppb(pm); ++p)
        if (fs_device_is_erased(pm->dev, p) != 1) return false;
    return true;
}

void garbage(fs_pm *pm, uint32_t page) {
    set_reverse(pm, page, FS_PM_GARBAGE);
    fs_pm_log_append1(&pm->log, FS_PM_LOG_GARBAGE, page);
}

// A stream's pointer must point at an erased page the page table calls
// free; what lies behind it in its block was handed out.
void validate_stream(fs_pm *pm, uint32_t s) {
    fs_pm_stream &st = pm->stream[s];
    if (st.ptr < 0) {
        if (fs_pm_free_queue_state.count == 0) return;
        st.ptr = int32_t(queue_take(pm));
    }
    // A block given to the stream whose first page still says free while
    // the pointer is past it: its records never reached the log, and the
    // block must not pass for a free one.
    const uint32_t start = block_start(pm, uint32_t(st.ptr));
    if (uint32_t(st.ptr) != start && reverse(pm, start) == FS_PM_FREE)
        for (uint32_t p = start; p < uint32_t(st.ptr); ++p) garbage(pm, p);
    for (;;) {
        const uint32_t at = uint32_t(st.ptr);
        // A write failed here: as when it happened, the stream leaves the
        // block and the failed page is never written again.
        if (reverse(pm, at) == FS_PM_BAD) {
            st.ptr = int32_t(queue_take(pm));
            continue;
        }
        if (fs_device_is_erased(pm->dev, at) == 1) break;
        garbage(pm, at);
        st.ptr = offset_in(pm, at + 1) == 0 ? int32_t(queue_take(pm)) : int32_t(at + 1);
    }
    set_reverse(pm, uint32_t(st.ptr), FS_PM_FREE);
}

}  // namespace

void replay(fs_pm *pm) {
    g_unended.reset();
    Replay r{pm, kNone, false};
    pm->log.read_sequence = FS_PM_LOG_NO_SEQUENCE;
    fs_logr_replay(&pm->logr, &pm->log, scan, &r, 0);
    if (r.open_start >= 0) g_unended.set(region_index(pm, uint32_t(r.open_start)));
    pm->log.read_sequence = FS_PM_LOG_NO_SEQUENCE;
    fs_logr_replay(&pm->logr, &pm->log, apply, &r, 1);
}

void count_free(fs_pm *pm) {
    pm->free_pages = 0;
    for (uint32_t b = pm->region_start; b < pm->region_end; b += ppb(pm)) {
        if (int32_t(b) == stream_block(pm, 0) || int32_t(b) == stream_block(pm, 1)) continue;
        if (reverse(pm, b) == FS_PM_FREE) pm->free_pages += ppb(pm);
    }
    for (const fs_pm_stream &st : pm->stream)
        if (st.ptr >= 0) pm->free_pages += ppb(pm) - offset_in(pm, uint32_t(st.ptr));
}

void recover(fs_pm *pm) {
    // 1. A cut between a log block's last page and its superblock.
    fs_pm_log_reserve(pm);
    if (fs_pm_log_written_count(&pm->log) != 0 && pm->pending_super >= 0) {
        const uint32_t current = fs_pm_log_current_page(&pm->log);
        if (offset_in(pm, current) == 1 && block_start(pm, current) == uint32_t(pm->pending_super)) fs_pm_write_super(pm, true);
    }
    // 2. The stream B of an older layout is dropped.
    if (fs_upgrade_test(FS_UPGRADE_STEP_3)) {
        pm->stream[1].ptr = kNone;
        fs_upgrade_clear(FS_UPGRADE_STEP_3);
    }
    // 3. Blocks said free but written after their erase was logged.
    const uint32_t start = recent_start(pm), stop = block_start(pm, pm->gc_ptr);
    for (uint32_t b = start;; b = next_block(pm, b)) {
        if (reverse(pm, b) == FS_PM_FREE && !first_pages_erased(pm, b) &&
            fs_device_erase_block(pm->dev, b >> shift(pm), kTagDataErase) != 0) {
            fs_device_mark_block_bad(pm->dev, b >> shift(pm));
            fs_pm_log_append1(&pm->log, FS_PM_LOG_BAD_BLOCK, b >> shift(pm));
            set_reverse(pm, b, FS_PM_BAD);
        }
        if (b == stop) break;
    }
    fs_pm_free_queue_state = fs_pm_free_queue{};
    queue_refill(pm, start);
    // 4. The streams' pointers.
    validate_stream(pm, 0);
    validate_stream(pm, 1);
    // 5. A block half moved is moved on.
    pm->gc_state = offset_in(pm, pm->gc_ptr) != 0 ? 1 : 0;
    // 6. The free count and the page table after it all.
    count_free(pm);
    pm->ptable.ops->after_recovery(pt(pm));
    fs_pm_compute_reserves(pm);
    fs_pm_log_commit(&pm->log);
    pm->recovery_pending = 0;
}

}  // namespace fs_pm_detail
