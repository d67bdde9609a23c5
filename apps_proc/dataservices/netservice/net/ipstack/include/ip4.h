/*
 * The IPv4 layers as the stack's core calls them: input and raw endpoints
 * with group membership, output, routes and ARP with Ethernet framing,
 * ICMP, reassembly and NAT ageing.
 */
#pragma once

#include <stdint.h>

#include "netbuf.h"
#include "netif.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Input of a datagram whose data is at its IPv4 header (net lock 4 held);
 * the layer owns the packet from then on. */
int ip4_input(netbuf *pkt);
/* 1 when a protocol-255 raw endpoint is bound to the destination and the
 * source is not in its exclusion list. */
int ip4_raw_claims(const netbuf *pkt);
/* The packet whole to raw input; -10 (the caller releases it) when nobody
 * took it. */
int ip4_raw_input(netbuf *pkt);
int ip4_join_group(netif *ifp, uint32_t group);

/* Send of a packet whose data is at its transport header, with the IPv4
 * header in front of it and the next hop in fhost. */
int ip4_send(netbuf *pkt, uint8_t protocol);

int arp_input(netbuf *pkt);
/* Resolution and Ethernet framing of a packet for next_hop. */
int arp_send(netbuf *pkt, uint32_t next_hop);
/* One ageing pass; 1 while the table holds entries or its lock was busy. */
int arp_age(void);
void arp_delete_if(netif *ifp);
void ip4_routes_delete_if(netif *ifp);

/* 1 while reassemblies exist, with the earliest deadline (stack ticks). */
int ip4_reasm_pending(uint32_t *earliest);
void ip4_reasm_timeout(void);

/* One NAT ageing pass; 1 while the table holds entries or fragments (or
 * its lock was busy). */
int nat_age(void);
/* NAT's input hook: null when it consumed the datagram, else the datagrams
 * to route (linked through qlink; the datagram itself when untouched). */
netbuf *nat_input(netbuf *pkt);

/* ---- IPv4 counters (the IP group of RFC 1213, in its order) --------------- */
typedef struct ip_mib {
    uint32_t ipForwarding;        /* 1 forwarding, 2 not */
    uint32_t ipDefaultTTL;
    uint32_t ipInReceives, ipInHdrErrors, ipInAddrErrors, ipForwDatagrams, ipInUnknownProtos;
    uint32_t ipInDiscards, ipInDelivers, ipOutRequests, ipOutDiscards, ipOutNoRoutes;
    uint32_t ipReasmTimeout, ipReasmReqds, ipReasmOKs, ipReasmFails;
    uint32_t ipFragOKs, ipFragFails, ipFragCreates;
    uint32_t ipRoutingDiscards;
} ip_mib;
ip_mib *ip_mib_get(void);

/* The last identification received and the next one to send. */
uint16_t ip4_last_rx_id(void);

/* ---- input, forwarding and delivery (net lock 4 held) ---------------------- */
int ip4_route_or_deliver(netbuf *pkt);
int ip4_deliver(netbuf *pkt);

/* ---- raw IP endpoints ---------------------------------------------------------- */
typedef int (*rawip_handler)(netbuf *pkt, void *owner);   /* 0: it took the packet */
typedef struct rawip_addr_node {
    struct rawip_addr_node *next;
    uint32_t addr;
} rawip_addr_node;
typedef struct raw_endpoint {
    struct raw_endpoint *next;
    uint32_t lhost;               /* network order; 0 any */
    uint32_t fhost;
    uint8_t lhost6[16];
    uint8_t fhost6[16];
    rawip_handler handler;
    void *owner;
    uint8_t protocol;             /* 0 any, 255 whole-address endpoint */
    uint8_t family;               /* 2 IPv4, 3 IPv6: the owner's family */
    rawip_addr_node *exclude4;    /* sources a whole-address endpoint does not want */
    uint8_t closed;               /* closed while a delivery ran: freed after it */
} raw_endpoint;
/* Null when out of memory. */
raw_endpoint *rawip_open(uint8_t protocol, uint32_t lhost, uint32_t fhost, rawip_handler handler, void *owner);
void rawip_close(raw_endpoint *ep);
/* Adds a source to the endpoint's exclusion list; 0 or -20. */
int rawip_exclude(raw_endpoint *ep, uint32_t source);
/* 0 when an endpoint took the packet; -10 (the caller keeps it) when none did. */
int rawip_input(netbuf *pkt);
netbuf *rawip_alloc(uint32_t len, int header_supplied);
uint32_t rawip_max(int header_supplied);

/* ---- groups ----------------------------------------------------------------------- */
typedef struct ip_group {
    uint32_t group;               /* network order */
    netif *ifp;
    uint32_t refs;
    struct ip_group *next;
} ip_group;
ip_group *ip_group_find(uint32_t group, netif *ifp);
ip_group *ip_group_join(uint32_t group, netif *ifp);
void ip_group_leave(ip_group *g);

/* ---- output --------------------------------------------------------------------- */
/* Registers 0x0800, clears the counters, makes the route table: 0, 1 when the
 * type could not be registered, -20 without memory. */
int ip_start(void);
int ip_write(netbuf *pkt, uint8_t protocol);
/* A packet whose data is a whole IPv4 header and its payload. */
int ip_raw_write(netbuf *pkt);
int ip_route_send(netbuf *pkt);
/* The interface and next hop for the packet's destination (the interface
 * whose address is its source preferred); null when none. */
netif *ip_route_lookup(const netbuf *pkt, uint32_t *next_hop);
netif *ip_route_for(uint32_t dst, uint32_t *next_hop);
uint32_t ip_source_for(uint32_t dst);
int ip_fragment(netbuf *pkt, uint32_t next_hop);

/* ---- routes ------------------------------------------------------------------------ */
#define RT_ENTRIES 16u
#define RT_PROTO_LOCAL 1u         /* learnt by the route look-up (on-link hosts) */
#define RT_PROTO_STATIC 2u
#define RT_PROTO_ICMP 4u          /* ICMP redirect */
/* A route, in the order of the route entry of RFC 1213. */
typedef struct rt_entry {
    uint32_t ipRouteDest;         /* network order */
    int32_t ipRouteIfIndex;       /* slot + 1 */
    int32_t ipRouteMetric1, ipRouteMetric2, ipRouteMetric3, ipRouteMetric4;
    uint32_t ipRouteNextHop;      /* 0: a free entry */
    uint32_t ipRouteType;         /* 3 direct, 4 indirect */
    uint32_t ipRouteProto;
    uint32_t ipRouteAge;          /* stack ticks of the last use */
    uint32_t ipRouteMask;
    int32_t ipRouteMetric5;
    netif *ifp;
} rt_entry;
rt_entry *rt_table(void);         /* RT_ENTRIES entries; null before ip_start */
const rt_entry *ip_route_cached(void);   /* the route the last look-up found; null when none */
rt_entry *rt_lookup(uint32_t dst);
rt_entry *rt_add(uint32_t dst, uint32_t mask, uint32_t next_hop, int slot, uint32_t protocol);
int rt_delete(uint32_t dst, uint32_t mask, int slot);

/* ---- ARP and Ethernet framing ------------------------------------------------------ */
#define ARP_ENTRIES 8u
typedef struct arp_entry {
    uint32_t addr;                /* network order; 0 a free entry */
    uint8_t ha[6];
    netif *ifp;
    netbuf *pending;              /* linked through qlink */
    uint32_t expiry;
    uint32_t fresh_until;
    uint32_t next_request;        /* 0xFFFFFFFF: none due */
    uint32_t requests;
    uint32_t flags;               /* 0x1 broadcast, multicast or loopback */
    uint8_t resolved;
} arp_entry;
typedef struct arp_stats {
    uint32_t requests_in, requests_out, replies_in, replies_out;
    uint32_t conflicts_request, conflicts_reply;
    uint32_t malformed;
} arp_stats;
int arp_register(void);
int arp_rcv(netbuf *pkt);
int et_send(netbuf *pkt, arp_entry *entry);
int arp_delete(uint32_t addr, netif *ifp);
int arp_busy(void);
const arp_entry *arp_table(void); /* ARP_ENTRIES entries */
void arp_stats_get(arp_stats *out);

/* ---- ICMP ------------------------------------------------------------------------------ */
typedef struct icmp_mib {
    uint32_t icmpInMsgs, icmpInErrors, icmpInDestUnreachs, icmpInTimeExcds, icmpInParmProbs;
    uint32_t icmpInSrcQuenchs, icmpInRedirects, icmpInEchos, icmpInEchoReps, icmpInTimestamps;
    uint32_t icmpInTimestampReps, icmpInAddrMasks, icmpInAddrMaskReps;
    uint32_t icmpOutMsgs, icmpOutErrors, icmpOutDestUnreachs, icmpOutTimeExcds, icmpOutParmProbs;
    uint32_t icmpOutSrcQuenchs, icmpOutRedirects, icmpOutEchos, icmpOutEchoReps, icmpOutTimestamps;
    uint32_t icmpOutTimestampReps, icmpOutAddrMasks, icmpOutAddrMaskReps;
} icmp_mib;
icmp_mib *icmp_mib_get(void);
int icmp_input(netbuf *pkt);
/* dst and src network order; the offending packet stays the caller's. */
void icmp_unreach_send(uint8_t code, uint32_t dst, uint32_t src, const netbuf *offending, int chained, netif *ifp);
void icmp_time_exceeded(const netbuf *offending, uint8_t code);
typedef struct icmp_echo_req {
    uint32_t len;                 /* data bytes */
    uint16_t id, seq;
    uint32_t dst, src;            /* network order; src 0: chosen from the route */
    uint8_t ttl;
} icmp_echo_req;
int icmp_echo_send(const icmp_echo_req *req);

/* ---- reassembly ---------------------------------------------------------------------------- */
#define IP4_REASM_LIMIT 0x60000u
typedef struct ip4_reasm_stats {
    uint32_t entries, nodes;      /* now */
    uint32_t budget;              /* bytes charged now */
    uint32_t not_found, timeouts, refused_check, refused_add, over_limit, underflows;
} ip4_reasm_stats;
int ip4_reassemble(netbuf *pkt);
void ip4_reassembly_timeout(void);
void ip4_reasm_stats_get(ip4_reasm_stats *out);

#ifdef __cplusplus
}
#endif
