// IPv4 fragment reassembly: fragments kept per datagram in offset order,
// overlaps trimmed, joined once complete; incomplete datagrams time out.
#include <string.h>

#include "ip4_internal.h"
#include "net_text.h"

using namespace ip4_internal;

namespace {

// Collects the fragments of IPv4 datagrams until each datagram is whole, then joins and delivers
// it. ip4_reassemble checks a fragment and finds its entry by source, destination, identification
// and protocol; make_entry starts a new one and add fits a fragment into an existing one. Once the
// held bytes equal the known length, complete chains the buffers and calls ip4_deliver. Entries
// share one memory budget and a deadline, and ip4_reassembly_timeout drops those that expire.
constexpr uint32_t kSlots = 16;
// Flat budget charges for an entry and for an extra node, added to the bytes of the fragments
// themselves.
constexpr uint32_t kEntryCharge = 132, kNodeCharge = 104;
constexpr uint32_t kLifetime = STACK_TICKS_PER_SEC / 10;   // 100 ms
// The most payload that fits behind a 20-byte header; complete checks again with the real header
// length.
constexpr uint32_t kMaxPayload = 65535 - 20;

// A block of 16 fragment slots. The first block sits inside the Entry, later ones are allocated
// and linked behind it, so fragment i is slot i % 16 of block i / 16.
struct Node {
    Node *prev, *next;
    netbuf *frag[kSlots];
    uint16_t offset[kSlots];
};

// One unfinished datagram. Its stored fragments stay sorted by offset and never overlap, which is
// why comparing held with length is enough to detect gaps.
struct Entry {
    Entry *next;
    uint32_t src, dst;
    uint16_t id;
    uint8_t proto;
    uint32_t length;      // payload length; 0 until the last fragment came
    uint32_t held;        // payload bytes held
    uint32_t count;       // fragments held
    uint32_t expiry;
    uint32_t charged;     // budget bytes of this entry
    Node first;
    uint8_t flags;
};

Entry *g_list;
uint32_t g_budget;
// The earliest expiry of the listed entries; it means something only while g_list is not empty.
uint32_t g_deadline;
ip4_reasm_stats g_stats;

uint32_t payload_of(const netbuf *p) { return p->total_len; }

bool budget_allows(uint32_t add) { return g_budget < IP4_REASM_LIMIT && g_budget + add <= IP4_REASM_LIMIT; }
void charge(Entry *e, uint32_t n) {
    g_budget += n;
    e->charged += n;
}
void discharge(uint32_t n) {
    // Clamped at zero and counted, since wrapping below zero would make the budget look full and
    // refuse all later fragments.
    if (n > g_budget) {
        ++g_stats.underflows;
        g_budget = 0;
        return;
    }
    g_budget -= n;
}

// The i-th fragment slot across the nodes.
Node *node_for(Entry *e, uint32_t i, uint32_t *slot) {
    Node *n = &e->first;
    // For i = 35 the loop takes two steps, 35 to 19 to 3, and ends at slot 3 of the third node.
    while (i >= kSlots && n != nullptr) {
        i -= kSlots;
        n = n->next;
    }
    *slot = i;
    return n;
}
// Returns a reference so that callers can store through it. The node for i must exist already, as
// the result of node_for is not tested.
netbuf *&frag_at(Entry *e, uint32_t i) {
    uint32_t s;
    return node_for(e, i, &s)->frag[s];
}
uint16_t &off_at(Entry *e, uint32_t i) {
    uint32_t s;
    return node_for(e, i, &s)->offset[s];
}
uint32_t nodes_of(const Entry *e) {
    uint32_t n = 0;
    for (const Node *x = e->first.next; x != nullptr; x = x->next) ++n;
    return n;
}

// Frees the entry and its nodes; the fragments too unless they were joined.
void free_entry(Entry *e, bool fragments) {
    for (Entry **pp = &g_list; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == e) {
            *pp = e->next;
            break;
        }
    if (fragments)
        for (uint32_t i = 0; i < e->count; ++i) pk_free(frag_at(e, i));
    // Gives back the charges for the entry, its nodes and its fragments in one sum.
    discharge(e->charged);
    g_stats.nodes -= nodes_of(e);
    // Starts behind the first node, which is part of the entry and goes with it.
    for (Node *n = e->first.next; n != nullptr;) {
        Node *next = n->next;
        net_free(n);
        n = next;
    }
    --g_stats.entries;
    net_free(e);
}

void recompute_deadline() {
    bool any = false;
    // The signed difference keeps the comparison right when the tick counter wraps.
    for (Entry *e = g_list; e != nullptr; e = e->next)
        if (!any || int32_t(e->expiry - g_deadline) < 0) {
            g_deadline = e->expiry;
            any = true;
        }
    if (!any) g_deadline = 0xFFFFFFFFu;
}

void fail(netbuf *pkt) {
    pk_free(pkt);
    ++ip_mib_get()->ipReasmFails;
}

// Removes fragment i (released, its bytes no longer held).
void remove_at(Entry *e, uint32_t i) {
    netbuf *p = frag_at(e, i);
    const uint32_t bytes = pk_chain_bytes(p);
    // The fragment at offset 0 keeps its IP header, so the header length is taken off; the others
    // were stripped on arrival. This reads the packet and must come before pk_free.
    e->held -= payload_of(p) - (off_at(e, i) == 0 ? uint32_t(p->data[0] & 0x0F) * 4 : 0);
    pk_free(p);
    discharge(bytes);
    e->charged -= bytes;
    for (uint32_t j = i; j + 1 < e->count; ++j) {
        frag_at(e, j) = frag_at(e, j + 1);
        off_at(e, j) = off_at(e, j + 1);
    }
    --e->count;
    frag_at(e, e->count) = nullptr;
}

// Bytes of payload a stored fragment covers.
uint32_t covered(Entry *e, uint32_t i) {
    netbuf *p = frag_at(e, i);
    return payload_of(p) - (off_at(e, i) == 0 ? uint32_t(p->data[0] & 0x0F) * 4 : 0);
}

int complete(Entry *e) {
    netbuf *head = frag_at(e, 0);
    // A 60-byte header with 65480 bytes of payload passes the kMaxPayload tests but makes 65540,
    // too much for the 16-bit length field.
    if (uint32_t(head->data[0] & 0x0F) * 4 + e->length > 65535) {
        // options and payload together past what a length field holds
        free_entry(e, true);
        ++ip_mib_get()->ipReasmFails;
        return NET_ERR_MALFORMED;
    }
    netbuf *tail = head;
    while (tail->next != nullptr) tail = tail->next;
    for (uint32_t i = 1; i < e->count; ++i) {
        netbuf *p = frag_at(e, i);
        tail->next = p;
        p->prev = tail;
        while (tail->next != nullptr) tail = tail->next;
    }
    uint8_t *ip = head->data;
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4;
    wr16(ip + 2, uint16_t(ihl + e->length));
    // Clears MF and the offset, so that the joined datagram no longer looks like a fragment.
    wr16(ip + 6, uint16_t(rd16(ip + 6) & (kDF | 0x8000)));
    ip4_set_checksum(ip, ihl);
    head->timestamp = stack_ticks();
    head->total_len = ihl + e->length;
    e->count = 0;   // the fragments are the datagram now
    // The entry leaves the list before delivery, so nothing that runs inside ip4_deliver can find
    // it.
    free_entry(e, false);
    ++ip_mib_get()->ipReasmOKs;
    return ip4_deliver(head);
}

int make_entry(netbuf *pkt, uint32_t src, uint32_t dst, uint16_t id, uint8_t proto, uint32_t off, bool last,
               uint32_t plen, uint32_t ihl) {
    const uint32_t bytes = pk_chain_bytes(pkt);
    // Tested before anything is allocated; a refusal costs only this fragment and leaves other
    // datagrams alone.
    if (!budget_allows(bytes + kEntryCharge)) {
        ++g_stats.refused_check;
        fail(pkt);
        return NET_ERR_NO_RESOURCE;
    }
    auto *e = static_cast<Entry *>(net_zalloc(sizeof(Entry)));
    if (e == nullptr) {
        fail(pkt);
        return NET_ERR_NO_RESOURCE;
    }
    e->src = src;
    e->dst = dst;
    e->id = id;
    e->proto = proto;
    // Only the fragment at offset 0 keeps its header, which later becomes that of the whole
    // datagram.
    if (off != 0) strip_header(pkt, ihl);
    if (last) e->length = off + plen;
    e->held = plen;
    e->expiry = stack_ticks() + kLifetime;
    // With an empty list g_deadline is stale and must be replaced. The wake lets the timer side
    // take up the new deadline.
    if (g_list == nullptr || int32_t(e->expiry - g_deadline) < 0) {
        g_deadline = e->expiry;
        osport_task_wake(ip_event_ipfrag());
    }
    e->first.frag[0] = pkt;
    e->first.offset[0] = uint16_t(off);
    e->count = 1;
    e->flags = 0x1;
    e->next = g_list;
    g_list = e;
    ++g_stats.entries;
    charge(e, bytes + kEntryCharge);
    // A single fragment cannot complete a datagram: ip4_reassemble has already refused offset 0
    // without MF.
    return 0;
}

// Drops the whole datagram: its fragments disagree or memory ran out.
int abandon(Entry *e, netbuf *pkt, int rc) {
    free_entry(e, true);
    recompute_deadline();
    fail(pkt);
    return rc;
}

// Takes over pkt and may free e, by completing or abandoning the datagram, so the caller must not
// touch e afterwards.
int add(Entry *e, netbuf *pkt, uint32_t off, bool last, uint32_t plen, uint32_t ihl) {
    if (last) {
        const uint32_t length = off + plen;
        // Two last fragments that disagree about the end spoil the datagram.
        if ((e->length != 0 && e->length != length) || length > kMaxPayload) return abandon(e, pkt, NET_ERR_MALFORMED);
        e->length = length;
        // nothing may lie beyond the end
        for (uint32_t i = 0; i < e->count; ++i)
            if (off_at(e, i) + covered(e, i) > length) return abandon(e, pkt, NET_ERR_MALFORMED);
    }
    if (off != 0) strip_header(pkt, ihl);
    uint32_t s = off, end = off + plen;   // [s, end)
    if (e->length != 0 && end > e->length) return abandon(e, pkt, NET_ERR_MALFORMED);
    // Trims the new range against each stored one in offset order. Bytes already stored win,
    // except where the new fragment covers a stored one and goes on past it, or starts before it
    // and covers it; then the stored one is removed.
    for (uint32_t i = 0; i < e->count; ++i) {
        const uint32_t ss = off_at(e, i), se = ss + covered(e, i);
        if (ss < s) {
            if (se >= end) {
                pk_free(pkt);   // a duplicate
                return 0;
            }
            if (se > s) {
                // its front lies inside the stored one: cut it
                netbuf *cut = pkt_chain_trim_head(pkt, int32_t(se - s), nullptr);
                if (cut == nullptr) return abandon(e, pkt, NET_ERR_MALFORMED);
                pkt = cut;
                s = se;
            }
        } else if (ss == s) {
            if (end <= se) {
                pk_free(pkt);
                return 0;
            }
            remove_at(e, i);
            // For i = 0 this wraps, and the loop's ++i brings it back to 0, so the fragment that
            // moved down into this slot is looked at next.
            --i;
        } else {
            if (end >= se) {
                remove_at(e, i);
                --i;
                continue;
            }
            if (end > ss) {
                // With [1600, 2400) stored and [800, 2000) arriving, 400 bytes come off the tail
                // and end becomes 1600.
                if (pkt_chain_trim_tail(pkt, int32_t(end - ss), nullptr) != 0) return abandon(e, pkt, NET_ERR_MALFORMED);
                end = ss;
            }
            break;   // the rest start later still
        }
    }
    // the fragment goes before the first stored one that starts after it
    uint32_t at = e->count;
    for (uint32_t i = 0; i < e->count; ++i)
        if (off_at(e, i) > s) {
            at = i;
            break;
        }
    const uint32_t bytes = pk_chain_bytes(pkt);
    // Worked out after the trimming loop, since remove_at changes count. With 16 fragments held,
    // the next one needs slot 0 of a second node.
    const bool new_node = e->count > 0 && e->count % kSlots == 0;
    if (!budget_allows(bytes + (new_node ? kNodeCharge : 0))) {
        ++g_stats.refused_add;
        return abandon(e, pkt, NET_ERR_NO_RESOURCE);
    }
    if (new_node) {
        Node *last_node = &e->first;
        while (last_node->next != nullptr) last_node = last_node->next;
        auto *n = static_cast<Node *>(net_zalloc(sizeof(Node)));
        if (n == nullptr) return abandon(e, pkt, NET_ERR_NO_RESOURCE);
        n->prev = last_node;
        last_node->next = n;
        ++g_stats.nodes;
        charge(e, kNodeCharge);
    }
    // Moves from the end downwards so that no slot is overwritten before it is copied. The top
    // slot may be in the node just added.
    for (uint32_t j = e->count; j > at; --j) {
        frag_at(e, j) = frag_at(e, j - 1);
        off_at(e, j) = off_at(e, j - 1);
    }
    frag_at(e, at) = pkt;
    off_at(e, at) = uint16_t(s);
    ++e->count;
    e->held += end - s;
    charge(e, bytes);
    // All ranges are disjoint and end at or before length, so equal sums mean that no gap is left.
    if (e->length != 0 && e->held == e->length && off_at(e, 0) == 0) {
        recompute_deadline();
        const int rc = complete(e);
        // The finished entry may have held the earliest expiry.
        recompute_deadline();
        return rc;
    }
    return 0;
}

}  // namespace

namespace ip4_internal {
void reasm_forget() {
    g_list = nullptr;
    g_budget = 0;
    g_deadline = 0xFFFFFFFFu;
    g_stats = ip4_reasm_stats{};
}
void reasm_release_all() {
    while (g_list != nullptr) free_entry(g_list, true);
    recompute_deadline();
}
}  // namespace ip4_internal

extern "C" void ip4_reasm_stats_get(ip4_reasm_stats *out) {
    if (out == nullptr) return;
    *out = g_stats;
    // The running total lives in g_budget, so it is filled in at the time of reading.
    out->budget = g_budget;
}

// Takes over pkt and returns 0 while the datagram is still incomplete. The header's length must
// agree with pkt->total_len, because plen comes from the former and covered() measures the latter.
extern "C" int ip4_reassemble(netbuf *pkt) {
    if (pkt == nullptr || pkt->len < 20) {
        pk_free(pkt);
        return NET_ERR_NOBODY;
    }
    const uint8_t *ip = pkt->data;
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4, total = rd16(ip + 2);
    const uint16_t field = rd16(ip + 6);
    // The field counts 8-byte units: 185 means byte 1480.
    const uint32_t off = uint32_t(field & kOffsetMask) * 8;
    const bool more = (field & kMF) != 0;
    if (ihl < 20 || total <= ihl || ihl > pkt->len || (!more && off == 0)) {
        fail(pkt);
        return NET_ERR_MALFORMED;
    }
    const uint32_t plen = total - ihl;
    const uint32_t src = rd32n(ip + 12), dst = rd32n(ip + 16);
    uint16_t id;
    memcpy(&id, ip + 4, 2);
    const uint8_t proto = ip[9];
    Entry *e = g_list;
    while (e != nullptr && !(e->src == src && e->dst == dst && e->id == id && e->proto == proto)) e = e->next;
    // a fragment must fit a datagram, and all but the last carry whole
    // 8-byte units; one that does not spoils its datagram
    if (off + plen > kMaxPayload || (more && plen % 8 != 0)) {
        if (e != nullptr) return abandon(e, pkt, NET_ERR_MALFORMED);
        fail(pkt);
        return NET_ERR_MALFORMED;
    }
    if (e != nullptr) return add(e, pkt, off, !more, plen, ihl);
    return make_entry(pkt, src, dst, id, proto, off, !more, plen, ihl);
}

extern "C" int ip4_reasm_pending(uint32_t *earliest) {
    if (g_list == nullptr) return 0;
    if (earliest != nullptr) *earliest = g_deadline;
    return 1;
}

extern "C" void ip4_reassembly_timeout(void) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const uint32_t now = stack_ticks();
    for (Entry *e = g_list; e != nullptr;) {
        // Read first, because free_entry may release e.
        Entry *next = e->next;
        if (stack_ticks_due(e->expiry, now)) {
            ++g_stats.timeouts;
            ++ip_mib_get()->ipReasmFails;
            // Only the fragment at offset 0 still has the IP header the ICMP error has to quote.
            // Code 1 says that reassembly ran out of time.
            if (e->count > 0 && off_at(e, 0) == 0) icmp_time_exceeded(frag_at(e, 0), 1);
            free_entry(e, true);
        }
        e = next;
    }
    recompute_deadline();
    net_resource_unlock(NET_LOCK_STACK);
}

extern "C" void ip4_reasm_timeout(void) { ip4_reassembly_timeout(); }
