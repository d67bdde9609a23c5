// IPv6 extension headers on input, fragmentation, reassembly with its
// time-out, and the last step of output on Ethernet-like links.
#include "ip6_internal.h"
#include "net_text.h"

namespace ip6i {

namespace {

// The table is fixed: a fragment of a fifth datagram, while four are still being gathered, is
// dropped by ip6_reassemble and counted as a failure. No slot in use is taken over for it.
constexpr uint32_t kSlotsReasm = 4;
constexpr uint32_t kReasmTimeout = 9600;        // 0.5 s
constexpr uint32_t kReasmPeriod = kTick / 10;
constexpr uint32_t kMaxPieces = 64;
constexpr uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void wr16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// A piece holds its packet until entry_free releases it or the finished datagram takes it over.
// The end is exclusive, so 1448 bytes at offset 1448 run from 1448 to 2896.
struct Piece {
    netbuf *pkt;       // data at its IPv6 header
    uint32_t hdr_off;  // its fragment header
    uint32_t start, end;   // datagram bytes it carries
};

// One datagram being gathered, known by identification, source and destination together. The
// pieces stay sorted by start, which complete() and the final joining both rely on.
struct Reasm {
    bool used;
    uint32_t started;
    uint32_t id;
    uint8_t src[16], dst[16];
    Piece pieces[kMaxPieces];
    uint32_t count;
    // The received field sums the data lengths of the held pieces. The total means something only
    // once kLastSeen is set, because only the last fragment tells where the datagram ends.
    uint32_t received, total;
    uint8_t flags;     // 0x1 no error on time-out, 0x2 offset 0 arrived, kLastSeen
};

constexpr uint8_t kLastSeen = 0x4;   // the fragment without M came: total is set

// Whole: the last fragment came and the pieces (sorted, never overlapping)
// run from 0 to the total without a hole.
bool complete(const Reasm &r) {
    // The byte count rules out nearly every unfinished datagram cheaply, before the walk over the
    // pieces looks for a hole.
    if ((r.flags & kLastSeen) == 0 || r.received != r.total) return false;
    uint32_t next = 0;
    for (uint32_t i = 0; i < r.count; ++i) {
        if (r.pieces[i].start != next) return false;
        next = r.pieces[i].end;
    }
    return next == r.total;
}

Reasm *g_reasm;

// Releases the packets still listed and zeroes the slot, which also marks it free. Whoever has
// moved the packets elsewhere must clear the slot without this function.
void entry_free(Reasm &r) {
    for (uint32_t i = 0; i < r.count; ++i) pk_free(r.pieces[i].pkt);
    memset(&r, 0, sizeof r);
}

// Position of the next-header field that names the header at off.
uint32_t field_naming(const netbuf *pkt, uint32_t off) {
    uint32_t field = 6, at = kHdr;
    uint8_t h[2];
    pkt_chain_read_at(pkt, 6, h, 1);
    uint8_t next = h[0];
    while (at < off && (next == kHopByHop || next == kRouting || next == kDestOpts)) {
        if (pkt_chain_read_at(pkt, int32_t(at), h, 2) != 2) break;
        field = at;
        next = h[0];
        at += (uint32_t(h[1]) + 1) * 8;
    }
    return field;
}

}  // namespace

// Walks the type-length-value options of one header. 0 lets the packet go on, an error tells the
// caller to drop it; the packet is not freed here in either case.
int ip6_options_input(netbuf *pkt, netif *, bool mcast, uint32_t off, uint32_t *result) {
    const uint8_t *h = hdr(pkt);
    // The length byte counts units of 8 bytes beyond the first 8, so a value of 1 means a header
    // of 16 bytes.
    const uint32_t end = off + (uint32_t(h[off + 1]) + 1) * 8;
    uint32_t at = off + 2;
    while (at < end) {
        const uint8_t type = h[at];
        // This padding option is a single byte with no length, so it has to be handled before the
        // length byte is read.
        if (type == 0) {
            ++at;
            continue;
        }
        if (at + 2 > end) return NET_ERR_NOBODY;
        const uint32_t len = uint32_t(h[at + 1]) + 2;
        if (at + len > end) return NET_ERR_NOBODY;
        if (type == 5) {
            *result |= 0x1;
        } else if (type != 1) {
            // The top two bits of an unknown option's type say what to do: 0 skips it, 1 drops the
            // packet silently, 2 drops it and reports, 3 reports only if the packet was not
            // multicast. Type 0xC2, for example, gives 3. The error points at the option's own
            // offset.
            switch (type >> 6) {
            case 0: break;
            case 1: return NET_ERR_NOBODY;
            case 2: icmp6_error(pkt, 4, 2, at); return NET_ERR_NOBODY;
            default:
                if (!mcast) icmp6_error(pkt, 4, 2, at);
                return NET_ERR_NOBODY;
            }
        }
        at += len;
    }
    return 0;
}

int ip6_routing_input(netbuf *pkt, uint32_t off) {
    const uint8_t *h = hdr(pkt);
    // The sender gets a neighbour entry if it has none. A failed nd_create is harmless here, since
    // the verdict on the header does not depend on it.
    if (nd_find(h + 8, pkt->net) == nullptr && !is_unspecified(h + 8) && !is_multicast(h + 8)) {
        nd_entry *e = nd_create(pkt->net, h + 8);
        if (e != nullptr) e->state = ND_INCOMPLETE;
    }
    const uint8_t type = h[off + 2], left = h[off + 3];
    if ((type == 0 || type == 33) && left > 0) return -1;
    return 1;
}

// Follows the chain from the IPv6 header and stops at the first header that belongs to the
// fragmentable part. last_field ends at the next-header byte that ip6_fragment must change to name
// the fragment header.
uint32_t ip6_unfrag_length(const netbuf *pkt, uint32_t *last_field) {
    uint8_t head[2];
    uint32_t unfrag = kHdr;
    *last_field = 6;
    pkt_chain_read_at(pkt, 6, head, 1);
    uint8_t next = head[0];
    for (;;) {
        if (next != kHopByHop && next != kRouting && next != kDestOpts) break;
        if (pkt_chain_read_at(pkt, int32_t(unfrag), head, 2) != 2) break;
        if (next == kDestOpts) {
            // a destination options header stays only in front of a routing header
            uint8_t after[1];
            const uint32_t len = (uint32_t(head[1]) + 1) * 8;
            // The readable byte behind the options shows that the routing header is really in the
            // packet. If not, the options count as fragmentable and the walk ends in front of
            // them.
            if (head[0] != kRouting || pkt_chain_read_at(pkt, int32_t(unfrag + len), after, 1) != 1) break;
        }
        *last_field = unfrag;
        next = head[0];
        unfrag += (uint32_t(head[1]) + 1) * 8;
    }
    return unfrag;
}

// Consumes the packet on every path. Each fragment is a fresh buffer with a copy of the
// unfragmentable headers, a fragment header and a slice of the data; all of them carry the same
// identification.
int ip6_fragment(netbuf *pkt, uint32_t mtu) {
    if (mtu < kMinMtu) mtu = kMinMtu;
    uint32_t id = ssl_tz_prng_get_u32();
    // the headers that stay in every fragment
    uint32_t last_field = 6;
    const uint32_t unfrag = ip6_unfrag_length(pkt, &last_field);
    uint8_t next = 0;
    pkt_chain_read_at(pkt, int32_t(last_field), &next, 1);
    if (unfrag + 8 >= mtu || unfrag > pkt->total_len) {
        ++g.c.frag_fails;
        pk_free(pkt);
        return NET_ERR_MALFORMED;
    }
    // Offsets are counted in units of 8 bytes, so every fragment but the last must carry a
    // multiple of 8. With an MTU of 1500 and 40 bytes of headers, 1452 is rounded down to 1448;
    // 3000 bytes of data then go as 1448, 1448 and 104.
    const uint32_t chunk = (mtu - unfrag - 8) & ~7u;
    const uint32_t payload = pkt->total_len - unfrag;
    int rc = 0;
    // The second condition lets a packet without data through once, as a single empty fragment;
    // the break at the end of the loop stops it from repeating.
    for (uint32_t at = 0; at < payload || (payload == 0 && at == 0); at += chunk) {
        const uint32_t n = payload - at > chunk ? chunk : payload - at;
        const bool more = at + n < payload;
        netbuf *f = alloc(unfrag + 8 + n);
        if (f == nullptr) {
            ++g.c.frag_fails;
            rc = NET_ERR_NO_BUFFER;
            break;
        }
        uint8_t *d = f->data;
        pkt_chain_read_at(pkt, 0, d, int32_t(unfrag));
        d[last_field] = kFragment;
        uint8_t *fh = d + unfrag;
        fh[0] = next;
        fh[1] = 0;
        // The offset is a multiple of 8, so its byte value already sits in the upper 13 bits and
        // the low bit is free for "more". The second fragment at 1448 gives 0x5A8, or 0x5A9 when
        // another follows.
        wr16(fh + 2, uint16_t(at | (more ? 1 : 0)));
        fh[4] = uint8_t(id >> 24), fh[5] = uint8_t(id >> 16), fh[6] = uint8_t(id >> 8), fh[7] = uint8_t(id);
        pkt_chain_read_at(pkt, int32_t(unfrag + at), fh + 8, int32_t(n));
        wr16(d + 4, uint16_t(f->total_len - kHdr));
        f->net = pkt->net;
        f->flags |= pkt->flags & (NB_LL_BROADCAST | NB_LL_MULTICAST);
        f->ip6_hdr = f->data;
        ++g.c.frag_creates;
        const int r = ip6_link_send(f);
        // A failed send does not stop the remaining fragments; the first error is the one
        // returned.
        if (r < 0 && rc == 0) rc = r;
        if (payload == 0) break;
    }
    if (rc == 0) ++g.c.frag_oks;
    pk_free(pkt);
    return rc < 0 ? rc : 0;
}

void ip6_reass_start() {
    if (g_reasm == nullptr) g_reasm = static_cast<Reasm *>(net_zalloc(sizeof(Reasm) * kSlotsReasm));
}

// Drops the table without freeing the memory or the held packets, unlike reass_clear.
void reass_forget() { g_reasm = nullptr; }

void reass_clear() {
    if (g_reasm == nullptr) return;
    for (uint32_t i = 0; i < kSlotsReasm; ++i)
        if (g_reasm[i].used) entry_free(g_reasm[i]);
    net_free(g_reasm);
    g_reasm = nullptr;
}

void ip6_reass_drop_id(uint32_t id) {
    for (uint32_t i = 0; g_reasm != nullptr && i < kSlotsReasm; ++i)
        if (g_reasm[i].used && g_reasm[i].id == id) entry_free(g_reasm[i]);
}

// Takes the packet over at once, so the caller must look at *ref afterwards: null means it is held
// or gone, non-null is the whole datagram. A return of 0 alone does not tell a finished datagram
// from a waiting one.
int ip6_reassemble(netbuf **ref, bool no_error, uint32_t off) {
    netbuf *pkt = *ref;
    *ref = nullptr;
    ++g.c.reasm_reqds;
    if (g_reasm == nullptr) {
        pk_free(pkt);
        return NET_ERR_NO_RESOURCE;
    }
    // each piece joins the datagram as one buffer holding all its data
    if (pkt->next != nullptr && (pkt = pk_pullup(pkt, 0)) == nullptr) {
        ++g.c.reasm_fails;
        return NET_ERR_NO_BUFFER;
    }
    const uint8_t *h = hdr(pkt);
    const uint8_t *fh = h + off;
    const uint32_t id = uint32_t(fh[4]) << 24 | uint32_t(fh[5]) << 16 | uint32_t(fh[6]) << 8 | fh[7];
    Reasm *r = nullptr, *free_slot = nullptr;
    for (uint32_t i = 0; i < kSlotsReasm; ++i) {
        Reasm &e = g_reasm[i];
        if (e.used && e.id == id && same(e.src, h + 8) && same(e.dst, h + 24)) r = &e;
        if (!e.used && free_slot == nullptr) free_slot = &e;
    }
    if (r == nullptr) {
        if (free_slot == nullptr) {
            ++g.c.reasm_fails;
            pk_free(pkt);
            return NET_ERR_NO_RESOURCE;
        }
        r = free_slot;
        memset(r, 0, sizeof *r);
        r->used = true;
        r->id = id;
        memcpy(r->src, h + 8, 16);
        memcpy(r->dst, h + 24, 16);
        r->started = stack_ticks();
        r->flags = no_error ? 0x1 : 0;
        osport_task_wake(ip_event_ipfrag());
    }
    // The low three bits hold the "more" flag and reserved bits; masking them leaves the offset
    // directly in bytes.
    const uint32_t foff = rd16(fh + 2) & 0xFFF8u;
    const bool more = (fh[3] & 1) != 0;
    const uint32_t start = foff, end = foff + (pkt->total_len - off - 8);
    // Past this test count is below kMaxPieces, which gives the memmove further down room to open
    // a gap.
    if (end > 65535 || r->count >= kMaxPieces) {
        ++g.c.reasm_fails;
        pk_free(pkt);
        ip6_reass_drop_id(id);
        return -1;
    }
    // An overlap, or a piece past the end the last fragment set (or a last
    // fragment ending before a piece already held, or a second last
    // fragment that disagrees), makes the datagram ambiguous: all of it
    // goes. An exact copy of a held piece is only a duplicate.
    bool bad = (r->flags & kLastSeen) != 0 && (end > r->total || (!more && end != r->total));
    for (uint32_t i = 0; i < r->count && !bad; ++i) {
        const Piece &p = r->pieces[i];
        // Equality is tested before the overlap, because a copy overlaps its twin and would
        // otherwise discard the whole datagram.
        if (p.start == start && p.end == end) {
            pk_free(pkt);
            return 0;
        }
        // Two ranges overlap when each starts before the other ends. A held 0 to 1448 and a new
        // 1440 to 2000 clash, while a new 1448 to 2000 only touches it and is fine.
        bad = (p.start < end && start < p.end) || (!more && p.end > end);
    }
    if (bad) {
        ++g.c.reasm_fails;
        ++g.c.reasm_overlaps;
        pk_free(pkt);
        entry_free(*r);
        return -1;
    }
    if (start == 0) r->flags |= 0x2;
    uint32_t at = 0;
    while (at < r->count && r->pieces[at].start < start) ++at;
    // Opens a gap at the sorted position; fragments may arrive in any order.
    memmove(&r->pieces[at + 1], &r->pieces[at], sizeof(Piece) * (r->count - at));
    r->pieces[at] = Piece{pkt, off, start, end};
    ++r->count;
    r->received += end - start;
    if (!more) {
        r->total = end;
        r->flags |= kLastSeen;
    }
    if (!complete(*r)) return 0;
    // whole: the first keeps its headers, the others give their data
    Piece &first = r->pieces[0];
    netbuf *head = first.pkt;
    uint8_t *hh = hdr(head);
    // The field and the inner protocol must be read before the memmove, which overwrites the
    // fragment header. The position stays right afterwards, as the headers in front of it move as
    // a block.
    const uint32_t field = field_naming(head, first.hdr_off);
    const uint8_t inner = hh[first.hdr_off];
    // Slides the headers up by 8 bytes over the fragment header, so they end right against the
    // data. With hdr_off 40, bytes 0 to 39 go to 8 to 47 and the packet then begins at 8.
    memmove(hh + 8, hh, first.hdr_off);
    head->data += 8;
    head->ip6_hdr = head->data;
    head->data[field] = inner;
    head->len = first.hdr_off + (first.end - first.start);
    head->next = nullptr;
    uint32_t total = head->len;
    netbuf *tail = head;
    for (uint32_t i = 1; i < r->count; ++i) {
        Piece &p = r->pieces[i];
        netbuf *b = p.pkt;
        // The later pieces lose their IPv6 and extension headers and remain as plain data; only
        // the head of the chain carries the total length.
        b->data += p.hdr_off + 8;
        b->len = p.end - p.start;
        b->total_len = 0;
        b->prev = tail;
        tail->next = b;
        tail = b;
        total += b->len;
    }
    head->total_len = total;
    wr16(head->data + 4, uint16_t(total - kHdr));
    // The packets now belong to the chain, so the slot is cleared directly. entry_free would
    // release the buffers about to be returned.
    r->count = 0;
    memset(r, 0, sizeof *r);
    ++g.c.reasm_oks;
    *ref = head;
    return 0;
}

namespace {
// Hands the packet to pkt_send if the driver has one, otherwise the bytes to raw_send. raw_send
// gets only a pointer and a length, so the packet is freed here after it.
int send_on_link(netbuf *pkt, netif *ifp) {
    ++ifp->mib.ifOutUcastPkts;
    ifp->mib.ifOutOctets += pkt->total_len;
    // A chain goes down as it is only to a driver with NF_CHAINS; for the others it is gathered
    // into one buffer first.
    if (((ifp->n_flags & NF_CHAINS) != 0 || pkt->next == nullptr) && ifp->pkt_send != nullptr)
        return ifp->pkt_send(pkt) < 0 ? NET_ERR_SEND : 0;
    if (pkt->next != nullptr) {
        pkt = pk_pullup(pkt, 0);
        if (pkt == nullptr) return NET_ERR_NO_BUFFER;
        if (ifp->pkt_send != nullptr) return ifp->pkt_send(pkt) < 0 ? NET_ERR_SEND : 0;
    }
    if (ifp->raw_send == nullptr) {
        pk_free(pkt);
        return -1;
    }
    const int rc = ifp->raw_send(ifp, pkt->data, pkt->len);
    pk_free(pkt);
    return rc;
}

// Parks the packet on the neighbour until its link address is known; the packet then belongs to
// the queue. With kMaxQueued packets waiting, one is taken off and discarded, so new traffic
// displaces old.
int wait_on(nd_entry *e, netbuf *pkt) {
    if (e->queued >= kMaxQueued) {
        netbuf *old = static_cast<netbuf *>(pktq_get(&e->q));
        --e->queued;
        ++g.c.out_discards;
        pk_free(old);
    }
    pktq_put(&e->q, pkt);
    ++e->queued;
    // The first solicitation goes out at once with the first waiting packet. Setting probes to 1
    // keeps further packets from sending more; nd_timer does the repeats.
    if (e->state == ND_INCOMPLETE && e->probes == 0) {
        e->probes = 1;
        e->state_tick = stack_ticks();
        nd_send_ns(e->ifp, e->sol_src, e->addr, nullptr, true);
    }
    return NET_QUEUED;
}

bool ours(const uint8_t *dst) {
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        for (unsigned slot = 0; slot < 3; ++slot)
            if (ifp->ip6.addrs[kSlots[slot]].state != 0 && same(ifp->ip6.addrs[kSlots[slot]].addr, dst)) return true;
    return false;
}
}  // namespace

// Consumes the packet and picks its link destination. NET_QUEUED is not a failure: the packet
// waits for neighbour discovery and comes back through here from nd_send_queued.
int ip6_link_output(netbuf *pkt) {
    netif *ifp = pkt->net;
    // Only a chain that starts with a fragment header is left as it is, for the loop at the end
    // that sends it buffer by buffer.
    if (pkt->next != nullptr && hdr(pkt)[6] != kFragment) {
        pkt = pk_pullup(pkt, 16);
        if (pkt == nullptr) return NET_ERR_NO_BUFFER;
    }
    const uint8_t *h = hdr(pkt);
    const uint8_t *dst = h + 24;
    if (ours(dst) || is_loopback(dst)) {
        // to ourselves: straight back to the receive queue
        pkt->type = __builtin_bswap16(NET_TYPE_IP6);
        net_rcvdq_put(pkt);
        return 0;
    }
    uint8_t mac[6];
    const bool mcast = is_multicast(dst) || (pkt->flags & NB_LL_MULTICAST) != 0;
    if ((pkt->flags & NB_LL_BROADCAST) != 0) {
        memcpy(mac, kBroadcastMac, 6);
    } else if (mcast) {
        // Multicast needs no neighbour lookup: the address is 33:33 followed by the last four
        // bytes of the group. ff02::1 becomes 33:33:00:00:00:01.
        mac[0] = mac[1] = 0x33;
        memcpy(mac + 2, dst + 12, 4);
    } else {
        nd_entry *e = nd_find(dst, ifp);
        if (e == nullptr) {
            e = nd_create(ifp, dst);
            if (e == nullptr) {
                pk_free(pkt);
                return NET_ERR_NO_MEMORY;
            }
            memcpy(e->sol_src, h + 8, 16);
            // Only global and unique local addresses can go through a router. A link-local
            // destination, or one under an on-link prefix, is resolved itself.
            const prefix_entry *p = is_global_or_ula(dst) ? onlink_prefix(dst) : nullptr;
            nd_entry *router = is_global_or_ula(dst) && p == nullptr ? nd_default_router(ifp) : nullptr;
            // The destination's entry only points at the router and needs no link address of its
            // own. Without a router the destination is treated as a neighbour and solicited
            // directly.
            if (router != nullptr) {
                e->first_hop = router;
                e->state = ND_STALE;
                e->state_tick = stack_ticks();
            } else {
                if (p != nullptr) e->flags |= ND_LEARNT;
                e->state = ND_INCOMPLETE;
                e->state_tick = stack_ticks() - st(ifp)->retrans;
                return wait_on(e, pkt);
            }
        }
        // The next hop's entry is the one that must be resolved, so for a routed destination the
        // packet waits on the router and not on the destination.
        nd_entry *via = e->first_hop != nullptr ? e->first_hop : e;
        if ((via->flags & ND_HAVE_LINK) == 0) {
            if (via->state == 0) via->state = ND_INCOMPLETE;
            if (via->state == ND_INCOMPLETE && via->probes == 0) memcpy(via->sol_src, h + 8, 16);
            return wait_on(via, pkt);
        }
        // The first use of an unconfirmed address starts the delay after which nd_timer begins
        // probing. The packet itself goes out now with the address already known.
        if (via->state == ND_STALE) {
            via->state = ND_DELAY;
            via->state_tick = stack_ticks();
        }
        memcpy(mac, via->lladdr, 6);
    }
    // Making room may return a different packet, so h and dst are not used below this point; the
    // link address was copied out for that reason.
    pkt = pk_headroom(pkt, 14);
    if (pkt == nullptr) return NET_ERR_NO_BUFFER;
    pkt->data -= 14;
    pkt->len += 14;
    pkt->total_len += 14;
    memcpy(pkt->data, mac, 6);
    memcpy(pkt->data + 6, ifp->ha, 6);
    pkt->data[12] = 0x86;
    pkt->data[13] = 0xDD;
    pkt->type = __builtin_bswap16(NET_TYPE_IP6);
    if (mcast) ++ifp->mib.ifOutNUcastPkts;
    if (pkt->next != nullptr) {
        // a chain of fragments goes fragment by fragment
        int rc = 0;
        while (pkt != nullptr) {
            netbuf *next = pkt->next;
            pkt->next = nullptr;
            if (next != nullptr) next->prev = nullptr;
            // Each buffer becomes a packet of its own, so its total shrinks to its own length and
            // its links are cut before the driver gets it.
            pkt->total_len = pkt->len;
            const int r = send_on_link(pkt, ifp);
            if (r < 0 && rc == 0) rc = r;
            pkt = next;
        }
        return rc;
    }
    return send_on_link(pkt, ifp);
}

}  // namespace ip6i

using namespace ip6i;

extern "C" int ip6_reasm_in_use(void) {
    if (g_reasm == nullptr) return 0;
    for (uint32_t i = 0; i < kSlotsReasm; ++i)
        if (g_reasm[i].used) return 1;
    return 0;
}

extern "C" uint32_t ip6_reasm_period(void) { return kReasmPeriod; }

extern "C" void ip6_reasm_timeout(void) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    ip6_reass_timer();
    net_resource_unlock(NET_LOCK_STACK);
}

// Gives up datagrams that are too old. The table pointer is tested on each round, so the pass does
// nothing when reassembly is not set up.
void ip6i::ip6_reass_timer() {
    const uint32_t now = stack_ticks();
    for (uint32_t i = 0; g_reasm != nullptr && i < kSlotsReasm; ++i) {
        Reasm &r = g_reasm[i];
        // The signed difference survives the clock wrapping: started at 0xFFFFFF00 and now 0x2480,
        // the age is 256 + 9344 = 9600 and the entry expires.
        if (!r.used || int32_t(now - r.started) < int32_t(kReasmTimeout)) continue;
        ++g.c.reasm_fails;
        // The sender is told only if the piece at offset 0 is held, as it has the headers an error
        // must quote, and only if errors were not switched off for this datagram. It must happen
        // before entry_free releases that piece.
        if ((r.flags & 0x2) != 0 && (r.flags & 0x1) == 0 && r.count > 0 && r.pieces[0].start == 0)
            icmp6_error(r.pieces[0].pkt, 3, 1, 0);
        entry_free(r);
    }
}
