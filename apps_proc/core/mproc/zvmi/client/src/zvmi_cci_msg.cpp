// Messages of the client framework: transactions, the transmit queue and
// its pump, the receive path, and the events of the transports.
#include <string.h>

#include <new>

#include "memheap.h"
#include "smem_log.h"
#include "zvmi_cci_internal.h"

namespace zvmi_cci {

namespace {

// The awaited state shares its value with the time-out error, so a synchronous call whose timer
// runs out returns t->result unchanged and its caller sees ZVMI_TIMEOUT_ERR without a separate
// branch.
constexpr int32_t kAwaited = ZVMI_TIMEOUT_ERR;

// Word i of an address, in the machine's own byte order. memcpy is used because the bytes need not
// be aligned for a 32-bit load. event_log reads words 0 to 2, so the address must hold at least 12
// bytes.
uint32_t word(const uint8_t *addr, uint32_t i) {
    uint32_t w;
    memcpy(&w, addr + 4 * i, 4);
    return w;
}

// Packs the header into two words: control 2 with transaction 5 logs as 0x00020005, and message
// 0x20 with 7 payload bytes as 0x00200007. payload_len must fit in 16 bits or it would spill into
// the message id; both callers pass a length bounded by the header's 16-bit field.
void event_log(client *c, uint32_t id, const zvmi_msg_header &h, uint32_t payload_len, const uint8_t *addr) {
    uint32_t service = 0;
    zvmi_idl_get_service_id(c->svc, &service);
    smem_log_event6(0, id, uint32_t(h.control) << 16 | h.txn_id, uint32_t(h.msg_id) << 16 | payload_len, service,
                    word(addr, 0), word(addr, 1), word(addr, 2));
}

void trace(client *c, uint32_t kind, uint32_t msg_id, uint32_t txn_id, const void *payload, uint32_t len,
           int32_t error) {
    zvmi_client_log_cb cb;
    void *data;
    {
        // The callback and its data are copied as a pair under the lock and called after it is
        // released, so a log callback may enter calls that take state_mutex.
        zvrt::MutexGuard held(&c->state_mutex);
        cb = c->log_cb;
        data = c->log_data;
    }
    if (cb != nullptr) cb(c->handle, kind, msg_id, txn_id, payload, len, error, data);
}

// A new transaction on the pending list, with the caller's and the list's
// references.
txn *new_txn(client *c, uint8_t kind, uint32_t msg_id, void *resp, uint32_t resp_len,
             zvmi_client_recv_msg_async_cb cb, void *data, int32_t *rc) {
    {
        // Refuses notifiers and clients whose server has gone before anything is allocated. queue
        // checks the kind again, since the server can leave between the two steps.
        zvrt::MutexGuard held(&c->state_mutex);
        if (c->kind != kConnected) {
            *rc = ZVMI_SERVICE_ERR;
            return nullptr;
        }
    }
    void *mem = sys_malloc(sizeof(txn));
    if (mem == nullptr) {
        *rc = ZVMI_CLIENT_ALLOC_FAILURE;
        return nullptr;
    }
    auto *t = new (mem) txn{};
    t->kind = kind;
    t->msg_id = uint16_t(msg_id);
    t->resp = resp;
    t->resp_len = resp_len;
    t->cb = cb;
    t->cb_data = data;
    t->result = kAwaited;
    // One reference belongs to the caller of new_txn, the other to the pending list. Whoever takes
    // the transaction off the list inherits the list's reference and must drop it with txn_put.
    t->refs = 2;
    // A plain pointer with no client reference taken: code that follows t->client must itself run
    // while the client is held.
    t->client = c;
    zvrt_mutex_init(&t->mutex);
    // Asynchronous transactions have no waiter, so their os record is left zeroed; txn_put tests
    // the same bit before it deinitialises the signal. A failure here comes before t is on any
    // list, so it is torn down directly rather than through its references.
    if (kind & kSync) {
        zvmi_cci_os_signal_init(&t->os);
        if (!t->os.initialised) {
            zvrt_mutex_destroy(&t->mutex);
            t->~txn();
            sys_free(t);
            *rc = ZVMI_CLIENT_INVALID_SIG;
            return nullptr;
        }
    }
    // The id is assigned and the transaction listed under one lock, and before anything is sent,
    // so that even an immediate response finds it. After id 65535 the counter wraps to 0 and is
    // moved on to 1.
    zvrt::MutexGuard held(&c->pending_mutex);
    t->id = c->next_txn++;
    if (c->next_txn == 0) c->next_txn = 1;   // 0 is never a transaction id
    c->pending.push_back(t);
    *rc = 0;
    return t;
}

// Takes t off the pending list: false when it was not there (t is only
// compared, never read, until found).
bool take_pending(client *c, txn *t) {
    // Decides between a response, a failed send, a cancellation and a time-out that meet on one
    // transaction: removal happens under pending_mutex, so a single contender gets true and with
    // it the list's reference. The others get false and must leave that reference alone.
    zvrt::MutexGuard held(&c->pending_mutex);
    for (txn *p = c->pending.front(); p != nullptr; p = c->pending.next(p))
        if (p == t) {
            c->pending.remove(t);
            return true;
        }
    return false;
}

// Fails a transaction that is off the pending list; its response buffer and
// callback are let go.
void complete(txn *t, int32_t error) {
    client *c = t->client;
    trace(c, ZVMI_LOG_INDICATION_OR_FAILURE, t->msg_id, t->id, nullptr, 0, error);
    zvmi_client_recv_msg_async_cb cb = nullptr;
    void *resp, *data;
    {
        // The result is stored before the signal is raised, so a woken send_sync reads the error
        // and not kAwaited. The callback is fetched here but called after the mutex is released,
        // with response length 0. The caller still owns a reference to t throughout.
        zvrt::MutexGuard held(&t->mutex);
        t->result = error;
        if (t->kind & kSync) zvmi_cci_os_signal_set(&t->os);
        else cb = t->cb;
        resp = t->resp;
        data = t->cb_data;
        t->resp = nullptr;
        t->cb = nullptr;
    }
    if (cb != nullptr) cb(c->handle, t->msg_id, resp, 0, data, error);
}

// The header and payload of a request into t's transmit buffer.
int32_t build(client *c, txn *t, const void *req, uint32_t req_len) {
    uint32_t payload = 0;
    uint8_t *buf;
    // Raw requests are copied as they are. Others are encoded through the service object, where a
    // non-zero req_len must equal the C structure's length. With req_len 0, max stays 0 and the
    // message is a bare header.
    if (t->kind & kRaw) {
        buf = static_cast<uint8_t *>(sys_malloc(ZVMI_HEADER_LEN + req_len));
        if (buf == nullptr) return ZVMI_CLIENT_ALLOC_FAILURE;
        if (req_len != 0) memcpy(buf + ZVMI_HEADER_LEN, req, req_len);
        payload = req_len;
    } else {
        uint32_t c_len = 0, max = 0;
        if (int32_t rc = zvmi_idl_get_message_c_struct_len(c->svc, ZVMI_IDL_REQUEST, t->msg_id, &c_len)) return rc;
        if (req_len != 0 && req_len != c_len) return ZVMI_PARAM_ERR;
        if (req != nullptr && req_len != 0) {
            if (int32_t rc = zvmi_idl_get_max_message_len(c->svc, ZVMI_IDL_REQUEST, t->msg_id, &max)) return rc;
        }
        // Sized for the longest encoding, while tx_len counts what was produced: with max 100 and
        // 12 bytes encoded, the buffer has room for 100 payload bytes but the header plus 12 are
        // sent.
        buf = static_cast<uint8_t *>(sys_malloc(ZVMI_HEADER_LEN + max));
        if (buf == nullptr) return ZVMI_CLIENT_ALLOC_FAILURE;
        if (max != 0) {
            const int32_t rc = zvmi_idl_message_encode(c->svc, ZVMI_IDL_REQUEST, t->msg_id, req, req_len,
                                                       buf + ZVMI_HEADER_LEN, max, &payload);
            if (rc != 0) {
                sys_free(buf);
                return rc;
            }
        }
    }
    const zvmi_msg_header h = {ZVMI_CTL_REQUEST, t->id, t->msg_id, uint16_t(payload)};
    zvmi_msg_header_encode(&h, buf);
    // The buffer passes to t on success alone; the error paths above leave tx_buf null. From here
    // the pump, fail_all, a cancellation or the final txn_put frees it.
    t->tx_buf = buf;
    t->tx_len = ZVMI_HEADER_LEN + payload;
    return 0;
}

void pump(client *c);

// Queues t's message; the pump runs here when the queue was empty.
int32_t queue(client *c, txn *t) {
    uint8_t addr[ZVMI_ADDR_LEN];
    {
        zvrt::MutexGuard held(&c->state_mutex);
        if (c->kind != kConnected) return ZVMI_SERVICE_ERR;
        memcpy(addr, c->server_addr, sizeof addr);
    }
    // Taken before t becomes visible on the queue, because another thread's pump may send it and
    // drop this reference at once. The undo below can use a bare fetch_sub since the caller's own
    // reference keeps the count above zero.
    t->refs.fetch_add(1);   // the queue's
    bool first;
    {
        zvrt::MutexGuard held(&c->txq_mutex);
        if (!c->tx_enabled) {
            t->refs.fetch_sub(1);
            uint32_t service = 0;
            zvmi_idl_get_service_id(c->svc, &service);
            ZVMI_MSG(MSG_LVL_ERROR, "service 0x%x: transmission is off", service);
            return ZVMI_INVALID_CLNT;
        }
        // A non-empty queue means that a pump is at work or that the transport was busy and will
        // resume, so the message is left to them. The emptiness test and the push share txq_mutex
        // with the pump's look at the front, so a message is either seen by the running pump or
        // finds the queue empty and starts its own.
        first = c->txq.empty();
        c->txq.push_back(t);
    }
    zvmi_msg_header h;
    zvmi_msg_header_decode(t->tx_buf, &h);
    event_log(c, kLogTx, h, h.length, addr);
    trace(c, ZVMI_LOG_REQUEST_SENT, t->msg_id, t->id, t->tx_buf + ZVMI_HEADER_LEN, h.length, 0);
    if (first) pump(c);
    return 0;
}

void server_removed(client *c, const uint8_t *addr);

// Sends from the front of the queue until it is empty or the transport reports busy. It is entered
// from queue, on an empty queue, and from the transport's resume event. The address is copied
// first so that a later failure can be tied to the server that was actually addressed.
void pump(client *c) {
    uint8_t addr[ZVMI_ADDR_LEN];
    bool connected;
    {
        zvrt::MutexGuard held(&c->state_mutex);
        connected = c->kind == kConnected;
        memcpy(addr, c->server_addr, sizeof addr);
    }
    if (!connected) {
        fail_all(c, ZVMI_SERVICE_ERR);
        return;
    }
    for (;;) {
        txn *t;
        int32_t rc;
        {
            // The lock is held across send, which keeps messages in queue order and stops a second
            // pump from sending the same front entry. A busy transport leaves t at the front with
            // its buffer, to be tried again on resume.
            zvrt::MutexGuard held(&c->txq_mutex);
            t = c->txq.front();
            if (t == nullptr) return;
            const xport_rec &x = c->xports[0];
            rc = c->tx_enabled && c->n_xports != 0 && x.handle != nullptr
                     ? x.ops->send(x.handle, addr, t->tx_buf, t->tx_len)
                     : ZVMI_INVALID_CLNT;
            if (rc == ZVMI_XPORT_BUSY_ERR) return;   // until the transport's resume
            c->txq.remove(t);
        }
        // The buffer is freed as soon as send returns, so a transport must have finished with it
        // or copied it by then. A successfully sent t stays on the pending list to wait for its
        // response.
        sys_free(t->tx_buf);
        t->tx_buf = nullptr;
        if (rc != 0) {
            uint32_t service = 0;
            zvmi_idl_get_service_id(c->svc, &service);
            ZVMI_MSG(MSG_LVL_ERROR, "service 0x%x txn %d message 0x%x: send failed %d", service, t->id, t->msg_id,
                     rc);
            // A failed send ends the transaction here unless a cancellation, time-out or response
            // took it off the list first. The txn_put inside drops the list's reference; the
            // queue's reference, dropped at the end of the loop, keeps t valid through complete.
            if (take_pending(c, t)) {
                complete(t, rc);
                txn_put(t);
            }
            // The failed transaction has already been completed with its own error; server_removed
            // then fails the rest. Passing the copied address means a client that has moved to
            // another server is not disconnected.
            if (rc == ZVMI_SERVICE_ERR) server_removed(c, addr);
        }
        txn_put(t);
    }
}

// Reached from a transport's removal event and from a failed send. A notifier is signalled and
// told of the removal. A connected client changes to kServerGone if the address is its server's,
// so a repeated report for the same server has no further effect.
void server_removed(client *c, const uint8_t *addr) {
    zvmi_client_notify_cb notify = nullptr;
    zvmi_client_error_cb error = nullptr;
    void *data = nullptr;
    bool gone = false;
    {
        zvrt::MutexGuard held(&c->state_mutex);
        data = c->cb_data;
        if (c->kind == kNotifier) {
            zvmi_cci_os_signal_set(c->notify_os);
            notify = c->notify_cb;
        } else if (c->kind == kConnected && memcmp(addr, c->server_addr, c->addr_len) == 0) {
            memset(c->server_addr, 0, sizeof c->server_addr);
            // The state changes before fail_all runs, so later sends are refused with
            // ZVMI_SERVICE_ERR while the outstanding ones are being failed. The client's error
            // callback comes after all of those have completed, with no lock held.
            c->kind = kServerGone;
            gone = true;
            error = c->error_cb;
            if (error == nullptr) c->pending_event = 1;
        }
    }
    if (notify != nullptr) notify(c->handle, c->svc, ZVMI_SERVICE_REMOVED, data);
    if (!gone) return;
    fail_all(c, ZVMI_SERVICE_ERR);
    if (error != nullptr) error(c->handle, ZVMI_SERVICE_ERR, data);
}

// True while at least one transport is open; a closed one keeps its slot in xports but has a null
// handle.
bool usable(client *c) {
    zvrt::MutexGuard held(&c->state_mutex);
    for (uint32_t i = 0; i < c->n_xports; ++i)
        if (c->xports[i].handle != nullptr) return true;
    return false;
}

// The synchronous kinds: the result, and in *delivered the response length.
int32_t send_sync(zvmi_client_type handle, uint8_t kind, uint32_t msg_id, const void *req, uint32_t req_len,
                  void *resp, uint32_t resp_len, uint32_t timeout_ms, uint32_t *delivered) {
    client *c = get(handle);
    if (c == nullptr || !usable(c)) {
        if (c != nullptr) put(c);
        return ZVMI_INVALID_CLNT;
    }
    int32_t rc = 0;
    txn *t = new_txn(c, kind, msg_id, resp, resp_len, nullptr, nullptr, &rc);
    if (t == nullptr) {
        put(c);
        return rc;
    }
    // Cleared before the request is queued, so that the signal raised by a quick response is not
    // wiped. The timer starts before encoding and queueing, which therefore count towards
    // timeout_ms; with 0 no timer is armed and the wait lasts until the transaction completes.
    zvmi_cci_os_signal_clear(&t->os);
    if (timeout_ms != 0) os_arm(&t->os, timeout_ms);
    rc = build(c, t, req, req_len);
    if (rc == 0) rc = queue(c, t);
    if (rc == 0) {
        for (;;) {
            const uint32_t bits = os_wait_bits(&t->os);
            // The bits are cleared before the result is read. A response that lands before the
            // clear is then seen in t->result, and one that lands after it raises the signal
            // again. A wake-up with neither a result nor the time-out bit goes round once more.
            zvmi_cci_os_signal_clear(&t->os);
            int32_t result;
            {
                zvrt::MutexGuard held(&t->mutex);
                result = t->result;
            }
            if (result != kAwaited || (bits & t->os.timeout_mask)) break;
        }
    }
    // From here a late response finds no buffer.
    {
        // The receive path fills the caller's buffer under this same mutex, so taking it waits out
        // a copy in progress. Once resp is null the caller may release its buffer, even if the
        // message is still queued or a response is on its way.
        zvrt::MutexGuard held(&t->mutex);
        t->resp = nullptr;
        t->cb = nullptr;
        if (rc == 0) rc = t->result;
        if (delivered != nullptr) *delivered = t->delivered;
    }
    // Still listed after a time-out or when build or queue failed, in which case the list's
    // reference is dropped here. Otherwise the thread that removed t drops it. A message still in
    // the transmit queue keeps its own reference, and t outlives this call until the pump has
    // handled it.
    if (take_pending(c, t)) txn_put(t);
    txn_put(t);
    put(c);
    return rc;
}

int32_t send_async(zvmi_client_type handle, uint8_t kind, uint32_t msg_id, const void *req, uint32_t req_len,
                   void *resp, uint32_t resp_len, zvmi_client_recv_msg_async_cb cb, void *data, zvmi_txn_handle *out) {
    client *c = get(handle);
    if (c == nullptr || !usable(c)) {
        if (c != nullptr) put(c);
        return ZVMI_INVALID_CLNT;
    }
    int32_t rc = 0;
    txn *t = new_txn(c, kind, msg_id, resp, resp_len, cb, data, &rc);
    if (t != nullptr) {
        rc = build(c, t, req, req_len);
        // The callback can run before this call returns, and before *out is written: a failed send
        // completes the transaction inside queue, and a response may arrive on another thread.
        if (rc == 0) rc = queue(c, t);
        if (rc != 0) {
            // Already failed through its callback by the transmit path: 0.
            if (take_pending(c, t)) txn_put(t);
            else rc = 0;
        } else if (out != nullptr) {
            *out = t;
        }
        txn_put(t);   // the handle stays good while the transaction is pending
    }
    put(c);
    return rc;
}

}  // namespace

void txn_put(txn *t) {
    // fetch_sub returns the count before the decrement, so 1 marks the last holder. tx_buf is
    // still set here when a request was built but queue refused it. The destructor is called by
    // hand because t was built with placement new in sys_malloc memory.
    if (t->refs.fetch_sub(1) != 1) return;
    if (t->kind & kSync) zvmi_cci_os_signal_deinit(&t->os);
    zvrt_mutex_destroy(&t->mutex);
    sys_free(t->tx_buf);
    t->~txn();
    sys_free(t);
}

void fail_all(client *c, int32_t error) {
    if (c->kind == kNotifier) return;
    ilist<txn, &txn::tx_link> queued;
    {
        zvrt::MutexGuard held(&c->txq_mutex);
        // The whole queue is moved to a local list under the lock and released afterwards without
        // it. This drops the queue's references alone; the same transactions are still pending and
        // get their error from the loop below.
        queued.splice_back(c->txq);
    }
    while (txn *t = queued.pop_front()) {
        sys_free(t->tx_buf);
        t->tx_buf = nullptr;
        txn_put(t);
    }
    for (;;) {
        txn *t;
        {
            // Transactions are popped one at a time, so complete runs their callbacks without
            // pending_mutex held. A transaction added by such a callback is picked up by a later
            // pass.
            zvrt::MutexGuard held(&c->pending_mutex);
            t = c->pending.pop_front();
        }
        if (t == nullptr) return;
        complete(t, error);
        txn_put(t);
    }
}

}  // namespace zvmi_cci

using namespace zvmi_cci;

extern "C" {

zvmi_client_error zvmi_client_send_msg_sync(zvmi_client_type handle, uint32_t msg_id, const void *req,
                                            uint32_t req_len, void *resp, uint32_t resp_len, uint32_t timeout_ms) {
    // A response buffer is required here, because the receive path takes a null resp to mean that
    // the caller has given up. A null request is accepted when its length is 0.
    if (resp == nullptr || (req_len != 0 && req == nullptr)) return ZVMI_PARAM_ERR;
    return send_sync(handle, kSync | kDecode, msg_id, req, req_len, resp, resp_len, timeout_ms, nullptr);
}

zvmi_client_error zvmi_client_send_msg_async(zvmi_client_type handle, uint32_t msg_id, const void *req,
                                             uint32_t req_len, void *resp, uint32_t resp_len,
                                             zvmi_client_recv_msg_async_cb cb, void *data, zvmi_txn_handle *txn) {
    if (resp == nullptr || (req_len != 0 && req == nullptr)) return ZVMI_PARAM_ERR;
    return send_async(handle, kAsync | kDecode, msg_id, req, req_len, resp, resp_len, cb, data, txn);
}

zvmi_client_error zvmi_client_send_raw_msg_sync(zvmi_client_type handle, uint32_t msg_id, const void *req,
                                                uint32_t req_len, void *resp, uint32_t resp_size,
                                                uint32_t *resp_len, uint32_t timeout_ms) {
    if (resp == nullptr || resp_len == nullptr || (req_len != 0 && req == nullptr)) return ZVMI_PARAM_ERR;
    uint32_t got = 0;
    const int32_t rc = send_sync(handle, kSync | kRaw, msg_id, req, req_len, resp, resp_size, timeout_ms, &got);
    // *resp_len is written on success alone; on an error or time-out the caller's value is left as
    // it was.
    if (rc == 0) *resp_len = got;
    return rc;
}

zvmi_client_error zvmi_client_send_raw_msg_async(zvmi_client_type handle, uint32_t msg_id, const void *req,
                                                 uint32_t req_len, void *resp, uint32_t resp_size,
                                                 zvmi_client_recv_msg_async_cb cb, void *data, zvmi_txn_handle *txn) {
    if (resp == nullptr || (req_len != 0 && req == nullptr)) return ZVMI_PARAM_ERR;
    return send_async(handle, kAsync | kRaw, msg_id, req, req_len, resp, resp_size, cb, data, txn);
}

// Cancels in two steps: the message is taken out of the transmit queue if still there, then the
// transaction off the pending list. The handle is compared with list entries and not read until
// found, so one that has already finished yields ZVMI_INVALID_TXN. ZVMI_NO_ERR means that this
// call won the transaction and its callback will not run.
zvmi_client_error zvmi_client_delete_async_txn(zvmi_client_type handle, zvmi_txn_handle t) {
    if (t == nullptr) return ZVMI_PARAM_ERR;
    client *c = get(handle);
    if (c == nullptr || c->kind == kNotifier) {
        if (c != nullptr) put(c);
        return ZVMI_INVALID_CLNT;
    }
    bool queued = false;
    {
        zvrt::MutexGuard held(&c->txq_mutex);
        for (txn *p = c->txq.front(); p != nullptr && !queued; p = c->txq.next(p)) queued = p == t;
        if (queued) c->txq.remove(t);
    }
    if (queued) {
        // Being found on the queue means this call now owns the queue's reference, which keeps t
        // valid while its buffer is freed.
        sys_free(t->tx_buf);
        t->tx_buf = nullptr;
        txn_put(t);
    }
    int32_t rc = ZVMI_INVALID_TXN;
    if (take_pending(c, t)) {
        {
            zvrt::MutexGuard held(&t->mutex);
            t->resp = nullptr;
            t->cb = nullptr;
        }
        txn_put(t);
        rc = ZVMI_NO_ERR;
    }
    put(c);
    return rc;
}

zvmi_client_error zvmi_client_get_async_txn_id(zvmi_client_type handle, zvmi_txn_handle t, uint32_t *id) {
    if (t == nullptr || id == nullptr) return ZVMI_PARAM_ERR;
    client *c = get(handle);
    if (c == nullptr) return ZVMI_INVALID_CLNT;
    int32_t rc = ZVMI_INVALID_TXN;
    {
        // t->id is read while the lock is held and after t was found on the list, as the pending
        // list's reference is what keeps it alive. A finished transaction gives ZVMI_INVALID_TXN.
        zvrt::MutexGuard held(&c->pending_mutex);
        for (txn *p = c->pending.front(); p != nullptr; p = c->pending.next(p))
            if (p == t) {
                *id = t->id;
                rc = ZVMI_NO_ERR;
                break;
            }
    }
    put(c);
    return rc;
}

zvmi_client_error zvmi_client_message_encode(zvmi_client_type handle, uint32_t msg_type, uint32_t msg_id,
                                             const void *c_struct, uint32_t c_len, void *buf, uint32_t buf_len,
                                             uint32_t *encoded_len) {
    // Needs the client for its service object alone: neither its kind nor an open transport is
    // checked, so encoding also works after the server has gone.
    client *c = get(handle);
    if (c == nullptr) return ZVMI_INVALID_CLNT;
    const int32_t rc =
        zvmi_idl_message_encode(c->svc, msg_type, uint16_t(msg_id), c_struct, c_len, buf, buf_len, encoded_len);
    put(c);
    return rc;
}

zvmi_client_error zvmi_client_message_decode(zvmi_client_type handle, uint32_t msg_type, uint32_t msg_id,
                                             const void *buf, uint32_t buf_len, void *c_struct, uint32_t c_len) {
    client *c = get(handle);
    if (c == nullptr) return ZVMI_INVALID_CLNT;
    const int32_t rc = zvmi_idl_message_decode(c->svc, msg_type, uint16_t(msg_id), buf, buf_len, c_struct, c_len);
    put(c);
    return rc;
}

// ---- events of the transports -------------------------------------------------------

zvmi_client_error zvmi_cci_xport_recv(zvmi_cci_client *c, const void *addr, const uint8_t *msg, uint32_t len) {
    if (c == nullptr || addr == nullptr || msg == nullptr || len < ZVMI_HEADER_LEN) return ZVMI_PARAM_ERR;
    zvmi_msg_header h;
    zvmi_msg_header_decode(msg, &h);
    // The smaller of what arrived and what the header claims: 20 bytes after the header with a
    // claimed 50 give 20, and with a claimed 12 give 12. Later reads therefore stay inside msg.
    const uint32_t payload_len = len - ZVMI_HEADER_LEN < h.length ? len - ZVMI_HEADER_LEN : h.length;
    const uint8_t *payload = msg + ZVMI_HEADER_LEN;
    bool connected, from_server;
    zvmi_client_ind_cb ind_cb;
    void *ind_data;
    uint8_t source[ZVMI_ADDR_LEN] = {};   // the transport's address, in the client's width
    {
        zvrt::MutexGuard held(&c->state_mutex);
        connected = c->kind == kConnected;
        // Exactly addr_len bytes are read from the transport's address; the rest of source stays
        // zero, so the event log gets a full-width address.
        memcpy(source, addr, c->addr_len);
        from_server = memcmp(source, c->server_addr, c->addr_len) == 0;
        ind_cb = c->ind_cb;
        ind_data = c->ind_data;
    }
    if (!connected) {
        ZVMI_MSG(MSG_LVL_ERROR, "message 0x%x for a client that is not connected", h.msg_id);
        return ZVMI_INTERNAL_ERR;
    }
    // Only the client's server answers it.
    if (!from_server) {
        ZVMI_MSG(MSG_LVL_ERROR, "message 0x%x from another address dropped", h.msg_id);
        return ZVMI_INTERNAL_ERR;
    }
    if (h.control != ZVMI_CTL_RESPONSE && h.control != ZVMI_CTL_INDICATION) {
        ZVMI_MSG(MSG_LVL_ERROR, "message 0x%x with control %d dropped", h.msg_id, h.control);
        return ZVMI_INTERNAL_ERR;
    }
    h.length = uint16_t(payload_len);
    event_log(c, kLogRx, h, payload_len, source);
    const bool indication = h.control == ZVMI_CTL_INDICATION;
    trace(c, indication ? ZVMI_LOG_INDICATION_OR_FAILURE : ZVMI_LOG_RESPONSE_RECEIVED, h.msg_id, h.txn_id, payload,
          payload_len, 0);
    // Indications belong to no transaction and end here, with or without a callback. An empty one
    // is passed on as a null payload with length 0.
    if (indication) {
        if (ind_cb != nullptr) ind_cb(c->handle, h.msg_id, payload_len != 0 ? payload : nullptr, payload_len, ind_data);
        return ZVMI_NO_ERR;
    }
    txn *t = nullptr;
    {
        zvrt::MutexGuard held(&c->pending_mutex);
        for (txn *p = c->pending.front(); p != nullptr && t == nullptr; p = c->pending.next(p))
            if (p->id == h.txn_id) t = p;
        // Removal hands the list's reference to this function, so a time-out, cancellation or
        // failure arriving now leaves t alone and each path below must end in txn_put.
        if (t != nullptr) c->pending.remove(t);
    }
    if (t == nullptr) {
        ZVMI_MSG(MSG_LVL_ERROR, "response 0x%x for no pending transaction %d", h.msg_id, h.txn_id);
        return ZVMI_INTERNAL_ERR;
    }
    // The transaction id matches but the message does not. The transaction is already off the
    // list, so it is completed with an error; otherwise a synchronous caller would wait for its
    // time-out.
    if (t->msg_id != h.msg_id) {
        complete(t, ZVMI_INVALID_TXN);
        txn_put(t);
        return ZVMI_INTERNAL_ERR;
    }
    {
        // Held over the decode or copy so that send_sync cannot return and let go of the caller's
        // buffer halfway. A null resp means the caller stopped waiting, and the response is
        // dropped.
        zvrt::MutexGuard held(&t->mutex);
        if (t->resp != nullptr) {
            if (t->kind & kDecode) {
                // A decoding error becomes the transaction's result and is still signalled or
                // passed to the callback, so the caller learns of it. delivered is the C
                // structure's length, not the encoded one.
                t->result = zvmi_idl_message_decode(c->svc, ZVMI_IDL_RESPONSE, h.msg_id, payload, payload_len,
                                                    t->resp, t->resp_len);
                t->delivered = t->resp_len;
            } else {
                // A raw response is cut to the caller's buffer: 100 bytes for a buffer of 64
                // deliver 64, with result 0.
                t->delivered = payload_len < t->resp_len ? payload_len : t->resp_len;
                memcpy(t->resp, payload, t->delivered);
                t->result = 0;
            }
            if (t->kind & kSync) zvmi_cci_os_signal_set(&t->os);
            else if (t->cb != nullptr) t->cb(c->handle, h.msg_id, t->resp, t->delivered, t->cb_data, t->result);
        }
    }
    txn_put(t);
    return ZVMI_NO_ERR;
}

void zvmi_cci_xport_event_new_server(zvmi_cci_client *c, const void *) {
    if (c == nullptr || c->kind != kNotifier) return;
    zvmi_client_notify_cb cb;
    void *data;
    {
        zvrt::MutexGuard held(&c->state_mutex);
        // The signal is raised whether or not a callback is registered, so a thread waiting on the
        // notifier's os record wakes either way. Without a callback the arrival is also kept in
        // pending_event.
        zvmi_cci_os_signal_set(c->notify_os);
        cb = c->notify_cb;
        data = c->cb_data;
        if (cb == nullptr) c->pending_event = 1;
    }
    if (cb != nullptr) cb(c->handle, c->svc, ZVMI_SERVICE_ARRIVED, data);
}

void zvmi_cci_xport_event_remove_server(zvmi_cci_client *c, const void *addr) {
    if (c == nullptr || addr == nullptr) return;
    uint8_t a[ZVMI_ADDR_LEN] = {};
    // The client's own address length is used when set; while it is 0, the width comes from the
    // first transport. Zero filling gives server_removed a full-width address.
    memcpy(a, addr, c->addr_len != 0 ? c->addr_len : c->xports[0].addr_len);
    server_removed(c, a);
}

void zvmi_cci_xport_event_resume(zvmi_cci_client *c) {
    // The pump starts again with the message that met the busy transport. Without this event the
    // queue would stay put, since queue does not pump when earlier messages are waiting.
    if (c != nullptr) pump(c);
}

void zvmi_cci_xport_closed(zvmi_cci_client *c) {
    // Gives back the reference held for the open transport. It may be the last one and free the
    // client, so the transport must not use c afterwards.
    if (c != nullptr) put(c);
}

}  // extern "C"
