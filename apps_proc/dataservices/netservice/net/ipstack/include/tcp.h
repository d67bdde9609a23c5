/*
 * TCP, UDP and the socket layer as the stack's core calls them: the timer
 * passes and the questions that steer "tcp tick", segment input,
 * unreachable notices, the transports' start-up and the socket list.
 */
#pragma once

#include <stdint.h>

#include "mbuf.h"
#include "net_port.h"
#include "netif.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Maximum segment lifetime in slow-timer periods (500 ms); 60 at load. */
extern int32_t tcp_msl;

void tcp_slowtimo(void);
void tcp_fasttimo(uint32_t late_ticks);
int tcp_fast_wanted(void);     /* 1: tick every 10 ms */
int tcp_needs_timing(void);    /* 0: nothing to time, "tcp tick" may wait */
/* A segment chain from IPv4 (type-1 mbufs). */
int tcp_input(mbuf *m, netif *ifp);

/* Quoted datagram of an ICMP destination-unreachable (after its IPv4
 * header): the transport fails the matching socket with error 7. */
void tcp_unreach(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport);
void udp_unreach(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport);

/* A UDP datagram from IPv4 (data at its IPv4 header); the layer owns it. */
int udp_input(netbuf *pkt);

/* The transport protocols' start-up; 0 or negative. */
int socket_protocols_init(void);
void socket_list_clear(void);
void tcp_connections_clear(void);
/* The event that callers of a socket sleep on; null when it has none. */
struct socket;
osport_event *so_event(struct socket *so);
/* Wakes every socket that waits for packet buffers. */
void so_wake_buffer_waiters(void);
/* Buffers held by sockets, for the dumps. */
void socket_queue_counts(uint32_t *receive, uint32_t *send);

/* The TCP-only socket options of so_setopt/so_getopt, on the socket's
 * control block: 0 or a socket error, 9 when the socket has none. */
int tcp_setopt(struct socket *so, int option, const void *value, uint32_t len);
int tcp_getopt(struct socket *so, int option, void *value, uint32_t *len);

#ifdef __cplusplus
}
#endif
