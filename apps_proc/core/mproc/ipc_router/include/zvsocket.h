/*
 * Sockets over the IPC router (address family 27): datagrams to a router
 * address or to every server of a name, bound names, look-ups and control
 * sockets that receive the router's server and client events as messages.
 *
 * A socket is an integer id (from 1). Every call returns 0 or a size, or one
 * of the ZVSOCK_E* results below. Calls that wait (receive, send to a
 * flow-controlled destination, poll) block the calling thread; the
 * receive time-out (option ZVSOCK_OPT_RCVTIMEO, default -1: for ever, 0:
 * never wait) and the send time-out (ZVSOCK_OPT_SNDTIMEO, default 5,000 ms)
 * bound them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVSOCK_AF_IPC_ROUTER 27u

/* Socket types; only type 1 may send to a name. */
#define ZVSOCK_TYPE_DGRAM 1u
#define ZVSOCK_TYPE_SEQPACKET 2u

/* Address types. */
#define ZVSOCK_ADDR_PORT 0u
#define ZVSOCK_ADDR_NAME 1u

/* Socket address: 44 bytes, of which the first 16 are read. */
typedef struct zvsockaddr_ipcr {
    uint16_t family;           /* ZVSOCK_AF_IPC_ROUTER */
    uint16_t reserved0;
    uint8_t type;              /* ZVSOCK_ADDR_* */
    uint8_t reserved1[3];
    uint32_t a;                /* node, or service */
    uint32_t b;                /* port, or instance */
    uint8_t reserved2[28];
} zvsockaddr_ipcr;

#define ZVSOCK_ADDR_LEN 44u

/* Results. */
enum {
    ZVSOCK_EBADF = -1,         /* unknown socket */
    ZVSOCK_ENOPORT = -2,       /* no such port, or the connected peer went away */
    ZVSOCK_ENOTCONN = -3,
    ZVSOCK_EROUTER = -4,       /* other router failure */
    ZVSOCK_EINVAL = -5,
    ZVSOCK_EISCONN = -6,
    ZVSOCK_EMSGSIZE = -7,      /* the message is larger than the buffer; it stays */
    ZVSOCK_ENOMEM = -9,
    ZVSOCK_ENOTDGRAM = -11,    /* needs a socket of type 1 */
    ZVSOCK_EWOULDBLOCK = -12,
    ZVSOCK_EAFNOSUPPORT = -14,
    ZVSOCK_EOPNOTSUPP = -15,   /* type, option, address kind or direction not supported */
    ZVSOCK_ETIMEDOUT = -16,
    ZVSOCK_EDESTUNKNOWN = -17, /* no such port, on a socket that is not connected */
    ZVSOCK_EAGAIN = -19,       /* nothing to receive without waiting */
};

/* Flags of send and receive. */
#define ZVSOCK_MSG_PEEK 0x1u       /* receive: the size of the next message, left queued */
#define ZVSOCK_MSG_DONTWAIT 0x2u
#define ZVSOCK_MSG_TRUNC 0x4u      /* receive: a message larger than the buffer is cut */

/* Options: level 0. */
#define ZVSOCK_LEVEL_ROUTER 0
#define ZVSOCK_OPT_CONTROL 1           /* make it a control socket (receive only) */
#define ZVSOCK_OPT_SERVICE_FILTER 2    /* control sockets: events of one service only */
/* Level 1. */
#define ZVSOCK_LEVEL_SOCKET 1
#define ZVSOCK_OPT_RCVTIMEO 1          /* int32 ms; -1 for ever, 0 never wait */
#define ZVSOCK_OPT_SNDTIMEO 2          /* int32 ms */

/* Messages of a control socket: five little-endian u32 {kind, four
 * fields}, from {0xFFFFFFFF, 0xFFFFFFFF}. */
#define ZVSOCK_CTL_NEW_SERVER 4u       /* service, instance, node, port */
#define ZVSOCK_CTL_REMOVE_SERVER 5u    /* service, instance, node, port */
#define ZVSOCK_CTL_REMOVE_CLIENT 6u    /* node, port, 0, 0 */

/* Poll events. */
#define ZVSOCK_POLLIN 0x1u
#define ZVSOCK_POLLOUT 0x2u
#define ZVSOCK_POLLHUP 0x4u      /* the connected peer went away */
#define ZVSOCK_POLLNVAL 0x8u     /* unknown socket */

typedef struct zvsock_pollfd {
    int32_t fd;              /* negative: ignored */
    uint32_t events;
    uint32_t revents;
} zvsock_pollfd;

/* Start-up of the socket layer (its mutexes). */
void zvsock_init(void);

/* A new socket: its id, or -14 (family), -15 (type), -9 or a router result. */
int32_t zvsocket(int32_t family, int32_t type);
/* Sends to this port address by default (port addresses only). */
int32_t zvconnect(int32_t sock, const zvsockaddr_ipcr *addr, uint32_t addr_len);
/* Publishes the socket under a name (name addresses only). */
int32_t zvbind(int32_t sock, const zvsockaddr_ipcr *addr, uint32_t addr_len);
/* The length sent, or a result. addr null: the connected address. */
int32_t zvsendto(int32_t sock, const void *buf, uint32_t len, uint32_t flags, const zvsockaddr_ipcr *addr,
                 uint32_t addr_len);
int32_t zvsend(int32_t sock, const void *buf, uint32_t len, uint32_t flags);
/* The size of the message received (or peeked), or a result. The source
 * goes to addr when given (*addr_len at least 44, set to 44). */
int32_t zvrecvfrom(int32_t sock, void *buf, uint32_t len, uint32_t flags, zvsockaddr_ipcr *addr,
                   uint32_t *addr_len);
int32_t zvrecv(int32_t sock, void *buf, uint32_t len, uint32_t flags);
/* The number of items with events (0 after the time-out), or -1 when an
 * item names an unknown socket, -5 without items. timeout_ms < 0: for ever. */
int32_t zvpoll(zvsock_pollfd *items, uint32_t count, int32_t timeout_ms);
/* A poll already waiting on a table that now names this socket looks at
 * the table again (what the socket holds is then seen at once). */
void zvpoll_recheck(int32_t sock);
int32_t zvsetsockopt(int32_t sock, int32_t level, int32_t option, const void *value, uint32_t size);
/* how: 0 receiving, 1 sending, 2 both (the socket then goes away). */
int32_t zvshutdown(int32_t sock, int32_t how);
int32_t zvclose(int32_t sock);
/* Servers of name->a (service), of instance name->b unless flags bit 0.
 * Fills up to *count addresses and instances (either may be null when
 * *count is 0) and writes back the number filled; returns the number
 * found. -5 without a name or with a count but no arrays; -9. */
int32_t zvlookup(const zvsockaddr_ipcr *name, zvsockaddr_ipcr *addrs, uint32_t *instances, uint32_t *count,
                 uint32_t flags);

#ifdef __cplusplus
}
#endif
