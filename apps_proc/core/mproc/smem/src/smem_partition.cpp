// Partitions: the table of contents at the end of the block, and the items
// of each partition (uncached from the bottom, cached from the top).
#include "smem_internal.h"

namespace smem {

namespace {

constexpr const char *kFile = "smem_partition.c";
constexpr uint32_t kFirstItem = sizeof(partition_header);
// Item headers are read and written a word at a time.
constexpr uint32_t kHeaderAlign = alignof(item_header);

uint8_t *at(const slot &s, uint64_t offset) { return reinterpret_cast<uint8_t *>(s.header) + offset; }
uint32_t header_offset(const slot &s) {
    return static_cast<uint32_t>(reinterpret_cast<uint8_t *>(s.header) - g.base);
}
uint32_t padded_header(const slot &s) { return round_up(sizeof(item_header), s.cache_line); }

void extend_uncached(slot &s, uint32_t to) {
    if (to <= s.uncached_mapped_end) return;
    s.uncached_mapped_end += map_range(header_offset(s) + s.uncached_mapped_end,
                                       to - s.uncached_mapped_end, kUncached);
}

void extend_cached(slot &s, uint32_t down_to) {
    if (down_to >= s.cached_mapped_start) return;
    map_range(header_offset(s) + down_to, s.cached_mapped_start - down_to, kCached);
    s.cached_mapped_start = down_to & ~(kPage - 1);
}

// A header's reported size; a padding larger than the item is corrupt.
// Rounding never reaches past the stored size the walk checked: a stored
// size that is no multiple of 8 (never one this side writes) is not rounded
// beyond itself.
uint32_t reported_size(const item_header &h) {
    const uint32_t stored = load(h.stored_size), padding = load(h.data_padding);
    if (padding > stored) ERR_FATAL_IN(kFile, load(h.id), stored, padding);
    const uint32_t size = round_up(stored - padding, 8);
    return size < stored ? size : stored;
}

}  // namespace

void partitions_scan() {
    const uint32_t toc_offset = g.size - kTocSize;
    map_range(toc_offset, kTocSize, kUncached);
    auto *toc = reinterpret_cast<toc_header *>(g.base + toc_offset);
    if (load(toc->magic) != kTocMagic) return;
    if (load(toc->version) != 1) ERR_FATAL_IN(kFile, load(toc->version), 0, 0);
    const uint32_t entries = load(toc->entries);
    if (entries > kTocMaxEntries) ERR_FATAL_IN(kFile, entries, 0, 0);
    auto *list = reinterpret_cast<toc_entry *>(toc + 1);
    for (uint32_t i = 0; i < entries; ++i) {
        const toc_entry &e = list[i];
        const uint32_t h0 = load(e.host0), h1 = load(e.host1);
        uint32_t remote;
        if (h0 == kHostCommon && h1 == kHostCommon)
            remote = 0;
        else if (h0 == SMEM_HOST_APPS)
            remote = h1;
        else if (h1 == SMEM_HOST_APPS)
            remote = h0;
        else
            continue;
        if (load(e.size) == 0 || remote >= SMEM_NUM_HOSTS) continue;
        const uint32_t offset = load(e.offset);
        if (offset % kPage != 0 || offset == 0 || offset >= toc_offset)
            ERR_FATAL_IN(kFile, i, offset, 0);
        map_range(offset, sizeof(partition_header), kUncached);
        auto *ph = reinterpret_cast<partition_header *>(g.base + offset);
        if (load(ph->magic) != kPartitionMagic) ERR_FATAL_IN(kFile, i, load(ph->magic), 0);
        const uint32_t size = load(ph->size);
        if (size == 0) continue;
        // The partition must end before the table of contents, and its cached
        // items need a cache line that rounding can use. A partition that
        // never holds cached items may give none (0).
        const uint32_t line = load(e.cache_line);
        if (size % kPage != 0 || uint64_t{offset} + size > toc_offset)
            ERR_FATAL_IN(kFile, i, offset, size);
        if (line != 0 && (line < 8 || line > kPage || (line & (line - 1)) != 0))
            ERR_FATAL_IN(kFile, i, line, 0);
        g.slots[remote] = slot{ph, size, line, kFirstItem, size, kPage, size, 0, 0};
        void *addr = nullptr;
        uint32_t item_size = 0, flags = 0;
        spin_lock(SPINLOCK_SMEM_ALLOC);
        const int32_t rc = partition_lookup(remote, 0, &addr, &item_size, &flags);
        spin_unlock(SPINLOCK_SMEM_ALLOC);
        if (rc != SMEM_OK && rc != SMEM_NOT_FOUND) ERR_FATAL_IN(kFile, remote, rc, 0);
    }
}

int32_t partition_lookup(uint32_t host, uint32_t id, void **addr, uint32_t *size, uint32_t *flags) {
    slot &s = g.slots[host];
    partition_header *ph = s.header;
    const uint32_t ufree = load(ph->uncached_free), cfree = load(ph->cached_free);
    // Uncached items start after the partition header: a free offset inside
    // the header would have the next item written over it. Either free
    // offset is where a header goes next.
    if (ufree < kFirstItem || cfree < ufree || cfree > s.size) ERR_FATAL_IN(kFile, host, ufree, cfree);
    if (ufree % kHeaderAlign != 0 || cfree % kHeaderAlign != 0) ERR_FATAL_IN(kFile, host, ufree, cfree);
    s.uncached_free = ufree;
    s.cached_free = cfree;

    extend_uncached(s, ufree);
    for (uint32_t off = kFirstItem; off < ufree;) {
        if (uint64_t{off} + sizeof(item_header) > s.size || off % kHeaderAlign != 0)
            ERR_FATAL_IN(kFile, host, off, 0);
        auto *h = reinterpret_cast<item_header *>(at(s, off));
        const uint32_t stored = load(h->stored_size);
        if (load(h->canary) != kCanary) ERR_FATAL_IN(kFile, host, off, load(h->canary));
        if (uint64_t{off} + sizeof(item_header) + stored > s.size) ERR_FATAL_IN(kFile, host, off, stored);
        if (load(h->id) == id) {
            *size = reported_size(*h);
            *addr = h + 1;
            *flags &= ~SMEM_FLAG_CACHED;
            return SMEM_OK;
        }
        off += sizeof(item_header) + stored;
    }

    if (s.cache_line == 0) {
        // No cached item can have been placed without a cache line.
        if (cfree != s.size) ERR_FATAL_IN(kFile, host, cfree, 0);
        return SMEM_NOT_FOUND;
    }
    extend_cached(s, cfree);
    const uint32_t padded = padded_header(s);
    for (uint64_t top = s.size; top >= uint64_t{cfree} + padded;) {
        const uint64_t off = top - padded;
        if (off % kHeaderAlign != 0) ERR_FATAL_IN(kFile, host, off, 0);
        auto *h = reinterpret_cast<item_header *>(at(s, off));
        const uint32_t stored = load(h->stored_size);
        if (load(h->canary) != kCanary) ERR_FATAL_IN(kFile, host, off, load(h->canary));
        if (stored > off - cfree) ERR_FATAL_IN(kFile, host, off, stored);
        if (load(h->id) == id) {
            *size = reported_size(*h);
            *addr = reinterpret_cast<uint8_t *>(h) - stored;
            *flags |= SMEM_FLAG_CACHED;
            return SMEM_OK;
        }
        top = off - stored;
    }
    return SMEM_NOT_FOUND;
}

int32_t partition_alloc(uint32_t host, uint32_t id, uint32_t size, bool cached, void **addr,
                        uint32_t *size_out, uint32_t *flags) {
    slot &s = g.slots[host];
    partition_header *ph = s.header;
    item_header *h;
    if (cached) {
        if (s.cache_line == 0) return SMEM_NO_ROOM;   // the partition holds no cached items
        const uint32_t padded = padded_header(s);
        const uint64_t stored = (uint64_t{size} + s.cache_line - 1) / s.cache_line * s.cache_line;
        const uint64_t need = stored + padded;
        // Measured against the other side's mapped page boundary, so cached and
        // uncached items never share a page.
        const uint64_t room =
            s.cached_free > s.uncached_mapped_end ? s.cached_free - s.uncached_mapped_end : 0;
        if (room < need) return SMEM_NO_ROOM;
        const uint32_t new_free = static_cast<uint32_t>(s.cached_free - need);
        extend_cached(s, new_free);
        h = reinterpret_cast<item_header *>(at(s, s.cached_free - padded));
        store(h->canary, kCanary);
        store(h->id, static_cast<uint16_t>(id));
        store(h->stored_size, static_cast<uint32_t>(stored));
        store(h->data_padding, static_cast<uint16_t>(stored - size));
        store(h->header_padding, static_cast<uint16_t>(padded - sizeof(item_header)));
        dmb();
        s.cached_free = new_free;
        store(ph->cached_free, new_free);
        ++s.cached_items;
        *addr = reinterpret_cast<uint8_t *>(h) - stored;
        *flags |= SMEM_FLAG_CACHED;
    } else {
        const uint64_t stored = round_up(size, 8);
        const uint64_t need = stored + sizeof(item_header);
        const uint64_t room = s.cached_mapped_start > s.uncached_free
                                  ? s.cached_mapped_start - s.uncached_free
                                  : 0;
        if (room < need) return SMEM_NO_ROOM;
        const uint32_t new_free = static_cast<uint32_t>(s.uncached_free + need);
        extend_uncached(s, new_free);
        h = reinterpret_cast<item_header *>(at(s, s.uncached_free));
        store(h->canary, kCanary);
        store(h->id, static_cast<uint16_t>(id));
        store(h->stored_size, static_cast<uint32_t>(stored));
        store(h->data_padding, static_cast<uint16_t>(stored - size));
        store(h->header_padding, 0);
        dmb();
        s.uncached_free = new_free;
        store(ph->uncached_free, new_free);
        ++s.uncached_items;
        *addr = h + 1;
        *flags &= ~SMEM_FLAG_CACHED;
    }
    dmb();
    *size_out = round_up(size, 8);
    return SMEM_OK;
}

}  // namespace smem
