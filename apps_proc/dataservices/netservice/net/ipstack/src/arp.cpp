// ARP on the Ethernet links (the tethered host's "ecm5") and the Ethernet
// framing of IPv4 packets.
#include <string.h>

#include "ip4_internal.h"

using namespace ip4_internal;

namespace {

// Resolves IPv4 next hops to Ethernet addresses through a fixed table and puts the link header on
// outgoing IPv4 packets. arp_send looks up or makes the entry: a resolved one sends at once
// through et_send, a new one queues the packet and broadcasts a request. arp_rcv answers requests
// for the interface's address and learns senders, which flushes the packets waiting for them.
// arp_age has to be called repeatedly, because it repeats unanswered requests and expires entries.
// All of them share the table and the g_last shortcut, and only arp_age and arp_busy take the
// stack lock themselves.
constexpr uint32_t kSecond = STACK_TICKS_PER_SEC;
constexpr uint32_t kLifetime = 60 * kSecond;
constexpr uint32_t kNoRequest = 0xFFFFFFFFu;
constexpr uint32_t kMaxRequests = 3;
constexpr uint32_t kFrame = 42;
constexpr uint8_t kAllOnes[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

arp_entry g_arp[ARP_ENTRIES];
// The entry of the latest table lookup that led to a send, trusted until g_last_until so that a
// run of packets to one hop skips the search. free_entry must clear it, or it would point at a
// reused slot.
arp_entry *g_last;
uint32_t g_last_until;
arp_stats g_stats;

uint32_t g32(const uint8_t *p) { return rd32n(p); }

void release_pending(arp_entry *e) {
    netbuf *p = e->pending;
    e->pending = nullptr;
    while (p != nullptr) {
        netbuf *next = p->qlink;
        p->qlink = nullptr;
        pk_free(p);
        p = next;
    }
}

// Zeroing the entry sets addr to 0, which is what marks a slot as free. The queue has to be
// released first, since the memset wipes its only pointer.
void free_entry(arp_entry *e) {
    release_pending(e);
    if (g_last == e) g_last = nullptr;
    memset(e, 0, sizeof *e);
}

void append_pending(arp_entry *e, netbuf *pkt) {
    pkt->qlink = nullptr;
    netbuf **pp = &e->pending;
    while (*pp != nullptr) pp = &(*pp)->qlink;
    *pp = pkt;
}

// The frame goes to the driver: its packet send, or its raw send (and the
// buffer back here).
int hand_to_link(netif *ifp, netbuf *frame) {
    ifp->mib.ifOutOctets += frame->total_len;
    if (frame->len >= 6 && memcmp(frame->data, kAllOnes, 6) == 0)
        ++ifp->mib.ifOutNUcastPkts;
    else
        ++ifp->mib.ifOutUcastPkts;
    // pkt_send takes over the buffer, so it must not be touched afterwards. raw_send only borrows
    // the bytes, so that path frees the frame here whatever the result.
    if (ifp->pkt_send != nullptr) return ifp->pkt_send(frame) < 0 ? NET_ERR_SEND : 0;
    int rc = 0;
    if (ifp->raw_send != nullptr) rc = ifp->raw_send(ifp, frame->data, frame->len);
    pk_free(frame);
    return rc < 0 ? NET_ERR_SEND : 0;
}

// A 42-byte ARP frame: op 1 (request, to everyone) or 2 (reply).
int send_arp(netif *ifp, uint16_t op, const uint8_t *dst_ha, uint32_t spa, const uint8_t *tha, uint32_t tpa) {
    netbuf *f = pk_alloc(kFrame + 2, 1);
    if (f == nullptr) return NET_ERR_NO_BUFFER;
    // Two spare bytes in front put the ARP body, which follows the 14-byte Ethernet header, 16
    // bytes from buf_start. The 42 bytes are that header plus 28 of ARP.
    f->data = f->buf_start + 2;
    f->len = f->total_len = kFrame;
    f->net = ifp;
    uint8_t *p = f->data;
    memcpy(p, dst_ha, 6);
    memcpy(p + 6, ifp->ha, 6);
    wr16(p + 12, NET_TYPE_ARP);
    wr16(p + 14, 1);
    wr16(p + 16, NET_TYPE_IP4);
    p[18] = 6;
    p[19] = 4;
    wr16(p + 20, op);
    memcpy(p + 22, ifp->ha, 6);
    wr32n(p + 28, spa);
    memcpy(p + 32, tha, 6);
    wr32n(p + 38, tpa);
    return hand_to_link(ifp, f);
}

// Sends one request for e and arms the retry a second later. arp_send passes the first packet to
// queue, arp_age passes null for a repeat. The packet is consumed on every path, either queued or
// freed.
int request(arp_entry *e, netbuf *pkt) {
    netif *ifp = e->ifp;
    if (pkt != nullptr && e->addr == ifp->n_ipaddr && !is_loopback_net(e->addr)) {
        pk_free(pkt);
        return NET_ERR_NO_ROUTE;
    }
    // With fewer than two free buffers the waiting packets are given up as well, which returns
    // memory to the pool.
    if (pk_free_count() < 2) {
        pk_free(pkt);
        release_pending(e);
        return NET_ERR_NO_RESOURCE;
    }
    if (pkt != nullptr) append_pending(e, pkt);
    static const uint8_t zero[6] = {};
    (void)send_arp(ifp, 1, kAllOnes, ifp->n_ipaddr, zero, e->addr);
    ++g_stats.requests_out;
    ++e->requests;
    e->next_request = stack_ticks() + kSecond;
    osport_task_wake(ip_event_arpnat());
    return NET_QUEUED;
}

arp_entry *find(uint32_t addr, const netif *ifp) {
    for (arp_entry &e : g_arp)
        if (e.addr == addr && e.addr != 0 && e.ifp == ifp) return &e;
    return nullptr;
}

// The entry for addr, or a free one, or the one longest unused (its queue
// released); *made tells which.
arp_entry *find_or_make(uint32_t addr, netif *ifp, bool *made) {
    *made = false;
    if (arp_entry *e = find(addr, ifp)) return e;
    arp_entry *pick = nullptr;
    for (arp_entry &e : g_arp)
        if (e.addr == 0) {
            pick = &e;
            break;
        }
    if (pick == nullptr) {
        pick = &g_arp[0];
        // The signed difference keeps the order right when the tick counter wraps: 0xFFFFFFF0
        // against 0x10 gives -32, so the first counts as older.
        for (arp_entry &e : g_arp)
            if (int32_t(e.fresh_until - pick->fresh_until) < 0) pick = &e;
    }
    free_entry(pick);
    const uint32_t now = stack_ticks();
    pick->addr = addr;
    pick->ifp = ifp;
    pick->expiry = now + kLifetime;
    pick->fresh_until = now + kSecond;
    pick->next_request = kNoRequest;
    *made = true;
    return pick;
}

bool broadcast_hop(const netif *ifp, uint32_t nh) {
    return nh == kBroadcast || last_octet(nh) == 255 || nh == ifp->subnet_bc || is_multicast(nh);
}

// Stores the address and sends what was waiting. The entry is marked resolved and its retry
// cancelled before the queue is flushed.
void learn(arp_entry *e, const uint8_t *ha) {
    memcpy(e->ha, ha, 6);
    e->fresh_until = stack_ticks() + kSecond;
    e->next_request = kNoRequest;
    e->resolved = 1;
    netbuf *p = e->pending;
    e->pending = nullptr;
    while (p != nullptr) {
        // The link is read before the send, because et_send gives the packet away.
        netbuf *next = p->qlink;
        p->qlink = nullptr;
        (void)et_send(p, e);
        p = next;
    }
}

}  // namespace

namespace ip4_internal {
// Wipes the table without freeing queued packets; arp_release_all is the variant that returns them
// to the pool.
void arp_forget() {
    memset(g_arp, 0, sizeof g_arp);
    g_last = nullptr;
    g_stats = arp_stats{};
}
void arp_release_all() {
    for (arp_entry &e : g_arp) free_entry(&e);
    g_last = nullptr;
}
}  // namespace ip4_internal

extern "C" const arp_entry *arp_table(void) { return g_arp; }
extern "C" void arp_stats_get(arp_stats *out) {
    if (out != nullptr) *out = g_stats;
}

extern "C" int arp_register(void) { return if_register_link_type(NET_TYPE_ARP); }

extern "C" int et_send(netbuf *pkt, arp_entry *e) {
    e->fresh_until = stack_ticks() + kSecond;
    // The header is written in front of the data, so 14 bytes of headroom must exist. arp_send
    // secures 16 before a packet is sent or queued.
    if (uint32_t(pkt->data - pkt->buf_start) < 14) net_panic("et_send: prepend");
    pkt->data -= 14;
    pkt->len += 14;
    pkt->total_len += 14;
    memcpy(pkt->data, e->ha, 6);
    memcpy(pkt->data + 6, e->ifp->ha, 6);
    wr16(pkt->data + 12, NET_TYPE_IP4);
    pkt->net = e->ifp;
    return hand_to_link(e->ifp, pkt);
}

extern "C" int arp_send(netbuf *pkt, uint32_t next_hop) {
    if (pkt == nullptr) return NET_ERR_NOBODY;
    netif *ifp = pkt->net;
    pkt = pk_headroom(pkt, 16);
    if (pkt == nullptr) {
        if (ifp != nullptr) ++ifp->mib.ifOutDiscards;
        return NET_ERR_NO_RESOURCE;
    }
    if (next_hop == 0 || ifp == nullptr) {
        pk_free(pkt);
        return NET_ERR_NO_RESOURCE;
    }
    const uint32_t now = stack_ticks();
    // The shortcut lapses after a second even under steady traffic, as et_send renews only the
    // entry's fresh_until and not g_last_until.
    if (g_last != nullptr && stack_ticks_due(g_last_until, now)) g_last = nullptr;
    if (g_last != nullptr && g_last->addr == next_hop && g_last->ifp == ifp && g_last->resolved)
        return et_send(pkt, g_last);
    bool made = false;
    arp_entry *e;
    // Broadcast and multicast hops need no request: the entry is filled with the all-ones address
    // and made is cleared, so the packet falls through to the direct send.
    if (broadcast_hop(ifp, next_hop)) {
        e = find_or_make(next_hop, ifp, &made);
        memcpy(e->ha, kAllOnes, 6);
        e->next_request = kNoRequest;
        e->flags |= 0x1;
        e->resolved = 1;
        made = false;
    } else if (next_hop == __builtin_bswap32(0x7F000001u)) {
        e = find_or_make(next_hop, ifp, &made);
        memcpy(e->ha, ifp->ha, 6);
        e->next_request = kNoRequest;
        e->flags |= 0x1;
        e->resolved = 1;
        made = false;
    } else {
        e = find_or_make(next_hop, ifp, &made);
    }
    if (made) return request(e, pkt);
    // A request is already under way, so the packet joins the queue and no second request goes
    // out; arp_age does the repeating.
    if (e->pending != nullptr || !e->resolved) {
        // When buffers are scarce the older waiting packets are dropped and only the newest is
        // kept.
        if (pk_free_count() > 2) {
            append_pending(e, pkt);
        } else {
            release_pending(e);
            append_pending(e, pkt);
        }
        return NET_QUEUED;
    }
    g_last = e;
    g_last_until = now + kSecond;
    return et_send(pkt, e);
}

extern "C" int arp_rcv(netbuf *pkt) {
    if (pkt == nullptr) return NET_ERR_NOBODY;
    netif *ifp = pkt->net;
    const uint8_t *a = pkt->data;
    // The data starts at the ARP body, not the Ethernet header: hardware type at 0, protocol at 2,
    // operation at 6, sender at 8 and 14, target address at 24.
    if (ifp == nullptr || pkt->len < 28 || rd16(a) != 1 || rd16(a + 2) != NET_TYPE_IP4 || a[4] != 6 || a[5] != 4 ||
        (rd16(a + 6) != 1 && rd16(a + 6) != 2)) {
        ++g_stats.malformed;
        pk_free(pkt);
        return NET_ERR_MALFORMED;
    }
    const uint16_t op = rd16(a + 6);
    const uint32_t spa = g32(a + 14), tpa = g32(a + 24);
    uint8_t sha[6];
    memcpy(sha, a + 8, 6);
    if (op == 1)
        ++g_stats.requests_in;
    else
        ++g_stats.replies_in;
    // An interface without an address must not match a target of 0.
    const bool for_us = ifp->n_ipaddr != 0 && tpa == ifp->n_ipaddr;
    bool conflict = false;
    if (for_us) {
        // Another station claims our address. A request is still answered, but the sender is not
        // learnt.
        conflict = spa == ifp->n_ipaddr;
        if (op == 1) {
            (void)send_arp(ifp, 2, sha, tpa, sha, spa);
            ++g_stats.replies_out;
            if (conflict) ++g_stats.conflicts_request;
        } else if (conflict) {
            ++g_stats.conflicts_reply;
        }
    }
    // never an entry for our own address, an unset sender or a sender that
    // claims a broadcast address
    const bool usable = spa != 0 && spa != ifp->n_ipaddr && !broadcast_hop(ifp, spa) &&
                        (sha[0] & 0x01) == 0;
    if (usable && !conflict) {
        arp_entry *e = find(spa, ifp);
        bool made = false;
        // An existing entry is refreshed by any usable ARP packet, but a new one is made only when
        // the packet was aimed at us, so chatter between other hosts does not fill the table.
        if (e == nullptr && for_us) e = find_or_make(spa, ifp, &made);
        if (e != nullptr) learn(e, sha);
    }
    pk_free(pkt);
    return 0;
}

extern "C" int arp_input(netbuf *pkt) { return arp_rcv(pkt); }

// Removes addr on every interface and, when ifp is given, all entries of that interface too.
// arp_delete_if passes 0 as addr, which matches no used slot.
extern "C" int arp_delete(uint32_t addr, netif *ifp) {
    int n = 0;
    for (arp_entry &e : g_arp)
        if (e.addr != 0 && (e.addr == addr || (ifp != nullptr && e.ifp == ifp))) {
            free_entry(&e);
            ++n;
        }
    return n;
}

extern "C" void arp_delete_if(netif *ifp) {
    if (ifp != nullptr) (void)arp_delete(0, ifp);
}

extern "C" int arp_busy(void) {
    for (const arp_entry &e : g_arp)
        if (e.addr != 0) return -1;
    if (net_resource_lock(NET_LOCK_STACK, NET_TRY_ONCE) != 0) return -1;
    net_resource_unlock(NET_LOCK_STACK);
    return 0;
}

// Returns 1 while entries remain or the lock was busy, meaning another call is needed, and 0 once
// the table is empty.
extern "C" int arp_age(void) {
    if (net_resource_lock(NET_LOCK_STACK, NET_TRY_ONCE) != 0) return 1;
    const uint32_t now = stack_ticks();
    bool any = false;
    for (arp_entry &e : g_arp) {
        if (e.addr == 0) continue;
        if (stack_ticks_due(e.expiry, now)) {
            release_pending(&e);
            // Past its lifetime an entry still survives while in use. One made at 0 s and last
            // sent to at 59.5 s is fresh until 60.5 s, so it goes at the first pass from then on.
            if (stack_ticks_due(e.fresh_until, now)) {
                free_entry(&e);
                continue;
            }
        }
        if (e.next_request != kNoRequest && stack_ticks_due(e.next_request, now)) {
            // The first request counts too: sent at 0 s, repeated at about 1 s and 2 s, and at
            // about 3 s the unanswered entry is freed with its queue.
            if (e.requests < kMaxRequests) {
                (void)request(&e, nullptr);
            } else if (e.pending != nullptr || !e.resolved) {
                free_entry(&e);
                continue;
            }
        }
        any = true;
    }
    net_resource_unlock(NET_LOCK_STACK);
    return any ? 1 : 0;
}
