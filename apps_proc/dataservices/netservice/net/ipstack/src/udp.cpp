// UDP: one list of endpoints, input with checksum checks and delivery to
// the first matching endpoint (every marked one for multicast), output
// with the pseudo-header checksum, and the requests of datagram sockets.
#include <string.h>

#include "ip4.h"
#include "ip6.h"
#include "ip6_upper.h"
#include "ipstack_internal.h"
#include "net_text.h"
#include "netmgr.h"
#include "net_ssl.h"
#include "socket.h"
#include "tcp.h"

namespace {

constexpr uint32_t kHead4 = 40;     // room in front of an IPv4 datagram's data
// udp6_send takes 48 of these bytes for the IPv6 and UDP headers, so 16 stay free in front of
// them.
constexpr uint32_t kHead6 = 64;
constexpr uint32_t kRecvLimit = 32768;
// An endpoint carries one of these bits, set when it is opened. They let one list serve both
// families: matches4 and matches6 each pass over entries without their own bit.
constexpr uint16_t kFlag4 = 0x1, kFlag6 = 0x2;

// Order matters here. Both open functions append at the tail and udp_input and udp6_input take the
// first match, so of two endpoints that fit a datagram the one opened earlier gets it.
udp_endpoint *g_eps = nullptr;
udp_stats g_stats;

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void wr16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Folded one's-complement sum of a chain's bytes from offset on, byte by
// byte so that buffers of odd length pair their bytes correctly.
uint32_t sum_chain(const netbuf *pkt, uint32_t off, uint32_t len, uint32_t sum) {
    uint32_t i = 0;
    for (const netbuf *b = pkt; b != nullptr && i < len; b = b->next) {
        for (uint32_t k = 0; k < b->len && i < len; ++k) {
            // Skipped bytes don't advance i, so high and low bytes are told apart by their
            // distance from the offset, not from the start of the chain.
            if (off > 0) {
                --off;
                continue;
            }
            // An odd last byte counts as a high byte with a zero after it. The bytes 01 02 03 give
            // 0x0102 + 0x0300 = 0x0402.
            sum += (i & 1) ? b->data[k] : uint32_t(b->data[k]) << 8;
            ++i;
        }
    }
    return sum;
}
// One pass isn't always enough. 0x2FFFE becomes 0xFFFE + 2 = 0x10000, which still has a carry, and
// the second pass gives 1.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}
// Both addresses are in network order, so they are read as bytes through rd16 and the sum comes
// out the same on any host. 17 is the protocol number of UDP, and len counts its 8-byte header
// too.
uint32_t pseudo4(uint32_t src, uint32_t dst, uint32_t len) {
    const uint8_t *s = reinterpret_cast<const uint8_t *>(&src), *d = reinterpret_cast<const uint8_t *>(&dst);
    return rd16(s) + rd16(s + 2) + rd16(d) + rd16(d + 2) + 17u + len;
}

// Looks at the endpoints of both families and ignores their addresses. except leaves out the
// caller's own endpoint, so binding a socket again to the port it already has isn't a clash.
bool port_taken(uint16_t port, const udp_endpoint *except) {
    for (const udp_endpoint *e = g_eps; e != nullptr; e = e->next)
        if (e != except && e->lport == port) return true;
    return false;
}

int port_in_use(uint32_t port, void *) { return port == 0 || port_taken(uint16_t(port), nullptr); }

// A random free port of the range; without a secure draw (a failing secure
// world draws 0 anyway) or after many taken ones, the first free one.
uint16_t ephemeral(int family) {
    uint16_t low, high;
    port_range_get(family, 0, &low, &high);
    uint32_t p = 0;
    if (net_random_unique(low, high, port_in_use, nullptr, &p) == 0) return uint16_t(p);
    // p is wider than a port on purpose: with high at 65535 a 16-bit counter would wrap to 0 and
    // the loop would never end.
    for (p = low; p <= high; ++p)
        if (!port_in_use(p, nullptr)) return uint16_t(p);
    return 0;
}

// Zero never matches, so an unbound endpoint isn't paired with an interface that has no address
// yet. broadcast_if and send4 pass lhost in and rely on this.
netif *if_owning(uint32_t addr) {
    for (netif *i = if_list(); i != nullptr; i = i->next)
        if (addr != 0 && i->n_ipaddr == addr) return i;
    return nullptr;
}

bool is_broadcast_for(const netif *ifp, uint32_t dst) {
    if (dst == 0xFFFFFFFFu) return true;
    // A last byte of 255 counts as broadcast whatever the subnet mask is, so in a wide subnet this
    // also covers ordinary hosts. In udp_input the effect is only that no port unreachable goes
    // back.
    if ((__builtin_bswap32(dst) & 0xFF) == 0xFF) return true;
    return ifp != nullptr && (dst == ifp->subnet_bc || dst == ifp->zero_bc || dst == ifp->net_bc);
}

// Hands pkt to an endpoint's routine with the stack's lock let go; the
// packet is the routine's only when it answers 0.
int deliver(udp_endpoint *ep, netbuf *pkt, const void *sender) {
    // An endpoint without a routine counts as a refusal, so the packet stays with the caller, who
    // frees it.
    if (ep->recv == nullptr) return NET_ERR_MALFORMED;
    // The caller must hold the lock. It is let go because the socket routines take it themselves,
    // and the list and the sockets may change until it is held again.
    net_resource_unlock(NET_LOCK_STACK);
    const int rc = ep->recv(pkt, ep->data, sender);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    return rc;
}

// A zero field of the endpoint is a wildcard, so a connected socket takes only its peer's
// datagrams and an unconnected one takes those of any sender. Ports are in host order, addresses
// in network order.
bool matches4(const udp_endpoint *e, uint16_t dport, uint16_t sport, uint32_t src, uint32_t dst, const netif *ifp,
              bool mcast) {
    if ((e->flags & kFlag4) == 0) return false;
    if (e->lport != 0 && e->lport != dport) return false;
    if (e->fport != 0 && e->fport != sport) return false;
    if (e->fhost != 0 && e->fhost != src) return false;
    // For a group the bound local address isn't compared, since it is never the group's own.
    // Membership is left to wants_group4.
    if (mcast) return true;
    // An endpoint bound to one address still gets the limited broadcast and the receiving
    // interface's subnet broadcast, though neither equals lhost.
    return e->lhost == 0 || e->lhost == dst || dst == 0xFFFFFFFFu ||
           (ifp != nullptr && dst == ifp->subnet_bc);
}

bool any6(const uint8_t *a) {
    for (int i = 0; i < 16; ++i)
        if (a[i] != 0) return false;
    return true;
}
bool mcast6(const uint8_t *a) { return a[0] == 0xFF; }
// The prefix is 10 bits long, so only the top two bits of the second byte count. FE 9A passes,
// since 0x9A & 0xC0 is 0x80, and FE C0 doesn't.
bool linklocal6(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

uint32_t pseudo6(const uint8_t *src, const uint8_t *dst, uint32_t len) {
    uint32_t s = 0;
    for (int i = 0; i < 16; i += 2) s += rd16(src + i) + rd16(dst + i);
    return s + (len >> 16) + (len & 0xFFFF) + 17u;
}

// Same wildcard rules as matches4, but a bound local address has to equal the destination even for
// a group. A socket bound to a group therefore gets that group's datagrams and no others.
bool matches6(const udp_endpoint *e, uint16_t dport, uint16_t sport, const uint8_t *src, const uint8_t *dst,
              bool mcast) {
    if ((e->flags & kFlag6) == 0) return false;
    if (e->lport != 0 && e->lport != dport) return false;
    if (e->fport != 0 && e->fport != sport) return false;
    if (!any6(e->fhost6) && memcmp(e->fhost6, src, 16) != 0) return false;
    if (mcast) return any6(e->lhost6) || memcmp(e->lhost6, dst, 16) == 0;
    return any6(e->lhost6) || memcmp(e->lhost6, dst, 16) == 0;
}

// A socket endpoint with memberships takes a group's datagram only as a
// member on the receiving interface; other endpoints always do.
bool wants_group4(const udp_endpoint *e, uint32_t group, const netif *ifp) {
    // The routine's address is what shows that data points to a socket. The cast below must stay
    // behind this test, because other endpoints keep data of their own kind there.
    if (e->recv != udp_sock_input) return true;
    return so_mcast_member4(static_cast<const socket *>(e->data), group, ifp) != 0;
}
bool wants_group6(const udp_endpoint *e, const uint8_t *group, const netif *ifp) {
    if (e->recv != udp6_sock_input && e->recv != udp_sock_input) return true;
    return so_mcast_member6(static_cast<const socket *>(e->data), group, ifp) != 0;
}

// The datagram, past its headers, to its endpoints: the DNS client first
// for port 53, then the first match, or for a group every endpoint that
// takes it (a copy for all but the last).
template <typename Takes>
int hand_over(udp_endpoint *hit, netbuf *data, const void *sender, uint16_t sport, uint16_t dport, bool mcast,
              Takes &&takes) {
    if (sport == 53) {
        net_resource_unlock(NET_LOCK_STACK);
        const int rc = dns_upcall(data, sender, dport);
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        // An answer of 2 means that the DNS client doesn't want the datagram, and it goes on to
        // the endpoints. After any other answer the packet is still ours to free.
        if (rc != 2) {
            pk_free(data);
            return rc;
        }
    }
    if (mcast) {
        udp_endpoint *last = nullptr;
        for (udp_endpoint *e = g_eps; e != nullptr; e = e->next) {
            if (!takes(e)) continue;
            // Delivery runs one endpoint behind the search, which saves a copy. With takers A, B
            // and C, A gets a copy when B is found, B gets one when C is found, and C gets the
            // original after the loop. If a copy can't be made, only that endpoint misses the
            // datagram.
            if (last != nullptr) {
                netbuf *copy = pk_dup(data);
                if (copy != nullptr && deliver(last, copy, sender) != 0) pk_free(copy);
            }
            last = e;
        }
        if (last == nullptr) {   // nobody here is a member
            pk_free(data);
            return 2;
        }
        hit = last;
    }
    // A refusal, for instance from a full receive buffer, drops the datagram without a word, and
    // the caller still sees 0.
    if (deliver(hit, data, sender) != 0) pk_free(data);
    return 0;
}

}  // namespace

extern "C" void port_range_get(int family, int tcp, uint16_t *low, uint16_t *high) {
    uint16_t start = 0, count = 0;
    // The configured range wins for both families and both protocols, but only with 20 ports or
    // more; a smaller one is passed over for the built-in ranges. UDP calls with tcp at 0, so
    // without a configured range it draws from 49152 to 65535.
    if (netmgr_get_apps_emb_port_filter_list(&start, &count) == 0 && count >= 20) {
        *low = start;
        *high = uint16_t(start + count);
    } else if (family == SO_AF_INET && tcp) {
        *low = 1024;
        *high = 4999;
    } else {
        *low = 49152;
        *high = 65535;
    }
    MSG_LOG(MSG_LVL_LOW, "Socket Creation Port Range %d : %d \n", *low, *high);
}

// Ports are in host order, fhost in network order, and zeros are wildcards. The answer is null
// both for a duplicate and when memory runs out. An endpoint that has since been bound to a local
// address doesn't count as a duplicate. The list owns the endpoint until udp_close.
extern "C" udp_endpoint *udp_open(uint32_t fhost, uint16_t fport, uint16_t lport, udp_recv_fn recv, void *data) {
    for (const udp_endpoint *e = g_eps; e != nullptr; e = e->next)
        if ((e->flags & kFlag4) && e->lport == lport && e->fport == fport && e->fhost == fhost && e->lhost == 0)
            return nullptr;
    auto *ep = static_cast<udp_endpoint *>(net_zalloc(sizeof(udp_endpoint)));
    if (ep == nullptr) return nullptr;
    ep->flags = kFlag4;
    ep->lport = lport;
    ep->fport = fport;
    ep->fhost = fhost;
    ep->recv = recv;
    ep->data = data;
    udp_endpoint **pp = &g_eps;
    while (*pp != nullptr) pp = &(*pp)->next;
    *pp = ep;
    return ep;
}

// Walks the links rather than the nodes, so the head needs no case of its own. A null or unknown
// pointer matches nothing and is ignored.
extern "C" void udp_close(udp_endpoint *ep) {
    for (udp_endpoint **pp = &g_eps; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == ep) {
            *pp = ep->next;
            net_free(ep);
            return;
        }
}

extern "C" udp_endpoint *udp_find_socket(const socket *so) {
    // Endpoints that aren't sockets may have null data, so a null socket has to be kept from
    // matching them.
    for (udp_endpoint *e = g_eps; e != nullptr; e = e->next)
        if (e->data == so && so != nullptr) return e;
    return nullptr;
}

// Largest payload that can be sent now, with room for the headers taken off. 100000 free bytes
// give 65535 - 40 = 65495, and 30 free bytes give 0 instead of wrapping below zero.
extern "C" uint32_t udp_maxalloc(void) {
    const uint32_t free = pk_free_bytes();
    return (free < 65535u ? free : 65535u) > kHead4 ? (free < 65535u ? free : 65535u) - kHead4 : 0;
}
extern "C" uint32_t udp6_maxalloc(void) {
    const uint32_t free = pk_free_bytes();
    return (free < 65535u ? free : 65535u) > kHead6 ? (free < 65535u ? free : 65535u) - kHead6 : 0;
}

extern "C" netbuf *udp_alloc(uint32_t len, uint32_t extra) { return pkt_chain_alloc(len, kHead4 + extra); }

extern "C" void udp_stats_get(udp_stats *out) {
    if (out != nullptr) *out = g_stats;
}

// Takes the packet over, whatever the result. Ports are in host order. pkt->net may be null, and
// then the source address comes from the route, except for the limited broadcast, which has no
// route to go by.
extern "C" int udp_send(uint16_t fport, uint16_t lport, netbuf *pkt) {
    // the destination is in the four bytes in front of the header's place
    uint32_t dst;
    // This has to be read before the header is written: once data moves back 8 bytes, the same
    // four bytes hold the UDP length and checksum.
    memcpy(&dst, pkt->data - 4, 4);
    uint32_t src = 0;
    if (dst == 0xFFFFFFFFu) {
        if (pkt->net == nullptr) {
            pk_free(pkt);
            return NET_ERR_NO_IFACE;
        }
        src = pkt->net->n_ipaddr;
    } else if (pkt->net != nullptr && pkt->net->n_ipaddr != 0) {
        src = pkt->net->n_ipaddr;
    } else {
        src = ip_source_for(dst);
    }
    const uint32_t len = pkt->total_len + 8;
    // The header goes into the room in front of the data, so the first buffer and the chain's
    // total both grow by 8. For 12 bytes of data the UDP length is 20.
    pkt->data -= 8;
    pkt->len += 8;
    pkt->total_len += 8;
    uint8_t *h = pkt->data;
    wr16(h, lport);
    wr16(h + 2, fport);
    wr16(h + 4, uint16_t(len));
    // The field is part of the sum and must be zero while it is computed.
    wr16(h + 6, 0);
    uint16_t sum = uint16_t(~fold(sum_chain(pkt, 0, len, pseudo4(src, dst, len))));
    if (sum == 0) sum = 0xFFFF;   // 0 would mean "no checksum"
    wr16(h + 6, sum);
    // Source and destination stay in the eight bytes in front of the UDP header, and ip_write gets
    // the packet in that layout.
    memcpy(h - 8, &src, 4);
    memcpy(h - 4, &dst, 4);
    ++g_stats.out;
    return ip_write(pkt, 17);
}

// pkt starts at its IP header and is used up here. The stack's lock must be held, as deliver lets
// it go and takes it again. 2 means that nobody took the datagram.
extern "C" int udp_input(netbuf *pkt) {
    if (pkt == nullptr) return NET_ERR_BAD_HEADER;
    if (ipstack_internal::g_udp_input_tap != nullptr) ipstack_internal::g_udp_input_tap(pkt);
    ++g_stats.in;
    // An IPv4 header is at most 15 * 4 = 60 bytes long, so it fits with the UDP header behind it.
    uint8_t ip[60 + 8];
    if (pkt->total_len < 28 || pkt_chain_read_at(pkt, 0, ip, 20) != 20) {
        ++g_stats.in_errors;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4;
    const uint32_t ip_len = rd16(ip + 2);
    // The header length is known only after the first 20 bytes, hence a second read. With options
    // making it 24 bytes, 32 are read, and the UDP header lies in one piece at ip + 24 even if the
    // chain splits it.
    if (ihl < 20 || ip_len > pkt->total_len || ip_len < ihl + 8 ||
        pkt_chain_read_at(pkt, 0, ip, int32_t(ihl + 8)) != int32_t(ihl + 8)) {
        ++g_stats.in_errors;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    const uint8_t *u = ip + ihl;
    const uint32_t ulen = rd16(u + 4);
    // The UDP length may be smaller than what the IP header announces, but not larger. The surplus
    // is cut off further down.
    if (ulen < 8 || ulen > ip_len - ihl) {
        ++g_stats.in_errors;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    uint32_t src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    // In IPv4 a checksum of 0 means that the sender computed none. Otherwise the sum covers the
    // checksum field as well, and an intact datagram folds to 0xFFFF.
    if (rd16(u + 6) != 0 && fold(sum_chain(pkt, ihl, ulen, pseudo4(src, dst, ulen))) != 0xFFFF) {
        ++g_stats.in_errors;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    const uint16_t sport = rd16(u), dport = rd16(u + 2);
    netif *ifp = pkt->net;
    // keep the quote for a port unreachable before the headers go
    const bool mcast = (__builtin_bswap32(dst) >> 28) == 0xE;
    // Bytes behind the datagram would otherwise be delivered as data. With a total of 46, a
    // 20-byte IP header and a UDP length of 12, 14 bytes go.
    if (pkt->total_len > ihl + ulen) pkt_chain_trim_tail(pkt, int32_t(pkt->total_len - ihl - ulen), nullptr);

    so_sockaddr_in sender{};
    sender.family = SO_AF_INET;
    sender.port = __builtin_bswap16(sport);
    sender.addr = src;

    udp_endpoint *hit = nullptr;
    // For a group this only finds out whether some endpoint fits the ports and the sender.
    // Membership is checked in hand_over, so a group datagram without a member ends there and
    // isn't counted in no_port.
    for (udp_endpoint *e = g_eps; e != nullptr; e = e->next)
        if (matches4(e, dport, sport, src, dst, ifp, mcast)) {
            hit = e;
            break;
        }
    if (hit == nullptr) {
        ++g_stats.no_port;
        // Groups and broadcasts get no answer, or one datagram could draw replies from every host
        // on the link. The packet still has its headers here, which the quote needs.
        if (!mcast && !is_broadcast_for(ifp, dst)) icmp_unreach_send(3, src, dst, pkt, 1, ifp);
        pk_free(pkt);
        return 2;
    }
    netbuf *data = pkt_chain_trim_head(pkt, int32_t(ihl + 8), nullptr);
    if (data == nullptr) return NET_ERR_BAD_HEADER;
    return hand_over(hit, data, &sender, sport, dport, mcast, [&](const udp_endpoint *e) {
        return matches4(e, dport, sport, src, dst, ifp, true) && wants_group4(e, dst, ifp);
    });
}

extern "C" void udp_unreach(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
    // the quoted datagram was ours: src is our address, dst the peer
    if (ipstack_internal::g_udp_unreach_tap != nullptr) ipstack_internal::g_udp_unreach_tap();
    // Only an endpoint connected to exactly this peer gets the error; an unconnected one has zeros
    // there and is passed over. The loop goes on after a hit, since several sockets may match.
    for (udp_endpoint *e = g_eps; e != nullptr; e = e->next) {
        if ((e->flags & kFlag4) == 0 || e->lport != sport || e->fport != dport || e->fhost != dst) continue;
        if (e->lhost != 0 && e->lhost != src) continue;
        auto *so = static_cast<socket *>(e->data);
        // so is not touched before both tests pass: the routine shows that it is a socket, and
        // so_valid answers 0 for a valid one.
        if (e->recv != udp_sock_input || so_valid(so) != 0) continue;
        // The error is set before the wakeups, so a woken reader finds it.
        so->error = SOE_CONNREFUSED;
        sb_wakeup(so, &so->rcv);
        so_wakeup(so);
    }
}

// 0 means that the packet was taken; after anything else the caller frees it. The lock was free
// between the match and this call, so the socket is checked again once it is held.
extern "C" int udp_sock_input(netbuf *pkt, void *owner, const void *sender) {
    auto *so = static_cast<socket *>(owner);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    int rc = 1;
    if (so_valid(so) == 0 && so->ssl_con != nullptr) {
        // a DTLS connection decodes the datagram and delivers what it carries
        // (the TLS layer's receive hook, linked here rather than installed
        // by ssl_register_udp_input)
        rc = ssl_udp_input(so, pkt, sender);
    } else if (so_valid(so) == 0 && (so->state & SS_CANTRCVMORE) == 0 &&
        uint64_t(so->rcv.cc) + pkt->total_len < so->rcv.hiwat) {
        // IPv6 datagrams come here too, through udp6_sock_input, so the family decides how long
        // the sender's record is.
        const uint32_t alen = static_cast<const so_sockaddr_in *>(sender)->family == SO_AF_INET6 ? 28u : 16u;
        if (sb_append_datagram(&so->rcv, sender, alen, pkt)) {
            sb_wakeup(so, &so->rcv);
            rc = 0;
        }
    }
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}


// ---- UDP over IPv6 ------------------------------------------------------------------------
extern "C" udp_endpoint *udp6_open(const uint8_t *fhost, uint16_t fport, uint16_t lport, udp_recv_fn recv,
                                   void *data) {
    static const uint8_t kAny[16] = {};
    if (fhost == nullptr) fhost = kAny;
    for (const udp_endpoint *e = g_eps; e != nullptr; e = e->next)
        if ((e->flags & kFlag6) && e->lport == lport && e->fport == fport && memcmp(e->fhost6, fhost, 16) == 0 &&
            any6(e->lhost6))
            return nullptr;
    auto *ep = static_cast<udp_endpoint *>(net_zalloc(sizeof(udp_endpoint)));
    if (ep == nullptr) return nullptr;
    ep->flags = kFlag6;
    ep->lport = lport;
    ep->fport = fport;
    memcpy(ep->fhost6, fhost, 16);
    ep->recv = recv;
    ep->data = data;
    udp_endpoint **pp = &g_eps;
    while (*pp != nullptr) pp = &(*pp)->next;
    *pp = ep;
    return ep;
}

extern "C" netbuf *udp6_alloc(uint32_t len, uint32_t extra) { return pkt_chain_alloc(len, kHead6 + extra); }

// A null ifp searches all interfaces. Slots with state 0 are not counted as held, whatever bytes
// they contain.
extern "C" int so_ip6_addr_held(const netif *ifp, const uint8_t *addr) {
    for (netif *i = if_list(); i != nullptr; i = i->next) {
        if (ifp != nullptr && i != ifp) continue;
        for (const netif_ip6_addr &a : i->ip6.addrs)
            if (a.state != 0 && memcmp(a.addr, addr, 16) == 0) return 1;
    }
    return 0;
}

// Scopes count from 1 so that 0 can mean none: scope 1 is the interface with index 0. udp6_input
// fills in scope_id the opposite way, with the index plus 1.
extern "C" netif *so_scope_if(uint32_t scope) { return scope != 0 ? if_by_index(int(scope) - 1) : nullptr; }

extern "C" int udp6_send(const uint8_t *dst, uint32_t scope, uint16_t fport, uint16_t lport, netbuf *pkt) {
    if (pkt == nullptr || dst == nullptr) return NET_ERR_NOBODY;
    // A link-local address can exist on every link, so it says nothing about the way out. An
    // interface already set on the packet wins, then the scope.
    if (pkt->net == nullptr && linklocal6(dst)) {
        pkt->net = so_scope_if(scope);
        if (pkt->net == nullptr) {   // the first IPv6 interface
            for (netif *i = if_list(); i != nullptr && pkt->net == nullptr; i = i->next)
                if (i->n_flags & NF_IPV6) pkt->net = i;
        }
    }
    uint8_t src[16];
    if (ip6_select_source(dst, pkt->net, src) != 0) {
        ++g_stats.out_errors;
        pk_free(pkt);
        return NET_ERR_NO_IFACE;
    }
    const uint32_t len = pkt->total_len + 8;
    // 40 bytes of IPv6 header and 8 of UDP header are written in one piece in front of the data.
    pkt->data -= 48;
    pkt->len += 48;
    pkt->total_len += 48;
    uint8_t *h = pkt->data;
    memset(h, 0, 40);
    // Version 6 in the upper half of the byte. Traffic class, flow label and hop limit stay zero
    // from the memset.
    h[0] = 0x60;
    wr16(h + 4, uint16_t(len));
    h[6] = 17;
    memcpy(h + 8, src, 16);
    memcpy(h + 24, dst, 16);
    uint8_t *u = h + 40;
    wr16(u, lport);
    wr16(u + 2, fport);
    wr16(u + 4, uint16_t(len));
    wr16(u + 6, 0);
    // The sum starts at offset 40, behind the IPv6 header, whose addresses come in through pseudo6
    // instead.
    uint16_t sum = uint16_t(~fold(sum_chain(pkt, 40, len, pseudo6(src, dst, len))));
    if (sum == 0) sum = 0xFFFF;   // 0 would mean "no checksum"
    wr16(u + 6, sum);
    pkt->ip6_hdr = h;
    ++g_stats.out;
    return ip6_send(pkt, IP6_SEND_HOPS);
}

// off is where the UDP header starts, counted from the IPv6 header at the front of pkt. It is
// above 40 when extension headers lie between, and anything below 40 is rejected.
extern "C" int udp6_input(netbuf *pkt, uint32_t off) {
    if (pkt == nullptr) return NET_ERR_BAD_HEADER;
    if (ipstack_internal::g_udp6_input_tap != nullptr) ipstack_internal::g_udp6_input_tap(pkt, off);
    ++g_stats.in;
    uint8_t ip[40], u[8];
    if (off < 40 || pkt->total_len < off + 8 || pkt_chain_read_at(pkt, 0, ip, 40) != 40 ||
        pkt_chain_read_at(pkt, int32_t(off), u, 8) != 8) {
        ++g_stats.in_errors;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    const uint32_t ulen = rd16(u + 4);
    if (ulen < 8 || ulen > pkt->total_len - off) {
        ++g_stats.in_errors;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    const uint8_t *src = ip + 8, *dst = ip + 24;
    if (rd16(u + 6) != 0 && fold(sum_chain(pkt, off, ulen, pseudo6(src, dst, ulen))) != 0xFFFF) {
        ++g_stats.in_errors;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    const uint16_t sport = rd16(u), dport = rd16(u + 2);
    netif *ifp = pkt->net;
    const bool mcast = mcast6(dst);
    if (pkt->total_len > off + ulen) pkt_chain_trim_tail(pkt, int32_t(pkt->total_len - off - ulen), nullptr);

    so_sockaddr_in6 sender{};
    sender.family = SO_AF_INET6;
    sender.port = __builtin_bswap16(sport);
    memcpy(sender.addr, src, 16);
    sender.scope_id = ifp != nullptr ? uint32_t(if_index(ifp) + 1) : 0;

    udp_endpoint *hit = nullptr;
    // Unlike in udp_input, membership is part of this first search, so a group datagram without a
    // member is counted in no_port.
    for (udp_endpoint *e = g_eps; e != nullptr && hit == nullptr; e = e->next)
        if (matches6(e, dport, sport, src, dst, mcast) && (!mcast || wants_group6(e, dst, ifp))) hit = e;
    if (hit == nullptr) {
        ++g_stats.no_port;
        // the quote needs the datagram as it came: its headers still in front
        if (!mcast && !any6(dst)) icmp6_error(pkt, 1, 4, 0);
        pk_free(pkt);
        return 2;
    }
    netbuf *data = pkt_chain_trim_head(pkt, int32_t(off + 8), nullptr);
    if (data == nullptr) return NET_ERR_BAD_HEADER;
    return hand_over(hit, data, &sender, sport, dport, mcast, [&](const udp_endpoint *e) {
        return matches6(e, dport, sport, src, dst, true) && wants_group6(e, dst, ifp);
    });
}

// The IPv6 socket routine: a datagram TLS hook sees the datagram first.
extern "C" int udp6_sock_input(netbuf *pkt, void *owner, const void *sender) {
    auto *so = static_cast<socket *>(owner);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // Remembered in a local because the lock is let go before the choice below. A hooked socket
    // never falls back to the plain queue: what the hook refuses is dropped by the caller.
    const bool hooked = so_valid(so) == 0 && so->dgram_tls_hook != nullptr;
    int rc = 1;
    if (hooked) rc = so_tls_dgram_feed(so, pkt, sender) == 0 ? 0 : 1;
    net_resource_unlock(NET_LOCK_STACK);
    return hooked ? rc : udp_sock_input(pkt, owner, sender);
}

namespace {

// All checks come before the first change, so a failed bind leaves the endpoint with its old port
// and address. A zero address means all interfaces, and any other must belong to one of them.
int bind4(socket *so, udp_endpoint *ep, const so_sockaddr_in *a, uint32_t len) {
    if (a == nullptr || len < sizeof(so_sockaddr_in)) return SOE_INVAL;
    if (a->family != SO_AF_INET) return SOE_AFNOSUPPORT;
    if (a->addr != 0 && if_owning(a->addr) == nullptr) return SOE_ADDRNOTAVAIL;
    uint16_t port = __builtin_bswap16(a->port);
    // Attaching has already given the socket a port, and binding to port 0 keeps it.
    if (port == 0) port = ep->lport != 0 ? ep->lport : ephemeral(SO_AF_INET);
    if ((so->options & SO_OPT_REUSEADDR) == 0 && port_taken(port, ep)) return SOE_ADDRINUSE;
    ep->lport = port;
    ep->lhost = a->addr;
    return 0;
}

// Nothing is sent. Connecting stores the peer, which matches4 then uses as a filter and send4 as
// the default destination. It may be repeated to change the peer.
int connect4(socket *so, udp_endpoint *ep, const so_sockaddr_in *a, uint32_t len) {
    if (a == nullptr || len < sizeof(so_sockaddr_in)) return SOE_INVAL;
    if (a->family != SO_AF_INET) return SOE_AFNOSUPPORT;
    if (a->port == 0) return SOE_ADDRNOTAVAIL;
    // The route is looked up only for an unbound socket, and only to see that there is one.
    if (ep->lhost == 0) {
        uint32_t next_hop = 0;
        if (ip_route_for(a->addr, &next_hop) == nullptr) return SOE_HOSTUNREACH;
    }
    if (ep->lport == 0) ep->lport = ephemeral(SO_AF_INET);
    ep->fhost = a->addr;
    ep->fport = __builtin_bswap16(a->port);
    so->state &= uint16_t(~(SS_ISCONNECTING | SS_ISDISCONNECTING));
    so->state |= SS_ISCONNECTED;
    so->error = 0;
    sb_release_records(&so->rcv);   // only the peer's datagrams from now on
    return 0;
}

// The limited broadcast names no network, so an interface has to be chosen: the one with the bound
// address, or else the first that has any address.
netif *broadcast_if(const udp_endpoint *ep) {
    if (netif *i = if_owning(ep->lhost)) return i;
    for (netif *i = if_list(); i != nullptr; i = i->next)
        if (i->n_ipaddr != 0) return i;
    return nullptr;
}

// ref stays the caller's; its bytes are copied into a new packet with room for headers. They must
// lie in one run at ref->data, because the copy doesn't follow ref's chain.
int send4(socket *so, udp_endpoint *ep, netbuf *ref, const so_sockaddr_in *a, uint32_t len) {
    uint32_t dst;
    uint16_t dport;
    // An address given here applies to this datagram alone, even on a connected socket. If its
    // port is 0, the connected port fills in.
    if (a != nullptr) {
        if (len != sizeof(so_sockaddr_in)) return SOE_INVAL;
        dst = a->addr;
        dport = __builtin_bswap16(a->port);
        if (dport == 0) dport = ep->fport;
        if (dport == 0) return SOE_INVAL;
    } else {
        if ((so->state & SS_ISCONNECTED) == 0) return SOE_INVAL;
        dst = ep->fhost;
        dport = ep->fport;
    }
    if (ref->total_len > udp_maxalloc()) return SOE_MSGSIZE;
    if (ep->lport == 0) ep->lport = ephemeral(SO_AF_INET);
    netbuf *pkt = udp_alloc(ref->total_len, 0);
    if (pkt == nullptr) return SOE_NOBUFS;
    uint32_t at = 0;
    for (netbuf *b = pkt; b != nullptr; b = b->next) {
        memcpy(b->data, ref->data + at, b->len);
        at += b->len;
    }
    if (dst == 0xFFFFFFFFu) {
        pkt->net = broadcast_if(ep);
        if (pkt->net == nullptr) {
            pk_free(pkt);
            return SOE_ADDRNOTAVAIL;
        }
    } else if ((__builtin_bswap32(dst) >> 28) == 0xE && so_mcast_if(so) != nullptr) {
        pkt->net = so_mcast_if(so);   // a group leaves by the socket's multicast interface
    } else if (ep->lhost != 0) {
        pkt->net = if_owning(ep->lhost);
    }
    // udp_send finds the destination here and not among its arguments, so this has to come before
    // the call.
    memcpy(pkt->data - 4, &dst, 4);
    const int rc = udp_send(dport, ep->lport, pkt);
    if (rc < 0) {
        ++g_stats.out_errors;
        return rc;
    }
    return 0;
}

// An unconnected socket has a peer of zeros, which is reported as success.
int name4(const udp_endpoint *ep, bool peer, void *addr, uint32_t len) {
    if (addr == nullptr || len < sizeof(so_sockaddr_in)) return SOE_INVAL;
    so_sockaddr_in a{};
    a.family = SO_AF_INET;
    a.port = __builtin_bswap16(peer ? ep->fport : ep->lport);
    a.addr = peer ? ep->fhost : ep->lhost;
    memcpy(addr, &a, sizeof a);
    return 0;
}


bool holds6(const netif *ifp, const uint8_t *addr) { return so_ip6_addr_held(ifp, addr) != 0; }

// Another IPv6 endpoint on the port for the same or a wildcard address;
// reuse-address lets equal groups share it.
bool port_clash6(const socket *so, const udp_endpoint *ep, uint16_t port, const uint8_t *addr) {
    for (const udp_endpoint *e = g_eps; e != nullptr; e = e->next) {
        if (e == ep || e->lport != port) continue;
        if ((e->flags & kFlag6) == 0) continue;   // IPv4 datagrams never reach it
        const bool same = memcmp(e->lhost6, addr, 16) == 0;
        // Two different specific addresses can share a port. A wildcard on either side overlaps
        // with everything and clashes.
        if (!same && !any6(e->lhost6) && !any6(addr)) continue;
        if (same && mcast6(addr) && (so->options & SO_OPT_REUSEADDR)) continue;
        return true;
    }
    return false;
}

int bind6(socket *so, udp_endpoint *ep, const so_sockaddr_in6 *a, uint32_t len) {
    if (a == nullptr || len < sizeof(so_sockaddr_in6)) return SOE_INVAL;
    if (a->family != SO_AF_INET6) return SOE_AFNOSUPPORT;
    if (!any6(a->addr)) {
        if (linklocal6(a->addr)) {
            // Without a scope so_scope_if gives null, and holds6 then accepts the address on any
            // interface.
            if (!holds6(so_scope_if(so->scope), a->addr)) return SOE_ADDRNOTAVAIL;
        } else if (mcast6(a->addr)) {
            const netif *mif = so_mcast_if(so);
            // A group can be bound only after the socket has chosen a multicast interface or
            // joined that group, so either step has to come before the bind.
            if (mif == nullptr && so_mcast_member6(so, a->addr, nullptr) == 0) return SOE_ADDRNOTAVAIL;
        } else if (!holds6(nullptr, a->addr)) {
            return SOE_ADDRNOTAVAIL;
        }
    }
    uint16_t port = __builtin_bswap16(a->port);
    if (port == 0) port = ep->lport != 0 ? ep->lport : ephemeral(SO_AF_INET6);
    if (port_clash6(so, ep, port, a->addr)) return SOE_ADDRINUSE;   // the endpoint keeps its old port
    ep->lport = port;
    memcpy(ep->lhost6, a->addr, 16);
    return 0;
}

// The interface a datagram to dst leaves by: the socket's scope interface
// for link-local, its multicast interface for groups, else the route's.
netif *out_if6(const socket *so, const uint8_t *dst) {
    if (linklocal6(dst)) return so_scope_if(so->scope);
    if (mcast6(dst)) return so_mcast_if(so);
    return nullptr;
}

int connect6(socket *so, udp_endpoint *ep, const so_sockaddr_in6 *a, uint32_t len) {
    if (a == nullptr || len < sizeof(so_sockaddr_in6)) return SOE_INVAL;
    if (a->family != SO_AF_INET6) return SOE_AFNOSUPPORT;
    if (a->port == 0) return SOE_ADDRNOTAVAIL;
    if (any6(ep->lhost6)) {
        uint8_t src[16];
        // Only the result counts: if no source address can be found, the peer can't be reached.
        // The address itself is thrown away.
        if (ip6_select_source(a->addr, out_if6(so, a->addr), src) != 0) return SOE_HOSTUNREACH;
    }
    if (ep->lport == 0) ep->lport = ephemeral(SO_AF_INET6);
    memcpy(ep->fhost6, a->addr, 16);
    ep->fport = __builtin_bswap16(a->port);
    so->state &= uint16_t(~(SS_ISCONNECTING | SS_ISDISCONNECTING));
    so->state |= SS_ISCONNECTED;
    so->error = 0;
    sb_release_records(&so->rcv);   // only the peer's datagrams from now on
    return 0;
}

int send6(socket *so, udp_endpoint *ep, netbuf *ref, const so_sockaddr_in6 *a, uint32_t len) {
    uint8_t dst[16];
    uint16_t dport;
    if (a != nullptr) {
        if (len != sizeof(so_sockaddr_in6) || a->family != SO_AF_INET6) return SOE_INVAL;
        memcpy(dst, a->addr, 16);
        dport = __builtin_bswap16(a->port);
        if (dport == 0) dport = ep->fport;
        if (dport == 0) return SOE_INVAL;
    } else {
        if ((so->state & SS_ISCONNECTED) == 0) return SOE_INVAL;
        memcpy(dst, ep->fhost6, 16);
        dport = ep->fport;
    }
    if (ref->total_len > udp6_maxalloc()) return SOE_MSGSIZE;
    netif *ifp = out_if6(so, dst);
    // With a multicast interface chosen, a bound source address must be one that this interface
    // holds.
    if (mcast6(dst) && ifp != nullptr && !any6(ep->lhost6) && !holds6(ifp, ep->lhost6)) return SOE_INVAL;
    if (ep->lport == 0) ep->lport = ephemeral(SO_AF_INET6);
    netbuf *pkt = udp6_alloc(ref->total_len, 0);
    if (pkt == nullptr) return SOE_NOBUFS;
    uint32_t at = 0;
    for (netbuf *b = pkt; b != nullptr; b = b->next) {
        memcpy(b->data, ref->data + at, b->len);
        at += b->len;
    }
    pkt->net = ifp;
    const int rc = udp6_send(dst, mcast6(dst) ? 0 : so->scope, dport, ep->lport, pkt);
    return rc < 0 ? rc : 0;
}

int name6(const udp_endpoint *ep, bool peer, void *addr, uint32_t len) {
    if (addr == nullptr || len < sizeof(so_sockaddr_in6)) return SOE_INVAL;
    so_sockaddr_in6 a{};
    a.family = SO_AF_INET6;
    a.port = __builtin_bswap16(peer ? ep->fport : ep->lport);
    memcpy(a.addr, peer ? ep->fhost6 : ep->lhost6, 16);
    memcpy(addr, &a, sizeof a);
    return 0;
}

// The requests that differ by family, on the family's own record.
template <typename Addr>
int family_request(socket *so, udp_endpoint *ep, int req, netbuf *data, void *addr, uint32_t addrlen,
                   int (*bind)(socket *, udp_endpoint *, const Addr *, uint32_t),
                   int (*connect)(socket *, udp_endpoint *, const Addr *, uint32_t),
                   int (*send)(socket *, udp_endpoint *, netbuf *, const Addr *, uint32_t),
                   int (*name)(const udp_endpoint *, bool, void *, uint32_t)) {
    const auto *a = static_cast<const Addr *>(addr);
    switch (req) {
    case PRU_BIND:
        return bind(so, ep, a, addrlen);
    case PRU_CONNECT:
        return connect(so, ep, a, addrlen);
    case PRU_SEND:
        return data != nullptr ? send(so, ep, data, a, addrlen) : SOE_INVAL;
    case PRU_SOCKADDR:
    case PRU_PEERADDR:
        return name(ep, req == PRU_PEERADDR, addr, addrlen);
    default:
        return SOE_OPNOTSUPP;
    }
}

}  // namespace

extern "C" int udp_usrreq(socket *so, int req, netbuf *data, void *addr, uint32_t addrlen) {
    // May be null, before attaching and after detaching. The requests that can live with that are
    // answered in the first switch, the rest only after the null test below it.
    udp_endpoint *ep = udp_find_socket(so);
    switch (req) {
    case PRU_ATTACH: {
        sb_set_limit(&so->rcv, kRecvLimit);
        sb_set_limit(&so->snd, udp6_maxalloc());
        // The port is drawn at attach time, so a socket that never binds already has one to send
        // from and receive on.
        const uint16_t port = ephemeral(so->family);
        udp_endpoint *e = nullptr;
        if (port != 0)
            e = so->family == SO_AF_INET6 ? udp6_open(nullptr, 0, port, udp6_sock_input, so)
                                          : udp_open(0, 0, port, udp_sock_input, so);
        return e != nullptr ? 0 : SOE_INVAL;
    }
    case PRU_DETACH:
        if (ep == nullptr) return SOE_INVAL;
        udp_close(ep);
        so->state &= uint16_t(~(SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING));
        so->state |= SS_CANTSENDMORE | SS_CANTRCVMORE;
        return 0;
    case PRU_RCVD:
        return 0;
    case PRU_DISCONNECT:
        // Clears the peer of both families and keeps the local port and address, so the socket
        // goes on receiving, now from any sender.
        if (ep != nullptr) {
            ep->fhost = 0;
            ep->fport = 0;
            memset(ep->fhost6, 0, 16);
        }
        so->state &= uint16_t(~SS_ISCONNECTED);
        return 0;
    default:
        break;
    }
    // Sending on a detached socket is reported as a broken pipe, other requests as invalid.
    if (ep == nullptr) return req == PRU_SEND ? SOE_PIPE : SOE_INVAL;
    if (so->family == SO_AF_INET6) return family_request(so, ep, req, data, addr, addrlen, bind6, connect6, send6, name6);
    if (so->family != SO_AF_INET) return SOE_AFNOSUPPORT;
    return family_request(so, ep, req, data, addr, addrlen, bind4, connect4, send4, name4);
}

namespace ipstack_internal {
// Null turns a tap off. The input taps run before the length and checksum tests, so they see
// malformed packets as well.
void (*g_udp_input_tap)(const netbuf *pkt) = nullptr;
void (*g_udp_unreach_tap)() = nullptr;
void (*g_udp6_input_tap)(const netbuf *pkt, uint32_t off) = nullptr;
// Endpoints are dropped from the list but not freed. A pointer kept from before is no longer
// found, and udp_close on it does nothing. The taps stay as they are.
void udp_reset_for_tests() {
    g_eps = nullptr;
    g_stats = udp_stats{};
}
}  // namespace ipstack_internal
