/*
 * IPC router: the datagram network between the processors of the chip.
 *
 * Every endpoint is a port with an address {node, port}; services are
 * published under a name {service, instance} and found by name. This
 * processor is node 2; its one transport is the G-Link channel "IPCRTR" to
 * the modem (ipc_router_glink.h). The router keeps the tables of known
 * nodes, ports and servers, runs the control protocol with the peer router
 * (hello, bye, new/remove server, remove client, resume transmission),
 * applies per-destination flow control and delivers data to local ports
 * through their callbacks.
 *
 * Flow control: at most 10 packets go to one destination port between two
 * of its resume messages; the 5th asks for one (confirm-rx). The 11th send
 * gives IPC_ROUTER_STATUS_BUSY and puts the sender on the destination's
 * waiting list; the resume gives the sender IPC_ROUTER_EVENT_RESUME_TX.
 * Whoever consumes a packet that carried confirm-rx calls
 * ipc_router_core_send_resume_tx for its source.
 *
 * Callbacks run on the transport's worker thread (or the sender's thread for
 * local traffic) with no router lock held; they must not block for long.
 */
#pragma once

#include <stdint.h>

#include "ipc_router_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_ROUTER_LOCAL_NODE 2u                /* this processor's node id */
#define IPC_ROUTER_CONTROL_PORT 0xFFFFFFFEu     /* the control port of every node */
#define IPC_ROUTER_PORT_ID_LIMIT 0xFFFFFFF0u    /* port ids from here on are reserved */

typedef struct ipc_router_address {
    uint32_t node;
    uint32_t port;
} ipc_router_address;

typedef struct ipc_router_name {
    uint32_t service;
    uint32_t instance;
} ipc_router_name;

/* A server: the name and the address it is published at. */
typedef struct ipc_router_server {
    uint32_t service;
    uint32_t instance;
    uint32_t node;
    uint32_t port;
} ipc_router_server;

/* Results of the router calls. */
enum {
    IPC_ROUTER_STATUS_SUCCESS = 0,
    IPC_ROUTER_STATUS_FAILURE = 1,
    IPC_ROUTER_STATUS_INVALID_PARAM = 2,
    IPC_ROUTER_STATUS_BAD_OPTION = 4,     /* bad header option */
    IPC_ROUTER_STATUS_NO_MEMORY = 5,      /* out of memory, or a bad packet */
    IPC_ROUTER_STATUS_NO_TRANSPORT = 6,   /* no transport reaches the node */
    IPC_ROUTER_STATUS_EXISTS = 7,         /* already exists, or no route */
    IPC_ROUTER_STATUS_BUSY = 8,           /* would block, or the port id is taken */
    IPC_ROUTER_STATUS_NOT_PERMITTED = 10,
    IPC_ROUTER_STATUS_NO_SUCH_PORT = 11,
};

/* Port events. */
enum {
    IPC_ROUTER_EVENT_NEW_SERVER = 1,      /* info.server */
    IPC_ROUTER_EVENT_REMOVE_SERVER = 2,   /* info.server */
    IPC_ROUTER_EVENT_REMOVE_CLIENT = 3,   /* info.client: a port that went away */
    IPC_ROUTER_EVENT_RESUME_TX = 4,       /* info.client: the destination resumed */
    IPC_ROUTER_EVENT_PORT_FREED = 5,      /* info.client: this port's record is gone */
};

typedef union ipc_router_event_info {
    ipc_router_server server;
    ipc_router_address client;
} ipc_router_event_info;

typedef struct ipc_router_port ipc_router_port;

/* A datagram for a local port: the packet (trimmed to size) now belongs to
 * the callback, which frees it. */
typedef void (*ipc_router_rx_cb)(ipc_router_port *port, void *data, ipc_router_packet *pkt,
                                 const ipc_router_address *source, uint32_t size, uint32_t confirm_rx);
typedef void (*ipc_router_event_cb)(ipc_router_port *port, void *data, uint32_t event,
                                    const ipc_router_event_info *info);

/* ipc_router_port_options.flags */
#define IPC_ROUTER_PORT_OPT_SCOPE 0x1u   /* take scope (0 to 3; more is logged and gives 2) */
#define IPC_ROUTER_PORT_OPT_PERM 0x2u    /* take the two permission words */

typedef struct ipc_router_port_options {
    uint32_t flags;
    uint32_t scope;
    uint32_t perm[2];
} ipc_router_port_options;

/* Start-up: the local node id, the port-id counter and the mutexes. */
void ipc_router_core_init(uint32_t local_node);

/* Opens a local port: port_id 0 draws the next free id (1 to 65535).
 * 0; 2 without out, rx_cb or event_cb, or for an id of
 * IPC_ROUTER_PORT_ID_LIMIT or more; 5 out of memory; 8 id taken or none
 * left. options may be null. */
int32_t ipc_router_core_open_port(ipc_router_port **out, uint32_t port_id, ipc_router_rx_cb rx_cb,
                                  void *rx_data, ipc_router_event_cb event_cb, void *event_data,
                                  const ipc_router_port_options *options);
/* Closes a local port: peers that heard from it are told (remove client),
 * its servers are withdrawn, local ports get events 3 and 2, and the port's
 * own callback gets event 5 once the record is freed. 0, 11 unknown. */
int32_t ipc_router_core_close_port(ipc_router_port *port);
/* The port's address. */
ipc_router_address ipc_router_core_port_address(const ipc_router_port *port);

/* A datagram to dest (copied). 0; 2 bad arguments; 5 out of memory; 8 flow
 * controlled (the sender waits for event 4); 11 no such destination. */
int32_t ipc_router_core_send(ipc_router_port *port, const ipc_router_address *dest, const void *buf,
                             uint32_t len);
/* As above with a packet: taken on 0, left to the caller otherwise. */
int32_t ipc_router_core_send_packet(ipc_router_port *port, const ipc_router_address *dest,
                                    ipc_router_packet *pkt);
/* One copy to every server of the name (one per transport); 0 also when
 * there is none. */
int32_t ipc_router_core_send_to_name(ipc_router_port *port, const ipc_router_name *name,
                                     const void *buf, uint32_t len);
/* Tells source that a confirm-rx packet from it was consumed. 0; 6 no
 * transport reaches its node. */
int32_t ipc_router_core_send_resume_tx(ipc_router_port *port, const ipc_router_address *source);

/* Publishes the port under name: 0; 7 the same server exists. */
int32_t ipc_router_core_reg_server(ipc_router_port *port, const ipc_router_name *name);
/* Withdraws it: 0; 1 not registered. */
int32_t ipc_router_core_dereg_server(ipc_router_port *port, const ipc_router_name *name);

/* Servers whose service equals name->service and whose instance equals
 * name->instance under the mask (0: any instance). Copies up to *count
 * entries to out (may be null with *count 0) and writes back the number
 * copied; *total gets the number found. 0, or 1 when none. */
int32_t ipc_router_core_find_all_servers(const ipc_router_name *name, uint32_t instance_mask,
                                         ipc_router_server *out, uint32_t *count, uint32_t *total);

#ifdef __cplusplus
}
#endif
