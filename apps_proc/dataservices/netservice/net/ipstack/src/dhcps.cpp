// The DHCP server of the tethered host on "ecm5": a pool inside the
// interface's subnet, ten leases, OFFER, ACK, NAK and RELEASE; the host
// names learnt go to the DNS proxy's table.
#include <string.h>

#include <initializer_list>

#include "dhcps.h"
#include "ipstack_internal.h"
#include "net_text.h"
#include "netif.h"
#include "socket.h"

namespace {

// Serves IPv4 addresses over DHCP to hosts on the tethered link. dhcps_start opens the UDP
// endpoint, whose handler flattens each datagram and passes it to dhcp_input; that parses it,
// finds the client's lease by hardware address and broadcasts the reply. The configuration, the
// pool position and the leases live in one shared structure. Messages are ignored until
// dhcp_server_config has found an ECM interface, so both the endpoint and the configuration are
// needed before a client gets an answer.
constexpr uint32_t kMinMessage = 243, kOptions = 240, kReplyRoom = 304;
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr uint8_t kDiscover = 1, kOffer = 2, kRequest = 3, kAck = 5, kNak = 6, kRelease = 7;

// An addr of 0 marks a free slot. An offer reserves the address with active still false, and a
// matching request sets active. A release clears only active, so a returning client finds its old
// address unless the slot has been reused.
struct Lease {
    uint32_t addr;   // host order
    uint8_t chaddr[16];
    bool active;
};

struct Server {
    uint32_t start, end;   // host order
    int32_t next;          // -1: disabled
    uint32_t broadcast, lease_s, server, mask;   // host order
    Lease leases[DHCPS_LEASES];
};
Server g = {0, 0, -1, 0, 0, 0, 0, {}};
udp_endpoint *g_ep = nullptr;

uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void wr32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Names a host may not claim: they would steer other hosts' discovery.
bool dhcp_name_filtered(const char *name) {
    // Only the length of the listed name is compared, so a longer name that begins with one, such
    // as "wpad2", is refused too.
    for (const char *p : {"wpad", "isatap", "autodiscover", "autoconf"})
        if (name_casecmp(name, p, strlen(p)) == 0) return true;
    return false;
}

Lease *lease_of(const uint8_t *chaddr) {
    for (Lease &l : g.leases)
        if (l.addr != 0 && memcmp(l.chaddr, chaddr, 16) == 0) return &l;
    return nullptr;
}

// Offered or acknowledged to some client already.
bool assigned(uint32_t addr) {
    for (const Lease &l : g.leases)
        if (l.addr == addr) return true;
    return false;
}

// The next pool address no lease holds; 0 when all are.
uint32_t dhcp_pool_next() {
    // An inverted range gives size 0, which skips the loop and with it the modulo by zero.
    const uint32_t size = g.end >= g.start ? g.end - g.start + 1 : 0;
    for (uint32_t i = 0; i < size; ++i) {
        // The search starts where the last one stopped and wraps. With a pool of .2 to .4 and next
        // at 2, .4 is tried first; if it is held, .2 follows and next becomes 1. The modulo also
        // keeps a position left from a larger pool in range.
        const uint32_t a = g.start + (uint32_t(g.next) + i) % size;
        if (!assigned(a)) {
            g.next = int32_t((uint32_t(g.next) + i + 1) % size);
            return a;
        }
    }
    return 0;
}

// Finds an option's data inside the options area; null when absent.
const uint8_t *option(const uint8_t *msg, uint32_t len, uint8_t code, uint8_t *olen) {
    uint32_t at = kOptions;
    while (at + 2 <= len) {
        const uint8_t c = msg[at];
        // Code 255 ends the list and code 0 is a single padding byte without a length, so both are
        // handled before the length is read.
        if (c == 255) break;
        if (c == 0) {
            ++at;
            continue;
        }
        const uint8_t n = msg[at + 1];
        // An option that claims more bytes than the message holds ends the search, so returned
        // data lies wholly inside the message.
        if (at + 2 + n > len) break;
        if (c == code) {
            *olen = n;
            return msg + at + 2;
        }
        at += 2 + n;
    }
    return nullptr;
}

int dhcp_build_reply(const uint8_t *req, uint8_t type, uint32_t yiaddr, netif *ifp) {
    uint8_t out[kReplyRoom + 64] = {};
    out[0] = 2;
    out[1] = 1;
    out[2] = 6;
    memcpy(out + 4, req + 4, 4);    // transaction id
    memcpy(out + 10, req + 10, 2);  // flags
    // A NAK grants nothing, so its address fields stay zero.
    if (type != kNak) {
        wr32(out + 16, yiaddr);
        wr32(out + 20, g.server);
    }
    memcpy(out + 28, req + 28, 16);
    memcpy(out + 236, kCookie, 4);
    uint8_t *o = out + kOptions;
    *o++ = 53, *o++ = 1, *o++ = type;
    *o++ = 1, *o++ = 4, wr32(o, g.mask), o += 4;
    *o++ = 54, *o++ = 4, wr32(o, g.server), o += 4;
    *o++ = 28, *o++ = 4, wr32(o, g.broadcast), o += 4;
    *o++ = 3, *o++ = 4, wr32(o, g.server), o += 4;
    *o++ = 51, *o++ = 4, wr32(o, g.lease_s), o += 4;
    *o++ = 6, *o++ = 4, wr32(o, g.server), o += 4;
    *o++ = 15, *o++ = 0;   // the local domain: none
    *o++ = 255;
    // The options written above take 42 bytes, which makes 282 with the fixed part, so the reply
    // is padded with zeros to 304.
    const uint32_t len = uint32_t(o - out) < kReplyRoom ? kReplyRoom : uint32_t(o - out);
    // The reply is broadcast because the client may not have an address yet.
    return ipstack_internal::udp_send_flat(0xFFFFFFFFu, 68, 67, out, len, ifp);
}

// Acknowledges only the address already held for this client, named either in ciaddr, as in a
// renewal, or in the requested-address option. A client without a lease is refused.
bool dhcp_request(const dhcp_msg_info &m, Lease *lease) {
    bool ack = false;
    if (lease != nullptr && ((m.ciaddr != 0 && m.ciaddr == lease->addr) ||
                             (m.has_requested && m.requested == lease->addr))) {
        lease->active = true;
        ack = true;
    }
    // a client that asks for no parameters gets nothing it could use
    if (!m.has_params) ack = false;
    if (ack && m.host[0] != 0 && !dhcp_name_filtered(m.host))
        dns_proxy_host_add(m.host, uint32_t(strlen(m.host)), lease->addr);
    return ack;
}

int dhcp_server_input(netbuf *pkt, void *marker, const void *) {
    // The marker is the address of g_ep, the value dhcps_start registered.
    if (marker != &g_ep) return NET_ERR_MALFORMED;
    netif *ifp = pkt->net;
    // Longer datagrams are cut to the 1500 bytes of the local buffer.
    const uint32_t len = pkt->total_len < 1500 ? pkt->total_len : 1500;
    uint8_t msg[1500];
    const int32_t got = pkt_chain_read_at(pkt, 0, msg, int32_t(len));
    pk_free(pkt);
    if (got == int32_t(len) && g.next >= 0) (void)dhcp_input(msg, len, ifp);
    return 0;
}

}  // namespace

extern "C" int dhcp_parse(const uint8_t *msg, uint32_t len, dhcp_msg_info *out) {
    // the fixed header, the cookie and option 53 with its length and type
    if (msg == nullptr || out == nullptr || len < kMinMessage || msg[0] != 1 || memcmp(msg + 236, kCookie, 4) != 0)
        return -1;
    // The message type must be the first option; dhcp_input relies on it to choose the action.
    if (msg[kOptions] != 53 || msg[kOptions + 1] < 1 || kOptions + 2 + msg[kOptions + 1] > len) return -1;
    // Clearing first leaves absent options as zero or an empty host name.
    memset(out, 0, sizeof *out);
    out->type = msg[kOptions + 2];
    out->ciaddr = rd32(msg + 12);
    uint8_t n = 0;
    const uint8_t *req = option(msg, len, 50, &n);
    if (req != nullptr && n >= 4) {
        out->has_requested = 1;
        out->requested = rd32(req);
    }
    out->has_params = option(msg, len, 55, &n) != nullptr ? 1 : 0;
    const uint8_t *name = option(msg, len, 12, &n);
    if (name != nullptr) {
        // n can reach 255, so host needs 256 bytes to hold the terminator as well.
        memcpy(out->host, name, n);
        out->host[n] = 0;
    }
    return 0;
}

// Returns -1 when the server is disabled, the message is malformed or no address is left;
// otherwise 0 or the result of sending the reply.
extern "C" int dhcp_input(const uint8_t *msg, uint32_t len, netif *ifp) {
    dhcp_msg_info m;
    if (g.next < 0 || dhcp_parse(msg, len, &m) != 0) return -1;
    const uint8_t type = m.type;
    const uint8_t *chaddr = msg + 28;
    Lease *lease = lease_of(chaddr);
    // a lease outside the pool (which changed since) is forgotten
    if (lease != nullptr && (lease->addr < g.start || lease->addr > g.end)) {
        *lease = Lease{};
        lease = nullptr;
    }
    if (type == kRelease) {
        // The release counts only if the client names the address it holds.
        if (lease != nullptr && lease->addr == m.ciaddr) lease->active = false;
        return 0;
    }
    if (type == kDiscover) {   // dhcp_offer
        if (lease == nullptr) {
            Lease *free_slot = nullptr;
            // A never-used slot wins and ends the search; failing that, the first inactive lease
            // is taken. Active leases are not displaced.
            for (Lease &l : g.leases)
                if (l.addr == 0 || (!l.active && free_slot == nullptr)) {
                    free_slot = &l;
                    if (l.addr == 0) break;
                }
            // The address is chosen before the slot is cleared, so a full pool leaves the old
            // lease intact and the address being given up is not handed straight to the new
            // client.
            const uint32_t a = free_slot != nullptr ? dhcp_pool_next() : 0;
            if (a == 0) return -1;
            *free_slot = Lease{};   // an inactive lease of another client is reused
            free_slot->addr = a;
            memcpy(free_slot->chaddr, chaddr, 16);
            lease = free_slot;
        }
        // A repeated DISCOVER finds the existing lease and is offered the same address again.
        return dhcp_build_reply(msg, kOffer, lease->addr, ifp);
    }
    if (type == kRequest) {
        const bool ack = dhcp_request(m, lease);
        return dhcp_build_reply(msg, ack ? kAck : kNak, ack ? lease->addr : 0, ifp);
    }
    return 0;
}

extern "C" void dhcp_server_config(uint32_t start, uint32_t end, uint32_t lease_s) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const netif *ecm = nullptr;
    int n = 0;
    // At most six interfaces are looked at, and the first whose name starts with "ecm" is used.
    for (const netif *i = if_list(); i != nullptr && n < 6; i = i->next, ++n)
        if (strncmp(i->name, "ecm", 3) == 0) {
            ecm = i;
            break;
        }
    if (ecm == nullptr) {
        g.next = -1;
    } else {
        // Interface addresses are in network order while everything in g is in host order, so that
        // the pool can be counted through.
        g.server = __builtin_bswap32(ecm->n_ipaddr);
        g.mask = __builtin_bswap32(ecm->snmask);
        g.broadcast = (g.server & g.mask) | ~g.mask;
        // The search position restarts only when the pool's start moves or the server was
        // disabled. Leases are kept; dhcp_input drops one that now lies outside the pool when its
        // client next writes.
        if (start != g.start || g.next < 0) g.next = 0;
        g.start = start;
        g.end = end;
        g.lease_s = lease_s;
    }
    net_resource_unlock(NET_LOCK_STACK);
}

// Takes addr and mask in network order, gives them to "ecm5" and derives the pool from them. The
// lock is released before dhcp_server_config, which takes it itself.
extern "C" int dhcp_server_set(uint32_t addr, uint32_t mask, uint32_t lease_s) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    netif *ifp = if_find("ecm5");
    if (ifp != nullptr) {
        ifp->n_ipaddr = addr;
        ifp->snmask = mask;
        ifp->subnet_bc = ifp->net_bc = addr | ~mask;
        ifp->zero_bc = addr & mask;
    }
    net_resource_unlock(NET_LOCK_STACK);
    if (ifp == nullptr) return -1;
    // the pool: every host address of the subnet above the server's
    const uint32_t a = __builtin_bswap32(addr), m = __builtin_bswap32(mask);
    const uint32_t bcast = (a & m) | ~m;
    dhcp_server_config(a + 1, bcast - 1, lease_s);
    return 0;
}

// Returns 0 and leaves the outputs alone while the server is disabled. The addresses are in host
// order.
extern "C" int dhcp_server_pool(uint32_t *start, uint32_t *end) {
    if (g.next < 0) return 0;
    if (start != nullptr) *start = g.start;
    if (end != nullptr) *end = g.end;
    return 1;
}

extern "C" int dhcps_start(void) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // The endpoint is opened only once, so calling this again is harmless and reports success.
    if (g_ep == nullptr) g_ep = udp_open(0, 68, 67, dhcp_server_input, &g_ep);
    net_resource_unlock(NET_LOCK_STACK);
    return g_ep != nullptr ? 0 : NET_ERR_NO_RESOURCE;
}

namespace ipstack_internal {
// udp_send_on_if for a flat datagram (ifp null: by the route).
int udp_send_flat(uint32_t dst, uint16_t fport, uint16_t lport, const uint8_t *data, uint32_t len, netif *ifp) {
    netbuf *pkt = udp_alloc(len, 0);
    if (pkt == nullptr) return NET_ERR_NO_BUFFER;
    uint32_t at = 0;
    // The buffer may be a chain, so the flat data is spread over its pieces.
    for (netbuf *b = pkt; b != nullptr; b = b->next) {
        memcpy(b->data, data + at, b->len);
        at += b->len;
    }
    pkt->net = ifp;
    // udp_send takes the destination from the four bytes in front of the data, in network order.
    memcpy(pkt->data - 4, &dst, 4);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const int rc = udp_send(fport, lport, pkt);
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}

// Forgets the endpoint without closing it, so it suits only a stack that is reset as well.
void dhcps_reset_for_tests() {
    g = Server{0, 0, -1, 0, 0, 0, 0, {}};
    g_ep = nullptr;
}
}  // namespace ipstack_internal
