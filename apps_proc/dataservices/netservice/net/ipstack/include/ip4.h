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

/* One NAT ageing pass; 1 while the table holds entries. */
int nat_age(void);

#ifdef __cplusplus
}
#endif
