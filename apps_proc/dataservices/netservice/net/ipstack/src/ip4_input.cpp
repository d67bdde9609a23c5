// IPv4 input: header checks, the forwarding decision, delivery by protocol,
// raw IP endpoints and group membership.
#include <string.h>

#include "ip4_internal.h"
#include "mbuf.h"
#include "nat.h"
#include "net_text.h"
#include "ping.h"
#include "tcp.h"

using namespace ip4_internal;

namespace {

// Checks each received IPv4 datagram, passes it through NAT and then either forwards it or
// delivers it here. ip4_input() leads to ip4_route_or_deliver(), which sends fragments meant for
// this host to reassembly and whole datagrams to ip4_deliver(), where the protocol picks ICMP,
// TCP, UDP or the raw endpoints. A packet has one owner at a time: each step frees it, hands it
// on, or says by its return value that the caller still has it. Raw endpoints and multicast groups
// are kept in linked lists, and raw handlers run with the stack's lock released.
ip_mib g_mib;
// Identification of the latest datagram that passed the header checks, taken before NAT sees it.
uint16_t g_last_rx_id;
raw_endpoint *g_raw;
// Deliveries under way: their handlers run without the stack's lock, so an
// endpoint closed meanwhile stays in the list (skipped) until they end.
uint32_t g_raw_delivering;

uint8_t version_ihl(const netbuf *pkt) { return pkt->data[0]; }
uint32_t src_of(const netbuf *pkt) { return rd32n(pkt->data + 12); }
uint32_t dst_of(const netbuf *pkt) { return rd32n(pkt->data + 16); }

void drop(netbuf *pkt, uint32_t *counter) {
    if (counter != nullptr) ++*counter;
    pk_free(pkt);
}

// Delivered here, not forwarded: our address, a broadcast, or an interface
// that has no address yet.
bool for_us(const netif *ifp, uint32_t dst) {
    // An address ending in 255 counts as a broadcast whatever the interface's mask. A packet
    // without an interface is taken as ours too, so forward() can rely on pkt->net being set.
    return ifp == nullptr || dst == ifp->n_ipaddr || dst == kBroadcast || if_broadcast(ifp, dst) ||
           last_octet(dst) == 255 || ifp->n_ipaddr == 0;
}

// forward()'s answer for a datagram that turns out to be ours
constexpr int kLocal = 100;

// Consumes the packet unless it returns kLocal, in which case the header is unchanged and the
// caller goes on to deliver it.
int forward(netbuf *pkt) {
    uint8_t *ip = pkt->data;
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4;
    netif *in = pkt->net;
    const uint32_t dst = dst_of(pkt);
    if (g_mib.ipForwarding != 1) {
        drop(pkt, &g_mib.ipOutDiscards);
        return NET_ERR_NO_ROUTE;
    }
    ++g_mib.ipForwDatagrams;
    // A TTL of 1 would reach 0 on the way out. The notice is sent while pkt->net is still the
    // incoming interface, whose address it carries, and before the free, because it quotes the
    // packet.
    if (ip[8] < 2) {
        ++g_mib.ipOutDiscards;
        icmp_time_exceeded(pkt, 0);
        pk_free(pkt);
        return NET_ERR_NO_ROUTE;
    }
    uint32_t nh = 0;
    netif *out = ip_route_lookup(pkt, &nh);
    if (out == nullptr) {
        ++g_mib.ipOutNoRoutes;
        MSG_LOG(MSG_LVL_HIGH, "IP: NO Route Present Dropping packet and Dest Address %u.%u.%u.%u", dst & 0xFF,
                (dst >> 8) & 0xFF, (dst >> 16) & 0xFF, dst >> 24);
        pk_free(pkt);
        return NET_ERR_NO_ROUTE;
    }
    // The route may show that the address is another of our interfaces or a broadcast on either
    // side, which for_us() could not tell from the incoming interface alone.
    if (dst == out->n_ipaddr || if_broadcast(out, dst) || if_broadcast(in, dst)) return kLocal;
    const uint32_t total = rd16(ip + 2);
    pkt->net = out;
    // With an mtu of 1500 and a 14-byte link header the room is 1486, so a datagram of 1487 bytes
    // is split, or refused when DF is set.
    if (int32_t(total) > out->mtu - out->lnh) {
        if ((rd16(ip + 6) & kDF) != 0) {
            icmp_unreach_send(4, src_of(pkt), out->n_ipaddr, pkt, 1, out);
            drop(pkt, &g_mib.ipFragFails);
            return NET_ERR_MALFORMED;
        }
        // The TTL is lowered only after the last refusal, so an ICMP error quotes the header
        // before this hop changed it. It must come before the split, since the fragments' headers
        // are made from this one.
        --ip[8];
        ip4_set_checksum(ip, ihl);
        return ip_fragment(pkt, nh);
    }
    --ip[8];
    ip4_set_checksum(ip, ihl);
    return ip_raw_send(pkt, nh);
}

bool excluded(const raw_endpoint *ep, uint32_t src) {
    for (const rawip_addr_node *n = ep->exclude4; n != nullptr; n = n->next)
        if (n->addr == src) return true;
    return false;
}

// Protocols 0 and 255 both match any protocol, but 255 also needs a local address and honours the
// exclude list. An address of 0 matches any address. A closed endpoint has lost its handler and so
// never matches.
bool raw_matches(const raw_endpoint *ep, uint8_t proto, uint32_t src, uint32_t dst) {
    if (ep->family != NET_AF_INET || ep->handler == nullptr) return false;
    if (ep->protocol != 0 && ep->protocol != 255 && ep->protocol != proto) return false;
    if (ep->protocol == 255 && (ep->lhost == 0 || excluded(ep, src))) return false;
    return (ep->lhost == 0 || ep->lhost == dst) && (ep->fhost == 0 || ep->fhost == src);
}

void raw_free(raw_endpoint *ep) {
    for (rawip_addr_node *n = ep->exclude4; n != nullptr;) {
        rawip_addr_node *next = n->next;
        net_free(n);
        n = next;
    }
    net_free(ep);
}

// Frees the endpoints closed during a delivery. It may run only when no delivery is under way,
// since a loop in rawip_input() could still be standing on one of them.
void raw_sweep() {
    for (raw_endpoint **pp = &g_raw; *pp != nullptr;) {
        raw_endpoint *ep = *pp;
        if (ep->closed) {
            *pp = ep->next;
            raw_free(ep);
        } else {
            pp = &ep->next;
        }
    }
}

// A handler runs with the stack's lock let go: it may block, send, or
// close endpoints.
int call_handler(const raw_endpoint *ep, netbuf *pkt) {
    // Checked again because an earlier handler, running without the lock, may have closed this
    // endpoint after it was matched. The caller must hold the stack's lock, and a result of 0
    // means that the handler took the packet.
    if (ep->closed || ep->handler == nullptr) return NET_ERR_NOBODY;
    net_resource_unlock(NET_LOCK_STACK);
    const int rc = ep->handler(pkt, ep->owner);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    return rc;
}

}  // namespace

namespace ip4_internal {

bool is_local_addr(uint32_t a) {
    // An interface without an address holds 0, so 0 would otherwise match it.
    if (a == 0) return false;
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        if (ifp->n_ipaddr == a) return true;
    return false;
}

// The field is zeroed first because the sum covers it. ihl is in bytes and cksum() takes 16-bit
// words, so 20 becomes 10.
void ip4_set_checksum(uint8_t *ip, uint32_t ihl) {
    ip[10] = ip[11] = 0;
    wr16(ip + 10, uint16_t(~cksum(ip, ihl / 2)));
}

// Writes across buffer borders and returns the bytes written, fewer than len if the chain ends
// first. With buffers of 10 and 30 bytes, off 8 and len 4, two bytes go to the end of the first
// and two to the start of the second.
uint32_t overwrite(netbuf *pkt, uint32_t off, const void *data, uint32_t len) {
    const auto *in = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    for (netbuf *b = pkt; b != nullptr && done < len; b = b->next) {
        if (off >= b->len) {
            off -= b->len;
            continue;
        }
        const uint32_t n = b->len - off < len - done ? b->len - off : len - done;
        memcpy(b->data + off, in + done, n);
        done += n;
        off = 0;
    }
    return done;
}

// Only the first buffer shrinks, so hlen must not exceed its length or the unsigned lengths wrap.
// The stripped bytes stay in front of data, where answer() builds the next header.
void strip_header(netbuf *pkt, uint32_t hlen) {
    pkt->data += hlen;
    pkt->len -= hlen;
    pkt->total_len -= hlen;
}

void raw_forget() {
    g_raw = nullptr;
    g_raw_delivering = 0;
}

}  // namespace ip4_internal

extern "C" ip_mib *ip_mib_get(void) { return &g_mib; }
extern "C" uint16_t ip4_last_rx_id(void) { return g_last_rx_id; }

namespace ip4_internal {
void mib_start() {
    g_mib = ip_mib{};
    // Any value but 1 makes forward() drop what it is given, so nothing is forwarded until this
    // has run.
    g_mib.ipForwarding = 1;
    g_mib.ipDefaultTTL = 64;
    g_mib.ipReasmTimeout = 100;
}
}  // namespace ip4_internal

extern "C" int ip4_input(netbuf *pkt) {
    if (pkt == nullptr) return NET_ERR_NOBODY;
    ++g_mib.ipInReceives;
    // the fixed header must lie in the first buffer before any field is read
    if (pkt->len < 20 || pkt->data == nullptr) {
        drop(pkt, &g_mib.ipInHdrErrors);
        return NET_ERR_BAD_HEADER;
    }
    uint8_t *ip = pkt->data;
    const uint32_t total = rd16(ip + 2);
    if (total == 0 || src_of(pkt) == kBroadcast) {
        drop(pkt, &g_mib.ipInAddrErrors);
        return NET_ERR_BAD_HEADER;
    }
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4;
    // The whole header, options included, must lie in the first buffer, because the checksum is
    // taken over it there. The stated length may be below what arrived but not above it.
    if (pkt->total_len < total || ihl < 20 || ihl > pkt->len || ihl > total) {
        drop(pkt, &g_mib.ipInHdrErrors);
        return NET_ERR_BAD_HEADER;
    }
    // Cuts off link padding. A 40-byte datagram in a minimum Ethernet frame comes with 46 bytes,
    // and the last 6 go.
    if (pkt->total_len > total && pkt_chain_trim_tail(pkt, int32_t(pkt->total_len - total), nullptr) != 0) {
        drop(pkt, &g_mib.ipInHdrErrors);
        return NET_ERR_BAD_HEADER;
    }
    // a stored 0xFFFF sums to the same as 0: both verify
    if ((ip[0] >> 4) != 4 || cksum(ip, ihl / 2) != 0xFFFF) {
        drop(pkt, &g_mib.ipInHdrErrors);
        return NET_ERR_BAD_HEADER;
    }
    g_last_rx_id = rd16(ip + 4);
    // NAT may give back no packet, one or several, chained by qlink. The result is that of the
    // last one, or 0 when there was none.
    netbuf *list = nat_input(pkt);
    int rc = 0;
    while (list != nullptr) {
        // The link is read first, since the packet may be gone once it is handed on.
        netbuf *next = list->qlink;
        list->qlink = nullptr;
        rc = ip4_route_or_deliver(list);
        list = next;
    }
    return rc;
}

extern "C" int ip4_route_or_deliver(netbuf *pkt) {
    if (pkt == nullptr || pkt->len < 20) {
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    netif *ifp = pkt->net;
    const uint32_t dst = dst_of(pkt);
    if (is_multicast(dst)) {
        // Multicast is either delivered to a joined group or dropped; it never gets to forward().
        if (ip_group_find(dst, ifp) == nullptr) {
            drop(pkt, &g_mib.ipInAddrErrors);
            return NET_NOT_MINE;
        }
    } else if (!for_us(ifp, dst)) {
        const int rc = forward(pkt);
        if (rc != kLocal) return rc;
        pkt->net = ifp;
    }
    // The first fragment has MF with offset 0, the last an offset without MF, so either one marks
    // a fragment. Forwarded fragments have left above and are not put together here.
    if ((rd16(pkt->data + 6) & (kMF | kOffsetMask)) != 0) {
        ++g_mib.ipReasmReqds;
        return ip4_reassemble(pkt);
    }
    return ip4_deliver(pkt);
}

extern "C" int ip4_deliver(netbuf *pkt) {
    if (pkt == nullptr) return NET_ERR_NOBODY;
    const uint8_t first = pkt->len >= 20 ? version_ihl(pkt) : 0;
    if (pkt->len >= 6)
        MSG_LOG(MSG_LVL_LOW, "In recieve IP_ID : %04x IP_LEN : %04x \n", rd16(pkt->data + 4), rd16(pkt->data + 2));
    // One range covers both checks: 0x45 to 0x4F is version 4 with a header of 20 to 60 bytes.
    if (first < 0x45 || first > 0x4F) {
        drop(pkt, &g_mib.ipInHdrErrors);
        return NET_ERR_MALFORMED;
    }
    netif *ifp = pkt->net;
    const uint32_t src = src_of(pkt), dst = dst_of(pkt);
    const uint8_t proto = pkt->data[9];
    pkt->fhost = src;
    // Counted before anyone has accepted the packet; rawip_input() takes it back if nobody does.
    ++g_mib.ipInDelivers;
    int rc;
    switch (proto) {
    case 1:
        return icmp_input(pkt);
    case 6: {
        uint32_t buffers = 0;
        for (const netbuf *b = pkt; b != nullptr; b = b->next) ++buffers;
        // Keeps a reserve of buffers: a segment in three buffers needs at least five free ones.
        // TCP can stand the loss, as the peer sends again.
        if (pk_free_count() < buffers + 2) {
            pk_free(pkt);
            return NET_ERR_NO_BUFFER;
        }
        return tcp_from_ip4(pkt);
    }
    case 17:
        return udp_input(pkt);
    default:
        rc = rawip_input(pkt);
        break;
    }
    // Only NET_ERR_NOBODY leaves the packet with us; after any other result it must not be
    // touched.
    if (rc != NET_ERR_NOBODY) return rc;
    // Code 2 is protocol unreachable. It goes back to the source from the address that was asked,
    // and never in answer to a broadcast or group.
    if (dst != kBroadcast && !is_multicast(dst) && !if_broadcast(ifp, dst))
        icmp_unreach_send(2, src, dst, pkt, 1, ifp);
    drop(pkt, &g_mib.ipInUnknownProtos);
    return NET_NOT_MINE;
}

// ---- raw IP endpoints ------------------------------------------------------------
extern "C" raw_endpoint *rawip_open(uint8_t protocol, uint32_t lhost, uint32_t fhost, rawip_handler handler,
                                void *owner) {
    auto *ep = static_cast<raw_endpoint *>(net_zalloc(sizeof(raw_endpoint)));
    if (ep == nullptr) return nullptr;
    ep->protocol = protocol;
    ep->lhost = lhost;
    ep->fhost = fhost;
    ep->handler = handler;
    ep->owner = owner;
    ep->family = NET_AF_INET;
    // New endpoints go to the head, so the oldest match comes last in rawip_input() and gets the
    // original packet.
    ep->next = g_raw;
    g_raw = ep;
    return ep;
}

extern "C" void rawip_close(raw_endpoint *ep) {
    for (raw_endpoint **pp = &g_raw; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == ep) {
            // A delivery may be holding this endpoint or its next pointer, so it stays linked.
            // Without a handler it matches nothing more, and raw_sweep() frees it later.
            if (g_raw_delivering != 0) {
                ep->closed = 1;
                ep->handler = nullptr;
                return;
            }
            *pp = ep->next;
            raw_free(ep);
            return;
        }
}

// Takes effect only for endpoints of protocol 255, the ones for which raw_matches() looks at the
// list.
extern "C" int rawip_exclude(raw_endpoint *ep, uint32_t source) {
    if (ep == nullptr) return NET_ERR_NOBODY;
    auto *n = static_cast<rawip_addr_node *>(net_zalloc(sizeof(rawip_addr_node)));
    if (n == nullptr) return NET_ERR_NO_MEMORY;
    n->addr = source;
    n->next = ep->exclude4;
    ep->exclude4 = n;
    return 0;
}

extern "C" int rawip_input(netbuf *pkt) {
    if (pkt == nullptr || pkt->len < 20) return NET_ERR_NOBODY;
    const uint8_t proto = pkt->data[9];
    const uint32_t src = src_of(pkt), dst = dst_of(pkt);
    // the last match gets the packet itself, each earlier one a copy
    const raw_endpoint *prev = nullptr;
    bool taken = false;
    // Raised before the loop so that closing an endpoint from a handler cannot free the node this
    // loop stands on.
    ++g_raw_delivering;
    for (const raw_endpoint *ep = g_raw; ep != nullptr; ep = ep->next) {
        if (!raw_matches(ep, proto, src, dst)) continue;
        if (prev != nullptr) {
            // When no copy can be made, this endpoint misses the packet and the others still get
            // theirs.
            netbuf *copy = pk_dup(pkt);
            if (copy != nullptr) {
                if (call_handler(prev, copy) == 0)
                    taken = true;
                else
                    pk_free(copy);
            }
        }
        prev = ep;
    }
    const bool last_took = prev != nullptr && call_handler(prev, pkt) == 0;
    if (--g_raw_delivering == 0) raw_sweep();
    if (last_took) return 0;
    // The last endpoint refused the original but an earlier one accepted its copy, so the datagram
    // counts as delivered and the original is freed here.
    if (taken) {
        pk_free(pkt);
        return 0;
    }
    // Undoes the count made by ip4_deliver(); the test keeps the counter from wrapping below 0.
    // The packet stays with the caller.
    if (g_mib.ipInDelivers > 0) --g_mib.ipInDelivers;
    return NET_ERR_NOBODY;
}

// Only asks, and takes nothing: true when an endpoint of protocol 255 bound to this destination
// does not exclude the source.
extern "C" int ip4_raw_claims(const netbuf *pkt) {
    if (pkt == nullptr || pkt->len < 20) return 0;
    const uint32_t src = src_of(pkt), dst = dst_of(pkt);
    for (const raw_endpoint *ep = g_raw; ep != nullptr; ep = ep->next)
        if (ep->family == NET_AF_INET && ep->protocol == 255 && ep->lhost != 0 && ep->lhost == dst &&
            !excluded(ep, src))
            return 1;
    return 0;
}

extern "C" int ip4_raw_input(netbuf *pkt) { return rawip_input(pkt); }

extern "C" netbuf *rawip_alloc(uint32_t len, int header_supplied) {
    // Only the allocation is rounded up to an even size: for 41 bytes it reserves 42, while the
    // packet's length stays 41.
    const uint32_t even = (len + 1) & ~1u;
    const uint32_t ip = header_supplied ? 0 : 20;
    netbuf *pkt = pk_alloc(even + uint32_t(if_max_lnh()) + ip, 0);
    if (pkt == nullptr) return nullptr;
    pkt->data = pkt->buf_start + if_max_lnh() + ip;
    pkt->len = pkt->total_len = len;
    return pkt;
}

extern "C" uint32_t rawip_max(int header_supplied) {
    const uint32_t usable = pk_usable_bytes();
    // 65535 is the largest IPv4 datagram; without a supplied header 20 of those bytes are ours,
    // leaving 65515.
    if (usable > 65535) return header_supplied ? 65535 : 65515;
    const uint32_t ip = header_supplied ? 0 : 20;
    return usable > ip ? usable - ip : 0;
}

// ---- groups --------------------------------------------------------------------------
extern "C" ip_group *ip_group_find(uint32_t group, netif *ifp) {
    if (ifp == nullptr) return nullptr;
    for (ip_group *g = static_cast<ip_group *>(ifp->mc_list); g != nullptr; g = g->next)
        if (g->group == group) return g;
    return nullptr;
}

// Each join of the same group on one interface adds a reference and needs its own
// ip_group_leave(); only the first one tells the driver.
extern "C" ip_group *ip_group_join(uint32_t group, netif *ifp) {
    if (group == 0 || ifp == nullptr) return nullptr;
    if (ip_group *g = ip_group_find(group, ifp)) {
        ++g->refs;
        return g;
    }
    auto *g = static_cast<ip_group *>(net_zalloc(sizeof(ip_group)));
    if (g == nullptr) return nullptr;
    g->group = group;
    g->ifp = ifp;
    g->refs = 1;
    g->next = static_cast<ip_group *>(ifp->mc_list);
    ifp->mc_list = g;
    if (ifp->n_mcastlist != nullptr) ifp->n_mcastlist(g);
    return g;
}

extern "C" void ip_group_leave(ip_group *g) {
    if (g == nullptr || g->ifp == nullptr) return;
    if (g->refs > 1) {
        --g->refs;
        return;
    }
    netif *ifp = g->ifp;
    for (ip_group **pp = reinterpret_cast<ip_group **>(&ifp->mc_list); *pp != nullptr; pp = &(*pp)->next)
        if (*pp == g) {
            *pp = g->next;
            break;
        }
    // The driver is told after the group has left the list but before it is freed, because it is
    // given the group itself.
    if (ifp->n_mcastlist != nullptr) ifp->n_mcastlist(g);
    net_free(g);
}

extern "C" int ip4_join_group(netif *ifp, uint32_t group) { return ip_group_join(group, ifp) != nullptr ? 0 : -1; }

namespace ipstack_internal {
void ip4_reset_for_tests() {
    arp_forget();
    reasm_forget();
    routes_forget();
    raw_forget();
    output_forget();
    icmp_forget();
    nat_forget();
    // Besides clearing the counters this turns forwarding on again and restores the default TTL.
    mib_start();
    g_last_rx_id = 0;
}
void ip4_release_for_tests() {
    arp_release_all();
    reasm_release_all();
    nat_reset();
}
}  // namespace ipstack_internal
