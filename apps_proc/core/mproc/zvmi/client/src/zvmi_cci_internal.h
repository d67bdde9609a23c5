// The client framework's records: the framework with its handle and
// transport tables, client records, their transport records and
// transactions.
#pragma once

#include <stdint.h>

#include <atomic>

#include "ilist.h"
#include "msg.h"
#include "zvmi_cci_xport.h"
#include "zvmi_client.h"
#include "zvrt_guard.h"

// F3 messages of the client: the default subsystem id, and its prefix.
MSG_SSID_REGISTER(MSG_SSID_DFLT);
#define ZVMI_MSG(lvl, fmt, ...) MSG_LOG(lvl, "ZVMI: " fmt __VA_OPT__(, ) __VA_ARGS__)

namespace zvmi_cci {

constexpr uint32_t kMaxXports = 4;
constexpr uint32_t kBuckets = 4;

// Shared-memory event-log records.
constexpr uint32_t kLogError = 0xE0003;
constexpr uint32_t kLogTx = 0xE0004;
constexpr uint32_t kLogRx = 0xE0005;

// Client kinds and states.
enum : uint8_t { kNotifier = 0, kServerGone = 1, kConnected = 2 };

// Transaction kinds.
enum : uint8_t { kSync = 0x1, kAsync = 0x2, kDecode = 0x4, kRaw = 0x8 };

struct xport_rec {
    const zvmi_cci_xport_ops *ops;
    void *handle;          // null once closed
    uint32_t addr_len;
};

}  // namespace zvmi_cci

struct zvmi_txn {
    ilink<zvmi_txn> pending_link;
    ilink<zvmi_txn> tx_link;
    uint8_t kind;
    uint16_t id;
    uint16_t msg_id;
    zvmi_client_recv_msg_async_cb cb;
    void *cb_data;
    void *resp;
    uint32_t resp_len;
    uint32_t delivered;
    int32_t result;               // -3 while the response is awaited
    std::atomic<int32_t> refs;    // the caller's and the pending list's to start
    zvmi_cci_client *client;
    uint8_t *tx_buf;              // header and payload
    uint32_t tx_len;
    zvrt_mutex mutex;             // resp, cb and result
    zvmi_client_os_params os;     // synchronous kinds
};

struct zvmi_cci_client {
    uint32_t handle;
    std::atomic<int32_t> refs;    // the caller's, one per open transport, one per call in flight
    ilink<zvmi_cci_client> bucket_link;
    const zvmi_idl_service_object *svc;
    zvmi_cci::xport_rec xports[zvmi_cci::kMaxXports];
    uint32_t n_xports;
    zvmi_client_release_cb release_cb;
    void *release_data;
    uint8_t kind;
    zvmi_client_error_cb error_cb;     // service clients
    zvmi_client_notify_cb notify_cb;   // notifiers
    void *cb_data;
    uint8_t pending_event;             // happened before a callback was registered
    zvmi_client_os_params *notify_os;  // notifiers: the caller's record
    zvmi_client_log_cb log_cb;
    void *log_data;
    zvmi_client_ind_cb ind_cb;
    void *ind_data;
    uint8_t server_addr[ZVMI_ADDR_LEN];
    uint32_t addr_len;
    ilist<zvmi_txn, &zvmi_txn::pending_link> pending;
    uint16_t next_txn;
    ilist<zvmi_txn, &zvmi_txn::tx_link> txq;
    bool tx_enabled;
    zvrt_mutex pending_mutex;
    zvrt_mutex txq_mutex;
    zvrt_mutex state_mutex;
};

namespace zvmi_cci {

using client = zvmi_cci_client;
using txn = zvmi_txn;

// ---- zvmi_cci_client.cpp -----------------------------------------------------------

bool framework_up();
// The client with that handle, with a reference; null when unknown.
client *get(zvmi_client_type handle);
void ref(client *c);
// Drops a reference; the last frees the client (its release callback last).
void put(client *c);
// Forgets every client and transport (tests start a fresh kernel).
void reset_framework();

// ---- zvmi_cci_msg.cpp ---------------------------------------------------------------

// Fails every queued and pending transaction (service clients).
void fail_all(client *c, int32_t error);
void txn_put(txn *t);

// ---- zvmi_cci_os.cpp -------------------------------------------------------------------

zvrt_signal *signal_of(zvmi_client_os_params *p);
// Arms the record's timer for ms (whole kernel ticks, at least one).
void os_arm(zvmi_client_os_params *p, uint32_t ms);
void os_disarm(zvmi_client_os_params *p);
// Waits for the reply or time-out bit; the bits seen (not cleared).
uint32_t os_wait_bits(zvmi_client_os_params *p);

}  // namespace zvmi_cci
