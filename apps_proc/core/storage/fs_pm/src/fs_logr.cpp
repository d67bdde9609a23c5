// The log region: a circle of blocks for superblock copies and log pages.
#include <stdint.h>

#include "err.h"
#include "fs_pm_ptable.h"

namespace {

// Hands out the pages of a circular range of blocks in writing order, erasing a block when its
// first page is asked for and passing over blocks marked bad in a bitmap held in the superblock.
// Initialisation finds the write position from the log head, and replay later runs from that head
// up to the writer. Failed blocks go into the bitmap first and are marked on the device once the
// head has moved past them. The first page of a block is left for a superblock copy.
constexpr const char *kFile = "fs_logr";
// One block for each bit of the 32-bit bad-block bitmap.
constexpr uint32_t kMaxBlocks = 32;
// Pages per block are a power of two, so this admits up to 64.
constexpr uint32_t kMaxPagesPerBlock = 71;

uint32_t ppb(const fs_logr *r) { return 1u << r->super->block_shift; }
uint32_t block_of(const fs_logr *r, uint32_t page) { return page >> r->super->block_shift; }
uint32_t page_of(const fs_logr *r, uint32_t block, uint32_t index) { return (block << r->super->block_shift) + index; }

uint32_t bitmap(const fs_logr *r) { return fs_super_get(r->super, FS_SUPER_OFF_LOG_BAD); }

// The bitmap bit of a block, or -1: blocks 32 or more past the base have none.
int bit_of(const fs_logr *r, uint32_t block) {
    // A block below the base wraps to a large distance: base 10 and block 8 give 254, so no bit.
    const uint32_t d = (block - r->base) & 0xFFu;
    return d < 32 ? int(d) : -1;
}

void set_bit(fs_logr *r, uint32_t block) {
    const int bit = bit_of(r, block);
    if (bit >= 0) fs_super_set(r->super, FS_SUPER_OFF_LOG_BAD, bitmap(r) | 1u << bit);
}

// The end is exclusive: with first 4 and end 8, block 7 is followed by 4.
uint32_t wrap(const fs_logr *r, uint32_t block) { return block + 1 >= r->end ? r->first : block + 1; }

// The next block after b that is not marked bad. Coming back to b, or to
// the block of the log head, would overwrite pages still needed.
uint32_t next_usable(const fs_logr *r, uint32_t b) {
    const uint32_t head = fs_super_get(r->super, FS_SUPER_OFF_LOG_HEAD);
    uint32_t n = b;
    for (;;) {
        n = wrap(r, n);
        // Tested before the bad mark, so the loop stops even when b itself is marked bad.
        if (n == b) ERR_FATAL_IN(kFile, b, 0, 0);
        if (fs_logr_is_marked_bad(r, n)) continue;
        if (head != FS_SUPER_NONE && n == block_of(r, head)) ERR_FATAL_IN(kFile, n, head, 0);
        return n;
    }
}

void check_layout(const fs_logr *r) {
    const fs_super *s = r->super;
    if ((fs_super_get16(s, FS_SUPER_OFF_VERSION) & 1u) == 0) ERR_FATAL_IN(kFile, 0, 0, 0);
    if (ppb(r) > kMaxPagesPerBlock) ERR_FATAL_IN(kFile, ppb(r), 0, 0);
    if (fs_super_get16(s, FS_SUPER_OFF_LOG_CHECK) != FS_SUPER_LOG_FIELD)
        ERR_FATAL_IN(kFile, fs_super_get16(s, FS_SUPER_OFF_LOG_CHECK), 0, 0);
    // Since the base equals first, a region within this limit has a bit for each of its blocks.
    if (r->end <= r->first || r->end - r->first > kMaxBlocks) ERR_FATAL_IN(kFile, r->first, r->end, 0);
}

}  // namespace

extern "C" {

int fs_logr_is_marked_bad(const fs_logr *r, uint32_t block) {
    const int bit = bit_of(r, block);
    return bit >= 0 && (bitmap(r) >> bit & 1u) != 0;
}

void fs_logr_init(fs_logr *r, fs_super *super, int fresh) {
    *r = fs_logr{};
    r->super = super;
    r->dev = super->dev;
    r->first = fs_super_get(super, FS_SUPER_OFF_LOG_FIRST);
    r->end = fs_super_get(super, FS_SUPER_OFF_LOG_END);
    r->base = r->first;
    check_layout(r);
    // A new log drops old marks, and the scan below fills the bitmap from the device. Otherwise
    // the saved marks stay and the device's are added.
    if (fresh) fs_super_set(super, FS_SUPER_OFF_LOG_BAD, 0);
    for (uint32_t b = r->first; b < r->end; ++b)
        if (fs_device_bad_block_check(r->dev, b) == FS_DEVICE_BAD_BLOCK) set_bit(r, b);
    if (fresh) {
        r->current = r->first;
        r->index = 0;
        return;
    }
    // The writer: the first erased page after the log head.
    const uint32_t head = fs_super_get(super, FS_SUPER_OFF_LOG_HEAD);
    if (head == FS_SUPER_NONE || super->current < 0) ERR_FATAL_IN(kFile, head, 0, 0);
    r->current = block_of(r, head);
    // The mask works because the page count is a power of two: with 64 pages, head 200 is index 8
    // of block 3.
    r->index = head & (ppb(r) - 1);
    // The search then starts at index 1 of the next usable block, as index 0 belongs to a
    // superblock.
    if (fs_logr_is_marked_bad(r, r->current)) {
        r->index = 1;
        r->current = next_usable(r, r->current);
    }
    while (fs_device_is_erased(r->dev, page_of(r, r->current, r->index)) != 1) {
        if (++r->index == ppb(r)) {
            r->index = 0;
            r->current = next_usable(r, r->current);
        }
        if (page_of(r, r->current, r->index) == head) ERR_FATAL_IN(kFile, head, 0, 0);
    }
    // A block whose first page is not the superblock in use is erased
    // before it is written again.
    if (r->index == 1 && page_of(r, r->current, 0) != uint32_t(super->current)) r->index = 0;
}

uint32_t fs_logr_next_page(fs_logr *r) {
    // Index 0 means the block has not been erased for this round yet.
    if (r->index == 0) {
        while (fs_logr_is_marked_bad(r, r->current)) r->current = next_usable(r, r->current);
        while (fs_device_erase_block(r->dev, r->current, 2) != 0) {
            set_bit(r, r->current);
            if (fs_device_mark_block_bad(r->dev, r->current) != 0) ERR_FATAL_IN(kFile, r->current, 0, 0);
            r->current = next_usable(r, r->current);
        }
    }
    const uint32_t page = page_of(r, r->current, r->index);
    // The move to the next block happens with the last page of this one, so the log head must have
    // left that next block by then, or next_usable stops with a fatal error.
    if (++r->index == ppb(r)) {
        r->index = 0;
        r->current = next_usable(r, r->current);
    }
    return page;
}

void fs_logr_mark_bad(fs_logr *r, uint32_t block) {
    set_bit(r, block);
    // Restarting at index 0 makes next_page erase the new block before use.
    if (block == r->current) {
        r->index = 0;
        r->current = next_usable(r, r->current);
    }
}

// s is the page of the superblock just written and h the log head it holds.
void fs_logr_commit_bad(fs_logr *r, uint32_t s, uint32_t h) {
    if ((s & (ppb(r) - 1)) != 0) ERR_FATAL_IN(kFile, s, 0, 0);
    if (h == FS_SUPER_NONE) return;
    if (block_of(r, s) == block_of(r, h)) ERR_FATAL_IN(kFile, s, h, 0);
    // Visits the blocks after s and before h, which the log no longer needs. In a region of blocks
    // 0 to 7, with s in block 5 and h in block 2, these are 6, 7, 0 and 1. Marking a block sooner
    // would make replay skip records it still holds.
    for (uint32_t b = wrap(r, block_of(r, s)); b != block_of(r, h); b = wrap(r, b)) {
        if (fs_logr_is_marked_bad(r, b) && fs_device_bad_block_check(r->dev, b) != FS_DEVICE_BAD_BLOCK)
            fs_device_mark_block_bad(r->dev, b);
    }
}

void fs_logr_replay(fs_logr *r, fs_pm_log *log, fs_logr_replay_cb cb, void *context, int add_to_ring) {
    // Replay borrows the writer's position as its cursor and puts it back at the end, so the
    // callback must not ask for new log pages.
    const uint32_t writer_block = r->current, writer_index = r->index;
    const uint32_t head = fs_super_get(r->super, FS_SUPER_OFF_LOG_HEAD);
    r->current = block_of(r, head);
    r->index = head & (ppb(r) - 1);
    while (r->current != writer_block || r->index != writer_index) {
        if (r->index != 0) {   // index 0 holds a superblock
            const uint32_t page = page_of(r, r->current, r->index);
            // A page that does not read as a log page is passed over and replay goes on.
            if (fs_pm_log_read_page(log, page, nullptr) == FS_PM_LOG_READ_OK) {
                uint32_t args[3];
                for (uint32_t code; (code = fs_pm_log_next_record(log, args)) != FS_PM_LOG_END_OLD;)
                    cb(context, page, code, args);
                if (add_to_ring) fs_pm_log_add_written_page(log, page);
            }
        }
        if (++r->index == ppb(r)) {
            r->index = 0;
            const uint32_t from = r->current;
            do {
                r->current = wrap(r, r->current);
                if (r->current == from) ERR_FATAL_IN(kFile, from, 0, 0);
            } while (fs_device_bad_block_check(r->dev, r->current) == FS_DEVICE_BAD_BLOCK);
        }
    }
    r->current = writer_block;
    r->index = writer_index;
}

}  // extern "C"
