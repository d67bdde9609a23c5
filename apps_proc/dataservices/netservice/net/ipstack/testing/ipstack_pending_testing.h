// What tests see of the stand-ins of the stack's later layers: what each
// was handed.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ipstack_pending_counts {
    /* not filled since IPv4 and ARP are built: their counters (ip4.h) tell */
    uint32_t ip4_input, ip4_raw_input, arp_input, arp_send, ip4_send;
    uint32_t ip6_input, rawip6_input;
    uint32_t tcp_input, tcp_unreach, udp_unreach;
    uint32_t tcp_slow, tcp_fast;
    uint32_t groups_joined;
    uint32_t console_bytes;
    uint64_t ip4_bytes;   /* bytes of the packets IPv4 input was given */
    uint64_t ip4_hash;    /* FNV-1a over those bytes, in order of arrival */
    uint8_t tcp_ihl;      /* the last segment TCP input was given: its IPv4 header */
    uint16_t tcp_ip_len;  /* length, its IPv4 length field */
    uint32_t tcp_bytes;   /* and the bytes of its mbuf chain */
    uint32_t udp_input;   /* datagrams UDP input was given */
    uint64_t udp_bytes;   /* their bytes, from their IPv4 header on */
    uint64_t udp_hash;    /* FNV-1a over those bytes, in order of arrival */
    uint32_t ping_replies;   /* echo replies the ping service was given */
    uint32_t ping_reply_bytes;   /* the last one's length from its ICMP header */
    uint16_t ping_reply_id, ping_reply_seq;
} ipstack_pending_counts;

/* A socket with an event of its own (for its sleeps and wake-ups). */
struct socket *ipstack_pending_socket_new(void);

/* The counts since the last reset. */
void ipstack_pending_get(ipstack_pending_counts *out);
void ipstack_pending_reset(void);

#ifdef __cplusplus
}
#endif
