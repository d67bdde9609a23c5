// The buffer layer: the page cache, allocation from the free queue and the
// bitmap, quota groups, special values and transactions.
#include "fs_buffer.h"

#include <string.h>

#include <algorithm>

#include "byteorder.h"
#include "err.h"
#include "fs_malloc.h"
#include "msg.h"

// Hands out cached pages, keeps what callers change in RAM, and writes it through the page manager
// when the outermost transaction ends or a partial flush is asked for. Callers take a page to read
// or write and release it, and until then it is neither written back nor replaced. Allocation
// tries the queue of freed pages first and the bitmap after that, while charge and uncharge keep
// the page counts in the special values. Cache slots, bitmap, special values and their dirty flags
// belong together, so a rollback resets or reloads them as one.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

fs_buffer fs_buffer_object;

namespace {

constexpr const char *kFile = "fs_buffer";
constexpr uint32_t kNone = FS_BUFFER_NONE;
constexpr uint32_t kSlots = FS_BUFFER_SLOTS;
constexpr uint32_t kReplaceProbes = 10;
constexpr uint32_t kTooLarge = 16;
constexpr uint32_t kCommitFrees = 10;
constexpr uint32_t kWriteListMax = 46;
constexpr uint32_t kPartialFlushPages = 22;
constexpr uint32_t kCreateBatch = 17;
// A queue page holds an 8-byte header and 126 entries, 8 + 4 * 126 = 512 bytes, which fits the
// smallest page size allowed.
constexpr uint32_t kQueueMax = 126;
// Word 0 links to the previous queue page and word 1 counts the heap entries.
constexpr uint32_t kQueueHeader = 8;
// A queue entry keeps the page in the low 29 bits and the tree's height in the top three: page 100
// at level 2 is 0x40000064.
constexpr uint32_t kPageMask = 0x1FFFFFFFu;
constexpr uint32_t kLevelShift = 29;
constexpr uint32_t kWalkGroup = FS_BUFFER_WG_INODE;

// One bit per page, 1 = free; bitmap page i is bytes [i * P, (i + 1) * P).
alignas(FS_PAGE_BUFFER_ALIGN) uint8_t g_bitmap[FS_BUFFER_BITMAP_BYTES];
// The bitmap as the last commit left it on flash, for the collector's
// question whether a page's data can still be needed.
uint8_t g_bitmap_committed[FS_BUFFER_BITMAP_BYTES];

struct WriteEntry {
    const uint8_t *data;
    uint32_t page;
    uint32_t group;
};
WriteEntry g_write_list[kWriteListMax];

bool is_group(uint32_t g) { return g >= 1 && g <= FS_BUFFER_GROUPS; }

// ---- bitmap ---------------------------------------------------------------------------
uint32_t bitmap_word(uint32_t w) { return le32_get(g_bitmap + 4 * w); }
void bitmap_word_set(uint32_t w, uint32_t v) { le32_put(g_bitmap + 4 * w, v); }
bool bit_free(uint32_t page) { return (bitmap_word(page / 32) >> (page % 32) & 1u) != 0; }
bool committed_free(uint32_t page) { return (le32_get(g_bitmap_committed + 4 * (page / 32)) >> (page % 32) & 1u) != 0; }
void note_committed(const fs_buffer *b, uint32_t i) {
    memcpy(g_bitmap_committed + i * b->page_size, g_bitmap + i * b->page_size, b->page_size);
}

bool bitmap_page_dirty(const fs_buffer *b, uint32_t i) { return (b->bitmap_dirty[i / 32] >> (i % 32) & 1u) != 0; }

// changed grows by one when a bitmap page first becomes dirty, however many of its bits change.
// With 2048-byte pages one bitmap page covers 16384 pages, so page 20000 dirties bitmap page 1.
void mark_bitmap_dirty(fs_buffer *b, uint32_t page) {
    const uint32_t i = page / (8 * b->page_size);
    if (!bitmap_page_dirty(b, i)) {
        b->bitmap_dirty[i / 32] |= 1u << (i % 32);
        ++b->changed;
    }
}

void set_bit(fs_buffer *b, uint32_t page, bool free) {
    uint32_t w = bitmap_word(page / 32);
    const uint32_t m = 1u << (page % 32);
    bitmap_word_set(page / 32, free ? (w | m) : (w & ~m));
    mark_bitmap_dirty(b, page);
}

// ---- special values -------------------------------------------------------------------
uint32_t &sv(fs_buffer *b, uint32_t n) { return b->special[n]; }
void sv_set(fs_buffer *b, uint32_t n, uint32_t v) {
    b->special[n] = v;
    b->special_dirty |= 1u << n;
}

// Reads the 32 words from the page manager and gives what a file system
// never started lacks its starting values.
void load_specials(fs_buffer *b) {
    for (uint32_t n = 0; n < FS_BUFFER_SPECIALS; ++n) b->special[n] = b->pm->ops->get_info(b->pm, n);
    b->special_dirty = 0;
    if (sv(b, FS_SPECIAL_COMMITTED) == kNone) sv_set(b, FS_SPECIAL_COMMITTED, 0);
    for (uint32_t g = 1; g <= FS_BUFFER_GROUPS; ++g) {
        // The reserved word stands for the whole group: while it holds kNone the group was never
        // set up, and it gets no limit, no reservation and no use.
        if (sv(b, FS_SPECIAL_RESERVED(g)) != kNone) continue;
        sv_set(b, FS_SPECIAL_LIMIT(g), kNone);
        sv_set(b, FS_SPECIAL_RESERVED(g), 0);
        sv_set(b, FS_SPECIAL_USED(g), 0);
    }
    if (sv(b, FS_SPECIAL_TOTAL) == kNone) sv_set(b, FS_SPECIAL_TOTAL, b->pm->ops->space_limit(b->pm));
    b->total = sv(b, FS_SPECIAL_TOTAL);
}

// ---- the cache ------------------------------------------------------------------------
uint32_t age(const fs_buffer *b, uint32_t s) { return b->clock - b->slot[s].last_use; }

// Finds the slot of page or gives it one. The scan for a hit covers all 30 slots, so a page is not
// cached twice. On a miss the least recently used clean slot among the first ten probes is taken
// or, if they have none, the first clean one after them. Held and dirty slots are not replaced:
// someone has a pointer to them, or their bytes are not on flash yet.
uint32_t lookup(fs_buffer *b, uint32_t page, bool load, bool fresh) {
    uint32_t start = page & b->hash_mask;
    // The mask gives 0 to 31 but there are 30 slots: page 31 starts at slot 1.
    if (start >= kSlots) start -= kSlots;
    uint32_t found = kNone;
    for (uint32_t i = 0; i < kSlots && found == kNone; ++i) {
        const uint32_t s = (start + i) % kSlots;
        if (b->slot[s].page == page) found = s;
    }
    if (found == kNone) {
        for (uint32_t i = 0; i < kSlots; ++i) {
            const uint32_t s = (start + i) % kSlots;
            if (b->slot[s].state == FS_BUFFER_CLEAN && (found == kNone || age(b, s) > age(b, found))) found = s;
            if (found != kNone && i + 1 >= kReplaceProbes) break;
        }
        if (found == kNone) ERR_FATAL_IN(kFile, page, 0, 0);   // every slot held or dirty
        b->slot[found].page = page;
        // Without load the buffer still has the old page's bytes under the new number;
        // fs_buffer_load_data fills it itself or gives the slot up.
        if (load) {
            if (fresh) memset(b->buffer[found], 0xFF, b->page_size);
            else b->pm->ops->read(b->pm, page, b->buffer[found]);
        }
    }
    b->slot[found].last_use = b->clock++;
    return found;
}

uint32_t slot_of(const fs_buffer *b, uint32_t page) {
    for (uint32_t s = 0; s < kSlots; ++s)
        if (b->slot[s].page == page) return s;
    return kNone;
}

void empty_slots(fs_buffer *b) {
    // The clock starts at 1, so last_use 0 makes an empty slot look older than one just used.
    for (fs_buffer_slot &s : b->slot) s = {FS_BUFFER_CLEAN, 0, kNone, 0};
}

void reset_walk(fs_buffer *b) {
    for (fs_buffer_walk &w : b->walk) w = {kNone, 0};
}

// A dirty page goes to DIRTY_READ, not CLEAN_READ, so that release still knows it must be written.
// Readers are not counted: the first release ends the hold for all of them.
uint8_t *take_read(fs_buffer *b, uint32_t page) {
    if (page >= b->total) ERR_FATAL_IN(kFile, page, b->total, 0);
    const uint32_t s = lookup(b, page, true, false);
    fs_buffer_slot &slot = b->slot[s];
    if (slot.state == FS_BUFFER_WRITING) ERR_FATAL_IN(kFile, page, slot.state, 0);
    slot.state = slot.state == FS_BUFFER_DIRTY ? FS_BUFFER_DIRTY_READ
                 : slot.state == FS_BUFFER_DIRTY_READ ? FS_BUFFER_DIRTY_READ
                                                      : FS_BUFFER_CLEAN_READ;
    return b->buffer[s];
}

uint8_t *take_write(fs_buffer *b, uint32_t page, int fresh, uint32_t write_group) {
    if (page >= b->total) ERR_FATAL_IN(kFile, page, b->total, 0);
    const uint32_t s = lookup(b, page, true, fresh != 0);
    fs_buffer_slot &slot = b->slot[s];
    // Someone reads from this buffer: it must not change under them.
    if (slot.state == FS_BUFFER_CLEAN_READ || slot.state == FS_BUFFER_DIRTY_READ)
        ERR_FATAL_IN(kFile, page, slot.state, 0);
    slot.write_group = uint8_t(write_group);
    slot.state = FS_BUFFER_WRITING;
    return b->buffer[s];
}

// Moves the page to the state that flush or lookup looks for: DIRTY to be written, CLEAN to be
// replaceable. changed goes up with each finished write, so a page written twice before a flush
// counts twice.
void release(fs_buffer *b, uint32_t page) {
    const uint32_t s = slot_of(b, page);
    if (s == kNone) ERR_FATAL_IN(kFile, page, 0, 0);
    fs_buffer_slot &slot = b->slot[s];
    switch (slot.state) {
    case FS_BUFFER_WRITING:
        slot.state = FS_BUFFER_DIRTY;
        ++b->changed;
        break;
    case FS_BUFFER_DIRTY_READ:
    case FS_BUFFER_DIRTY:
        slot.state = FS_BUFFER_DIRTY;
        break;
    default:
        slot.state = FS_BUFFER_CLEAN;
        break;
    }
}

// ---- accounting -----------------------------------------------------------------------
uint32_t over(uint32_t use, uint32_t reserved) { return use > reserved ? use - reserved : 0; }

// The pages of group g (0 = no group) beyond its reservation if it grew by n.
uint32_t part_of_growth(fs_buffer *b, uint32_t g, uint32_t n) {
    if (!is_group(g)) return n;
    const uint32_t u = sv(b, FS_SPECIAL_USED(g)), r = sv(b, FS_SPECIAL_RESERVED(g));
    // Reserved 10, used 8, growing by 5: over(13, 10) - over(8, 10) = 3, because two of the pages
    // were reserved beforehand.
    return over(u + n, r) - over(u, r);
}

// -1028 when the committed count would reach the total.
int32_t charge(fs_buffer *b, uint32_t g, uint32_t n) {
    const uint32_t part = part_of_growth(b, g, n);
    // Pages inside the reservation are committed already.
    if (part > 0 && uint64_t(sv(b, FS_SPECIAL_COMMITTED)) + part >= b->total) return FS_BUFFER_NO_SPACE;
    if (is_group(g)) sv_set(b, FS_SPECIAL_USED(g), sv(b, FS_SPECIAL_USED(g)) + n);
    sv_set(b, FS_SPECIAL_COMMITTED, sv(b, FS_SPECIAL_COMMITTED) + part);
    sv_set(b, FS_SPECIAL_IN_USE, sv(b, FS_SPECIAL_IN_USE) + part);
    return 0;
}

// Mirror of charge: with 13 used and 10 reserved, giving back 5 lowers the committed count by 3,
// and the other two stay committed as reservation. Giving back more than is counted is fatal, as
// the counts would wrap.
void uncharge(fs_buffer *b, uint32_t g, uint32_t n) {
    uint32_t part = n;
    if (is_group(g)) {
        const uint32_t u = sv(b, FS_SPECIAL_USED(g)), r = sv(b, FS_SPECIAL_RESERVED(g));
        if (u < n) ERR_FATAL_IN(kFile, g, u, n);
        part = over(u, r) - over(u - n, r);
        sv_set(b, FS_SPECIAL_USED(g), u - n);
    }
    if (sv(b, FS_SPECIAL_COMMITTED) < part || sv(b, FS_SPECIAL_IN_USE) < part)
        ERR_FATAL_IN(kFile, sv(b, FS_SPECIAL_COMMITTED), sv(b, FS_SPECIAL_IN_USE), part);
    sv_set(b, FS_SPECIAL_COMMITTED, sv(b, FS_SPECIAL_COMMITTED) - part);
    sv_set(b, FS_SPECIAL_IN_USE, sv(b, FS_SPECIAL_IN_USE) - part);
}

// ---- the tree walk and the free queue -----------------------------------------------
// One page out of the tree below page (level: its height, 0 = a leaf). The
// page itself once nothing is left below it.
uint32_t walk(fs_buffer *b, uint32_t page, uint32_t level) {
    if (level == 0) return page;
    fs_buffer_walk &w = b->walk[level];
    if (w.page != page) w = {page, 0};
    const uint32_t q = b->page_size / 4;
    const uint8_t *p = take_read(b, page);
    uint32_t i = w.resume, child = kNone;
    for (; i < q && (child = le32_get(p + 4 * i)) == kNone; ++i) {}
    // Released before the descent: the deeper walk needs slots of its own, and the take_write
    // below is fatal on a page still held for reading.
    release(b, page);
    // A level-1 page with three pointers comes apart in four calls: the three leaves first, then
    // the page itself, found empty.
    if (i >= q) {
        w = {kNone, 0};
        return page;
    }
    const uint32_t got = walk(b, child & kPageMask, level - 1);
    // The child itself came back, so nothing is left below it and its pointer goes. Otherwise the
    // child still has pages and the next call returns to it.
    if (got == (child & kPageMask)) {
        uint8_t *wp = take_write(b, page, 0, kWalkGroup);
        le32_put(wp + 4 * i, kNone);
        release(b, page);
        w.resume = i + 1;
    } else {
        w.resume = i;
    }
    return got;
}

uint32_t heap_at(const uint8_t *q, uint32_t i) { return le32_get(q + kQueueHeader + 4 * i); }
void heap_put(uint8_t *q, uint32_t i, uint32_t v) { le32_put(q + kQueueHeader + 4 * i, v); }

// The heap has its smallest entry on top. With the level in the top bits, single pages come before
// trees, and lower page numbers first within a level. Larger parents move down until v fits.
void heap_push(uint8_t *q, uint32_t v) {
    uint32_t n = le32_get(q + 4);
    uint32_t i = n++;
    while (i > 0) {
        const uint32_t parent = (i - 1) / 2;
        if (heap_at(q, parent) <= v) break;
        heap_put(q, i, heap_at(q, parent));
        i = parent;
    }
    heap_put(q, i, v);
    le32_put(q + 4, n);
}

// Moves the last entry down from the root in place of the top. The smaller of two children moves
// up, so no parent ends up larger than its children.
void heap_pop(uint8_t *q) {
    uint32_t n = le32_get(q + 4);
    if (n == 0) ERR_FATAL_IN(kFile, 0, 0, 0);
    const uint32_t last = heap_at(q, --n);
    uint32_t i = 0;
    for (;;) {
        uint32_t c = 2 * i + 1;
        if (c >= n) break;
        if (c + 1 < n && heap_at(q, c + 1) < heap_at(q, c)) ++c;
        if (heap_at(q, c) >= last) break;
        heap_put(q, i, heap_at(q, c));
        i = c;
    }
    if (n > 0) heap_put(q, i, last);
    le32_put(q + 4, n);
}

// Puts an empty queue page in front of the old head. The old head has to be stored in the page
// before the special value is overwritten, or the older queue pages would be lost.
void new_queue_page(fs_buffer *b, uint32_t page) {
    uint8_t *q = take_write(b, page, 1, kWalkGroup);
    le32_put(q, sv(b, FS_SPECIAL_FREE_QUEUE));
    le32_put(q + 4, 0);
    release(b, page);
    sv_set(b, FS_SPECIAL_FREE_QUEUE, page);
}

// One freed page out of the queue, or none.
uint32_t pop(fs_buffer *b) {
    const uint32_t qp = sv(b, FS_SPECIAL_FREE_QUEUE);
    if (qp == kNone) return kNone;
    const uint8_t *q = take_read(b, qp);
    const uint32_t count = le32_get(q + 4), prev = le32_get(q), top = count != 0 ? heap_at(q, 0) : 0;
    // count, prev and top are copied out above because walk may replace this slot and heap_pop
    // needs the page for writing.
    release(b, qp);
    // An empty queue page is itself the free page, and the one before it becomes the head.
    if (count == 0) {
        sv_set(b, FS_SPECIAL_FREE_QUEUE, prev);
        return qp;
    }
    const uint32_t page = top & kPageMask, level = top >> kLevelShift;
    const uint32_t got = level == 0 ? page : walk(b, page, level);
    // The entry leaves the heap once its root has come out; until then the tree stays queued, one
    // page smaller.
    if (got == page) {
        heap_pop(take_write(b, qp, 0, kWalkGroup));
        release(b, qp);
    }
    return got;
}

void push(fs_buffer *b, uint32_t entry) {
    const uint32_t qp = sv(b, FS_SPECIAL_FREE_QUEUE);
    heap_push(take_write(b, qp, 0, kWalkGroup), entry);
    release(b, qp);
}

uint32_t queue_count(fs_buffer *b) {
    const uint32_t qp = sv(b, FS_SPECIAL_FREE_QUEUE);
    if (qp == kNone) return kNone;
    const uint32_t n = le32_get(take_read(b, qp) + 4);
    release(b, qp);
    return n;
}

// ---- writing back ---------------------------------------------------------------------
void flush(fs_buffer *b, uint32_t limit) {
    reset_walk(b);
    uint32_t n = 0;
    for (uint32_t s = 0; s < kSlots; ++s) {
        fs_buffer_slot &slot = b->slot[s];
        if (slot.state != FS_BUFFER_DIRTY) continue;
        if (n == kWriteListMax) ERR_FATAL_IN(kFile, n, 0, 0);
        g_write_list[n++] = {b->buffer[s], slot.page, slot.write_group};
        // The slot counts as clean before its bytes are written, which works because no lookup
        // that could reuse the buffer runs between here and the write loop.
        slot.state = FS_BUFFER_CLEAN;
        if (b->changed > 0) --b->changed;
    }
    for (uint32_t i = 0; i < FS_BUFFER_SPECIALS; ++i)
        if ((b->special_dirty >> i & 1u) != 0) b->pm->ops->set_info(b->pm, i, b->special[i]);
    b->special_dirty = 0;
    for (uint32_t i = 0; i < b->bitmap_pages; ++i) {
        if (!bitmap_page_dirty(b, i)) continue;
        if (limit != 0 && n >= limit) break;
        if (n == kWriteListMax) ERR_FATAL_IN(kFile, n, 0, 0);
        g_write_list[n++] = {g_bitmap + i * b->page_size, b->bitmap_first + i, FS_BUFFER_WG_BITMAP};
        b->bitmap_dirty[i / 32] &= ~(1u << (i % 32));
        note_committed(b, i);
        if (b->changed > 0) --b->changed;
    }
    for (uint32_t i = 0; i < n; ++i) b->pm->ops->write(b->pm, g_write_list[i].page, g_write_list[i].data, g_write_list[i].group);
}

// ---- operations -----------------------------------------------------------------------
uint32_t op_page_size(fs_buffer *b) { return b->page_size; }

void op_begin(fs_buffer *b) {
    if (++b->nesting == 1) b->changed = 0;
}

// Only the outermost end commits. Before the flush up to ten queued pages get their bits set to
// free, so a large freed tree is worked off over several commits. These bits and the queue changes
// behind them go out in the same transaction, so the two cannot disagree after a reset.
void op_end(fs_buffer *b) {
    if (b->nesting <= 0) ERR_FATAL_IN(kFile, b->nesting, 0, 0);
    if (b->nesting == 1) {
        b->pm->ops->start_transaction(b->pm);
        for (uint32_t k = 0; k < kCommitFrees && b->changed < kTooLarge; ++k) {
            const uint32_t page = pop(b);
            if (page == kNone) break;
            // A queued page keeps its in-use bit until now; a bit already free means the page was
            // freed twice.
            if (bit_free(page)) ERR_FATAL_IN(kFile, page, 0, 0);
            set_bit(b, page, true);
        }
        flush(b, 0);
        b->pm->ops->end_transaction(b->pm);
    }
    --b->nesting;
}

// Gives up every nesting level at once, whichever one failed. Cached pages are forgotten, dirty or
// not, and the special values come back from the page manager.
void op_rollback(fs_buffer *b) {
    b->nesting = 0;
    empty_slots(b);
    load_specials(b);
    // The pointers that walk cleared are back with the old pages; a kept cursor would start behind
    // them and skip them.
    reset_walk(b);
    for (uint32_t i = 0; i < b->bitmap_pages; ++i) {
        if (!bitmap_page_dirty(b, i)) continue;
        b->pm->ops->read(b->pm, b->bitmap_first + i, g_bitmap + i * b->page_size);
        b->bitmap_dirty[i / 32] &= ~(1u << (i % 32));
    }
    b->changed = 0;
}

int32_t op_too_large(fs_buffer *b) { return b->changed > kTooLarge ? 1 : 0; }

// Lets a long outer transaction empty dirty slots before the cache runs out of replaceable ones.
// The transaction stays open, with nesting unchanged.
void op_partial_flush(fs_buffer *b) {
    if (b->nesting != 1) ERR_FATAL_IN(kFile, b->nesting, 0, 0);
    b->pm->ops->start_transaction(b->pm);
    flush(b, kPartialFlushPages);
    b->pm->ops->end_transaction(b->pm);
}

// Starts at the word of the last find and wraps around, so full words at the front are not gone
// over each time. Word 2 holding 0x30 gives bit 4 and page 2 * 32 + 4 = 68. The bit is cleared at
// once, so the next search cannot return the same page.
uint32_t search_bitmap(fs_buffer *b) {
    const uint32_t words = (b->total + 31) / 32;
    uint32_t w = b->search < words ? b->search : 0;
    for (uint32_t n = 0; n <= words; ++n, w = w + 1 < words ? w + 1 : 0) {
        const uint32_t v = bitmap_word(w);
        if (v == 0) continue;
        const uint32_t bit = uint32_t(__builtin_ctz(v));
        const uint32_t page = 32 * w + bit;
        if (page >= b->total) ERR_FATAL_IN(kFile, page, b->total, 0);
        set_bit(b, page, false);
        b->search = w;
        return page;
    }
    return kNone;
}

// The group's count after this page must stay below its limit: with a limit of 10 the group gets
// to 9. Charging comes before the search, so a refusal for space there leaves queue and bitmap
// untouched. A page from the queue keeps its in-use bit and changes hands without the bitmap.
int32_t op_allocate(fs_buffer *b, uint32_t group, uint32_t *out) {
    if (b->nesting <= 0) ERR_FATAL_IN(kFile, group, 0, 0);
    if (is_group(group) && uint64_t(sv(b, FS_SPECIAL_LIMIT(group))) <= uint64_t(sv(b, FS_SPECIAL_USED(group))) + 1)
        return FS_BUFFER_QUOTA;
    if (const int32_t r = charge(b, group, 1); r != 0) return r;
    uint32_t page = pop(b);
    if (page == kNone) page = search_bitmap(b);
    if (page == kNone) {
        uncharge(b, group, 1);
        return FS_BUFFER_NO_SPACE;
    }
    if (page >= b->total) ERR_FATAL_IN(kFile, page, b->total, 0);
    *out = page;
    return 0;
}

// Frees one page straight in the bitmap, without the queue. Page 0 is fatal because it is not
// given out: create_bitmap leaves it marked in use.
void op_free_page(fs_buffer *b, uint32_t page, uint32_t group) {
    if (b->nesting <= 0) ERR_FATAL_IN(kFile, page, group, 0);
    if (page == 0 || page >= b->total) ERR_FATAL_IN(kFile, page, b->total, 0);
    uncharge(b, group, 1);
    set_bit(b, page, true);
}

// Gives up the tree at once in the counts and leaves its pages to be taken out one by one by later
// pops. pages is the caller's count and is not checked against the tree. A level of at most 3
// keeps the walk inside its four cursors.
void op_free_tree(fs_buffer *b, uint32_t root, uint32_t level, uint32_t pages, uint32_t group) {
    if (b->nesting <= 0) ERR_FATAL_IN(kFile, root, group, 0);
    if (level > 3 || root == 0 || root >= b->total) ERR_FATAL_IN(kFile, root, level, 0);
    uncharge(b, group, pages);
    const uint32_t count = queue_count(b);
    if (count == kNone || count > kQueueMax - 1) {
        // The freed pages themselves give the new queue page.
        const uint32_t page = level == 0 ? root : walk(b, root, level);
        new_queue_page(b, page);
        // The tree had nothing left below its root, and the root is now the queue page; pushing it
        // too would free it twice.
        if (page == root) return;
    }
    push(b, root | level << kLevelShift);
}

void op_mark_free(fs_buffer *b, uint32_t page) {
    if (page == 0 || page >= b->total) ERR_FATAL_IN(kFile, page, b->total, 0);
    set_bit(b, page, true);
}

uint32_t op_get_special(fs_buffer *b, uint32_t n) {
    if (n >= FS_BUFFER_SPECIALS) ERR_FATAL_IN(kFile, n, 0, 0);
    return b->special[n];
}

void op_set_special(fs_buffer *b, uint32_t n, uint32_t v) {
    if (n >= FS_BUFFER_SPECIALS) ERR_FATAL_IN(kFile, n, 0, 0);
    sv_set(b, n, v);
}

uint32_t op_changed(fs_buffer *b) { return b->nesting > 0 ? b->changed : 0; }
uint32_t op_total(fs_buffer *b) { return b->total; }
uint32_t op_committed(fs_buffer *b) { return b->special[FS_SPECIAL_COMMITTED]; }

// Rounds up, so 2049 bytes take two pages of 2048. The 64-bit sum keeps a size near 4 GiB from
// wrapping to a few pages.
uint32_t pages_of(const fs_buffer *b, uint32_t bytes) {
    return uint32_t((uint64_t(bytes) + b->page_size - 1) / b->page_size);
}

int32_t op_set_reservation(fs_buffer *b, uint32_t g, uint32_t bytes) {
    if (!is_group(g)) return FS_BUFFER_REFUSED;
    const uint32_t r_new = pages_of(b, bytes), r = sv(b, FS_SPECIAL_RESERVED(g)), u = sv(b, FS_SPECIAL_USED(g));
    const int64_t committed = sv(b, FS_SPECIAL_COMMITTED);
    if (committed - r + r_new > int64_t(b->total)) return FS_BUFFER_NO_SPACE;
    // The committed count takes each group with the larger of used and reserved. Used 8, reserved
    // 10, now 12: it moves by 4 - 2 = 2; with 15 used it would not move.
    const int64_t moved = int64_t(over(r_new, u)) - int64_t(over(r, u));
    sv_set(b, FS_SPECIAL_COMMITTED, uint32_t(committed + moved));
    sv_set(b, FS_SPECIAL_RESERVED(g), r_new);
    return 0;
}

int32_t op_set_quota(fs_buffer *b, uint32_t g, uint32_t bytes) {
    if (!is_group(g)) return FS_BUFFER_REFUSED;
    sv_set(b, FS_SPECIAL_LIMIT(g), pages_of(b, bytes));
    return 0;
}

uint32_t bytes_of(const fs_buffer *b, uint32_t pages) {
    const uint64_t v = uint64_t(pages) * b->page_size;
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
}

int32_t op_group_info(fs_buffer *b, uint32_t g, uint32_t out[3]) {
    if (!is_group(g)) return FS_BUFFER_REFUSED;
    out[0] = bytes_of(b, sv(b, FS_SPECIAL_LIMIT(g)));
    out[1] = bytes_of(b, sv(b, FS_SPECIAL_RESERVED(g)));
    out[2] = bytes_of(b, sv(b, FS_SPECIAL_USED(g)));
    return 0;
}

// A group number outside 1 to 8 counts as no group. The old group is uncharged before the new one
// is charged, so that a nearly full file system can still move pages, and a refusal puts the first
// charge back.
int32_t op_move_pages(fs_buffer *b, uint32_t, uint32_t, uint32_t from, uint32_t to, uint32_t pages) {
    if (!is_group(from)) from = 0;
    if (!is_group(to)) to = 0;
    if (from == to) return 0;
    if (is_group(to) && uint64_t(sv(b, FS_SPECIAL_LIMIT(to))) <= uint64_t(sv(b, FS_SPECIAL_USED(to))) + pages)
        return FS_BUFFER_QUOTA;
    uncharge(b, from, pages);
    if (const int32_t r = charge(b, to, pages); r != 0) {
        if (charge(b, from, pages) != 0) {
            // What was just given back always fits again.
            ERR_FATAL_IN(kFile, from, pages, 0);
        }
        return r;
    }
    return 0;
}

// Pass-throughs to the page manager.
int32_t op_sweep(fs_buffer *b) { return b->pm->ops->sweep ? b->pm->ops->sweep(b->pm) : FS_BUFFER_REFUSED; }
int32_t op_refresh(fs_buffer *b) { return b->pm->ops->refresh ? b->pm->ops->refresh(b->pm) : FS_BUFFER_REFUSED; }
#define FS_BUFFER_PASS(name, slot) \
    int32_t name(fs_buffer *b) { return b->pm->ops->slot ? b->pm->ops->slot(b->pm) : FS_BUFFER_REFUSED; }
FS_BUFFER_PASS(op_pm13, slot13)
FS_BUFFER_PASS(op_pm14, slot14)
FS_BUFFER_PASS(op_pm15, slot15)
FS_BUFFER_PASS(op_pm18, slot18)
FS_BUFFER_PASS(op_pm19, slot19)
FS_BUFFER_PASS(op_pm20, slot20)
FS_BUFFER_PASS(op_pm22, slot22)
FS_BUFFER_PASS(op_pm23, slot23)
FS_BUFFER_PASS(op_pm24, slot24)
#undef FS_BUFFER_PASS
int32_t op_pm16(fs_buffer *b, uint32_t *out) {
    return b->pm->ops->slot16 ? b->pm->ops->slot16(b->pm, out) : FS_BUFFER_REFUSED;
}
int32_t op_pm17(fs_buffer *b, uint32_t *out) {
    return b->pm->ops->slot17 ? b->pm->ops->slot17(b->pm, out) : FS_BUFFER_REFUSED;
}
int32_t op_pm21(fs_buffer *b, uint32_t *o1, uint32_t *o2) {
    return b->pm->ops->slot21 ? b->pm->ops->slot21(b->pm, o1, o2) : FS_BUFFER_REFUSED;
}

// The entries go by position and must keep the order of the fields in fs_buffer_ops.
constexpr fs_buffer_ops kOps = {
    op_page_size, op_begin, op_end, op_rollback, op_too_large, op_partial_flush, op_allocate, take_read,
    take_write, release, op_free_page, op_free_tree, op_mark_free, op_get_special, op_set_special, op_changed,
    op_total, op_committed, op_set_reservation, op_set_quota, op_group_info, op_move_pages, op_sweep, op_refresh,
    op_pm13, op_pm14, op_pm15, op_pm16, op_pm17, op_pm18, op_pm19, op_pm20, op_pm21, op_pm22, op_pm23, op_pm24,
};

// The read-only variant: reads and caches, refuses or ignores the rest.
void ro_nothing(fs_buffer *) {}
int32_t ro_zero(fs_buffer *) { return 0; }
uint32_t ro_zero_u(fs_buffer *) { return 0; }
int32_t ro_refused(fs_buffer *) { return FS_BUFFER_REFUSED; }
int32_t ro_allocate(fs_buffer *, uint32_t, uint32_t *) { return FS_BUFFER_REFUSED; }
uint8_t *ro_take_write(fs_buffer *, uint32_t page, int, uint32_t) {
    ERR_FATAL_IN(kFile, page, 0, 0);
    return nullptr;
}
void ro_free_page(fs_buffer *, uint32_t, uint32_t) {}
void ro_free_tree(fs_buffer *, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ro_mark_free(fs_buffer *, uint32_t) {}
void ro_set_special(fs_buffer *, uint32_t, uint32_t) {}
int32_t ro_group(fs_buffer *, uint32_t, uint32_t) { return FS_BUFFER_REFUSED; }
int32_t ro_group_info(fs_buffer *, uint32_t, uint32_t *) { return FS_BUFFER_REFUSED; }
int32_t ro_move(fs_buffer *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return FS_BUFFER_REFUSED; }
int32_t ro_out(fs_buffer *, uint32_t *) { return FS_BUFFER_REFUSED; }
int32_t ro_out2(fs_buffer *, uint32_t *, uint32_t *) { return FS_BUFFER_REFUSED; }

constexpr fs_buffer_ops kReadOnlyOps = {
    op_page_size, ro_nothing, ro_nothing, ro_nothing, ro_zero, ro_nothing, ro_allocate, take_read,
    ro_take_write, release, ro_free_page, ro_free_tree, ro_mark_free, op_get_special, ro_set_special, ro_zero_u,
    op_total, op_committed, ro_group, ro_group, ro_group_info, ro_move, ro_refused, ro_refused,
    ro_refused, ro_refused, ro_refused, ro_out, ro_out, ro_refused, ro_refused, ro_refused, ro_out2, ro_refused,
    ro_refused, ro_refused,
};

// ---- start ----------------------------------------------------------------------------
// A page is live while its bit says in use, and also while the last commit
// says so: a page freed in the running transaction keeps its data until
// the free is on flash, since a reset or a rollback can still bring it
// back. A page free in both is dead even while other bits of its bitmap
// page change, which they do in nearly every transaction.
int live(void *, uint32_t page) {
    // The bitmap has bits for pages 0 to 524287. A page past them cannot be looked up, so its data
    // is kept.
    if (page >= 8u * FS_BUFFER_BITMAP_BYTES) return 1;
    return !bit_free(page) || !committed_free(page) ? 1 : 0;
}
int all_live(void *, uint32_t) { return 1; }
// The page manager keeps this registration for the file system's own use
// and does not call it.
void free_count(void *, uint32_t) {}

// At 512 bytes or more a queue page has room for its 126 entries, and the bitmap splits into at
// most 128 pages, as many as bitmap_dirty has bits.
bool page_size_ok(uint32_t p) { return p >= 512 && (p & (p - 1)) == 0 && FS_BUFFER_BITMAP_BYTES % p == 0; }

void init_object(fs_buffer *b, fs_pm *pm, uint32_t page_size, uint8_t *const buffers[kSlots], bool read_only) {
    memset(static_cast<void *>(b), 0, sizeof *b);
    b->ops = read_only ? &kReadOnlyOps : &kOps;
    b->clock = 1;
    b->pm = pm;
    b->page_size = page_size;
    b->read_only = read_only ? 1 : 0;
    b->hash_mask = 31;
    for (uint32_t s = 0; s < kSlots; ++s) b->buffer[s] = buffers[s];
    empty_slots(b);
    reset_walk(b);
    load_specials(b);
    if (read_only) b->special_dirty = 0;
}

// Marks page 0 and the n bitmap pages behind it as in use and the others below total as free; it
// relies on a bitmap of zeros. With 4096 pages of 2048 bytes, n is 1, pages 2 to 4095 are free,
// and the committed count starts at 2.
void create_bitmap(fs_buffer *b) {
    const uint32_t n = b->bitmap_pages;
    for (uint32_t p = n + 1; p < b->total; ++p) bitmap_word_set(p / 32, bitmap_word(p / 32) | 1u << (p % 32));
    b->bitmap_first = 1;
    fs_pm *pm = b->pm;
    pm->ops->start_transaction(pm);
    for (uint32_t i = 0; i < n; ++i) {
        // Splits a large bitmap over several transactions: 32 pages go as 17 and 15, the last
        // batch together with the special values.
        if (i > 0 && i % kCreateBatch == 0) {
            pm->ops->end_transaction(pm);
            pm->ops->start_transaction(pm);
        }
        pm->ops->write(pm, 1 + i, g_bitmap + i * b->page_size, FS_BUFFER_WG_BITMAP);
    }
    sv_set(b, FS_SPECIAL_COMMITTED, n + 1);
    sv_set(b, FS_SPECIAL_IN_USE, n + 1);
    sv_set(b, FS_SPECIAL_BITMAP, 1);   // last: a start cut before this commit creates it again
    memcpy(g_bitmap_committed, g_bitmap, sizeof g_bitmap);
    for (uint32_t i = 0; i < FS_BUFFER_SPECIALS; ++i)
        if ((b->special_dirty >> i & 1u) != 0) pm->ops->set_info(pm, i, b->special[i]);
    b->special_dirty = 0;
    pm->ops->end_transaction(pm);
    MSG_LOG(MSG_LVL_HIGH, "fs_buffer: bitmap of %u pages created", n);
}

// 0, or -1 when the bitmap cannot be managed or (read-only) does not exist.
int load_bitmap(fs_buffer *b, bool read_only) {
    const uint32_t per_page = 8 * b->page_size;
    b->bitmap_pages = (b->total + per_page - 1) / per_page;
    if (b->bitmap_pages > FS_BUFFER_BITMAP_BYTES / b->page_size) {
        if (read_only) return -1;
        ERR_FATAL_IN(kFile, b->bitmap_pages, b->total, 0);
    }
    // Zero means in use, so bits past the total are not found by the search.
    memset(g_bitmap, 0, sizeof g_bitmap);
    memset(g_bitmap_committed, 0, sizeof g_bitmap_committed);
    memset(b->bitmap_dirty, 0, sizeof b->bitmap_dirty);
    b->search = 0;
    if (sv(b, FS_SPECIAL_BITMAP) != kNone) {
        b->bitmap_first = sv(b, FS_SPECIAL_BITMAP);
        for (uint32_t i = 0; i < b->bitmap_pages; ++i) {
            b->pm->ops->read(b->pm, b->bitmap_first + i, g_bitmap + i * b->page_size);
            note_committed(b, i);
        }
        return 0;
    }
    if (read_only) return -1;
    create_bitmap(b);
    return 0;
}

void check_buffers(uint32_t page_size, uint8_t *const buffers[kSlots]) {
    for (uint32_t s = 0; s < kSlots; ++s)
        if (!fs_page_buffer_ok(buffers[s])) ERR_FATAL_IN(kFile, s, err_ptr_word(buffers[s]), page_size);
}

}  // namespace

// The order matters: init_object loads the total, load_bitmap sizes the bitmap by it, and live is
// registered once the bitmap it reads is filled.
fs_buffer *fs_buffer_init(fs_buffer *b, fs_pm *pm, uint32_t page_size, uint8_t *const buffers[FS_BUFFER_SLOTS]) {
    if (b == nullptr || pm == nullptr || !page_size_ok(page_size)) ERR_FATAL_IN(kFile, page_size, 0, 0);
    check_buffers(page_size, buffers);
    init_object(b, pm, page_size, buffers, false);
    load_bitmap(b, false);
    pm->ops->set_liveness_cb(pm, live, b);
    pm->ops->set_free_count_cb(pm, free_count, b);
    return b;
}

fs_buffer *fs_buffer_init_read_only(fs_buffer *b, fs_pm *pm, uint32_t page_size,
                                    uint8_t *const buffers[FS_BUFFER_SLOTS]) {
    if (b == nullptr || pm == nullptr || !page_size_ok(page_size)) return nullptr;
    for (uint32_t s = 0; s < kSlots; ++s)
        if (!fs_page_buffer_ok(buffers[s])) return nullptr;
    init_object(b, pm, page_size, buffers, true);
    if (load_bitmap(b, true) != 0) return nullptr;
    pm->ops->set_liveness_cb(pm, all_live, b);
    pm->ops->set_free_count_cb(pm, free_count, b);
    return b;
}

int32_t fs_buffer_load_data(fs_buffer *b, uint32_t page) {
    if (page >= b->total) ERR_FATAL_IN(kFile, page, b->total, 0);
    if (slot_of(b, page) != kNone) return 0;
    const uint32_t s = lookup(b, page, false, false);
    if (fs_pm_read_data(b->pm, page, b->buffer[s]) == 0) return 0;
    // The slot was already entered under this page; without this the next lookup would return a
    // failed read as good data.
    b->slot[s].page = kNone;
    return -1;
}

// The range check comes first, because bit_free would read outside the bitmap for a large page
// number.
int fs_buffer_page_is_free(const fs_buffer *b, uint32_t page) {
    return page < b->total && bit_free(page) ? 1 : 0;
}
