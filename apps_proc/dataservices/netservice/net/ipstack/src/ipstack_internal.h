// Private state shared by the IP stack's files.
#pragma once

#include <stdint.h>

#include "ipstack.h"
#include "msg.h"
#include "net_port.h"
#include "netbuf.h"
#include "netif.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace ipstack_internal {

// Interface list (start-up appends the six records).
void if_append(netif *ifp);
void if_reset();
// Interface start: each interface's init, names, broadcasts, largest values.
void if_start_all();
// The link types registered with the interfaces.
uint32_t link_types_count();

// Tests move the stack clock near its wrap (added to counter / 1000).
extern uint32_t g_tick_offset;

// Pools: the whole layout in a pool row's terms, for the profiles.
void pk_reset_for_tests();

// Receive-queue clear (start-up step 5).
void rcvdq_clear();

// Packet-pool misuse counters for release checks.
extern pk_stats g_pk_stats;

// mbuf module: start-up clear of its queues.
void mbuf_queues_clear();

// Port timers: forget every record (tests).
void port_timers_clear();

}  // namespace ipstack_internal

struct mbuf;
namespace ipstack_internal {
// Gives an mbuf back to its pool (reserved list while the pool reserves,
// else the free queue); net lock 2 taken inside.
void pool_mbuf_return(struct mbuf *m);
}  // namespace ipstack_internal

namespace ipstack_internal {
// Aborts the TCP connections and listeners bound to a local address that
// an interface gives up (net lock 4 held): their blocked calls fail with
// "connection aborted". A zero address aborts nothing.
void tcp_abort_bound4(uint32_t addr);
void tcp_abort_bound6(const uint8_t addr[16]);
void if_count_set(uint32_t n);
// The registered link types (at most 4), as their hooks get them.
uint32_t link_types(uint16_t out[4]);
// Unlinks ifp from the interface list; false when it was not there.
bool if_unlink(netif *ifp);
}  // namespace ipstack_internal

namespace ipstack_internal {
void init_reset_for_tests();
}  // namespace ipstack_internal

namespace ipstack_internal {
// The IPv4 layers forget their tables (the packets went with the last chip).
void ip4_reset_for_tests();
// ... or free what they hold (fuzzing: every buffer back).
void ip4_release_for_tests();
}  // namespace ipstack_internal

namespace ipstack_internal {
void port_reset_for_tests();
void mbuf_reset_for_tests();
}  // namespace ipstack_internal

namespace ipstack_internal {
// The IPv6 layer forgets its tables and state (tests).
void ip6_reset_for_tests();
}  // namespace ipstack_internal

namespace ipstack_internal {
// Tests look at every datagram UDP input is handed and every unreachable
// notice for UDP (null: nobody looks).
extern void (*g_udp_input_tap)(const netbuf *pkt);
extern void (*g_udp_unreach_tap)();
// ... and every datagram IPv6 input hands UDP (data at its IPv6 header).
extern void (*g_udp6_input_tap)(const netbuf *pkt, uint32_t off);
// UDP forgets its endpoints, the descriptor table its entries (a new chip).
void udp_reset_for_tests();
void nonip_reset_for_tests();
}  // namespace ipstack_internal

struct socket;
struct dss_evt_payload;

namespace ipstack_internal {
// The non-IP downlink callback as the data-call service calls it, and a
// handle given to a socket's endpoint without the service (fuzzing); the
// latter answers 0, or 11 for a socket without endpoint.
typedef void (*nonip_downlink_fn)(uint32_t hndl, void *user_data, int event, dss_evt_payload *payload);
nonip_downlink_fn nonip_downlink_entry();
int nonip_set_handle_for_tests(socket *so, uint32_t hndl);
void sockopt_reset_for_tests();
void sock_desc_reset_for_tests();
// The DNS client, its start record, the DNS proxy and the DHCP server are
// forgotten (their memory went with the heap).
void dns_reset_for_tests();
void ping_reset_for_tests();
// A datagram of these bytes to dst:fport from lport (through ifp, or by
// route when null); takes the stack's lock.
int udp_send_flat(uint32_t dst, uint16_t fport, uint16_t lport, const uint8_t *data, uint32_t len, netif *ifp);
}  // namespace ipstack_internal

// An IPv4 address (network order) that may name one host: not 0.0.0.0,
// 255.255.255.255 or a group. The DNS client checks its answers and
// servers with it, ping and the interface calls their arguments.
bool dnsc_addr_valid(uint32_t net_order);
inline bool net_addr_valid(uint32_t net_order) { return dnsc_addr_valid(net_order); }
