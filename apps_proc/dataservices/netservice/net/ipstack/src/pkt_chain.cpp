// Packet-chain data operations by byte offset, so that the protocols never
// assume contiguous data.
#include <string.h>

#include <algorithm>

#include "ipstack_internal.h"

namespace {

// Reads, writes, copies, trims and joins packets held as chains of buffers linked by next and
// prev. In each buffer the valid bytes run for len from data, inside a space of buf_size that
// starts at buf_start, and the head also carries total_len for the packet. Reads by offset go
// through pkt_chain_find, while pkt_chain_write_at and pkt_chain_copy share fill_from. Routines
// that can replace the first buffer hand back the new head, which the caller must use from then
// on. Separate packets are strung together by qlink, which the list routines follow.
uint32_t space_after(const netbuf *b) {
    return uint32_t(b->buf_start + b->buf_size - (b->data + b->len));
}

// Writes len bytes from inner bytes into b's data on across the chain,
// each buffer up to the end of its space (its data length grows to cover
// what was written); the bytes written.
int32_t fill_from(netbuf *b, int32_t inner, const uint8_t *in, int32_t len) {
    int32_t done = 0;
    while (b != nullptr && done < len) {
        // Room is measured to the end of the buffer's space and not of its data, so a write can
        // run past len and extend it. In a 100-byte buffer with data at 20, inner 50 leaves room
        // for 30.
        const int32_t room = int32_t(b->buf_start + b->buf_size - (b->data + inner));
        const int32_t n = std::min(room, len - done);
        if (n > 0) {
            memcpy(b->data + inner, in + done, size_t(n));
            if (uint32_t(inner + n) > b->len) b->len = uint32_t(inner + n);
            done += n;
        }
        // Later buffers are filled from their data pointer on. If the chain runs out first, the
        // caller learns it from a count below len.
        inner = 0;
        b = b->next;
    }
    return done;
}

}  // namespace

// Subtracts each buffer's data length until the offset falls inside one. With lengths 10, 0 and
// 20, offset 10 gives the third buffer with inner 0, as an empty buffer can hold no offset. Past
// the end inner becomes -1, but a null packet or negative offset leaves it unset.
extern "C" netbuf *pkt_chain_find(const netbuf *pkt, int32_t offset, int32_t *inner) {
    if (pkt == nullptr || offset < 0) return nullptr;
    for (const netbuf *b = pkt; b != nullptr; b = b->next) {
        if (offset < int32_t(b->len)) {
            if (inner != nullptr) *inner = offset;
            return const_cast<netbuf *>(b);
        }
        offset -= int32_t(b->len);
    }
    if (inner != nullptr) *inner = -1;
    return nullptr;
}

// Returns the bytes copied, which is fewer than len when the packet ends early and 0 when offset
// is at or past the end. Callers that need it all must compare the result with len; -1 is for bad
// arguments.
extern "C" int pkt_chain_read_at(const netbuf *pkt, int32_t offset, void *dest, int32_t len) {
    if (pkt == nullptr || dest == nullptr || offset < 0 || len < 0) return -1;
    int32_t inner = 0;
    const netbuf *b = pkt_chain_find(pkt, offset, &inner);
    auto *out = static_cast<uint8_t *>(dest);
    int32_t done = 0;
    while (b != nullptr && done < len) {
        const int32_t n = std::min<int32_t>(int32_t(b->len) - inner, len - done);
        memcpy(out + done, b->data + inner, size_t(n));
        done += n;
        inner = 0;
        b = b->next;
    }
    return done;
}

extern "C" int pkt_chain_write_at(netbuf *pkt, int32_t offset, const void *data, int32_t len) {
    if (pkt == nullptr || data == nullptr || offset < 0 || len < 0 || uint32_t(offset) > pkt->total_len)
        return -1;
    // find the buffer where offset falls (the end of a buffer's data counts
    // as inside it while it has room)
    netbuf *b = pkt;
    int32_t inner = offset;
    // The test is strict so that appending works: offset 10 in a buffer holding 10 bytes stays
    // there with inner 10, and fill_from uses its free tail before going on to the next buffer.
    while (b != nullptr && inner > int32_t(b->len)) {
        inner -= int32_t(b->len);
        b = b->next;
    }
    if (b == nullptr) return 0;
    const int32_t done = fill_from(b, inner, static_cast<const uint8_t *>(data), len);
    pkt->total_len += uint32_t(done);
    return done;
}

extern "C" int pkt_chain_copy(netbuf *dst, int32_t doff, const netbuf *src, int32_t soff, int32_t len) {
    if (dst == nullptr || src == nullptr || doff < 0 || soff < 0 || len < 0) return -1;
    uint32_t have = 0;
    for (const netbuf *b = src; b != nullptr; b = b->next) have += b->len;
    // The first test must come first, since it keeps the unsigned subtraction in the second from
    // wrapping.
    if (uint32_t(soff) > have || have - uint32_t(soff) < uint32_t(len)) return -1;
    uint32_t dhave = 0;
    for (const netbuf *b = dst; b != nullptr; b = b->next) dhave += b->buf_size;
    // This counts whole buffers, headroom included, so it is a coarse bound; the short count from
    // fill_from catches a destination that is too small.
    if (uint32_t(doff) > dhave) return -1;
    // through a bounce buffer piece by piece: both chains may be long
    uint8_t piece[256];
    int32_t done = 0;
    while (done < len) {
        // A copy of 600 bytes goes as pieces of 256, 256 and 88.
        const int32_t n = std::min<int32_t>(int32_t(sizeof piece), len - done);
        if (pkt_chain_read_at(src, soff + done, piece, n) != n) return -1;
        // write without growing the total; it grows once below
        netbuf *b = dst;
        int32_t inner = doff + done;
        // Moves on only when the position lies past the data and also past the space behind it, so
        // a partly filled buffer is topped up before the next one is used.
        while (b != nullptr && inner > int32_t(b->len) && inner >= int32_t(space_after(b) + b->len)) {
            inner -= int32_t(b->len);
            b = b->next;
        }
        if (fill_from(b, inner, piece, n) < n) return -1;
        done += n;
    }
    dst->total_len += uint32_t(len);
    return done;
}

// Here offset counts over whole buffer spaces from buf_start and ignores data and len: with two
// 100-byte buffers, offset 130 is byte 30 of the second. Running out of chain returns -1 after the
// earlier buffers have been written.
extern "C" int pkt_chain_put_raw(netbuf *pkt, int32_t offset, const void *data, int32_t len, int grow) {
    if (pkt == nullptr || data == nullptr || offset < 0 || len < 0) return -1;
    netbuf *b = pkt;
    int32_t inner = offset;
    while (b != nullptr && inner >= int32_t(b->buf_size)) {
        inner -= int32_t(b->buf_size);
        b = b->next;
    }
    const auto *in = static_cast<const uint8_t *>(data);
    int32_t done = 0;
    while (done < len) {
        if (b == nullptr) return -1;
        const int32_t n = std::min<int32_t>(int32_t(b->buf_size) - inner, len - done);
        memcpy(b->buf_start + inner, in + done, size_t(n));
        // With grow, data moves to the first byte written in each buffer. For buffers that were
        // empty, data and len then describe just the written bytes.
        if (grow) {
            b->data = b->buf_start + inner;
            b->len += uint32_t(n);
            pkt->total_len += uint32_t(n);
        }
        done += n;
        inner = 0;
        b = b->next;
    }
    return done;
}

// Adds up the room in front of the first data byte: leading empty buffers count whole, then the
// gap before data in the first buffer that holds some. An empty 40-byte buffer followed by one
// with a gap of 16 gives 56.
extern "C" int32_t pkt_chain_headroom(const netbuf *pkt, int32_t wanted, int *enough) {
    int32_t sum = 0;
    const netbuf *last = nullptr;
    for (const netbuf *b = pkt; b != nullptr; b = b->next) {
        last = b;
        if (b->len == 0) {
            sum += int32_t(b->buf_size);
            continue;
        }
        sum += int32_t(b->data - b->buf_start);
        break;
    }
    // The sum may be split over buffers, so enough looks at the last one visited alone. With the
    // 40 and 16 above, wanted 20 gives 0 although the sum is 56.
    if (enough != nullptr) {
        int32_t own = 0;
        if (last != nullptr) own = last->len == 0 ? int32_t(last->buf_size) : int32_t(last->data - last->buf_start);
        *enough = last != nullptr && own >= wanted;
    }
    return sum;
}

extern "C" int pkt_chain_trim_tail(netbuf *pkt, int32_t len, void *dest) {
    if (pkt == nullptr || len < 0) return -1;
    uint32_t have = 0;
    netbuf *last = pkt;
    for (netbuf *b = pkt; b != nullptr; b = b->next) {
        have += b->len;
        last = b;
    }
    if (have < uint32_t(len)) return -1;
    // The bytes are saved before the loop below shortens or frees the buffers that hold them.
    if (dest != nullptr) pkt_chain_read_at(pkt, int32_t(have) - len, dest, len);
    int32_t left = len;
    netbuf *b = last;
    while (left > 0 && b != nullptr) {
        netbuf *prev = b->prev;
        const int32_t n = std::min<int32_t>(int32_t(b->len), left);
        b->len -= uint32_t(n);
        left -= n;
        // The first buffer stays even when emptied, so the caller's pointer remains good. Lengths
        // 10 and 4 trimmed by 6 leave a single buffer of 8.
        if (b->len == 0 && b != pkt) {
            if (prev != nullptr) prev->next = nullptr;
            b->prev = nullptr;
            pk_free(b);
        }
        b = prev;
    }
    pkt->total_len -= uint32_t(len);
    return 0;
}

// Returns the head to use from now on, as the old one may have been freed. Null means that nothing
// was removed.
extern "C" netbuf *pkt_chain_trim_head(netbuf *pkt, int32_t len, void *dest) {
    if (pkt == nullptr || len < 0) return nullptr;
    uint32_t have = 0;
    for (netbuf *b = pkt; b != nullptr; b = b->next) have += b->len;
    if (have < uint32_t(len)) return nullptr;
    if (dest != nullptr) pkt_chain_read_at(pkt, 0, dest, len);
    // Worked out now because total_len is kept in the first buffer, which may be gone after the
    // loop.
    const uint32_t total = pkt->total_len - uint32_t(len);
    netbuf *head = pkt;
    int32_t left = len;
    while (left > 0 && head != nullptr) {
        const int32_t n = std::min<int32_t>(int32_t(head->len), left);
        head->data += n;
        head->len -= uint32_t(n);
        left -= n;
        // The last buffer is kept even with no data left, so trimming the whole packet still
        // returns a head.
        if (head->len == 0 && head->next != nullptr) {
            netbuf *next = head->next;
            // Both links are cut before the free, so that the rest of the packet does not go with
            // the old head.
            head->next = nullptr;
            next->prev = nullptr;
            // the new head carries the packet's metadata on
            next->net = head->net;
            next->fhost = head->fhost;
            next->type = head->type;
            next->timestamp = head->timestamp;
            pk_free(head);
            head = next;
        }
    }
    head->total_len = total;
    return head;
}

// Makes the first len bytes contiguous in the head buffer. On success the caller must reload its
// pointer from *ref, since the old head may have been replaced and freed; the failures return
// before *ref changes.
extern "C" int pkt_chain_pullup(netbuf **ref, int32_t len, uint32_t mask) {
    if (ref == nullptr || *ref == nullptr || len < 0) return -1;
    netbuf *pkt = *ref;
    uint32_t have = 0;
    for (netbuf *b = pkt; b != nullptr; b = b->next) have += b->len;
    if (have < uint32_t(len)) return -1;
    if (pkt->len >= uint32_t(len)) return 0;
    netbuf *head = pkt;
    // A new head is needed only when the space from data to the end cannot hold len. The mask then
    // picks which metadata it inherits.
    if (uint32_t(pkt->buf_start + pkt->buf_size - pkt->data) < uint32_t(len)) {
        head = pk_alloc(uint32_t(len), 1);
        if (head == nullptr) return -1;
        if (mask & PKT_META_TIMESTAMP) head->timestamp = pkt->timestamp;
        if (mask & PKT_META_NET) head->net = pkt->net;
        if (mask & PKT_META_FHOST) head->fhost = pkt->fhost;
        if (mask & PKT_META_TYPE) head->type = pkt->type;
        if (mask & PKT_META_MCAST) head->ip6_mcast_opts = pkt->ip6_mcast_opts;
        if (mask & PKT_META_OPTIONS) head->options = pkt->options;
        head->total_len = pkt->total_len;
        head->next = pkt;
        pkt->prev = head;
        *ref = head;
    }
    // move bytes from the following buffers into head until it holds len
    while (head->len < uint32_t(len)) {
        // Cannot be null here, because the chain was found to hold at least len bytes. With
        // lengths 10 and 50 and len 20, ten bytes move and the lengths become 20 and 40.
        netbuf *from = head->next;
        const uint32_t n = std::min(uint32_t(len) - head->len, from->len);
        memmove(head->data + head->len, from->data, n);
        head->len += n;
        from->data += n;
        from->len -= n;
        if (from->len == 0) {
            head->next = from->next;
            if (from->next != nullptr) from->next->prev = head;
            from->next = from->prev = nullptr;
            pk_free(from);
        }
    }
    return 0;
}

// Turns a qlink list of packets into one packet by hooking each onto the last buffer of the one
// before. The first packet's total_len becomes the sum, and an empty list gives null.
extern "C" netbuf *pkt_list_flatten(netbuf *list) {
    netbuf *head = list, *tail = nullptr;
    for (netbuf *p = list; p != nullptr;) {
        netbuf *nextp = p->qlink;
        p->qlink = nullptr;
        if (tail != nullptr) {
            tail->next = p;
            p->prev = tail;
            head->total_len += p->total_len;
        }
        tail = p;
        while (tail->next != nullptr) tail = tail->next;
        p = nextp;
    }
    return head;
}

extern "C" void pkt_list_free(netbuf *list) {
    while (list != nullptr) {
        netbuf *next = list->qlink;
        list->qlink = nullptr;
        pk_free(list);
        list = next;
    }
}

// A chain of buffers for total bytes behind headroom in the first.
extern "C" netbuf *pkt_chain_alloc(uint32_t total, uint32_t headroom) {
    netbuf *head = nullptr, *tail = nullptr;
    uint32_t left = total;
    do {
        const uint32_t front = head == nullptr ? headroom : 0;
        const uint32_t cap = pk_largest_free_size();
        // The largest free size is asked for again on each round, as each allocation can change
        // it. A first buffer that could hold nothing beyond the headroom ends the attempt.
        if (cap <= front) break;
        // For total 3000, headroom 100 and a largest size of 1600, the first buffer takes 1500
        // bytes and the second the other 1500. A total of 0 still gives one empty buffer.
        const uint32_t n = left < cap - front ? left : cap - front;
        netbuf *b = pk_alloc(front + n, 1);
        if (b == nullptr) break;
        b->data = b->buf_start + front;
        b->len = n;
        left -= n;
        if (head == nullptr) {
            head = b;
        } else {
            tail->next = b;
            b->prev = tail;
        }
        tail = b;
    } while (left > 0);
    if (head == nullptr) return nullptr;
    // A partial chain is of no use to the caller, so it is freed whole.
    if (left > 0) {
        pk_free(head);
        return nullptr;
    }
    head->total_len = total;
    return head;
}
