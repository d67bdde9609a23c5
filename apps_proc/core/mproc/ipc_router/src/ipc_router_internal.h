// The router core's state: transports, the node table with its port
// records, the server table, and the helpers the core's files share.
#pragma once

#include <stdint.h>

#include "ilist.h"
#include "ipc_router.h"
#include "ipc_router_wire.h"
#include "ipc_router_xport.h"
#include "msg.h"
#include "zvrt.h"
#include "zvrt_guard.h"

// F3 messages of the router: the default subsystem id, and its prefix.
MSG_SSID_REGISTER(MSG_SSID_DFLT);
#define IPCR_MSG(lvl, fmt, ...) MSG_LOG(lvl, "IPCRTR: " fmt __VA_OPT__(, ) __VA_ARGS__)

namespace ipcr {

constexpr uint32_t kBuckets = 4;
constexpr uint16_t kTxQuota = 10;
constexpr uint16_t kConfirmThreshold = 5;
constexpr uint32_t kDefaultScope = 2;
constexpr uint32_t kMaxLocalPort = 0xFFFF;

// Shared-memory event-log records of every message sent and received:
// words {version << 24 | type << 16 | confirm, size, source node, source
// port, destination node, destination port}.
constexpr uint32_t kLogTx = 0xD0001;
constexpr uint32_t kLogRx = 0xD0002;

// Reach of a port: where its packets have gone.
enum : uint8_t { kReachNone = 0, kReachOne = 1, kReachMany = 2 };

// A local sender waiting for a destination's resume.
struct waiter {
    ilink<waiter> link;
    ipc_router_address addr;
};

}  // namespace ipcr

struct ipc_router_xport {
    ilink<ipc_router_xport> link;
    char name[16];
    const ipc_router_xport_ops *ops;
    uint32_t version;      // header version it sends
    uint32_t link_id;      // bit mask
    uint32_t scope;
    uint32_t security;
    ipc_router_address peer;
    bool hello_rx;
    bool hello_tx;
    void *handle;
};

struct ipc_router_port {
    ilink<ipc_router_port> link;   // in its node's bucket
    ipc_router_address addr;
    uint32_t scope;
    uint32_t perm[2];
    ipc_router_rx_cb rx_cb;        // local ports only
    void *rx_data;
    ipc_router_event_cb event_cb;
    void *event_data;
    ipc_router_xport *xport;       // null for a local port
    uint16_t tx_quota;
    uint16_t confirm_threshold;
    uint16_t sent;                 // since the last resume
    ilist<ipcr::waiter, &ipcr::waiter::link> waiters;
    zvrt_mutex fc_mutex;           // sent and waiters
    zvrt_mutex reach_mutex;
    uint8_t reach;
    ipc_router_xport *reach_xport;
    int32_t refs;                  // under the node-table mutex; the table holds one
    bool in_table;
};

namespace ipcr {

struct node {
    ilink<node> link;
    uint32_t id;
    ipc_router_xport *xport;       // null for this node
    ilist<ipc_router_port, &ipc_router_port::link> ports[kBuckets];
};

struct server {
    ilink<server> link;
    ipc_router_name name;
    ipc_router_address addr;
    ipc_router_xport *xport;       // null for a local server
};

using port_list = ilist<ipc_router_port, &ipc_router_port::link>;
using server_list = ilist<server, &server::link>;

struct core {
    uint32_t local_node;
    uint32_t next_port;
    zvrt_mutex node_mutex;     // nodes, port records and their references
    zvrt_mutex server_mutex;   // servers
    zvrt_mutex xport_mutex;    // transports
    zvrt_mutex global_mutex;   // hello, new-server and local registration in turn
    zvrt_mutex port_id_mutex;  // the port-id counter
    ilist<node, &node::link> nodes;
    server_list servers[kBuckets];
    ilist<ipc_router_xport, &ipc_router_xport::link> xports;
};

core &state();
// Forgets the tables and transports (tests start a fresh kernel).
void reset_core();

// A list of port references taken under the node mutex, walked without it.
struct port_refs {
    ipc_router_port **ports = nullptr;
    uint32_t count = 0;
    ~port_refs();
};

// ---- ipc_router_core.cpp: tables --------------------------------------------------

// The record of addr with a reference, or null.
ipc_router_port *port_get(const ipc_router_address &addr);
// Finds or makes the record of a remote (or local) address, with a
// reference; null when out of memory.
ipc_router_port *port_get_or_create(const ipc_router_address &addr, ipc_router_xport *xport);
void port_ref(ipc_router_port *p);
// Drops a reference; the last one frees the record (events 4 and 5 first).
void port_release(ipc_router_port *p);
// Every local port (but except) with a reference.
void local_ports(port_refs *out, const ipc_router_port *except);
// Tells every local port (but except) of an event.
void notify_local(uint32_t event, const ipc_router_event_info &info, const ipc_router_port *except);
void notify_port(ipc_router_port *p, uint32_t event, const ipc_router_event_info &info);
// The transport that reaches node, or null (and false when there is none).
bool node_xport(uint32_t node_id, ipc_router_xport **out);
void update_reach(ipc_router_port *p, ipc_router_xport *via);
// Removes addr (a local or remote port): the peers it reached are told,
// local ports get event 3 and event 2 for each of its servers. 0 or 11.
int32_t remove_port(const ipc_router_address &addr);
// Removes every port record and node entry learned through x.
void forget_nodes_of(ipc_router_xport *x);
bool xport_registered(const ipc_router_xport *x);
uint32_t effective_scope(uint32_t scope);

// ---- ipc_router_send.cpp: sending ---------------------------------------------------

// Encodes h in front of pkt in x's version and writes it; the packet is
// consumed either way. 0 or the failure.
int32_t write_packet(ipc_router_xport *x, const header &h, ipc_router_packet *pkt);
// A control message to x's peer (dest_node: the node's control port
// instead, when not ~0u). Dropped (0) before the peer's hello unless it is
// a hello.
int32_t send_control(ipc_router_xport *x, const uint32_t w[5], uint32_t dest_node = ~0u);
// Delivers a data packet to a local port. The packet is consumed.
int32_t deliver(ipc_router_packet *pkt, const header &h, ipc_router_xport *origin);
// Type 8 to every server of the name, skipping sender and origin.
int32_t send_to_name(ipc_router_packet *pkt, const header &h, ipc_router_xport *origin);
// A resume from address addr: its record's count goes to 0 and its waiters
// get event 4.
void resume_from(const ipc_router_address &addr);
void log_message(uint32_t id, const header &h);

// ---- ipc_router_control.cpp: the control protocol ------------------------------------

// A new-server (local registration when origin is null). 0 or 7.
int32_t add_server(const ipc_router_name &name, const ipc_router_address &addr, ipc_router_xport *origin,
                   const uint32_t perm[2]);
// A remove-server. 0 or 1 (absent).
int32_t drop_server(const ipc_router_name &name, const ipc_router_address &addr, ipc_router_xport *origin);
// Withdraws every server of addr (event 2 each); local servers are also
// withdrawn from the peers.
void drop_servers_of(const ipc_router_address &addr);
void handle_control(ipc_router_packet *pkt, const header &h, ipc_router_xport *x);
void cleanup_xport(ipc_router_xport *x);

}  // namespace ipcr
