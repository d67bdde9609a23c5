// The page manager's collector over the data region: reserves, urgency,
// steps, the collection loop, sweeps and refreshes.
#include "fs_pm_msg.h"
#include "fs_pm_internal.h"

namespace fs_pm_detail {

namespace {

// After this many page moves, fs_pm_gc_urgency judges by the lower reserve instead of the higher
// one.
constexpr uint32_t kCalmMoves = 19;

// Counts one bad block in the current pass of the collector. The count restarts when fs_pm_gc_step
// begins a new pass, so one lasting bad block is not added up over several passes. Exceeding
// bad_allowed is fatal because the reserve was sized for no more than that.
void count_bad_block(fs_pm *pm) {
    if (++pm->bad_this_pass > pm->bad_allowed) ERR_FATAL_IN(kFile, pm->bad_this_pass, pm->bad_allowed, 0);
}

// A stream's block is still being filled, so the collector must not take it.
bool holds_stream(const fs_pm *pm, uint32_t block_page) {
    return int32_t(block_page) == stream_block(pm, 0) || int32_t(block_page) == stream_block(pm, 1);
}

// Without a liveness callback, each mapped page counts as needed and is moved rather than
// unmapped.
bool live(fs_pm *pm, uint32_t logical) {
    return pm->liveness == nullptr || pm->liveness(pm->liveness_context, logical) != 0;
}

// Moves gc_ptr to the next block; a sweep or refresh notes when it is back.
void advance_block(fs_pm *pm) {
    // The state goes back to 0 with the pointer, so the new block is judged afresh. sweep_target
    // becoming kNone is the signal that sweep() picks up on its next call.
    pm->gc_ptr = next_block(pm, pm->gc_ptr);
    pm->gc_state = 0;
    if (pm->sweep_active && int32_t(pm->gc_ptr) == pm->sweep_target) pm->sweep_target = kNone;
    if (pm->refresh_state == 1 && pm->gc_ptr == pm->refresh_start) pm->refresh_wrapped = 1;
}

// Pages of a block that a collection would win back.
uint32_t reclaimable(fs_pm *pm, uint32_t start) {
    // A bad page ends the count but adds one, so a block with a bad page never yields 0. That
    // makes fs_pm_gc_step walk the block, reach the bad page and retire it. Free pages count too:
    // in a partly written block they can be used again only after an erase.
    uint32_t n = 0;
    for (uint32_t p = start; p < start + ppb(pm); ++p) {
        const int32_t r = reverse(pm, p);
        if (r == FS_PM_BAD) return n + 1;
        if (r == FS_PM_FREE || r == FS_PM_GARBAGE || r == FS_PM_UNKNOWN || (r >= -9 && r <= -7)) ++n;
        else if (r >= 0 && !live(pm, uint32_t(r))) ++n;
    }
    return n;
}

// The block at start is retired: a bad page was found in it.
void retire_block(fs_pm *pm, uint32_t start) {
    const uint32_t block = start >> shift(pm);
    // Marking the first page is enough to take the whole block out of use, because fs_pm_gc_step
    // looks at the first page to decide about a block. The record is committed before the erase,
    // so the log knows of the retirement by the time the block's contents go.
    set_reverse(pm, start, FS_PM_BAD);
    fs_pm_log_append1(&pm->log, FS_PM_LOG_BAD_BLOCK, block);
    fs_pm_log_commit(&pm->log);
    fs_device_erase_block(pm->dev, block, kTagDataErase);
    fs_device_mark_block_bad(pm->dev, block);
}

// Moves the live page at page (logical, group) to its stream, or unmaps it
// when the file system no longer needs it. True when it was moved.
bool move_page(fs_pm *pm, uint32_t page, uint32_t logical, uint32_t group) {
    // Liveness is asked again at the moment of the move, so a page dropped since the block was
    // chosen costs no write. The false result lets fs_pm_gc_step go on to the next page in the
    // same call.
    if (!live(pm, logical)) {
        fs_pm_log_append2(&pm->log, FS_PM_LOG_UNMAP, logical, page);
        pm->ptable.ops->set_forward(pt(pm), logical, kNone);
        set_reverse(pm, page, FS_PM_GARBAGE);
        return false;
    }
    const uint32_t s = stream_of(group);
    uint32_t fresh = fs_pm_alloc_page(pm, s);
    // A page of file data the flash cannot read moves as its raw bits, so
    // that it stays one its file's calls answer with an I/O error; any
    // other page the file system cannot do without.
    const bool readable = fs_device_read_page(pm->dev, page, pm->gc_buffer, group != kDataGroup, kTagMove) == 0;
    if (!readable) MSG_LOG(MSG_LVL_ERROR, "fs_pm: logical page %d cannot be read; moved as it is", logical);
    auto put = [&](uint32_t tag) {
        return readable ? fs_device_write_page(pm->dev, fresh, pm->gc_buffer, tag)
                        : fs_device_copy_page_raw(pm->dev, page, fresh, tag);
    };
    ++pm->gc_moves;
    // A failed write marks the target page bad and tries again on another one. The old copy stays
    // mapped until a write succeeds. The first attempt carries kTagMove, later ones kTagMoveRetry.
    for (uint32_t tag = kTagMove; put(tag) != 0; tag = kTagMoveRetry) {
        fs_pm_mark_bad_page(pm, fresh, s);
        fresh = fs_pm_alloc_page(pm, s);
    }
    // The group shares a word with the logical page: logical 0x1234 in group 2 gives 0x02001234,
    // so logical numbers must fit in 24 bits. The record is only appended here; the commit comes
    // before the old block is erased.
    fs_pm_log_append3(&pm->log, FS_PM_LOG_GC_MOVE, logical | group << 24, page, fresh);
    pm->ptable.ops->set_forward(pt(pm), logical, int32_t(fresh));
    set_reverse(pm, page, FS_PM_GARBAGE);
    set_reverse(pm, fresh, int32_t(logical), group);
    return true;
}

// An erased block goes to a stream without one, else to the queue.
void give_block(fs_pm *pm, uint32_t start) {
    // A negative ptr means that the stream has no block to write to.
    if (pm->stream[0].ptr < 0) pm->stream[0].ptr = int32_t(start);
    else if (pm->stream[1].ptr < 0) pm->stream[1].ptr = int32_t(start);
    else queue_put(pm, start);
}

}  // namespace

void fs_pm_compute_reserves(fs_pm *pm) {
    // Example with b = 64, r - l = 2000 and d = 640: 10 bad blocks are allowed, reserve_low is 256
    // because 2000 exceeds 30 * 64, half is (2000 - 640 - 256 + 1) / 2 = 552, capped at 256, and
    // reserve_high is 512.
    const uint32_t r = pm->region_end - pm->region_start, b = ppb(pm);
    const uint32_t word7 = fs_super_info_get(super(pm), 7);
    // Word 7 is taken as the space limit only if it is set and fits the region; otherwise the
    // limit is computed.
    const uint32_t l = word7 != 0 && word7 <= r ? word7 : space_limit_of(pm);
    const uint32_t d = reserve_of(pm, r);
    pm->bad_allowed = uint16_t(d / b);
    pm->reserve_low = uint16_t(r - l > 30 * b ? 4 * b : 3 * b);
    const uint32_t s = r - l;
    // This check also keeps the unsigned subtraction below from wrapping round.
    if (d + pm->reserve_low > s) ERR_FATAL_IN(kFile, s, pm->reserve_low, d);
    const uint32_t half = ((s - d - pm->reserve_low + 1) / 2) % 65536;
    pm->reserve_high = uint16_t(pm->reserve_low + (half < 4 * b ? half : 4 * b));
    if (pm->reserve_high / b >= 16) ERR_FATAL_IN(kFile, pm->reserve_high, b, 0);
}

// With reserves of 256 and 512 and 300 free pages, collection is urgent after 10 moves (300 < 512)
// but no longer after 20 (300 >= 256). Work already done thus lowers the demand.
int fs_pm_gc_urgency(const fs_pm *pm) {
    const uint32_t threshold = pm->gc_moves > kCalmMoves ? pm->reserve_low : pm->reserve_high;
    return pm->free_pages < threshold ? kUrgent : 0;
}

// Repeats log reservation, collection and journal flushing until a round does none of them, since
// each can create work for the others. With allow false, or inside a transaction, no collection
// step runs but the other two still do.
uint32_t fs_pm_gc_until_free(fs_pm *pm, bool allow) {
    uint32_t added_total = 0;
    bool progress;
    do {
        const uint32_t added = fs_pm_log_reserve(pm);
        added_total += added;
        progress = added > 0;
        if (allow && fs_pm_gc_urgency(pm) >= kUrgent && !pm->in_transaction) {
            fs_pm_gc_step(pm);
            progress = true;
        }
        // The flush is joined with |= so that it runs even when the round has already made
        // progress.
        progress |= pm->ptable.ops->journal_flush(pt(pm)) != 0;
    } while (progress);
    pm->free_at_start = pm->free_pages + added_total;
    return pm->free_at_start;
}

// Does one unit of work per call: moves one page, erases or retires one block, or returns after
// finding nothing. gc_ptr and gc_state carry the position to the next call. State 0 chooses a
// block, state 1 walks its pages, state 2 erases it.
void fs_pm_gc_step(fs_pm *pm) {
    const uint32_t blocks = (pm->region_end - pm->region_start) >> shift(pm);
    uint32_t scanned = 0;
    for (;;) {
        if (pm->gc_state == 0) {
            if (offset_in(pm, pm->gc_ptr) != 0) ERR_FATAL_IN(kFile, pm->gc_ptr, 0, 0);
            if (scanned++ == blocks) return;   // a full circle with nothing to do
            if (holds_stream(pm, pm->gc_ptr)) {
                advance_block(pm);
                continue;
            }
            // A pointer lower than the last block examined means that the region's end was passed,
            // so a new pass begins. Stream blocks are skipped before this test and do not become
            // gc_last.
            if (pm->gc_ptr < pm->gc_last) {
                pm->bad_prev_pass = pm->bad_this_pass;
                pm->bad_this_pass = 0;
            }
            pm->gc_last = pm->gc_ptr;
            const int32_t first = reverse(pm, pm->gc_ptr);
            if (first == FS_PM_FREE) {
                advance_block(pm);
            } else if (first == FS_PM_BAD) {
                count_bad_block(pm);
                advance_block(pm);
            } else if (first == FS_PM_UNKNOWN) {
                // Nothing is known of the block's contents, so the device is asked about it. If it
                // is good, it goes straight to the erase with no pages to move.
                if (fs_device_bad_block_check(pm->dev, pm->gc_ptr >> shift(pm)) == FS_DEVICE_BAD_BLOCK) {
                    set_reverse(pm, pm->gc_ptr, FS_PM_BAD);
                    advance_block(pm);
                } else {
                    pm->gc_state = 2;
                }
            } else if (reclaimable(pm, pm->gc_ptr) > 0 || pm->refresh_state == 1) {
                pm->gc_state = 1;
            } else {
                advance_block(pm);
            }
            continue;
        }
        if (pm->gc_state == 1) {
            const uint32_t page = pm->gc_ptr;
            uint32_t group = 0;
            const int32_t r = reverse(pm, page, &group);
            // The walk goes upwards, so live pages before the bad one have already been moved when
            // the block is retired.
            if (r == FS_PM_BAD) {
                retire_block(pm, block_start(pm, page));
                advance_block(pm);
                count_bad_block(pm);
                return;
            }
            const bool moved = r >= 0 && move_page(pm, page, uint32_t(r), group);
            pm->gc_ptr = page + 1;
            // With 64-page blocks, page 127 leads to 128, whose offset is 0, so the pointer
            // returns to 64 for the erase. This is settled before the return below, so a move of
            // the last page leaves the erase to the next call.
            if (offset_in(pm, pm->gc_ptr) == 0) {
                pm->gc_ptr = block_start(pm, page);
                pm->gc_state = 2;
            }
            if (moved) return;
            continue;
        }
        // State 2: the records of the moved pages reach flash before their
        // old copies go.
        const uint32_t start = pm->gc_ptr, block = start >> shift(pm);
        fs_pm_log_commit(&pm->log);
        // A block that fails to erase is retired and adds nothing to free_pages. Its live pages
        // were moved earlier, so no data depends on it.
        if (fs_device_erase_block(pm->dev, block, kTagDataErase) != 0) {
            fs_device_mark_block_bad(pm->dev, block);
            fs_pm_log_append1(&pm->log, FS_PM_LOG_BAD_BLOCK, block);
            fs_pm_log_commit(&pm->log);
            set_reverse(pm, start, FS_PM_BAD);
            advance_block(pm);
            return;
        }
        fs_pm_log_append1(&pm->log, FS_PM_LOG_ERASE, block);
        pm->gc_state = 0;
        const uint32_t gained = pm->ptable.ops->block_erased(pt(pm), block);
        pm->free_pages += gained;
        // free_at_start rises by the same amount, so the difference between the two counters is
        // unaffected by the erase.
        pm->free_at_start += gained;
        give_block(pm, start);
        advance_block(pm);
        return;
    }
}

// Fills what is left of the streams' blocks with garbage, so that the
// collector can take those blocks too.
void fill_stream_blocks(fs_pm *pm) {
    bool filled = false;
    for (uint32_t s = 0; s < 2; ++s) {
        // A pointer at a block's start has nothing behind it in that block to collect, so the
        // block is left as it is.
        if (pm->stream[s].ptr < 0 || offset_in(pm, uint32_t(pm->stream[s].ptr)) == 0) continue;
        const uint32_t block = block_start(pm, uint32_t(pm->stream[s].ptr));
        // Allocation moves the pointer on, so the loop ends when the stream enters another block
        // or is left without one. With 64-page blocks and the pointer at 100, the pages from 100
        // to 127 are given up.
        while (pm->stream[s].ptr >= 0 && block_start(pm, uint32_t(pm->stream[s].ptr)) == block) {
            const uint32_t page = fs_pm_alloc_page(pm, s);
            set_reverse(pm, page, FS_PM_GARBAGE);
            fs_pm_log_append1(&pm->log, FS_PM_LOG_GARBAGE, page);
            filled = true;
        }
    }
    if (filled) fs_pm_log_commit(&pm->log);
}

// Called again and again: 1 means that more is to do, 0 that the sweep is over. The end is noticed
// one call after advance_block clears the target.
int32_t sweep(fs_pm *pm) {
    if (pm->recovery_pending) recover(pm);
    if (pm->sweep_active && pm->sweep_target == kNone) {
        pm->sweep_active = 0;
        return 0;
    }
    if (!pm->sweep_active) {
        fill_stream_blocks(pm);
        pm->sweep_active = 1;
        // The target is the block the collector is in now, so the sweep ends once the pointer has
        // come round to it again.
        pm->sweep_target = int32_t(block_start(pm, pm->gc_ptr));
    }
    fs_pm_gc_step(pm);
    fs_pm_gc_until_free(pm, false);
    return 1;
}

// The first call only notes the starting points and fills the stream blocks. Later calls each do
// one step for the data region and one for the page table until both, and the log, are done.
int32_t refresh(fs_pm *pm) {
    if (pm->recovery_pending) recover(pm);
    if (pm->refresh_state == 0) {
        pm->refresh_state = 1;
        pm->refresh_log_head = fs_super_get(super(pm), FS_SUPER_OFF_LOG_HEAD);
        pm->refresh_log_page = fs_pm_log_current_page(&pm->log);
        pm->refresh_log_turned = pm->refresh_log_done = pm->refresh_data_done = pm->refresh_ptable_done = 0;
        pm->refresh_start = block_start(pm, pm->gc_ptr);
        pm->refresh_wrapped = 0;
        fill_stream_blocks(pm);
        return 1;
    }
    if (pm->refresh_state != 1) {
        MSG_LOG(MSG_LVL_ERROR, "refresh in state %d", pm->refresh_state);
        return FS_PM_BAD_STATE;
    }
    fs_pm_log_reserve(pm);
    fs_pm_gc_step(pm);
    fs_pm_gc_until_free(pm, false);
    // The three parts may finish in any order. Data steps go on while another part is pending, as
    // refresh_state stays 1 until all three flags are set.
    if (pm->refresh_wrapped) pm->refresh_data_done = 1;
    if (!pm->refresh_ptable_done && pm->ptable.ops->sweep_step(pt(pm)) == 0) pm->refresh_ptable_done = 1;
    if (pm->refresh_log_turned || fs_super_info_get(super(pm), 4) <= 2 * ppb(pm)) pm->refresh_log_done = 1;
    if (pm->refresh_data_done && pm->refresh_ptable_done && pm->refresh_log_done) {
        pm->refresh_state = 0;
        return 0;
    }
    return 1;
}

}  // namespace fs_pm_detail
