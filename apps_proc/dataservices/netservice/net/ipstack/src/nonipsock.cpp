// Non-IP data sockets: a socket tied to a data call's non-IP data. Each send
// is one uplink message through the data-call interface, each downlink
// message of the call one datagram (without a sender) in the receive
// buffer. The endpoints are on one list under the stack lock.
#include <string.h>

#include <atomic>

#include "dss_netctrl.h"
#include "ipstack_internal.h"
#include "net_ssl.h"
#include "net_text.h"
#include "socket.h"
#include "zvapi_dss.h"

namespace {

// Connects sockets to the non-IP messages of a data call. Attach creates an endpoint without a
// handle; PRU_NONIP_DSSHNDL then gives it one and registers the downlink callback, after which
// sends can go out. A downlink message is copied from the callback's buffer into a packet and
// passed to the endpoint's receive routine, outside the lock. Requests enter with the stack lock
// held, and it is let go around calls into the data-call service, so endpoints must be looked up
// again after such a call.
constexpr uint32_t kRecvLimit = 32768;

// Returns 0 once it has taken the packet; on any other value the caller still owns it and must
// free it.
typedef int (*nonip_rcv_fn)(netbuf *pkt, void *so);

// Ties one socket to one data-call handle. ex_type is handed to the service with each uplink
// message.
struct nonip_endpoint {
    nonip_endpoint *next;
    uint8_t ex_type;
    uint32_t dss_hndl;   // 0: none
    nonip_rcv_fn rcv;
    socket *so;
};

nonip_endpoint *g_eps = nullptr;

// The downlink callback counts outside the stack lock.
std::atomic<uint32_t> g_dl_taken{0}, g_dl_dropped{0}, g_dl_dropped_bytes{0};

void count_dropped(uint32_t len) {
    ++g_dl_dropped;
    g_dl_dropped_bytes += len;
}

// One message's size limit: the free packet memory, at most 65,535.
uint32_t size_limit() {
    const uint32_t free = pk_free_bytes();
    return free < 65535u ? free : 65535u;
}

// The caller holds the stack lock, and the result is good just until that lock is let go.
nonip_endpoint *find_socket(const socket *so) {
    for (nonip_endpoint *e = g_eps; e != nullptr; e = e->next)
        if (e->so == so) return e;
    return nullptr;
}

// Both must match, so a late callback for a closed socket, or for a handle since replaced, finds
// nothing and its message is dropped.
nonip_endpoint *find_handle(uint32_t hndl, const socket *so) {
    for (nonip_endpoint *e = g_eps; e != nullptr; e = e->next)
        if (e->dss_hndl == hndl && e->so == so) return e;
    return nullptr;
}

nonip_endpoint *nonip_open(uint32_t hndl, nonip_rcv_fn rcv, socket *so) {
    auto *ep = static_cast<nonip_endpoint *>(net_zalloc(sizeof(nonip_endpoint)));
    if (ep == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "nonip_open:Couldn't allocate ep storage.\n");
        return nullptr;
    }
    ep->dss_hndl = hndl;
    ep->rcv = rcv;
    ep->so = so;
    ep->next = g_eps;
    g_eps = ep;
    return ep;
}

// The pointer is looked for on the list before it is freed. The callback is not unregistered here;
// what keeps a late message out is that find_handle no longer finds the endpoint.
int nonip_close(nonip_endpoint *ep) {
    if (ep == nullptr || g_eps == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "nonip_close:Invalid param\n");
        return SOE_INVAL;
    }
    for (nonip_endpoint **pp = &g_eps; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == ep) {
            *pp = ep->next;
            net_free(ep);
            return 0;
        }
    MSG_LOG(MSG_LVL_ERROR, "nonip_close:connenction not in list\n");
    return SOE_INVAL;
}

// The data-call interface's downlink callback; runs in its context, with
// the stack lock free. The payload's buffer is the callback's to free.
void _intr_nonip_data_rcv(uint32_t hndl, void *user_data, int event, dss_evt_payload *payload) {
    if (event != ZVAPI_DSS_EVT_NIPD_DL_DATA_E || payload == nullptr || payload->buffer == nullptr) {
        MSG_LOG(MSG_LVL_ERROR,
                "_intr_nonip_data_rcv: evt ! = ZVAPI_DSS_EVT_NIPD_DL_DATA_E || (payload == NULL) || (payload->data "
                "== NULL)\n");
        if (payload != nullptr && payload->buffer != nullptr) dss_netctrl_free(payload->buffer, __LINE__);
        // Counts a drop just for downlink data events. Without a payload it counts as one message
        // of zero bytes.
        if (event == ZVAPI_DSS_EVT_NIPD_DL_DATA_E) count_dropped(payload != nullptr ? payload->length : 0);
        return;
    }
    const uint32_t len = payload->length;
    netbuf *pkt = nullptr;
    nonip_rcv_fn rcv = nullptr;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const nonip_endpoint *ep = find_handle(hndl, static_cast<socket *>(user_data));
    if (ep == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "_intr_nonip_data_rcv:Found no ep with dss_hndl %lx and sock(user_data) %lx\n",
                (unsigned long)hndl, (unsigned long)(uintptr_t)user_data);
    } else {
        // Copied while the lock is held, because the endpoint may be freed as soon as it is
        // released.
        rcv = ep->rcv;
        pkt = pkt_chain_alloc(len, 0);
        if (pkt == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "_intr_nonip_data_rcv:Memory allocation failure\n");
        } else {
            const auto *from = static_cast<const uint8_t *>(payload->buffer);
            // The packet may be several buffers, so the flat payload is spread over them by each
            // buffer's own length.
            for (netbuf *b = pkt; b != nullptr; b = b->next) {
                memcpy(b->data, from, b->len);
                from += b->len;
            }
        }
    }
    net_resource_unlock(NET_LOCK_STACK);
    // Freed once here for both outcomes, since the data has been copied or given up by now.
    dss_netctrl_free(payload->buffer, __LINE__);
    if (pkt == nullptr) {
        count_dropped(len);
        return;
    }
    // the receive routine checks under the lock that the socket still lives
    if (rcv(pkt, user_data) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "_intr_nonip_data_rcv:Error returned from nonip_rcv(pkt, user_data)\n");
        pk_free(pkt);
        count_dropped(len);
        return;
    }
    ++g_dl_taken;
}

int nonip_set_dsshndl(socket *so, const void *value, uint32_t len) {
    if (value == nullptr || len != 4) return SOE_INVAL;
    uint32_t hndl;
    memcpy(&hndl, value, 4);
    if (hndl == 0) return SOE_INVAL;
    nonip_endpoint *ep = find_socket(so);
    if (ep == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "nonip_set_dsshndl:!ep\n");
        return SOE_INVAL;
    }
    // One handle serves one socket, so a handle held by another endpoint is refused. Setting a
    // socket's own handle again passes and registers once more.
    for (const nonip_endpoint *e = g_eps; e != nullptr; e = e->next)
        if (e != ep && e->dss_hndl == hndl) return SOE_TOOMANY;
    // the handle is claimed before the lock is let go for the data-call
    // service (whose own lock its callback holds when it takes ours)
    const uint32_t old = ep->dss_hndl;
    ep->dss_hndl = hndl;
    net_resource_unlock(NET_LOCK_STACK);
    const int ret = dss_nipd_register_callback(hndl, so, _intr_nonip_data_rcv);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // The socket may have been closed while the lock was free, so the earlier ep can be stale and
    // must be found again before it is written.
    ep = find_socket(so);
    if (ep == nullptr || so_valid(so) != 0) return SOE_NOTSOCK;   // closed meanwhile
    if (ret != 0) {
        MSG_LOG(MSG_LVL_ERROR, "nonip_set_dsshndl:dss_nipd_register_callback returned ret = %d\n", ret);
        // Gives back the claim, so that the handle can be used by another socket and sends do not
        // go to a call that was never registered.
        ep->dss_hndl = old;
        return SOE_LOWER;
    }
    MSG_LOG(MSG_LVL_LOW, "nonip_set_dsshndl:dss_nipd_register_callback successfull!! ret = %d\n", ret);
    so->state |= SS_ISCONNECTED;
    return 0;
}

int nonip_set_exception_type(socket *so, const void *value, uint32_t len) {
    if (value == nullptr || len != 1) return SOE_INVAL;
    nonip_endpoint *ep = find_socket(so);
    if (ep == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "nonip_set_exception_type:!ep\n");
        return SOE_INVAL;
    }
    ep->ex_type = *static_cast<const uint8_t *>(value);
    return 0;
}

// Copies the message into one contiguous buffer, as the service takes a pointer and a length. The
// caller keeps data on every path. With 20,000 bytes of packet memory free, a message of 20,001
// bytes is refused with SOE_MSGSIZE.
int nonip_socksend(socket *so, const netbuf *data) {
    const nonip_endpoint *ep = find_socket(so);
    if (ep == nullptr || ep->dss_hndl == 0) {
        MSG_LOG(MSG_LVL_ERROR, "nonip_socksend:!nonipconn\n");
        return SOE_CONNREFUSED;
    }
    const uint32_t len = data->total_len;
    if (len > size_limit()) return SOE_MSGSIZE;
    netbuf *pkt = pk_alloc(len, 1);
    if (pkt == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "nonip_socksend:ENOBUFS\n");
        return SOE_NOBUFS;
    }
    pkt->data = pkt->buf_start;
    // An empty message skips the read and compares 0 with 0, so it is still sent.
    const int e = len > 0 ? pkt_chain_read_at(data, 0, pkt->data, int32_t(len)) : 0;
    if (e != int32_t(len)) {
        MSG_LOG(MSG_LVL_ERROR, "nonip_socksend:cb_read returned e = %d\n", e);
        pk_free(pkt);
        return SOE_INVAL;
    }
    pkt->len = pkt->total_len = len;
    // Taken before the lock is let go, since a close in the meantime frees the endpoint. The
    // packet is this function's own and stays valid throughout.
    const uint32_t hndl = ep->dss_hndl;
    const uint8_t ex_type = ep->ex_type;
    // the data-call service takes its own lock: ours is let go around it
    net_resource_unlock(NET_LOCK_STACK);
    const int ret = dss_nipd_send(hndl, pkt->data, len, ex_type);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    pk_free(pkt);
    if (ret != 0) {
        MSG_LOG(MSG_LVL_ERROR, "nonip_socksend:dss_nipd_send returned error e = %d\n", ret);
        return SOE_LOWER;
    }
    return 0;
}

}  // namespace

extern "C" int nonip_soinput(netbuf *pkt, void *owner) {
    auto *so = static_cast<socket *>(owner);
    if (pkt == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "nonip_soinerr:should never happen.\n");
        return 1;
    }
    int rc = 1;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // Validity comes first, because the socket may have gone since the packet was made and its
    // fields must not be read then. The sum is done in 64 bits so it cannot wrap. The limit itself
    // is excluded: with hiwat at 32768 and 32000 bytes waiting, a message of 767 bytes fits and
    // one of 768 does not.
    if (so_valid(so) == 0 && (so->state & SS_CANTRCVMORE) == 0 &&
        uint64_t(so->rcv.cc) + pkt->total_len < so->rcv.hiwat) {
        // one message, one record; no sender
        if (sb_append_bare(&so->rcv, pkt)) {
            sb_wakeup(so, &so->rcv);
            rc = 0;
        }
    } else {
        MSG_LOG(MSG_LVL_ERROR, "nonip_soinput:ENOBUFS.\n");
    }
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}

extern "C" int nonip_usrreq(socket *so, int req, netbuf *data, void *addr, uint32_t addrlen) {
    MSG_LOG(MSG_LVL_LOW, "nonip_usrreq:Enter req = %d\n", req);
    switch (req) {
    // The send limit is taken from the packet memory free at this moment, while nonip_socksend
    // checks each message against the current amount. Families other than SO_AF_INET attach
    // without an endpoint, and their sends and options are refused below.
    case PRU_ATTACH:
        sb_set_limit(&so->rcv, kRecvLimit);
        sb_set_limit(&so->snd, size_limit());
        if (so->family != SO_AF_INET) return 0;
        return nonip_open(0, ssl_raw_input, so) != nullptr ? 0 : SOE_INVAL;
    case PRU_DETACH: {
        const int rc = nonip_close(find_socket(so));
        // The state changes whatever the close returned, so the socket can neither send nor
        // receive from here on.
        so->state &= uint16_t(~(SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING));
        so->state |= SS_CANTSENDMORE | SS_CANTRCVMORE;
        return rc;
    }
    // Neither request has anything to pass to the data call, so both just succeed.
    case PRU_DISCONNECT:
    case PRU_RCVD:
        return 0;
    case PRU_SEND:
        if (data == nullptr || so->family != SO_AF_INET) return SOE_INVAL;
        return nonip_socksend(so, data);
    case PRU_NONIP_DSSHNDL:
        if (so->family != SO_AF_INET) return SOE_INVAL;
        return nonip_set_dsshndl(so, addr, addrlen);
    case PRU_NONIP_EXTYPE:
        if (so->family != SO_AF_INET) return SOE_INVAL;
        return nonip_set_exception_type(so, addr, addrlen);
    default:
        return SOE_OPNOTSUPP;
    }
}

// Each counter is read on its own, so the three may not belong to the same instant while downlink
// messages arrive.
extern "C" void nonip_stats_get(nonip_stats *out) {
    if (out == nullptr) return;
    out->dl_taken = g_dl_taken.load();
    out->dl_dropped = g_dl_dropped.load();
    out->dl_dropped_bytes = g_dl_dropped_bytes.load();
}

namespace ipstack_internal {
// Drops the list without freeing the endpoints.
void nonip_reset_for_tests() {
    g_eps = nullptr;
    g_dl_taken = g_dl_dropped = g_dl_dropped_bytes = 0;
}
nonip_downlink_fn nonip_downlink_entry() { return _intr_nonip_data_rcv; }
// Sets the handle directly, without registering a callback, checking for duplicates or marking the
// socket connected.
int nonip_set_handle_for_tests(socket *so, uint32_t hndl) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    nonip_endpoint *ep = find_socket(so);
    if (ep != nullptr) ep->dss_hndl = hndl;
    net_resource_unlock(NET_LOCK_STACK);
    return ep != nullptr ? 0 : SOE_INVAL;
}
}  // namespace ipstack_internal
