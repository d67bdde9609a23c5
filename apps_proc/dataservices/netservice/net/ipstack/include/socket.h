/*
 * The socket layer: socket records and their buffers, the protocol switch,
 * the socket calls below the application interface, UDP endpoints, the
 * descriptor table and select. Socket errors are the small positive codes
 * listed below; calls answer -1 and leave the code in the socket's error
 * field, read with t_errno / zvapi_errno.
 */
#pragma once

#include <stdint.h>

#include "net_port.h"
#include "netbuf.h"
#include "netif.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- socket errors ---------------------------------------------------------- */
#define SOE_NOBUFS 1
#define SOE_TIMEDOUT 2
#define SOE_ISCONN 3
#define SOE_OPNOTSUPP 4
#define SOE_CONNABORTED 5
#define SOE_WOULDBLOCK 6
#define SOE_CONNREFUSED 7
#define SOE_CONNRESET 8
#define SOE_NOTCONN 9
#define SOE_ALREADY 10
#define SOE_INVAL 11
#define SOE_MSGSIZE 12
#define SOE_PIPE 13
#define SOE_DESTADDRREQ 14
#define SOE_SHUTDOWN 15
#define SOE_NOPROTOOPT 16
#define SOE_URGENT 17
#define SOE_NOMEM 18
#define SOE_ADDRNOTAVAIL 19
#define SOE_ADDRINUSE 20
#define SOE_AFNOSUPPORT 21
#define SOE_INPROGRESS 22
#define SOE_LOWER 23
#define SOE_NOTSOCK 24
#define SOE_NETUNREACH 27
#define SOE_TOOMANY 28
#define SOE_OTHER 29
#define SOE_HOSTUNREACH 30

/* Socket types and families. */
#define SOCK_STREAM_T 1
#define SOCK_DGRAM_T 2
#define SOCK_RAW_T 3
#define SOCK_NONIP_T 4
#define SO_AF_INET 2
#define SO_AF_INET6 3
#define SO_AF_NONIP 11

/* Option bits. */
#define SO_OPT_ACCEPTCONN 0x2u
#define SO_OPT_REUSEADDR 0x4u
#define SO_OPT_KEEPALIVE 0x8u
#define SO_OPT_LINGER 0x80u
#define SO_OPT_OOBINLINE 0x100u    /* urgent data stays in line */
#define SO_OPT_SACK 0x200u         /* TCP selective acknowledgement */
#define SO_OPT_WSCALE 0x400u
#define SO_OPT_INIT_WINDOW 0x1000u
#define SO_OPT_KEEPCWND 0x4000u
#define SO_OPT_OWN_HEADER 0x2000u
#define SO_OPT_DEFAULT 0x1500u

/* State bits. */
#define SS_NOFDREF 0x1u
#define SS_ISCONNECTED 0x2u
#define SS_ISCONNECTING 0x4u
#define SS_ISDISCONNECTING 0x8u
#define SS_CANTSENDMORE 0x10u
#define SS_CANTRCVMORE 0x20u
#define SS_NBIO 0x100u
#define SS_TLS_SEEN 0x400u      /* set with SS_TLS_RUNNING and left set */
#define SS_TLS_RUNNING 0x800u   /* a TLS hook runs */
#define SS_TLS_ESTAB 0x1000u    /* the stream hook was told of the connection */

/* Buffer flags. */
#define SB_LOCKED 0x1u
#define SB_WAIT 0x4u
#define SB_SEL 0x8u
#define SB_NOMERGE_SEND 0x400u

/* Receive and send flags. */
#define SO_MSG_PEEK 0x2u
#define SO_MSG_DONTWAIT 0x20u

/* Option levels and the non-IP options the protocol takes as requests. */
#define SO_LEVEL_IP 1
#define SO_NONIP_DSSHNDL 0x10000
#define SO_NONIP_EXTYPE 0x20000

/* Protocol requests. */
enum {
    PRU_ATTACH = 0, PRU_DETACH = 1, PRU_BIND = 2, PRU_LISTEN = 3, PRU_CONNECT = 4, PRU_ACCEPT = 5,
    PRU_DISCONNECT = 6, PRU_SHUTDOWN = 7, PRU_RCVD = 8, PRU_SEND = 9, PRU_ABORT = 10,
    PRU_SOCKADDR = 15, PRU_PEERADDR = 16, PRU_CONNECT2 = 17, PRU_NONIP_DSSHNDL = 22, PRU_NONIP_EXTYPE = 23
};

/* Address records as the calls take them (sockaddr_in, sockaddr_in6): 16
 * bytes for IPv4, 28 for IPv6; ports and addresses in network order. */
typedef struct so_sockaddr_in {
    uint16_t family;
    uint16_t port;
    uint32_t addr;
    uint8_t zero[8];
} so_sockaddr_in;
typedef struct so_sockaddr_in6 {
    uint16_t family;
    uint16_t port;
    uint32_t flowinfo;
    uint8_t addr[16];
    uint32_t scope_id;
} so_sockaddr_in6;
#define SO_ADDR_RECORD 36u   /* room an address takes in a receive buffer */

/* A datagram held in a receive buffer: its sender and its data. */
typedef struct sb_record {
    struct sb_record *next;
    uint8_t addr[28];
    uint32_t addr_len;
    netbuf *data;
    uint32_t len;
    uint8_t bare;        /* a message without sender record, counted at its data alone */
} sb_record;

typedef struct so_buffer {
    uint32_t cc;          /* bytes held, address records counted at 36 */
    uint64_t hiwat;       /* the limit */
    uint32_t mbmax;       /* storage limit: twice the limit, at most 16,384 */
    sb_record *head, *tail;
    uint16_t flags;
    uint32_t timeo;       /* stack ticks; 0 waits forever */
} so_buffer;

struct socket;
struct mbuf;
struct mcast_opts;
struct raw_endpoint;
struct raw6_node;
#define SO_MCAST_MAX 20
/* TLS hooks the TLS layer installs (options 4119 and 4121). A stream hook
 * gets each received packet with event 0 (0: it took the packet), and
 * (null, 15) once the connection is up, (null, 8) on a reset. A datagram
 * hook gets the packet, 0, the sender record and 3 (0: it took it). */
typedef int (*so_tls_stream_hook_fn)(struct socket *so, netbuf *pkt, int event);
typedef int (*so_tls_dgram_hook_fn)(struct socket *so, netbuf *pkt, int flags, const void *from, int kind);
typedef int (*pr_usrreq_fn)(struct socket *so, int req, netbuf *data, void *addr, uint32_t addrlen);

typedef struct proto_switch {
    int16_t type;
    int16_t protocol;
    uint32_t flags;       /* 0x1 atomic, 0x2 addresses with the data, 0x4 connection required */
    pr_usrreq_fn usrreq;
} proto_switch;

typedef struct socket {
    struct socket *next;
    void *pcb;                   /* a TCP socket's control block; null for datagram sockets */
    const proto_switch *protocol;
    uint16_t family;
    int32_t error;
    uint32_t options;
    uint16_t state;
    uint8_t type;
    uint8_t proto_num;
    so_buffer rcv, snd;
    osport_event *wait_ev;       /* what a blocked caller waits on */
    osport_event *own_ev;
    uint32_t scope;              /* IPv6 scope index (IP-level option 14) */
    so_tls_dgram_hook_fn dgram_tls_hook;     /* set by the TLS layer; data is then read through it */
    so_tls_stream_hook_fn stream_tls_hook;
    void *ssl_con;               /* the TLS connection bound to the socket (the TLS layer's) */
    uint8_t ip_tos, ip_ttl;      /* IP-level options 3 and 4 (ttl 0: the default) */
    int32_t ip_opt15;            /* IP-level option 15; -1 until set */
    struct mcast_opts *mcast;    /* multicast options, made on first use */
    struct raw_endpoint *raw_ep;     /* a raw socket's endpoint */
    struct raw6_node *filter6;   /* an IPv6 capture socket's filter list */
    uint16_t linger;             /* seconds */
} socket;

/* ---- socket layer (stack lock held by the caller) --------------------------------- */
socket *so_make(int family, int type, int protocol);
int so_valid(const socket *so);          /* 0 live, -1 not */
int so_bind(socket *so, const void *addr, uint32_t len);
int so_connect(socket *so, const void *addr, uint32_t len);
int so_disconnect(socket *so);
int so_shutdown(socket *so, int how);
int so_close(socket *so);
void so_mark_disconnected(socket *so);
/* Frees an orphaned socket that no protocol block holds any more. */
void so_free(socket *so);
int so_send(socket *so, const void *addr, uint32_t addrlen, const uint8_t *data, int32_t *len, uint32_t flags);
/* Takes the next datagram (or stream bytes); *addrlen holds the room at addr
 * and comes back as the sender's length, which may be more than was copied. */
int sorecv(socket *so, void *addr, uint32_t *addrlen, uint8_t *data, int32_t *len, uint32_t flags);
void sb_set_limit(so_buffer *sb, uint32_t count);
int sb_append_datagram(so_buffer *sb, const void *addr, uint32_t addrlen, netbuf *data);
/* A message without sender (non-IP data) as one record; 0 when no record. */
int sb_append_bare(so_buffer *sb, netbuf *data);
void sb_release(so_buffer *sb);
void sb_wakeup(socket *so, so_buffer *sb);
/* Waits for the buffer to change until the deadline in stack ticks (0:
 * none, see sb_deadline); 0 when the time is up. */
int sb_wait_until(socket *so, so_buffer *sb, uint32_t deadline);
/* The deadline of a wait on the buffer from its time-out (0: none). */
uint32_t sb_deadline(const so_buffer *sb);
/* Drops every record of a buffer, keeping its limits. */
void sb_release_records(so_buffer *sb);
/* TLS feeds: the stream hook is handed the receive buffer's records in
 * order until it leaves one; the datagram hook one datagram (-11 while a
 * hook runs; else the hook's answer, 0 when it took the packet). */
void so_tls_stream_feed(socket *so);
void so_tls_stream_event(socket *so, int event);
int so_tls_dgram_feed(socket *so, netbuf *pkt, const void *sender);
/* Socket options not handled by the socket calls themselves: 0 or a
 * socket error; -10 for a null value. */
int so_setopt(socket *so, int level, int option, const void *value, uint32_t len);
int so_getopt(socket *so, int level, int option, void *value, uint32_t *len);
/* Group memberships of a socket: 1 when it is a member of the group on ifp
 * (any interface when ifp is null), else 0. */
int so_mcast_member4(const socket *so, uint32_t group, const netif *ifp);
int so_mcast_member6(const socket *so, const uint8_t group[16], const netif *ifp);
/* A socket's multicast interface (null: none set). */
netif *so_mcast_if(const socket *so);
/* Frees a socket's multicast options, leaving its groups. */
void so_mcast_free(socket *so);
/* The interface of an IPv6 scope index (index + 1; 0 names none). */
netif *so_scope_if(uint32_t scope);
/* 1 when ifp (any interface when null) holds the IPv6 address. */
int so_ip6_addr_held(const netif *ifp, const uint8_t *addr);
/* Live sockets. */
socket *socket_list(void);
uint32_t socket_count(void);
/* Maps the error field, internal negative codes included. */
int so_error_map(int32_t error);

/* ---- UDP ------------------------------------------------------------------------- */
typedef int (*udp_recv_fn)(netbuf *pkt, void *data, const void *sender);
typedef struct udp_endpoint {
    struct udp_endpoint *next;
    uint16_t flags;              /* 0x1 IPv4, 0x2 IPv6 */
    uint16_t lport, fport;       /* host order; 0 any */
    uint32_t lhost, fhost;       /* network order; 0 any */
    uint8_t lhost6[16], fhost6[16];
    udp_recv_fn recv;
    void *data;
} udp_endpoint;
typedef struct udp_stats {
    uint32_t in, in_errors, no_port, out, out_errors;
} udp_stats;
udp_endpoint *udp_open(uint32_t fhost, uint16_t fport, uint16_t lport, udp_recv_fn recv, void *data);
void udp_close(udp_endpoint *ep);
udp_endpoint *udp_find_socket(const socket *so);
netbuf *udp_alloc(uint32_t len, uint32_t extra);
uint32_t udp_maxalloc(void);
uint32_t udp6_maxalloc(void);
int udp_send(uint16_t fport, uint16_t lport, netbuf *pkt);
int udp_usrreq(socket *so, int req, netbuf *data, void *addr, uint32_t addrlen);
int udp_sock_input(netbuf *pkt, void *so, const void *sender);
/* IPv6: fhost null means ::; the packet's data is the payload with the
 * headroom of udp6_alloc; scope names the interface of a link-local
 * destination when the packet has none. */
udp_endpoint *udp6_open(const uint8_t *fhost, uint16_t fport, uint16_t lport, udp_recv_fn recv, void *data);
netbuf *udp6_alloc(uint32_t len, uint32_t extra);
int udp6_send(const uint8_t *dst, uint32_t scope, uint16_t fport, uint16_t lport, netbuf *pkt);
int udp6_sock_input(netbuf *pkt, void *so, const void *sender);
void udp_stats_get(udp_stats *out);
/* The DNS client's look at datagrams from port 53 received for local port
 * dport (2: not its own). */
int dns_upcall(netbuf *pkt, const void *sender, uint16_t dport);
/* The ephemeral range for new local ports. */
void port_range_get(int family, int tcp, uint16_t *low, uint16_t *high);

/* ---- non-IP data sockets --------------------------------------------------------- */
int nonip_usrreq(socket *so, int req, netbuf *data, void *addr, uint32_t addrlen);
/* A downlink message (the whole chain) to the socket's receive buffer as one
 * datagram without sender; takes the stack lock. 0 when taken, 1 when there
 * is no room (the caller frees it). */
int nonip_soinput(netbuf *pkt, void *so);
/* Downlink messages of the data calls: those taken into a socket, and those
 * dropped (no room beside what the socket holds, no packet memory, no
 * socket for the handle) with their bytes. */
typedef struct nonip_stats {
    uint32_t dl_taken, dl_dropped, dl_dropped_bytes;
} nonip_stats;
void nonip_stats_get(nonip_stats *out);

/* ---- socket calls ------------------------------------------------------------------ */
socket *t_socket(int family, int type, int protocol);
int t_bind(socket *so, const void *addr, uint32_t len);
int t_connect(socket *so, const void *addr, uint32_t len);
int t_recvfrom(socket *so, void *buf, int32_t len, uint32_t flags, void *from, uint32_t *fromlen);
int t_sendto(socket *so, const void *buf, int32_t len, uint32_t flags, const void *to, uint32_t tolen);
int t_shutdown(socket *so, int how);
int t_close(socket *so);
int t_errno(socket *so);
int t_getsockname(socket *so, void *addr, uint32_t *len);
int t_getpeername(socket *so, void *addr, uint32_t *len);
int t_setsockopt(socket *so, int level, int option, const void *value, uint32_t len);
int t_getsockopt(socket *so, int level, int option, void *value, uint32_t *len);

/* ---- descriptors, application interface and select ------------------------------------ */
#define SOCK_DESC_IP4 0x4000
#define SOCK_DESC_IP6 0x8000
int sock_desc_table_init(int32_t count);
void sock_desc_table_free(void);
int sock_desc_alloc(void);
int sock_desc_find(const socket *so);
socket *sock_desc_to_socket(int32_t desc);
/* One text line per socket of the descriptor table (descriptor, family,
 * type, state, local and peer address, bytes buffered), each handed to
 * line; takes the stack lock itself. */
void socket_report(void (*line)(const char *text, void *ctx), void *ctx);

/* fd_set, the descriptor set: a count and up to 16 socket records. */
#define ZV_FD_SETSIZE 16
typedef struct zv_fd_set {
    uint32_t fd_count;
    socket *fd_array[ZV_FD_SETSIZE];
} zv_fd_set;

int32_t zvapi_socket(int32_t family, int32_t type, int32_t protocol);
int32_t zvapi_bind(int32_t fd, const void *addr, int32_t len);
int32_t zvapi_connect(int32_t fd, const void *addr, int32_t len);
int32_t zvapi_listen(int32_t fd, int32_t backlog);
int32_t zvapi_accept(int32_t fd, void *addr, int32_t *len);
int32_t zvapi_setsockopt(int32_t fd, int32_t level, int32_t option, const void *value, int32_t len);
int32_t zvapi_getsockopt(int32_t fd, int32_t level, int32_t option, void *value, int32_t *len);
int32_t zvapi_socketclose(int32_t fd);
int32_t zvapi_errno(int32_t fd);
int32_t zvapi_recv_from(int32_t fd, void *buf, int32_t len, int32_t flags, void *from, int32_t *fromlen);
int32_t zvapi_recv(int32_t fd, void *buf, int32_t len, int32_t flags);
int32_t zvapi_sendto(int32_t fd, const void *buf, int32_t len, int32_t flags, const void *to, int32_t tolen);
int32_t zvapi_send(int32_t fd, const void *buf, int32_t len, int32_t flags);
int32_t zvapi_getpeername(int32_t fd, void *addr, int32_t *len);
int32_t zvapi_getsockname(int32_t fd, void *addr, int32_t *len);
int32_t zvapi_shutdown(int32_t fd, int32_t how);
int32_t zvapi_fd_zero(zv_fd_set *set);
int32_t zvapi_fd_set(int32_t fd, zv_fd_set *set);
int32_t zvapi_fd_clr(int32_t fd, zv_fd_set *set);
int32_t zvapi_fd_isset(int32_t fd, zv_fd_set *set);
int32_t zvapi_select(zv_fd_set *rd, zv_fd_set *wr, zv_fd_set *ex, int32_t timeout_ms);
int t_select(zv_fd_set *rd, zv_fd_set *wr, zv_fd_set *ex, int64_t ticks);

#ifdef __cplusplus
}
#endif
