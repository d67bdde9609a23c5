// Private state of the IPv6 layer's files.
#pragma once

#include <string.h>

#include "ip6.h"
#include "ipstack_internal.h"

namespace ip6i {

constexpr uint32_t kHdr = 40;
constexpr uint32_t kMinMtu = 1280;
constexpr uint32_t kTick = STACK_TICKS_PER_SEC;
constexpr uint32_t kRetrans = kTick;              // 1 s
constexpr uint32_t kReachable = 30 * kTick;
constexpr uint32_t kDelay = 5 * kTick;
constexpr uint32_t kStaleGone = 80 * kTick;
constexpr uint32_t kRsInterval = 4 * kTick;
constexpr uint32_t kReachRecalc = 120 * kTick;
constexpr uint32_t kMaxQueued = 3;
constexpr uint32_t kGroups = 8;
constexpr uint8_t kHopByHop = 0, kTcp = 6, kUdp = 17, kIp6 = 41, kRouting = 43, kFragment = 44, kIcmp6 = 58,
                  kNone = 59, kDestOpts = 60;

// The layer's state of one interface (behind netif_ip6.ext).
struct IfState {
    netif *ifp;
    ip6_addr_rec recs[3];          // beside ifp->ip6.addrs, slot by slot
    uint8_t groups[kGroups][16];
    uint32_t group_count;
    uint32_t reachable, retrans, reach_drawn;
    uint8_t hop_limit;
    uint8_t rs_needed, rs_sent;
    uint32_t rs_last;
    nd_entry *router;
    uint8_t managed, other;
};

// A path MTU learnt from a packet-too-big about one of our packets: per
// destination, never below the minimum link MTU, forgotten after a while so
// that a larger path is tried again.
constexpr uint32_t kPathMtus = 8;
constexpr uint32_t kPathMtuLife = 600 * kTick;   // 10 min
struct PathMtu {
    uint8_t dst[16];
    uint32_t mtu;
    uint32_t learnt;           // stack clock
};

struct Layer {
    PathMtu pmtu[kPathMtus];    // mtu 0: free
    bool started;
    bool tables;
    uint8_t hop_limit;
    uint8_t router_mode;
    bool nd_flag;                   // a neighbour advertisement asked for the timer pass
    ip6_counters c;
    port_timer *periodic;
    ip6_route_entry *routes;        // router mode's table
};
extern Layer g;

inline IfState *st(const netif *ifp) { return ifp ? static_cast<IfState *>(ifp->ip6.ext) : nullptr; }

// Attaches the IPv6 interfaces that have no state yet (they come after the
// layer's start).
void attach_pending();

// ---- address helpers ---------------------------------------------------------------
inline bool is_unspecified(const uint8_t *a) {
    for (int i = 0; i < 16; ++i)
        if (a[i] != 0) return false;
    return true;
}
inline bool is_loopback(const uint8_t *a) {
    for (int i = 0; i < 15; ++i)
        if (a[i] != 0) return false;
    return a[15] == 1;
}
inline bool is_multicast(const uint8_t *a) { return a[0] == 0xFF; }
inline bool is_linklocal(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
inline bool is_global_or_ula(const uint8_t *a) { return (a[0] & 0xE0) == 0x20 || (a[0] & 0xFE) == 0xFC; }
inline bool same(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 16) == 0; }
void solicited_node(const uint8_t *addr, uint8_t out[16]);

// Our address slots in the interface record: link-local first, then the two
// global slots.
constexpr unsigned kSlots[3] = {NETIF_IP6_LINKLOCAL, NETIF_IP6_GLOBAL, NETIF_IP6_AUX};
bool slot_usable(const netif *ifp, unsigned slot);
// The interface owning dst as one of our addresses (or a group it joined).
netif *owner_of(const uint8_t *dst, netif *in, bool *group);
bool joined(const netif *ifp, const uint8_t *group);
int join(netif *ifp, const uint8_t *group);
// An address made from a prefix and the interface identifier.
int addr_from_prefix(netif *ifp, const uint8_t *prefix, uint32_t valid_until, uint32_t preferred_until);
void addrs_of_prefix_remove(netif *ifp, const uint8_t *prefix, uint32_t len);
// One of our tentative addresses: its record, else null.
ip6_addr_rec *tentative(const netif *ifp, const uint8_t *addr);
void addr_remove(netif *ifp, ip6_addr_rec *rec);

// ---- packets ------------------------------------------------------------------------
// A single-buffer packet of len bytes with room for the largest link header
// in front; null when no buffer.
netbuf *alloc(uint32_t len);
// The IPv6 header of a packet whose data is at it.
inline uint8_t *hdr(netbuf *pkt) { return pkt->data; }
uint32_t pseudo_sum(const uint8_t *src, const uint8_t *dst, uint32_t len, uint8_t next);
// Recomputes the TCP/UDP/ICMPv6 checksum of a single-buffer datagram whose
// upper header is at off.
void upper_checksum(netbuf *pkt, uint32_t off, uint8_t next);

// ---- path MTU ----------------------------------------------------------------------------------
void pmtu_learn(const uint8_t *dst, uint32_t mtu);
// The MTU towards dst: link_mtu, or less when a path MTU was learnt.
uint32_t pmtu_of(const uint8_t *dst, uint32_t link_mtu);

// ---- extension headers, fragments, link output -----------------------------------------
int ip6_options_input(netbuf *pkt, netif *ifp, bool mcast, uint32_t off, uint32_t *result);
int ip6_routing_input(netbuf *pkt, uint32_t off);
// The IPv6 header and the headers that stay in every fragment: their
// length, and where the last next-header field of them is.
uint32_t ip6_unfrag_length(const netbuf *pkt, uint32_t *last_field);
int ip6_fragment(netbuf *pkt, uint32_t mtu);
int ip6_reassemble(netbuf **pkt, bool no_error, uint32_t off);
int ip6_link_output(netbuf *pkt);
void ip6_reass_start();
void reass_clear();
void ip6_reass_drop_id(uint32_t id);
void ip6_reass_timer();   // net lock 4 held
void reass_forget();

// ---- neighbour discovery and ICMPv6 ---------------------------------------------------------
int nd_tables_create(uint32_t neighbours, uint32_t prefixes);
void tables_clear();
void tables_forget();
int icmp6_input(netbuf *pkt, uint32_t off);
int icmp6_send(netbuf *pkt);
void nd_send_ns(netif *ifp, const uint8_t *src, const uint8_t *target, const uint8_t *dst, bool with_option);
void nd_send_rs(netif *ifp);
nd_entry *nd_default_router(netif *ifp);
prefix_entry *onlink_prefix(const uint8_t *dst);
uint32_t nd_reachable_time(uint32_t ms);
void nd_confirm(const uint8_t *src, netif *ifp);
void periodic();

}  // namespace ip6i
