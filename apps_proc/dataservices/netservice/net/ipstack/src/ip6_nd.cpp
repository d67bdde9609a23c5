// IPv6 neighbour discovery: the neighbour cache and default routers, the
// prefix list, the messages in and out, ICMPv6 and the timer pass.
#include "ip6_internal.h"
#include "net_text.h"
#include "ping.h"
#include "socket.h"
#include "tcp.h"

namespace ip6i {

namespace {

// Lifetimes of this many seconds or more are stored as endless by deadline(), which keeps the
// product with the tick rate out of the 32-bit clock arithmetic.
constexpr uint32_t kInfiniteSeconds = 223696;
constexpr uint32_t kTwoHours = 2 * 3600 * kTick;
// An error of this many quoted bytes plus 8 of ICMPv6 header and 40 of IPv6 header is exactly
// 1280, the minimum MTU, so it needs no fragmentation.
constexpr uint32_t kErrorCut = 1232;
constexpr uint8_t kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kAllRouters[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr uint8_t kUnspecified[16] = {};

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void wr16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void wr32(uint8_t *p, uint32_t v) {
    wr16(p, uint16_t(v >> 16));
    wr16(p + 2, uint16_t(v));
}

// Each table is one allocated block whose entries move between a free and a used list. Pointers to
// entries stay within the block, so an entry that is freed can be handed out again under the same
// address.
struct Tables {
    nd_entry *nd_block;
    prefix_entry *prefix_block;
    nd_entry *nd_free, *nd_used;
    prefix_entry *pfx_free, *pfx_used;
};
Tables t;

// Both tables keep free and in-use entries on doubly linked lists.
template <typename T>
void unlink(T *&list, T *e) {
    // An entry without a predecessor is taken for the head of the given list, so the caller must
    // name the list the entry is really on.
    if (e->prev != nullptr) e->prev->next = e->next;
    else list = e->next;
    if (e->next != nullptr) e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}
template <typename T>
void push(T *&list, T *e) {
    e->prev = nullptr;
    e->next = list;
    if (list != nullptr) list->prev = e;
    list = e;
}

// Frees the packets still waiting for resolution and brings the count back in line with the empty
// queue.
void release_queue(nd_entry *e) {
    while (netbuf *p = static_cast<netbuf *>(pktq_get(&e->q))) pk_free(p);
    e->queued = 0;
}

uint32_t deadline(uint32_t seconds) {
    if (seconds >= kInfiniteSeconds) return IP6_FOREVER;
    uint32_t d = stack_ticks() + seconds * kTick;
    // A finite deadline that happens to land on the marker for "endless" is moved one tick
    // earlier.
    return d == IP6_FOREVER ? d - 1 : d;
}

bool passed(uint32_t until, uint32_t now) { return until != IP6_FOREVER && stack_ticks_due(until, now); }

// The source link-address option of an ND message, if any (6 bytes).
const uint8_t *link_option(const uint8_t *opts, uint32_t len, uint8_t type) {
    // Option lengths count units of 8 bytes. A zero length would never advance, so it ends the
    // search like an option running past the message. The result points behind the type and length
    // bytes.
    for (uint32_t at = 0; at + 8 <= len;) {
        const uint32_t olen = uint32_t(opts[at + 1]) * 8;
        if (olen == 0 || at + olen > len) return nullptr;
        if (opts[at] == type) return opts + at + 2;
        at += olen;
    }
    return nullptr;
}

// Records a link address heard from the neighbour itself or from a router. A null address changes
// nothing, so callers can pass a missing option straight in.
void entry_link(nd_entry *e, const uint8_t *ll, uint8_t state) {
    if (ll == nullptr) return;
    const bool changed = (e->flags & ND_HAVE_LINK) == 0 || memcmp(e->lladdr, ll, 6) != 0;
    memcpy(e->lladdr, ll, 6);
    e->flags |= ND_HAVE_LINK | ND_LEARNT;
    // Hearing the known address again leaves the state alone; otherwise a repeated message would
    // push a reachable neighbour back to stale.
    if (changed || e->state == ND_INCOMPLETE || e->state == 0) {
        e->state = state;
        e->state_tick = stack_ticks();
        e->probes = 0;
    }
}

void nd_send_queued(nd_entry *e) {
    while (netbuf *p = static_cast<netbuf *>(pktq_get(&e->q))) {
        // The count drops before the send, because ip6_link_output can queue a packet again
        // through wait_on, which tests and raises the same count.
        --e->queued;
        ip6_link_output(p);
    }
}

// A new ICMPv6 message of body bytes after its 4-byte header.
netbuf *message(netif *ifp, const uint8_t *src, const uint8_t *dst, uint8_t type, uint8_t code, uint32_t body) {
    netbuf *p = alloc(kHdr + 4 + body);
    if (p == nullptr) {
        ++g.c.icmp_out_errors;
        return nullptr;
    }
    uint8_t *h = p->data;
    memset(h, 0, kHdr + 4 + body);
    h[0] = 0x60;
    h[6] = kIcmp6;
    memcpy(h + 8, src, 16);
    memcpy(h + 24, dst, 16);
    h[kHdr] = type;
    h[kHdr + 1] = code;
    p->net = ifp;
    return p;
}

const uint8_t *linklocal_of(const netif *ifp) {
    return ifp->ip6.addrs[NETIF_IP6_LINKLOCAL].state != 0 ? ifp->ip6.addrs[NETIF_IP6_LINKLOCAL].addr : nullptr;
}

// A null "to" announces to all nodes. That is used to answer a solicitation from the unspecified
// address, which has nowhere to send a unicast reply.
void nd_send_na(netif *ifp, const uint8_t *src, const uint8_t *to, const uint8_t *target, bool solicited) {
    netbuf *p = message(ifp, src, to != nullptr ? to : kAllNodes, 136, 0, 4 + 16 + 8);
    if (p == nullptr) return;
    uint8_t *m = p->data + kHdr;
    // The bits are router 0x80, solicited 0x40 and override 0x20. Override is set on both forms,
    // so receivers replace an older link address of ours.
    m[4] = uint8_t(solicited ? 0x60 : 0x20) | uint8_t(g.router_mode ? 0x80 : 0);
    memcpy(m + 8, target, 16);
    // Option 2 with length 1 fills the last 8 bytes of the body with our link address.
    m[24] = 2;
    m[25] = 1;
    memcpy(m + 26, ifp->ha, 6);
    icmp6_send(p);
}

// Clears every pointer to the entry before freeing it: routed destinations that use it as first
// hop and the interfaces' chosen router. nd_free alone would leave them pointing at a recycled
// entry.
void remove_entry(nd_entry *e) {
    for (nd_entry *x = t.nd_used; x != nullptr; x = x->next)
        if (x->first_hop == e) x->first_hop = nullptr;
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        if (st(ifp) != nullptr && st(ifp)->router == e) st(ifp)->router = nullptr;
    nd_free(e);
}

// Handles one neighbour discovery message in place and leaves the packet to icmp6_input, which
// frees it whatever the result.
int nd_input(netbuf *pkt, uint32_t off) {
    netif *ifp = pkt->net;
    // the message and its options are read in place: all of it must be in
    // the first buffer (the caller gathers a chained one)
    if (pkt->next != nullptr || pkt->len < pkt->total_len || pkt->total_len < off) return NET_ERR_NOBODY;
    uint8_t *h = hdr(pkt);
    const uint8_t *m = h + off;
    const uint32_t len = pkt->total_len - off;
    const uint8_t type = m[0];
    if (ifp->mib.ifType == NETIF_TYPE_LOOPBACK || (ifp->n_flags & NF_IP6_FIXED) != 0) return NET_ERR_NOBODY;
    // Routers lower the hop limit when forwarding, so 255 shows that the message was sent on this
    // link.
    if (h[7] != 255 || m[1] != 0) return NET_ERR_NOBODY;
    // Size of the part in front of the options: 8 for a router solicitation, 16 for an
    // advertisement, 40 for a redirect and 24 for the neighbour messages.
    const uint32_t fixed = type == 133 ? 8 : type == 134 ? 16 : type == 137 ? 40 : 24;
    if (len < fixed) return NET_ERR_NOBODY;
    const uint8_t *opts = m + fixed;
    const uint32_t olen = len - fixed;
    // All options are checked before anything is acted on. The later walks can then step by the
    // length byte without meeting a zero or running past the end.
    for (uint32_t at = 0; at < olen;) {
        if (at + 2 > olen) return NET_ERR_NOBODY;
        const uint32_t l = uint32_t(opts[at + 1]) * 8;
        if (l == 0 || at + l > olen) return NET_ERR_NOBODY;
        at += l;
    }
    const uint8_t *sll = link_option(opts, olen, 1);
    // A message whose source link address is these six bytes is dropped without being an error.
    if (sll != nullptr && memcmp(sll, "LPBACK", 6) == 0) return 0;
    const uint8_t *src = h + 8;
    IfState *s = st(ifp);
    switch (type) {
    case 133:
        if (!g.router_mode) return 0;
        if (!is_unspecified(src)) {
            nd_entry *e = nd_find(src, ifp);
            if (e == nullptr) e = nd_create(ifp, src);
            if (e != nullptr) entry_link(e, sll, ND_STALE);
        }
        return 0;
    case 134: {
        // Routers advertise from their link-local address, and that is also the address under
        // which the entry is kept as a first hop.
        if (!is_linklocal(src)) return 0;
        nd_entry *e = nd_find(src, ifp);
        if (e == nullptr) {
            e = nd_create(ifp, src);
            if (e == nullptr) return 0;
            e->state = ND_STALE;
            e->state_tick = stack_ticks();
        }
        e->flags |= ND_ROUTER | ND_WAS_ROUTER;
        e->pref = uint8_t((m[5] >> 3) & 3);
        s->managed = (m[5] & 0x80) != 0;
        s->other = (m[5] & 0x40) != 0;
        // A zero in this field, as in the two timers below, means that the router gives no value,
        // so the current one stays.
        if (m[4] != 0) s->hop_limit = g.hop_limit = m[4];
        if (rd32(m + 8) != 0) s->reachable = nd_reachable_time(rd32(m + 8));
        // The product is formed in 64 bits because a large millisecond value times the tick rate
        // would overflow 32.
        if (rd32(m + 12) != 0) s->retrans = uint32_t(uint64_t(rd32(m + 12)) * kTick / 1000);
        entry_link(e, sll, ND_STALE);
        const uint16_t life = rd16(m + 6);
        if (life != 0) {
            e->router_expiry = stack_ticks() + uint32_t(life) * kTick;
            e->flags |= ND_DEFAULT_ROUTER;
            s->rs_needed = 0;
            s->router = e;
        } else {
            // A lifetime of 0 withdraws the default route only; the router remains a known
            // neighbour and its prefixes are still read below.
            e->flags &= uint16_t(~ND_DEFAULT_ROUTER);
            if (s->router == e) s->router = nullptr;
        }
        for (uint32_t at = 0; at + 8 <= olen; at += uint32_t(opts[at + 1]) * 8) {
            const uint8_t *o = opts + at;
            if (o[0] == 5 && o[1] == 1) {
                uint32_t mtu = rd32(o + 4);
                // The advertised MTU is taken only between 1280 and the link's own. On a 1500-byte
                // link 1400 is accepted and 9000 ignored.
                if (mtu >= kMinMtu && mtu <= uint32_t(ifp->mtu > 0 ? ifp->mtu : 1500)) ifp->ip6.mtu = mtu;
            }
            if (o[0] != 3 || o[1] != 4) continue;
            const uint8_t plen = o[2];
            const uint32_t valid = rd32(o + 4), preferred = rd32(o + 8);
            const uint8_t *pfx = o + 16;
            if (plen > 128 || valid < preferred || is_linklocal(pfx)) continue;
            prefix_entry *p = prefix_find(pfx, plen, ifp);
            // prefix_find also matches shorter prefixes that cover this one. Such a match is
            // another prefix, so this one is added on its own.
            if (p != nullptr && p->len != plen) p = nullptr;
            const uint32_t now = stack_ticks();
            if (p == nullptr) {
                // A valid lifetime of 0 withdraws a prefix, and there is nothing to withdraw if it
                // is unknown.
                if (valid == 0) continue;
                p = prefix_add(pfx, plen, ifp, valid, preferred);
                if (p == nullptr) continue;
            } else {
                const uint32_t left = p->valid_until == IP6_FOREVER ? IP6_FOREVER : p->valid_until - now;
                const uint32_t want = valid >= kInfiniteSeconds ? IP6_FOREVER : valid * kTick;
                // An advertisement can lengthen a lifetime freely but cannot cut it below two
                // hours. With 5 hours left, an offer of 10 minutes leaves 2 hours; with 1 hour
                // left, 10 minutes changes nothing and 90 minutes is taken.
                if (want > kTwoHours || want > left)
                    p->valid_until = deadline(valid);
                else if (left > kTwoHours)
                    p->valid_until = now + kTwoHours;
                // The preferred lifetime is not held to the two-hour rule and follows the
                // advertisement directly.
                p->preferred_until = deadline(preferred);
            }
            if (o[3] & 0x80) p->flags |= PREFIX_ONLINK | PREFIX_OPT_ONLINK;
            // The stored deadlines are passed on, not the advertised seconds, so the address
            // follows the result of the two-hour rule.
            if ((o[3] & 0x40) && plen <= 64) {
                p->flags |= PREFIX_AUTONOMOUS;
                addr_from_prefix(ifp, pfx, p->valid_until, p->preferred_until);
            }
        }
        nd_send_queued(e);
        return 0;
    }
    case 135: {
        const uint8_t *target = m + 8;
        bool grp = false;
        netif *own = owner_of(target, ifp, &grp);
        ip6_addr_rec *tent = tentative(ifp, target);
        // A match on a joined group is not an address we can answer for. A tentative address still
        // passes, because a clash with it must be noticed below.
        if ((own == nullptr || grp) && tent == nullptr) return 0;
        if (is_unspecified(src)) {
            if (tent != nullptr) {
                // someone else is detecting the same address: ours goes
                addr_remove(ifp, tent);
                return 0;
            }
            // A sender without an address must not give a link address, so such a solicitation is
            // ignored.
            if (sll != nullptr) return 0;
            nd_send_na(ifp, target, nullptr, target, false);
            return 0;
        }
        // An address still being checked is not ours yet, so no one gets an answer for it.
        if (tent != nullptr) return 0;
        nd_entry *e = nd_find(src, ifp);
        if (e == nullptr) e = nd_create(ifp, src);
        if (e != nullptr && sll != nullptr) {
            entry_link(e, sll, ND_STALE);
            // The solicitation itself taught us the sender's link address, so packets waiting for
            // it can go without a reply of its own.
            nd_send_queued(e);
        }
        nd_send_na(ifp, target, src, target, true);
        return 0;
    }
    case 136: {
        g.nd_flag = true;
        const uint8_t *target = m + 8;
        if (is_multicast(target)) return 0;
        // An advertisement for an address we are still checking means that another node holds it,
        // so ours is given up.
        if (ip6_addr_rec *tent = tentative(ifp, target)) {
            addr_remove(ifp, tent);
            return 0;
        }
        nd_entry *e = nd_find(target, ifp);
        // Advertisements only update entries that exist; they do not create any.
        if (e == nullptr) return 0;
        const bool router = (m[4] & 0x80) != 0, solicited = (m[4] & 0x40) != 0, override = (m[4] & 0x20) != 0;
        const uint8_t *tll = link_option(opts, olen, 2);
        if ((e->flags & ND_HAVE_LINK) == 0) {
            if (tll == nullptr) return 0;
            memcpy(e->lladdr, tll, 6);
            e->flags |= ND_HAVE_LINK;
            // Only a solicited answer proves that the neighbour receives our packets. An
            // unsolicited one gives the address, but the entry starts as stale.
            e->state = solicited ? ND_REACHABLE : ND_STALE;
            e->state_tick = stack_ticks();
            e->probes = 0;
        } else if (tll != nullptr && memcmp(tll, e->lladdr, 6) != 0) {
            // Without override a differing address is not taken. It only casts doubt on a
            // reachable entry, which becomes stale and is probed after its next use.
            if (!override) {
                if (e->state == ND_REACHABLE) e->state = ND_STALE, e->state_tick = stack_ticks();
                return 0;
            }
            memcpy(e->lladdr, tll, 6);
            e->state = solicited ? ND_REACHABLE : ND_STALE;
            e->state_tick = stack_ticks();
        } else if (solicited) {
            e->state = ND_REACHABLE;
            e->state_tick = stack_ticks();
            e->probes = 0;
        }
        if (router) {
            e->flags |= ND_ROUTER;
        } else if (e->flags & ND_ROUTER) {
            e->flags &= uint16_t(~(ND_ROUTER | ND_DEFAULT_ROUTER));
            if (s->router == e) s->router = nullptr;
        }
        nd_send_queued(e);
        // Packets can also wait on destinations that use this neighbour as first hop, so those
        // queues are emptied too.
        for (nd_entry *x = t.nd_used; x != nullptr; x = x->next)
            if (x->first_hop == e) nd_send_queued(x);
        return 0;
    }
    case 137: {
        if (!is_linklocal(src)) return 0;
        const uint8_t *target = m + 8, *dst = m + 24;
        nd_entry *d = nd_find(dst, ifp);
        if (d == nullptr) d = nd_create(ifp, dst);
        if (d == nullptr) return 0;
        const uint8_t *tll = link_option(opts, olen, 2);
        // A target equal to the destination says that the destination is on the link itself, so
        // any first hop is dropped. Otherwise the target is the better router for it.
        if (same(target, dst)) {
            d->first_hop = nullptr;
            entry_link(d, tll, ND_STALE);
        } else {
            nd_entry *r = nd_find(target, ifp);
            if (r == nullptr) r = nd_create(ifp, target);
            if (r == nullptr) return 0;
            entry_link(r, tll, ND_STALE);
            d->first_hop = r;
            // The destination no longer needs resolving itself. Left incomplete, it would be
            // solicited by nd_timer and removed after three probes.
            if (d->state == 0 || d->state == ND_INCOMPLETE) d->state = ND_STALE;
        }
        return 0;
    }
    default:
        return 0;
    }
}

}  // namespace

// Drops the tables without freeing them; tables_clear is the one that gives the memory back.
void tables_forget() { t = Tables{}; }

// Replaces any earlier tables. Both blocks must be there: if one allocation fails, the other is
// released and both tables stay empty.
int nd_tables_create(uint32_t neighbours, uint32_t prefixes) {
    tables_clear();
    t.nd_block = static_cast<nd_entry *>(net_zalloc(sizeof(nd_entry) * neighbours));
    t.prefix_block = static_cast<prefix_entry *>(net_zalloc(sizeof(prefix_entry) * prefixes));
    if (t.nd_block == nullptr || t.prefix_block == nullptr) {
        tables_clear();
        return NET_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < neighbours; ++i) push(t.nd_free, &t.nd_block[i]);
    for (uint32_t i = 0; i < prefixes; ++i) push(t.pfx_free, &t.prefix_block[i]);
    return 0;
}

void tables_clear() {
    // Waiting packets are not part of the blocks, so they must be freed while the entries that
    // list them still exist.
    for (nd_entry *e = t.nd_used; e != nullptr; e = e->next) release_queue(e);
    net_free(t.nd_block);
    net_free(t.prefix_block);
    t = Tables{};
}

// Spreads the time at random so that neighbours are not all probed in step: 30000 ms gives 30 s
// plus up to 15 s more.
uint32_t nd_reachable_time(uint32_t ms) {
    const uint32_t base = uint32_t(uint64_t(ms) * kTick / 1000);
    return base + net_random_range(0, base / 2);
}

// Keeps the interface's present router as long as it is still a default router. Otherwise it takes
// the one whose lifetime ends last, compared by signed difference because the clock wraps, and
// remembers it for the next call.
nd_entry *nd_default_router(netif *ifp) {
    IfState *s = st(ifp);
    if (s == nullptr) return nullptr;
    if (s->router != nullptr && (s->router->flags & ND_DEFAULT_ROUTER) != 0) return s->router;
    nd_entry *best = nullptr;
    for (nd_entry *e = t.nd_used; e != nullptr; e = e->next)
        if (e->ifp == ifp && (e->flags & ND_DEFAULT_ROUTER) != 0 &&
            (best == nullptr || int32_t(e->router_expiry - best->router_expiry) > 0))
            best = e;
    s->router = best;
    return best;
}

// The last match wins. As prefix_add appends, that is the newest matching prefix and not
// necessarily the longest.
prefix_entry *onlink_prefix(const uint8_t *dst) {
    prefix_entry *found = nullptr;
    for (prefix_entry *p = t.pfx_used; p != nullptr; p = p->next)
        if ((p->flags & PREFIX_ONLINK) != 0 && prefix_match_bits(p->prefix, p->len, dst) >= p->len) found = p;
    return found;
}

// Confirms a neighbour without any discovery message. It restarts the reachable time and so also
// ends a delay or probe under way, but does not touch an entry that has no link address yet.
void nd_confirm(const uint8_t *src, netif *ifp) {
    nd_entry *e = nd_find(src, ifp);
    if (e != nullptr && e->state != ND_INCOMPLETE && e->state != 0 && (e->flags & ND_HAVE_LINK) != 0) {
        e->state = ND_REACHABLE;
        e->state_tick = stack_ticks();
    }
}

// A null dst asks the solicited-node group of the target, for resolving; passing the target itself
// probes a known neighbour by unicast.
void nd_send_ns(netif *ifp, const uint8_t *src, const uint8_t *target, const uint8_t *dst, bool with_option) {
    if (ifp == nullptr) return;
    uint8_t sn[16];
    if (dst == nullptr) {
        solicited_node(target, sn);
        dst = sn;
    }
    // the source: one of ours, else the link-local address
    bool grp = false;
    // The wanted source may have been removed since it was stored in the entry, so it is checked
    // again here. The fallback is a usable link-local address, then the unspecified one.
    if (src == nullptr || is_unspecified(src) || owner_of(src, ifp, &grp) != ifp || grp) {
        src = linklocal_of(ifp) != nullptr && ip6_addr_usable(ifp, 0) ? linklocal_of(ifp) : kUnspecified;
    }
    // A solicitation from the unspecified address must not carry a source link address. The body
    // is then 20 bytes instead of 28.
    if (is_unspecified(src)) with_option = false;
    netbuf *p = message(ifp, src, dst, 135, 0, 4 + 16 + (with_option ? 8 : 0));
    if (p == nullptr) return;
    uint8_t *m = p->data + kHdr;
    memcpy(m + 8, target, 16);
    if (with_option) {
        m[24] = 1;
        m[25] = 1;
        memcpy(m + 26, ifp->ha, 6);
    }
    if (is_multicast(dst)) p->flags |= NB_LL_MULTICAST;
    icmp6_send(p);
}

// Sent from the unspecified address, and therefore without a link-address option.
void nd_send_rs(netif *ifp) {
    netbuf *p = message(ifp, kUnspecified, kAllRouters, 133, 0, 4);
    if (p == nullptr) return;
    p->flags |= NB_LL_MULTICAST;
    icmp6_send(p);
}

namespace {
// An error about a packet of ours. A TCP segment's connection judges it by
// the quoted sequence number (a packet-too-big too: its connection's
// segments shrink); a packet-too-big about a packet we sent lowers the path
// MTU of its destination only, never the link's and never below 1,280
// (a smaller value asks for nothing smaller). Errors quoting a packet that
// did not come from one of our addresses are ignored.
void error_input(const netbuf *pkt, uint32_t off) {
    uint8_t m[8], q[kHdr + 8];
    if (pkt_chain_read_at(pkt, int32_t(off), m, sizeof m) != int32_t(sizeof m)) return;
    const int32_t quoted = pkt_chain_read_at(pkt, int32_t(off + 8), q, sizeof q);
    bool grp = false;
    // At least the whole quoted IPv6 header must be there, since its source and destination decide
    // everything that follows.
    if (quoted < int32_t(kHdr) || (q[0] >> 4) != 6 || owner_of(q + 8, pkt->net, &grp) == nullptr || grp) return;
    const bool too_big = m[0] == 2;
    int tcp = TCP_ICMP_IGNORED;
    if (q[6] == kTcp) {
        // The ports and sequence number are in the first 8 bytes of the TCP header; without all of
        // them no connection can be found.
        if (quoted != int32_t(sizeof q)) return;
        tcp_icmp_quote t{};
        t.family = SO_AF_INET6;
        t.type = m[0];
        t.code = m[1];
        memcpy(t.src6, q + 8, 16);
        memcpy(t.dst6, q + 24, 16);
        t.sport = rd16(q + kHdr);
        t.dport = rd16(q + kHdr + 2);
        t.seq = rd32(q + kHdr + 4);
        t.mtu = too_big ? rd32(m + 4) : 0;
        tcp = tcp_icmp_error(&t);
        // For TCP the connection decides first: unless it accepts the report as a path MTU change,
        // the path table stays as it was.
        if (tcp != TCP_ICMP_PATH_MTU) return;
    }
    if (too_big) pmtu_learn(q + 24, rd32(m + 4));
}
}  // namespace

// Completes and sends a message whose ICMPv6 header directly follows the IPv6 header; all offsets
// here assume that. The packet goes on to ip6_send.
int icmp6_send(netbuf *p) {
    uint8_t *h = p->data;
    const uint8_t type = h[kHdr];
    wr16(h + 4, uint16_t(p->total_len - kHdr));
    h[0] = 0x60;
    h[6] = kIcmp6;
    // Receivers refuse neighbour discovery messages with any other hop limit than 255, as nd_input
    // does.
    h[7] = type >= 133 && type <= 137 ? 255 : g.hop_limit;
    // The checksum field is part of the sum, so it must be zero while the sum is formed. This
    // matters for an echo reply, which still holds the request's checksum.
    wr16(h + kHdr + 2, 0);
    const uint16_t c = uint16_t(~pk_cksum(p, pseudo_sum(h + 8, h + 24, p->total_len - kHdr, kIcmp6), kHdr));
    wr16(h + kHdr + 2, c);
    ++g.c.icmp_out;
    ++g.c.icmp_out_type[type];
    return ip6_send(p, 0);
}

// Consumes the packet: the cases that break fall through to the pk_free at the end, and those that
// return have passed it on or lost it while gathering.
int icmp6_input(netbuf *pkt, uint32_t off) {
    netif *ifp = pkt->net;
    uint8_t *h = hdr(pkt);
    ++g.c.icmp_in;
    const uint32_t len = pkt->total_len - off;
    const uint8_t type = h[off];
    const bool bad_type = type > 137 || type == 131 || type == 132 || (is_loopback(h + 24) && type >= 130);
    // A sum over the data including its checksum field, together with the pseudo header, comes to
    // 0xFFFF when nothing was damaged.
    const uint16_t sum = pk_cksum(pkt, pseudo_sum(h + 8, h + 24, len, kIcmp6), off);
    if (bad_type || len < 4 || sum != 0xFFFF) {
        ++g.c.icmp_in_errors;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    ++g.c.icmp_in_type[type];
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
        error_input(pkt, off);
        break;
    case 128: {
        if (is_unspecified(h + 8) || pkt->len < off + 4) break;
        uint8_t src[16];
        // A group cannot be the source of the reply, so the link-local address stands in; without
        // one there is no reply.
        if (is_multicast(h + 24)) {
            if (linklocal_of(ifp) == nullptr) break;
            memcpy(src, linklocal_of(ifp), 16);
        } else {
            memcpy(src, h + 24, 16);
        }
        // The request is turned into its own reply. The new source was saved first, because this
        // copy overwrites the address it came from.
        memcpy(h + 24, h + 8, 16);
        memcpy(h + 8, src, 16);
        h[off] = 129;
        // the reply goes back on the interface the request came in on
        pkt->flags &= uint16_t(~(NB_LL_BROADCAST | NB_LL_MULTICAST));
        // icmp6_send expects the message at byte 40. With off 48 the IPv6 header moves up 8 bytes,
        // over the extension header, and the packet begins there. The next-header byte must then
        // be set again, as the moved one named the extension header.
        if (off != kHdr) {
            // only the echo itself goes back
            memmove(h + off - kHdr, h, kHdr);
            pkt->data += off - kHdr;
            pkt->len -= off - kHdr;
            pkt->total_len -= off - kHdr;
            h = pkt->data;
            h[6] = kIcmp6;
        }
        return icmp6_send(pkt);
    }
    case 129:
        // an answer to our ping: the ping service takes it at its ICMPv6 header
        if (pkt->len <= off) break;
        pkt->data += off;
        pkt->len -= off;
        pkt->total_len -= off;
        return ping_reply_input(pkt);
    case 133:
    case 134:
    case 135:
    case 136:
    case 137:
        if (pkt->next != nullptr) {
            // neighbour discovery reads its message in place: one buffer
            netbuf *flat = pk_pullup(pkt, 16);
            if (flat == nullptr) return NET_ERR_NO_BUFFER;
            pkt = flat;
        }
        nd_input(pkt, off);
        break;
    default:
        // Types below 128 are error messages, and an error must not be answered with another one.
        if (type < 128) break;
        icmp6_error(pkt, 4, 1, off);
        break;
    }
    pk_free(pkt);
    return 0;
}

// Advances duplicate address detection for each interface, then runs the neighbour timers. New
// interfaces are attached first so that they have state for this pass.
void periodic() {
    attach_pending();
    const uint32_t now = stack_ticks();
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next) {
        IfState *s = st(ifp);
        if (s == nullptr) continue;
        for (unsigned slot = 0; slot < 3; ++slot) {
            ip6_addr_rec &r = s->recs[slot];
            // Skips records that are empty, already usable, or no longer match the address in the
            // interface's slot.
            if (r.ifp == nullptr || (r.flags & IP6_ADDR_USABLE) != 0 || ifp->ip6.addrs[kSlots[slot]].state == 0 ||
                !same(r.addr, ifp->ip6.addrs[kSlots[slot]].addr))
                continue;
            if (!stack_ticks_due(r.dad_last + s->retrans, now)) continue;
            // One wait follows each probe, including the last. With dad_transmits 1 a single
            // solicitation goes out, and the address becomes usable one retransmit interval later
            // if nothing has removed it. With 0 no probe is sent.
            if (r.dad_sent < ifp->ip6.dad_transmits) {
                ++r.dad_sent;
                r.dad_last = now;
                uint8_t sn[16];
                solicited_node(r.addr, sn);
                nd_send_ns(ifp, kUnspecified, r.addr, sn, false);
            } else {
                r.flags |= IP6_ADDR_USABLE;
            }
        }
    }
    nd_timer();
}

}  // namespace ip6i

using namespace ip6i;

// A null interface matches any. That is ambiguous for link-local addresses, which can exist on
// several links, so callers on a packet path pass theirs.
extern "C" nd_entry *nd_find(const uint8_t addr[16], const netif *ifp) {
    for (nd_entry *e = t.nd_used; e != nullptr; e = e->next)
        if (same(e->addr, addr) && (ifp == nullptr || e->ifp == ifp)) return e;
    return nullptr;
}

// Returns null for an address that already has an entry, so look with nd_find first. A new entry
// has state 0 and no link address; the caller sets the state.
extern "C" nd_entry *nd_create(netif *ifp, const uint8_t addr[16]) {
    if (addr == nullptr || is_multicast(addr) || nd_find(addr, ifp) != nullptr) return nullptr;
    nd_entry *e = t.nd_free;
    if (e != nullptr) {
        unlink(t.nd_free, e);
    } else {
        // the oldest that is not being resolved, else the oldest of all
        nd_entry *old = nullptr, *old_incomplete = nullptr;
        for (nd_entry *x = t.nd_used; x != nullptr; x = x->next) {
            // The reference picks which of the two candidates this entry competes for. Entries
            // being resolved are spared while another exists, since packets may be waiting on
            // them.
            nd_entry *&slot = x->state == ND_INCOMPLETE ? old_incomplete : old;
            if (slot == nullptr || int32_t(x->created - slot->created) < 0) slot = x;
        }
        e = old != nullptr ? old : old_incomplete;
        if (e == nullptr) return nullptr;
        remove_entry(e);
        // remove_entry has just put the entry on the free list, so it must be taken off again
        // before use.
        unlink(t.nd_free, e);
    }
    memset(e, 0, sizeof *e);
    memcpy(e->addr, addr, 16);
    e->ifp = ifp;
    e->created = e->state_tick = stack_ticks();
    push(t.nd_used, e);
    return e;
}

// Discards waiting packets and recycles the entry, but leaves pointers from other entries and
// interfaces alone; remove_entry clears those first. The entry must be on the used list.
extern "C" void nd_free(nd_entry *e) {
    if (e == nullptr) return;
    release_queue(e);
    unlink(t.nd_used, e);
    memset(e, 0, sizeof *e);
    push(t.nd_free, e);
}

extern "C" void nd_flush(netif *ifp) {
    for (nd_entry *e = t.nd_used; e != nullptr;) {
        // Read before the removal, which zeroes the entry and relinks it into the free list.
        nd_entry *next = e->next;
        if (ifp == nullptr || e->ifp == ifp) remove_entry(e);
        e = next;
    }
}

extern "C" void nd_flush_all(void) { nd_flush(nullptr); }

extern "C" uint32_t nd_count(void) {
    uint32_t n = 0;
    for (nd_entry *e = t.nd_used; e != nullptr; e = e->next) ++n;
    return n;
}

// One pass over neighbours, prefixes and interfaces. Each entry moves at most one state per pass,
// timed from state_tick.
extern "C" void nd_timer(void) {
    const uint32_t now = stack_ticks();
    for (nd_entry *e = t.nd_used; e != nullptr;) {
        nd_entry *next = e->next;
        IfState *s = st(e->ifp);
        const uint32_t retrans = s != nullptr ? s->retrans : kRetrans;
        const uint32_t reachable = s != nullptr ? s->reachable : kReachable;
        // An expired router becomes an ordinary neighbour. Destinations that went through it lose
        // their first hop. A delay or probe under way is left to finish.
        if ((e->flags & ND_DEFAULT_ROUTER) != 0 && stack_ticks_due(e->router_expiry, now)) {
            e->flags &= uint16_t(~(ND_ROUTER | ND_DEFAULT_ROUTER));
            if (s != nullptr && s->router == e) s->router = nullptr;
            if (e->state != ND_DELAY && e->state != ND_PROBE) e->state = ND_STALE, e->state_tick = now;
            for (nd_entry *x = t.nd_used; x != nullptr; x = x->next)
                if (x->first_hop == e) x->first_hop = nullptr;
        }
        switch (e->state) {
        case ND_INCOMPLETE:
        case ND_PROBE:
            if (!stack_ticks_due(e->state_tick + retrans, now)) break;
            // wait_on and the change from delay to probe both count the first probe, so two more
            // follow here. The entry is removed one interval after the third goes unanswered.
            if (e->probes < 3) {
                ++e->probes;
                e->state_tick = now;
                // A probe goes by unicast to the address we already know, while an unresolved
                // neighbour has to be asked through its multicast group.
                nd_send_ns(e->ifp, e->sol_src, e->addr, e->state == ND_PROBE ? e->addr : nullptr, true);
            } else {
                remove_entry(e);
            }
            break;
        case ND_REACHABLE:
            if (stack_ticks_due(e->state_tick + reachable, now)) e->state = ND_STALE, e->state_tick = now;
            break;
        case ND_DELAY:
            // No confirmation came during the delay, so the neighbour is now asked directly.
            if (stack_ticks_due(e->state_tick + kDelay, now)) {
                e->state = ND_PROBE;
                e->state_tick = now;
                e->probes = 1;
                nd_send_ns(e->ifp, e->sol_src, e->addr, e->addr, true);
            }
            break;
        default:
            // Stale entries, and those whose state was not set, go after this time without a
            // change. Use of a stale entry moves it to delay and so keeps it.
            if (stack_ticks_due(e->state_tick + kStaleGone, now)) remove_entry(e);
            break;
        }
        e = next;
    }
    for (prefix_entry *p = t.pfx_used; p != nullptr;) {
        prefix_entry *next = p->next;
        if (passed(p->valid_until, now)) {
            // The addresses made from the prefix go first, because prefix_free wipes the prefix
            // needed to find them.
            addrs_of_prefix_remove(p->ifp, p->prefix, p->len);
            prefix_free(p);
        }
        p = next;
    }
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next) {
        IfState *s = st(ifp);
        if (s == nullptr) continue;
        // At most three router solicitations are sent, spaced by kRsInterval, and they stop as
        // soon as a router is chosen.
        if (s->rs_needed && s->router == nullptr && s->rs_sent < 3 && ifp->ip6.admin_status == NETIF_UP &&
            stack_ticks_due(s->rs_last + kRsInterval, now)) {
            ++s->rs_sent;
            s->rs_last = now;
            nd_send_rs(ifp);
        }
        if ((ifp->n_flags & NF_IP6_FIXED) == 0 && stack_ticks_due(s->reach_drawn + kReachRecalc, now)) {
            s->reachable = nd_reachable_time(30000);
            s->reach_drawn = now;
        }
    }
}

// Finds a stored prefix no longer than len that covers addr; a len of 128 accepts any length. The
// newest match wins over the longest.
extern "C" prefix_entry *prefix_find(const uint8_t addr[16], uint32_t len, const netif *ifp) {
    prefix_entry *found = nullptr;
    for (prefix_entry *p = t.pfx_used; p != nullptr; p = p->next)
        if ((ifp == nullptr || p->ifp == ifp) && p->len <= len && prefix_match_bits(p->prefix, p->len, addr) >= p->len)
            found = p;
    return found;
}

extern "C" prefix_entry *prefix_add(const uint8_t prefix[16], uint32_t len, netif *ifp, uint32_t valid_s,
                                    uint32_t preferred_s) {
    prefix_entry *p = t.pfx_free;
    if (p == nullptr || prefix == nullptr || len > 128 || ifp == nullptr) return nullptr;
    unlink(t.pfx_free, p);
    memset(p, 0, sizeof *p);
    // Copies only the first len bits and leaves the rest zero, so host bits in the given prefix
    // are not stored.
    for (uint32_t bit = 0; bit < len; ++bit)
        if (prefix[bit / 8] & (0x80 >> (bit % 8))) p->prefix[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    p->len = uint8_t(len);
    p->ifp = ifp;
    p->mtu = ifp->ip6.mtu;
    p->valid_until = deadline(valid_s);
    p->preferred_until = deadline(preferred_s);
    // newest last, so that the last match is the newest
    prefix_entry **pp = &t.pfx_used, *prev = nullptr;
    while (*pp != nullptr) prev = *pp, pp = &(*pp)->next;
    *pp = p;
    p->prev = prev;
    return p;
}

extern "C" int prefix_set_mtu(const uint8_t addr[16], uint32_t mtu, uint16_t flags, const netif *ifp) {
    prefix_entry *p = prefix_find(addr, 128, ifp);
    if (p == nullptr) return -1;
    // The MTU can only go down here, and the flags are added to those already set.
    if (mtu < p->mtu) p->mtu = mtu;
    p->flags |= flags;
    return 0;
}

extern "C" void prefix_free(prefix_entry *p) {
    if (p == nullptr) return;
    unlink(t.pfx_used, p);
    memset(p, 0, sizeof *p);
    push(t.pfx_free, p);
}

// Counts the equal leading bits, up to len and at most 128. The bytes 0x20 0x01 and 0x20 0x03
// first differ in bit 14, so the result is 14. Callers test for a result of at least the prefix
// length, which a length of 0 always meets.
extern "C" uint32_t prefix_match_bits(const uint8_t *a, uint32_t len, const uint8_t *b) {
    uint32_t n = 0;
    while (n < len && n < 128) {
        const uint8_t bit = uint8_t(0x80 >> (n % 8));
        if ((a[n / 8] & bit) != (b[n / 8] & bit)) break;
        ++n;
    }
    return n;
}

// Builds an error that quotes the packet and sends it to its source. The packet is only read, so
// the caller still has to free it.
extern "C" void icmp6_error(netbuf *pkt, uint8_t type, uint8_t code, uint32_t param) {
    if (pkt == nullptr || !net_icmp6_errors_enabled() || pkt->net == nullptr || pkt->len < kHdr) return;
    const uint8_t *h = hdr(pkt);
    const uint8_t *src = h + 8, *dst = h + 24;
    // Neither kind of source names a single node that could receive the error.
    if (is_unspecified(src) || is_multicast(src)) return;
    if (h[6] == kIcmp6 && pkt->len >= kHdr + 1) {
        const uint8_t t0 = h[kHdr];
        // Errors about errors could go back and forth without end, and an error about neighbour
        // discovery could itself need a neighbour resolved.
        if (t0 <= 4 || (t0 >= 135 && t0 <= 137)) return;
    }
    netif *ifp = pkt->net;
    uint8_t from[16];
    bool grp = false;
    // The error comes from the address the packet was sent to if that is one of ours, otherwise
    // from the link-local address.
    if (is_multicast(dst) || owner_of(dst, ifp, &grp) == nullptr || grp) {
        if (linklocal_of(ifp) == nullptr) return;
        memcpy(from, linklocal_of(ifp), 16);
    } else {
        memcpy(from, dst, 16);
    }
    const uint32_t quoted = pkt->total_len < kErrorCut ? pkt->total_len : kErrorCut;
    netbuf *p = message(ifp, from, src, type, code, 4 + quoted);
    if (p == nullptr) return;
    wr32(p->data + kHdr + 4, param);
    pkt_chain_read_at(pkt, 0, p->data + kHdr + 8, int32_t(quoted));
    // back where the offending datagram came from
    ++g.c.icmp_out_errors;
    icmp6_send(p);
}
