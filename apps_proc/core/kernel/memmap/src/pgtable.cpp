// Short-descriptor translation tables of the kernel and the module address
// spaces.
//
// Module tables start as a copy of the kernel table, so their page-table
// entries point at the kernel's second-level tables; such a shared table is
// never written on behalf of a module (it gets its own copy first), and a
// kernel table that is given back is unhooked from every module table that
// still points at it. Each second-level table records the ASID that owns it.
#include <bit>
#include <cstring>
#include <initializer_list>

#include "err.h"
#include "memmap_internal.h"

namespace memmap {
namespace {

// Encodes mappings as ARM short descriptors, writes them into two-level tables and decodes them
// again for lookups. A map request is validated, built into a descriptor and placed in one table;
// a kernel mapping is then repeated in the active module tables, and a kernel unmap is likewise
// carried over to them. Edits run under the interrupt lock, clean the changed entries from the
// data cache and finish with a barrier. Removals also invalidate the TLB. First-level tables have
// a fixed place per ASID, while second-level tables come from a block pool and go back to it once
// empty.
constexpr const char *kFile = "pgtable";
constexpr uint16_t kLineSectionAccess = 440;     // +1 its cache, +2 its alignment
constexpr uint16_t kLineSupersectionAccess = 454;
constexpr uint16_t kLineNoL1Table = 140;
constexpr uint16_t kLineZeroUnmapped = 140;
constexpr uint16_t kLineZeroMisaligned = 141;
constexpr uint16_t kLineZeroRagged = 142;
constexpr uint16_t kLineMisalignedL2 = 430;
constexpr uint16_t kLineLargeAccess = 472;
constexpr uint16_t kLineLargeCache = 473;
constexpr uint16_t kLineLargeMisaligned = 474;
constexpr uint16_t kLineSmallAccess = 486;
constexpr uint16_t kLineSmallCache = 487;
constexpr uint16_t kLineSmallMisaligned = 488;
constexpr uint16_t kLineUnmapBadSize = 542;
constexpr uint16_t kLineUnmapMisaligned = 547;
constexpr uint16_t kLineUnmapNotSupersection = 582;
constexpr uint16_t kLineUnmapNotSection = 602;
constexpr uint16_t kLineUnmapNothing = 613;
constexpr uint16_t kLineUnmapNoTable = 617;
constexpr uint16_t kLineBadL2Table = 622;
constexpr uint16_t kLineUnmapNotLarge = 636;
constexpr uint16_t kLineUnmapNotSmall = 660;
constexpr uint16_t kLineNotAnL2Slot = 669;

constexpr uint32_t kPageSizes[4] = {ZVRT_PAGE_4K, ZVRT_PAGE_64K, ZVRT_PAGE_1M, ZVRT_PAGE_16M};
// The order matters: idx >= kIdx1M means the mapping lives in the first-level table, anything
// lower needs a second-level one.
constexpr uint32_t kIdx4K = 0, kIdx64K = 1, kIdx1M = 2, kIdx16M = 3;

// Indexed by permission, giving the access code or -1 where none exists. The code holds
// execute-never at bit 0, AP[1:0] at bits 1 and 2, and APX at bit 3.
constexpr int8_t kKernelAccess[8] = {0, 10, -1, -1, 11, -1, 3, 2};
// Module codes open AP to user mode. Permission 0 becomes code 3, which the kernel uses for
// permission 6, so zvrt_pgtable_lookup reports 6 for it while zvrt_pgtable_lookup_user reports no
// access.
constexpr int8_t kModuleAccess[8] = {3, 14, -1, -1, 15, -1, 7, 6};
// Serves both tables above: kernel code 3 and module code 7 both lead back to permission 6.
constexpr int8_t kPermOfAccess[16] = {0, -1, 7, 6, -1, -1, 7, 6, -1, -1, 1, 4, -1, -1, 1, 4};

constexpr uint64_t valid_cache_mask() {
    uint64_t m = 0;
    // One bit per accepted value; the shift is 64 bits wide because values reach 37.
    for (uint32_t c : {0u, 2u, 4u, 5u, 8u, 9u, 14u, 15u, 16u, 34u, 35u, 36u, 37u}) m |= 1ull << c;
    return m;
}
constexpr uint64_t kValidCache = valid_cache_mask();

PgtableState &pt() { return g_mem.pt; }

// ---- descriptors --------------------------------------------------------

constexpr uint32_t cache_cb(uint32_t cache) {
    // A cache value packs S at bit 0, B at bit 1, C at bit 2 and TEX at bits 3 to 5. Value 36 is
    // TEX 4 with C set, so this returns 8. B and C sit at the same place in the four descriptor
    // formats, while TEX and S move and are added by each builder.
    return ((cache >> 1) & 1u) << 2 | ((cache >> 2) & 1u) << 3;   // B at 2, C at 3
}

uint32_t section_desc(uint32_t pa, uint32_t access, uint32_t cache, bool super) {
    const int line = super ? kLineSupersectionAccess : kLineSectionAccess;
    const uint32_t align = super ? ZVRT_PAGE_16M : ZVRT_PAGE_1M;
    // The fields are masked when packed, so an oversized value would silently lose bits.
    // map_common has already refused such input.
    if (access > 15) ERR_FATAL_AT(kFile, line, access, pa, cache);
    if (cache > 63) ERR_FATAL_AT(kFile, line + 1, cache, pa, access);
    if (pa & (align - 1)) ERR_FATAL_AT(kFile, line + 2, pa, access, cache);
    // Bit 17 marks the entry non-global, which ties TLB entries to an ASID; bit 18 marks a
    // supersection. Address 0x1000000 with access 3 and cache 2 gives 0x01020416 for a 1 MB
    // section.
    uint32_t d = pa | (super ? 0x60002u : 0x20002u);
    d |= ((access >> 1) & 3u) << 10 | (access & 1u) << 4 | ((access >> 3) & 1u) << 15;
    d |= cache_cb(cache) | ((cache >> 3) & 7u) << 12 | (cache & 1u) << 16;
    return d;
}

uint32_t large_desc(uint32_t pa, uint32_t access, uint32_t cache) {
    if (access > 15) ERR_FATAL_AT(kFile, kLineLargeAccess, access, pa, cache);
    if (cache > 63) ERR_FATAL_AT(kFile, kLineLargeCache, cache, pa, access);
    if (pa & (ZVRT_PAGE_64K - 1)) ERR_FATAL_AT(kFile, kLineLargeMisaligned, pa, access, cache);
    // Type 1 plus the non-global bit 11. Here execute-never moves to bit 15 and TEX to bit 12:
    // address 0x7840000 with access 3 and cache 2 gives 0x07848815.
    uint32_t d = pa | 0x801u;
    d |= ((access >> 1) & 3u) << 4 | (access & 1u) << 15 | ((access >> 3) & 1u) << 9;
    d |= cache_cb(cache) | ((cache >> 3) & 7u) << 12 | (cache & 1u) << 10;
    return d;
}

uint32_t small_desc(uint32_t pa, uint32_t access, uint32_t cache) {
    if (access > 15) ERR_FATAL_AT(kFile, kLineSmallAccess, access, pa, cache);
    if (cache > 63) ERR_FATAL_AT(kFile, kLineSmallCache, cache, pa, access);
    if (pa & (ZVRT_PAGE_4K - 1)) ERR_FATAL_AT(kFile, kLineSmallMisaligned, pa, access, cache);
    // Type bit 1 plus the non-global bit 11, with execute-never in bit 0. The low two bits can
    // thus be 2 or 3, which is why small pages are recognised by bit 1 alone. Address 0x22000 with
    // access 3 and cache 2 gives 0x22817.
    uint32_t d = pa | 0x802u;
    d |= (access & 1u) | ((access >> 1) & 3u) << 4 | ((access >> 3) & 1u) << 9;
    d |= cache_cb(cache) | ((cache >> 3) & 7u) << 6 | (cache & 1u) << 10;
    return d;
}

uint32_t build(uint32_t idx, uint32_t pa, uint32_t access, uint32_t cache) {
    switch (idx) {
    case kIdx16M: return section_desc(pa, access, cache, true);
    case kIdx1M: return section_desc(pa, access, cache, false);
    case kIdx64K: return large_desc(pa, access, cache);
    default: return small_desc(pa, access, cache);
    }
}

// Reverses cache_cb and the TEX and S packing; the two shifts say where the format keeps them.
constexpr uint32_t cache_from(uint32_t d, uint32_t tex_shift, uint32_t s_shift) {
    return ((d >> tex_shift) & 7u) << 3 | ((d >> 3) & 1u) << 2 | ((d >> 2) & 1u) << 1 |
           ((d >> s_shift) & 1u);
}

// Decodes one descriptor of a known size; false when it is not exactly what
// this code would have written.
bool decode(uint32_t idx, uint32_t d, Mapping &m) {
    switch (idx) {
    case kIdx16M:
    case kIdx1M:
        m.access = ((d >> 10) & 3u) << 1 | ((d >> 4) & 1u) | ((d >> 15) & 1u) << 3;
        m.cache = cache_from(d, 12, 16);
        m.phys = d & (idx == kIdx16M ? 0xFF000000u : 0xFFF00000u);
        break;
    case kIdx64K:
        m.access = ((d >> 4) & 3u) << 1 | ((d >> 15) & 1u) | ((d >> 9) & 1u) << 3;
        m.cache = cache_from(d, 12, 10);
        m.phys = d & 0xFFFF0000u;
        break;
    default:
        m.access = ((d >> 4) & 3u) << 1 | (d & 1u) | ((d >> 9) & 1u) << 3;
        m.cache = cache_from(d, 6, 10);
        m.phys = d & 0xFFFFF000u;
        break;
    }
    m.size = kPageSizes[idx];
    // Checked before rebuilding. The fields were masked to their width and the address to its
    // alignment, so build cannot hit its fatal checks.
    if (kPermOfAccess[m.access] < 0 || !cache_valid(m.cache)) return false;
    // Encoding the fields again and comparing catches bits that the field extraction skips, such
    // as a clear non-global bit.
    return build(idx, m.phys, m.access, m.cache) == d;
}

// ---- tables ---------------------------------------------------------------

bool l1_is_table(uint32_t e) { return (e & 3u) == 1u; }
bool l1_is_block(uint32_t e) { return (e & 2u) != 0; }
// Bit 18 has this meaning in a block entry only, hence the block test first.
bool l1_is_super(uint32_t e) { return l1_is_block(e) && (e & (1u << 18)) != 0; }
// Second-level tables are 1 KB aligned, so the low ten bits of the entry are type and attributes.
uint32_t table_pa(uint32_t e) { return e & ~0x3FFu; }

uint32_t *l1(uint32_t asid) {
    // The tables lie back to back, one per ASID. The caller must pass an ASID below
    // ZVRT_ASID_COUNT.
    auto *t = static_cast<uint32_t *>(phys_ptr(ZVRT_PGTABLE_L1_BASE + asid * ZVRT_PGTABLE_L1_SIZE));
    if (!t) ERR_FATAL_AT(kFile, kLineNoL1Table, ZVRT_PGTABLE_L1_BASE, asid, 0);
    return t;
}

uint32_t l1_pa(uint32_t asid, uint32_t index) {
    return ZVRT_PGTABLE_L1_BASE + asid * ZVRT_PGTABLE_L1_SIZE + index * 4u;
}

// Turns a table address into its l2_owner index. An address outside the second-level area or
// between two tables is fatal, which keeps that array access in bounds.
uint32_t slot_of(uint32_t pa) {
    if (pa < ZVRT_PGTABLE_L2_BASE || pa >= ZVRT_PGTABLE_L2_BASE + ZVRT_PGTABLE_L2_AREA_SIZE ||
        (pa & (ZVRT_PGTABLE_L2_SIZE - 1)))
        ERR_FATAL_AT(kFile, kLineNotAnL2Slot, pa, 0, 0);
    return (pa - ZVRT_PGTABLE_L2_BASE) / ZVRT_PGTABLE_L2_SIZE;
}

// The line argument lets the fatal report name the calling step. Addresses here are multiples of
// 0x400, so the first test refuses exactly address 0.
uint32_t *l2(uint32_t e, int line) {
    uint32_t pa = table_pa(e);
    if (pa < 0x400u) ERR_FATAL_AT(kFile, line, e, 0, 0);
    auto *t = static_cast<uint32_t *>(phys_ptr(pa));
    if (!t) ERR_FATAL_AT(kFile, line, e, 0, 0);
    return t;
}

uint32_t owner_of(uint32_t e) { return pt().l2_owner[slot_of(table_pa(e))]; }

// A fresh, empty second-level table owned by asid; 0 when none is left.
uint32_t l2_alloc(uint32_t asid) {
    PgtableState &s = pt();
    // The pool is set up on first use, and again after zvrt_pgtable_init, which resets l2_ready.
    if (!s.l2_ready) {
        zero_words(ZVRT_PGTABLE_L2_BASE, ZVRT_PGTABLE_L2_AREA_SIZE);
        kernel_block_pool_init(&s.l2_pool, phys_ptr(ZVRT_PGTABLE_L2_BASE),
                               ZVRT_PGTABLE_L2_AREA_SIZE, ZVRT_PGTABLE_L2_SIZE);
        s.l2_ready = true;
    }
    void *block = kernel_block_pool_alloc(&s.l2_pool);
    if (!block) return 0;
    uint32_t pa = sim_virt_to_phys(block);
    if (pa & (ZVRT_PGTABLE_L2_SIZE - 1)) ERR_FATAL_AT(kFile, kLineMisalignedL2, pa, 0, 0);
    // The pool keeps its free-list link in the block.
    std::memset(block, 0, ZVRT_PGTABLE_L2_SIZE);
    // Recorded before the table is hooked in, as owner_of then decides who may write to it.
    s.l2_owner[slot_of(pa)] = static_cast<uint8_t>(asid);
    return pa;
}

void l2_free(uint32_t pa) {
    // Called for its fatal check alone, so a bad address never reaches the pool.
    slot_of(pa);
    kernel_block_pool_free(&pt().l2_pool, phys_ptr(pa));
}

void clean_l1(uint32_t asid, uint32_t index, uint32_t count) {
    // Pushes the new entries to memory for the table walker. The barrier is left to the public
    // function that started the edit.
    dcache_clean_range(l1_pa(asid, index), count * 4u);
}

void clean_l2(uint32_t e, uint32_t j, uint32_t count) {
    dcache_clean_range(table_pa(e) + j * 4u, count * 4u);
}

bool all_zero(const uint32_t *p, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k)
        if (p[k]) return false;
    return true;
}

bool all_equal(const uint32_t *p, uint32_t n, uint32_t v) {
    for (uint32_t k = 0; k < n; ++k)
        if (p[k] != v) return false;
    return true;
}

// The ARM format repeats a 16 MB or 64 KB descriptor in 16 consecutive entries, each standing for
// 1 MB or 4 KB.
uint32_t entries_of(uint32_t idx) { return (idx == kIdx16M || idx == kIdx64K) ? 16u : 1u; }

// Unhooks the table at L1 index i of asid from every table that points at
// it and gives it back.
void release_table(uint32_t asid, uint32_t i) {
    uint32_t *t = l1(asid);
    // Saved first, because the loop clears this very entry when it reaches asid. The entries must
    // be gone before l2_free, since the pool then reuses the block for its own link. Inactive
    // tables are visited too.
    uint32_t e = t[i];
    for (uint32_t a = 0; a < ZVRT_ASID_COUNT; ++a) {
        uint32_t *ta = l1(a);
        if (l1_is_table(ta[i]) && table_pa(ta[i]) == table_pa(e)) {
            ta[i] = 0;
            clean_l1(a, i, 1);
        }
    }
    l2_free(table_pa(e));
}

// Gives asid its own copy of the shared second-level table at index i.
int own_table(uint32_t asid, uint32_t i) {
    uint32_t *t = l1(asid);
    uint32_t copy = l2_alloc(asid);
    if (!copy) return ZVRT_ENOMEM;
    // Copied and cleaned before the entry is switched, so a table walk does not meet a half-filled
    // table. The translations stay the same, so no TLB entry needs dropping; the old table remains
    // with its owner.
    std::memcpy(phys_ptr(copy), l2(t[i], kLineBadL2Table), ZVRT_PGTABLE_L2_SIZE);
    dcache_clean_range(copy, ZVRT_PGTABLE_L2_SIZE);
    t[i] = copy | 1u;
    clean_l1(asid, i, 1);
    return ZVRT_EOK;
}

// Writes a built descriptor into asid's table: 0, -13 or -3.
int place(uint32_t asid, uint32_t va, uint32_t idx, uint32_t desc) {
    uint32_t *t = l1(asid);
    const uint32_t i = va >> 20;
    const uint32_t n = entries_of(idx);
    if (idx >= kIdx1M) {
        // Existing mappings are never overwritten: for 16 MB all 16 entries must be empty,
        // otherwise nothing is written.
        if (!all_zero(&t[i], n)) return ZVRT_EMAPPED;
        for (uint32_t k = 0; k < n; ++k) t[i + k] = desc;
        clean_l1(asid, i, n);
        return ZVRT_EOK;
    }
    // Address 0x7840000 has first-level index 0x78 and second-level index 0x40; a 64 KB page there
    // fills entries 0x40 to 0x4F.
    const uint32_t j = (va >> 12) & 0xFFu;
    if (t[i] && !l1_is_table(t[i])) return ZVRT_EMAPPED;
    if (t[i]) {
        // Tested before own_table, so a refused mapping does not cost a table.
        if (!all_zero(&l2(t[i], kLineBadL2Table)[j], n)) return ZVRT_EMAPPED;
        if (owner_of(t[i]) != asid) {
            int r = own_table(asid, i);
            if (r) return r;
        }
    } else {
        uint32_t table = l2_alloc(asid);
        if (!table) return ZVRT_ENOMEM;
        t[i] = table | 1u;
        clean_l1(asid, i, 1);
    }
    // Read again from the entry, because either branch above may have put a new table there.
    uint32_t *p = l2(t[i], kLineBadL2Table);
    for (uint32_t k = 0; k < n; ++k) p[j + k] = desc;
    clean_l2(t[i], j, n);
    return ZVRT_EOK;
}

// The same mapping as a module table holds it: a module's access code for
// the permission of a kernel descriptor.
uint32_t module_desc(uint32_t idx, uint32_t kernel_desc) {
    Mapping m{};
    // A descriptor that does not decode is passed on unchanged. For one that does, the permission
    // is known to exist: kernel code 3 becomes permission 6 and then module code 7, with address
    // and cache kept.
    if (!decode(idx, kernel_desc, m)) return kernel_desc;
    const int perm = perm_from_access(m.access);
    return build(idx, m.phys, static_cast<uint32_t>(kModuleAccess[perm]), m.cache);
}

// A new kernel mapping is repeated, with the module's access code, in every
// active module table that has nothing of its own at the place; a module's
// own mapping there wins in its view. A module table that cannot get a
// second-level table of its own simply does not see the mapping.
void repeat_kernel(uint32_t va, uint32_t idx, uint32_t desc) {
    const uint32_t i = va >> 20;
    const uint32_t j = (va >> 12) & 0xFFu;
    const uint32_t n = entries_of(idx);
    // Runs under the caller's interrupt lock, after the kernel's own entry is in place.
    const uint32_t dm = module_desc(idx, desc);
    for (uint32_t m = 1; m < ZVRT_ASID_COUNT; ++m) {
        if (!asid_active(m)) continue;
        uint32_t *tm = l1(m);
        // Applies to small and large pages only; section entries sit in the module's own
        // first-level table. The copy made here already contains the kernel's new descriptor,
        // which must be cleared or place would see the spot as taken. Entries that differ from it
        // are left alone.
        if (idx < kIdx1M && l1_is_table(tm[i]) && owner_of(tm[i]) != m) {
            // The shared kernel table already shows the kernel's descriptor.
            if (own_table(m, i) != ZVRT_EOK) continue;
            uint32_t *p = l2(tm[i], kLineBadL2Table);
            for (uint32_t k = 0; k < n; ++k)
                if (p[j + k] == desc) p[j + k] = 0;
        }
        // The result is ignored on purpose: a refusal means the module keeps its own mapping or
        // gets no table.
        place(m, va, idx, dm);
    }
}

int index_of(uint32_t size) {
    for (uint32_t k = 0; k < 4; ++k)
        if (kPageSizes[k] == size) return static_cast<int>(k);
    return -1;
}

int map_common(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache, uint32_t perm,
               uint32_t asid, bool repeat) {
    const int idx = index_of(size);
    // Combining both addresses checks their alignment in one test. An unknown size has to be
    // caught first, as index_of returns -1 for it.
    if (idx < 0 || ((va | pa) & (size - 1)) || asid >= ZVRT_ASID_COUNT) return ZVRT_EINVALID;
    const int access = access_code(perm, asid);
    if (access < 0 || !cache_valid(cache)) return ZVRT_EINVALID;
    const uint32_t desc = build(static_cast<uint32_t>(idx), pa, static_cast<uint32_t>(access), cache);

    // Held from the occupancy test to the last write, so another flow cannot claim the spot in
    // between. No TLB invalidation follows, because only empty entries are filled and faulting
    // entries are not cached.
    uint32_t saved = zvrt_intlock_save();
    int r = place(asid, va, static_cast<uint32_t>(idx), desc);
    if (r == ZVRT_EOK && repeat && asid == ZVRT_ASID_KERNEL)
        repeat_kernel(va, static_cast<uint32_t>(idx), desc);
    barrier_dsb();
    zvrt_intlock_restore(saved);
    return r;
}

// Frees every second-level table that asid's table owns and empties the
// entries that pointed at them.
void drop_owned(uint32_t asid) {
    // The owner test spares the kernel tables that a module merely shares. Entries pointing at
    // those remain, so both callers overwrite the whole first-level table next.
    uint32_t *t = l1(asid);
    for (uint32_t i = 0; i < ZVRT_PGTABLE_L1_ENTRIES; ++i)
        if (l1_is_table(t[i]) && owner_of(t[i]) == asid) release_table(asid, i);
}

void unmap_block(uint32_t asid, uint32_t va, uint32_t idx) {
    uint32_t *t = l1(asid);
    const uint32_t i = va >> 20;
    const uint32_t n = entries_of(idx);
    const bool super = idx == kIdx16M;
    const uint32_t desc = t[i];
    // The size must match what was mapped: part of a 16 MB block cannot be removed as 1 MB, nor
    // the reverse.
    if (!l1_is_block(desc) || l1_is_super(desc) != super || !all_equal(&t[i], n, desc))
        ERR_FATAL_AT(kFile, super ? kLineUnmapNotSupersection : kLineUnmapNotSection, va, desc, asid);
    // Entries are emptied and cleaned before the TLB is invalidated; the other way round, a walk
    // could reload the old translation.
    for (uint32_t k = 0; k < n; ++k) t[i + k] = 0;
    clean_l1(asid, i, n);
    tlb_invalidate_page(va, asid);
    if (asid != ZVRT_ASID_KERNEL) return;
    const uint32_t dm = module_desc(idx, desc);
    for (uint32_t m = 1; m < ZVRT_ASID_COUNT; ++m) {
        if (!asid_active(m)) continue;
        uint32_t *tm = l1(m);
        // A module may hold the kernel mapping in two forms: the kernel's descriptor if its table
        // came from zvrt_pgtable_copy_kernel, or the module form if repeat_kernel wrote it.
        // Anything else is the module's own mapping and stays.
        if (!all_equal(&tm[i], n, desc) && !all_equal(&tm[i], n, dm)) continue;
        for (uint32_t k = 0; k < n; ++k) tm[i + k] = 0;
        clean_l1(m, i, n);
        tlb_invalidate_page(va, m);
    }
}

int unmap_page(uint32_t asid, uint32_t va, uint32_t idx) {
    uint32_t *t = l1(asid);
    const uint32_t i = va >> 20;
    const uint32_t j = (va >> 12) & 0xFFu;
    const uint32_t n = entries_of(idx);
    if (t[i] == 0) ERR_FATAL_AT(kFile, kLineUnmapNothing, va, asid, 0);
    if (!l1_is_table(t[i])) ERR_FATAL_AT(kFile, kLineUnmapNoTable, va, t[i], asid);
    uint32_t *p = l2(t[i], kLineBadL2Table);
    // Kept because the entry is cleared below, while the module tables must still be compared with
    // it.
    const uint32_t desc = p[j];
    if (idx == kIdx64K) {
        // All 16 copies must agree, so an address inside a range of small pages cannot pass as a
        // large page.
        if ((desc & 3u) != 1u || !all_equal(&p[j], n, desc)) ERR_FATAL_AT(kFile, kLineUnmapNotLarge, va, desc, asid);
    } else if ((desc & 2u) == 0) {
        ERR_FATAL_AT(kFile, kLineUnmapNotSmall, va, desc, asid);
    }
    // A module removing a page from a shared table gets its own copy first, so the kernel and
    // other modules keep the page. This can fail for lack of tables, before anything has changed.
    if (owner_of(t[i]) != asid) {
        int r = own_table(asid, i);
        if (r) return r;
        p = l2(t[i], kLineBadL2Table);
    }
    // Remembers the kernel's entry to recognise modules that still point at the same table.
    const uint32_t shared_before = t[i];
    for (uint32_t k = 0; k < n; ++k) p[j + k] = 0;
    clean_l2(t[i], j, n);
    tlb_invalidate_page(va, asid);

    if (asid == ZVRT_ASID_KERNEL) {
        const uint32_t dm = module_desc(idx, desc);
        for (uint32_t m = 1; m < ZVRT_ASID_COUNT; ++m) {
            if (!asid_active(m)) continue;
            uint32_t *tm = l1(m);
            if (tm[i] == shared_before) {
                // The write above has already removed the page from this module's view, so only
                // its TLB entry is left to drop.
                tlb_invalidate_page(va, m);
            } else if (l1_is_table(tm[i]) && owner_of(tm[i]) == m) {
                uint32_t *pm = l2(tm[i], kLineBadL2Table);
                // Looks for the same two forms as unmap_block: copied from the kernel or repeated
                // for the module.
                if (!all_equal(&pm[j], n, desc) && !all_equal(&pm[j], n, dm)) continue;
                for (uint32_t k = 0; k < n; ++k) pm[j + k] = 0;
                clean_l2(tm[i], j, n);
                tlb_invalidate_page(va, m);
                if (all_zero(pm, ZVRT_PGTABLE_L2_ENTRIES)) release_table(m, i);
            }
        }
    }
    // Must follow the module loop. Releasing the table clears the entries of sharing modules, and
    // the loop would then no longer recognise them and would skip their TLB invalidation.
    if (all_zero(p, ZVRT_PGTABLE_L2_ENTRIES)) release_table(asid, i);
    return ZVRT_EOK;
}

}  // namespace

// ---- shared helpers -------------------------------------------------------

void zero_words(uint32_t pa, uint32_t len) {
    auto *p = static_cast<uint32_t *>(phys_ptr(pa));
    if (!p) ERR_FATAL_AT(kFile, kLineZeroUnmapped, pa, len, 0);
    if (reinterpret_cast<uintptr_t>(p) & 3u) ERR_FATAL_AT(kFile, kLineZeroMisaligned, pa, len, 0);
    if (len & 3u) ERR_FATAL_AT(kFile, kLineZeroRagged, pa, len, 0);
    std::memset(p, 0, len);
}

bool asid_active(uint32_t asid) {
    return asid < ZVRT_ASID_COUNT && (pt().active & (1u << asid)) != 0;
}

int access_code(uint32_t perm, uint32_t asid) {
    if (perm > 7) return -1;
    return asid == ZVRT_ASID_KERNEL ? kKernelAccess[perm] : kModuleAccess[perm];
}

int perm_from_access(uint32_t access) { return access > 15 ? -1 : kPermOfAccess[access]; }

// The bound comes first because shifting a 64-bit value by 64 or more is undefined.
bool cache_valid(uint32_t cache) { return cache < 64 && ((kValidCache >> cache) & 1u); }

int pt_walk(uint32_t asid, uint32_t va, Mapping *out) {
    const uint32_t e = l1(asid)[va >> 20];
    Mapping m{};
    if (e == 0) return -14;
    if (l1_is_block(e)) {
        const uint32_t idx = l1_is_super(e) ? kIdx16M : kIdx1M;
        if (!decode(idx, e, m)) return ZVRT_ENOMEM;
        // The page base has zeroes where the offset goes, so an OR joins them. For a 64 KB page at
        // 0x81E60000, virtual address 0x70045678 gives 0x81E65678.
        m.phys |= va & (m.size - 1);
    } else if (l1_is_table(e)) {
        const uint32_t d = l2(e, 785)[(va >> 12) & 0xFFu];
        if ((d & 3u) == 0) return ZVRT_ENOMEM;
        // Bit 1 alone picks the small page, since its bit 0 is the execute-never flag.
        if (!decode((d & 2u) ? kIdx4K : kIdx64K, d, m)) return ZVRT_ENOMEM;
        m.phys |= va & (m.size - 1);
    } else {
        return ZVRT_ENOMEM;
    }
    if (out) *out = m;
    return ZVRT_EOK;
}

}  // namespace memmap

using namespace memmap;

extern "C" {

void zvrt_pgtable_init(void) {
    // Clears the first-level tables of all ASIDs. Resetting the state then forgets the
    // second-level pool and owners, so this belongs at start-up, before any mapping; ASID 0 is
    // left as the one active space.
    zero_words(ZVRT_PGTABLE_L1_BASE, ZVRT_PGTABLE_L1_SIZE * ZVRT_ASID_COUNT);
    PgtableState &s = pt();
    s = PgtableState{};
    s.active = 1u;
}

uint32_t zvrt_pgtable_table_addr(uint32_t asid) {
    return asid < ZVRT_ASID_COUNT ? ZVRT_PGTABLE_L1_BASE + asid * ZVRT_PGTABLE_L1_SIZE : 0;
}

int zvrt_pgtable_map(uint32_t virt, uint32_t phys, uint32_t size, uint32_t cache, uint32_t perm,
                     uint32_t asid) {
    return map_common(virt, phys, size, cache, perm, asid, true);
}

// Differs from zvrt_pgtable_map for the kernel only: the mapping is not repeated in module tables.
// A module that shares the second-level table concerned still sees it.
int zvrt_pgtable_map_one(uint32_t virt, uint32_t phys, uint32_t size, uint32_t cache,
                         uint32_t perm, uint32_t asid) {
    return map_common(virt, phys, size, cache, perm, asid, false);
}

int zvrt_pgtable_unmap(uint32_t virt, uint32_t size, uint32_t asid) {
    if (asid >= ZVRT_ASID_COUNT) return ZVRT_EINVALID;
    const int idx = index_of(size);
    // A bad size or alignment is fatal here, whereas mapping returns an error for the same
    // mistake.
    if (idx < 0) ERR_FATAL_AT(kFile, kLineUnmapBadSize, virt, size, asid);
    if (virt & (size - 1)) ERR_FATAL_AT(kFile, kLineUnmapMisaligned, virt, size, asid);
    uint32_t saved = zvrt_intlock_save();
    int r = ZVRT_EOK;
    if (idx >= static_cast<int>(kIdx1M))
        unmap_block(asid, virt, static_cast<uint32_t>(idx));
    else
        r = unmap_page(asid, virt, static_cast<uint32_t>(idx));
    barrier_dsb();
    zvrt_intlock_restore(saved);
    return r;
}

int zvrt_pgtable_lookup(uint32_t virt, uint32_t *phys_out, uint32_t *size_out, uint32_t *cache_out,
                        uint32_t *perm_out, uint32_t asid) {
    if (!asid_active(asid)) return ZVRT_EINVALID;
    Mapping m{};
    int r = pt_walk(asid, virt, &m);
    if (r) return r;
    if (phys_out) *phys_out = m.phys;
    if (size_out) *size_out = m.size;
    if (cache_out) *cache_out = m.cache;
    // Not negative here, because decode rejects codes without a permission. The outputs are
    // optional and stay untouched on failure.
    if (perm_out) *perm_out = static_cast<uint32_t>(perm_from_access(m.access));
    return ZVRT_EOK;
}

int zvrt_pgtable_lookup_user(uint32_t virt, uint32_t *phys_out, uint32_t *perm_out, uint32_t asid) {
    if (!asid_active(asid)) return ZVRT_EINVALID;
    Mapping m{};
    const int r = pt_walk(asid, virt, &m);
    if (r) return r;
    // The access code: execute-never at bit 0, AP[1:0] at bits 1-2, APX at 3.
    const uint32_t ap = (m.access >> 1) & 3u, apx = (m.access >> 3) & 1u, xn = m.access & 1u;
    uint32_t perm = 0;
    // AP values 2 and 3 admit user mode. Code 7 gives read and write, code 6 adds execute, code 15
    // is read only, and code 3 has AP 1 and gives nothing.
    if (ap >= 2) {
        perm = ZVRT_PERM_READ;
        if (ap == 3 && !apx) perm |= ZVRT_PERM_WRITE;
        if (!xn) perm |= ZVRT_PERM_EXECUTE;
    }
    if (phys_out) *phys_out = m.phys;
    if (perm_out) *perm_out = perm;
    return ZVRT_EOK;
}

int zvrt_pgtable_copy_kernel(uint32_t asid) {
    if (asid == ZVRT_ASID_KERNEL || !asid_active(asid)) return ZVRT_EINVALID;
    uint32_t saved = zvrt_intlock_save();
    // Must come before the copy, which overwrites the entries that lead to the module's own tables
    // and would leave those tables unreturned.
    drop_owned(asid);
    // Copies the first level only, so page-table entries refer to the kernel's tables until
    // own_table replaces them.
    std::memcpy(l1(asid), l1(ZVRT_ASID_KERNEL), ZVRT_PGTABLE_L1_SIZE);
    dcache_clean_range(zvrt_pgtable_table_addr(asid), ZVRT_PGTABLE_L1_SIZE);
    // So many entries change that the whole ASID is flushed rather than single pages.
    tlb_invalidate_asid(asid);
    barrier_dsb();
    zvrt_intlock_restore(saved);
    return ZVRT_EOK;
}

int zvrt_pgtable_clear(uint32_t asid) {
    if (!asid_active(asid)) return ZVRT_EKERNEL;
    uint32_t saved = zvrt_intlock_save();
    // Gives the second-level tables back while the entries can still be followed. The ASID must be
    // active, so clear a space before freeing its number.
    drop_owned(asid);
    std::memset(l1(asid), 0, ZVRT_PGTABLE_L1_SIZE);
    dcache_clean_range(zvrt_pgtable_table_addr(asid), ZVRT_PGTABLE_L1_SIZE);
    tlb_invalidate_asid(asid);
    barrier_dsb();
    zvrt_intlock_restore(saved);
    return ZVRT_EOK;
}

int zvrt_asid_alloc(void) {
    uint32_t saved = zvrt_intlock_save();
    // Bit 0 is set from zvrt_pgtable_init on, so a highest bit exists. With bits 0, 1 and 3 set
    // the next ASID is 4, not 2: a gap is not reused until the numbers above it are freed.
    const uint32_t highest = 31u - static_cast<uint32_t>(std::countl_zero(pt().active));
    int r = ZVRT_EKERNEL;
    if (highest < ZVRT_ASID_MAX) {
        pt().active |= 1u << (highest + 1);
        r = static_cast<int>(highest + 1);
    }
    zvrt_intlock_restore(saved);
    return r;
}

int zvrt_asid_free(uint32_t asid) {
    if (asid == ZVRT_ASID_KERNEL || asid > ZVRT_ASID_MAX) return ZVRT_EKERNEL;
    uint32_t saved = zvrt_intlock_save();
    int r = ZVRT_EKERNEL;
    if (pt().active & (1u << asid)) {
        // Frees the number only; the translation tables and TLB entries of the space are not
        // touched.
        pt().active &= ~(1u << asid);
        r = ZVRT_EOK;
    }
    zvrt_intlock_restore(saved);
    return r;
}

}  // extern "C"
