// The NAND page table: two radix trees in the page-table region, the
// journal in front of them, and a cache of six tree pages.
#include <string.h>

#include "err.h"
#include "byteorder.h"
#include "fs_pm_msg.h"
#include "fs_pm_ptable.h"

namespace {

// Maps logical pages to physical ones and physical pages back to their owners, through two trees
// whose roots sit in the superblock. A change goes into the journal first, and a lookup asks the
// journal at each level before it trusts the tree page below. When the log or the journal grows
// too full, a flush merges the entries of the oldest log page into fresh tree pages, which in turn
// journals changes for the level above. After a restart, replay rebuilds the journal from the log
// records, with the logging of tree moves switched off until recovery is done.
constexpr const char *kFile = "fs_pm_ptable_nand";
constexpr uint32_t kFlushWritten = 20;       // written log pages kept before a flush
constexpr uint32_t kStatsTag = 7;
constexpr uint32_t kLevelMask = 0x3F, kTableBit = 0x40;

uint32_t ppb(const fs_ptable *pt) { return 1u << pt->super.block_shift; }
uint32_t page_size(const fs_ptable *pt) { return fs_device_page_size(pt->dev); }
// Packs level and tree into one byte: level 2 of the reverse tree is 0x42.
uint8_t level_byte(uint32_t level, uint32_t table) { return uint8_t(level | (table ? kTableBit : 0)); }

// The journal's tag: the log page the records of this change go to (the
// page being replayed, during replay).
uint8_t tag_now(const fs_ptable *pt) {
    // Only the low eight bits are kept, so log page 300 has tag 44; journal_flush cuts its page
    // number the same way to find the entries again.
    if (pt->replay_page != 0) return uint8_t(pt->replay_page);
    if (fs_pm_log_reserved_count(pt->log) != 0) return uint8_t(fs_pm_log_current_page(pt->log));
    const fs_logr *r = pt->logr;
    return uint8_t((r->current << pt->super.block_shift) + (r->index == 0 ? 1 : r->index));
}

void journal_insert(fs_ptable *pt, uint32_t key, uint8_t level, int32_t value) {
    fs_journal_insert(&pt->journal, key, level, value, tag_now(pt));
}

// ---- the cache ---------------------------------------------------------------------
int fs_ptable_cache_get(fs_ptable *pt, int32_t page, bool lock) {
    // Only one slot can be locked at a time; the flush holds it while allocation and lookups use
    // the cache around it.
    if (lock && pt->cache_locked >= 0) ERR_FATAL_IN(kFile, page, pt->cache_locked, 0);
    int slot = -1;
    if (page != -1) {
        for (uint32_t s = 0; s < FS_PTABLE_CACHE_PAGES; ++s)
            if (pt->cache_page[s] == page) slot = int(s);
        // During a flush the locked slot already bears its new page number while the parent may
        // still name the old one; the old number must lead to the same, updated content.
        if (slot < 0 && page == pt->cache_old && pt->cache_locked >= 0) slot = pt->cache_locked;
    }
    if (slot >= 0) {
        if (slot != 0) ++pt->cache_hits;
    } else {
        ++pt->cache_misses;
        // Slots are reused in turn, passing over the locked one: after slot 5 comes 0, or 1 if 0
        // is locked. The cast turns the 0xFFFF set by cache_reset into -1, so the first miss takes
        // slot 0.
        int next = (int16_t(pt->cache_last) + 1) % int(FS_PTABLE_CACHE_PAGES);
        if (next == pt->cache_locked) next = (next + 1) % int(FS_PTABLE_CACHE_PAGES);
        slot = next;
        pt->cache_last = uint16_t(slot);
        pt->cache_page[slot] = page;
        // Page -1 stands for a tree page that does not exist yet; all ones make each of its
        // entries read as -1, unmapped.
        if (page == -1) memset(pt->cache[slot], 0xFF, page_size(pt));
        else fs_device_read_page(pt->dev, uint32_t(page), pt->cache[slot], 1, kStatsTag);
    }
    if (lock) pt->cache_locked = int16_t(slot);
    return slot;
}

void cache_reset(fs_ptable *pt) {
    pt->cache_last = uint16_t(-1);
    pt->cache_locked = -1;
    pt->cache_old = -1;
    for (uint32_t s = 0; s < FS_PTABLE_CACHE_PAGES; ++s) {
        pt->cache_page[s] = -1;
        memset(pt->cache[s], 0xFF, page_size(pt));
    }
}

// With 512 entries per page and three levels, the shifts are 18, 9 and 0, so key 0x12345 has index
// 0 at the root, 0x91 at level 1 and 0x145 at level 2.
uint32_t index_in(const fs_ptable *pt, uint32_t key, uint32_t level) {
    return (key & pt->mask[level]) >> pt->shift[level];
}

// The key under which the journal keeps the entry of key at level.
uint32_t journal_key(const fs_ptable *pt, uint32_t key, uint32_t level) {
    // Keys that share an entry at an upper level must share its journal key, so the lower index
    // bits are cleared: 0x12345 at level 1 becomes 0x12200. The last level has no bits below it,
    // and upper[level + 1] could lie past the array.
    return level == pt->max_level ? key : key & pt->upper[level + 1];
}

// ---- the operations ----------------------------------------------------------------
int32_t get_forward(fs_ptable *pt, uint32_t logical) { return fs_ptable_lookup(pt, logical, 0, pt->max_level); }

int32_t get_reverse(fs_ptable *pt, uint32_t page, uint32_t *group) {
    const int32_t v = fs_ptable_lookup(pt, page, 1, pt->max_level);
    // Negative values are page states, not owners; they are returned whole and group is left
    // unset.
    if (v < 0) return v;
    if (group != nullptr) *group = (uint32_t(v) >> 24) & 0x3F;
    return int32_t(uint32_t(v) & 0xFFFFFF);
}

void set_forward(fs_ptable *pt, uint32_t logical, int32_t physical) {
    journal_insert(pt, logical, level_byte(pt->max_level, 0), physical);
}

void set_reverse(fs_ptable *pt, uint32_t page, int32_t value, uint32_t group) {
    // Owner in the low 24 bits, group in the six above: owner 0x1234 in group 2 is stored as
    // 0x02001234. The sign bit stays free to tell states from owners.
    const int32_t v = value >= 0 ? int32_t(uint32_t(value) | (group & 0x3F) << 24) : value;
    journal_insert(pt, page, level_byte(pt->max_level, 1), v);
}

uint32_t block_erased(fs_ptable *pt, uint32_t block) {
    // Only the block's first page is marked free; page_allocated carries the mark forward as pages
    // are handed out. The other pages keep their old entries until then.
    set_reverse(pt, block << pt->super.block_shift, FS_PM_FREE, 0);
    return ppb(pt);
}

void nothing(fs_ptable *) {}

void page_allocated(fs_ptable *pt, uint32_t page) {
    // With 64-page blocks, allocating page 130 marks 131 free, while 191 ends its block and marks
    // nothing, so the neighbouring block's entry is not touched.
    if (((page + 1) & (ppb(pt) - 1)) != 0) set_reverse(pt, page + 1, FS_PM_FREE, 0);
}

void commit(fs_ptable *pt) { fs_pm_log_commit(pt->log); }

// Writes the entries of the oldest written log page into new tree pages,
// and releases that log page: 1, or 0 when nothing needs releasing yet.
int journal_flush(fs_ptable *pt) {
    fs_ptable_gc_until_calm(&pt->gc);
    fs_journal *j = &pt->journal;
    // Twenty written log pages with half the journal free need no flush; a twenty-first page, or
    // less than half free, starts one.
    if (fs_pm_log_written_count(pt->log) <= kFlushWritten && fs_journal_free_count(j) >= fs_journal_capacity(j) / 2)
        return 0;
    const int32_t m = fs_pm_log_pop_oldest(pt->log);
    if (m < 0) return 0;
    fs_journal_walk_tag_start(j, uint8_t(m));
    while (fs_journal_walk_tag_next(j, 0)) {
        uint32_t key;
        uint8_t lb;
        int32_t value;
        fs_journal_walk_get(j, &key, &lb, &value, nullptr);
        const uint32_t level = lb & kLevelMask, table = (lb & kTableBit) ? 1 : 0;
        if (level == 0 || level >= FS_PTABLE_LEVELS) ERR_FATAL_IN(kFile, level, key, 0);
        const uint32_t page_key = key & pt->upper[level];
        // The entry one level up names the tree page that holds this one; -1 means none was ever
        // written, and the merge starts from an empty page.
        const int32_t old = fs_ptable_lookup(pt, key, table, level - 1);
        // Locked because the allocations and lookups below may load other tree pages, which must
        // not take this slot while buf is in use.
        const int slot = fs_ptable_cache_get(pt, old, true);
        uint8_t *buf = pt->cache[slot];
        le32_put(buf + 4 * index_in(pt, key, level), uint32_t(value));
        // The new place is taken while the page's entries are still in the
        // journal, where the allocator looks them up.
        uint32_t fresh = fs_ptable_gc_alloc(&pt->gc);
        // Every entry of this tree page goes into it at once.
        fs_journal_range_start(j, lb, page_key, page_key | ~pt->upper[level]);
        while (fs_journal_range_next(j, 1)) {
            uint32_t k;
            uint8_t l;
            int32_t v;
            fs_journal_range_get(j, &k, &l, &v, nullptr);
            if ((k & pt->upper[level]) != page_key || l != lb) ERR_FATAL_IN(kFile, k, l, page_key);
            le32_put(buf + 4 * index_in(pt, k, level), uint32_t(v));
        }
        // Confirms that nothing run by the allocation or the walk displaced the locked page.
        if (pt->cache_locked != slot || pt->cache_page[slot] != old) ERR_FATAL_IN(kFile, slot, old, 0);
        // A page that fails is reported to the collector and the same content goes to another,
        // until a write succeeds. The old tree page stays as it was throughout.
        while (fs_device_write_page(pt->dev, fresh, buf, kStatsTag) != 0) {
            fs_ptable_gc_bad_page(&pt->gc, fresh);
            fresh = fs_ptable_gc_alloc(&pt->gc);
        }
        for (int32_t &held : pt->cache_page)
            if (held == int32_t(fresh)) held = -1;   // an earlier life of that page
        pt->cache_page[slot] = int32_t(fresh);
        pt->cache_old = old;
        // Both records must be in the same log page: replaying the flush without the move would
        // drop the journal entries while the tree still led to the old page.
        fs_pm_log_ensure_room_2(pt->log, FS_PM_LOG_PTABLE_FLUSH, FS_PM_LOG_PTABLE_MOVE);
        fs_pm_log_append2(pt->log, FS_PM_LOG_PTABLE_FLUSH, lb, page_key);
        // Tree in bit 29, level in bits 26 to 28, page key without its low six bits below. Those
        // bits are zero in a page key, so 0x12200 is kept as 0x488 and comes back by shifting left
        // by six.
        const uint32_t id = FS_PTABLE_ID_BIT | table << 29 | level << 26 | page_key >> 6;
        fs_ptable_move(pt, id, old, fresh);
        pt->cache_locked = -1;
        pt->cache_old = -1;
    }
    // Logged last: until this record is in the log, replay still counts page m among the written
    // pages, since some of its entries might not have reached the tree.
    fs_pm_log_append1(pt->log, FS_PM_LOG_LOG_DONE, uint32_t(m));
    return 1;
}

int sweep_step(fs_ptable *pt) { return fs_ptable_gc_sweep_step(&pt->gc); }
void not_used(fs_ptable *) { ERR_FATAL_IN(kFile, 0, 0, 0); }

// From here on tree moves are logged again, and fs_ptable_replay may no longer be called.
void after_recovery(fs_ptable *pt) {
    fs_ptable_gc_recover(&pt->gc);
    pt->journal_logging = 1;
}

// Stores the positions that fs_ptable_init reads back when the file system is not fresh.
void save_pointers(fs_ptable *pt) {
    fs_super_set(&pt->super, FS_SUPER_OFF_PT_ALLOC, pt->gc.alloc_ptr);
    fs_super_set(&pt->super, FS_SUPER_OFF_PT_GC, pt->gc.gc_ptr);
}

int no_flush(fs_ptable *) { return 0; }
int no_sweep(fs_ptable *) { return -1; }

constexpr fs_ptable_ops kOps = {
    get_forward, get_reverse, set_forward, set_reverse, block_erased, nothing, page_allocated,
    commit, journal_flush, sweep_step, not_used, nullptr, after_recovery, save_pointers,
};
// Changes still go into the journal in memory, so lookups see what replay restored, but
// committing, flushing and sweeping do nothing.
constexpr fs_ptable_ops kReadOnlyOps = {
    get_forward, get_reverse, set_forward, set_reverse, block_erased, nothing, page_allocated,
    nothing, no_flush, no_sweep, not_used, nullptr, nothing, save_pointers,
};

uint32_t log2_of(uint32_t v) {
    uint32_t n = 0;
    while ((1u << n) < v) ++n;
    return n;
}

}  // namespace

extern "C" {

// Works down from the root by recursion: level - 1 yields the tree page in which this level's
// entry lies. A journal entry wins over the tree page because it is newer, and -1 on the way down
// means nothing is mapped below. The cache slot is fetched only after the recursion, whose own
// loads could otherwise replace it.
int32_t fs_ptable_lookup(fs_ptable *pt, uint32_t key, uint32_t table, uint32_t level) {
    if (level == 0) return int32_t(fs_super_root_get(&pt->super, table, index_in(pt, key, 0)));
    int32_t value;
    if (fs_journal_find(&pt->journal, journal_key(pt, key, level), level_byte(level, table), &value, nullptr))
        return value;
    const int32_t page = fs_ptable_lookup(pt, key, table, level - 1);
    if (page == -1) return -1;
    const int slot = fs_ptable_cache_get(pt, page, false);
    return int32_t(le32_get(pt->cache[slot] + 4 * index_in(pt, key, level)));
}

void fs_ptable_move(fs_ptable *pt, uint32_t id, int32_t old_page, uint32_t new_page) {
    // A tree page written for the first time has no predecessor to turn into garbage.
    if (old_page != -1) set_reverse(pt, uint32_t(old_page), FS_PM_GARBAGE, 0);
    journal_insert(pt, new_page, level_byte(pt->max_level, 1), int32_t(id));
    const uint32_t level = (id >> 26) & 7, table = (id >> 29) & 1, key = id << 6;
    // The parent entry goes into the journal and reaches its own tree page in a later flush, so a
    // change climbs one level at a time. Level 1 hangs directly off the root in the superblock.
    if (level > 1) journal_insert(pt, key, level_byte(level - 1, table), int32_t(new_page));
    else fs_super_root_set(&pt->super, table, index_in(pt, key, 0), new_page);
    // During replay the move comes from a record already in the log, so it is not logged again.
    if (pt->journal_logging) fs_pm_log_append3(pt->log, FS_PM_LOG_PTABLE_MOVE, id, uint32_t(old_page), new_page);
}

void fs_ptable_init(fs_ptable *pt, fs_device_t dev, fs_pm_log *log, fs_logr *logr, int fresh, int read_only) {
    pt->ops = read_only ? &kReadOnlyOps : &kOps;
    pt->dev = dev;
    pt->log = log;
    pt->logr = logr;
    pt->replay_page = 0;
    pt->cache_hits = pt->cache_misses = 0;
    const uint32_t levels = fs_super_get16(&pt->super, FS_SUPER_OFF_LEVELS);
    const uint32_t entries = fs_super_get16(&pt->super, FS_SUPER_OFF_ENTRIES);
    // An entry is four bytes, so a tree page must hold exactly page size / 4 of them; the index
    // arithmetic below depends on it.
    if (levels == 0 || levels > FS_PTABLE_LEVELS || entries != page_size(pt) / 4)
        ERR_FATAL_IN(kFile, levels, entries, 0);
    const uint32_t k = log2_of(entries);
    pt->max_level = uint8_t(levels - 1);
    for (uint32_t i = 0; i < FS_PTABLE_LEVELS; ++i) {
        pt->shift[i] = uint8_t(i <= pt->max_level ? (pt->max_level - i) * k : 0);
        pt->mask[i] = i <= pt->max_level ? (entries - 1) << pt->shift[i] : 0;
    }
    for (uint32_t i = 0; i < FS_PTABLE_LEVELS; ++i) {
        uint32_t below = 0;
        // upper[i] keeps the key bits above level i, which identify a tree page at that level:
        // with shifts 18, 9 and 0, upper[2] clears the low 9 bits and upper[1] the low 18.
        for (uint32_t l = i; l <= pt->max_level; ++l) below |= pt->mask[l];
        pt->upper[i] = ~below;
    }
    fs_journal_create(&pt->journal, page_size(pt) == 512 ? 1024 : 2048);
    fs_ptable_gc &gc = pt->gc;
    gc.dev = dev;
    gc.super = &pt->super;
    gc.log = log;
    gc.ptable = pt;
    gc.region_start = fs_super_get(&pt->super, FS_SUPER_OFF_DATA_BLOCKS) << pt->super.block_shift;
    gc.region_end = fs_super_get(&pt->super, FS_SUPER_OFF_PT_END) << pt->super.block_shift;
    // A fresh file system has no saved positions to resume from.
    if (!fresh) {
        gc.alloc_ptr = fs_super_get(&pt->super, FS_SUPER_OFF_PT_ALLOC);
        gc.gc_ptr = fs_super_get(&pt->super, FS_SUPER_OFF_PT_GC);
    }
    cache_reset(pt);
    // A fresh table has nothing to replay and logs at once; otherwise after_recovery turns logging
    // on.
    pt->journal_logging = uint8_t(fresh ? 1 : 0);
    fs_ptable_gc_init(&gc, fresh);
}

void fs_ptable_replay(fs_ptable *pt, uint32_t code, const uint32_t *a) {
    if (pt->journal_logging) ERR_FATAL_IN(kFile, code, 0, 0);
    // Sets both directions together, so that the two trees agree on the pair; the top byte of
    // tagged is the group.
    const auto map = [pt](uint32_t tagged, uint32_t page) {
        set_reverse(pt, page, int32_t(tagged & 0xFFFFFF), tagged >> 24);
        set_forward(pt, tagged & 0xFFFFFF, int32_t(page));
    };
    switch (code) {
    case FS_PM_LOG_LOG_DONE:
        // Popped only if it is still the oldest written page, so a record about a page no longer
        // in the ring has no effect.
        if (fs_pm_log_written_count(pt->log) != 0 && fs_pm_log_oldest_page(pt->log) == a[0]) fs_pm_log_pop_oldest(pt->log);
        break;
    case FS_PM_LOG_GARBAGE: set_reverse(pt, a[0], FS_PM_GARBAGE, 0); break;
    case FS_PM_LOG_NEW_MAP: map(a[0], a[1]); break;
    case FS_PM_LOG_REMAP:
    case FS_PM_LOG_GC_MOVE:
        // The old page is -1 when the logical page had none before.
        if (int32_t(a[1]) != -1) set_reverse(pt, a[1], FS_PM_GARBAGE, 0);
        map(a[0], a[2]);
        break;
    case FS_PM_LOG_UNMAP:
        set_forward(pt, a[0], -1);
        set_reverse(pt, a[1], FS_PM_GARBAGE, 0);
        break;
    case FS_PM_LOG_INFO:
        if (a[0] < FS_SUPER_INFO_WORDS) fs_super_info_set(&pt->super, a[0], a[1]);
        break;
    case FS_PM_LOG_PTABLE_FLUSH: {
        const uint32_t level = a[0] & kLevelMask;
        if (level >= FS_PTABLE_LEVELS) ERR_FATAL_IN(kFile, level, 0, 0);
        // Takes the entries replayed so far for this tree page out of the journal, as the flushed
        // page already contains them; the move record that follows makes the tree point to it.
        fs_journal_range_start(&pt->journal, uint8_t(a[0]), a[1], a[1] | ~pt->upper[level]);
        while (fs_journal_range_next(&pt->journal, 1)) {
        }
        break;
    }
    case FS_PM_LOG_PTABLE_MOVE: break;   // the collector's replay moves it
    case FS_PM_LOG_TXN_START:
    case FS_PM_LOG_TXN_END:
    case FS_PM_LOG_ERASE:
    case FS_PM_LOG_BAD_BLOCK:
    case FS_PM_LOG_BAD_PAGE:
    case FS_PM_LOG_END_OLD:
    case FS_PM_LOG_LOG_ALLOC: break;
    default: MSG_LOG(MSG_LVL_ERROR, "unknown log record %d", code); break;
    }
    // The collector gets each record after the table has applied it, including those the table
    // itself ignores.
    fs_ptable_gc_replay(&pt->gc, code, a);
}

}  // extern "C"
