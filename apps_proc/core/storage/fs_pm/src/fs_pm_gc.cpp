// The page-table collector: allocation, collection, erasing and bad blocks
// in the page-table region.
#include "err.h"
#include "fs_pm_msg.h"
#include "fs_pm_ptable.h"

namespace {

constexpr const char *kFile = "fs_pm_gc";
constexpr int kUrgent = 80;
// Above this many moves, fs_ptable_gc_urgency changes to its lower threshold.
constexpr uint32_t kMovesCalm = 4;
constexpr uint32_t kStatsTag = 6;
constexpr uint32_t kEraseTag = 7;

uint32_t ppb(const fs_ptable_gc *gc) { return 1u << gc->super->block_shift; }
// The mask clears the page bits within a block: with 64-page blocks, page 130 starts at 128 and
// has offset 2.
uint32_t block_start(const fs_ptable_gc *gc, uint32_t page) { return page & gc->super->block_mask; }
uint32_t offset_in(const fs_ptable_gc *gc, uint32_t page) { return page & ~gc->super->block_mask; }
bool in_region(const fs_ptable_gc *gc, uint32_t page) { return page >= gc->region_start && page < gc->region_end; }

uint32_t wrap_page(const fs_ptable_gc *gc, uint32_t page) { return page >= gc->region_end ? gc->region_start : page; }
// In a region from 128 up to 256 with 64-page blocks, page 200 leads to 192 + 64 = 256, which
// wraps to 128.
uint32_t next_block(const fs_ptable_gc *gc, uint32_t page) { return wrap_page(gc, block_start(gc, page) + ppb(gc)); }

int32_t reverse(fs_ptable_gc *gc, uint32_t page) { return gc->ptable->ops->get_reverse(gc->ptable, page, nullptr); }
void set_reverse(fs_ptable_gc *gc, uint32_t page, int32_t value) { gc->ptable->ops->set_reverse(gc->ptable, page, value, 0); }

// bad_known holds the highest count seen until a new pass replaces it, so urgency reacts at once
// to a newly found bad block. With check false, the limit is not enforced at this call.
void count_bad(fs_ptable_gc *gc, bool check) {
    ++gc->bad_this_pass;
    if (gc->bad_this_pass > gc->bad_known) gc->bad_known = gc->bad_this_pass;
    if (check && gc->bad_this_pass > gc->bad_allowed) ERR_FATAL_IN(kFile, gc->bad_this_pass, gc->bad_allowed, 0);
}

// Moves gc_ptr to the next block; a running sweep ends when it is back at
// its start.
void advance_block(fs_ptable_gc *gc) {
    // State 0 makes the next block be judged afresh. The flag is only raised here;
    // fs_ptable_gc_sweep_step ends the sweep.
    gc->gc_ptr = next_block(gc, gc->gc_ptr);
    gc->state = 0;
    if (gc->sweep_active && gc->gc_ptr == gc->sweep_start) gc->sweep_done = 1;
}

// Serves both a bad page met during the walk and a failed erase. The mark goes on the first page
// because fs_ptable_gc_step judges a block by that page and then skips it.
void retire_block(fs_ptable_gc *gc, uint32_t start) {
    const uint32_t block = start >> gc->super->block_shift;
    fs_device_mark_block_bad(gc->dev, block);
    fs_pm_log_append1(gc->log, FS_PM_LOG_BAD_BLOCK, block);
    fs_pm_log_commit(gc->log);
    set_reverse(gc, start, FS_PM_BAD);
}

bool has_reclaimable(fs_ptable_gc *gc, uint32_t start) {
    for (uint32_t p = start; p < start + ppb(gc); ++p) {
        const int32_t r = reverse(gc, p);
        if (r == FS_PM_GARBAGE || r == -9 || r == -8) return true;
    }
    return false;
}

}  // namespace

extern "C" {

void fs_ptable_gc_init(fs_ptable_gc *gc, int fresh) {
    const uint32_t blocks = (gc->region_end - gc->region_start) >> gc->super->block_shift;
    // Four percent of the blocks may be bad, but at least three: 200 blocks allow 8, while 50
    // blocks would give 2 and so allow 3.
    const uint32_t allowed = blocks * 4 / 100;
    gc->bad_allowed = uint16_t(allowed > 3 ? allowed : 3);
    // Otherwise the pointers and counters keep the values they already have. A sweep is not
    // carried over in either case.
    if (fresh) {
        gc->alloc_ptr = gc->gc_ptr = gc->gc_last = gc->region_start;
        gc->free_pages = 0;
        gc->moves = 0;
        gc->bad_known = gc->bad_this_pass = 0;
        gc->state = 0;
    }
    gc->sweep_active = 0;
    gc->sweep_start = 0;
    gc->sweep_done = 0;
}

// Example with 64-page blocks, 20 blocks and 2 known bad: half the usable space is (1280 - 128) /
// 2 = 576, capped at 256, so fewer than 259 free pages is urgent. After more than four moves the
// limit falls to 128 pages or fewer.
int fs_ptable_gc_urgency(fs_ptable_gc *gc) {
    const uint32_t b = ppb(gc), s = gc->region_end - gc->region_start;
    if (gc->moves > kMovesCalm) return gc->free_pages <= 2 * b ? kUrgent : 0;
    // More than half the blocks being bad is fatal.
    if (s / (2 * b) < gc->bad_this_pass) ERR_FATAL_IN(kFile, gc->bad_this_pass, s, 0);
    // The comparison guards the unsigned subtraction; if bad blocks fill the region, usable is 0.
    const uint32_t usable = s > b * gc->bad_known ? (s - b * gc->bad_known) / 2 : 0;
    const uint32_t want = (usable < 4 * b ? usable : 4 * b) + 3;
    return gc->free_pages < want ? kUrgent : 0;
}

// Urgency is judged again after each step, so collection goes no further than the current
// threshold asks.
void fs_ptable_gc_until_calm(fs_ptable_gc *gc) {
    while (fs_ptable_gc_urgency(gc) == kUrgent) fs_ptable_gc_step(gc);
}

// Needs free_pages above 0, so callers collect beforehand. The page is taken off the count here,
// which fs_ptable_gc_bad_page relies on.
uint32_t fs_ptable_gc_alloc(fs_ptable_gc *gc) {
    if (gc->free_pages == 0) ERR_FATAL_IN(kFile, gc->alloc_ptr, 0, 0);
    const uint32_t from = block_start(gc, gc->alloc_ptr);
    // Pages are handed out upwards within a block, so when the pointer's page is not free the
    // search goes to the next block's start. Coming back to the starting block means that the
    // count and the map disagree, which is fatal.
    while (reverse(gc, gc->alloc_ptr) != FS_PM_FREE) {
        gc->alloc_ptr = next_block(gc, gc->alloc_ptr);
        if (gc->alloc_ptr == from) ERR_FATAL_IN(kFile, from, 0, 0);
    }
    const uint32_t page = gc->alloc_ptr;
    gc->ptable->ops->page_allocated(gc->ptable, page);
    gc->alloc_ptr = wrap_page(gc, page + 1);
    --gc->free_pages;
    return page;
}

// Gives up a page whose write failed, together with the rest of its block. The page must come from
// fs_ptable_gc_alloc, which has already taken it off free_pages.
void fs_ptable_gc_bad_page(fs_ptable_gc *gc, uint32_t page) {
    fs_pm_log_append1(gc->log, FS_PM_LOG_BAD_PAGE, page);
    fs_pm_log_commit(gc->log);
    set_reverse(gc, page, FS_PM_BAD);
    // If the first page fails, the block holds no data and can be marked at once. Otherwise
    // earlier pages may still be in use, so the device mark waits until the collector retires the
    // block.
    if (offset_in(gc, page) == 0) fs_device_mark_block_bad(gc->dev, page >> gc->super->block_shift);
    ++gc->bad_known;
    // For offset 10 in a 64-page block, the 53 pages after it are lost; the failed page itself is
    // not counted twice.
    const uint32_t lost = ppb(gc) - offset_in(gc, page) - 1;
    if (gc->free_pages < lost) ERR_FATAL_IN(kFile, gc->free_pages, lost, 0);
    gc->free_pages -= lost;
    gc->alloc_ptr = next_block(gc, page);
}

// Ends after one page move, one erase or one retired block, or after a circle without work. gc_ptr
// and state hold the position between calls: 0 chooses a block, 1 walks its pages, 2 erases it.
void fs_ptable_gc_step(fs_ptable_gc *gc) {
    const uint32_t start = gc->gc_ptr;
    bool wrapped = false;
    for (;;) {
        if (gc->state == 0) {
            // The flag lets the first visit to the starting block through, so the circle ends on
            // the second.
            if (wrapped && gc->gc_ptr == start) return;   // a full circle with nothing to do
            wrapped = true;
            // The pointer has wrapped, so the finished pass's count becomes the known number of
            // bad blocks and counting starts again.
            if (gc->gc_ptr < gc->gc_last) {
                gc->bad_known = gc->bad_this_pass;
                gc->bad_this_pass = 0;
            }
            gc->gc_last = gc->gc_ptr;
            const int32_t first = reverse(gc, gc->gc_ptr);
            if (first == FS_PM_BAD) {
                count_bad(gc, true);
                advance_block(gc);
            } else if (first == FS_PM_UNKNOWN) {
                // A block of unknown contents is either recorded as bad or sent straight to the
                // erase, with no pages to copy.
                if (fs_device_bad_block_check(gc->dev, gc->gc_ptr >> gc->super->block_shift) == FS_DEVICE_BAD_BLOCK) {
                    set_reverse(gc, gc->gc_ptr, FS_PM_BAD);
                    count_bad(gc, false);
                    advance_block(gc);
                } else {
                    gc->state = 2;
                }
            } else if (first != FS_PM_FREE && (gc->sweep_active || has_reclaimable(gc, gc->gc_ptr))) {
                gc->state = 1;
            } else {
                advance_block(gc);
            }
            continue;
        }
        if (gc->state == 1) {
            const uint32_t page = gc->gc_ptr;
            const int32_t r = reverse(gc, page);
            if (r == FS_PM_BAD) {
                retire_block(gc, block_start(gc, page));
                advance_block(gc);
                count_bad(gc, true);
                return;
            }
            bool moved = false;
            if (r != FS_PM_GARBAGE) {
                // What is neither bad nor garbage must carry the page-table id bit, because the
                // entry is used as the id in the move below.
                if ((uint32_t(r) & FS_PTABLE_ID_BIT) == 0) ERR_FATAL_IN(kFile, page, uint32_t(r), 0);
                uint32_t fresh = fs_ptable_gc_alloc(gc);
                fs_device_read_page(gc->dev, page, gc->copy, 1, kStatsTag);
                // After a failed write the next target lies in another block, since
                // fs_ptable_gc_bad_page gives up the rest of this one. The source stays mapped
                // until a write succeeds.
                while (fs_device_write_page(gc->dev, fresh, gc->copy, kStatsTag) != 0) {
                    fs_ptable_gc_bad_page(gc, fresh);
                    fresh = fs_ptable_gc_alloc(gc);
                }
                ++gc->moves;
                fs_ptable_move(gc->ptable, uint32_t(r), int32_t(page), fresh);
                // A cached copy of the page is now the copy at its new place.
                for (uint32_t s = 0; s < FS_PTABLE_CACHE_PAGES; ++s) {
                    int32_t &held = gc->ptable->cache_page[s];
                    // A slot that names the new page refers to what lay there before, so it is
                    // emptied.
                    if (held == int32_t(fresh)) held = -1;
                    else if (held == int32_t(page)) held = int32_t(fresh);
                }
                moved = true;
            }
            gc->gc_ptr = page + 1;
            // After the block's last page, the pointer goes back to its start because state 2
            // takes the block number from it. If that page was moved, the erase waits for the next
            // call.
            if (offset_in(gc, gc->gc_ptr) == 0) {
                gc->gc_ptr = block_start(gc, page);
                gc->state = 2;
            }
            if (moved) return;
            continue;
        }
        // State 2: the records of the moved pages reach flash before their
        // old copies go.
        const uint32_t block = gc->gc_ptr >> gc->super->block_shift;
        fs_pm_log_commit(gc->log);
        if (fs_device_erase_block(gc->dev, block, kEraseTag) == 0) {
            fs_pm_log_append1(gc->log, FS_PM_LOG_ERASE, block);
            // Only a successful erase adds free pages.
            gc->free_pages += gc->ptable->ops->block_erased(gc->ptable, block);
        } else {
            retire_block(gc, gc->gc_ptr);
            ++gc->bad_this_pass;
        }
        advance_block(gc);
        return;
    }
}

// Repeats the effect of one log record on the map and pointers without writing new records.
// free_pages is not kept up here; fs_ptable_gc_recover computes it afterwards.
void fs_ptable_gc_replay(fs_ptable_gc *gc, uint32_t code, const uint32_t *a) {
    switch (code) {
    // Erase and bad-block records carry a block number, garbage and bad-page records a page
    // number, hence the shifts. The collector had left an erased block, so gc_ptr goes to the one
    // after it.
    case FS_PM_LOG_ERASE: {
        gc->ptable->ops->block_erased(gc->ptable, a[0]);
        const uint32_t start = a[0] << gc->super->block_shift;
        if (in_region(gc, start)) gc->gc_ptr = next_block(gc, start);
        break;
    }
    case FS_PM_LOG_GARBAGE:
        if (in_region(gc, a[0])) {
            set_reverse(gc, a[0], FS_PM_GARBAGE);
            // A garbage record shows that the page was used up, so allocation resumes behind it.
            gc->alloc_ptr = wrap_page(gc, a[0] + 1);
        }
        break;
    case FS_PM_LOG_BAD_BLOCK:
        if (in_region(gc, a[0] << gc->super->block_shift)) set_reverse(gc, a[0] << gc->super->block_shift, FS_PM_BAD);
        break;
    case FS_PM_LOG_BAD_PAGE:
        if (in_region(gc, a[0])) set_reverse(gc, a[0], FS_PM_BAD);
        break;
    case FS_PM_LOG_PTABLE_MOVE:
        if (!in_region(gc, a[2])) {
            MSG_LOG(MSG_LVL_ERROR, "page-table move to %d outside the region", a[2]);
            break;
        }
        // The arguments are the id, the old page and the new page, as in fs_ptable_gc_step.
        fs_ptable_move(gc->ptable, a[0], int32_t(a[1]), a[2]);
        gc->alloc_ptr = wrap_page(gc, a[2] + 1);
        break;
    // These records change nothing here but are listed so that an unknown code is fatal rather
    // than ignored.
    case FS_PM_LOG_TXN_START:
    case FS_PM_LOG_TXN_END:
    case FS_PM_LOG_LOG_DONE:
    case FS_PM_LOG_NEW_MAP:
    case FS_PM_LOG_INFO:
    case FS_PM_LOG_PTABLE_FLUSH:
    case FS_PM_LOG_UNMAP:
    case FS_PM_LOG_REMAP:
    case FS_PM_LOG_GC_MOVE:
    case FS_PM_LOG_END_OLD:
    case FS_PM_LOG_LOG_ALLOC: break;
    default: ERR_FATAL_IN(kFile, code, 0, 0);
    }
}

// Runs after replay, when alloc_ptr stands behind the last recorded page. It passes over pages
// that were written without a record, then rebuilds state and free_pages.
void fs_ptable_gc_recover(fs_ptable_gc *gc) {
    // Pages written after the last record: garbage.
    while (fs_device_is_erased(gc->dev, gc->alloc_ptr) != 1) {
        // A block that is not free was not being filled from here, so its pages must not be turned
        // into garbage; the pointer goes on to the next free block.
        if (offset_in(gc, gc->alloc_ptr) == 0 && reverse(gc, gc->alloc_ptr) != FS_PM_FREE) {
            const uint32_t from = gc->alloc_ptr;
            do {
                gc->alloc_ptr = next_block(gc, gc->alloc_ptr);
                if (gc->alloc_ptr == from) ERR_FATAL_IN(kFile, from, 0, 0);
            } while (reverse(gc, gc->alloc_ptr) != FS_PM_FREE);
            continue;
        }
        set_reverse(gc, gc->alloc_ptr, FS_PM_GARBAGE);
        // With this record, a later replay moves alloc_ptr past the page too.
        fs_pm_log_append1(gc->log, FS_PM_LOG_GARBAGE, gc->alloc_ptr);
        gc->alloc_ptr = wrap_page(gc, gc->alloc_ptr + 1);
    }
    // A pointer inside a block means that a walk was cut short, and it goes on from there. At a
    // block's start the block is chosen anew.
    gc->state = offset_in(gc, gc->gc_ptr) != 0 ? 1 : 0;
    set_reverse(gc, gc->alloc_ptr, FS_PM_FREE);
    // Free: from the allocation pointer to the collector's block.
    const auto free_at = [gc](uint32_t p) { return reverse(gc, p) == FS_PM_FREE ? ppb(gc) - offset_in(gc, p) : 0; };
    gc->free_pages = free_at(gc->alloc_ptr);
    const uint32_t own = block_start(gc, gc->alloc_ptr), stop = block_start(gc, gc->gc_ptr);
    if (own != stop)
        for (uint32_t p = next_block(gc, own); p != stop && p != own; p = next_block(gc, p)) gc->free_pages += free_at(p);
}

// The first call only sets the starting block; each later one does a step. It returns 1 while the
// sweep goes on and 0 once the collector is back at that block.
int fs_ptable_gc_sweep_step(fs_ptable_gc *gc) {
    if (!gc->sweep_active) {
        gc->sweep_done = 0;
        gc->sweep_start = block_start(gc, gc->gc_ptr);
        gc->sweep_active = 1;
        return 1;
    }
    if (gc->sweep_active != 1) {
        MSG_LOG(MSG_LVL_ERROR, "page-table sweep in state %d", gc->sweep_active);
        return 0;
    }
    fs_ptable_gc_step(gc);
    if (gc->sweep_done) {
        gc->sweep_active = 0;
        return 0;
    }
    return 1;
}

}  // extern "C"
