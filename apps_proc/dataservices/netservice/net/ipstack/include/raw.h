/*
 * Raw IP sockets and address-capture sockets: the request entry of raw
 * sockets, their receive routines, the capture test the demultiplexer
 * asks, and the address filter lists of capture sockets. A capture socket
 * is a raw socket of protocol 255 bound to one of this device's addresses:
 * it takes every packet for that address except those from the peers on
 * its filter list, which the stack goes on processing itself.
 */
#pragma once

#include <stdint.h>

#include "netbuf.h"
#include "socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A list of address records of one family (16-byte IPv4 or 28-byte IPv6),
 * as option 17 (SO_RAW_ADDR_FILTER) takes and gives it; the list it gives
 * is the caller's, freed with so_addr_list_free. */
typedef struct so_addr_list {
    struct so_addr_list *next;
    union {
        so_sockaddr_in in;
        so_sockaddr_in6 in6;
    } addr;
} so_addr_list;
void so_addr_list_free(so_addr_list *list);

int raw_usrreq(socket *so, int req, netbuf *data, void *addr, uint32_t addrlen);
int raw_sock_input(netbuf *pkt, void *owner);
int raw6_sock_input(netbuf *pkt, void *owner);

/* 1 when a capture socket is bound to the address. */
int raw255_bound_to(uint32_t addr);
int raw6_255_bound_to(const uint8_t addr[16]);
/* 1 when the capture socket bound to local lists peer. */
int raw255_filter_has(uint32_t local, uint32_t peer);
int raw6_255_filter_has(const uint8_t local[16], const uint8_t peer[16]);
/* 1 for a capture socket not ready for data: no local address yet, or
 * without its own headers; the application interface refuses it. */
int raw255_not_ready(const socket *so);

/* The filter list of a capture socket: replaced (null clears it; -10 for
 * an address of another family or an invalid one, -20 when memory ran
 * out, the list then empty), or built anew for the caller. */
int raw_filter_set(socket *so, const so_addr_list *list);
int raw_filter_list(socket *so, so_addr_list **out);
void raw_filter_clear(socket *so);

/* IPv6 raw endpoints are raw sockets of family 3: input for them. */
uint32_t rawip6_max(int header_supplied);

#ifdef __cplusplus
}
#endif
