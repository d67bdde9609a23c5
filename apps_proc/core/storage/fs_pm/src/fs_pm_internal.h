// What the page manager's files share: its log writer and superblock,
// allocation, the collector, replay and recovery.
#pragma once

#include <stdint.h>

#include "err.h"
#include "fs_pm.h"

namespace fs_pm_detail {

constexpr const char *kFile = "fs_pm";
constexpr int kUrgent = 80;
constexpr int32_t kNone = -1;

// Statistics tags of the page manager's device calls.
enum : uint32_t {
    kTagSuper = 0,
    kTagWrite = 1,
    kTagLogErase = 2,
    kTagMove = 3,
    kTagMoveRetry = 4,
    kTagWriteRetry = 5,
    kTagLog = 8,
    kTagDataErase = 10,
};

inline fs_ptable *pt(fs_pm *pm) { return &pm->ptable; }
inline fs_super *super(fs_pm *pm) { return &pm->ptable.super; }
inline uint32_t ppb(const fs_pm *pm) { return 1u << pm->ptable.super.block_shift; }
inline uint32_t shift(const fs_pm *pm) { return pm->ptable.super.block_shift; }
inline uint32_t block_start(const fs_pm *pm, uint32_t page) { return page & pm->ptable.super.block_mask; }
inline uint32_t offset_in(const fs_pm *pm, uint32_t page) { return page & ~pm->ptable.super.block_mask; }
inline bool in_region(const fs_pm *pm, uint32_t page) { return page >= pm->region_start && page < pm->region_end; }
inline uint32_t wrap(const fs_pm *pm, uint32_t page) { return page >= pm->region_end ? pm->region_start : page; }
inline uint32_t next_block(const fs_pm *pm, uint32_t page) { return wrap(pm, block_start(pm, page) + ppb(pm)); }
// Group 0 is the files' data; the others are the file system's own pages.
constexpr uint32_t kDataGroup = 0;
inline uint32_t stream_of(uint32_t group) { return group == kDataGroup ? 0 : 1; }

inline int32_t reverse(fs_pm *pm, uint32_t page, uint32_t *group = nullptr) {
    return pm->ptable.ops->get_reverse(&pm->ptable, page, group);
}
inline void set_reverse(fs_pm *pm, uint32_t page, int32_t value, uint32_t group = 0) {
    pm->ptable.ops->set_reverse(&pm->ptable, page, value, group);
}
// The block holding a stream's pointer (or -1).
inline int32_t stream_block(const fs_pm *pm, uint32_t s) {
    return pm->stream[s].ptr < 0 ? kNone : int32_t(block_start(pm, uint32_t(pm->stream[s].ptr)));
}

// The pages kept back for bad blocks out of x data pages: 4 % rounded up
// to whole blocks, at least three blocks.
inline uint32_t reserve_of(const fs_pm *pm, uint32_t x) {
    const uint32_t blocks3 = 3 * ppb(pm);
    const uint32_t four = ((4 * x / 100) | (ppb(pm) - 1)) + 1;
    return four > blocks3 ? four : blocks3;
}

// fs_pm.cpp
uint32_t fs_pm_log_reserve(fs_pm *pm);
void fs_pm_write_super(fs_pm *pm, bool update_head);
void fs_pm_log_page_write(void *context, const uint8_t *page);
uint32_t fs_pm_alloc_page(fs_pm *pm, uint32_t s);
void fs_pm_mark_bad_page(fs_pm *pm, uint32_t page, uint32_t s);
bool queue_put(fs_pm *pm, uint32_t block_page);
uint32_t queue_take(fs_pm *pm);
void queue_refill(fs_pm *pm, uint32_t from);
uint32_t space_limit_of(const fs_pm *pm);

// fs_pm_collect.cpp
void fs_pm_compute_reserves(fs_pm *pm);
int fs_pm_gc_urgency(const fs_pm *pm);
uint32_t fs_pm_gc_until_free(fs_pm *pm, bool allow);
void fs_pm_gc_step(fs_pm *pm);
void fill_stream_blocks(fs_pm *pm);
int32_t sweep(fs_pm *pm);
int32_t refresh(fs_pm *pm);

// fs_pm_recover.cpp
void replay(fs_pm *pm);
void recover(fs_pm *pm);
void count_free(fs_pm *pm);

}  // namespace fs_pm_detail
