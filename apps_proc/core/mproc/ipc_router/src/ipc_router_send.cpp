// Sending: data to a port with flow control, data to a name, control
// messages, local delivery and resumes.
#include "ipc_router_internal.h"
#include "memheap.h"
#include "smem_log.h"

namespace ipcr {

namespace {

// Sends router messages over a transport or straight to a local port. Data to a port first passes
// that port's quota, then goes to write_packet if the port lies behind a transport and to deliver
// if it is local. Data to a name is fanned out to matching servers the same way, and control
// messages also leave through write_packet. A sender refused by the quota is recorded as a waiter
// on the destination until resume_from resets the count and notifies it. On failure write_packet
// leaves the packet with its caller, while deliver and send_to_name consume theirs.
struct target {
    ipc_router_address addr;
    ipc_router_xport *xport;
};

}  // namespace

void log_message(uint32_t id, const header &h) {
    // The first word packs three fields: version 1, type 1 and confirm 1 give 0x01010001.
    smem_log_event6(0, id, h.version << 24 | h.type << 16 | h.confirm_rx, h.size, h.src.node, h.src.port,
                    h.dst.node, h.dst.port);
    if (id == kLogTx)
        IPCR_MSG(MSG_LVL_LOW, "tx v%d type %d %d:%d -> %d:%d size %d confirm %d", h.version, h.type, h.src.node,
                 h.src.port, h.dst.node, h.dst.port, h.size, h.confirm_rx);
    else
        IPCR_MSG(MSG_LVL_LOW, "rx v%d type %d %d:%d -> %d:%d size %d confirm %d", h.version, h.type, h.src.node,
                 h.src.port, h.dst.node, h.dst.port, h.size, h.confirm_rx);
}

int32_t write_packet(ipc_router_xport *x, const header &h, ipc_router_packet *pkt) {
    header out = h;
    // A transport that does not speak version 3 gets version 1, whatever version the caller's
    // header holds.
    out.version = x->version == 3 ? 3 : 1;
    uint8_t bytes[kMaxHeader];
    const uint32_t len = encode_header(out, out.version, bytes);
    // The payload goes out padded to a multiple of 4.
    static const uint8_t kZeros[3] = {};
    // The outer remainder turns a pad of 4 into 0: size 5 gives 3, size 8 gives 0. That also keeps
    // the pad within the three zero bytes above.
    const uint32_t pad = (4 - h.size % 4) % 4;
    if (ipc_router_packet_append(&pkt, kZeros, pad) != 0) {
        IPCR_MSG(MSG_LVL_ERROR, "no memory to pad type %d", h.type);
        return IPC_ROUTER_STATUS_NO_MEMORY;
    }
    // Remembers the caller's first buffer. If pkt still equals it after the push, the header went
    // into its headroom; otherwise the header has a buffer of its own. The undo after a failed
    // write depends on this.
    ipc_router_packet *const body = pkt;
    if (ipc_router_packet_push(&pkt, bytes, len) != 0) {
        IPCR_MSG(MSG_LVL_ERROR, "no memory for a type %d header", h.type);
        // The padding is already on, so it has to come off before the packet goes back to the
        // caller.
        ipc_router_packet_trim(pkt, h.size);
        return IPC_ROUTER_STATUS_NO_MEMORY;
    }
    log_message(kLogTx, out);
    const int32_t rc = x->ops->write(x->handle, pkt);
    if (rc != 0) {
        IPCR_MSG(MSG_LVL_ERROR, "transport write of type %d failed: %d", h.type, rc);
        // The caller's packet as it was: the header out, the padding off.
        if (pkt == body) {
            body->data += len;
            body->used -= len;
        } else {
            // Unlinked first, so that the free takes only the header's buffer and not the caller's
            // chain behind it.
            pkt->next = nullptr;
            ipc_router_packet_free(&pkt);
        }
        ipc_router_packet_trim(body, h.size);
        return IPC_ROUTER_STATUS_FAILURE;
    }
    return IPC_ROUTER_STATUS_SUCCESS;
}

int32_t send_control(ipc_router_xport *x, const uint32_t w[5], uint32_t dest_node) {
    // Until the other side's hello has arrived, other control messages are dropped and reported as
    // success, so callers do not see an error for them.
    if (w[0] != kHello && !x->hello_rx) return IPC_ROUTER_STATUS_SUCCESS;
    header h{};
    h.type = w[0];
    h.src = {state().local_node, IPC_ROUTER_CONTROL_PORT};
    h.size = kControlSize;
    // The value ~0u addresses the transport's peer; any other value is a node, reached at its
    // control port.
    h.dst = dest_node == ~0u ? x->peer : ipc_router_address{dest_node, IPC_ROUTER_CONTROL_PORT};
    ipc_router_packet *pkt = ipc_router_packet_new(IPC_ROUTER_PACKET_HEADROOM, kControlSize);
    if (pkt == nullptr) {
        IPCR_MSG(MSG_LVL_ERROR, "no memory for control message %d", w[0]);
        return IPC_ROUTER_STATUS_NO_MEMORY;
    }
    encode_control(w, pkt->data);
    pkt->used = kControlSize;
    const int32_t rc = write_packet(x, h, pkt);
    if (rc != IPC_ROUTER_STATUS_SUCCESS) ipc_router_packet_free(&pkt);
    return rc;
}

// Hands a packet to a local port's receive callback. The packet is used up either way: freed when
// there is no port or no callback, otherwise passed to the callback.
int32_t deliver(ipc_router_packet *pkt, const header &h, ipc_router_xport *origin) {
    if (ipc_router_port *src = port_get_or_create(h.src, origin)) {
        update_reach(src, nullptr);
        port_release(src);
    }
    ipc_router_port *dst = port_get(h.dst);
    const int32_t rc = dst == nullptr ? IPC_ROUTER_STATUS_NO_SUCH_PORT
                       : dst->rx_cb == nullptr ? IPC_ROUTER_STATUS_FAILURE
                                               : IPC_ROUTER_STATUS_SUCCESS;
    if (rc != IPC_ROUTER_STATUS_SUCCESS) {
        IPCR_MSG(MSG_LVL_ERROR, "no local port %d:%d for data from %d:%d", h.dst.node, h.dst.port, h.src.node,
                 h.src.port);
        ipc_router_packet_free(&pkt);
    } else {
        // Cuts off whatever follows the h.size payload bytes, such as padding: a 5-byte message
        // padded to 8 reaches the callback as 5.
        ipc_router_packet_trim(pkt, h.size);
        dst->rx_cb(dst, dst->rx_data, pkt, &h.src, h.size, h.confirm_rx);
    }
    // The reference taken by port_get is held across the callback and dropped only here, so the
    // port stays valid while the callback runs.
    if (dst != nullptr) port_release(dst);
    return rc;
}

int32_t send_to_name(ipc_router_packet *pkt, const header &h, ipc_router_xport *origin) {
    if (ipc_router_port *src = port_get_or_create(h.src, origin)) port_release(src);
    // For a message to a name, the destination fields carry service and instance in place of node
    // and port.
    const ipc_router_name name = {h.dst.node, h.dst.port};
    target *targets = nullptr;
    uint32_t n = 0;
    {
        core &c = state();
        // Targets are copied out under the lock and served after it is dropped, so receive
        // callbacks and transport writes do not run with server_mutex held.
        zvrt::MutexGuard held(&c.server_mutex);
        server_list &bucket = c.servers[name.service % kBuckets];
        // One extra slot keeps the request above zero bytes for an empty bucket, so null can only
        // mean out of memory.
        targets = static_cast<target *>(sys_malloc((bucket.size() + 1) * sizeof(target)));
        for (server *s = bucket.front(); s != nullptr && targets != nullptr; s = bucket.next(s)) {
            if (s->name.service != name.service || s->name.instance != name.instance) continue;
            if (s->addr.node == h.src.node && s->addr.port == h.src.port) continue;   // the sender
            if (origin != nullptr && s->xport == origin) continue;                   // came from there
            bool chosen = false;   // one copy per transport
            // Two matching servers behind one transport and one local server make two targets.
            // Local servers have no transport and are never merged, so each gets its own copy.
            for (uint32_t i = 0; i < n && s->xport != nullptr; ++i) chosen |= targets[i].xport == s->xport;
            if (!chosen) targets[n++] = {s->addr, s->xport};
        }
    }
    if (targets == nullptr) IPCR_MSG(MSG_LVL_ERROR, "no memory to send to service 0x%x", name.service);
    int32_t rc = IPC_ROUTER_STATUS_SUCCESS;
    for (uint32_t i = 0; i < n && pkt != nullptr; ++i) {
        // The last target takes the original, so three targets cost two copies. It must be last,
        // because sending changes the packet or gives it away.
        ipc_router_packet *one = i + 1 == n ? pkt : ipc_router_packet_copy(pkt);
        if (i + 1 == n) pkt = nullptr;
        if (one == nullptr) {
            rc = IPC_ROUTER_STATUS_NO_MEMORY;
            continue;
        }
        if (targets[i].xport != nullptr) {
            if (ipc_router_port *src = port_get(h.src)) {
                update_reach(src, targets[i].xport);
                port_release(src);
            }
            if (write_packet(targets[i].xport, h, one) != IPC_ROUTER_STATUS_SUCCESS) ipc_router_packet_free(&one);
        } else {
            header local = h;
            // The name is replaced by the server's own address, since deliver looks its port up by
            // address.
            local.dst = targets[i].addr;
            deliver(one, local, origin);
        }
    }
    // Frees the packet when there was no target. Otherwise pkt is already null, because the last
    // target took it.
    ipc_router_packet_free(&pkt);
    sys_free(targets);
    return rc;
}

void resume_from(const ipc_router_address &addr) {
    ipc_router_port *p = port_get(addr);
    if (p == nullptr) return;
    ilist<waiter, &waiter::link> woken;
    {
        // Resetting the count and taking the waiters is one locked step. The notifications come
        // after the lock is dropped, since a woken sender may send again at once and needs
        // fc_mutex for that.
        zvrt::MutexGuard held(&p->fc_mutex);
        p->sent = 0;
        woken.splice_back(p->waiters);
    }
    const ipc_router_event_info info = {.client = addr};
    while (waiter *w = woken.pop_front()) {
        // A waiter stores an address and not a pointer, so a sender that has gone meanwhile is
        // simply skipped.
        if (ipc_router_port *s = port_get(w->addr)) {
            notify_port(s, IPC_ROUTER_EVENT_RESUME_TX, info);
            port_release(s);
        }
        sys_free(w);
    }
    port_release(p);
}

}  // namespace ipcr

using namespace ipcr;

extern "C" {

int32_t ipc_router_core_send_packet(ipc_router_port *port, const ipc_router_address *dest,
                                    ipc_router_packet *pkt) {
    if (port == nullptr || dest == nullptr || pkt == nullptr) return IPC_ROUTER_STATUS_INVALID_PARAM;
    ipc_router_port *dst = port_get(*dest);
    if (dst == nullptr) return IPC_ROUTER_STATUS_NO_SUCH_PORT;
    uint32_t confirm = 0;
    // A quota of 0 turns flow control off for this destination.
    if (dst->tx_quota != 0) {
        zvrt::MutexGuard held(&dst->fc_mutex);
        if (dst->sent >= dst->tx_quota) {
            bool waiting = false;
            // One record per sending port is enough, so repeated attempts while blocked do not add
            // more notifications.
            for (waiter *w = dst->waiters.front(); w != nullptr && !waiting; w = dst->waiters.next(w))
                waiting = w->addr.node == port->addr.node && w->addr.port == port->addr.port;
            if (!waiting) {
                auto *w = static_cast<waiter *>(sys_malloc(sizeof(waiter)));
                if (w != nullptr) {
                    *w = waiter{{}, port->addr};
                    dst->waiters.push_back(w);
                } else {
                    IPCR_MSG(MSG_LVL_ERROR, "port %d will not hear of the resume: no memory", port->addr.port);
                }
            }
            port_release(dst);
            return IPC_ROUTER_STATUS_BUSY;
        }
        // Exactly one message per round asks for confirmation. With a threshold of 2 and a quota
        // of 5, the second message carries confirm 1, and the sixth is refused unless a resume has
        // reset the count by then.
        confirm = ++dst->sent == dst->confirm_threshold ? 1 : 0;
    }
    header h{};
    h.type = kData;
    h.src = port->addr;
    h.dst = *dest;
    h.size = ipc_router_packet_length(pkt);
    h.confirm_rx = confirm;
    int32_t rc;
    if (ipc_router_xport *x = dst->xport) {
        rc = xport_registered(x) ? write_packet(x, h, pkt) : IPC_ROUTER_STATUS_NO_TRANSPORT;
        // Reach is recorded only after the transport has accepted the message.
        if (rc == IPC_ROUTER_STATUS_SUCCESS) update_reach(port, x);
    } else if (dst->rx_cb == nullptr) {
        rc = IPC_ROUTER_STATUS_FAILURE;
    } else {
        h.version = 0;
        log_message(kLogTx, h);
        rc = deliver(pkt, h, nullptr);
    }
    port_release(dst);
    return rc;
}

int32_t ipc_router_core_send(ipc_router_port *port, const ipc_router_address *dest, const void *buf,
                             uint32_t len) {
    if (port == nullptr || dest == nullptr || (buf == nullptr && len != 0)) return IPC_ROUTER_STATUS_INVALID_PARAM;
    ipc_router_packet *pkt = ipc_router_packet_from(buf, len);
    if (pkt == nullptr) return IPC_ROUTER_STATUS_NO_MEMORY;
    const int32_t rc = ipc_router_core_send_packet(port, dest, pkt);
    if (rc != IPC_ROUTER_STATUS_SUCCESS) ipc_router_packet_free(&pkt);
    return rc;
}

int32_t ipc_router_core_send_to_name(ipc_router_port *port, const ipc_router_name *name, const void *buf,
                                     uint32_t len) {
    if (port == nullptr || name == nullptr || (buf == nullptr && len != 0)) return IPC_ROUTER_STATUS_INVALID_PARAM;
    ipc_router_packet *pkt = ipc_router_packet_from(buf, len);
    if (pkt == nullptr) return IPC_ROUTER_STATUS_NO_MEMORY;
    header h{};
    h.type = kDataToName;
    h.src = port->addr;
    h.dst = {name->service, name->instance};
    h.size = len;
    // Succeeds even when no server has the name. After an out-of-memory result some servers may
    // already have received the message.
    return send_to_name(pkt, h, nullptr);
}

int32_t ipc_router_core_send_resume_tx(ipc_router_port *port, const ipc_router_address *source) {
    if (port == nullptr || source == nullptr) return IPC_ROUTER_STATUS_INVALID_PARAM;
    // A local sender waits on this port's own record, so it is resumed directly. A remote one is
    // told by a control message that names this port.
    if (source->node == state().local_node) {
        resume_from(port->addr);
        return IPC_ROUTER_STATUS_SUCCESS;
    }
    ipc_router_xport *x = nullptr;
    if (!node_xport(source->node, &x) || x == nullptr) return IPC_ROUTER_STATUS_NO_TRANSPORT;
    const uint32_t w[5] = {kResumeTx, port->addr.node, port->addr.port, 0, 0};
    return send_control(x, w, source->node);
}

}  // extern "C"
