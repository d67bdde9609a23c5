/*
 * The router's transport over a G-Link channel, and the router's start-up.
 *
 * One worker thread per transport ("ipcr_" and the remote's name) owns the
 * channel: it opens it on the first link-up, queues the initial receive
 * intents when it connects, then says hello; it writes the packets the core
 * queues and hands received packets to the core. The G-Link callbacks only
 * queue and raise the worker's events.
 */
#pragma once

#include <stdint.h>

#include "ipc_router_xport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_ROUTER_GLINK_INTENT_PAIRS 4u

typedef struct ipc_router_glink_intents {
    uint32_t size;
    uint32_t count;
} ipc_router_glink_intents;

typedef struct ipc_router_glink_config {
    const char *xport;            /* G-Link transport, "SMEM" */
    const char *remote_ss;        /* "mpss" */
    const char *ch_name;          /* "IPCRTR" */
    uint32_t options;             /* G-Link open options */
    uint32_t priority;            /* of the worker */
    uint32_t stack_size;          /* of the worker; 0: no worker, events handled by the caller */
    /* Receive intents queued each time the channel connects, ended by a
     * zero size. */
    ipc_router_glink_intents intents[IPC_ROUTER_GLINK_INTENT_PAIRS];
} ipc_router_glink_config;

/* Operations of the transport; open takes an ipc_router_glink_config. */
extern const ipc_router_xport_ops ipc_router_glink_xport_ops;

/* The channel to the modem: "IPCRTR" on "SMEM"/"mpss", worker 47 / 4,096,
 * intents {128 x 16, 512 x 8, 1,152 x 5}. */
extern const ipc_router_glink_config ipc_router_glink_modem_config;

/* Start-up entry "ipc_router": the core as node 2, the socket layer, and the
 * transport to the modem (name "APSS"). */
void ipc_router_init(void);

#ifdef __cplusplus
}
#endif
