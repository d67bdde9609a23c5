// The service transport over the IPC router: one router port per service,
// received messages queued for the service's thread, and per-client send
// queues that keep the order while the router holds a destination back.
//
// Router callbacks run on the router's worker thread: they only queue and
// raise the service's signal. The service's thread runs handle_event.
#include <string.h>

#include <new>

#include "ilist.h"
#include "ipc_router.h"
#include "memheap.h"
#include "msg.h"
#include "zvmi_csi_xport.h"
#include "zvmi_xport_ipc.h"
#include "zvrt_guard.h"

namespace {

// Links a service to its router port through two lists in the ctx: events, filled mainly by the
// router callbacks and emptied by xport_handle_event, and destinations, which hold messages the
// router would not take yet. A send goes straight out unless its client already has a destination.
// That queue is tried again when the router signals room, when a message from the client was
// handled and after a further send is queued. Each list has its own mutex, and this code never
// holds both. A message the framework defers stays at the front of events until
// xport_client_decision settles it.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

struct event {
    ilink<event> link;
    ipc_router_packet *pkt;
    uint32_t size;
    ipc_router_address src;
    // The sender wants a resume once its message is taken up. Cleared after sending it, so that a
    // second delivery does not repeat it.
    bool confirm;
    bool disconnect;
    bool resume;
    // Set while the event waits at the front for xport_client_decision; xport_handle_event stops
    // there.
    bool held;
};

struct queued {
    ilink<queued> link;
    uint8_t *data;
    uint32_t len;
};

// Made for a client when the router answers busy, and removed by drain_locked once its messages
// are gone. While it exists, new messages have to join its queue, or they would overtake the
// waiting ones.
struct destination {
    ilink<destination> link;
    ipc_router_address addr;
    // Set when an indication was turned away at the limit, so that emptying the queue produces a
    // resume event.
    bool notify_on_drain;
    ilist<queued, &queued::link> msgs;
};

struct ctx {
    zvmi_csi_xport *xport;
    ipc_router_port *port;
    zvmi_csi_os_params os;
    // 0 means no limit.
    uint32_t ind_limit;
    // Guards events, and the held flag of an event in the list.
    zvrt_mutex event_mutex;
    ilist<event, &event::link> events;
    // Guards dests and their queues. It stays held across the router sends, so that two threads
    // cannot change the order of a client's messages.
    zvrt_mutex send_mutex;
    ilist<destination, &destination::link> dests;
};

bool same(const ipc_router_address &a, const ipc_router_address &b) { return a.node == b.node && a.port == b.port; }

void raise(ctx *c) {
    if (c->os.signal != nullptr) zvrt_signal_set(c->os.signal, c->os.mask);
}

void log_error(uint32_t line) { MSG_LOG(MSG_LVL_ERROR, "zvmi_csi_xport_ipc.c:%d failure", line); }

// ---- send queues (send mutex held) -------------------------------------------------

destination *find_dest(ctx *c, const ipc_router_address &addr) {
    for (destination *d = c->dests.front(); d != nullptr; d = c->dests.next(d))
        if (same(d->addr, addr)) return d;
    return nullptr;
}

void drop_dest(ctx *c, destination *d) {
    while (queued *q = d->msgs.pop_front()) {
        sys_free(q->data);
        sys_delete(q);
    }
    c->dests.remove(d);
    sys_delete(d);
}

// Sends what waits for the destination, in order, while the router takes
// it. True when the queue emptied with a client waiting to be resumed.
bool drain_locked(ctx *c, const ipc_router_address &addr) {
    destination *d = find_dest(c, addr);
    if (d == nullptr) return false;
    while (queued *q = d->msgs.front()) {
        // A message leaves the queue only after the router took it. With any other status it stays
        // at the front for the next drain.
        if (ipc_router_core_send(c->port, &d->addr, q->data, q->len) != IPC_ROUTER_STATUS_SUCCESS) return false;
        d->msgs.remove(q);
        sys_free(q->data);
        sys_delete(q);
    }
    // Read before drop_dest frees d.
    const bool resume = d->notify_on_drain;
    drop_dest(c, d);
    return resume;
}

void queue_event(ctx *c, event *e) {
    {
        zvrt::MutexGuard held(&c->event_mutex);
        c->events.push_back(e);
    }
    // Raised after the push, so that the woken thread finds the event in the list.
    raise(c);
}

// A resume for the framework once a flow-controlled client's queue drained;
// the event mutex only after the send mutex was let go.
void drain(ctx *c, const ipc_router_address &addr) {
    bool resume;
    {
        zvrt::MutexGuard held(&c->send_mutex);
        resume = drain_locked(c, addr);
    }
    if (!resume) return;
    event *e = sys_new<event>();
    if (e == nullptr) {
        log_error(__LINE__);
        return;
    }
    e->src = addr;
    e->resume = true;
    queue_event(c, e);
}

// ---- router callbacks ---------------------------------------------------------------

void on_rx(ipc_router_port *, void *data, ipc_router_packet *pkt, const ipc_router_address *src, uint32_t size,
           uint32_t confirm) {
    auto *c = static_cast<ctx *>(data);
    event *e = sys_new<event>();
    if (e == nullptr) {
        log_error(__LINE__);
        // The packet belongs to this callback, so without an event to carry it, it must be freed
        // here.
        ipc_router_packet_free(&pkt);
        return;
    }
    e->pkt = pkt;
    e->size = size;
    e->src = *src;
    // Only noted here: the service's thread sends the resume when it reaches the message, which
    // ties the sender's pace to the service's.
    e->confirm = confirm != 0;
    queue_event(c, e);
}

// Takes neither mutex, since it destroys both. It may run only when nothing else uses the ctx any
// more.
void free_context(ctx *c) {
    while (event *e = c->events.pop_front()) {
        if (e->pkt != nullptr) ipc_router_packet_free(&e->pkt);
        sys_delete(e);
    }
    while (destination *d = c->dests.front()) drop_dest(c, d);
    zvrt_mutex_destroy(&c->event_mutex);
    zvrt_mutex_destroy(&c->send_mutex);
    sys_delete(c);
}

void on_event(ipc_router_port *, void *data, uint32_t kind, const ipc_router_event_info *info) {
    auto *c = static_cast<ctx *>(data);
    switch (kind) {
    case IPC_ROUTER_EVENT_REMOVE_CLIENT: {
        bool queued_from = false;
        {
            zvrt::MutexGuard held(&c->send_mutex);
            // Messages still waiting for this client have no receiver left.
            if (destination *d = find_dest(c, info->client)) drop_dest(c, d);
        }
        {
            zvrt::MutexGuard held(&c->event_mutex);
            // Looks for messages from this client that were not handled yet. Their delivery may
            // first make the client known to the framework, so the disconnect is queued behind
            // them even if the client is unknown now.
            for (event *e = c->events.front(); e != nullptr && !queued_from; e = c->events.next(e))
                queued_from = e->pkt != nullptr && same(e->src, info->client);
        }
        if (!queued_from && zvmi_csi_xport_client_known(c->xport, &info->client) == 0) return;
        event *e = sys_new<event>();
        if (e == nullptr) {
            log_error(__LINE__);
            return;
        }
        e->src = info->client;
        e->disconnect = true;
        queue_event(c, e);
        break;
    }
    case IPC_ROUTER_EVENT_RESUME_TX:
        drain(c, info->client);
        break;
    case IPC_ROUTER_EVENT_PORT_FREED:
        // Must come before free_context, which releases the ctx that c->xport is read from.
        zvmi_csi_xport_closed(c->xport);
        free_context(c);
        break;
    default:
        break;
    }
}

// ---- the table ------------------------------------------------------------------------

int32_t xport_reg(void *handle, uint32_t service_id, uint32_t version) {
    // The version is used unchanged as the router instance, so it must already carry the instance
    // id: major version 1 with instance id 2 is 0x0201.
    const ipc_router_name name = {service_id, version};
    return ipc_router_core_reg_server(static_cast<ctx *>(handle)->port, &name) == IPC_ROUTER_STATUS_SUCCESS
               ? ZVMI_CSI_NO_ERR
               : ZVMI_CSI_INTERNAL_ERR;
}

int32_t xport_unreg(void *handle, uint32_t service_id, uint32_t version) {
    const ipc_router_name name = {service_id, version};
    return ipc_router_core_dereg_server(static_cast<ctx *>(handle)->port, &name) == IPC_ROUTER_STATUS_SUCCESS
               ? ZVMI_CSI_NO_ERR
               : ZVMI_CSI_INTERNAL_ERR;
}

// The message as the framework gets it: in place from a one-buffer packet,
// else a copy, else (no memory) its header alone, so that the framework can
// still answer the request.
zvmi_csi_error deliver(ctx *c, const event &e) {
    const ipc_router_packet *p = e.pkt;
    if (p != nullptr && p->next == nullptr && p->used >= e.size)
        return zvmi_csi_xport_recv(c->xport, &e.src, p->data, e.size);
    // An allocation of 0 bytes may return null, so an empty message asks for one byte and null
    // means out of memory.
    if (auto *copy = static_cast<uint8_t *>(sys_malloc(e.size ? e.size : 1))) {
        ipc_router_packet_peek(p, 0, copy, e.size);
        const zvmi_csi_error rc = zvmi_csi_xport_recv(c->xport, &e.src, copy, e.size);
        sys_free(copy);
        return rc;
    }
    log_error(__LINE__);
    uint8_t header[ZVMI_HEADER_LEN] = {};
    // Peeking leaves the packet whole, so a deferred message can be delivered again later.
    const uint32_t n = ipc_router_packet_peek(p, 0, header, sizeof header);
    return zvmi_csi_xport_recv(c->xport, &e.src, header, n);
}

// Works until the list is empty or its front is held, so one signal can cover several events. The
// framework is called without the event mutex, which lets the router callbacks go on queueing
// meanwhile.
void xport_handle_event(void *handle, zvmi_csi_os_params *) {
    auto *c = static_cast<ctx *>(handle);

    for (;;) {
        event *e;
        {
            zvrt::MutexGuard held(&c->event_mutex);
            e = c->events.front();
            if (e == nullptr || e->held) return;
            c->events.remove(e);
        }
        if (e->disconnect) {
            zvmi_csi_xport_disconnect(c->xport, &e->src);
        } else if (e->resume) {
            zvmi_csi_xport_resume(c->xport, &e->src);
        } else {
            if (e->confirm) {
                ipc_router_core_send_resume_tx(c->port, &e->src);
                e->confirm = false;
            }
            if (deliver(c, *e) == ZVMI_CSI_DEFERRED) {
                // The framework waits for the service's decision on this
                // client: nothing behind it goes first.
                e->held = true;
                // The event goes back with its packet still attached, ready for another delivery
                // if the client is accepted.
                zvrt::MutexGuard held(&c->event_mutex);
                c->events.push_front(e);
                return;
            }
            ipc_router_packet_free(&e->pkt);
            drain(c, e->src);
        }
        sys_delete(e);
    }
}

// Leaves the ctx to the port-freed event in on_event; freeing it here too would release it twice.
void xport_close(void *handle) { ipc_router_core_close_port(static_cast<ctx *>(handle)->port); }

uint32_t xport_addr_len(void) { return ZVMI_XPORT_IPC_ADDR_LEN; }

void *xport_open_ex(void *, zvmi_csi_xport *xport, uint32_t, zvmi_csi_os_params *os,
                    const zvmi_csi_xport_options *options) {
    ctx *c = sys_new<ctx>();
    if (c == nullptr) {
        log_error(__LINE__);
        return nullptr;
    }
    c->xport = xport;
    if (os != nullptr) c->os = *os;
    c->ind_limit = options != nullptr ? options->max_outstanding_inds : 0;
    // Both mutexes must be ready before the port opens, because the callbacks lock them.
    zvrt_mutex_init(&c->event_mutex);
    zvrt_mutex_init(&c->send_mutex);
    ipc_router_port_options popts{};
    if (options != nullptr && options->raw_words_valid) {
        popts.flags = IPC_ROUTER_PORT_OPT_PERM;
        popts.perm[0] = options->raw_words[0];
        popts.perm[1] = options->raw_words[1];
    }
    // Without valid raw words the flags stay 0 and the router gets no options.
    if (ipc_router_core_open_port(&c->port, 0, on_rx, c, on_event, c, popts.flags != 0 ? &popts : nullptr) !=
        IPC_ROUTER_STATUS_SUCCESS) {
        log_error(__LINE__);
        zvrt_mutex_destroy(&c->event_mutex);
        zvrt_mutex_destroy(&c->send_mutex);
        sys_delete(c);
        return nullptr;
    }
    return c;
}

// Tries the router directly only when the client has no destination. After a busy answer the
// message is queued instead, so ZVMI_CSI_NO_ERR means sent or queued, not that the client has it.
int32_t xport_send_ex(void *handle, const void *addr, const uint8_t *msg, uint32_t len, uint32_t flags, void **) {
    auto *c = static_cast<ctx *>(handle);
    ipc_router_address dest;
    memcpy(&dest, addr, sizeof dest);
    {
        zvrt::MutexGuard held(&c->send_mutex);
        destination *d = find_dest(c, dest);
        if (d == nullptr) {
            switch (ipc_router_core_send(c->port, &dest, msg, len)) {
            case IPC_ROUTER_STATUS_SUCCESS: return ZVMI_CSI_NO_ERR;
            case IPC_ROUTER_STATUS_NO_SUCH_PORT: return ZVMI_CSI_XPORT_NO_CLIENT;
            case IPC_ROUTER_STATUS_BUSY: break;
            default: return ZVMI_CSI_INTERNAL_ERR;
            }
            d = sys_new<destination>();
            if (d == nullptr) return ZVMI_CSI_INVALID_HANDLE;
            d->addr = dest;
            c->dests.push_back(d);
        }
        // The count covers everything waiting, yet only indications are turned away. With a limit
        // of 2 and two messages waiting, another indication is refused while a response still
        // joins the queue.
        if ((flags & ZVMI_CSI_SEND_INDICATION) && c->ind_limit != 0 && d->msgs.size() >= c->ind_limit) {
            d->notify_on_drain = true;
            return ZVMI_CSI_XPORT_FLOW_CONTROLLED;
        }
        queued *q = sys_new<queued>();
        uint8_t *copy = static_cast<uint8_t *>(sys_malloc(len ? len : 1));
        if (q == nullptr || copy == nullptr) {
            if (q != nullptr) sys_delete(q);
            if (copy != nullptr) sys_free(copy);
            return ZVMI_CSI_NO_MEM;
        }
        // The message may go out after this call has returned, so the queue needs its own copy.
        memcpy(copy, msg, len);
        q->data = copy;
        q->len = len;
        d->msgs.push_back(q);
    }
    // Stands outside the block above because drain takes the send mutex itself. If the router has
    // room again, the queue goes out now.
    drain(c, dest);
    return ZVMI_CSI_NO_ERR;
}

// Settles the held event at the front, if there is one. An accepted event stays in place with held
// cleared, and the next xport_handle_event delivers it again; a refused one is taken out and
// reported to the framework as an error.
void xport_client_decision(void *handle, uint8_t accept) {
    auto *c = static_cast<ctx *>(handle);
    event *refused = nullptr;
    {
        zvrt::MutexGuard held(&c->event_mutex);
        event *e = c->events.front();
        if (e != nullptr && e->held) {
            e->held = false;
            if (!accept) {
                c->events.remove(e);
                refused = e;
            }
        }
    }
    if (refused != nullptr) {
        uint8_t header[ZVMI_HEADER_LEN] = {};
        // The event is off the list by now, so its packet can be used without the mutex. n is the
        // number of header bytes obtained.
        const uint32_t n = ipc_router_packet_pull(&refused->pkt, header, sizeof header);
        zvmi_csi_xport_error(c->xport, &refused->src, header, n, ZVMI_CSI_CONN_REFUSED);
        // The pull was given the address of the packet pointer and may have changed it, hence the
        // new check.
        if (refused->pkt != nullptr) ipc_router_packet_free(&refused->pkt);
        sys_delete(refused);
    }
    // Needed for either answer: the thread stopped at the held event and must wake to go on with
    // it or with those behind it.
    raise(c);
}

// Addresses are copied as whole structs, so the length given to the framework must equal the
// struct's size.
static_assert(sizeof(ipc_router_address) == ZVMI_XPORT_IPC_ADDR_LEN);

}  // namespace

extern "C" {

// Matched by position with zvmi_csi_xport_ops; the null entries keep the later ones in their
// places.
const zvmi_csi_xport_ops zvmi_csi_xport_ipc = {
    nullptr,          xport_reg,          xport_unreg,   nullptr,       xport_handle_event,
    xport_close,      xport_addr_len,     xport_open_ex, xport_send_ex, xport_client_decision,
};

}  // extern "C"
