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
int tcp_any_unacked(void);     /* 1: tick every 10 ms */
int tcp_any_active(void);      /* 0: nothing to time, "tcp tick" may wait */
/* A segment chain from IPv4 (type-1 mbufs). */
int tcp_input(mbuf *m, netif *ifp);

/* An ICMP (family SO_AF_INET, type 3) or ICMPv6 (SO_AF_INET6, types 1, 3
 * and 4) error about a segment this side sent: the error's type and code
 * and what the quoted headers say of the segment. */
typedef struct tcp_icmp_quote {
    uint16_t family;
    uint8_t type, code;
    uint32_t src, dst;                /* IPv4, network order */
    uint8_t src6[16], dst6[16];
    uint16_t sport, dport;            /* host order */
    uint32_t seq;
    uint32_t mtu;                     /* a packet-too-big's */
} tcp_icmp_quote;
enum { TCP_ICMP_IGNORED = 0, TCP_ICMP_SOFT = 1, TCP_ICMP_ABORTED = 2, TCP_ICMP_PATH_MTU = 3 };
/* An error reaches only the connection of the quoted addresses and ports
 * whose sent and unacknowledged sequence space (SND.UNA up to the highest
 * sent) holds the quoted sequence number; anything else, a forgery
 * included, is ignored. A hard error (protocol or port unreachable,
 * administratively prohibited, ICMPv6's unrecognised next header) aborts a
 * connection still in SYN-SENT or SYN-RECEIVED (error 7, or 30 when
 * prohibited); any other error, and every error on a synchronised
 * connection, is a soft one: it stays as the socket's last error (27
 * network, 30 host unreachable or refused) and the connection goes on.
 * An ICMPv6 packet-too-big that passes the same test lowers the
 * connection's segment size to fit its MTU (at least 1,280) and answers
 * TCP_ICMP_PATH_MTU; IPv4's fragmentation-needed is ignored here.
 * Answers TCP_ICMP_*. */
int tcp_icmp_error(const tcp_icmp_quote *q);
/* Quoted datagram of an ICMP destination-unreachable (after its IPv4
 * header): the socket bound to it takes error 7. */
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

/* ---- stream sockets (stack lock held by the caller, except t_listen and
 * t_accept, which take it) ---------------------------------------------------- */
/* The request entry of stream sockets (the socket layer's requests). */
int tcp_usrreq(struct socket *so, int req, netbuf *data, void *addr, uint32_t addrlen);
/* Sends *len bytes, waiting for room unless non-blocking; *len is left with
 * what was not taken. 0 or a socket error. */
int tcp_so_send(struct socket *so, const uint8_t *data, int32_t *len, uint32_t flags);
/* Reads up to *len bytes into data; *len 0 at the end of the stream. */
int tcp_so_recv(struct socket *so, uint8_t *data, int32_t *len, uint32_t flags);
/* A stream socket's receive queue for the TLS layer (lock 4 held): its free
 * space, and bytes appended to it (the count taken; readers are woken). */
uint32_t so_stream_space(const struct socket *so);
uint32_t so_stream_deliver(struct socket *so, const uint8_t *data, uint32_t len);
/* Connects, waiting for the handshake unless non-blocking (22 then). */
int tcp_so_connect(struct socket *so, const void *addr, uint32_t len);
/* Closes: the connection ends on its own (data still queued is sent). */
int tcp_so_close(struct socket *so);
int t_listen(struct socket *so, int backlog);
/* The next connection of a listener (null: the error is in the listener). */
struct socket *t_accept(struct socket *so, void *addr, uint32_t *len);
/* The linger time of a stream socket, in seconds (option 128). */
int tcp_linger_set(struct socket *so, uint16_t seconds);
/* The connection state's name of a stream socket; null for other sockets. */
const char *tcp_state_name(struct socket *so);

/* TCP's own counters beside the RFC 1213 group of mbuf.h. */
typedef struct tcp_counters {
    uint32_t seg_in, seg_out, bad_header, bad_offset, no_socket, dup_segs, out_of_window, rexmt, fast_rexmt,
        probes, keep_probes, drops, delacks, resets_sent, reass_queued, reass_dropped, no_buffer;
    /* ICMP errors about connections: ignored (no connection, or a sequence
     * number outside what was sent), kept as a soft error, aborting */
    uint32_t icmp_ignored, icmp_soft, icmp_aborts;
    /* half-open connections a full listener let go for a new SYN; ACKs
     * sent instead of acting on a RST or SYN not at the expected sequence */
    uint32_t syn_evicted, challenge_acks;
} tcp_counters;
void tcp_counts_get(tcp_counters *out);

/* The TCP-only socket options of so_setopt/so_getopt, on the socket's
 * control block: 0 or a socket error, 9 when the socket has none. */
int tcp_setopt(struct socket *so, int option, const void *value, uint32_t len);
int tcp_getopt(struct socket *so, int option, void *value, uint32_t *len);

#ifdef __cplusplus
}
#endif
