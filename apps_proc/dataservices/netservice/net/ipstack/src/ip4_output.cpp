// IPv4 output: the header, the interface and next hop, local copies and
// fragmentation.
#include <string.h>

#include "ip4_internal.h"

using namespace ip4_internal;

namespace {

// Puts IPv4 headers on outgoing datagrams and brings them to an interface. ip_write builds a
// header and ip_raw_write completes one the caller made; both end in ip_route_send, which picks
// interface and next hop by the kind of destination. From there a datagram is looped back to
// input, sent whole through ip_raw_send or cut up by ip_fragment. The identification counter and
// the loop depth are plain globals shared by these paths.
uint16_t g_next_id = 1;

namespace ipi = ip4_internal;

void log_no_route(uint32_t dst) {
    MSG_LOG(MSG_LVL_HIGH, "IP:No Route Found dropping the packet dest %u.%u.%u.%u\n", dst & 0xFF, (dst >> 8) & 0xFF,
            (dst >> 16) & 0xFF, dst >> 24);
}

// Input runs of loop_back in progress (stack lock held).
int g_loop_depth = 0;

// Hands a datagram of ours back to IPv4 input as if received on ifp. A
// datagram sent while such input runs (a socket's receive path answering,
// as the TLS layer does) goes through the receive queue: input run inside
// input would change the receiving connection's queues under its feet.
int loop_back(netbuf *pkt, netif *ifp) {
    pkt->net = ifp;
    // Queued datagrams return 0 at once; only the direct path passes on the result of ip4_input.
    if (g_loop_depth > 0) {
        pkt->type = __builtin_bswap16(NET_TYPE_IP4);
        net_rcvdq_put(pkt);
        return 0;
    }
    ++g_loop_depth;
    const int rc = ip4_input(pkt);
    --g_loop_depth;
    return rc;
}

// Returns 1 with *nh and pkt->net set when the caller still has to send pkt; on 0 or an error pkt
// has been freed here.
int send_multicast(netbuf *pkt, uint32_t dst, uint32_t *nh) {
    uint32_t hop = 0;
    netif *ifp = ip_route_lookup(pkt, &hop);
    // The routed interface counts only if it carries NF_MCAST; otherwise the first one in the list
    // that does takes over.
    if (ifp == nullptr || (ifp->n_flags & NF_MCAST) == 0) {
        ifp = nullptr;
        for (netif *i = if_list(); i != nullptr && ifp == nullptr; i = i->next)
            if ((i->n_flags & NF_MCAST) != 0) ifp = i;
    }
    if (ifp == nullptr) {
        ++ip_mib_get()->ipOutNoRoutes;
        pk_free(pkt);
        return NET_ERR_NO_ROUTE;
    }
    pkt->net = ifp;
    // If this host has joined the group it gets a duplicate, as the original still has to go out.
    // A failed pk_dup costs only the local copy.
    if (ip_group_find(dst, ifp) != nullptr)
        if (netbuf *copy = pk_dup(pkt)) (void)loop_back(copy, ifp);
    // Byte 8 is the TTL: a datagram with TTL 0 may reach local members but must not leave the
    // host.
    if (pkt->data[8] == 0 || is_loopback_net(dst) || dst == ifp->n_ipaddr) {
        pk_free(pkt);
        return 0;
    }
    *nh = dst;
    return 1;
}

}  // namespace

namespace ip4_internal {
uint16_t next_id_net() { return __builtin_bswap16(g_next_id++); }
void output_forget() { g_next_id = 1; }
}  // namespace ip4_internal

extern "C" int ip_start(void) {
    if (if_register_link_type(NET_TYPE_IP4) != 0) return 1;
    mib_start();
    const int rc = routes_start();
    if (rc != 0) return rc;
    // Set after mib_start, which clears the counters and would wipe it.
    ip_mib_get()->ipForwarding = 1;
    return 0;
}

// Writes bytes 0 to 11 of the header only. The caller must already have stored source and
// destination, in network order, in the 8 bytes just ahead of pkt->data, which become header bytes
// 12 to 19.
extern "C" int ip_write(netbuf *pkt, uint8_t protocol) {
    if (pkt == nullptr) return NET_ERR_NOBODY;
    if (uint32_t(pkt->data - pkt->buf_start) < 20) {
        pk_free(pkt);
        return NET_ERR_NOBODY;
    }
    pkt->data -= 20;
    pkt->len += 20;
    pkt->total_len += 20;
    uint8_t *ip = pkt->data;
    ip[0] = 0x45;
    ip[1] = 0;
    wr16(ip + 2, uint16_t(pkt->total_len));
    const uint16_t id = next_id_net();
    // The identification is already in network order, so it is copied as it stands; wr16 would
    // swap it again.
    memcpy(ip + 4, &id, 2);
    ip[6] = ip[7] = 0;
    const uint32_t ttl = ip_mib_get()->ipDefaultTTL;
    ip[8] = uint8_t(ttl != 0 ? ttl : 64);
    ip[9] = protocol;
    ip4_set_checksum(ip, 20);
    ++ip_mib_get()->ipOutRequests;
    return ip_route_send(pkt);
}

extern "C" int ip4_send(netbuf *pkt, uint8_t protocol) { return ip_write(pkt, protocol); }

extern "C" int ip_raw_write(netbuf *pkt) {
    if (pkt == nullptr) return NET_ERR_NOBODY;
    // A first buffer under 20 bytes yields 0 here and so fails the next test without its data
    // being read.
    const uint32_t ihl = pkt->len >= 20 ? uint32_t(pkt->data[0] & 0x0F) * 4 : 0;
    if (ihl < 20 || ihl > pkt->len) {
        pk_free(pkt);
        return NET_ERR_MALFORMED;
    }
    uint8_t *ip = pkt->data;
    // An identification of 0 means the caller left the choice to the stack.
    if (ip[4] == 0 && ip[5] == 0) {
        const uint16_t id = next_id_net();
        memcpy(ip + 4, &id, 2);
    }
    ip4_set_checksum(ip, ihl);
    ++ip_mib_get()->ipOutRequests;
    return ip_route_send(pkt);
}

extern "C" int ip_route_send(netbuf *pkt) {
    if (pkt == nullptr || pkt->len < 20) {
        pk_free(pkt);
        return NET_ERR_NOBODY;
    }
    const uint32_t dst = rd32n(pkt->data + 16);
    uint32_t nh = 0;
    netif *ifp = nullptr;
    if (is_multicast(dst)) {
        const int rc = send_multicast(pkt, dst, &nh);
        if (rc != 1) return rc;
        ifp = pkt->net;
    } else if (dst == kBroadcast) {
        // A limited broadcast names no route, so the caller must have chosen the interface in
        // pkt->net beforehand.
        ifp = pkt->net;
        nh = dst;
        if (ifp == nullptr) {
            ++ip_mib_get()->ipOutNoRoutes;
            pk_free(pkt);
            return NET_ERR_NO_ROUTE;
        }
    } else {
        ifp = ip_route_lookup(pkt, &nh);
        if (ifp == nullptr) {
            ++ip_mib_get()->ipOutNoRoutes;
            log_no_route(dst);
            pk_free(pkt);
            return NET_ERR_NO_ROUTE;
        }
        pkt->net = ifp;
        if (dst == ifp->n_ipaddr) {
            // ours: it never leaves (a loopback destination only where the
            // interface hands it back)
            if (is_loopback_net(dst) && (ifp->n_flags & NF_NBPROT) == 0) {
                pk_free(pkt);
                return NET_ERR_MALFORMED;
            }
            return loop_back(pkt, ifp);
        }
    }
    pkt->net = ifp;
    // The mtu includes the link header: with mtu 1514 and lnh 14, 1500 bytes go out whole and 1501
    // are fragmented.
    if (int32_t(pkt->total_len) + ifp->lnh > ifp->mtu) return ip_fragment(pkt, nh);
    return ip_raw_send(pkt, nh);
}

extern "C" int ip_fragment(netbuf *pkt, uint32_t next_hop) {
    if (pkt == nullptr || pkt->net == nullptr || pkt->len < 20) {
        pk_free(pkt);
        return NET_ERR_NOBODY;
    }
    ip_mib *mib = ip_mib_get();
    netif *ifp = pkt->net;
    const uint8_t *ip = pkt->data;
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4, total = rd16(ip + 2);
    const uint16_t field = rd16(ip + 6);
    // The datagram's source is told that fragmentation was needed (code 4). The message is built
    // from pkt, so pkt is freed only afterwards.
    if ((field & kDF) != 0) {
        icmp_unreach_send(4, rd32n(ip + 12), ifp->n_ipaddr, pkt, 1, ifp);
        ++mib->ipFragFails;
        pk_free(pkt);
        return 0;
    }
    const int32_t room = ifp->mtu - ifp->lnh - int32_t(ihl);
    if (int32_t(total) + ifp->lnh <= ifp->mtu) return NET_ERR_MALFORMED;
    if (ihl < 20 || ihl > pkt->len || total < ihl || room < 8 || pkt->total_len < total) {
        ++mib->ipFragFails;
        pk_free(pkt);
        return NET_ERR_NOBODY;
    }
    // Offsets count 8-byte units, so each piece but the last must be a multiple of 8. With mtu
    // 1500, lnh 14 and a 20-byte header, room is 1466 and chunk 1464.
    const uint32_t chunk = uint32_t(room) & ~7u;
    const uint32_t headroom = uint32_t(if_max_lnh()) + 2;
    // Nonzero when the datagram is itself a fragment; the new offsets continue from it.
    const uint32_t base = field & kOffsetMask;
    int rc = 0;
    for (uint32_t sent = 0; sent < total - ihl;) {
        const uint32_t n = total - ihl - sent > chunk ? chunk : total - ihl - sent;
        const bool last = sent + n == total - ihl;
        netbuf *f = pk_alloc(headroom + ihl + n, 1);
        if (f == nullptr) {
            rc = NET_ERR_NO_BUFFER;
            break;
        }
        f->data = f->buf_start + headroom;
        f->len = f->total_len = ihl + n;
        f->net = ifp;
        f->flags |= pkt->flags & (NB_LL_BROADCAST | NB_LL_MULTICAST);
        if (pkt_chain_read_at(pkt, 0, f->data, int32_t(ihl)) != int32_t(ihl)) {
            pk_free(f);
            rc = -37;
            break;
        }
        if (pkt_chain_read_at(pkt, int32_t(ihl + sent), f->data + ihl, int32_t(n)) != int32_t(n)) {
            pk_free(f);
            rc = -36;
            break;
        }
        uint8_t *h = f->data;
        wr16(h + 2, uint16_t(ihl + n));
        // With base 0 and sent 1464 the offset becomes 183.
        uint16_t ff = uint16_t((field & (kDF | 0x8000)) | ((base + sent / 8) & kOffsetMask));
        // The last piece keeps MF if the input had it, because more fragments of the original
        // datagram follow elsewhere.
        if (!last || (field & kMF) != 0) ff |= kMF;
        wr16(h + 6, ff);
        ip4_set_checksum(h, ihl);
        ++mib->ipFragCreates;
        sent += n;
        rc = ip_raw_send(f, next_hop);
        if (rc < 0) break;
    }
    // The pieces are copies, so the original is released whether or not they all went out.
    pk_free(pkt);
    if (rc < 0) {
        ++mib->ipFragFails;
        return rc;
    }
    ++mib->ipFragOKs;
    return 0;
}
