/*
 * IPC router transports: what a link to another processor gives the router
 * core and what the core gives it back.
 *
 * A transport registers an operation table; the core calls open at once
 * and write for every packet it sends (a header already in front). The
 * transport reports its link (up / down) and hands every received packet to
 * ipc_router_xport_rx, from one thread.
 */
#pragma once

#include <stdint.h>

#include "ipc_router_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ipc_router_xport ipc_router_xport;

typedef struct ipc_router_xport_ops {
    /* 0 with *handle set, non-zero on failure. */
    int32_t (*open)(void *arg, ipc_router_xport *xport, void **handle);
    /* Never called in this system; may be null. */
    void (*close)(void *handle);
    /* Takes the packet and returns 0; non-zero leaves it to the core. */
    int32_t (*write)(void *handle, ipc_router_packet *pkt);
} ipc_router_xport_ops;

/* Registration flags: bits 0-7 link id (0: 1), bits 8-9 scope (0: 2), bits
 * 12-15 header version to start with (0: 1; 1 to 3), bits 16-31 security
 * class. */
#define IPC_ROUTER_XPORT_FLAGS(link_id, scope, version) \
    ((uint32_t)(link_id) | (uint32_t)(scope) << 8 | (uint32_t)(version) << 12)

/* Registers a transport and opens it: the record, or null when the flags
 * are bad or open failed (the record is then dropped). */
ipc_router_xport *ipc_router_xport_open(const ipc_router_xport_ops *ops, void *arg, uint32_t flags,
                                        const char *name);
/* The link is ready: sends our hello unless the peer's came first. */
void ipc_router_xport_up(ipc_router_xport *xport);
/* The link went away: forgets what was learned through it. */
void ipc_router_xport_down(ipc_router_xport *xport);
/* One received packet; the core frees it or hands it on. */
void ipc_router_xport_rx(ipc_router_packet *pkt, ipc_router_xport *xport);

#ifdef __cplusplus
}
#endif
