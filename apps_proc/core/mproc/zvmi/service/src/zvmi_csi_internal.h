// The service side's records: the framework with its transport table and
// lists, services, their per-transport records, clients and requests.
//
// Three mutexes, always taken in this order when nested: the service list,
// the client list (with every service's client list and the clients'
// fields), the request list (with every client's request lists).
#pragma once

#include <stdint.h>

#include "ilist.h"
#include "msg.h"
#include "zvmi_csi.h"
#include "zvmi_csi_xport.h"
#include "zvrt_guard.h"

// F3 messages of the service side.
MSG_SSID_REGISTER(MSG_SSID_DFLT);
#define ZVMI_CSI_MSG(lvl, fmt, ...) MSG_LOG(lvl, "ZVMI CSI: " fmt __VA_OPT__(, ) __VA_ARGS__)

namespace zvmi_csi {

constexpr uint32_t kMaxXports = 10;
constexpr uint32_t kPooledRequests = 5;
constexpr uint32_t kMaxAddrLen = 16;
constexpr uint32_t kCommonHooks = 32;

// Shared-memory event-log records.
constexpr uint32_t kLogTx = 0xF0004;
constexpr uint32_t kLogRx = 0xF0005;

struct service;
struct client;

}  // namespace zvmi_csi

struct zvmi_csi_xport {
    const zvmi_csi_xport_ops *ops;
    uint32_t addr_len;
    void *handle;              // null once the close was asked for
    zvmi_csi::service *svc;
    bool open;                 // until the transport reports the close
};

namespace zvmi_csi {

struct request {
    ilink<request> client_link;   // the client's free or outstanding list
    ilink<request> global_link;
    uint32_t handle;
    client *owner;
    uint16_t txn_id;
    uint16_t msg_id;
    bool pooled;
};

struct client {
    ilink<client> service_link;
    ilink<client> global_link;
    uint32_t id;
    zvmi_csi_xport *xport;
    uint8_t addr[kMaxAddrLen];
    void *conn_cookie;
    void *flow;                   // the transport's word for this client
    service *svc;
    uint16_t next_ind_txn;
    request pool[kPooledRequests];
    ilist<request, &request::client_link> free_requests;
    ilist<request, &request::client_link> outstanding;
};

struct service {
    ilink<service> link;
    uint32_t handle;              // 0 while registering or once unregistered
    const zvmi_idl_service_object *obj;
    uint32_t service_id;
    uint32_t version;             // IDL major | instance id << 8
    zvmi_csi_connect_cb connect;
    zvmi_csi_disconnect_cb disconnect;
    zvmi_csi_process_req_cb process_req;
    void *cookie;
    zvmi_csi_process_req_cb pre_filter;
    zvmi_csi_resume_ind_cb resume;
    zvmi_csi_req_entry *req_table;   // a sorted copy
    uint16_t req_count;
    bool has_req_table;
    zvmi_csi_log_msg_cb log_msg;
    bool deferred_connect;
    zvmi_csi_xport_options xport_options;
    zvmi_csi_xport xports[kMaxXports];
    uint32_t n_xports;            // opened
    uint32_t open_xports;         // not yet reported closed
    ilist<client, &client::service_link> clients;
};

// The framework's state.
struct framework {
    bool up;
    zvrt_mutex service_mutex;
    zvrt_mutex client_mutex;
    zvrt_mutex request_mutex;
    ilist<service, &service::link> services;
    ilist<client, &client::global_link> clients;
    ilist<request, &request::global_link> requests;
    uint32_t next_service;
    uint32_t next_client;
    uint32_t next_request;
    struct {
        const zvmi_csi_xport_ops *ops;
        void *data;
    } xports[kMaxXports];
    uint32_t n_xports;
    zvmi_csi_common_hook hooks[kCommonHooks];
};

extern framework g;

// ---- zvmi_csi_service.cpp -------------------------------------------------------

// The registered service with that handle (service mutex held); null.
service *find_service(uint32_t handle);

// ---- zvmi_csi_client.cpp ---------------------------------------------------------

// The client of the transport record at addr (client mutex held); null.
client *find_client(zvmi_csi_xport *x, const void *addr);
// The client with that id (client mutex held); null.
client *find_client_id(uint32_t id);
// Takes the client off every list and frees it with its requests (client
// mutex held); its connection cookie stays with the caller.
void drop_client(client *c);

// ---- zvmi_csi_send.cpp -------------------------------------------------------------

// A response carrying only the result TLV {1, error}, to addr on the
// transport record.
void send_error(zvmi_csi_xport *x, const void *addr, uint16_t txn_id, uint16_t msg_id, uint16_t error);
// The request's record back to its client's pool or the heap (request mutex
// held).
void release_request(request *r);
// The protocol error a service-side result is answered with.
uint16_t error_for_result(int32_t result);
// The protocol error an engine result is answered with.
uint16_t error_for_idl(int32_t idl_error);

}  // namespace zvmi_csi
