// The modem's shared memory: the boot loader's layout, the legacy heap and
// the partition shared with the image, under the hardware mutexes.
#include "modem_mproc_internal.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace modem_mproc {

namespace {

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }

// Shared memory cleared: whole shared pages are given back (they read as
// zero from then on, in every process that maps them, without a fault
// each); anything else is written.
void clear_shared(uint8_t *p, uint32_t size) {
    const long page = sysconf(_SC_PAGESIZE);
    // The page > 0 test also covers a failed sysconf, before the remainders divide by the page
    // size. If madvise refuses the mapping, the memset below does the clearing.
    if (page > 0 && reinterpret_cast<uintptr_t>(p) % uintptr_t(page) == 0 && size % uint32_t(page) == 0 &&
        madvise(p, size, MADV_REMOVE) == 0)
        return;
    memset(p, 0, size);
}

}  // namespace

ModemMproc::ModemMproc(const Shared &shared, Raise raise, void *raise_ctx)
    : sh_(shared), raise_(raise), raise_ctx_(raise_ctx) {}

uint32_t *ModemMproc::word(uint32_t offset) const {
    return reinterpret_cast<uint32_t *>(sh_.smem + offset);
}

void ModemMproc::raise(uint32_t line) {
    // The fence puts the caller's shared-memory stores ahead of the signal, so the woken processor
    // reads the new values. Callers hold mu_, which also guards raised_.
    fence();
    raised_.push_back(line);
    if (raise_) raise_(raise_ctx_, line);
}

std::vector<uint32_t> ModemMproc::raised() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return raised_;
}

void ModemMproc::lock(uint32_t n) {
    volatile uint32_t *w = sh_.mutex + n;
    for (;;) {
        // Spins until the word goes from 0 to the modem's value. A failed exchange overwrites
        // expected, hence the reset on each turn. The lock does not nest: a holder that calls this
        // again for the same word spins forever.
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(w, &expected, kModemLockValue, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return;
        std::this_thread::yield();
    }
}

// Stores 0 without checking the owner, so only the holder may call it.
void ModemMproc::unlock(uint32_t n) { __atomic_store_n(sh_.mutex + n, 0u, __ATOMIC_SEQ_CST); }

uint32_t boot_loader_layout(uint8_t *smem, uint32_t size, const Layout &layout) {
    clear_shared(smem, size);
    auto word = [smem](uint32_t offset) { return reinterpret_cast<uint32_t *>(smem + offset); };
    const uint32_t toc = size - kTocSize;
    // The heap ends where the table starts, or at the end of memory without one. Each partition is
    // then cut from the top of what is left: with sizes a and b, the first starts at toc - a and
    // the second at toc - a - b.
    uint32_t heap_end = layout.toc ? toc : size;
    uint32_t modem_partition = 0;
    struct Part {
        uint32_t size;
        uint16_t host0, host1;
    } parts[2] = {{layout.modem_partition, kHostApps, kHostModem},
                  {layout.common_partition, kHostCommon, kHostCommon}};
    uint32_t entries = 0;
    if (layout.toc) {
        st32(word(toc), kTocMagic);
        st32(word(toc + 4), 1);
        for (const Part &p : parts) {
            // An empty partition takes no entry and no index, so the table has no gaps.
            if (p.size == 0) continue;
            heap_end -= p.size;
            uint8_t *e = smem + toc + 32 + 48 * entries++;
            st32(e, heap_end);
            st32(e + 4, p.size);
            st16(e + 12, p.host0);
            st16(e + 14, p.host1);
            st32(e + 16, layout.cache_line);
            uint8_t *h = smem + heap_end;
            st32(h, kPartMagic);
            st16(h + 4, p.host0);
            st16(h + 6, p.host1);
            st32(h + 8, p.size);
            // The two free marks of an empty partition: uncached items grow up from 32, just past
            // this header, and cached items grow down from the partition's end.
            st32(h + 12, 32);
            st32(h + 16, p.size);
            if (p.host1 == kHostModem) modem_partition = heap_end;
        }
        st32(word(toc + 8), entries);
    }
    uint32_t *heap = word(kHeapInfoOffset);
    // Word 1 is the next free offset and word 2 the bytes left. Word 0 follows a fence, so whoever
    // reads 1 there finds both filled in.
    st32(heap + 1, kFixedEnd);
    st32(heap + 2, heap_end - kFixedEnd);
    fence();
    st32(heap, 1);
    fence();
    return modem_partition;
}

void ModemMproc::lay_out(const Layout &layout) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Kept because later calls need its cache line and its SMEM version.
    layout_ = layout;
    partition_offset_ = boot_loader_layout(sh_.smem, sh_.size, layout);
}

void *ModemMproc::find_legacy_locked(uint32_t id, uint32_t *size) {
    if (id >= kItems) return nullptr;
    // An entry is four words: in-use flag, offset, size, and a last word that must be 0 for the
    // item to be accepted.
    uint32_t *e = word(kAllocTableOffset + 16 * id);
    if (ld32(e) != 1) return nullptr;
    const uint32_t off = ld32(e + 1), sz = ld32(e + 2);
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits
    // and pass.
    if (ld32(e + 3) != 0 || uint64_t(off) + sz > sh_.size) return nullptr;
    if (size) *size = sz;
    return sh_.smem + off;
}

// The caller holds kAllocLock, since the free offset, the bytes left and the table entry have to
// change together.
void *ModemMproc::alloc_legacy_locked(uint32_t id, uint32_t size) {
    if (id <= 8 || id >= kItems) return nullptr;
    const uint32_t want = round8(size);
    uint32_t have = 0;
    // Asking again returns the same item if the rounded sizes match: after 16 bytes, a request for
    // 13 succeeds and one for 17 (rounded to 24) gets null.
    if (void *p = find_legacy_locked(id, &have)) return have == want ? p : nullptr;
    uint32_t *heap = word(kHeapInfoOffset);
    const uint32_t free_off = ld32(heap + 1), left = ld32(heap + 2);
    if (left < want) return nullptr;
    st32(heap + 1, free_off + want);
    st32(heap + 2, left - want);
    uint32_t *e = word(kAllocTableOffset + 16 * id);
    st32(e + 1, free_off);
    st32(e + 2, want);
    st32(e + 3, 0);
    // The offset and size must be visible before the flag that makes the entry valid.
    fence();
    st32(e, 1);
    fence();
    return sh_.smem + free_off;
}

void *ModemMproc::alloc_legacy(uint32_t id, uint32_t size) {
    // mu_ keeps this process's threads apart and is taken first; the hardware mutex then keeps the
    // other processors out.
    std::lock_guard<std::recursive_mutex> g(mu_);
    lock(kAllocLock);
    void *p = alloc_legacy_locked(id, size);
    unlock(kAllocLock);
    return p;
}

bool ModemMproc::load_partition_table(const std::vector<uint8_t> &table) {
    constexpr uint32_t kItem = 9, kSize = 912;
    void *p = alloc_legacy(kItem, kSize);
    if (p == nullptr) return false;
    // A longer table is cut to the item's size; a shorter one is padded with zeros.
    const size_t n = std::min<size_t>(table.size(), kSize);
    memcpy(p, table.data(), n);
    memset(static_cast<uint8_t *>(p) + n, 0, kSize - n);
    fence();
    return true;
}

void *ModemMproc::find_legacy(uint32_t id, uint32_t *size) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    lock(kAllocLock);
    void *p = find_legacy_locked(id, size);
    unlock(kAllocLock);
    return p;
}

uint8_t *ModemMproc::partition_header() const {
    return partition_offset_ ? sh_.smem + partition_offset_ : nullptr;
}

// Walks both ends of the partition; the modem trusts its own layout but
// still stops at anything that does not fit.
void *ModemMproc::partition_lookup(uint32_t id, uint32_t *size) {
    uint8_t *h = partition_header();
    if (!h) return nullptr;
    const uint32_t psize = ld32(h + 8), ufree = ld32(h + 12), cfree = ld32(h + 16);
    // Both walks rely on ufree <= cfree <= psize to stay inside the partition.
    if (ufree > psize || cfree > psize || cfree < ufree) return nullptr;
    // Uncached items are a 16-byte header followed by the data. With 24 bytes stored, the item at
    // 32 has its data at 48 and the next header at 72.
    for (uint32_t at = 32; at + 16 <= ufree;) {
        uint8_t *ih = h + at;
        const uint32_t stored = ld32(ih + 4);
        // One bad header ends the whole lookup, as the position of the next one depends on it.
        if (ld16(ih) != kCanary || at + 16 + uint64_t(stored) > ufree) return nullptr;
        if (ld16(ih + 2) == id) {
            // Removes the padding, then rounds to 8 so that alloc_partition can compare sizes: 20
            // bytes kept in a 64-byte line have padding 44 and report 24.
            if (size) *size = round8(stored - ld16(ih + 8));
            return ih + 16;
        }
        at += 16 + stored;
    }
    const uint32_t line = layout_.cache_line ? layout_.cache_line : 64;
    const uint32_t padded = (16 + line - 1) / line * line;
    // Cached items lie the other way round: the header is at the top, padded to whole lines, with
    // the data below it. With 64-byte lines and 128 bytes stored, the header is at top - 64, the
    // data at top - 192, and the next item ends there.
    for (uint64_t top = psize; top >= uint64_t(cfree) + padded;) {
        uint8_t *ih = h + (top - padded);
        const uint32_t stored = ld32(ih + 4);
        if (ld16(ih) != kCanary || stored > top - padded - cfree) return nullptr;
        if (ld16(ih + 2) == id) {
            if (size) *size = round8(stored - ld16(ih + 8));
            return ih - stored;
        }
        top -= padded + stored;
    }
    return nullptr;
}

void *ModemMproc::find_partition(uint32_t id, uint32_t *size) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    lock(kAllocLock);
    void *p = partition_lookup(id, size);
    unlock(kAllocLock);
    return p;
}

void *ModemMproc::alloc_partition(uint32_t id, uint32_t size, bool cached) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    uint8_t *h = partition_header();
    if (!h || size == 0 || id >= kItems) return nullptr;
    lock(kAllocLock);
    uint32_t have = 0;
    // find_partition would take kAllocLock again and spin forever, so the bare lookup is used.
    void *p = partition_lookup(id, &have);
    if (p) {
        unlock(kAllocLock);
        return have == round8(size) ? p : nullptr;
    }
    const uint32_t ufree = ld32(h + 12), cfree = ld32(h + 16);
    const uint32_t line = layout_.cache_line ? layout_.cache_line : 64;
    // The modem keeps its uncached and cached items a page apart, as the
    // image does.
    const uint32_t ufree_page = (ufree + 0xFFFu) & ~0xFFFu, cfree_page = cfree & ~0xFFFu;
    if (!cached) {
        const uint32_t stored = round8(size), slot = stored + 16;
        // The first comparison keeps the unsigned subtraction from wrapping.
        if (cfree_page < ufree || cfree_page - ufree < slot) {
            unlock(kAllocLock);
            return nullptr;
        }
        uint8_t *ih = h + ufree;
        st16(ih, kCanary);
        st16(ih + 2, uint16_t(id));
        st32(ih + 4, stored);
        st16(ih + 8, uint16_t(stored - size));
        st16(ih + 10, 0);
        // The header is written beyond the free mark, where lookups do not go; moving the mark
        // after the fence publishes a finished item.
        fence();
        st32(h + 12, ufree + slot);
        p = ih + 16;
    } else {
        // With 64-byte lines, 100 bytes are stored as 128 with padding 28. The header takes
        // another 64, so the slot is 192 and the data starts at cfree - 192.
        const uint32_t stored = (size + line - 1) / line * line;
        const uint32_t padded = (16 + line - 1) / line * line, slot = stored + padded;
        if (cfree < ufree_page || cfree - ufree_page < slot) {
            unlock(kAllocLock);
            return nullptr;
        }
        uint8_t *ih = h + cfree - padded;
        st16(ih, kCanary);
        st16(ih + 2, uint16_t(id));
        st32(ih + 4, stored);
        st16(ih + 8, uint16_t(stored - size));
        st16(ih + 10, uint16_t(padded - 16));
        fence();
        st32(h + 16, cfree - slot);
        p = ih - stored;
    }
    fence();
    unlock(kAllocLock);
    return p;
}

}  // namespace modem_mproc
