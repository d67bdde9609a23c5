// Packet operations: a packet is owned by one thread at a time, so nothing
// here locks except taking, returning and sharing items.
#include <algorithm>
#include <cstring>

#include "dsmi.h"

namespace {

using dsmi::touch;

// Reports a null argument at the caller's file and line instead of a position in here; 'what' says
// which argument it was, 1 for the packet or copy and 2 for the tail.
void require(const void *p, const char *file, uint32_t line, uint32_t what) {
    if (!p) dsmi::fatal_at(file, line, 0, what, 0);
}

// Walks the whole chain, so the cost grows with the number of items; the result is null only for
// an empty packet.
dsm_item *last_item(dsm_item *packet) {
    while (packet && packet->pkt_ptr) packet = packet->pkt_ptr;
    return packet;
}

// An item that carries data can be filled; a data-less one cannot.
void require_data_pool(dsm_pool *pool, const char *file, uint32_t line) {
    // The pool is checked first, as item_size means nothing in a pool that fails the check.
    dsm_pool_check(pool);
    if (pool->item_size == 0) dsmi::fatal_at(file, line, err_ptr_word(pool), 0, 0);
}

// Takes items from 'pool' holding 'count' bytes, each item's data ending at
// the end of its data area (the first one partly filled); null and nothing
// kept when the pool runs out.
dsm_item *packed_chain(const uint8_t *bytes, uint32_t count, dsm_pool *pool, const char *file,
                       uint32_t line) {
    // With 128-byte items and 300 bytes, the first item takes 300 % 128 = 44 bytes at offset 84
    // and the next two take 128 each. The pool must have an item_size above 0, or the % below
    // divides by zero.
    const uint32_t unit = pool->item_size;
    dsm_item *head = nullptr;
    dsm_item **link = &head;
    uint32_t done = 0;
    while (done < count) {
        uint32_t n = std::min(count - done, unit);
        // A count that divides evenly has no remainder, and then the first item is full like the
        // others.
        if (done == 0 && count % unit != 0) n = count % unit;
        dsm_item *item = dsm_new_buffer_reserved(pool, unit - n, file, line);
        if (!item) {
            // Each item is linked as soon as it is filled, so head reaches all those taken so far.
            dsm_free_packet(&head, file, line);
            return nullptr;
        }
        // Null 'bytes' lays out the space and leaves its contents as they are.
        if (bytes) std::memcpy(item->data_ptr, bytes + done, n);
        item->used = static_cast<uint16_t>(n);
        *link = item;
        link = &item->pkt_ptr;
        done += n;
    }
    return head;
}

// Items put in front of a packet take over the kind and priority of its old first item, because
// later calls read both from whichever item is first. 'stop' itself is not stamped; null means run
// to the end of the chain.
void stamp_kind(dsm_item *from, dsm_item *to, dsm_item *stop) {
    for (; to && to != stop; to = to->pkt_ptr) {
        to->kind = from->kind;
        to->priority = from->priority;
    }
}

}  // namespace

extern "C" {

// Moves data_ptr up and shrinks size by the same amount, so the item still ends where its data
// area ends. With a 128-byte item and offset 40, size becomes 88 and the 40 bytes in front are
// there for a later pushdown.
dsm_item *dsm_new_buffer_reserved(dsm_pool *pool, uint32_t offset, const char *file,
                                  uint32_t line) {
    dsm_pool_check(pool);
    // An offset equal to item_size passes and gives an item without room; one byte more would put
    // data_ptr past the data area.
    if (offset > pool->item_size) {
        DSMI_MSG(MSG_LVL_ERROR, "dsm: reserve %u beyond item size %u", offset, pool->item_size);
        return nullptr;
    }
    dsm_item *item = dsm_new_buffer(pool, file, line);
    if (!item) return nullptr;
    item->data_ptr += offset;
    item->size = static_cast<uint16_t>(item->size - offset);
    return item;
}

// The item may hold fewer than 'size' bytes when a large request falls back to the small pool, so
// callers look at item->size and take more, as dsm_new_chain_by_size does.
dsm_item *dsm_new_buffer_by_size(uint32_t size, int allow_small, const char *file,
                                 uint32_t line) {
    if (size <= DSM_SMALL_ITEM_LIMIT) {
        dsm_item *item = dsm_new_buffer(&dsm_small_item_pool, file, line);
        // Falling back to a larger item is always acceptable, so allow_small plays no part on this
        // path.
        return item ? item : dsm_new_buffer(&dsm_large_item_pool, file, line);
    }
    dsm_item *item = dsm_new_buffer(&dsm_large_item_pool, file, line);
    if (!item && allow_small) item = dsm_new_buffer(&dsm_small_item_pool, file, line);
    return item;
}

dsm_item *dsm_new_buffer_flexible(dsm_pool *pool, uint32_t size, int allow_small,
                                  const char *file, uint32_t line) {
    // Naming either standard pool only means "choose by size": a call that names the large pool
    // can return a small item. For other pools size and allow_small are ignored.
    if (pool == &dsm_small_item_pool || pool == &dsm_large_item_pool)
        return dsm_new_buffer_by_size(size, allow_small, file, line);
    return dsm_new_buffer(pool, file, line);
}

// Leaves a reserve: a pool is used only while it has more than 'need' items free. The counts are
// read without the pool's lock, so another thread can empty the pool in between and the result
// must still be checked for null.
dsm_item *dsm_new_buffer_if_available(int allow_small, uint32_t need, const char *file,
                                      uint32_t line) {
    constexpr uint16_t kLowMemoryEvent = 1926;
    if (dsm_large_item_pool.free_count > need) {
        dsm_item *item = dsm_new_buffer(&dsm_large_item_pool, file, line);
        // Reached when the large pool passed the test but had no item left by the time of the
        // call; the small pool must pass the same test.
        if (!item && allow_small && dsm_small_item_pool.free_count > need)
            item = dsm_new_buffer(&dsm_small_item_pool, file, line);
        return item;
    }
    // The second event value tells the pools apart: 1 for the large pool, then 0 if the small one
    // is low as well. With need 5 and 5 free in each, both events go out and the result is null.
    dsmi::event(kLowMemoryEvent, 1, 1);
    if (dsm_small_item_pool.free_count <= need) {
        dsmi::event(kLowMemoryEvent, 1, 0);
        return nullptr;
    }
    // Checked only now, so that a low small pool is reported even to callers who would not take a
    // small item.
    if (!allow_small) return nullptr;
    return dsm_new_buffer(&dsm_small_item_pool, file, line);
}

// The caller's pointer is cleared before the items go back, so it is never left pointing at a
// returned item. A null 'packet' is accepted here, unlike in most calls of this kind.
void dsm_free_packet(dsm_item **packet, const char *file, uint32_t line) {
    if (!packet) return;
    dsm_item *item = *packet;
    *packet = nullptr;
    while (item) item = dsm_free_buffer(item, file, line);
}

uint32_t dsm_length_packet(const dsm_item *packet) {
    uint32_t length = 0;
    for (; packet; packet = packet->pkt_ptr) length += packet->used;
    return length;
}

// Ownership of the tail's items moves to the packet and *tail becomes null. The two chains must be
// separate: appending a packet to itself would close it into a loop.
void dsm_append(dsm_item **packet, dsm_item **tail, const char *file, uint32_t line) {
    require(packet, file, line, 1);
    require(tail, file, line, 2);
    if (!*tail) return;
    if (dsm_item *last = last_item(*packet)) {
        last->pkt_ptr = *tail;
        touch(last, file, line);
    } else {
        *packet = *tail;
    }
    touch(*tail, file, line);
    *tail = nullptr;
}

// Fills the room left in the last item, then adds items from 'pool'. With 44 bytes of room,
// 128-byte items and a count of 300, that is 44 + 128 + 128. When the pool runs out, the bytes
// already written stay in the packet and the smaller result tells the caller.
uint32_t dsm_pushdown_tail_long(dsm_item **packet, const void *bytes, uint32_t count,
                                dsm_pool *pool, const char *file, uint32_t line) {
    require(packet, file, line, 1);
    const auto *src = static_cast<const uint8_t *>(bytes);
    dsm_item *first = *packet;
    dsm_item *last = last_item(first);
    uint32_t written = 0;
    // Bytes of an item that is not exclusive may be seen through another packet, so such an item
    // is left alone and writing starts in a new one.
    if (last && dsmi::exclusive(last)) {
        uint32_t n = std::min<uint32_t>(count, last->size - last->used);
        if (src && n) std::memcpy(last->data_ptr + last->used, src, n);
        last->used = static_cast<uint16_t>(last->used + n);
        touch(last, file, line);
        written = n;
    }
    // The pool is looked at only when it is needed, so its state does not matter to a write that
    // fits in the last item.
    if (written < count) require_data_pool(pool, file, line);
    while (written < count) {
        dsm_item *item = dsm_new_buffer(pool, file, line);
        if (!item) {
            DSMI_MSG(MSG_LVL_HIGH, "dsm: pool 0x%x empty, pushdown_tail wrote %u", err_ptr_word(pool), written);
            break;
        }
        uint32_t n = std::min<uint32_t>(count - written, item->size);
        if (src) std::memcpy(item->data_ptr, src + written, n);
        item->used = static_cast<uint16_t>(n);
        // In a new packet 'first' is still null for the first item, which keeps its zero kind and
        // priority; the items after it copy from that one.
        if (first) {
            item->kind = first->kind;
            item->priority = first->priority;
        }
        if (last)
            last->pkt_ptr = item;
        else
            *packet = first = item;
        last = item;
        written += n;
    }
    return written;
}

uint16_t dsm_pushdown_tail(dsm_item **packet, const void *bytes, uint16_t count, dsm_pool *pool,
                           const char *file, uint32_t line) {
    // The result never exceeds the 16-bit count, so the cast loses nothing. The other 16-bit
    // variants rely on the same rule.
    return static_cast<uint16_t>(dsm_pushdown_tail_long(packet, bytes, count, pool, file, line));
}

// Prepending part of the bytes would leave a cut-off header in front of the
// payload, so a prepend that cannot complete changes nothing and returns 0.
uint32_t dsm_pushdown_long(dsm_item **packet, const void *bytes, uint32_t count, dsm_pool *pool,
                           const char *file, uint32_t line) {
    require(packet, file, line, 1);
    dsm_item *first = *packet;
    // Free space in front comes from a reserved offset or from bytes pulled off earlier; it counts
    // only when the whole prepend fits.
    if (first && dsmi::exclusive(first) &&
        static_cast<uint32_t>(first->data_ptr - dsmi::data_start(first)) >= count) {
        // size counts from data_ptr to the end of the item, so moving data_ptr back makes size
        // grow along with used.
        first->data_ptr -= count;
        if (bytes && count) std::memcpy(first->data_ptr, bytes, count);
        first->used = static_cast<uint16_t>(first->used + count);
        first->size = static_cast<uint16_t>(first->size + count);
        touch(first, file, line);
        return count;
    }
    // The bytes go into a separate packet first, so if the pool runs out, only that one has to be
    // freed and *packet is untouched.
    dsm_item *front = nullptr;
    if (dsm_pushdown_tail_long(&front, bytes, count, pool, file, line) != count) {
        dsm_free_packet(&front, file, line);
        return 0;
    }
    // Done before the join, as a null stop would otherwise run on through the old packet as well.
    if (first) stamp_kind(first, front, nullptr);
    // Clears *packet after linking its items behind front; the next line then stores the joined
    // chain.
    dsm_append(&front, packet, file, line);
    *packet = front;
    return count;
}

uint16_t dsm_pushdown(dsm_item **packet, const void *bytes, uint16_t count, dsm_pool *pool,
                      const char *file, uint32_t line) {
    return static_cast<uint16_t>(dsm_pushdown_long(packet, bytes, count, pool, file, line));
}

// All or nothing, for the same reason as dsm_pushdown: a partial prepend
// would leave a hole in the middle of the header.
uint32_t dsm_pushdown_packed_long(dsm_item **packet, const void *bytes, uint32_t count,
                                  dsm_pool *pool, const char *file, uint32_t line) {
    require(packet, file, line, 1);
    const auto *src = static_cast<const uint8_t *>(bytes);
    dsm_item *first = *packet;
    uint32_t in_place = 0;
    // Unlike dsm_pushdown_long, this uses whatever space is in front, even if only part of the
    // bytes fit.
    if (first && dsmi::exclusive(first))
        in_place = std::min<uint32_t>(count, first->data_ptr - dsmi::data_start(first));
    // The end of the bytes goes in place and the start into new items. With a count of 100 and 20
    // bytes free in front, bytes 0 to 79 go into new items and 80 to 99 directly before the old
    // data, so no gap arises.
    const uint32_t rest = count - in_place;
    dsm_item *front = nullptr;
    if (rest) {
        require_data_pool(pool, file, line);
        // Taking items is the one step that can fail, so it comes before the first change to the
        // packet.
        front = packed_chain(src, rest, pool, file, line);
        if (!front) {
            DSMI_MSG(MSG_LVL_HIGH, "dsm: pool 0x%x empty, pushdown_packed of %u not done", err_ptr_word(pool), count);
            return 0;
        }
    }
    if (in_place) {
        first->data_ptr -= in_place;
        if (src) std::memcpy(first->data_ptr, src + rest, in_place);
        first->used = static_cast<uint16_t>(first->used + in_place);
        first->size = static_cast<uint16_t>(first->size + in_place);
        touch(first, file, line);
    }
    if (front) {
        if (first) stamp_kind(first, front, nullptr);
        dsm_append(&front, packet, file, line);
        *packet = front;
    }
    return count;
}

uint16_t dsm_pushdown_packed(dsm_item **packet, const void *bytes, uint16_t count,
                             dsm_pool *pool, const char *file, uint32_t line) {
    return static_cast<uint16_t>(
        dsm_pushdown_packed_long(packet, bytes, count, pool, file, line));
}

// Removes bytes from the front by moving data_ptr, and returns items as they empty. From items of
// 10 and 20 bytes, a pull of 15 frees the first and leaves the second with 15 bytes, starting 5
// bytes further on. The result is smaller than count if the packet was shorter.
uint32_t dsm_pullup(dsm_item **packet, void *buffer, uint32_t count, const char *file,
                    uint32_t line) {
    require(packet, file, line, 1);
    auto *dst = static_cast<uint8_t *>(buffer);
    uint32_t removed = 0;
    while (*packet) {
        dsm_item *item = *packet;
        uint32_t n = std::min<uint32_t>(item->used, count - removed);
        if (n) {
            // A null buffer discards the bytes, while the items are still advanced and freed.
            if (dst) std::memcpy(dst + removed, item->data_ptr, n);
            item->data_ptr += n;
            item->used = static_cast<uint16_t>(item->used - n);
            item->size = static_cast<uint16_t>(item->size - n);
            removed += n;
            touch(item, file, line);
        }
        // An item that held no data to begin with is dropped here too, so a count of 0 can still
        // free one empty item at the front.
        if (item->used != 0) break;
        *packet = dsm_free_buffer(item, file, line);
        if (removed == count) break;
    }
    return removed;
}

uint16_t dsm_pullup_short(dsm_item **packet, void *buffer, uint16_t count, const char *file,
                          uint32_t line) {
    return static_cast<uint16_t>(dsm_pullup(packet, buffer, count, file, line));
}

uint32_t dsm_pull_tail_long(dsm_item **packet, void *buffer, uint32_t count, const char *file,
                            uint32_t line) {
    require(packet, file, line, 1);
    const uint32_t length = dsm_length_packet(*packet);
    const uint32_t n = std::min(count, length);
    // The copy must come before the cut, which may free the items that hold these bytes. When
    // count exceeds the length, all of the packet is copied and *packet ends up null.
    if (buffer) dsm_extract_long(*packet, length - n, buffer, n);
    dsm_keep_head(packet, length - n, file, line);
    return n;
}

uint16_t dsm_pull_tail(dsm_item **packet, void *buffer, uint16_t count, const char *file,
                       uint32_t line) {
    return static_cast<uint16_t>(dsm_pull_tail_long(packet, buffer, count, file, line));
}

// The wider signed result keeps -1, for an empty packet, apart from the byte 0xFF, which comes
// back as 255.
int32_t dsm_pull_u8(dsm_item **packet, const char *file, uint32_t line) {
    uint8_t b;
    return dsm_pullup(packet, &b, 1, file, line) == 1 ? b : -1;
}

int32_t dsm_pull_be16(dsm_item **packet, const char *file, uint32_t line) {
    uint8_t b[2];
    // A packet with one byte gives -1, and that byte has been removed by then. Otherwise 0x12 0x34
    // gives 0x1234.
    if (dsm_pullup(packet, b, 2, file, line) != 2) return -1;
    return (b[0] << 8) | b[1];
}

uint32_t dsm_pull_be32(dsm_item **packet, const char *file, uint32_t line) {
    uint8_t b[4];
    // Zero stands for a short packet and is also a possible value, so a caller who must tell them
    // apart checks the length beforehand.
    if (dsm_pullup(packet, b, 4, file, line) != 4) return 0;
    // The widening to uint32_t matters for the first byte: shifted by 24 as an int, 0x80 and above
    // would reach the sign bit.
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Copies without changing the packet. The result is less than count, down to 0, if the packet ends
// first.
uint32_t dsm_extract_long(const dsm_item *packet, uint32_t offset, void *buffer,
                          uint32_t count) {
    if (count && !buffer) ERR_FATAL_IN(dsmi::kSrcDsm, err_ptr_word(packet), offset, count);
    auto *dst = static_cast<uint8_t *>(buffer);
    uint32_t copied = 0;
    for (; packet && copied < count; packet = packet->pkt_ptr) {
        // offset shrinks by each item passed: with items of 10 and 20 bytes, offset 12 becomes 2
        // within the second.
        if (offset >= packet->used) {
            offset -= packet->used;
            continue;
        }
        uint32_t n = std::min<uint32_t>(packet->used - offset, count - copied);
        std::memcpy(dst + copied, packet->data_ptr + offset, n);
        copied += n;
        // Only the first item read starts part-way in; the following ones are read from their
        // beginning.
        offset = 0;
    }
    return copied;
}

uint16_t dsm_extract(const dsm_item *packet, uint32_t offset, void *buffer, uint16_t count) {
    return static_cast<uint16_t>(dsm_extract_long(packet, offset, buffer, count));
}

// 'byte' may be null, which makes this a test of whether the packet reaches that far.
int dsm_peek_byte(const dsm_item *packet, uint32_t offset, uint8_t *byte) {
    uint8_t b;
    if (dsm_extract_long(packet, offset, &b, 1) != 1) return 0;
    if (byte) *byte = b;
    return 1;
}

// On success *packet and *offset are moved to the item where the offset falls, so the next call
// need not start from the head. Pass a cursor and not the pointer that owns the packet, since the
// items skipped can no longer be reached through it.
int dsm_seek_extract(dsm_item **packet, uint32_t *offset, void *buffer, uint32_t *count) {
    if (!packet || !*packet || !offset)
        ERR_FATAL_IN(dsmi::kSrcDsm, err_ptr_word(packet), err_ptr_word(offset), 0);
    if (!buffer && count && *count)
        ERR_FATAL_IN(dsmi::kSrcDsm, err_ptr_word(*packet), *offset, *count);
    dsm_item *item = *packet;
    uint32_t off = *offset;
    // An offset exactly at an item's end moves on to the next item that holds data.
    while (item && off >= item->used) {
        off -= item->used;
        item = item->pkt_ptr;
    }
    if (!item) {
        if (count) *count = 0;
        return 0;
    }
    // Without a buffer or a count this only moves the cursor.
    if (!buffer || !count) {
        *packet = item;
        *offset = off;
        return 1;
    }
    const uint32_t want = *count;
    *count = dsm_extract_long(item, off, buffer, want);
    // On a short read *count holds what was copied, but the cursor stays where it was. On success
    // *offset points at the start of the bytes read, so the caller adds the count to go on.
    if (*count != want) return 0;
    *packet = item;
    *offset = off;
    return 1;
}

// Splits without copying data. In items of 100 and 50 bytes, offset 120 cuts the second at 20: the
// item keeps its first 20 bytes and a new item refers to the other 30 in place.
uint32_t dsm_split_packet(dsm_item **packet, dsm_item **tail, uint32_t offset, dsm_pool *pool,
                          const char *file, uint32_t line) {
    require(packet, file, line, 1);
    require(tail, file, line, 2);
    // A tail already in use would be overwritten and its items lost.
    if (*tail) dsmi::fatal_at(file, line, err_ptr_word(*packet), err_ptr_word(*tail), offset);
    dsm_item *first = *packet;
    if (!first) return 0;
    if (offset == 0) {
        *tail = first;
        *packet = nullptr;
        return 0;
    }
    uint32_t before = 0;
    for (dsm_item *item = first; item; item = item->pkt_ptr) {
        // A cut on an item boundary only unlinks the chain and needs no item from the pool.
        if (before + item->used == offset) {
            *tail = item->pkt_ptr;
            item->pkt_ptr = nullptr;
            touch(item, file, line);
            return offset;
        }
        if (before + item->used > offset) {
            const uint32_t cut = offset - before;
            // Both steps that can fail, the new item and the reference, come before the packet is
            // changed, so a return of 0 leaves it whole.
            dsm_item *rest = dsm_new_buffer(pool, file, line);
            if (!rest) return 0;
            // The reference goes to the item that holds the data and not to another dup, because
            // freeing a dup releases just the one item its dup_ptr names.
            dsm_item *owner = dsmi::owner_of(item);
            if (!dsmi::add_ref(owner, file, line)) {
                dsm_free_buffer(rest, file, line);
                return 0;
            }
            rest->dup_ptr = owner;
            rest->data_ptr = item->data_ptr + cut;
            rest->used = rest->size = static_cast<uint16_t>(item->used - cut);
            rest->app_field = first->app_field;
            rest->kind = first->kind;
            rest->pkt_ptr = item->pkt_ptr;
            item->pkt_ptr = nullptr;
            item->used = static_cast<uint16_t>(cut);
            // A dup or external item has no data area of its own behind the cut, so its size
            // shrinks with its data.
            if (item->dup_ptr || item->pool->item_size == 0) item->size = static_cast<uint16_t>(cut);
            touch(item, file, line);
            *tail = rest;
            return offset;
        }
        before += item->used;
    }
    // The offset lies past the end: the packet is unchanged, *tail stays null and the result is
    // the packet's length.
    return before;
}

// Builds a second packet whose items point into the first one's data. If the pool runs out or an
// owner can take no more references, *copy keeps the part done so far, so the caller compares the
// result with count.
uint32_t dsm_share_packet_long(dsm_item **copy, dsm_pool *pool, const dsm_item *packet,
                               uint32_t offset, uint32_t count, const char *file,
                               uint32_t line) {
    require(copy, file, line, 1);
    *copy = nullptr;
    dsm_item **link = copy;
    uint32_t shared = 0;
    // The const is cast away because the owner's reference count changes; the bytes do not.
    for (auto *src = const_cast<dsm_item *>(packet); src && shared < count; src = src->pkt_ptr) {
        if (offset >= src->used) {
            offset -= src->used;
            continue;
        }
        const uint32_t n = std::min<uint32_t>(src->used - offset, count - shared);
        dsm_item *item = dsm_new_buffer(pool, file, line);
        if (!item) break;
        dsm_item *owner = dsmi::owner_of(src);
        if (!dsmi::add_ref(owner, file, line)) {
            dsm_free_buffer(item, file, line);
            break;
        }
        item->dup_ptr = owner;
        item->data_ptr = src->data_ptr + offset;
        // size equals used, so the shared item offers no room behind its data, where the owner's
        // other bytes may lie.
        item->used = item->size = static_cast<uint16_t>(n);
        item->app_field = src->app_field;
        item->kind = src->kind;
        item->priority = src->priority;
        *link = item;
        link = &item->pkt_ptr;
        shared += n;
        offset = 0;
    }
    return shared;
}

uint16_t dsm_share_packet(dsm_item **copy, dsm_pool *pool, const dsm_item *packet,
                          uint32_t offset, uint16_t count, const char *file, uint32_t line) {
    return static_cast<uint16_t>(
        dsm_share_packet_long(copy, pool, packet, offset, count, file, line));
}

uint32_t dsm_wrap_external_buffer_long(dsm_item **packet, dsm_pool *pool, const void *address,
                                       uint32_t length, const char *file, uint32_t line) {
    require(packet, file, line, 1);
    dsm_pool_check(pool);
    // Only items without a data area may point at outside memory; the items store the address and
    // not a copy, so the memory must stay valid until the last of them is freed.
    if (pool->item_size != 0) dsmi::fatal_at(file, line, err_ptr_word(pool), pool->item_size, 0);
    if (length && !address) dsmi::fatal_at(file, line, err_ptr_word(pool), 0, length);
    *packet = nullptr;
    dsm_item **link = packet;
    auto *mem = static_cast<uint8_t *>(const_cast<void *>(address));
    for (uint32_t done = 0; done < length;) {
        dsm_item *item = dsm_new_buffer(pool, file, line);
        if (!item) {
            dsm_free_packet(packet, file, line);
            return 0;
        }
        // used and size are 16 bits wide, so longer memory is spread over several items: 100000
        // bytes become 65535 + 34465.
        const uint32_t n = std::min<uint32_t>(length - done, UINT16_MAX);
        item->data_ptr = mem + done;
        item->used = item->size = static_cast<uint16_t>(n);
        *link = item;
        link = &item->pkt_ptr;
        done += n;
    }
    return length;
}

uint16_t dsm_wrap_external_buffer(dsm_item **packet, dsm_pool *pool, const void *address,
                                  uint16_t length, const char *file, uint32_t line) {
    return static_cast<uint16_t>(
        dsm_wrap_external_buffer_long(packet, pool, address, length, file, line));
}

// With items of 10, 20 and 30 bytes and a length of 25, the second item is cut to 15 and the third
// is freed. A packet that is already short enough is left as it is.
void dsm_keep_head(dsm_item **packet, uint32_t length, const char *file, uint32_t line) {
    require(packet, file, line, 1);
    dsm_item **link = packet;
    uint32_t kept = 0;
    while (*link && kept < length) {
        dsm_item *item = *link;
        if (kept + item->used > length) {
            item->used = static_cast<uint16_t>(length - kept);
            touch(item, file, line);
        }
        kept += item->used;
        link = &item->pkt_ptr;
    }
    // link is the pointer that leads to the first surplus item, so clearing it also ends the kept
    // chain, or empties *packet when length is 0.
    dsm_free_packet(link, file, line);
}

// Overwrites bytes in place and appends those that reach past the end: 10 bytes at offset 25 of a
// 30-byte packet replace 5 and add 5. The result can be smaller than count when the pool has no
// item.
uint32_t dsm_write_at_offset_long(dsm_item **packet, dsm_pool *pool, uint32_t offset,
                                  const void *bytes, uint32_t count, const char *file,
                                  uint32_t line) {
    if (!packet || !*packet || !bytes || count == 0)
        dsmi::fatal_at(file, line, err_ptr_word(packet), err_ptr_word(bytes), count);
    const uint32_t length = dsm_length_packet(*packet);
    // Starting exactly at the end is allowed and is a plain append; further out would leave
    // undefined bytes between.
    if (offset > length) dsmi::fatal_at(file, line, err_ptr_word(*packet), offset, length);
    const auto *src = static_cast<const uint8_t *>(bytes);
    uint32_t written = 0;
    uint32_t before = 0;
    for (dsm_item **link = packet; *link && written < count; link = &(*link)->pkt_ptr) {
        dsm_item *item = *link;
        const uint32_t at = offset + written;
        if (before + item->used <= at) {
            before += item->used;
            continue;
        }
        const uint32_t pos = at - before;
        // Data can be shared from either side: others refer to this item, or it refers to an owner
        // that has further users.
        const bool shared = item->references > 1 || (item->dup_ptr && item->dup_ptr->references > 1);
        if (shared) {
            dsm_item *own = dsm_new_buffer(pool, file, line);
            // The copy has to fit into one item, so 'pool' needs items at least as large as the
            // data being replaced. Items before this one have already been written.
            if (!own || own->size < item->used) {
                dsm_free_buffer(own, file, line);
                return written;
            }
            std::memcpy(own->data_ptr, item->data_ptr, item->used);
            own->used = item->used;
            own->app_field = item->app_field;
            own->kind = item->kind;
            own->priority = item->priority;
            own->pkt_ptr = item->pkt_ptr;
            // The old item is unlinked first and then freed alone; the rest of the chain already
            // hangs on the copy.
            item->pkt_ptr = nullptr;
            *link = own;
            dsm_free_buffer(item, file, line);
            item = own;
        }
        const uint32_t n = std::min<uint32_t>(item->used - pos, count - written);
        std::memcpy(item->data_ptr + pos, src + written, n);
        touch(item, file, line);
        written += n;
        before += item->used;
    }
    if (written < count)
        written += dsm_pushdown_tail_long(packet, src + written, count - written, pool, file, line);
    return written;
}

uint16_t dsm_write_at_offset(dsm_item **packet, dsm_pool *pool, uint32_t offset,
                             const void *bytes, uint16_t count, const char *file,
                             uint32_t line) {
    return static_cast<uint16_t>(
        dsm_write_at_offset_long(packet, pool, offset, bytes, count, file, line));
}

// Hands out the data run by run without copying, one call for each item that holds part of the
// range. A non-zero return from the callback stops the walk and is passed on; the result is also 0
// if the packet ends early.
int dsm_walk_bytes(const dsm_item *packet, uint32_t offset, uint32_t count, void *user,
                   dsm_walk_cb callback) {
    if (!callback) ERR_FATAL_IN(dsmi::kSrcDsm, err_ptr_word(packet), offset, count);
    int result = 0;
    for (; packet && count; packet = packet->pkt_ptr) {
        if (offset >= packet->used) {
            offset -= packet->used;
            continue;
        }
        const uint32_t n = std::min<uint32_t>(packet->used - offset, count);
        result = callback(user, packet->data_ptr + offset, n);
        if (result != 0) break;
        count -= n;
        offset = 0;
    }
    return result;
}

// ---- convenience over the small and large pools ----------------------------

dsm_item *dsm_new_chain(dsm_pool *pool, uint32_t length, const char *file, uint32_t line) {
    // The items come back with used at 0. A length of 300 takes three 128-byte items; a length of
    // 0 gives null, just as a failure does.
    require_data_pool(pool, file, line);
    dsm_item *head = nullptr;
    dsm_item **link = &head;
    for (uint32_t covered = 0; covered < length;) {
        dsm_item *item = dsm_new_buffer(pool, file, line);
        if (!item) {
            dsm_free_packet(&head, file, line);
            return nullptr;
        }
        covered += item->size;
        *link = item;
        link = &item->pkt_ptr;
    }
    return head;
}

dsm_item *dsm_new_chain_by_size(uint32_t length, const char *file, uint32_t line) {
    dsm_item *head = nullptr;
    dsm_item **link = &head;
    for (uint32_t covered = 0; covered < length;) {
        // Asks again for what is still uncovered, so the last part can come from the small pool
        // after large items.
        dsm_item *item = dsm_new_buffer_by_size(length - covered, 1, file, line);
        if (!item) {
            dsm_free_packet(&head, file, line);
            return nullptr;
        }
        covered += item->size;
        *link = item;
        link = &item->pkt_ptr;
    }
    return head;
}

dsm_item *dsm_new_chain_sized(uint32_t length, const char *file, uint32_t line) {
    dsm_item *head = dsm_new_chain(&dsm_small_item_pool, length, file, line);
    for (dsm_item *item = head; item; item = item->pkt_ptr) {
        // Sets used as if the bytes were there, for a caller who fills them in later: 300 over
        // 128-byte items gives 128, 128 and 44.
        item->used = static_cast<uint16_t>(std::min<uint32_t>(length, item->size));
        length -= item->used;
    }
    return head;
}

dsm_item *dsm_bytes_to_packet(const void *bytes, uint32_t count, const char *file,
                              uint32_t line) {
    dsm_item *packet = nullptr;
    // A partly filled packet is of no use here; freeing it also sets packet to null, which becomes
    // the result.
    if (dsm_pushdown_tail_long(&packet, bytes, count, &dsm_small_item_pool, file, line) != count) {
        DSMI_MSG(MSG_LVL_HIGH, "dsm: no items for a packet of %u bytes", count);
        dsm_free_packet(&packet, file, line);
    }
    return packet;
}

dsm_item *dsm_bits_to_packet(const void *bytes, uint16_t bits, const char *file,
                             uint32_t line) {
    // Rounds up to whole bytes, so 12 bits take 2. The sum is done in 32 bits and cannot wrap at
    // 65535 bits.
    dsm_item *packet = dsm_bytes_to_packet(bytes, (uint32_t{bits} + 7u) / 8u, file, line);
    // The low 16 bits of app_field in the first item carry the bit count; the upper half is kept,
    // and the mask stops a carry from reaching it.
    if (packet)
        packet->app_field = (packet->app_field & 0xFFFF0000u) |
                            ((packet->app_field + bits) & 0xFFFFu);
    return packet;
}

uint32_t dsm_packet_to_bytes(dsm_item **packet, void *buffer, uint32_t size, const char *file,
                             uint32_t line) {
    return dsm_pullup(packet, buffer, size, file, line);
}

uint32_t dsm_packet_to_bits(dsm_item **packet, void *buffer, uint32_t size, const char *file,
                            uint32_t line) {
    require(packet, file, line, 1);
    if (!*packet) return 0;
    // Read before the pull, which may free the first item and the count with it.
    const uint32_t bits = (*packet)->app_field & 0xFFFFu;
    if (bits == 0) {
        DSMI_MSG(MSG_LVL_ERROR, "dsm: packet has no bit length");
        return 0;
    }
    const uint32_t want = (bits + 7u) / 8u;
    const uint32_t got = dsm_pullup(packet, buffer, std::min(want, size), file, line);
    if (got < want) {
        DSMI_MSG(MSG_LVL_ERROR, "dsm: packet of %u bits held only %u bytes", bits, got);
        // Too small a buffer ends here as well: 12 bits into a 1-byte buffer pull one byte and
        // return 8.
        return 8u * got;
    }
    return bits;
}

}  // extern "C"
