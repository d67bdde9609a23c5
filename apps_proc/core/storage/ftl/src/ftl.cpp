// Flash-partition interface: named partitions of the flash driver as dense
// runs of good blocks.
//
// Logical block k is the k-th block whose bitmap bit is clear. Retiring a
// block therefore moves every later logical block onto the next good block;
// their contents are carried along (last first, so that no block is erased
// before what it holds has moved on), under a record on flash that the next
// open finishes (see "retiring a block"), and the retirement is refused
// before anything moves when no spare good block or no bounce buffer is left.
#include <cmath>
#include <cstring>

#include "flash.h"
#include "ftl_internal.h"
#include "hw_io.h"
#include "memheap.h"

namespace ftl {

State g;

namespace {

bool valid(const ftl_slot *s) {
    for (const ftl_slot &slot : g.slots)
        if (&slot == s && slot.used) return true;
    return false;
}

void mark_bad(ftl_slot *s, uint32_t b) { s->bitmap[b / 8] |= uint8_t(1u << (b % 8)); }

uint32_t good_blocks(const ftl_slot *s) {
    uint32_t n = 0;
    for (uint32_t b = 0; b < s->phys_blocks; ++b) n += is_bad(s, b) ? 0 : 1;
    return n;
}

// The physical block of logical block k; false when too few good blocks.
bool logical_to_physical(const ftl_slot *s, uint32_t k, uint32_t *out) {
    for (uint32_t b = 0; b < s->phys_blocks; ++b) {
        if (is_bad(s, b)) continue;
        if (k-- == 0) {
            *out = b;
            return true;
        }
    }
    return false;
}

// ---- bounce buffers -------------------------------------------------------

int take_bounce(uint32_t size) {
    for (int i = 0; i < int(kBounceBuffers); ++i) {
        Bounce &b = g.bounces[i];
        if (b.region != nullptr) continue;
        zvrt_mem_pool pool = nullptr;
        if (zvrt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool) != ZVRT_EOK) return -1;
        zvrt_mem_region_attr attr;
        zvrt_mem_region_attr_init(&attr);
        attr.size = size;
        zvrt_mem_region region = nullptr;
        if (zvrt_mem_region_create(&region, size, pool, &attr) != ZVRT_EOK) return -1;
        zvrt_mem_region_attr_get(region, &attr);
        const uint32_t phys = zvrt_lookup_physaddr(attr.virtaddr);
        void *host = phys != 0 ? sim_phys_to_virt(phys) : nullptr;
        if (host == nullptr) {
            zvrt_mem_region_delete(region);
            return -1;
        }
        b = Bounce{static_cast<uint8_t *>(host), region};
        return i;
    }
    return -1;
}

}  // namespace

void give_bounce(int i) {
    if (i < 0 || i >= int(kBounceBuffers) || g.bounces[i].region == nullptr) return;
    zvrt_mem_region_delete(g.bounces[i].region);
    g.bounces[i] = Bounce{};
}

namespace {

// Holds a bounce buffer for a scope.
class BounceHold {
public:
    explicit BounceHold(uint32_t size) : i_(take_bounce(size)) {}
    ~BounceHold() { give_bounce(i_); }
    BounceHold(const BounceHold &) = delete;
    BounceHold &operator=(const BounceHold &) = delete;
    uint8_t *get() const { return i_ < 0 ? nullptr : g.bounces[i_].host; }

private:
    int i_;
};

// ---- pages and blocks through the driver -------------------------------------

dal_result pages_io(ftl_slot *s, bool write, uint32_t block, uint32_t offset, uint32_t count,
                    void *buffer) {
    flash_buffers b{buffer, 0, count * s->page_size, 0, nullptr, 0, 0, 0};
    const flash_page_req p{block * s->pages_per_block + offset, count, s->page_size, 0};
    return write ? flash_write_pages(s->dev, FLASH_MAIN, &b, &p)
                 : flash_read_pages(s->dev, FLASH_MAIN, &b, &p);
}

dal_result erase_physical(ftl_slot *s, uint32_t block) {
    int32_t result = 0;
    flash_erase_req r{block, 1, &result};
    return flash_erase_blocks(s->dev, &r, 1);
}

// ---- retiring a block ------------------------------------------------------------
//
// Retiring block F moves every later logical block onto the next good block,
// and only F's bad mark (written last) switches the dense mapping over; the
// moves overwrite old homes before that. So a retirement keeps a record on
// flash that the next open finishes:
// - the journal: page 0 (then 1, 2, ... as replacements fail on the way) of
//   the partition's last good block, while that block is a spare the moves
//   do not need. A record page names F, the pages of F kept, the blocks
//   that failed as new homes (marked only at the end, before F) and a
//   nonce. The record is erased after the marks.
// - a tag in the spare bytes of every page a move writes: the nonce, the
//   logical block, the page's place among the block's moved pages and their
//   number. A new home holding all of them holds a whole copy.
// A move never erases a block before what it holds has a whole copy
// elsewhere (last first), so finishing is moving again every logical block
// whose home lacks a whole copy, from its newest whole copy or else from
// where it lay before. An open finding a record whose F is not marked
// finishes the retirement that way; a record whose F is marked is done.
// With a single good spare left no journal fits: that retirement runs as
// before, unrecorded.

constexpr uint32_t kRecordMagic = 0x4A4C5446u;   // "FTLJ"
constexpr uint32_t kRecordVersion = 1;
constexpr uint32_t kTagMagic = 0x47544C46u;      // "FLTG"
constexpr uint32_t kTagBytes = 14;
constexpr uint32_t kMaxFailedHomes = 8;

struct Plan {
    uint32_t nonce;
    uint32_t failed;                        // F, physical
    uint32_t keep;                          // pages of F kept
    uint32_t homes[kMaxFailedHomes];        // new homes that failed on the way
    uint32_t n_homes;
    bool journaled;
    uint32_t journal;                       // block of the record
    uint32_t record_page;                   // next free page of it
};

bool in_plan(const Plan &p, uint32_t b) {
    if (b == p.failed) return true;
    for (uint32_t i = 0; i < p.n_homes; ++i)
        if (p.homes[i] == b) return true;
    return false;
}

// Logical block k's physical block before the plan's blocks went bad, or
// (after) once they have.
bool position(const ftl_slot *s, const Plan &p, bool after, uint32_t k, uint32_t *out) {
    for (uint32_t b = 0; b < s->phys_blocks; ++b) {
        if (after ? is_bad(s, b) || in_plan(p, b) : is_bad(s, b) && !in_plan(p, b)) continue;
        if (k-- == 0) {
            *out = b;
            return true;
        }
    }
    return false;
}

uint32_t last_good(const ftl_slot *s) {
    for (uint32_t b = s->phys_blocks; b-- > 0;)
        if (!is_bad(s, b)) return b;
    return UINT32_MAX;
}

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

uint32_t words_sum(const uint8_t *p, uint32_t words) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < words * 4; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

constexpr uint32_t kRecordWords = 6 + kMaxFailedHomes;

void record_bytes(const Plan &p, uint8_t *page, uint32_t size) {
    std::memset(page, 0xFF, size);
    const uint32_t w[6] = {kRecordMagic, kRecordVersion, p.nonce, p.failed, p.keep, p.n_homes};
    for (uint32_t i = 0; i < 6; ++i) put32(page + 4 * i, w[i]);
    for (uint32_t i = 0; i < kMaxFailedHomes; ++i) put32(page + 24 + 4 * i, i < p.n_homes ? p.homes[i] : 0);
    put32(page + 4 * kRecordWords, words_sum(page, kRecordWords));
}

bool record_parse(const uint8_t *page, Plan *p) {
    if (get32(page) != kRecordMagic || get32(page + 4) != kRecordVersion ||
        get32(page + 4 * kRecordWords) != words_sum(page, kRecordWords) || get32(page + 20) > kMaxFailedHomes)
        return false;
    *p = Plan{};
    p->nonce = get32(page + 8);
    p->failed = get32(page + 12);
    p->keep = get32(page + 16);
    p->n_homes = get32(page + 20);
    for (uint32_t i = 0; i < p->n_homes; ++i) p->homes[i] = get32(page + 24 + 4 * i);
    return true;
}

struct Tag {
    uint32_t nonce, block, index, count;
};

bool tag_parse(const uint8_t *spare, Tag *t) {
    if (get32(spare) != kTagMagic) return false;
    t->nonce = get32(spare + 4);
    t->block = spare[8] | spare[9] << 8;
    t->index = spare[10] | spare[11] << 8;
    t->count = spare[12] | spare[13] << 8;
    return true;
}

void tag_put(uint8_t *spare, const Tag &t) {
    put32(spare, kTagMagic);
    put32(spare + 4, t.nonce);
    const uint16_t h[3] = {uint16_t(t.block), uint16_t(t.index), uint16_t(t.count)};
    for (int i = 0; i < 3; ++i) {
        spare[8 + 2 * i] = uint8_t(h[i]);
        spare[9 + 2 * i] = uint8_t(h[i] >> 8);
    }
}

// One page with the user's spare bytes (at most 16 of them: spare).
dal_result page_io(ftl_slot *s, bool write, uint32_t block, uint32_t page, uint8_t *main, uint8_t *spare) {
    flash_buffers b{main, 0, s->page_size, 0, spare, 0, s->spare_size, 0};
    const flash_page_req p{block * s->pages_per_block + page, 1, s->page_size, s->spare_size};
    return write ? flash_write_pages(s->dev, FLASH_MAIN_SPARE, &b, &p)
                 : flash_read_pages(s->dev, FLASH_MAIN_SPARE, &b, &p);
}

bool tagged(ftl_slot *s) { return s->spare_size >= kTagBytes && s->spare_size <= 16; }

// Whether block b holds a whole copy of logical block k moved under the
// nonce.
bool holds_copy(ftl_slot *s, uint32_t b, uint32_t nonce, uint32_t k, uint8_t *bounce) {
    uint8_t spare[16];
    uint32_t found = 0, count = UINT32_MAX;
    for (uint32_t i = 0; i < s->pages_per_block; ++i) {
        std::memset(spare, 0xFF, sizeof spare);
        Tag t{};
        if (page_io(s, false, b, i, bounce, spare) != FLASH_OK || !tag_parse(spare, &t) || t.nonce != nonce ||
            t.block != (k & 0xFFFFu))
            continue;
        if (count == UINT32_MAX) count = t.count;
        if (t.count != count || t.index != found) return false;
        ++found;
    }
    return count != UINT32_MAX && found == count;
}

void retire_physical(ftl_slot *s, uint32_t block) {
    mark_bad(s, block);
    flash_block_set_state(s->dev, block, FLASH_BLOCK_BAD);
}

enum class Copy { done, dest_failed, error };

// Logical block k from block from onto the erased block to, through the
// bounce buffer, each page tagged; erased pages are left erased. copy: from
// holds a moved copy of k (its pages tagged so); else from is where k lay
// before, whose pages tagged by this move belong to other blocks, and only
// pages [0, limit) count.
Copy move_block(ftl_slot *s, const Plan &p, uint32_t k, uint32_t from, bool copy, uint32_t limit, uint32_t to,
                uint8_t *bounce) {
    uint8_t spare[16];
    const bool tags = tagged(s);
    auto wanted = [&](dal_result r, uint32_t i, bool *reused) {
        if (r == FLASH_PAGE_ERASED) return false;
        Tag t{};
        const bool ours = tags && tag_parse(spare, &t) && t.nonce == p.nonce;
        if (ours && !copy) *reused = true;
        if (copy) return r == FLASH_OK && ours && t.block == (k & 0xFFFFu);
        return i < limit && !ours;
    };
    // Count first: every tag carries the number of pages moved. A page that
    // cannot be read is not moved: it is lost either way, or it is a page
    // another block's move was writing when the power went.
    uint32_t count = 0;
    bool reused = false;
    for (uint32_t i = 0; i < s->pages_per_block; ++i) {
        std::memset(spare, 0xFF, sizeof spare);
        const dal_result r = tags ? page_io(s, false, from, i, bounce, spare) : pages_io(s, false, from, i, 1, bounce);
        if (r != FLASH_OK && r != FLASH_PAGE_ERASED) continue;
        if (wanted(r, i, &reused)) ++count;
    }
    // A former home taken by another block's move held nothing of k that has
    // no whole copy elsewhere: k was empty.
    if (reused) return Copy::done;
    uint32_t index = 0;
    for (uint32_t i = 0; i < s->pages_per_block && index < count; ++i) {
        std::memset(spare, 0xFF, sizeof spare);
        const dal_result r = tags ? page_io(s, false, from, i, bounce, spare) : pages_io(s, false, from, i, 1, bounce);
        if (r != FLASH_OK && r != FLASH_PAGE_ERASED) continue;
        if (!wanted(r, i, &reused)) continue;
        dal_result w;
        if (tags) {
            std::memset(spare, 0xFF, sizeof spare);
            tag_put(spare, Tag{p.nonce, k, index, count});
            w = page_io(s, true, to, i, bounce, spare);
        } else {
            w = pages_io(s, true, to, i, 1, bounce);
        }
        ++index;
        if (w == FLASH_FAIL) return Copy::dest_failed;
        if (w != FLASH_OK) return Copy::error;
    }
    return Copy::done;
}

// The rest of the retirement runs unrecorded: an open must not act on an
// older record.
void journal_drop(ftl_slot *s, Plan &p) {
    if (p.journaled && !is_bad(s, p.journal)) erase_physical(s, p.journal);
    p.journaled = false;
}

// The plan's record as the journal's next page; false when it cannot be
// kept (the journal is then given up).
bool journal_append(ftl_slot *s, Plan &p, uint8_t *bounce) {
    if (!p.journaled) return false;
    uint32_t last = 0;
    const bool room = p.record_page < s->pages_per_block && logical_to_physical(s, s->info.erase_block_count - 1, &last) &&
                      last < p.journal && !is_bad(s, p.journal);
    if (room) {
        uint8_t spare[16];
        std::memset(spare, 0xFF, sizeof spare);
        record_bytes(p, bounce, s->page_size);
        const dal_result w = page_io(s, true, p.journal, p.record_page, bounce, spare);
        if (w == FLASH_OK) {
            ++p.record_page;
            return true;
        }
        if (w == FLASH_FAIL) retire_physical(s, p.journal);   // a spare: the mapping stays
    }
    journal_drop(s, p);
    return false;
}

// Starts the journal in the last good block when it is a spare beyond the
// blocks the moves need; a block failing as the journal is marked (a spare:
// nothing moves) and the next last one tried.
void journal_open(ftl_slot *s, Plan &p, uint8_t *bounce) {
    p.journaled = false;
    if (!tagged(s)) return;
    for (;;) {
        uint32_t last = 0;
        const uint32_t j = last_good(s);
        if (j == UINT32_MAX || !logical_to_physical(s, s->info.erase_block_count - 1, &last) || last >= j) return;
        const dal_result e = erase_physical(s, j);
        if (e == FLASH_FAIL) {
            retire_physical(s, j);
            continue;
        }
        if (e != FLASH_OK) return;
        p.journaled = true;
        p.journal = j;
        p.record_page = 0;
        if (journal_append(s, p, bounce)) return;
        if (!is_bad(s, j)) return;
    }
}

// Moves every logical block from lb on to its home under the bitmap (where
// the plan's blocks are bad), each from its newest whole copy or from where
// it lay before. A new home that fails joins the plan and the moves start
// over.
int32_t settle(ftl_slot *s, Plan &p, uint32_t lb, uint8_t *bounce) {
    const uint32_t usable = s->info.erase_block_count;
    for (;;) {
        bool again = false;
        for (uint32_t k = usable; k-- > lb && !again;) {
            uint32_t home = 0, before = 0;
            if (!logical_to_physical(s, k, &home) || !position(s, p, false, k, &before)) return FTL_NO_GOOD_BLOCKS;
            uint32_t from = before;
            bool copy = false;
            if (tagged(s)) {
                for (uint32_t b = home; b > before; --b) {
                    if (is_bad(s, b)) continue;
                    if (holds_copy(s, b, p.nonce, k, bounce)) {
                        from = b;
                        copy = true;
                        break;
                    }
                }
            }
            if (from == home) continue;
            const dal_result e = erase_physical(s, home);
            Copy c = Copy::done;
            if (e == FLASH_FAIL) c = Copy::dest_failed;
            else if (e != FLASH_OK) return FTL_FAILED;
            else c = move_block(s, p, k, from, copy, from == p.failed ? p.keep : s->pages_per_block, home, bounce);
            if (c == Copy::error) return FTL_FAILED;
            if (c == Copy::dest_failed) {
                // The new home went bad as well: every home from it on moves.
                mark_bad(s, home);
                if (p.n_homes < kMaxFailedHomes) {
                    p.homes[p.n_homes++] = home;
                    journal_append(s, p, bounce);
                } else {
                    flash_block_set_state(s->dev, home, FLASH_BLOCK_BAD);
                    journal_drop(s, p);
                }
                again = true;
            }
        }
        if (!again) return FTL_OK;
    }
}

// The marks that switch the mapping over (F's last), then the record goes.
void commit(ftl_slot *s, const Plan &p) {
    for (uint32_t i = 0; i < p.n_homes; ++i) flash_block_set_state(s->dev, p.homes[i], FLASH_BLOCK_BAD);
    flash_block_set_state(s->dev, p.failed, FLASH_BLOCK_BAD);
    if (p.journaled && erase_physical(s, p.journal) == FLASH_FAIL) retire_physical(s, p.journal);
}

uint32_t bad_count(const ftl_slot *s) { return s->phys_blocks - good_blocks(s); }

// Retires physical block failed, which holds logical block lb, keeping its
// pages [0, keep): afterwards lb maps to a freshly erased block holding
// those pages, and every later logical block still reads what it held.
int32_t retire(ftl_slot *s, uint32_t lb, uint32_t failed, uint32_t keep) {
    const uint32_t usable = s->info.erase_block_count;
    // A spare must be left once the block is gone.
    if (good_blocks(s) < usable + 1) return FTL_NO_GOOD_BLOCKS;
    BounceHold bounce(s->page_size);
    if (bounce.get() == nullptr) return FTL_NO_MEMORY;
    Plan p{};
    // Marks only grow: no two retirements of a partition share a nonce.
    p.nonce = bad_count(s) << 16 ^ failed;
    p.failed = failed;
    p.keep = keep;
    // Out of the map now; its marker (which overwrites its first pages)
    // goes on once they have been moved, whatever the outcome.
    mark_bad(s, failed);
    journal_open(s, p, bounce.get());
    const int32_t r = settle(s, p, lb, bounce.get());
    commit(s, p);
    return r;
}

// Finishes a retirement an earlier run left recorded. Runs in the open,
// with the slot's own bounce buffer.
void finish_recorded(ftl_slot *s) {
    if (!tagged(s)) return;
    const uint32_t j = last_good(s);
    uint32_t last = 0;
    if (j == UINT32_MAX || !logical_to_physical(s, s->info.erase_block_count - 1, &last) || last >= j) return;
    uint8_t *bounce = g.bounces[s->bounce].host;
    uint8_t spare[16];
    Plan p{};
    uint32_t pages = 0;
    for (; pages < s->pages_per_block; ++pages) {
        Plan next{};
        if (page_io(s, false, j, pages, bounce, spare) != FLASH_OK || !record_parse(bounce, &next)) break;
        p = next;
    }
    if (pages == 0 || p.failed >= j || is_bad(s, p.failed) || p.keep > s->pages_per_block) return;
    for (uint32_t i = 0; i < p.n_homes; ++i)
        if (p.homes[i] >= j || p.homes[i] == p.failed) return;
    // Where F lay before, and the homes with F and the failed ones gone.
    uint32_t lb = 0;
    for (uint32_t b = 0; b < p.failed; ++b) lb += is_bad(s, b) && !in_plan(p, b) ? 0 : 1;
    // Not a record this open can act on: the map stays as marked.
    if (!position(s, p, true, s->info.erase_block_count - 1, &last) || last >= j) return;
    mark_bad(s, p.failed);
    for (uint32_t i = 0; i < p.n_homes; ++i) mark_bad(s, p.homes[i]);
    p.journaled = true;
    p.journal = j;
    p.record_page = pages;
    settle(s, p, lb, bounce);
    commit(s, p);
}

// ---- the operations, under the lock -----------------------------------------

bool range_ok(uint32_t first, uint32_t count, uint32_t limit) {
    return count != 0 && first < limit && uint64_t{first} + count <= limit;
}

int32_t read_locked(ftl_slot *s, uint32_t page, uint32_t count, uint8_t *buffer) {
    while (count != 0) {
        const uint32_t lb = page / s->pages_per_block, off = page % s->pages_per_block;
        uint32_t n = s->pages_per_block - off;
        if (n > count) n = count;
        if (n > kMaxRun) n = kMaxRun;
        uint32_t pb = 0;
        if (!logical_to_physical(s, lb, &pb)) return FTL_NO_GOOD_BLOCKS;
        const dal_result r = pages_io(s, false, pb, off, n, buffer);
        if (r != FLASH_OK && r != FLASH_PAGE_ERASED) return FTL_FAILED;
        page += n;
        count -= n;
        buffer += n * s->page_size;
    }
    return FTL_OK;
}

int32_t write_locked(ftl_slot *s, uint32_t page, uint32_t count, const uint8_t *buffer) {
    while (count != 0) {
        const uint32_t lb = page / s->pages_per_block, off = page % s->pages_per_block;
        uint32_t n = s->pages_per_block - off;
        if (n > count) n = count;
        if (n > kMaxRun) n = kMaxRun;
        uint32_t pb = 0;
        if (!logical_to_physical(s, lb, &pb)) return FTL_NO_GOOD_BLOCKS;
        const dal_result r = pages_io(s, true, pb, off, n, const_cast<uint8_t *>(buffer));
        if (r == FLASH_FAIL) {
            // The block went bad: its first pages move to the replacement
            // and the run is written there again.
            const int32_t rr = retire(s, lb, pb, off);
            if (rr != FTL_OK) return rr;
            continue;
        }
        if (r != FLASH_OK) return FTL_FAILED;
        page += n;
        count -= n;
        buffer += n * s->page_size;
    }
    return FTL_OK;
}

int32_t erase_locked(ftl_slot *s, uint32_t block, uint32_t count) {
    for (uint32_t k = block; k < block + count; ++k) {
        uint32_t pb = 0;
        if (!logical_to_physical(s, k, &pb)) return FTL_NO_GOOD_BLOCKS;
        const dal_result r = erase_physical(s, pb);
        if (r == FLASH_FAIL) {
            // Retiring leaves the replacement erased.
            const int32_t rr = retire(s, k, pb, 0);
            if (rr != FTL_OK) return rr;
            continue;
        }
        if (r != FLASH_OK) return FTL_FAILED;
    }
    return FTL_OK;
}

// ---- opening and closing -------------------------------------------------------

}  // namespace

void release(ftl_slot *s) {
    if (s->dev != nullptr) {
        dal_device_close(s->dev);
        dal_device_detach(s->dev);
    }
    give_bounce(s->bounce);
    if (s->bitmap != nullptr) sys_free(s->bitmap);
    *s = ftl_slot{};
    s->bounce = -1;
}

namespace {

int32_t attach(ftl_slot *s, const char *name) {
    *s = ftl_slot{};
    s->bounce = -1;
    if (dal_device_attach(FLASH_DEVICE_ID_NAND, &s->dev) != DAL_SUCCESS) {
        s->dev = nullptr;
        return FTL_FAILED;
    }
    dal_device_open(s->dev, 0);
    flash_info fi{};
    if (flash_open_partition(s->dev, name) != FLASH_OK || flash_get_info(s->dev, 0, &fi) != FLASH_OK ||
        fi.block_count == 0 || fi.pages_per_block == 0 || fi.page_size_bytes < 1024) {
        release(s);
        return FTL_FAILED;
    }
    static_assert(sizeof s->info.device_name == FLASH_NAME_LEN);
    std::memcpy(s->info.device_name, fi.device_name, FLASH_NAME_LEN);
    s->info.maker_id = fi.maker_id;
    s->info.device_id = fi.device_id;
    s->phys_blocks = fi.block_count;
    s->pages_per_block = fi.pages_per_block;
    s->page_size = fi.page_size_bytes;
    s->spare_size = fi.max_spare_udata_bytes;
    s->bitmap = static_cast<uint8_t *>(sys_malloc(fi.block_count / 8 + 1));
    if (s->bitmap == nullptr) {
        release(s);
        return FTL_NO_MEMORY;
    }
    std::memset(s->bitmap, 0, fi.block_count / 8 + 1);
    uint32_t bad = 0;
    for (uint32_t b = 0; b < fi.block_count; ++b) {
        uint32_t state = 0;
        if (flash_block_get_state(s->dev, b, &state) != FLASH_OK || state != FLASH_BLOCK_GOOD) {
            mark_bad(s, b);
            ++bad;
        }
    }
    const uint32_t usable = usable_blocks(fi.block_count);
    if (bad == fi.block_count || usable == 0 || bad > fi.block_count - usable) {
        release(s);
        return FTL_NO_GOOD_BLOCKS;
    }
    s->info.erase_block_count = usable;
    s->info.lpa_count = usable * fi.pages_per_block;
    s->info.lpa_size_in_kbytes = fi.page_size_bytes / 1024;
    s->info.erase_block_size_in_kbytes = s->info.lpa_size_in_kbytes * fi.pages_per_block;
    s->bounce = take_bounce(fi.page_size_bytes);
    if (s->bounce < 0) {
        release(s);
        return FTL_NO_MEMORY;
    }
    finish_recorded(s);
    s->used = true;
    return FTL_OK;
}

bool any_open() {
    for (const ftl_slot &s : g.slots)
        if (s.used) return true;
    return false;
}

}  // namespace

uint32_t usable_blocks(uint32_t n) {
    const float u = std::floor(float(n) / 1.03125f + 1.0f - 2.0f);
    return u > 0.0f ? uint32_t(u) : 0;
}

bool is_bad(const ftl_slot *s, uint32_t b) { return (s->bitmap[b / 8] >> (b % 8)) & 1u; }

}  // namespace ftl

using namespace ftl;

extern "C" {

int32_t ftl_open(zvapi_FTL_handle *handle, const char *name) {
    if (handle == nullptr || name == nullptr || name[0] == '\0' ||
        strnlen(name, ZVAPI_FTL_NAME_MAX + 1) > ZVAPI_FTL_NAME_MAX)
        return FTL_BAD_PARAMETER;
    zvrt::MutexGuard held(g.lock.get());
    g.initialised = 1;
    *handle = nullptr;
    ftl_slot *free_slot = nullptr;
    for (ftl_slot &s : g.slots) {
        if (s.used && std::strcmp(s.name, name) == 0) {
            ++s.share;
            *handle = &s;
            return FTL_OK;
        }
        if (!s.used && free_slot == nullptr) free_slot = &s;
    }
    int32_t r = FTL_FAILED;
    if (free_slot != nullptr) r = attach(free_slot, name);
    if (r != FTL_OK) {
        if (!any_open()) g.initialised = 0;
        return r;
    }
    free_slot->share = 1;
    std::memcpy(free_slot->name, name, std::strlen(name) + 1);
    *handle = free_slot;
    return FTL_OK;
}

int32_t ftl_close(zvapi_FTL_handle *handle) {
    if (handle == nullptr || *handle == nullptr) return FTL_BAD_PARAMETER;
    if (!g.initialised) return FTL_NOT_INITIALISED;
    zvrt::MutexGuard held(g.lock.get());
    ftl_slot *s = *handle;
    if (!valid(s)) return FTL_BAD_PARAMETER;
    if (--s->share == 0) release(s);
    if (!any_open()) g.initialised = 0;
    *handle = nullptr;
    return FTL_OK;
}

int32_t ftl_get_info(zvapi_FTL_handle handle, zvapi_FTL_info *info) {
    if (!g.initialised) return FTL_NOT_INITIALISED;
    if (handle == nullptr || info == nullptr) return FTL_BAD_PARAMETER;
    zvrt::MutexGuard held(g.lock.get());
    if (!valid(handle)) return FTL_BAD_PARAMETER;
    // The caller's zeroed record keeps its NUL.
    std::memcpy(info->device_name, handle->info.device_name,
                strnlen(handle->info.device_name, sizeof info->device_name));
    info->maker_id = handle->info.maker_id;
    info->device_id = handle->info.device_id;
    info->lpa_count = handle->info.lpa_count;
    info->lpa_size_in_kbytes = handle->info.lpa_size_in_kbytes;
    info->erase_block_count = handle->info.erase_block_count;
    info->erase_block_size_in_kbytes = handle->info.erase_block_size_in_kbytes;
    return FTL_OK;
}

int32_t ftl_read_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, void *buffer) {
    if (!g.initialised) return FTL_NOT_INITIALISED;
    zvrt::MutexGuard held(g.lock.get());
    if (handle == nullptr || buffer == nullptr || !valid(handle) ||
        !range_ok(lpa, count, handle->info.lpa_count))
        return FTL_BAD_PARAMETER;
    return read_locked(handle, lpa, count, static_cast<uint8_t *>(buffer));
}

int32_t ftl_write_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, const void *buffer) {
    if (!g.initialised) return FTL_NOT_INITIALISED;
    zvrt::MutexGuard held(g.lock.get());
    if (handle == nullptr || buffer == nullptr || !valid(handle) ||
        !range_ok(lpa, count, handle->info.lpa_count))
        return FTL_BAD_PARAMETER;
    return write_locked(handle, lpa, count, static_cast<const uint8_t *>(buffer));
}

int32_t ftl_erase_block(zvapi_FTL_handle handle, uint32_t block, uint32_t count) {
    if (!g.initialised) return FTL_NOT_INITIALISED;
    zvrt::MutexGuard held(g.lock.get());
    if (handle == nullptr || !valid(handle) ||
        !range_ok(block, count, handle->info.erase_block_count))
        return FTL_BAD_PARAMETER;
    return erase_locked(handle, block, count);
}

int32_t ftl_read_bytes(zvapi_FTL_handle handle, uint32_t offset, uint32_t length, void *buffer) {
    if (!g.initialised) return FTL_NOT_INITIALISED;
    if (handle == nullptr || buffer == nullptr || length == 0) return FTL_BAD_PARAMETER;
    zvrt::MutexGuard held(g.lock.get());
    if (!valid(handle)) return FTL_BAD_PARAMETER;
    ftl_slot *s = handle;
    const uint32_t p = s->info.lpa_size_in_kbytes * 1024;
    const uint64_t total = uint64_t{s->info.lpa_count} * p;
    if (length > total) return FTL_FAILED;
    if (offset >= total || uint64_t{offset} + length > total) return FTL_BAD_PARAMETER;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint8_t *bounce = g.bounces[s->bounce].host;
    uint32_t page = offset / p;
    const uint32_t in = offset % p;
    if (in != 0) {
        std::memset(bounce, 0xAA, p);
        if (const int32_t r = read_locked(s, page, 1, bounce); r != FTL_OK) return r;
        const uint32_t n = length < p - in ? length : p - in;
        std::memcpy(out, bounce + in, n);
        out += n;
        length -= n;
        ++page;
    }
    if (length >= p) {
        const uint32_t pages = length / p;
        if (const int32_t r = read_locked(s, page, pages, out); r != FTL_OK) return r;
        out += pages * p;
        length -= pages * p;
        page += pages;
    }
    if (length != 0) {
        std::memset(bounce, 0xBB, p);
        if (const int32_t r = read_locked(s, page, 1, bounce); r != FTL_OK) return r;
        std::memcpy(out, bounce, length);
    }
    return FTL_OK;
}

int32_t ftl_to_api_status(int32_t result) {
    switch (result) {
    case FTL_OK: return ZVAPI_FTL_OK;
    case FTL_FAILED: return ZVAPI_FTL_FAILED;
    case FTL_NOT_INITIALISED: return ZVAPI_FTL_NOT_OPEN;
    case FTL_BAD_PARAMETER: return ZVAPI_FTL_BAD_PARAMETER;
    case FTL_NO_MEMORY: return ZVAPI_FTL_NO_MEMORY;
    case FTL_NO_GOOD_BLOCKS: return ZVAPI_FTL_NO_GOOD_BLOCKS;
    default: return ZVAPI_FTL_OTHER;
    }
}

int32_t zvapi_FTL_Open(zvapi_FTL_handle *handle, const char *name) {
    return ftl_to_api_status(ftl_open(handle, name));
}
int32_t zvapi_FTL_Close(zvapi_FTL_handle *handle) { return ftl_to_api_status(ftl_close(handle)); }
int32_t zvapi_FTL_Get_info(zvapi_FTL_handle handle, zvapi_FTL_info *info) {
    return ftl_to_api_status(ftl_get_info(handle, info));
}
int32_t zvapi_FTL_Read_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, void *buffer) {
    return ftl_to_api_status(ftl_read_lpa(handle, lpa, count, buffer));
}
int32_t zvapi_FTL_Write_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, const void *buffer) {
    return ftl_to_api_status(ftl_write_lpa(handle, lpa, count, buffer));
}
int32_t zvapi_FTL_Erase_block(zvapi_FTL_handle handle, uint32_t block, uint32_t count) {
    return ftl_to_api_status(ftl_erase_block(handle, block, count));
}

int32_t zvapi_FTL_dispatch(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return ZVAPI_FTL_NOT_SUPPORTED;
}

}  // extern "C"
