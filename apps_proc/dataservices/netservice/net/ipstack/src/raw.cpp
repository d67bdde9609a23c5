// Raw IP sockets: the request entry, the receive routines, and the
// protocol-255 address-capture sockets with their filter lists. The raw
// endpoints themselves are the IPv4 input's; a socket keeps its own.
#include <string.h>

#include "ip4.h"
#include "ip6.h"
#include "ipstack_internal.h"
#include "net_text.h"
#include "raw.h"

// Serves raw IPv4 and IPv6 sockets, from the socket layer's requests down to IP output and back up
// into the receive buffer. raw_usrreq opens an endpoint with the socket as its owner; bind and
// connect store addresses in that endpoint, and input matches packets against them. Sending copies
// the caller's bytes into a new packet, while receiving goes through append, which queues the
// datagram with its sender's address. Capture sockets hold their address exclusively among raw
// sockets and skip the peers on a filter list, kept on the endpoint for IPv4 and on the socket for
// IPv6. The stack's lock guards this state, and send4 and ip6_raw_deliver drop it for part of
// their work.
struct raw6_node {
    raw6_node *next;
    uint8_t addr[16];
};

namespace {

// The protocol number that marks a capture socket. In IPv6 delivery such a socket matches whatever
// the next header is.
constexpr uint8_t kCapture = 255;

// True for the all-zero address, which in an endpoint means not bound or not connected.
bool any6(const uint8_t *a) {
    for (int i = 0; i < 16; ++i)
        if (a[i] != 0) return false;
    return true;
}
// Tests the fe80::/10 prefix: the mask keeps the top two bits of the second byte, so fe80 up to
// febf match.
bool linklocal6(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
bool mcast6(const uint8_t *a) { return a[0] == 0xFF; }
bool own_header(const socket *so) { return (so->options & SO_OPT_OWN_HEADER) != 0; }

// Live raw sockets of a family, for the exclusivity checks and IPv6 input.
template <typename F> socket *find_raw(int family, F &&want) {
    // Sockets without an endpoint or with SS_NOFDREF set are passed over before want runs, so the
    // tests handed in can use s->raw_ep without checking it.
    for (socket *s = socket_list(); s != nullptr; s = s->next)
        if (s->type == SOCK_RAW_T && s->family == family && s->raw_ep != nullptr && (s->state & SS_NOFDREF) == 0 &&
            want(s))
            return s;
    return nullptr;
}

bool holds4(uint32_t addr) {
    for (netif *i = if_list(); i != nullptr; i = i->next)
        if (i->n_ipaddr == addr) return true;
    return false;
}
bool holds6(const netif *ifp, const uint8_t *addr) { return so_ip6_addr_held(ifp, addr) != 0; }

// Wraps the packet as one datagram of the receive buffer; 1 when there is
// no room (the caller frees it).
int append(socket *so, netbuf *pkt, const void *sender, uint32_t sender_len, uint32_t strip) {
    int rc = 1;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // Validity is checked under the lock, since ip6_raw_deliver calls in after letting the lock go
    // and the socket may have closed meanwhile. The size test is strict and counts the header
    // still to be stripped: with hiwat 32768 and 31748 bytes queued, a 1020-byte packet is
    // refused.
    if (so_valid(so) == 0 && (so->state & SS_CANTRCVMORE) == 0 &&
        uint64_t(so->rcv.cc) + pkt->total_len < so->rcv.hiwat && pkt->total_len >= strip) {
        if (strip != 0) pkt = pkt_chain_trim_head(pkt, int32_t(strip), nullptr);
        if (pkt != nullptr && sb_append_datagram(&so->rcv, sender, sender_len, pkt)) {
            sb_wakeup(so, &so->rcv);
            rc = 0;
        } else if (pkt == nullptr) {
            rc = 0;   // trimming let the packet go
        }
    }
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}

// A header the socket wrote itself must describe the bytes it sends: the
// layers below trust its version, header length and total length.
bool sound_header4(const uint8_t *d, uint32_t len) {
    // The length is tested first because the following checks read bytes 0 to 3.
    if (len < 20 || (d[0] >> 4) != 4) return false;
    const uint32_t ihl = uint32_t(d[0] & 0x0F) * 4;
    // A first byte of 0x45 gives a header of 20 bytes, and length bytes 00 54 then demand exactly
    // 84 bytes of data.
    return ihl >= 20 && ihl <= len && uint32_t(d[2] << 8 | d[3]) == len;
}
bool sound_header6(const uint8_t *d, uint32_t len) {
    // The IPv6 length field leaves out the fixed header, so 100 bytes of data must carry 60 there.
    return len >= 40 && (d[0] >> 4) == 6 && uint32_t(d[4] << 8 | d[5]) == len - 40;
}

// ---- IPv4 -----------------------------------------------------------------------------------
int bind4(socket *so, const so_sockaddr_in *a, uint32_t len) {
    if (a == nullptr || len != sizeof(so_sockaddr_in)) return SOE_INVAL;
    const uint32_t addr = a->addr;
    const bool capture = so->proto_num == kCapture;
    if (capture) {
        // A capture socket needs a definite address that no capture socket holds. The search
        // includes this socket too, so binding again to the same address is refused.
        if (addr == 0 || raw255_bound_to(addr)) return SOE_INVAL;
        // Other raw sockets at the address also stand in the way, whatever their protocol. The
        // branch below is the reverse rule: an ordinary socket cannot bind to a captured address,
        // but may bind to 0.
        if (find_raw(SO_AF_INET, [&](socket *s) { return s != so && s->raw_ep->lhost == addr; })) return SOE_INVAL;
    } else if (addr != 0 && raw255_bound_to(addr)) {
        return SOE_INVAL;
    }
    if (addr != 0 && !holds4(addr)) return SOE_ADDRNOTAVAIL;
    // Stored only after the checks, so a failed bind leaves the earlier address in force.
    so->raw_ep->lhost = addr;
    return 0;
}

// Shared by both families. The all-zero peer takes the connected state away, which is how a raw
// socket is disconnected, as PRU_DISCONNECT itself changes nothing.
int connect_common(socket *so, bool any) {
    so->state &= uint16_t(~(SS_ISCONNECTING | SS_ISDISCONNECTING));
    if (any)
        so->state &= uint16_t(~SS_ISCONNECTED);
    else
        so->state |= SS_ISCONNECTED;
    // Queued datagrams were accepted under the previous peer setting, so they are released when it
    // changes.
    sb_release_records(&so->rcv);
    return 0;
}

int connect4(socket *so, const so_sockaddr_in *a, uint32_t len) {
    if (a == nullptr || len != sizeof(so_sockaddr_in)) return SOE_INVAL;
    so->raw_ep->fhost = a->addr;
    return connect_common(so, a->addr == 0);
}

// Prefers the interface that holds the bound address and otherwise takes the first one with an
// address. The lhost test keeps an unbound socket from matching an interface whose address is
// still 0.
netif *broadcast_if(const socket *so) {
    for (netif *i = if_list(); i != nullptr; i = i->next)
        if (so->raw_ep->lhost != 0 && i->n_ipaddr == so->raw_ep->lhost) return i;
    for (netif *i = if_list(); i != nullptr; i = i->next)
        if (i->n_ipaddr != 0) return i;
    return nullptr;
}


// Expects the stack's lock held and returns with it held. The bytes are read straight from
// ref->data, so they must lie in one buffer; ref itself stays with the caller.
int send4(socket *so, const netbuf *ref, const so_sockaddr_in *a, uint32_t len) {
    uint32_t dst;
    // An address goes with an unconnected socket and no address with a connected one; the other
    // two combinations are errors.
    if (a != nullptr) {
        if (len != sizeof(so_sockaddr_in)) return SOE_INVAL;
        if (so->state & SS_ISCONNECTED) return SOE_ISCONN;
        dst = a->addr;
    } else {
        if ((so->state & SS_ISCONNECTED) == 0) return SOE_NOTCONN;
        dst = so->raw_ep->fhost;
    }
    const bool own = own_header(so);
    if (ref->total_len > rawip_max(own)) return SOE_MSGSIZE;
    if (own && !sound_header4(ref->data, ref->total_len)) return SOE_INVAL;
    netbuf *pkt = rawip_alloc(ref->total_len, own);
    if (pkt == nullptr) return SOE_NOBUFS;
    memcpy(pkt->data, ref->data, ref->total_len);   // one buffer: rawip_alloc's
    if (own) {
        // the socket wrote the header: the destination is the header's
        memcpy(&dst, pkt->data + 16, 4);
    }
    // The limited broadcast address names no network from which to choose an interface, so one is
    // picked here.
    if (dst == 0xFFFFFFFFu) {
        pkt->net = broadcast_if(so);
        if (pkt->net == nullptr) {
            pk_free(pkt);
            return SOE_ADDRNOTAVAIL;
        }
    }
    int rc;
    // The lock is let go while IP output runs and taken again before returning. The packet is
    // handed over here and is not touched afterwards.
    net_resource_unlock(NET_LOCK_STACK);
    if (own) {
        rc = ip_raw_write(pkt);
    } else {
        uint32_t src = so->raw_ep->lhost;
        // The source is the bound address if there is one, then that of the broadcast interface,
        // then the one chosen for the destination.
        if (src == 0) src = pkt->net != nullptr ? pkt->net->n_ipaddr : ip_source_for(dst);
        // These eight bytes are where source and destination lie in a 20-byte IPv4 header that
        // ends at the payload, at offsets 12 and 16. ip_write is given no addresses as arguments,
        // so they must be in place before the call.
        memcpy(pkt->data - 8, &src, 4);
        memcpy(pkt->data - 4, &dst, 4);
        rc = ip_write(pkt, so->proto_num);
    }
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // A positive result from the output also counts as success.
    return rc < 0 ? rc : 0;
}

// ---- IPv6 -----------------------------------------------------------------------------------
int bind6(socket *so, const so_sockaddr_in6 *a, uint32_t len) {
    if (a == nullptr || len != sizeof(so_sockaddr_in6)) return SOE_INVAL;
    const uint8_t *addr = a->addr;
    const bool capture = so->proto_num == kCapture;
    // The same exclusivity rules as in bind4, with the all-zero address standing for unbound.
    if (capture) {
        if (any6(addr) || raw6_255_bound_to(addr)) return SOE_INVAL;
        if (find_raw(SO_AF_INET6, [&](socket *s) { return s != so && memcmp(s->raw_ep->lhost6, addr, 16) == 0; }))
            return SOE_INVAL;
    } else if (!any6(addr) && raw6_255_bound_to(addr)) {
        return SOE_INVAL;
    }
    if (!any6(addr)) {
        const netif *ifp = nullptr;
        // A link-local address has meaning only on one link, so the socket's scope says which
        // interface must hold it. For a global address ifp stays null.
        if (linklocal6(addr)) {
            ifp = so_scope_if(so->scope);
        } else if (mcast6(addr)) {
            ifp = so_mcast_if(so);
            if (ifp == nullptr) return NET_ERR_MALFORMED;
        }
        if (!holds6(ifp, addr)) return SOE_ADDRNOTAVAIL;
    }
    memcpy(so->raw_ep->lhost6, addr, 16);
    return 0;
}

int connect6(socket *so, const so_sockaddr_in6 *a, uint32_t len) {
    if (a == nullptr || len != sizeof(so_sockaddr_in6)) return SOE_INVAL;
    const uint8_t *addr = a->addr;
    if (!any6(addr)) {
        if (mcast6(addr)) return SOE_ADDRNOTAVAIL;
        if (linklocal6(addr) && so_scope_if(so->scope) == nullptr && if_list() == nullptr) return SOE_ADDRNOTAVAIL;
        uint8_t src[16];
        // The selected source is thrown away; the call only proves that one exists for this peer.
        // Link-local peers skip it and need just a scope interface or a non-empty interface list.
        if (!linklocal6(addr) && ip6_select_source(addr, nullptr, src) != 0) return NET_ERR_MALFORMED;
    }
    memcpy(so->raw_ep->fhost6, addr, 16);
    return connect_common(so, any6(addr));
}

int send6(socket *so, const netbuf *ref, const so_sockaddr_in6 *a, uint32_t len) {
    uint8_t dst[16];
    if (a != nullptr) {
        if (len != sizeof(so_sockaddr_in6)) return SOE_INVAL;
        if (so->state & SS_ISCONNECTED) return SOE_ISCONN;
        memcpy(dst, a->addr, 16);
    } else {
        if ((so->state & SS_ISCONNECTED) == 0) return SOE_NOTCONN;
        memcpy(dst, so->raw_ep->fhost6, 16);
    }
    const bool own = own_header(so);
    if (ref->total_len > rawip6_max(own)) return SOE_MSGSIZE;
    if (own && !sound_header6(ref->data, ref->total_len)) return SOE_INVAL;
    // Only link-local and multicast destinations fix the interface here; for others it stays null.
    netif *ifp = linklocal6(dst) ? so_scope_if(so->scope) : mcast6(dst) ? so_mcast_if(so) : nullptr;
    // A bound source must belong to the interface the multicast leaves by.
    if (mcast6(dst) && ifp != nullptr && !any6(so->raw_ep->lhost6) && !holds6(ifp, so->raw_ep->lhost6))
        return SOE_INVAL;
    // Room for the IPv6 header is added only when the socket did not write its own.
    const uint32_t head = own ? 0 : 40;
    // rawip6_alloc
    netbuf *pkt = pk_alloc(ref->total_len + head + uint32_t(if_max_lnh()), 0);
    if (pkt == nullptr) return SOE_NOBUFS;
    // The space in front is left for the longest link header, so that lower layers can put theirs
    // before the packet without a copy.
    pkt->data = pkt->buf_start + if_max_lnh();
    pkt->len = pkt->total_len = ref->total_len + head;
    memcpy(pkt->data + head, ref->data, ref->total_len);
    pkt->net = ifp;
    if (!own) {
        uint8_t *h = pkt->data;
        memset(h, 0, 40);
        // Version 6, with traffic class and flow label zero.
        h[0] = 0x60;
        // The payload length is stored high byte first: 300 bytes become 01 2C.
        h[4] = uint8_t(ref->total_len >> 8);
        h[5] = uint8_t(ref->total_len);
        h[6] = so->proto_num;
        memcpy(h + 24, dst, 16);
        // With no scope interface for a link-local destination, the first interface in the list is
        // used.
        if (pkt->net == nullptr && linklocal6(dst)) pkt->net = if_list();
        if (any6(so->raw_ep->lhost6)) {
            if (ip6_select_source(dst, pkt->net, h + 8) != 0) {
                // The packet has not been handed on yet, so it must be freed here.
                pk_free(pkt);
                return NET_ERR_NO_IFACE;
            }
        } else {
            memcpy(h + 8, so->raw_ep->lhost6, 16);
        }
    }
    pkt->ip6_hdr = pkt->data;
    // rawip6_send
    const int rc = own ? rawip6_send_header(pkt) : ip6_send(pkt, IP6_SEND_HOPS);
    return rc < 0 ? rc : 0;
}

// True when the peer is on the socket's list of excluded IPv6 addresses.
bool filtered6(const socket *so, const uint8_t *peer) {
    for (const raw6_node *n = so->filter6; n != nullptr; n = n->next)
        if (memcmp(n->addr, peer, 16) == 0) return true;
    return false;
}

// Gives the local or the peer address, all zero when not bound or not connected. The structure is
// built zeroed and then copied, so fields not set here reach the caller as 0.
int name(socket *so, bool peer, void *addr, uint32_t len) {
    if (addr == nullptr) return SOE_INVAL;
    if (so->family == SO_AF_INET6) {
        if (len < sizeof(so_sockaddr_in6)) return SOE_INVAL;
        so_sockaddr_in6 a{};
        a.family = SO_AF_INET6;
        memcpy(a.addr, peer ? so->raw_ep->fhost6 : so->raw_ep->lhost6, 16);
        memcpy(addr, &a, sizeof a);
        return 0;
    }
    if (len < sizeof(so_sockaddr_in)) return SOE_INVAL;
    so_sockaddr_in a{};
    a.family = SO_AF_INET;
    a.addr = peer ? so->raw_ep->fhost : so->raw_ep->lhost;
    memcpy(addr, &a, sizeof a);
    return 0;
}

}  // namespace

extern "C" uint32_t rawip6_max(int header_supplied) {
    const uint32_t usable = pk_usable_bytes();
    // 65495 is 65535 less the 40-byte header that send6 adds. Below the cap the buffer pool
    // decides: 2000 usable bytes allow 1960 without a supplied header, and fewer than 40 allow 0
    // and do not wrap.
    if (usable > 65535) return header_supplied ? 65535 : 65495;
    const uint32_t ip = header_supplied ? 0 : 40;
    return usable > ip ? usable - ip : 0;
}

// Works in two steps: the first switch takes the requests that can run without an endpoint, and
// the second those that need one.
extern "C" int raw_usrreq(socket *so, int req, netbuf *data, void *addr, uint32_t addrlen) {
    switch (req) {
    case PRU_ATTACH: {
        // For this request addrlen carries the protocol number, which has to fit in one byte.
        if (addrlen > 255) return SOE_INVAL;
        const bool v6 = so->family == SO_AF_INET6;
        sb_set_limit(&so->snd, v6 ? rawip6_max(own_header(so)) : rawip_max(own_header(so)));
        sb_set_limit(&so->rcv, 32768);
        // rawip6_open: an IPv6 endpoint is opened as any other and marked below.
        so->raw_ep = rawip_open(uint8_t(addrlen), 0, 0, v6 ? raw6_sock_input : raw_sock_input, so);
        if (so->raw_ep == nullptr) return SOE_INVAL;
        // IPv4 input passes over endpoints of the other family
        if (v6) so->raw_ep->family = NET_AF_INET6;
        return 0;
    }
    case PRU_DETACH:
        if (so->raw_ep == nullptr) return SOE_INVAL;
        // The filter goes before the endpoint, because the IPv4 list hangs from it.
        raw_filter_clear(so);
        rawip_close(so->raw_ep);
        so->raw_ep = nullptr;
        so->state &= uint16_t(~(SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING));
        so->state |= SS_CANTSENDMORE | SS_CANTRCVMORE;
        return 0;
    case PRU_DISCONNECT:
    case PRU_RCVD:
        return 0;
    default:
        break;
    }
    // After a detach, or before an attach, a send gets a different error from the other requests.
    if (so->raw_ep == nullptr) return req == PRU_SEND ? SOE_CONNREFUSED : SOE_INVAL;
    const bool v6 = so->family == SO_AF_INET6;
    switch (req) {
    case PRU_BIND:
        return v6 ? bind6(so, static_cast<const so_sockaddr_in6 *>(addr), addrlen)
                  : bind4(so, static_cast<const so_sockaddr_in *>(addr), addrlen);
    case PRU_CONNECT:
        // A capture socket listens to its address as a whole, so it has no single peer.
        if (so->proto_num == kCapture) return SOE_INVAL;
        return v6 ? connect6(so, static_cast<const so_sockaddr_in6 *>(addr), addrlen)
                  : connect4(so, static_cast<const so_sockaddr_in *>(addr), addrlen);
    case PRU_SEND:
        if (data == nullptr) return SOE_INVAL;
        // Both send routines copy from data and do not free it, so it remains the caller's.
        return v6 ? send6(so, data, static_cast<const so_sockaddr_in6 *>(addr), addrlen)
                  : send4(so, data, static_cast<const so_sockaddr_in *>(addr), addrlen);
    case PRU_SOCKADDR:
    case PRU_PEERADDR:
        return name(so, req == PRU_PEERADDR, addr, addrlen);
    default:
        return SOE_OPNOTSUPP;
    }
}

// The packet must start at its IPv4 header, with at least 20 bytes in the first buffer, as the
// source address is read directly at offset 12. Returns 0 when the packet was taken and 1 when it
// was not.
extern "C" int raw_sock_input(netbuf *pkt, void *owner) {
    auto *so = static_cast<socket *>(owner);
    if (pkt == nullptr || pkt->len < 20) return 1;
    so_sockaddr_in sender{};
    sender.family = SO_AF_INET;
    memcpy(&sender.addr, pkt->data + 12, 4);
    const uint32_t ihl = uint32_t(pkt->data[0] & 0x0F) * 4;
    // The reader gets the payload alone unless the socket handles headers itself. A first byte of
    // 0x46 means that 24 bytes are stripped, options included.
    return append(so, pkt, &sender, sizeof sender, own_header(so) ? 0 : ihl);
}

extern "C" int raw6_sock_input(netbuf *pkt, void *owner) {
    auto *so = static_cast<socket *>(owner);
    if (pkt == nullptr || pkt->len < 40) return 1;
    so_sockaddr_in6 sender{};
    sender.family = SO_AF_INET6;
    memcpy(sender.addr, pkt->data + 8, 16);
    // Only the fixed 40-byte header is stripped, so whatever follows it reaches the reader.
    return append(so, pkt, &sender, sizeof sender, own_header(so) ? 0 : 40);
}

// ---- capture sockets ------------------------------------------------------------------------
extern "C" int raw255_bound_to(uint32_t addr) {
    // Without this test, address 0 would match capture sockets that are not bound yet.
    if (addr == 0) return 0;
    return find_raw(SO_AF_INET, [&](socket *s) { return s->proto_num == kCapture && s->raw_ep->lhost == addr; }) !=
           nullptr;
}

extern "C" int raw6_255_bound_to(const uint8_t addr[16]) {
    if (addr == nullptr || any6(addr)) return 0;
    return find_raw(SO_AF_INET6, [&](socket *s) {
               return s->proto_num == kCapture && memcmp(s->raw_ep->lhost6, addr, 16) == 0;
           }) != nullptr;
}

// Returns 1 when the capture socket bound to local excludes this peer, and 0 when it does not or
// when there is no such socket.
extern "C" int raw255_filter_has(uint32_t local, uint32_t peer) {
    socket *so = find_raw(SO_AF_INET, [&](socket *s) { return s->proto_num == kCapture && s->raw_ep->lhost == local; });
    if (so == nullptr) return 0;
    for (const rawip_addr_node *n = so->raw_ep->exclude4; n != nullptr; n = n->next)
        if (n->addr == peer) return 1;
    return 0;
}

extern "C" int raw6_255_filter_has(const uint8_t local[16], const uint8_t peer[16]) {
    socket *so = find_raw(SO_AF_INET6, [&](socket *s) {
        return s->proto_num == kCapture && memcmp(s->raw_ep->lhost6, local, 16) == 0;
    });
    return so != nullptr && filtered6(so, peer) ? 1 : 0;
}

// Returns 1 for a capture socket that still lacks its own-header option, its endpoint or a bound
// address. Sockets of other kinds are not held back and give 0.
extern "C" int raw255_not_ready(const socket *so) {
    if (so == nullptr || so->type != SOCK_RAW_T || so->proto_num != kCapture) return 0;
    if (!own_header(so) || so->raw_ep == nullptr) return 1;
    return so->family == SO_AF_INET6 ? any6(so->raw_ep->lhost6) : so->raw_ep->lhost == 0;
}

// IPv6 input's capture test and delivery (the demultiplexer's).
extern "C" int ip6_raw_claims(const netbuf *pkt) {
    if (pkt == nullptr || pkt->len < 40) return 0;
    const uint8_t *h = pkt->data;
    // Offsets 24 and 8 are the destination and source of the IPv6 header. A packet is claimed when
    // a capture socket holds its destination and does not exclude its source.
    return raw6_255_bound_to(h + 24) && !raw6_255_filter_has(h + 24, h + 8);
}

extern "C" int rawip6_input(netbuf *pkt) {
    if (pkt == nullptr || pkt->len < 40) return NET_ERR_NOBODY;
    // Byte 6 of the IPv6 header is the next-header value that the sockets' protocols are compared
    // with.
    return ip6_raw_deliver(pkt, pkt->data[6]);
}

// Must be called with the stack's lock held, and returns with it held. A result of 0 means that
// pkt has been consumed; NET_ERR_NOBODY means that no socket took it.
extern "C" int ip6_raw_deliver(netbuf *pkt, uint8_t next) {
    if (pkt == nullptr || pkt->len < 40) return NET_ERR_NOBODY;
    const uint8_t *h = pkt->data;
    // the matches first: the receive routine runs with the stack's lock let
    // go, and checks its socket is still there
    socket *hits[16];
    uint32_t n = 0;
    // The search ends once hits is full, so one packet reaches at most 16 sockets.
    for (socket *s = socket_list(); s != nullptr && n < 16; s = s->next) {
        if (s->type != SOCK_RAW_T || s->family != SO_AF_INET6 || s->raw_ep == nullptr || (s->state & SS_NOFDREF))
            continue;
        const raw_endpoint *ep = s->raw_ep;
        // An endpoint protocol of 0 matches whatever the next header is, just like the capture
        // protocol.
        if (ep->protocol != 0 && ep->protocol != kCapture && ep->protocol != next) continue;
        // Unlike an ordinary socket, a capture socket gets nothing until it is bound, nor does it
        // see peers on its filter list.
        if (ep->protocol == kCapture && (any6(ep->lhost6) || filtered6(s, h + 8))) continue;
        // An address left all zero in the endpoint matches every packet. The same holds for the
        // peer on the next line.
        if (!any6(ep->lhost6) && memcmp(ep->lhost6, h + 24, 16) != 0) continue;
        if (!any6(ep->fhost6) && memcmp(ep->fhost6, h + 8, 16) != 0) continue;
        hits[n++] = s;
    }
    if (n == 0) return NET_ERR_NOBODY;
    bool taken = false;
    net_resource_unlock(NET_LOCK_STACK);
    // the last match gets the packet itself, each earlier one a copy
    for (uint32_t i = 0; i + 1 < n; ++i) {
        netbuf *copy = pk_dup(pkt);
        // A failed copy costs only this one socket its datagram.
        if (copy == nullptr) continue;
        if (raw6_sock_input(copy, hits[i]) == 0)
            taken = true;
        else
            pk_free(copy);
    }
    const bool last_took = raw6_sock_input(pkt, hits[n - 1]) == 0;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    if (last_took) return 0;
    // The last match refused the packet itself but an earlier one has a copy, so delivery
    // succeeded and the original has to be freed here.
    if (taken) {
        pk_free(pkt);
        return 0;
    }
    return NET_ERR_NOBODY;
}

// ---- filter lists ---------------------------------------------------------------------------
extern "C" void so_addr_list_free(so_addr_list *list) {
    while (list != nullptr) {
        so_addr_list *next = list->next;
        net_free(list);
        list = next;
    }
}

// Empties both lists and resets their heads, so calling it again does no harm. The IPv6 list is on
// the socket and is cleared even without an endpoint.
extern "C" void raw_filter_clear(socket *so) {
    if (so->raw_ep != nullptr) {
        for (rawip_addr_node *n = so->raw_ep->exclude4; n != nullptr;) {
            rawip_addr_node *next = n->next;
            net_free(n);
            n = next;
        }
        so->raw_ep->exclude4 = nullptr;
    }
    for (raw6_node *n = so->filter6; n != nullptr;) {
        raw6_node *next = n->next;
        net_free(n);
        n = next;
    }
    so->filter6 = nullptr;
}

// Replaces the whole filter; an empty list just clears it. If memory runs out while adding, the
// filter ends up empty, as the old one has already gone.
extern "C" int raw_filter_set(socket *so, const so_addr_list *list) {
    if (so->raw_ep == nullptr) return NET_ERR_NOBODY;
    // every record first: a bad one leaves the old list as it was
    for (const so_addr_list *n = list; n != nullptr; n = n->next) {
        if (n->addr.in.family != so->family) return NET_ERR_NOBODY;
        // Neither the zero address nor the broadcast address can name a single peer. The IPv6 test
        // refuses the all-zero and multicast addresses likewise.
        if (so->family == SO_AF_INET && (n->addr.in.addr == 0 || n->addr.in.addr == 0xFFFFFFFFu))
            return NET_ERR_NOBODY;
        if (so->family == SO_AF_INET6 && (any6(n->addr.in6.addr) || mcast6(n->addr.in6.addr))) return NET_ERR_NOBODY;
    }
    raw_filter_clear(so);
    for (const so_addr_list *n = list; n != nullptr; n = n->next) {
        if (so->family == SO_AF_INET) {
            // raw_filter_add (no duplicates), for each family
            bool dup = false;
            for (const rawip_addr_node *e = so->raw_ep->exclude4; e != nullptr; e = e->next) dup |= e->addr == n->addr.in.addr;
            if (dup) continue;
            if (rawip_exclude(so->raw_ep, n->addr.in.addr) != 0) {
                raw_filter_clear(so);
                return NET_ERR_NO_MEMORY;
            }
        } else {
            // Repeated addresses are skipped, so a list of a, b, a stores two entries.
            if (filtered6(so, n->addr.in6.addr)) continue;
            auto *e = static_cast<raw6_node *>(net_zalloc(sizeof(raw6_node)));
            if (e == nullptr) {
                raw_filter_clear(so);
                return NET_ERR_NO_MEMORY;
            }
            memcpy(e->addr, n->addr.in6.addr, 16);
            // New entries go in front, so a, b, c is stored and later listed as c, b, a.
            e->next = so->filter6;
            so->filter6 = e;
        }
    }
    return 0;
}

// Builds a fresh copy of the filter in stored order, which the caller releases with
// so_addr_list_free. An empty filter succeeds with a null list.
extern "C" int raw_filter_list(socket *so, so_addr_list **out) {
    *out = nullptr;
    if (so->raw_ep == nullptr) return NET_ERR_NOBODY;
    so_addr_list **tail = out;
    auto add = [&]() -> so_addr_list * {
        auto *n = static_cast<so_addr_list *>(net_zalloc(sizeof(so_addr_list)));
        if (n == nullptr) {
            // The part built so far is released, so a failure never leaves the caller with half a
            // list.
            so_addr_list_free(*out);
            *out = nullptr;
            return nullptr;
        }
        *tail = n;
        // tail is the place where the next record gets linked in. Records come zeroed, so the last
        // one already ends the list.
        tail = &n->next;
        return n;
    };
    if (so->family == SO_AF_INET) {
        for (const rawip_addr_node *e = so->raw_ep->exclude4; e != nullptr; e = e->next) {
            so_addr_list *n = add();
            if (n == nullptr) return NET_ERR_NO_MEMORY;
            n->addr.in.family = SO_AF_INET;
            n->addr.in.addr = e->addr;
        }
    } else {
        for (const raw6_node *e = so->filter6; e != nullptr; e = e->next) {
            so_addr_list *n = add();
            if (n == nullptr) return NET_ERR_NO_MEMORY;
            n->addr.in6.family = SO_AF_INET6;
            memcpy(n->addr.in6.addr, e->addr, 16);
        }
    }
    return 0;
}
