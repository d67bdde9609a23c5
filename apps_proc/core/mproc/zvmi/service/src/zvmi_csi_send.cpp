// The service side's messages out: responses, indications to one client or
// to all, and error responses.
#include <string.h>

#include "memheap.h"
#include "smem_log.h"
#include "zvmi_csi_internal.h"

namespace zvmi_csi {

namespace {

// Owns buf and frees it at scope end. Pass it by pointer or reference: a copy would free the same
// buffer twice.
struct message {
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    ~message() {
        if (buf != nullptr) sys_free(buf);
    }
};

// Header and payload in a heap buffer: 0, or the service-side result.
zvmi_csi_error build(const service *s, uint32_t type, uint8_t control, uint16_t txn, uint32_t msg_id,
                     const void *data, uint32_t len, bool raw, message *out) {
    // The room to allocate, not the final length: exact for raw data, the IDL maximum for a
    // structure to encode. With null data or length 0 it stays 0 and the message is a bare header.
    uint32_t payload = 0;
    if (data != nullptr && len != 0) {
        if (raw) {
            payload = len;
        } else {
            uint32_t size = 0, max = 0;
            // A length other than the IDL's structure size is refused before the encoder reads the
            // caller's memory.
            if (zvmi_idl_get_message_c_struct_len(s->obj, type, uint16_t(msg_id), &size) != 0 || size != len ||
                zvmi_idl_get_max_message_len(s->obj, type, uint16_t(msg_id), &max) != 0)
                return ZVMI_CSI_ENCODE_ERR;
            payload = max;
        }
    }
    // The header's length field has 16 bits. For structures the maximum is tested, so a type that
    // could exceed 65535 bytes is refused even when this message would be short.
    if (payload > 0xFFFFu) return ZVMI_CSI_ENCODE_ERR;
    out->buf = static_cast<uint8_t *>(sys_malloc(ZVMI_HEADER_LEN + payload));
    if (out->buf == nullptr) return ZVMI_CSI_NO_MEM;
    uint32_t used = 0;
    if (payload != 0) {
        if (raw) {
            memcpy(out->buf + ZVMI_HEADER_LEN, data, len);
            used = len;
        } else if (zvmi_idl_message_encode(s->obj, type, uint16_t(msg_id), data, len, out->buf + ZVMI_HEADER_LEN,
                                           payload, &used) != 0) {
            return ZVMI_CSI_ENCODE_ERR;
        }
    }
    // Written last because the length is known only after encoding: with a maximum of 300 and 12
    // bytes encoded, the header says 12 and the rest of the buffer is not sent.
    const zvmi_msg_header h = {control, txn, uint16_t(msg_id), uint16_t(used)};
    zvmi_msg_header_encode(&h, out->buf);
    out->len = ZVMI_HEADER_LEN + used;
    return ZVMI_CSI_NO_ERR;
}

uint32_t word(const void *addr, uint32_t i) {
    uint32_t w = 0;
    memcpy(&w, static_cast<const uint8_t *>(addr) + 4 * i, sizeof w);
    return w;
}

// The transport's send, either form (client mutex held): its result.
int32_t xport_send(zvmi_csi_xport *x, const void *addr, void **flow, const message &m, bool indication) {
    // The handle is null once the close was asked for, so nothing more is sent through it.
    if (x->handle == nullptr) return ZVMI_CSI_INVALID_HANDLE;
    zvmi_msg_header h;
    zvmi_msg_header_decode(m.buf, &h);
    smem_log_event6(0, kLogTx, uint32_t(h.control) << 16 | h.txn_id, uint32_t(h.msg_id) << 16 | h.length,
                    x->svc != nullptr ? x->svc->service_id : 0, word(addr, 0), word(addr, 1), m.len);
    // The plain form wins when the table has both, and it carries no indication flag.
    if (x->ops->send != nullptr) return x->ops->send(x->handle, addr, m.buf, m.len, flow);
    return x->ops->send_ex(x->handle, addr, m.buf, m.len, indication ? ZVMI_CSI_SEND_INDICATION : 0, flow);
}

// kind is 1 for responses and 2 for indications; the receive path passes 0 for requests. Called
// from send_resp and indicate, the callback runs with the client mutex held.
void log_out(const service *s, uint32_t kind, const message &m) {
    if (s->log_msg == nullptr) return;
    zvmi_msg_header h;
    zvmi_msg_header_decode(m.buf, &h);
    s->log_msg(s->obj, kind, h.msg_id, m.buf + ZVMI_HEADER_LEN, h.length, h.txn_id);
}

zvmi_csi_error send_resp(zvmi_csi_req_handle req, uint32_t msg_id, const void *data, uint32_t len, bool raw) {
    if (len == 0 && data != nullptr) return ZVMI_CSI_INVALID_ARGS;
    if (!g.up) return ZVMI_CSI_INVALID_HANDLE;
    // Held to the end: drop_client needs this mutex, so the client cannot be freed while its
    // message is built and sent.
    zvrt::MutexGuard clients(&g.client_mutex);
    request *r = nullptr;
    {
        zvrt::MutexGuard requests(&g.request_mutex);
        for (request *p = g.requests.front(); p != nullptr && r == nullptr; p = g.requests.next(p))
            if (p->handle == req) r = p;
    }
    // A wrong message id leaves the record in place, so the request can still be answered with the
    // right one.
    if (r == nullptr || r->msg_id != msg_id) return ZVMI_CSI_INVALID_HANDLE;
    client *c = r->owner;
    if (c->svc == nullptr || c->xport == nullptr || c->xport->handle == nullptr) return ZVMI_CSI_INVALID_HANDLE;
    message m;
    zvmi_csi_error rc = build(c->svc, ZVMI_IDL_RESPONSE, ZVMI_CTL_RESPONSE, r->txn_id, msg_id, data, len, raw, &m);
    if (rc == ZVMI_CSI_NO_ERR) {
        log_out(c->svc, 1, m);
        rc = xport_send(c->xport, c->addr, &c->flow, m, false);
    }
    zvrt::MutexGuard requests(&g.request_mutex);
    // Released whether or not building and sending worked. A request gets one attempt; a second
    // call with the handle returns ZVMI_CSI_INVALID_HANDLE.
    release_request(r);
    return rc;
}

// An indication to one client (client mutex held).
zvmi_csi_error indicate(client *c, uint32_t msg_id, const void *data, uint32_t len, bool raw) {
    message m;
    zvmi_csi_error rc = build(c->svc, ZVMI_IDL_INDICATION, ZVMI_CTL_INDICATION, c->next_ind_txn, msg_id, data, len,
                              raw, &m);
    if (rc != ZVMI_CSI_NO_ERR) return rc;
    log_out(c->svc, 2, m);
    rc = xport_send(c->xport, c->addr, &c->flow, m, true);
    // The number moves on only after a result of 0, and wraps from 0xFFFF to 1, leaving out 0.
    if (rc == ZVMI_CSI_NO_ERR && ++c->next_ind_txn == 0) c->next_ind_txn = 1;
    return rc;
}

zvmi_csi_error send_ind(zvmi_csi_client_handle client_id, uint32_t msg_id, const void *data, uint32_t len,
                        bool raw) {
    if (!g.up) return ZVMI_CSI_INVALID_HANDLE;
    zvrt::MutexGuard held(&g.client_mutex);
    client *c = find_client_id(client_id);
    if (c == nullptr) return ZVMI_CSI_INVALID_HANDLE;
    return indicate(c, msg_id, data, len, raw);
}

zvmi_csi_error broadcast(zvmi_csi_service_handle handle, uint32_t msg_id, const void *data, uint32_t len,
                         bool raw) {
    if (!g.up) return ZVMI_CSI_INVALID_HANDLE;
    // Service mutex before client mutex, as the lock order demands. Both stay held through the
    // loop, so the client list cannot change under it.
    zvrt::MutexGuard services(&g.service_mutex);
    service *s = find_service(handle);
    if (s == nullptr) return ZVMI_CSI_INVALID_HANDLE;
    zvrt::MutexGuard clients(&g.client_mutex);
    // The message is built anew for each client since each has its own transaction number. Results
    // are ignored: one failing client does not stop the rest, and a service without clients also
    // returns success.
    for (client *c = s->clients.front(); c != nullptr; c = s->clients.next(c)) indicate(c, msg_id, data, len, raw);
    return ZVMI_CSI_NO_ERR;
}

}  // namespace

// Takes the client mutex itself, so callers must have released it. The client may be missing, as
// when its connection was refused.
void send_error(zvmi_csi_xport *x, const void *addr, uint16_t txn_id, uint16_t msg_id, uint16_t error) {
    uint8_t buf[ZVMI_HEADER_LEN + 7];
    const zvmi_msg_header h = {ZVMI_CTL_RESPONSE, txn_id, msg_id, 7};
    zvmi_msg_header_encode(&h, buf);
    zvmi_svc_hdr_encode(ZVMI_RESULT_FAILURE, error, buf + ZVMI_HEADER_LEN, 7);
    message m;
    // The message frees its buffer with sys_free, so the bytes must move from the stack to the
    // heap.
    m.buf = static_cast<uint8_t *>(sys_malloc(sizeof buf));
    if (m.buf == nullptr) {
        ZVMI_CSI_MSG(MSG_LVL_ERROR, "no memory to refuse message 0x%x", msg_id);
        return;
    }
    memcpy(m.buf, buf, sizeof buf);
    m.len = sizeof buf;
    if (x->svc != nullptr) log_out(x->svc, 1, m);
    zvrt::MutexGuard held(&g.client_mutex);
    // Stands in for the client's flow word when no client exists at that address.
    void *flow = nullptr;
    client *c = x->svc != nullptr ? find_client(x, addr) : nullptr;
    const int32_t rc = xport_send(x, addr, c != nullptr ? &c->flow : &flow, m, false);
    if (rc != 0) ZVMI_CSI_MSG(MSG_LVL_ERROR, "error response to message 0x%x not sent (%d)", msg_id, rc);
}

// The same link serves the outstanding and the free list, so the record must leave the first
// before joining the second. A heap record is gone on return.
void release_request(request *r) {
    client *c = r->owner;
    c->outstanding.remove(r);
    g.requests.remove(r);
    r->handle = 0;
    if (r->pooled) {
        c->free_requests.push_back(r);
    } else {
        r->~request();
        sys_free(r);
    }
}

uint16_t error_for_result(int32_t result) {
    constexpr uint16_t kMap[] = {ZVMI_ERR_NONE,     ZVMI_ERR_CONNECTION_REFUSED, ZVMI_ERR_INTERNAL, ZVMI_ERR_INTERNAL,
                                 ZVMI_ERR_INTERNAL, ZVMI_ERR_ENCODING,           ZVMI_ERR_ENCODING, ZVMI_ERR_NO_MEMORY,
                                 ZVMI_ERR_INTERNAL, ZVMI_ERR_NONE};
    // Results outside 0 to 9 become internal errors: 7 gives ZVMI_ERR_NO_MEMORY, while 10
    // (deferred) and negative values give ZVMI_ERR_INTERNAL.
    return result >= 0 && uint32_t(result) < sizeof kMap / sizeof kMap[0] ? kMap[result] : ZVMI_ERR_INTERNAL;
}

uint16_t error_for_idl(int32_t idl_error) {
    switch (idl_error) {
    case ZVMI_IDL_LIB_NO_ERR: return ZVMI_ERR_NONE;
    case ZVMI_IDL_LIB_ARRAY_TOO_BIG: return ZVMI_ERR_ARG_TOO_LONG;
    case ZVMI_IDL_LIB_MESSAGE_ID_NOT_FOUND: return ZVMI_ERR_OPERATION_REFUSED;
    case ZVMI_IDL_LIB_TLV_DUPLICATED:
    case ZVMI_IDL_LIB_LENGTH_INCONSISTENCY: return ZVMI_ERR_MALFORMED_MSG;
    case ZVMI_IDL_LIB_MISSING_TLV: return ZVMI_ERR_MISSING_ARG;
    // Engine results not listed above are answered as encoding errors, also when they come from
    // decoding a request.
    default: return ZVMI_ERR_ENCODING;
    }
}

}  // namespace zvmi_csi

using namespace zvmi_csi;

extern "C" {

// c_len must equal the IDL's structure size for this response, or ZVMI_CSI_ENCODE_ERR comes back
// and the request is used up. For a response without payload pass null; a non-null pointer with
// length 0 is rejected.
zvmi_csi_error zvmi_csi_send_resp(zvmi_csi_req_handle req, uint32_t msg_id, const void *c_struct, uint32_t c_len) {
    return send_resp(req, msg_id, c_struct, c_len, false);
}

// The payload is copied as it is, without an IDL check, up to 65535 bytes.
zvmi_csi_error zvmi_csi_send_resp_raw(zvmi_csi_req_handle req, uint32_t msg_id, const void *payload, uint32_t len) {
    return send_resp(req, msg_id, payload, len, true);
}

zvmi_csi_error zvmi_csi_send_ind(zvmi_csi_client_handle client, uint32_t msg_id, const void *c_struct,
                                 uint32_t c_len) {
    return send_ind(client, msg_id, c_struct, c_len, false);
}

zvmi_csi_error zvmi_csi_send_ind_raw(zvmi_csi_client_handle client, uint32_t msg_id, const void *payload,
                                     uint32_t len) {
    return send_ind(client, msg_id, payload, len, true);
}

// Success means only that the service handle was found, not that a client received the indication.
zvmi_csi_error zvmi_csi_send_broadcast_ind(zvmi_csi_service_handle service, uint32_t msg_id, const void *c_struct,
                                           uint32_t c_len) {
    return broadcast(service, msg_id, c_struct, c_len, false);
}

zvmi_csi_error zvmi_csi_send_broadcast_ind_raw(zvmi_csi_service_handle service, uint32_t msg_id,
                                               const void *payload, uint32_t len) {
    return broadcast(service, msg_id, payload, len, true);
}

}  // extern "C"
