// The service side's clients: implicit connection with the first request,
// request records, dispatch to the service, and the transports' events.
#include <string.h>

#include <new>

#include "memheap.h"
#include "smem_log.h"
#include "zvmi_csi_internal.h"

namespace zvmi_csi {

namespace {

// Copied byte by byte because addr need not be aligned for a uint32_t. Word i covers bytes 4i to
// 4i+3.
uint32_t word(const void *addr, uint32_t i) {
    uint32_t w = 0;
    memcpy(&w, static_cast<const uint8_t *>(addr) + 4 * i, sizeof w);
    return w;
}

// Results of request handlers (taken modulo 256) as protocol errors.
uint16_t error_for_handler(int32_t result) {
    constexpr uint16_t kMap[] = {ZVMI_ERR_NONE,     ZVMI_ERR_CONNECTION_REFUSED, ZVMI_ERR_NO_MEMORY,
                                 ZVMI_ERR_INTERNAL, ZVMI_ERR_NOT_SUPPORTED,      ZVMI_ERR_INTERNAL,
                                 ZVMI_ERR_NONE};
    // Keeping the low byte turns 256 into 0 (no error) and -1 into 255, which lies past the table
    // and becomes an internal error. Entry 6 maps to ZVMI_ERR_NONE just as 0 does, so neither
    // makes the receive path send an error.
    const uint32_t r = uint32_t(result) & 0xFFu;
    return r < sizeof kMap / sizeof kMap[0] ? kMap[r] : ZVMI_ERR_INTERNAL;
}

// The new client has no id and is on no list yet; admit sees to both under the client mutex.
// x->addr_len must not exceed kMaxAddrLen, the room in c->addr.
client *new_client(service *s, zvmi_csi_xport *x, const void *addr) {
    void *mem = sys_malloc(sizeof(client));
    if (mem == nullptr) return nullptr;
    auto *c = new (mem) client{};
    c->xport = x;
    memcpy(c->addr, addr, x->addr_len);
    c->svc = s;
    c->next_ind_txn = 1;
    // Pool records keep their owner for as long as the client exists: release_request reads it to
    // find the list they go back to.
    for (request &r : c->pool) {
        r.owner = c;
        r.pooled = true;
        c->free_requests.push_back(&r);
    }
    return c;
}

// A request record for the client (client mutex held): null without memory.
request *take_request(client *c, const zvmi_msg_header &h) {
    zvrt::MutexGuard held(&g.request_mutex);
    // The pool is used first. With its five records outstanding, a sixth request gets a heap
    // record, which release_request frees rather than pools.
    request *r = c->free_requests.pop_front();
    if (r == nullptr) {
        void *mem = sys_malloc(sizeof(request));
        if (mem == nullptr) return nullptr;
        r = new (mem) request{};
        r->owner = c;
        r->pooled = false;
    }
    // 0 marks a released record, so the counter passes over it: after 0xFFFFFFFF comes 1.
    do {
        r->handle = g.next_request++;
    } while (r->handle == 0);
    r->txn_id = h.txn_id;
    r->msg_id = h.msg_id;
    c->outstanding.push_back(r);
    g.requests.push_back(r);
    return r;
}

// Drops the request by handle if it is still there (the handler may have
// answered it already).
void forget_request(uint32_t handle) {
    // Searched by handle, not by pointer: a record answered meanwhile may already be freed, or
    // reused under a new handle.
    zvrt::MutexGuard held(&g.request_mutex);
    for (request *r = g.requests.front(); r != nullptr; r = g.requests.next(r)) {
        if (r->handle == handle) {
            release_request(r);
            return;
        }
    }
}

// The request answered with an error in place of its handler's response.
void refuse(uint32_t req_handle, zvmi_csi_xport *x, const uint8_t *addr, const zvmi_msg_header &h, uint16_t error) {
    // With the record gone first, a later response to this handle finds nothing. The request mutex
    // is free again before send_error takes the client mutex, which keeps the lock order.
    forget_request(req_handle);
    send_error(x, addr, h.txn_id, h.msg_id, error);
}

const zvmi_csi_req_entry *table_entry(const service *s, uint16_t msg_id) {
    // Lower-bound search; the table must be sorted by ascending msg_id. For ids {0x20, 0x22, 0x30}
    // and 0x22: mid 1 gives hi = 1, mid 0 gives lo = 1, and entry 1 matches. An empty table leaves
    // lo at 0 and yields null.
    uint32_t lo = 0, hi = s->req_count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (s->req_table[mid].msg_id < msg_id) lo = mid + 1;
        else hi = mid;
    }
    return lo < s->req_count && s->req_table[lo].msg_id == msg_id ? &s->req_table[lo] : nullptr;
}

// The request decoded into a heap structure of its C size (null when the
// message has none or is not the service's): 0, or the protocol error.
uint16_t decode(const service *s, const zvmi_msg_header &h, const uint8_t *payload, void **out, uint32_t *len,
                bool missing_ok) {
    *out = nullptr;
    *len = 0;
    uint32_t size = 0;
    const int32_t rc = zvmi_idl_get_message_c_struct_len(s->obj, ZVMI_IDL_REQUEST, h.msg_id, &size);
    // missing_ok forgives only a failed size lookup; a payload that does not decode is an error
    // either way.
    if (rc != 0) return missing_ok ? ZVMI_ERR_NONE : error_for_idl(rc);
    if (size == 0) return ZVMI_ERR_NONE;
    void *c_struct = sys_malloc(size);
    if (c_struct == nullptr) return ZVMI_ERR_NO_MEMORY;
    // On success the caller owns the structure and must sys_free it; on failure it is freed here
    // and *out stays null.
    const int32_t d = zvmi_idl_message_decode(s->obj, ZVMI_IDL_REQUEST, h.msg_id, payload, h.length, c_struct, size);
    if (d != 0) {
        sys_free(c_struct);
        return error_for_idl(d);
    }
    *out = c_struct;
    *len = size;
    return ZVMI_ERR_NONE;
}

// Finds or connects the client of a request and gives it a request record.
// 0 with *req and *cookie; otherwise the protocol error to answer with, or
// kDefer for a deferred connection.
constexpr int32_t kDefer = -1;

// The client is listed before its connect callback runs, and the mutex is released around that
// callback. Afterwards the client is looked up again by id, never through the old pointer, because
// a disconnect may have freed it in between.
int32_t admit(service *s, zvmi_csi_xport *x, const void *addr, const zvmi_msg_header &h, uint32_t *req,
              void **cookie) {
    bool connected = false;
    uint32_t id = 0;
    {
        zvrt::MutexGuard held(&g.client_mutex);
        client *c = find_client(x, addr);
        if (c == nullptr) {
            c = new_client(s, x, addr);
            if (c == nullptr) return ZVMI_ERR_NO_MEMORY;
            do {
                c->id = g.next_client++;
            } while (c->id == 0);
            s->clients.push_back(c);
            g.clients.push_back(c);
            connected = true;
        }
        id = c->id;
    }
    if (connected) {
        void *conn = nullptr;
        const zvmi_csi_cb_error rc = s->connect(id, s->cookie, &conn);
        zvrt::MutexGuard held(&g.client_mutex);
        client *c = find_client_id(id);
        // A refused client is removed without a disconnect callback from here. If it has already
        // gone, there is nothing left to drop.
        if (rc != ZVMI_CSI_CB_NO_ERR) {
            if (c != nullptr) drop_client(c);
            return rc == ZVMI_CSI_CB_NO_MEM ? ZVMI_ERR_NO_MEMORY : ZVMI_ERR_CONNECTION_REFUSED;
        }
        if (c == nullptr) return ZVMI_ERR_INTERNAL;
        c->conn_cookie = conn;
        // No request record is taken, but the client stays listed. When the transport offers the
        // same message again, find_client succeeds, connect is not repeated and the request is
        // admitted.
        if (s->deferred_connect) return kDefer;
    }
    zvrt::MutexGuard held(&g.client_mutex);
    client *c = find_client_id(id);
    if (c == nullptr) return ZVMI_ERR_INTERNAL;   // gone meanwhile
    request *r = take_request(c, h);
    if (r == nullptr) return ZVMI_ERR_NO_MEMORY;
    *req = r->handle;
    *cookie = c->conn_cookie;
    return 0;
}

// Hands the request to whoever serves it: the protocol error to answer it
// with, ZVMI_ERR_NONE when a response follows from the service.
uint16_t dispatch(service *s, uint32_t req, void *cookie, const zvmi_msg_header &h, uint8_t *payload) {
    // The filter sees the undecoded payload. If it reports the request as handled, the record
    // stays outstanding until a response is sent or the client goes away.
    if (s->pre_filter != nullptr) {
        const zvmi_csi_cb_error rc = s->pre_filter(cookie, req, h.msg_id, payload, h.length, s->cookie);
        if (rc == ZVMI_CSI_CB_REQ_HANDLED) return ZVMI_ERR_NONE;
        if (rc != ZVMI_CSI_CB_NO_ERR) return ZVMI_ERR_NOT_SUPPORTED;
    }
    zvmi_csi_process_req_cb handler = s->process_req;
    bool decoded = true;
    // A service with a request table is served by that table alone: neither the common hooks nor
    // process_req are tried for ids it lacks.
    if (s->has_req_table) {
        const zvmi_csi_req_entry *e = table_entry(s, h.msg_id);
        if (e == nullptr || e->handler == nullptr) return ZVMI_ERR_NOT_SUPPORTED;
        handler = e->handler;
        decoded = e->decode != 0;
    } else if (h.msg_id < kCommonHooks) {
        zvmi_csi_common_hook hook;
        {
            // The hook is copied under the mutex and called after its release, so the service
            // mutex is not held while foreign code runs.
            zvrt::MutexGuard held(&g.service_mutex);
            hook = g.hooks[h.msg_id];
        }
        if (hook != nullptr) {
            void *c_struct = nullptr;
            uint32_t len = 0;
            // A message unknown to the service's IDL still reaches the hook, with a null structure
            // and length 0.
            if (const uint16_t e = decode(s, h, payload, &c_struct, &len, true)) return e;
            // The second argument is the instance id: version 0x0201 is IDL major 1, instance 2,
            // and passes 2.
            const zvmi_csi_cb_error rc = hook(s->obj, (s->version >> 8) & 0xFFu, h.msg_id, req, c_struct, len);
            if (c_struct != nullptr) sys_free(c_struct);
            // Any other hook result falls through to process_req, which gets a freshly decoded
            // structure of its own.
            if (rc == ZVMI_CSI_CB_NO_ERR) return ZVMI_ERR_NONE;
        }
    }
    if (handler == nullptr) return ZVMI_ERR_NOT_SUPPORTED;
    if (!decoded) return error_for_handler(handler(cookie, req, h.msg_id, payload, h.length, s->cookie));
    void *c_struct = nullptr;
    uint32_t len = 0;
    if (const uint16_t e = decode(s, h, payload, &c_struct, &len, false)) return e;
    const zvmi_csi_cb_error rc = handler(cookie, req, h.msg_id, c_struct, len, s->cookie);
    // The structure lives only as long as the handler call; a handler that answers later must copy
    // what it needs.
    if (c_struct != nullptr) sys_free(c_struct);
    return error_for_handler(rc);
}

}  // namespace

// Address and transport record must both match, so equal addresses on two transports are two
// clients.
client *find_client(zvmi_csi_xport *x, const void *addr) {
    for (client *c = x->svc->clients.front(); c != nullptr; c = x->svc->clients.next(c))
        if (c->xport == x && memcmp(c->addr, addr, x->addr_len) == 0) return c;
    return nullptr;
}

// Searches across services. Id 0 finds nothing, as admit assigns a nonzero id before listing a
// client.
client *find_client_id(uint32_t id) {
    for (client *c = g.clients.front(); c != nullptr; c = g.clients.next(c))
        if (c->id == id) return c;
    return nullptr;
}

void drop_client(client *c) {
    c->svc->clients.remove(c);
    g.clients.remove(c);
    {
        // Runs before the destructor because release_request still uses the client's lists. Each
        // pass unlinks the front record, which ends the loop; heap records are freed here, pooled
        // ones along with the client.
        zvrt::MutexGuard held(&g.request_mutex);
        while (request *r = c->outstanding.front()) release_request(r);
    }
    c->~client();
    sys_free(c);
}

}  // namespace zvmi_csi

using namespace zvmi_csi;

extern "C" {

// ZVMI_CSI_NO_ERR means the message is used up, even if it was answered with an error. Only
// ZVMI_CSI_DEFERRED asks the transport to keep it.
zvmi_csi_error zvmi_csi_xport_recv(zvmi_csi_xport *x, const void *addr, const uint8_t *msg, uint32_t len) {
    if (x == nullptr || x->svc == nullptr || addr == nullptr || msg == nullptr || len < ZVMI_HEADER_LEN || !g.up)
        return ZVMI_CSI_INTERNAL_ERR;
    service *s = x->svc;
    zvmi_msg_header h;
    zvmi_msg_header_decode(msg, &h);
    smem_log_event6(0, kLogRx, uint32_t(h.control) << 16 | h.txn_id, uint32_t(h.msg_id) << 16 | h.length,
                    s->service_id, word(addr, 0), word(addr, 1), len);
    if (h.control != ZVMI_CTL_REQUEST) {
        send_error(x, addr, h.txn_id, h.msg_id, ZVMI_ERR_MALFORMED_MSG);
        return ZVMI_CSI_NO_ERR;
    }
    // Later steps take h.length as the exact payload size, so a message that is shorter or longer
    // than its header says stops here.
    if (uint32_t(h.length) + ZVMI_HEADER_LEN != len) {
        send_error(x, addr, h.txn_id, h.msg_id, ZVMI_ERR_NO_MEMORY);
        return ZVMI_CSI_NO_ERR;
    }
    uint32_t req = 0;
    void *cookie = nullptr;
    const int32_t admitted = admit(s, x, addr, h, &req, &cookie);
    if (admitted == kDefer) return ZVMI_CSI_DEFERRED;
    // A failed admission left no request record, so the error goes out directly; after dispatch,
    // refuse has to drop the record as well.
    if (admitted != 0) {
        send_error(x, addr, h.txn_id, h.msg_id, uint16_t(admitted));
        return ZVMI_CSI_NO_ERR;
    }
    // The engine and the handlers work on the payload in place.
    uint8_t *payload = const_cast<uint8_t *>(msg) + ZVMI_HEADER_LEN;
    if (s->log_msg != nullptr) s->log_msg(s->obj, 0, h.msg_id, payload, h.length, h.txn_id);
    const uint16_t error = dispatch(s, req, cookie, h, payload);
    if (error != ZVMI_ERR_NONE) refuse(req, x, static_cast<const uint8_t *>(addr), h, error);
    return ZVMI_CSI_NO_ERR;
}

zvmi_csi_error zvmi_csi_xport_resume(zvmi_csi_xport *x, const void *addr) {
    if (x == nullptr || x->svc == nullptr || addr == nullptr || !g.up) return ZVMI_CSI_INTERNAL_ERR;
    zvmi_csi_resume_ind_cb resume;
    uint32_t id;
    void *cookie, *service_cookie;
    {
        zvrt::MutexGuard held(&g.client_mutex);
        client *c = find_client(x, addr);
        if (c == nullptr) return ZVMI_CSI_INVALID_HANDLE;
        // Everything the callback needs is copied under the mutex. It then runs unlocked, so it
        // can call zvmi_csi_send_ind, which takes the client mutex itself.
        resume = c->svc->resume;
        id = c->id;
        cookie = c->conn_cookie;
        service_cookie = c->svc->cookie;
    }
    if (resume != nullptr) resume(id, cookie, service_cookie);
    return ZVMI_CSI_NO_ERR;
}

zvmi_csi_error zvmi_csi_xport_disconnect(zvmi_csi_xport *x, const void *addr) {
    if (x == nullptr || x->svc == nullptr || addr == nullptr || !g.up) return ZVMI_CSI_INTERNAL_ERR;
    zvmi_csi_disconnect_cb disconnect;
    void *cookie, *service_cookie;
    {
        zvrt::MutexGuard held(&g.client_mutex);
        client *c = find_client(x, addr);
        if (c == nullptr) return ZVMI_CSI_INVALID_HANDLE;
        disconnect = c->svc->disconnect;
        cookie = c->conn_cookie;
        service_cookie = c->svc->cookie;
        // Dropped before the callback: by the time the service hears of it, the client id and its
        // outstanding request handles are already invalid.
        drop_client(c);
    }
    disconnect(cookie, service_cookie);
    return ZVMI_CSI_NO_ERR;
}

zvmi_csi_error zvmi_csi_xport_error(zvmi_csi_xport *x, const void *addr, const uint8_t *header, uint32_t len,
                                    zvmi_csi_error result) {
    if (x == nullptr || addr == nullptr || header == nullptr || len < ZVMI_HEADER_LEN || !g.up)
        return ZVMI_CSI_INTERNAL_ERR;
    zvmi_msg_header h;
    zvmi_msg_header_decode(header, &h);
    // The dropped request was never admitted, so there is no record to release. Only its
    // transaction and message ids are needed, and the header's length is not checked.
    send_error(x, addr, h.txn_id, h.msg_id, error_for_result(result));
    return ZVMI_CSI_NO_ERR;
}

uint32_t zvmi_csi_xport_client_known(zvmi_csi_xport *x, const void *addr) {
    if (x == nullptr || x->svc == nullptr || addr == nullptr || !g.up) return 0;
    // The answer holds only while the mutex does; the client may be gone once the caller reads it.
    zvrt::MutexGuard held(&g.client_mutex);
    return find_client(x, addr) != nullptr ? 1 : 0;
}

}  // extern "C"
