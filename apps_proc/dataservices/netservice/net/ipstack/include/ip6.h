/*
 * The IPv6 layer: addresses of the IPv6 interfaces and source selection,
 * route and next hop, send and link send, input with its extension headers,
 * fragmentation and reassembly, the neighbour cache, the prefix list and
 * ICMPv6. Everything runs under net lock 4 unless a call says otherwise.
 */
#pragma once

#include <stdint.h>

#include "netbuf.h"
#include "netif.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- start, input and the reassembly time-out as the core calls them -------- */
/* IPv6 on every IPv6 interface (the "ipv6" module's init); 0 or negative. */
int ip6_init_all(void);
int ip6_init(void);
/* Input of a packet whose ip6_hdr is set (net lock 4 held); the layer owns
 * the packet from then on. */
int ip6_input(netbuf *pkt);
int ip6_raw_claims(const netbuf *pkt);
int rawip6_input(netbuf *pkt);   /* -10: the caller releases it */
/* A datagram of an upper protocol the stack does not take, to the raw
 * sockets of that protocol (data at the IPv6 header); -10 as above. */
int ip6_raw_deliver(netbuf *pkt, uint8_t protocol);

/* 1 while a reassembly slot is in use; its pass's period in stack ticks. */
int ip6_reasm_in_use(void);
uint32_t ip6_reasm_period(void);
void ip6_reasm_timeout(void);

/* ---- address records ------------------------------------------------------------ */
#define IP6_ADDR_USABLE 0x01u
#define IP6_ADDR_DEPRECATED 0x02u
#define IP6_ADDR_FROM_LINK 0x08u
#define IP6_ADDR_CONFIGURED 0x20u
#define IP6_ADDR_FROM_PREFIX 0x40u
#define IP6_FOREVER 0xFFFFFFFFu

/* What the layer keeps of an interface address beside the interface's own
 * slot (the slots of netif_ip6: link-local, first global, second global). */
typedef struct ip6_addr_rec {
    uint8_t addr[16];
    uint8_t prefix_len;
    uint16_t flags;
    uint32_t preferred_until, valid_until;   /* IP6_FOREVER: no end */
    uint32_t created;
    uint8_t dad_sent;                         /* duplicate-address solicitations made */
    uint32_t dad_last;
    netif *ifp;
} ip6_addr_rec;

/* The record of one of our addresses; a link-local one only on ifp. */
ip6_addr_rec *ip6_addr_find(const uint8_t addr[16], const netif *ifp);
/* Makes addr present on ifp (link-local or global slot), configured and
 * valid for ever; 0, or -1 when no slot of its kind is free. */
int ip6_addr_set(netif *ifp, const uint8_t addr[16]);
/* 1 when the address is present and done with duplicate-address detection. */
int ip6_addr_usable(const netif *ifp, unsigned slot);
/* Source for a datagram to dst (on ifp, or the interface found for it):
 * 0 and out, or -1 when there is none. */
int ip6_select_source(const uint8_t dst[16], netif *ifp, uint8_t out[16]);
/* Outgoing interface (pkt->net, pkt->pmtu) and next hop of dst; 0 or -33. */
int ip6_route(netbuf *pkt, const uint8_t dst[16], uint8_t next_hop[16]);

/* ---- output ------------------------------------------------------------------------ */
#define IP6_SEND_VERSION 0x1u    /* the first four bytes become 0x60 0 0 0 */
#define IP6_SEND_LENGTH 0x2u     /* payload length from the packet */
#define IP6_SEND_HOPS 0x4u       /* the default hop limit */
#define IP6_SEND_ROUTE 0x8u
/* A datagram whose data is at its IPv6 header; the layer owns it. */
int ip6_send(netbuf *pkt, uint32_t flags);
int ip6_link_send(netbuf *pkt);
/* A raw send whose IPv6 header the caller wrote whole. */
int rawip6_send_header(netbuf *pkt);

/* ---- neighbour cache ----------------------------------------------------------------- */
#define ND_INCOMPLETE 1u
#define ND_REACHABLE 2u
#define ND_STALE 3u
#define ND_DELAY 4u
#define ND_PROBE 5u
#define ND_HAVE_LINK 0x001u
#define ND_ROUTER 0x002u
#define ND_LEARNT 0x008u
#define ND_WAS_ROUTER 0x080u
#define ND_DEFAULT_ROUTER 0x100u

typedef struct nd_entry {
    struct nd_entry *next, *prev;
    struct nd_entry *first_hop;
    uint8_t addr[16];
    uint8_t sol_src[16];
    netif *ifp;
    uint32_t created, state_tick, router_expiry;
    uint16_t flags;
    uint32_t mtu;
    uint8_t lladdr[6];
    uint32_t queued;
    pktq q;
    uint8_t state, probes, pref;
} nd_entry;

nd_entry *nd_find(const uint8_t addr[16], const netif *ifp);
nd_entry *nd_create(netif *ifp, const uint8_t addr[16]);
void nd_free(nd_entry *e);
void nd_flush(netif *ifp);
void nd_flush_all(void);
void nd_timer(void);
/* Entries in use, for the dumps and the tests. */
uint32_t nd_count(void);

/* ---- prefixes ---------------------------------------------------------------------------- */
#define PREFIX_NEEDS_FRAG 0x04u
#define PREFIX_ONLINK 0x08u
#define PREFIX_AUTONOMOUS 0x40u
#define PREFIX_OPT_ONLINK 0x80u
typedef struct prefix_entry {
    struct prefix_entry *next, *prev;
    uint8_t prefix[16];
    netif *ifp;
    uint16_t flags;
    uint8_t len;
    uint32_t mtu;
    uint32_t valid_until, preferred_until;
} prefix_entry;

prefix_entry *prefix_find(const uint8_t addr[16], uint32_t len, const netif *ifp);
prefix_entry *prefix_add(const uint8_t prefix[16], uint32_t len, netif *ifp, uint32_t valid_s, uint32_t preferred_s);
/* The MTU of addr's prefix lowered to mtu, flags added; -1 when no prefix
 * holds it. (A packet-too-big lowers only its destination's path MTU, never
 * below 1,280, and asks for no fragment headers.) */
int prefix_set_mtu(const uint8_t addr[16], uint32_t mtu, uint16_t flags, const netif *ifp);
void prefix_free(prefix_entry *p);
uint32_t prefix_match_bits(const uint8_t *a, uint32_t len, const uint8_t *b);

/* ---- route table (router mode) ------------------------------------------------------------ */
#define IP6_ROUTES 50u
typedef struct ip6_route_entry {
    uint8_t in_use;
    netif *ifp;
    uint8_t prefix[16];
    uint8_t len;
    uint8_t gateway[16];
    uint32_t metrics[4];
} ip6_route_entry;
/* An entry for prefix/len through gateway (:: for on-link) on ifp; an
 * existing one for the same prefix and length as it is; null when full. */
ip6_route_entry *ip6_route_add(const uint8_t prefix[16], uint32_t len, const uint8_t gateway[16],
                               const uint32_t metrics[4], netif *ifp);
/* Clears every match (a /128 stops at the first); how many went. */
int ip6_route_delete(const uint8_t prefix[16], uint32_t len, const netif *ifp);

/* ---- address list ------------------------------------------------------------------------- */
typedef struct ip6_addr_list_rec {
    uint32_t valid;          /* 1 */
    uint32_t count;          /* addresses in this record */
    uint8_t linklocal[16];
    uint8_t global[2][16];
} ip6_addr_list_rec;
/* A record for each IPv6 interface whose link-local address is usable, at
 * most max; the number written. */
uint32_t ip6_addr_list(ip6_addr_list_rec *out, uint32_t max);

/* ---- group records ------------------------------------------------------------------------ */
/* A group joined on an interface, counted by its users; adding or
 * dropping the last user tells the interface's group-change callback. */
typedef struct ip6_mcast_addr {
    uint8_t addr[16];
    netif *ifp;
    uint32_t refs;
    struct ip6_mcast_addr *next;
} ip6_mcast_addr;
/* Null for a group not starting 0xFF, a null interface or no memory. */
ip6_mcast_addr *ip6_mcast_add(netif *ifp, const uint8_t group[16]);
void ip6_mcast_drop(ip6_mcast_addr *g);
ip6_mcast_addr *ip6_mcast_find(const uint8_t group[16], const netif *ifp);

/* ---- ICMPv6 ------------------------------------------------------------------------------- */
/* An error about pkt (data at its IPv6 header); pkt stays the caller's. */
void icmp6_error(netbuf *pkt, uint8_t type, uint8_t code, uint32_t param);

/* The layer's counters (RFC 2465 and 2466, those this layer keeps). */
typedef struct ip6_counters {
    uint32_t in_receives, in_hdr_errors, in_too_big, in_no_routes, in_addr_errors, in_unknown_protos;
    uint32_t in_truncated, in_discards, in_delivers, out_requests, out_discards;
    uint32_t reasm_reqds, reasm_oks, reasm_fails, frag_oks, frag_fails, frag_creates;
    /* of reasm_fails: datagrams dropped whole for an overlapping fragment or
     * one past the end the last fragment set */
    uint32_t reasm_overlaps;
    uint32_t in_mcast, out_mcast;
    uint32_t icmp_in, icmp_in_errors, icmp_out, icmp_out_errors;
    uint32_t icmp_in_type[256];
    uint32_t icmp_out_type[256];
} ip6_counters;
void ip6_counters_get(ip6_counters *out);

#ifdef __cplusplus
}
#endif
