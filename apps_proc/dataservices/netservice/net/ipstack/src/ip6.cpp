// The IPv6 layer: start and interface attach, addresses and source
// selection, route and next hop, send, link send and input.
#include <stdio.h>

#include "ip6_internal.h"
#include "ip6_upper.h"
#include "net_text.h"

namespace ip6i {

// The one state of the layer: started flag, defaults, route table, path MTU table and counters.
// ip6_init replaces it whole and sets started once the tables exist. Until then attach_pending
// does nothing and g.routes is null, so the code that walks the routes tests that pointer first.
// Send, input and the timer pass share this state without locking it here; in this file just
// periodic_cb takes the stack lock itself.
Layer g;

namespace {

constexpr uint32_t kPeriodMs = 1000;
constexpr uint8_t kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Both helpers work byte by byte in network order, so p needs no alignment and the host's byte
// order does not matter.
uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void wr16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

const char *text(const uint8_t *a, char *buf) { return ip6_to_text(a, buf); }

void periodic_cb(void *) {
    // The timer fires independently of whoever is sending or receiving, so the pass holds the
    // stack lock while it works on the shared tables.
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    periodic();
    net_resource_unlock(NET_LOCK_STACK);
}

// The interface identifier of the link address (8-byte form as it is, the
// 6-byte form with 0xFF 0xFE in the middle), with the 0x02 bit set.
bool interface_id(const netif *ifp, uint8_t out[8]) {
    if ((ifp->n_flags & NF_IEEE64) != 0) {
        memcpy(out, ifp->ha, 8);
    } else if ((ifp->n_flags & NF_IEEE48) != 0) {
        const uint8_t *m = ifp->ha;
        // Link address bytes 00 01 02 03 04 05 give the identifier 02 01 02 FF FE 03 04 05 once
        // the bit below is set.
        const uint8_t id[8] = {m[0], m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]};
        memcpy(out, id, 8);
    } else {
        return false;
    }
    // The bit is set, not flipped, so a first byte that already has it stays as it is. PPP
    // identifiers are taken unchanged.
    if (ifp->mib.ifType != NETIF_TYPE_PPP) out[0] |= 0x02;
    return true;
}

// A new address record: addr into the slot (0 link-local, 1 and 2 global)
// with its record, joined to its solicited-node group; tentative unless
// detection is not wanted.
ip6_addr_rec *ip6_addr_create(netif *ifp, unsigned slot, const uint8_t *addr, uint8_t plen, uint16_t flags, bool dad) {
    // The interface must already be attached, since s is used without a test. Whatever the slot
    // and its record held before is overwritten, so the caller chooses a slot that is free or
    // holds this same address.
    IfState *s = st(ifp);
    netif_ip6_addr &a = ifp->ip6.addrs[kSlots[slot]];
    memcpy(a.addr, addr, 16);
    a.prefix_len = plen;
    a.state = 1;
    ip6_addr_rec &r = s->recs[slot];
    memset(&r, 0, sizeof r);
    memcpy(r.addr, addr, 16);
    r.prefix_len = plen;
    // With dad true and the default of 2 transmits the address starts tentative, and slot_usable
    // refuses it until the flag is set. With dad false, or dad_transmits at 0, it is usable at
    // once.
    r.flags = uint16_t(flags | (dad && ifp->ip6.dad_transmits > 0 ? 0 : IP6_ADDR_USABLE));
    r.preferred_until = r.valid_until = IP6_FOREVER;
    r.created = stack_ticks();
    // Backdated by one retransmission interval, so the wait before the first probe has already run
    // out when the next pass looks.
    r.dad_last = stack_ticks() - kRetrans;
    r.ifp = ifp;
    uint8_t sn[16];
    solicited_node(addr, sn);
    join(ifp, sn);
    return &r;
}

bool multicast_capable(const netif *ifp) {
    return (ifp->n_flags & (NF_MCAST | NF_ETHER)) != 0 || ifp->mib.ifType == NETIF_TYPE_ETHER;
}

int ip6_attach(netif *ifp) {
    // Zeroed memory means no groups joined and three records with a null ifp, which the rest of
    // the code reads as "no record".
    auto *s = static_cast<IfState *>(net_zalloc(sizeof(IfState)));
    if (s == nullptr) return NET_ERR_NO_MEMORY;
    s->ifp = ifp;
    // This must come before join and ip6_addr_create, which find the state through st(). It also
    // marks the interface as attached, so attach_pending will not visit it again.
    ifp->ip6.ext = s;
    ifp->ip6.dad_transmits = 2;
    s->hop_limit = g.hop_limit;
    s->retrans = kRetrans;
    s->reachable = nd_reachable_time(30000);
    s->reach_drawn = stack_ticks();
    if (ifp->mib.ifType == NETIF_TYPE_ETHER) {
        ifp->ip6.mtu = uint32_t(ifp->mtu > 0 ? ifp->mtu : 1500);
        s->rs_needed = 1;
        // Backdated like dad_last, so the first router solicitation does not wait out a full
        // interval. Other interface types get neither the solicitation nor an MTU here; their
        // ip6.mtu stays as it was set elsewhere.
        s->rs_last = stack_ticks() - kRsInterval;
    }
    if (multicast_capable(ifp)) {
        join(ifp, kAllNodes);
        if (g.router_mode) {
            const uint8_t routers[2][16] = {{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                                            {0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
            join(ifp, routers[0]);
            join(ifp, routers[1]);
        }
    }
    uint8_t id[8];
    // An interface flagged NF_IP6_FIXED, or one without a known link address format, is still
    // attached but gets no link-local address of its own making. Slot 0 then stays empty until
    // something else fills it.
    if ((ifp->n_flags & NF_IP6_FIXED) == 0 && interface_id(ifp, id)) {
        uint8_t ll[16] = {0xFE, 0x80};
        memcpy(ll + 8, id, 8);
        ip6_addr_create(ifp, 0, ll, 64, IP6_ADDR_FROM_LINK | IP6_ADDR_FROM_PREFIX, true);
    }
    return 0;
}

}  // namespace

// Attaches interfaces lazily: the public entry points call this first, so one that gained NF_IPV6
// after the start is picked up at the next call. Repeating it is harmless because attached
// interfaces have ext set. If the allocation fails, ext stays null and the next call tries again.
void attach_pending() {
    if (!g.started) return;
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        if ((ifp->n_flags & NF_IPV6) != 0 && ifp->ip6.ext == nullptr) ip6_attach(ifp);
}

// Keeps just the last three bytes of the address: one ending in 12 34 56 gives FF02::1:FF12:3456.
// A link-local and a global address built from the same identifier therefore share one group,
// which join stores once.
void solicited_node(const uint8_t *addr, uint8_t out[16]) {
    const uint8_t base[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF};
    memcpy(out, base, 13);
    memcpy(out + 13, addr + 13, 3);
}

bool joined(const netif *ifp, const uint8_t *group) {
    const IfState *s = st(ifp);
    if (s == nullptr) return false;
    for (uint32_t i = 0; i < s->group_count; ++i)
        if (same(s->groups[i], group)) return true;
    return false;
}

// Joining a group twice succeeds without a second entry, and no count of users is kept. A full
// table and an interface that is not attached both give NET_ERR_NO_MEMORY.
int join(netif *ifp, const uint8_t *group) {
    IfState *s = st(ifp);
    if (s == nullptr) return NET_ERR_NO_MEMORY;
    if (joined(ifp, group)) return 0;
    if (s->group_count >= kGroups) return NET_ERR_NO_MEMORY;
    memcpy(s->groups[s->group_count++], group, 16);
    return 0;
}

bool slot_usable(const netif *ifp, unsigned slot) {
    const netif_ip6_addr &a = ifp->ip6.addrs[kSlots[slot]];
    if (a.state == 0) return false;
    const IfState *s = st(ifp);
    // an address the network manager configured has no record of ours and
    // needs no detection
    if (s == nullptr || s->recs[slot].ifp == nullptr || !same(s->recs[slot].addr, a.addr)) return true;
    return (s->recs[slot].flags & IP6_ADDR_USABLE) != 0;
}

// Finds the record of an address that still waits for duplicate detection. The slot must be in use
// as well, so a record left behind by a slot that was cleared elsewhere is not reported. Usable
// and unknown addresses both give null.
ip6_addr_rec *tentative(const netif *ifp, const uint8_t *addr) {
    IfState *s = st(ifp);
    if (s == nullptr) return nullptr;
    for (unsigned i = 0; i < 3; ++i) {
        ip6_addr_rec &r = s->recs[i];
        if (r.ifp != nullptr && (r.flags & IP6_ADDR_USABLE) == 0 && same(r.addr, addr) &&
            ifp->ip6.addrs[kSlots[i]].state != 0)
            return &r;
    }
    return nullptr;
}

void addr_remove(netif *ifp, ip6_addr_rec *rec) {
    IfState *s = st(ifp);
    if (s == nullptr || rec == nullptr) return;
    // rec has to point into this interface's own recs, because the slot number comes from its
    // position there.
    const unsigned slot = unsigned(rec - s->recs);
    if (slot >= 3) return;
    memset(&ifp->ip6.addrs[kSlots[slot]], 0, sizeof(netif_ip6_addr));
    memset(rec, 0, sizeof *rec);
    // the global slots stay packed towards the first
    if (slot == 1 && ifp->ip6.addrs[kSlots[2]].state != 0) {
        // Record and address move together, since slot_usable compares the two. After the call do
        // not rely on earlier pointers: rec may now describe the address that was in slot 2, and a
        // pointer to the slot 2 record sees zeros.
        ifp->ip6.addrs[kSlots[1]] = ifp->ip6.addrs[kSlots[2]];
        s->recs[1] = s->recs[2];
        memset(&ifp->ip6.addrs[kSlots[2]], 0, sizeof(netif_ip6_addr));
        memset(&s->recs[2], 0, sizeof s->recs[2]);
    }
}

int addr_from_prefix(netif *ifp, const uint8_t *prefix, uint32_t valid_until, uint32_t preferred_until) {
    uint8_t id[8];
    if (!interface_id(ifp, id)) return -1;
    uint8_t a[16];
    // The prefix supplies the first 8 bytes and the interface identifier the last 8, so this fits
    // prefixes of 64 bits.
    memcpy(a, prefix, 8);
    memcpy(a + 8, id, 8);
    IfState *s = st(ifp);
    // Both slots are searched for the address before the loop below takes a free one; otherwise a
    // repeated advertisement could store it twice. A known address just gets new lifetimes and
    // does not go through detection again.
    for (unsigned slot = 1; slot < 3; ++slot)
        if (ifp->ip6.addrs[kSlots[slot]].state != 0 && same(ifp->ip6.addrs[kSlots[slot]].addr, a)) {
            s->recs[slot].valid_until = valid_until;
            s->recs[slot].preferred_until = preferred_until;
            return 0;
        }
    for (unsigned slot = 1; slot < 3; ++slot)
        if (ifp->ip6.addrs[kSlots[slot]].state == 0) {
            ip6_addr_rec *r = ip6_addr_create(ifp, slot, a, 64, IP6_ADDR_FROM_PREFIX, true);
            r->valid_until = valid_until;
            r->preferred_until = preferred_until;
            return 0;
        }
    // Both global slots hold other addresses: nothing is displaced, and the caller gets -1, as it
    // does when no identifier can be built.
    return -1;
}

void addrs_of_prefix_remove(netif *ifp, const uint8_t *prefix, uint32_t len) {
    IfState *s = st(ifp);
    if (s == nullptr) return;
    // Visits slot 2, then slot 1. The order matters because addr_remove moves slot 2 into slot 1:
    // going upwards, the moved address would be skipped. Slot 0 is left out on purpose of the
    // bound, as the link-local address carries IP6_ADDR_FROM_PREFIX too.
    for (unsigned slot = 3; slot-- > 1;) {
        ip6_addr_rec &r = s->recs[slot];
        if (r.ifp != nullptr && (r.flags & IP6_ADDR_FROM_PREFIX) != 0 && prefix_match_bits(r.addr, len, prefix) >= len)
            addr_remove(ifp, &r);
    }
}

netif *owner_of(const uint8_t *dst, netif *in, bool *group) {
    *group = false;
    if (is_multicast(dst)) {
        // groups count only on the interface that joined them
        if (in != nullptr && (joined(in, dst) || ip6_mcast_find(dst, in) != nullptr)) {
            *group = true;
            return in;
        }
        return nullptr;
    }
    // Loopback is looked for in the slots of all interfaces, so it has an owner just when some
    // interface was given that address.
    if (is_loopback(dst)) {
        for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
            for (unsigned slot = 0; slot < 3; ++slot)
                if (ifp->ip6.addrs[kSlots[slot]].state != 0 && same(ifp->ip6.addrs[kSlots[slot]].addr, dst))
                    return ifp;
        return nullptr;
    }
    // A link-local address means something on one link only, and another interface may hold the
    // same one, so just the receiving interface is asked.
    if (is_linklocal(dst)) {
        if (in != nullptr && in->ip6.addrs[kSlots[0]].state != 0 && same(in->ip6.addrs[kSlots[0]].addr, dst))
            return in;
        return nullptr;
    }
    // A global address counts as ours whichever interface the datagram came in on. The test is on
    // the slot state and not on IP6_ADDR_USABLE, so tentative addresses have an owner as well.
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        for (unsigned slot = 1; slot < 3; ++slot)
            if (ifp->ip6.addrs[kSlots[slot]].state != 0 && same(ifp->ip6.addrs[kSlots[slot]].addr, dst))
                return ifp;
    return nullptr;
}

netbuf *alloc(uint32_t len) {
    // Leaves room in front of the datagram for the largest link header, at least 14 bytes, plus 2.
    // With link headers of 14 bytes or less that is 16 bytes, so an Ethernet header can be put in
    // front without copying.
    const uint32_t room = uint32_t(if_max_lnh() > 14 ? if_max_lnh() : 14) + 2;
    netbuf *b = pk_alloc(len + room, 1);
    if (b == nullptr) return nullptr;
    b->data = b->buf_start + room;
    b->len = b->total_len = len;
    return b;
}

uint32_t pseudo_sum(const uint8_t *src, const uint8_t *dst, uint32_t len, uint8_t next) {
    // The sum is left unfolded for pk_cksum to continue from. It cannot overflow: 18 words of at
    // most 65535 plus one byte stay below 1.2 million.
    uint32_t s = 0;
    for (int i = 0; i < 16; i += 2) s += uint32_t(src[i] << 8 | src[i + 1]) + uint32_t(dst[i] << 8 | dst[i + 1]);
    s += len >> 16;
    s += len & 0xFFFF;
    s += next;
    return s;
}

void upper_checksum(netbuf *pkt, uint32_t off, uint8_t next) {
    // The checksum sits 16 bytes into a TCP header, 6 into UDP and 2 into ICMPv6. A chained
    // packet, or one whose first buffer ends before the field, is left untouched, and the caller
    // is not told.
    const uint32_t field = next == kTcp ? 16 : next == kUdp ? 6 : 2;
    if (pkt->next != nullptr || off + field + 2 > pkt->len) return;
    uint8_t *h = hdr(pkt);
    // The length comes from total_len and not from the IPv6 header, so bytes behind the datagram
    // would be summed as payload. They must be gone before this is called.
    const uint32_t len = pkt->total_len - off;
    // The field is part of the range summed, so its old value has to be cleared first.
    wr16(h + off + field, 0);
    uint16_t c = uint16_t(~pk_cksum(pkt, pseudo_sum(h + 8, h + 24, len, next), off));
    // In UDP a zero field means "no checksum", so a computed zero is sent as 0xFFFF, which is
    // equal in one's complement.
    if (c == 0 && next == kUdp) c = 0xFFFF;
    wr16(h + off + field, c);
}

namespace {

// The substitute address of an interface in place of slot 1's address as a
// TCP or UDP source.
void substitute_source(netbuf *pkt) {
    netif *ifp = pkt->net;
    if (ifp == nullptr || !ifp->ip6.substitute_set || pkt->next != nullptr || pkt->len < kHdr) return;
    uint8_t *h = hdr(pkt);
    const uint8_t next = h[6];
    if (next != kTcp && next != kUdp) return;
    if (same(h + 8, ifp->ip6.substitute)) return;
    memcpy(h + 8, ifp->ip6.substitute, 16);
    // The source address is part of the pseudo header, so the old checksum no longer fits. Only
    // datagrams with TCP or UDP directly behind the fixed header, in a single buffer, get this
    // far; ip6_rcv does the reverse for replies.
    upper_checksum(pkt, kHdr, next);
}

bool any_usable_source(netif *ifp, const uint8_t *dst, uint8_t out[16]);

// Gives scopes as the numbers multicast addresses carry, so they can be compared: FF02 and FE80
// give 2, FEC0 gives 5. Everything else gives 14, unique local addresses included.
int scope_of(const uint8_t *a) {
    if (is_multicast(a)) return a[1] & 0x0F;
    if (is_linklocal(a) || is_loopback(a)) return 2;
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return 5;
    return 14;
}

// The labels of the default policy table (longest match wins).
int label_of(const uint8_t *a) {
    struct Row {
        uint8_t prefix[16];
        uint8_t len;
        int label;
    };
    static const Row rows[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 0},
        {{}, 0, 1},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96, 4},
        {{0x20, 0x02}, 16, 2},
        {{0x20, 0x01}, 32, 5},
        {{0xFC}, 7, 13},
        {{}, 96, 3},
        {{0xFE, 0xC0}, 10, 11},
        {{0x3F, 0xFE}, 16, 12},
    };
    // best starts below zero so that the row of length 0 can win when nothing longer matches. An
    // address starting 20 02 matches the rows of length 0 and 16 and gets label 2; one starting 20
    // 01 0D B8 fails the 32-bit row and keeps label 1.
    int best = -1, label = 1;
    for (const Row &r : rows)
        if (prefix_match_bits(a, r.len, r.prefix) >= r.len && int(r.len) > best) {
            best = r.len;
            label = r.label;
        }
    return label;
}

netif *interface_for(const uint8_t *dst) {
    uint8_t hop[16];
    // The probe has no data, so ip6_route skips its lookup by source address. What is wanted from
    // it is the interface; the next hop is thrown away. If routing fails, an interface with a
    // router is preferred over one that is merely attached.
    netbuf probe{};
    if (ip6_route(&probe, dst, hop) == 0 && probe.net != nullptr) return probe.net;
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        if (st(ifp) != nullptr && st(ifp)->router != nullptr) return ifp;
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        if (st(ifp) != nullptr) return ifp;
    return nullptr;
}

}  // namespace

}  // namespace ip6i

using namespace ip6i;

namespace ipstack_internal {
void ip6_reset_for_tests() {
    // the heap of the earlier start is gone with its blocks: forget them
    tables_forget();
    reass_forget();
    g = Layer{};
}
}  // namespace ipstack_internal

extern "C" int ip6_init_all(void) { return ip6_init(); }

extern "C" int ip6_init(void) {
    tables_forget();
    reass_forget();
    g = Layer{};
    // Both values must be set before attach_pending below: ip6_attach copies the hop limit into
    // each interface and joins the router groups just in router mode.
    g.router_mode = 1;
    g.hop_limit = 255;
    if (nd_tables_create(8, 8) != 0) return NET_ERR_NO_MEMORY;
    g.routes = static_cast<ip6_route_entry *>(net_zalloc(sizeof(ip6_route_entry) * IP6_ROUTES));
    if (g.routes == nullptr) return NET_ERR_NO_MEMORY;
    ip6_reass_start();
    // Set after the tables exist and before attach_pending, which does nothing without it. An
    // earlier return leaves the layer not started.
    g.started = true;
    attach_pending();
    // the periodic pass: timer pass, detection of our new addresses, router
    // solicitation; every retransmission timer
    g.periodic = port_timer_add(periodic_cb, kPeriodMs, nullptr);
    return g.periodic != nullptr ? 0 : NET_ERR_NO_RESOURCE;
}

extern "C" int ip6_addr_usable(const netif *ifp, unsigned slot) {
    attach_pending();
    return ifp != nullptr && slot < 3 && slot_usable(ifp, slot) ? 1 : 0;
}

extern "C" ip6_addr_rec *ip6_addr_find(const uint8_t addr[16], const netif *ifp) {
    attach_pending();
    // One static record serves all loopback lookups and is written afresh each time, so changes a
    // caller makes to it do not last.
    static ip6_addr_rec loop;
    if (addr == nullptr) return nullptr;
    if (is_loopback(addr)) {
        memset(&loop, 0, sizeof loop);
        loop.addr[15] = 1;
        loop.prefix_len = 128;
        loop.flags = IP6_ADDR_USABLE;
        loop.valid_until = loop.preferred_until = IP6_FOREVER;
        return &loop;
    }
    // A link-local address is looked for in slot 0 of ifp alone, so a null ifp finds nothing. Any
    // other address is looked for in slots 1 and 2 of all interfaces, and ifp plays no part.
    const unsigned first = is_linklocal(addr) ? 0 : 1, last = is_linklocal(addr) ? 1 : 3;
    for (netif *i = if_list(); i != nullptr; i = i->next) {
        if (is_linklocal(addr) && i != ifp) continue;
        IfState *s = st(i);
        for (unsigned slot = first; slot < last; ++slot)
            if (s != nullptr && i->ip6.addrs[kSlots[slot]].state != 0 && same(i->ip6.addrs[kSlots[slot]].addr, addr)) {
                if (s->recs[slot].ifp == nullptr || !same(s->recs[slot].addr, addr)) {
                    // configured from outside: its record starts here
                    ip6_addr_rec &r = s->recs[slot];
                    memset(&r, 0, sizeof r);
                    memcpy(r.addr, addr, 16);
                    r.prefix_len = i->ip6.addrs[kSlots[slot]].prefix_len;
                    r.flags = IP6_ADDR_USABLE | IP6_ADDR_CONFIGURED;
                    r.valid_until = r.preferred_until = IP6_FOREVER;
                    r.ifp = i;
                }
                return &s->recs[slot];
            }
    }
    return nullptr;
}

extern "C" int ip6_addr_set(netif *ifp, const uint8_t addr[16]) {
    attach_pending();
    if (ifp == nullptr || addr == nullptr || st(ifp) == nullptr) return -1;
    unsigned first = 0, last = 1;
    if (!is_linklocal(addr)) {
        if (!is_global_or_ula(addr)) return -1;
        first = 1;
        last = 3;
    }
    // Takes the first slot that is empty or already has the address, with detection off, so it is
    // usable at once. Setting the same address again starts its record afresh with unlimited
    // lifetimes. When both global slots hold other addresses the result is -1.
    for (unsigned slot = first; slot < last; ++slot)
        if (ifp->ip6.addrs[kSlots[slot]].state == 0 || same(ifp->ip6.addrs[kSlots[slot]].addr, addr)) {
            ip6_addr_rec *r = ip6_addr_create(ifp, slot, addr, 64, IP6_ADDR_CONFIGURED, false);
            r->flags |= IP6_ADDR_USABLE;
            return 0;
        }
    return -1;
}

extern "C" int ip6_select_source(const uint8_t dst[16], netif *ifp, uint8_t out[16]) {
    attach_pending();
    if (dst == nullptr || out == nullptr) return -1;
    if (is_loopback(dst)) {
        memcpy(out, dst, 16);
        return 0;
    }
    // Without an interface a link-local destination is ambiguous, so it fails. For other
    // destinations the route decides which interface's addresses compete.
    if (ifp == nullptr) {
        if (is_linklocal(dst)) return -1;
        ifp = interface_for(dst);
        if (ifp == nullptr) return -1;
    }
    return any_usable_source(ifp, dst, out) ? 0 : -1;
}

namespace ip6i {
namespace {
bool deprecated(const netif *ifp, unsigned slot) {
    const IfState *s = st(ifp);
    return s != nullptr && s->recs[slot].ifp != nullptr && same(s->recs[slot].addr, ifp->ip6.addrs[kSlots[slot]].addr) &&
           (s->recs[slot].flags & IP6_ADDR_DEPRECATED) != 0;
}

bool any_usable_source(netif *ifp, const uint8_t *dst, uint8_t out[16]) {
    // The link-local address is the first candidate, and each usable global slot then challenges
    // the current one. The tests run in order: equal to the destination, scope, not deprecated,
    // matching label, longest common prefix. The first difference decides and a full tie keeps the
    // earlier candidate. Link-local destinations and multicast of scope 2 or less never get past
    // slot 0.
    int cand = slot_usable(ifp, 0) ? 0 : -1;
    if (!is_linklocal(dst) && !(is_multicast(dst) && scope_of(dst) <= 2)) {
        const int ds = scope_of(dst), dl = label_of(dst);
        for (unsigned slot = 1; slot < 3; ++slot) {
            if (!slot_usable(ifp, slot)) continue;
            const uint8_t *a = ifp->ip6.addrs[kSlots[slot]].addr;
            if (same(a, dst)) {
                cand = int(slot);
                break;
            }
            if (cand < 0) {
                cand = int(slot);
                continue;
            }
            const uint8_t *b = ifp->ip6.addrs[kSlots[cand]].addr;
            const int as = scope_of(a), bs = scope_of(b);
            // For a destination of scope 5 and a link-local candidate (2), a global slot 1 (14)
            // wins because 2 does not reach. A slot 2 of scope 5 then beats it, being smaller and
            // still reaching.
            if (as != bs) {
                // the smallest scope that still reaches the destination
                if ((as < bs && as >= ds) || (bs < ds && as > bs)) cand = int(slot);
                continue;
            }
            const bool adep = deprecated(ifp, slot), bdep = deprecated(ifp, unsigned(cand));
            if (adep != bdep) {
                if (!adep) cand = int(slot);
                continue;
            }
            const bool al = label_of(a) == dl, bl = label_of(b) == dl;
            if (al != bl) {
                if (al) cand = int(slot);
                continue;
            }
            if (prefix_match_bits(a, 128, dst) > prefix_match_bits(b, 128, dst)) cand = int(slot);
        }
    }
    if (cand < 0) return false;
    memcpy(out, ifp->ip6.addrs[kSlots[cand]].addr, 16);
    return true;
}
}  // namespace
}  // namespace ip6i

// Fills in pkt->net, pkt->pmtu and next_hop, trying the sources from most to least specific. The
// packet stays with the caller, also on failure. next_hop starts as the destination itself and is
// replaced just by a route's gateway or a default router.
extern "C" int ip6_route(netbuf *pkt, const uint8_t dst[16], uint8_t next_hop[16]) {
    attach_pending();
    if (pkt == nullptr || dst == nullptr) return NET_ERR_NO_ROUTE;
    memcpy(next_hop, dst, 16);
    if (is_loopback(dst)) {
        bool grp = false;
        netif *lo = owner_of(dst, nullptr, &grp);
        if (lo == nullptr) return NET_ERR_NO_ROUTE;
        pkt->net = lo;
        pkt->pmtu = lo->ip6.mtu - uint32_t(lo->lnh) - kHdr;
        return 0;
    }
    if (prefix_entry *p = onlink_prefix(dst)) {
        pkt->net = p->ifp;
        pkt->pmtu = p->mtu;
        return 0;
    }
    // the route table: the longest match in use
    const ip6_route_entry *best = nullptr;
    for (uint32_t i = 0; g.routes != nullptr && i < IP6_ROUTES; ++i) {
        const ip6_route_entry &r = g.routes[i];
        if (r.in_use && r.ifp != nullptr && prefix_match_bits(r.prefix, r.len, dst) >= r.len &&
            (best == nullptr || r.len > best->len))
            best = &r;
    }
    if (best != nullptr) {
        pkt->net = best->ifp;
        pkt->pmtu = best->ifp->ip6.mtu;
        // An unspecified gateway marks a directly reachable route, so the destination stays the
        // next hop. Among routes of equal length the earlier entry was kept.
        if (!is_unspecified(best->gateway)) memcpy(next_hop, best->gateway, 16);
        return 0;
    }
    // the interface owning the datagram's source
    if (pkt->data != nullptr && pkt->len >= kHdr) {
        // Comes before the default routers, so a datagram leaves by the interface whose global
        // address it carries even when another interface has a router. Link-local sources do not
        // steer it, as slot 0 is not looked at.
        const uint8_t *src = hdr(pkt) + 8;
        for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
            for (unsigned slot = 1; slot < 3; ++slot)
                if (ifp->ip6.addrs[kSlots[slot]].state != 0 && same(ifp->ip6.addrs[kSlots[slot]].addr, src) &&
                    !is_unspecified(src)) {
                    pkt->net = ifp;
                    pkt->pmtu = ifp->ip6.mtu;
                    return 0;
                }
    }
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        if (nd_entry *r = nd_default_router(ifp)) {
            pkt->net = ifp;
            pkt->pmtu = ifp->ip6.mtu;
            memcpy(next_hop, r->addr, 16);
            return 0;
        }
    // a data interface that is up with a global address carries the rest
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        if (ifp->mib.ifType == NETIF_TYPE_RAWIP && ifp->ip6.admin_status == NETIF_UP && slot_usable(ifp, 1)) {
            pkt->net = ifp;
            pkt->pmtu = ifp->ip6.mtu;
            return 0;
        }
    return NET_ERR_NO_ROUTE;
}

extern "C" int ip6_link_send(netbuf *pkt) {
    // pkt->net must be set and the fixed header must lie in the first buffer; ip6_send sees to
    // both. The packet is given up here: callers must not touch it after the call, whatever the
    // result.
    netif *ifp = pkt->net;
    uint8_t *h = hdr(pkt);
    char s[48], d[48];
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "In ip6_send SRCIP : %s DSTIP : %s \n", text(h + 8, s), text(h + 24, d));
    if (is_multicast(h + 24)) ++g.c.out_mcast;
    substitute_source(pkt);
    const uint32_t type = ifp->mib.ifType;
    if (type == NETIF_TYPE_ETHER || type == NETIF_TYPE_LOOPBACK) return ip6_link_output(pkt);
    if (type == NETIF_TYPE_SPECIAL_NOHDR1 || type == NETIF_TYPE_SPECIAL_NOHDR2 || type == NETIF_TYPE_RAWIP) {
        // A driver without NF_CHAINS is handed a single buffer, so a chain is pulled together
        // first. pkt may be a different buffer afterwards, and h is not used again.
        if ((ifp->n_flags & NF_CHAINS) == 0 && pkt->next != nullptr) {
            pkt = pk_pullup(pkt, 12);
            if (pkt == nullptr) return NET_ERR_NO_BUFFER;
        }
        pkt = pk_headroom(pkt, 12);
        if (pkt == nullptr) return NET_ERR_NO_BUFFER;
        if (ifp->ip6.admin_status == NETIF_DOWN) {
            MSG_LOG(MSG_LVL_HIGH, " Interface V6 Admin status Down dropping the Packet \n");
            ++ifp->ip6.out_discards;
            pk_free(pkt);
            return NET_ERR_NO_ROUTE;
        }
        if (ifp->pkt_send == nullptr) {
            pk_free(pkt);
            return NET_ERR_MALFORMED;
        }
        pkt->type = __builtin_bswap16(NET_TYPE_IP6);
        // Counted before the driver is called, so datagrams the driver refuses are in these counts
        // too.
        ++ifp->mib.ifOutUcastPkts;
        ifp->mib.ifOutOctets += pkt->total_len;
        return ifp->pkt_send(pkt) < 0 ? NET_ERR_SEND : 0;
    }
    pk_free(pkt);
    return NET_ERR_MALFORMED;
}

// Takes over the packet and frees it when it cannot be sent. The flags name the header fields the
// caller left open; with 0, as in rawip6_send_header, the header goes out as given.
extern "C" int ip6_send(netbuf *pkt, uint32_t flags) {
    if (pkt == nullptr) return NET_ERR_NOBODY;
    attach_pending();
    if (pkt->len < kHdr) {
        pkt = pk_pullup(pkt, 16);
        if (pkt == nullptr || pkt->len < kHdr) {
            pk_free(pkt);
            return NET_ERR_MALFORMED;
        }
    }
    uint8_t *h = hdr(pkt);
    pkt->ip6_hdr = h;
    // Writes the whole first word, so a traffic class or flow label set by the caller is cleared.
    if (flags & IP6_SEND_VERSION) h[0] = 0x60, h[1] = h[2] = h[3] = 0;
    if (flags & IP6_SEND_LENGTH) wr16(h + 4, uint16_t(pkt->total_len - kHdr));
    // Multicast gets a hop limit of 1 and so stays on the link; a caller wanting another value
    // leaves the flag off and fills in the byte.
    if (flags & IP6_SEND_HOPS) h[7] = is_multicast(h + 24) ? 1 : g.hop_limit;
    const uint8_t *dst = h + 24;
    uint8_t hop[16];
    if (pkt->net == nullptr) {
        // These destinations do not tell which link is meant, so no route is asked. The code takes
        // the first attached Ethernet interface with NF_IPV6; with none, the datagram is dropped
        // below.
        if (is_linklocal(dst) || is_multicast(dst)) {
            // the first IPv6 interface with a link-local address
            for (netif *ifp = if_list(); ifp != nullptr && pkt->net == nullptr; ifp = ifp->next)
                if (st(ifp) != nullptr && (ifp->n_flags & NF_IPV6) != 0 && ifp->mib.ifType == NETIF_TYPE_ETHER)
                    pkt->net = ifp;
        } else if (ip6_route(pkt, dst, hop) != 0) {
            char d[48];
            MSG_LOG_SPRINTF(MSG_LVL_HIGH, "IPV6: No Route Found Dropping the Packet PKTID and destination %s \n",
                            text(dst, d));
            ++g.c.in_no_routes;
            pk_free(pkt);
            return NET_ERR_NO_ROUTE;
        }
        if (pkt->net == nullptr) {
            MSG_LOG(MSG_LVL_HIGH, "*** ip6_send, no IPv6 IF.\n");
            pk_free(pkt);
            return NET_ERR_MALFORMED;
        }
    }
    netif *ifp = pkt->net;
    ++g.c.out_requests;
    ++ifp->ip6.out_requests;
    prefix_entry *p = is_multicast(dst) ? nullptr : prefix_find(dst, 128, nullptr);
    const bool is_fragment = h[6] == kFragment;
    // The smallest of the interface, learnt path and prefix MTU applies: 1500, 1400 and 1280 give
    // 1280. A prefix with PREFIX_NEEDS_FRAG sends even small datagrams through ip6_fragment, while
    // one that already starts with a fragment header is never split again.
    uint32_t mtu = pmtu_of(dst, ifp->ip6.mtu);
    if (p != nullptr && p->mtu != 0 && p->mtu < mtu) mtu = p->mtu;
    if (!is_fragment && ((p != nullptr && (p->flags & PREFIX_NEEDS_FRAG) != 0) || pkt->total_len > mtu))
        return ip6_fragment(pkt, mtu);
    return ip6_link_send(pkt);
}

extern "C" int rawip6_send_header(netbuf *pkt) { return ip6_send(pkt, 0); }

void ip6i::pmtu_learn(const uint8_t *dst, uint32_t mtu) {
    if (mtu < kMinMtu) mtu = kMinMtu;
    const uint32_t now = stack_ticks();
    PathMtu *slot = nullptr;
    // The loop does not stop at a free entry, because the destination's own entry may come later
    // and must not be duplicated. A free entry, once found, is kept over all used ones.
    for (PathMtu &e : g.pmtu) {
        if (e.mtu != 0 && same(e.dst, dst)) {
            slot = &e;
            break;
        }
        // else the free one, else the oldest
        if (slot == nullptr || (slot->mtu != 0 && (e.mtu == 0 || int32_t(e.learnt - slot->learnt) < 0))) slot = &e;
    }
    // With 1400 stored, 1300 is taken at once, but 1450 is ignored until the entry is kPathMtuLife
    // old. Repeating 1400 does not renew learnt either, so the entry still ages. The signed
    // difference keeps the comparison right when the tick counter wraps.
    if (slot->mtu != 0 && same(slot->dst, dst) && slot->mtu <= mtu &&
        int32_t(now - slot->learnt) < int32_t(kPathMtuLife))
        return;   // no news: a path only shrinks until its entry ages
    memcpy(slot->dst, dst, 16);
    slot->mtu = mtu;
    slot->learnt = now;
}

uint32_t ip6i::pmtu_of(const uint8_t *dst, uint32_t link_mtu) {
    for (PathMtu &e : g.pmtu) {
        if (e.mtu == 0 || !same(e.dst, dst)) continue;
        // Entries expire when they are looked up: mtu 0 marks the entry free, and the link's own
        // MTU applies again.
        if (int32_t(stack_ticks() - e.learnt) >= int32_t(kPathMtuLife)) {
            e.mtu = 0;
            break;
        }
        return e.mtu < link_mtu ? e.mtu : link_mtu;
    }
    return link_mtu;
}

// ip6_raw_claims and rawip6_input belong to the raw sockets (raw.cpp).

extern "C" void ip6_counters_get(ip6_counters *out) {
    if (out != nullptr) *out = g.c;
}

namespace ip6i {
namespace {

void drop(netbuf *pkt, netif *ifp) {
    ++g.c.in_discards;
    if (ifp != nullptr) ++ifp->ip6.in_discards;
    pk_free(pkt);
}

// The first buffer holds n bytes (pulled together when they are spread).
bool need(netbuf *&pkt, uint32_t n) {
    // pkt is passed by reference because pulling up may replace the buffer, and a failed pull-up
    // can leave it null. Pointers taken before the call are then stale, which is why walk calls
    // hdr(pkt) anew after it.
    if (pkt->len >= n) return true;
    if (pkt->total_len < n) return false;
    pkt = pk_pullup(pkt, 16);
    return pkt != nullptr && pkt->len >= n;
}

int ip6_rcv(netbuf *pkt, int depth);

// The headers after the fixed one, then the upper layer.
int walk(netbuf *pkt, netif *ifp, bool mcast, int depth) {
    // Throughout the loop off is the start of the current header, next its type and prev_field the
    // byte that named that type. Each way out hands the packet on or frees it, so the caller has
    // nothing left to release.
    uint32_t off = kHdr;
    uint8_t next = hdr(pkt)[6];
    uint32_t prev_field = 6;   // where the next-header value of the current header sits
    for (;;) {
        switch (next) {
        case kHopByHop:
        case kDestOpts: {
            // Hop-by-hop options are allowed only directly behind the fixed header. The error goes
            // out before drop, because it is built from the packet that drop frees.
            if (next == kHopByHop && off != kHdr) {
                icmp6_error(pkt, 4, 1, prev_field);
                drop(pkt, ifp);
                return NET_ERR_BAD_HEADER;
            }
            if (!need(pkt, off + 2)) return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 2 means
            // 24. Two bytes are secured first to read it, then the whole header.
            const uint32_t len = (uint32_t(hdr(pkt)[off + 1]) + 1) * 8;
            if (!need(pkt, off + len)) return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            uint32_t result = 0;
            if (ip6_options_input(pkt, ifp, mcast, off, &result) != 0) return drop(pkt, ifp), 0;
            prev_field = off;
            next = hdr(pkt)[off];
            off += len;
            break;
        }
        case kRouting: {
            if (!need(pkt, off + 8)) return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            const uint32_t len = (uint32_t(hdr(pkt)[off + 1]) + 1) * 8;
            if (!need(pkt, off + len)) return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            if (ip6_routing_input(pkt, off) < 0) {
                icmp6_error(pkt, 4, 0, off + 2);
                drop(pkt, ifp);
                return NET_ERR_BAD_HEADER;
            }
            prev_field = off;
            next = hdr(pkt)[off];
            off += len;
            break;
        }
        case kFragment: {
            if (!need(pkt, off + 8)) return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            const uint8_t *f = hdr(pkt) + off;
            // The offset field counts 8-byte units in its upper 13 bits, so masking the low three
            // gives bytes directly: 0x05A9 is offset 1448 with more fragments to follow.
            const uint32_t foff = uint32_t(rd16(f + 2) & 0xFFF8);
            const bool more = (f[3] & 1) != 0;
            const uint32_t data = pkt->total_len - off - 8;
            if (foff + data > 65535) {
                icmp6_error(pkt, 4, 0, off + 2);
                return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            }
            // Offsets can only express multiples of 8, so a fragment with more behind it must have
            // such a length, and an empty one would add nothing. The error points at byte 4, the
            // payload length.
            if (more && (data % 8 != 0 || data == 0)) {
                icmp6_error(pkt, 4, 0, 4);
                return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            }
            if (foff == 0 && !more) {
                // an atomic fragment: the header goes, the datagram stays
                const uint8_t inner = f[0];
                // Slides the headers in front up over the fragment header, so f is no longer valid
                // and inner had to be read before. With off at 40, bytes 0 to 39 move to 8 to 47
                // and data advances by 8; the header that was at 48 is at 40 again, so off and
                // prev_field still hold.
                memmove(hdr(pkt) + 8, hdr(pkt), off);
                pkt->data += 8;
                pkt->len -= 8;
                pkt->total_len -= 8;
                pkt->ip6_hdr = pkt->data;
                hdr(pkt)[prev_field] = inner;
                wr16(hdr(pkt) + 4, uint16_t(pkt->total_len - kHdr));
                next = inner;
                break;
            }
            // A null packet or a nonzero result means there is no whole datagram to go on with,
            // and the fragment now belongs to the reassembly code.
            const int rc = ip6_reassemble(&pkt, mcast, off);
            if (rc != 0 || pkt == nullptr) return rc;
            // the whole datagram, its fragment header gone
            if (pkt->next != nullptr && pkt->total_len <= pk_largest_free_size()) {
                // Flattened only when the pool has a block large enough; otherwise the datagram
                // stays a chain and need() pulls up what each header requires.
                netbuf *flat = pk_pullup(pkt, 16);
                if (flat == nullptr) return NET_ERR_NO_BUFFER;
                pkt = flat;
            }
            pkt->ip6_hdr = pkt->data;
            if (!need(pkt, off)) return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            next = hdr(pkt)[prev_field];
            break;
        }
        case kTcp:
            ++g.c.in_delivers;
            return tcp6_input(pkt, off);
        case kUdp:
            ++g.c.in_delivers;
            return udp6_input(pkt, off);
        case kIp6: {
            // The outermost datagram has depth 0, so two nested levels are accepted and a third is
            // dropped. This bounds the recursion through ip6_rcv, where the inner datagram passes
            // all the checks again.
            if (depth >= 2 || pkt->total_len < off + kHdr) return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            netbuf *inner = pkt_chain_trim_head(pkt, int32_t(off), nullptr);
            if (inner == nullptr) return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            inner->ip6_hdr = inner->data;
            return ip6_rcv(inner, depth + 1);
        }
        case kIcmp6:
            ++g.c.in_delivers;
            if (!need(pkt, off + 4)) return drop(pkt, ifp), NET_ERR_BAD_HEADER;
            return icmp6_input(pkt, off);
        case kNone:
            pk_free(pkt);
            return 0;
        default:
            // raw sockets of that protocol (or of any) take what the stack does not
            if (ip6_raw_deliver(pkt, next) == 0) return 0;
            ++g.c.in_unknown_protos;
            ++ifp->mib.ifInUnknownProtos;
            pk_free(pkt);
            return 0;
        }
        if (off > pkt->total_len) return drop(pkt, ifp), NET_ERR_BAD_HEADER;
    }
}

int ip6_rcv(netbuf *pkt, int depth) {
    netif *ifp = pkt->net;
    if (ifp == nullptr || ifp->ip6.admin_status == 0 || st(ifp) == nullptr) {
        drop(pkt, ifp);
        return 0;
    }
    // Short chains are flattened once here, which saves later pull-ups. Longer ones stay chained
    // and depend on need().
    if (pkt->next != nullptr && pkt->total_len <= 2000) {
        pkt = pk_pullup(pkt, 16);
        if (pkt == nullptr) return NET_ERR_NO_BUFFER;
    }
    pkt->ip6_hdr = pkt->data;
    ++g.c.in_receives;
    ++ifp->ip6.in_receives;
    if (!need(pkt, kHdr)) {
        ++g.c.in_truncated;
        drop(pkt, ifp);
        return NET_ERR_BAD_HEADER;
    }
    uint8_t *h = hdr(pkt);
    if ((h[0] >> 4) != 6) {
        ++g.c.in_hdr_errors;
        drop(pkt, ifp);
        return NET_ERR_BAD_HEADER;
    }
    char s[48], d[48];
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "In ip6_rcv SRCIP : %s DSTIP : %s \n", text(h + 8, s), text(h + 24, d));
    // The reverse of substitute_source. It has to happen before owner_of, which knows the
    // addresses in the slots but not the substitute.
    if (ifp->ip6.substitute_set && same(h + 24, ifp->ip6.substitute) &&
        ifp->ip6.addrs[NETIF_IP6_GLOBAL].state != 0) {
        memcpy(h + 24, ifp->ip6.addrs[NETIF_IP6_GLOBAL].addr, 16);
        if ((h[6] == kTcp || h[6] == kUdp) && pkt->next == nullptr && pkt->total_len == kHdr + rd16(h + 4))
            upper_checksum(pkt, kHdr, h[6]);
    }
    pkt->pmtu = ifp->ip6.mtu;
    if (is_multicast(h + 24)) ++g.c.in_mcast;
    const uint32_t plen = rd16(h + 4);
    if (pkt->total_len < kHdr + plen) {
        ++g.c.in_truncated;
        icmp6_error(pkt, 4, 0, 4);
        drop(pkt, ifp);
        return NET_ERR_BAD_HEADER;
    }
    // Cuts off link padding: 46 bytes received with a payload length of 4 lose 2. walk and
    // upper_checksum take their lengths from total_len, so it must be exact from here on.
    if (pkt->total_len > kHdr + plen) pkt_chain_trim_tail(pkt, int32_t(pkt->total_len - kHdr - plen), nullptr);
    bool group = false;
    netif *own = owner_of(h + 24, ifp, &group);
    // own is used just for this test. A datagram for an address that is not ours is dropped, not
    // forwarded.
    if (own == nullptr) {
        MSG_LOG(MSG_LVL_HIGH, "ip6_rcv: in_ifp is NULL");
        ++g.c.in_addr_errors;
        drop(pkt, ifp);
        return NET_ERR_NO_ROUTE;
    }
    // Done before walk, which gives the packet away and with it the source address.
    nd_confirm(h + 8, ifp);
    return walk(pkt, ifp, is_multicast(h + 24), depth);
}

}  // namespace
}  // namespace ip6i

extern "C" int ip6_input(netbuf *pkt) {
    if (pkt == nullptr) return NET_ERR_NOBODY;
    attach_pending();
    const int rc = ip6_rcv(pkt, 0);
    // The neighbour work asked for during input runs here, once the datagram is finished with. The
    // flag is cleared first, so a request raised inside nd_timer is kept for the next input.
    if (g.nd_flag) {
        g.nd_flag = false;
        nd_timer();
    }
    return rc;
}

extern "C" ip6_route_entry *ip6_route_add(const uint8_t prefix[16], uint32_t len, const uint8_t gateway[16],
                                          const uint32_t metrics[4], netif *ifp) {
    if (g.routes == nullptr || prefix == nullptr || len > 128 || ifp == nullptr) return nullptr;
    ip6_route_entry *free_entry = nullptr;
    for (uint32_t i = 0; i < IP6_ROUTES; ++i) {
        ip6_route_entry &r = g.routes[i];
        // A route to the same prefix and length is returned as it is, whatever its interface: the
        // new gateway, metrics and ifp are not stored. The whole table is searched for one before
        // a free entry is used. Null means bad arguments or a full table.
        if (r.in_use && r.len == len && prefix_match_bits(r.prefix, len, prefix) >= len) return &r;
        if (!r.in_use && free_entry == nullptr) free_entry = &r;
    }
    if (free_entry == nullptr) return nullptr;
    memset(free_entry, 0, sizeof *free_entry);
    free_entry->in_use = 1;
    free_entry->ifp = ifp;
    memcpy(free_entry->prefix, prefix, 16);
    free_entry->len = uint8_t(len);
    if (gateway != nullptr) memcpy(free_entry->gateway, gateway, 16);
    if (metrics != nullptr) memcpy(free_entry->metrics, metrics, sizeof free_entry->metrics);
    return free_entry;
}

extern "C" int ip6_route_delete(const uint8_t prefix[16], uint32_t len, const netif *ifp) {
    int n = 0;
    // A null ifp matches routes on any interface, and the result is the number removed. A host
    // route ends the search at once, since ip6_route_add keeps a prefix and length unique. Entry
    // pointers obtained earlier then point at a zeroed entry.
    for (uint32_t i = 0; g.routes != nullptr && prefix != nullptr && i < IP6_ROUTES; ++i) {
        ip6_route_entry &r = g.routes[i];
        if (!r.in_use || r.len != len || (ifp != nullptr && r.ifp != ifp) || prefix_match_bits(r.prefix, len, prefix) < len)
            continue;
        memset(&r, 0, sizeof r);
        ++n;
        if (len == 128) break;
    }
    return n;
}

extern "C" uint32_t ip6_addr_list(ip6_addr_list_rec *out, uint32_t max) {
    attach_pending();
    uint32_t n = 0;
    for (netif *ifp = if_list(); ifp != nullptr && out != nullptr && n < max; ifp = ifp->next) {
        // An interface without a usable link-local address is left out of the list, even if it has
        // global ones.
        if ((ifp->n_flags & NF_IPV6) == 0 || !slot_usable(ifp, 0)) continue;
        ip6_addr_list_rec &r = out[n++];
        memset(&r, 0, sizeof r);
        r.valid = 1;
        // The count includes the link-local address, so the first global goes to global[0] and
        // makes it 2, the second to global[1] and makes it 3. If slot 1 is not usable, slot 2
        // fills global[0], leaving no gap.
        r.count = 1;
        memcpy(r.linklocal, ifp->ip6.addrs[kSlots[0]].addr, 16);
        for (unsigned slot = 1; slot < 3; ++slot)
            if (slot_usable(ifp, slot)) memcpy(r.global[r.count++ - 1], ifp->ip6.addrs[kSlots[slot]].addr, 16);
    }
    return n;
}
