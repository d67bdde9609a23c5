// The router core's tables: transports, nodes and their port records, local
// ports, and the receive entry of the transports.
#include <string.h>

#include <initializer_list>
#include <new>

#include "ipc_router_internal.h"
#include "memheap.h"

namespace ipcr {

namespace {

core g_core;
bool g_initialised;

// ---- the node table (node mutex held) ------------------------------------------------

node *find_node(uint32_t id) {
    for (node *n = g_core.nodes.front(); n != nullptr; n = g_core.nodes.next(n))
        if (n->id == id) return n;
    return nullptr;
}

node *get_node(uint32_t id, ipc_router_xport *xport) {
    node *n = find_node(id);
    if (n != nullptr) return n;
    n = sys_new<node>();
    if (n == nullptr) return nullptr;
    n->id = id;
    n->xport = id == g_core.local_node ? nullptr : xport;
    g_core.nodes.push_back(n);
    return n;
}

ipc_router_port *find_port(node *n, uint32_t port) {
    if (n == nullptr) return nullptr;
    port_list &bucket = n->ports[port % kBuckets];
    for (ipc_router_port *p = bucket.front(); p != nullptr; p = bucket.next(p))
        if (p->addr.port == port) return p;
    return nullptr;
}

ipc_router_port *new_port(node *n, uint32_t id, ipc_router_xport *xport) {
    auto *p = sys_new<ipc_router_port>();
    if (p == nullptr) return nullptr;
    p->addr = {n->id, id};
    p->scope = kDefaultScope;
    p->perm[0] = p->perm[1] = ~0u;
    p->xport = n->id == g_core.local_node ? nullptr : xport;
    p->tx_quota = kTxQuota;
    p->confirm_threshold = kConfirmThreshold;
    zvrt_mutex_init(&p->fc_mutex);
    zvrt_mutex_init(&p->reach_mutex);
    p->refs = 1;   // the table's
    p->in_table = true;
    n->ports[id % kBuckets].push_back(p);
    return p;
}

void free_port(ipc_router_port *p) {
    // Senders still waiting for this destination may go on: it is gone.
    const ipc_router_event_info gone = {.client = p->addr};
    while (waiter *w = p->waiters.pop_front()) {
        if (ipc_router_port *s = port_get(w->addr)) {
            notify_port(s, IPC_ROUTER_EVENT_RESUME_TX, gone);
            port_release(s);
        }
        sys_free(w);
    }
    notify_port(p, IPC_ROUTER_EVENT_PORT_FREED, gone);
    zvrt_mutex_destroy(&p->fc_mutex);
    zvrt_mutex_destroy(&p->reach_mutex);
    sys_delete(p);
}

// Unlinks the record from its node (node mutex held); true when it was
// there. The table's reference is the caller's to drop.
bool unlink_port(ipc_router_port *p) {
    if (!p->in_table) return false;
    node *n = find_node(p->addr.node);
    if (n != nullptr) n->ports[p->addr.port % kBuckets].remove(p);
    p->in_table = false;
    return true;
}

uint32_t link_id_of(const ipc_router_xport *x) { return x != nullptr ? x->link_id : 0; }

// Tells the peers that reached addr's port (through its reach) that it is
// gone.
void tell_remove_client(ipc_router_port *p) {
    uint8_t reach;
    ipc_router_xport *via;
    {
        zvrt::MutexGuard held(&p->reach_mutex);
        reach = p->reach;
        via = p->reach_xport;
    }
    const uint32_t w[5] = {kRemoveClient, p->addr.node, p->addr.port, 0, 0};
    if (reach == kReachOne && via != nullptr) {
        send_control(via, w);
    } else if (reach == kReachMany) {
        zvrt::MutexGuard held(&g_core.xport_mutex);
        for (ipc_router_xport *x = g_core.xports.front(); x != nullptr; x = g_core.xports.next(x))
            if (x->link_id != link_id_of(p->xport) && x->scope <= effective_scope(p->scope))
                send_control(x, w);
    }
}

// Forwards a packet for another node (step "forwarding"); consumed.
void forward(ipc_router_packet *pkt, const header &h, ipc_router_xport *origin) {
    int32_t rc = IPC_ROUTER_STATUS_SUCCESS;
    ipc_router_xport *out = nullptr;
    if (h.type == kData) {
        ipc_router_port *dst = port_get(h.dst);
        if (dst == nullptr) {
            rc = IPC_ROUTER_STATUS_NO_SUCH_PORT;
        } else {
            out = dst->xport;
            port_release(dst);
            if (out == nullptr || !xport_registered(out)) rc = IPC_ROUTER_STATUS_EXISTS;
            else if (out == origin) rc = IPC_ROUTER_STATUS_INVALID_PARAM;
        }
        if (rc == IPC_ROUTER_STATUS_SUCCESS) {
            if (ipc_router_port *src = port_get_or_create(h.src, origin)) {
                update_reach(src, out);
                port_release(src);
            }
        }
    } else if (!node_xport(h.dst.node, &out) || out == nullptr || out == origin) {
        rc = IPC_ROUTER_STATUS_EXISTS;
    }
    if (rc == IPC_ROUTER_STATUS_SUCCESS) rc = write_packet(out, h, pkt);
    else ipc_router_packet_free(&pkt);
    if (rc != IPC_ROUTER_STATUS_SUCCESS)
        IPCR_MSG(MSG_LVL_ERROR, "cannot forward type %d to node %d: %d", h.type, h.dst.node, rc);
}

}  // namespace

core &state() { return g_core; }

void reset_core() {
    g_core = core{};
    g_initialised = false;
}

port_refs::~port_refs() {
    for (uint32_t i = 0; i < count; ++i) port_release(ports[i]);
    sys_free(ports);
}

uint32_t effective_scope(uint32_t scope) { return scope == 0 ? 3 : scope; }

ipc_router_port *port_get(const ipc_router_address &addr) {
    zvrt::MutexGuard held(&g_core.node_mutex);
    ipc_router_port *p = find_port(find_node(addr.node), addr.port);
    if (p != nullptr) ++p->refs;
    return p;
}

ipc_router_port *port_get_or_create(const ipc_router_address &addr, ipc_router_xport *xport) {
    zvrt::MutexGuard held(&g_core.node_mutex);
    node *n = get_node(addr.node, xport);
    if (n == nullptr) return nullptr;
    ipc_router_port *p = find_port(n, addr.port);
    if (p == nullptr) p = new_port(n, addr.port, xport);
    if (p != nullptr) ++p->refs;
    return p;
}

void port_ref(ipc_router_port *p) {
    zvrt::MutexGuard held(&g_core.node_mutex);
    ++p->refs;
}

void port_release(ipc_router_port *p) {
    bool last;
    {
        zvrt::MutexGuard held(&g_core.node_mutex);
        last = --p->refs == 0;
    }
    if (last) free_port(p);
}

void local_ports(port_refs *out, const ipc_router_port *except) {
    zvrt::MutexGuard held(&g_core.node_mutex);
    node *n = find_node(g_core.local_node);
    if (n == nullptr) return;
    uint32_t total = 0;
    for (port_list &b : n->ports) total += b.size();
    if (total == 0) return;
    out->ports = static_cast<ipc_router_port **>(sys_malloc(total * sizeof(ipc_router_port *)));
    if (out->ports == nullptr) {
        IPCR_MSG(MSG_LVL_ERROR, "no memory to tell %d local ports", total);
        return;
    }
    for (port_list &b : n->ports)
        for (ipc_router_port *p = b.front(); p != nullptr; p = b.next(p)) {
            if (p == except) continue;
            ++p->refs;
            out->ports[out->count++] = p;
        }
}

void notify_port(ipc_router_port *p, uint32_t event, const ipc_router_event_info &info) {
    if (p->event_cb != nullptr) p->event_cb(p, p->event_data, event, &info);
}

void notify_local(uint32_t event, const ipc_router_event_info &info, const ipc_router_port *except) {
    port_refs refs;
    local_ports(&refs, except);
    for (uint32_t i = 0; i < refs.count; ++i) notify_port(refs.ports[i], event, info);
}

bool node_xport(uint32_t node_id, ipc_router_xport **out) {
    zvrt::MutexGuard held(&g_core.node_mutex);
    node *n = find_node(node_id);
    *out = n != nullptr ? n->xport : nullptr;
    return n != nullptr;
}

void update_reach(ipc_router_port *p, ipc_router_xport *via) {
    zvrt::MutexGuard held(&p->reach_mutex);
    if (p->reach == kReachNone) {
        p->reach = kReachOne;
        p->reach_xport = via;
    } else if (p->reach == kReachOne && p->reach_xport != via) {
        p->reach = kReachMany;
    }
}

int32_t remove_port(const ipc_router_address &addr) {
    ipc_router_port *p = port_get(addr);
    if (p == nullptr) return IPC_ROUTER_STATUS_NO_SUCH_PORT;
    tell_remove_client(p);
    bool unlinked;
    {
        zvrt::MutexGuard held(&g_core.node_mutex);
        unlinked = unlink_port(p);
        if (unlinked) --p->refs;   // ours keeps it alive
    }
    if (unlinked) {
        const ipc_router_event_info info = {.client = addr};
        notify_local(IPC_ROUTER_EVENT_REMOVE_CLIENT, info, nullptr);
        drop_servers_of(addr);
    }
    port_release(p);
    return IPC_ROUTER_STATUS_SUCCESS;
}

bool xport_registered(const ipc_router_xport *x) {
    zvrt::MutexGuard held(&g_core.xport_mutex);
    for (ipc_router_xport *t = g_core.xports.front(); t != nullptr; t = g_core.xports.next(t))
        if (t == x) return true;
    return false;
}

// Removes every port record and node entry learned through x.
void forget_nodes_of(ipc_router_xport *x) {
    for (;;) {
        ipc_router_address addr{};
        bool found = false;
        {
            zvrt::MutexGuard held(&g_core.node_mutex);
            for (node *n = g_core.nodes.front(); n != nullptr && !found; n = g_core.nodes.next(n)) {
                if (n->xport != x) continue;
                for (port_list &b : n->ports)
                    if (ipc_router_port *p = b.front()) {
                        addr = p->addr;
                        found = true;
                        break;
                    }
            }
        }
        if (!found) break;
        remove_port(addr);
    }
    zvrt::MutexGuard held(&g_core.node_mutex);
    for (node *n = g_core.nodes.front(); n != nullptr;) {
        node *next = g_core.nodes.next(n);
        if (n->xport == x) {
            g_core.nodes.remove(n);
            sys_delete(n);
        }
        n = next;
    }
}

}  // namespace ipcr

using namespace ipcr;

extern "C" {

void ipc_router_core_init(uint32_t local_node) {
    if (!g_initialised) {
        for (zvrt_mutex *m : {&g_core.node_mutex, &g_core.server_mutex, &g_core.xport_mutex,
                              &g_core.global_mutex, &g_core.port_id_mutex})
            zvrt_mutex_init(m);
        g_initialised = true;
    }
    g_core.local_node = local_node;
    g_core.next_port = 1;
}

int32_t ipc_router_core_open_port(ipc_router_port **out, uint32_t port_id, ipc_router_rx_cb rx_cb,
                                  void *rx_data, ipc_router_event_cb event_cb, void *event_data,
                                  const ipc_router_port_options *options) {
    if (out == nullptr || rx_cb == nullptr || event_cb == nullptr || port_id >= IPC_ROUTER_PORT_ID_LIMIT)
        return IPC_ROUTER_STATUS_INVALID_PARAM;
    *out = nullptr;
    uint32_t scope = kDefaultScope;
    if (options != nullptr && (options->flags & IPC_ROUTER_PORT_OPT_SCOPE)) {
        scope = options->scope;
        if (scope > 3) {
            IPCR_MSG(MSG_LVL_ERROR, "port scope %d out of range", scope);
            scope = kDefaultScope;
        }
    }
    zvrt::MutexGuard ids(&g_core.port_id_mutex);
    zvrt::MutexGuard held(&g_core.node_mutex);
    node *n = get_node(g_core.local_node, nullptr);
    if (n == nullptr) return IPC_ROUTER_STATUS_NO_MEMORY;
    if (port_id == 0) {
        for (uint32_t tries = 0; tries < kMaxLocalPort - 1 && port_id == 0; ++tries) {
            const uint32_t id = g_core.next_port;
            g_core.next_port = id >= kMaxLocalPort ? 1 : id + 1;
            if (find_port(n, id) == nullptr) port_id = id;
        }
        if (port_id == 0) return IPC_ROUTER_STATUS_BUSY;
    } else if (find_port(n, port_id) != nullptr) {
        return IPC_ROUTER_STATUS_BUSY;
    }
    ipc_router_port *p = new_port(n, port_id, nullptr);
    if (p == nullptr) return IPC_ROUTER_STATUS_NO_MEMORY;
    p->scope = scope;
    if (options != nullptr && (options->flags & IPC_ROUTER_PORT_OPT_PERM)) {
        p->perm[0] = options->perm[0];
        p->perm[1] = options->perm[1];
    }
    p->rx_cb = rx_cb;
    p->rx_data = rx_data;
    p->event_cb = event_cb;
    p->event_data = event_data;
    *out = p;
    return IPC_ROUTER_STATUS_SUCCESS;
}

int32_t ipc_router_core_close_port(ipc_router_port *port) {
    if (port == nullptr) return IPC_ROUTER_STATUS_INVALID_PARAM;
    return remove_port(port->addr);
}

ipc_router_address ipc_router_core_port_address(const ipc_router_port *port) {
    return port != nullptr ? port->addr : ipc_router_address{0, 0};
}

int32_t ipc_router_core_find_all_servers(const ipc_router_name *name, uint32_t instance_mask,
                                         ipc_router_server *out, uint32_t *count, uint32_t *total) {
    if (name == nullptr || count == nullptr || total == nullptr || (out == nullptr && *count != 0))
        return IPC_ROUTER_STATUS_INVALID_PARAM;
    uint32_t found = 0, copied = 0;
    zvrt::MutexGuard held(&g_core.server_mutex);
    server_list &bucket = g_core.servers[name->service % kBuckets];
    for (server *s = bucket.front(); s != nullptr; s = bucket.next(s)) {
        if (s->name.service != name->service ||
            (s->name.instance & instance_mask) != (name->instance & instance_mask))
            continue;
        if (copied < *count)
            out[copied++] = {s->name.service, s->name.instance, s->addr.node, s->addr.port};
        ++found;
    }
    *count = copied;
    *total = found;
    return found != 0 ? IPC_ROUTER_STATUS_SUCCESS : IPC_ROUTER_STATUS_FAILURE;
}

// ---- transports -------------------------------------------------------------------------

ipc_router_xport *ipc_router_xport_open(const ipc_router_xport_ops *ops, void *arg, uint32_t flags,
                                        const char *name) {
    const uint32_t version = (flags >> 12) & 0xFu;
    if (ops == nullptr || ops->write == nullptr || ops->open == nullptr || version > 3) return nullptr;
    auto *x = sys_new<ipc_router_xport>();
    if (x == nullptr) return nullptr;
    if (name != nullptr) {
        strncpy(x->name, name, sizeof x->name - 1);
    }
    x->ops = ops;
    x->version = version == 0 ? 1 : version;
    x->link_id = (flags & 0xFFu) == 0 ? 1 : flags & 0xFFu;
    x->scope = ((flags >> 8) & 0x3u) == 0 ? kDefaultScope : (flags >> 8) & 0x3u;
    x->security = flags >> 16;
    x->peer = {~0u, IPC_ROUTER_CONTROL_PORT};
    {
        zvrt::MutexGuard held(&g_core.xport_mutex);
        g_core.xports.push_back(x);
    }
    // The transport sets the handle before its link can come up.
    if (ops->open(arg, x, &x->handle) != 0) {
        IPCR_MSG(MSG_LVL_ERROR, "transport open failed");
        {
            zvrt::MutexGuard held(&g_core.xport_mutex);
            g_core.xports.remove(x);
        }
        sys_delete(x);
        return nullptr;
    }
    return x;
}

void ipc_router_xport_up(ipc_router_xport *x) {
    zvrt::MutexGuard held(&g_core.global_mutex);
    if (x->hello_rx) return;
    x->hello_tx = true;
    uint8_t body[kControlSize];
    make_hello(body);
    uint32_t w[5];
    for (int i = 0; i < 5; ++i) w[i] = le32_get(body + 4 * i);
    if (send_control(x, w) != IPC_ROUTER_STATUS_SUCCESS) x->hello_tx = false;
}

void ipc_router_xport_down(ipc_router_xport *x) {
    bool learned;
    {
        zvrt::MutexGuard held(&g_core.global_mutex);
        learned = x->hello_rx;
        x->hello_tx = false;
    }
    if (learned) cleanup_xport(x);
}

void ipc_router_xport_rx(ipc_router_packet *pkt, ipc_router_xport *x) {
    if (pkt == nullptr || x == nullptr) {
        ipc_router_packet_free(&pkt);
        return;
    }
    header h{};
    const int32_t rc = decode_header(&pkt, &h);
    if (rc != IPC_ROUTER_STATUS_SUCCESS) {
        IPCR_MSG(MSG_LVL_ERROR, "dropped a packet with a bad header (%d)", rc);
        ipc_router_packet_free(&pkt);
        return;
    }
    const uint32_t left = ipc_router_packet_length(pkt);
    if (left < h.size || left - h.size > 4) {
        IPCR_MSG(MSG_LVL_ERROR, "dropped type %d: %d bytes for a size of %d", h.type, left, h.size);
        ipc_router_packet_free(&pkt);
        return;
    }
    log_message(kLogRx, h);
    if ((h.type == kData || h.type == kDataToName) && h.src.node == g_core.local_node) {
        IPCR_MSG(MSG_LVL_ERROR, "dropped type %d claiming to come from this node", h.type);
        ipc_router_packet_free(&pkt);
        return;
    }
    if (h.type == kDataToName) {
        send_to_name(pkt, h, x);
    } else if (h.type != kHello && h.dst.node != g_core.local_node) {
        forward(pkt, h, x);
    } else if (h.type == kData) {
        deliver(pkt, h, x);
    } else {
        handle_control(pkt, h, x);
    }
}

}  // extern "C"
