// Private state shared by the IPv4 layers' files.
#pragma once

#include <stdint.h>

#include "ip4.h"
#include "ipstack_internal.h"

namespace ip4_internal {

inline uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline void wr16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline uint32_t rd32n(const uint8_t *p) {   // as stored: network order
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline void wr32n(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr uint16_t kDF = 0x4000, kMF = 0x2000, kOffsetMask = 0x1FFF;

// First octet of a network-order address.
inline uint8_t first_octet(uint32_t a) { return uint8_t(a & 0xFF); }
inline uint8_t last_octet(uint32_t a) { return uint8_t(a >> 24); }
inline bool is_multicast(uint32_t a) { return (first_octet(a) & 0xF0) == 0xE0; }
inline bool is_loopback_net(uint32_t a) { return first_octet(a) == 127; }
// One of the interface's three broadcast addresses.
inline bool if_broadcast(const netif *ifp, uint32_t a) {
    return ifp != nullptr && (a == ifp->subnet_bc || a == ifp->zero_bc || a == ifp->net_bc) && a != 0;
}
// The address of one of the interfaces.
bool is_local_addr(uint32_t a);

// The header checksum, written into the header of ihl bytes.
void ip4_set_checksum(uint8_t *ip, uint32_t ihl);
// Overwrites len bytes of the chain's data from off on (never past its
// data); the bytes written.
uint32_t overwrite(netbuf *pkt, uint32_t off, const void *data, uint32_t len);
// Drops the IPv4 header of hlen bytes in front of the data.
void strip_header(netbuf *pkt, uint32_t hlen);
// The next identification to send, in network order.
uint16_t next_id_net();

// Counters cleared and set as at start.
void mib_start();

// The route table's slot of an interface.
inline int slot_of(const netif *ifp) { return if_index(ifp); }

// Tests and fuzzing: forget (reset) or free (release) everything held.
void arp_forget();
void arp_release_all();
void reasm_forget();
void reasm_release_all();
void routes_forget();
void raw_forget();
void output_forget();
void icmp_forget();
void nat_forget();
// Makes (or clears) the route table: 0 or -20.
int routes_start();

}  // namespace ip4_internal
