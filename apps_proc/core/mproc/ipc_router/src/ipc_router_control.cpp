// The control protocol: hello, bye, servers coming and going, clients going
// away, resumes, and the clean-up of a transport.
#include "ipc_router_internal.h"
#include "memheap.h"

namespace ipcr {

namespace {

// Word 0 is the message type. Server messages carry service, instance, node and port in words 1 to
// 4, while client messages carry node and port in words 1 and 2.
void control_words(const uint8_t body[kControlSize], uint32_t w[5]) {
    for (int i = 0; i < 5; ++i) w[i] = le32_get(body + 4 * i);
}

// Sends w to every transport but origin's link whose scope reaches scope.
void to_other_xports(const uint32_t w[5], const ipc_router_xport *origin, uint32_t scope, bool check_scope) {
    core &c = state();
    // Registration turns link id 0 into 1, so with a null origin the value 0 matches no transport
    // and none is skipped.
    const uint32_t from = origin != nullptr ? origin->link_id : 0;
    zvrt::MutexGuard held(&c.xport_mutex);
    for (ipc_router_xport *x = c.xports.front(); x != nullptr; x = c.xports.next(x))
        if (x->link_id != from && (!check_scope || x->scope <= effective_scope(scope))) send_control(x, w);
}

// Gives the default scope for an address without a port record. The scope is copied out before
// port_release, because the record may not be used once the reference is given back.
uint32_t scope_of(const ipc_router_address &addr) {
    ipc_router_port *p = port_get(addr);
    if (p == nullptr) return kDefaultScope;
    const uint32_t scope = p->scope;
    port_release(p);
    return scope;
}

// Tells the peer of x about every server it did not announce itself.
void announce_servers(ipc_router_xport *x) {
    core &c = state();
    ipc_router_server *list = nullptr;
    uint32_t n = 0;
    {
        // The servers are copied under server_mutex and sent after it is released, so neither the
        // port look-up nor the sending runs with the table locked. The count and the fill share
        // one hold of the mutex, so n cannot pass total.
        zvrt::MutexGuard held(&c.server_mutex);
        uint32_t total = 0;
        for (server_list &b : c.servers) total += b.size();
        if (total == 0) return;
        list = static_cast<ipc_router_server *>(sys_malloc(total * sizeof *list));
        if (list == nullptr) {
            IPCR_MSG(MSG_LVL_ERROR, "no memory to announce %d servers", total);
            return;
        }
        // Servers learned over this same link are left out, so a peer does not get its own servers
        // echoed back. Local servers have a null xport and are kept.
        for (server_list &b : c.servers)
            for (server *s = b.front(); s != nullptr; s = b.next(s))
                if (s->xport == nullptr || s->xport->link_id != x->link_id)
                    list[n++] = {s->name.service, s->name.instance, s->addr.node, s->addr.port};
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t scope = scope_of({list[i].node, list[i].port});
        // A port of scope 1 is skipped on a transport of scope 2, while scope 2 or 3 passes; scope
        // 0 passes everywhere.
        if (scope != 0 && scope < x->scope) continue;
        const uint32_t w[5] = {kNewServer, list[i].service, list[i].instance, list[i].node, list[i].port};
        send_control(x, w);
    }
    sys_free(list);
}

// Completes the handshake under global_mutex: records the peer, settles the version, answers with
// our hello if it has not gone out yet, then announces the servers. A repeated hello gets no
// second answer but does get the full announcement again.
void on_hello(ipc_router_xport *x, const header &h, const uint8_t body[kControlSize]) {
    uint32_t w[5];
    control_words(body, w);
    core &c = state();
    zvrt::MutexGuard held(&c.global_mutex);
    x->peer = h.src;
    // Only a hello whose checksum gives the mark has its capability word read. One without the
    // mark is accepted too and leaves the version as it was.
    if (hello_checksum(body) == kHelloMark) {
        if ((w[2] & kCapabilities) == 0) {
            IPCR_MSG(MSG_LVL_ERROR, "ignored a hello from node %d with capabilities 0x%x", h.src.node, w[2]);
            return;
        }
        if (w[2] & kCapV3) x->version = 3;
    }
    x->hello_rx = true;
    if (!x->hello_tx) {
        x->hello_tx = true;
        uint8_t mine[kControlSize];
        make_hello(mine);
        uint32_t hw[5];
        control_words(mine, hw);
        // A failed send clears the flag again, so that a later hello from the peer makes another
        // attempt.
        if (send_control(x, hw) != IPC_ROUTER_STATUS_SUCCESS) x->hello_tx = false;
    }
    // This comes after our hello because a router that works like handle_control drops any other
    // control message that arrives before one.
    announce_servers(x);
}

// A peer may speak only of ports that are not on this node.
bool from_peer_ok(uint32_t type, const ipc_router_address &addr) {
    // Without this check a peer could add or remove servers and clients of this node. With local
    // node 2, a message naming 2:5 is logged and ignored, while one naming 1:5 goes on.
    if (addr.node != state().local_node) return true;
    IPCR_MSG(MSG_LVL_ERROR, "ignored control %d naming local port %d", type, addr.port);
    return false;
}

}  // namespace

// Serves both local registration (origin null) and a peer's announcement (origin is its
// transport). The port record may be created here, and the reference taken on it is held until the
// end because the scope and the local notification need it.
int32_t add_server(const ipc_router_name &name, const ipc_router_address &addr, ipc_router_xport *origin,
                   const uint32_t perm[2]) {
    core &c = state();
    zvrt::MutexGuard global(&c.global_mutex);
    ipc_router_port *p = port_get_or_create(addr, origin);
    if (p == nullptr) return IPC_ROUTER_STATUS_NO_MEMORY;
    if (origin != nullptr) {
        // Permissions can only be narrowed here: the AND clears bits and never sets them. For a
        // local server perm is not read at all.
        p->perm[0] &= perm[0];
        p->perm[1] &= perm[1];
        zvrt::MutexGuard reach(&p->reach_mutex);
        p->reach = kReachMany;
    }
    const uint32_t scope = p->scope;
    int32_t rc = IPC_ROUTER_STATUS_SUCCESS;
    {
        zvrt::MutexGuard held(&c.server_mutex);
        server_list &bucket = c.servers[name.service % kBuckets];
        // Only the same name at the same address is a duplicate, so one name at 1:5 and at 1:6
        // makes two entries. Search and insertion share one hold of server_mutex, which keeps two
        // callers from adding the same server.
        for (server *s = bucket.front(); s != nullptr; s = bucket.next(s))
            if (s->name.service == name.service && s->name.instance == name.instance &&
                s->addr.node == addr.node && s->addr.port == addr.port)
                rc = IPC_ROUTER_STATUS_EXISTS;
        if (rc == IPC_ROUTER_STATUS_SUCCESS) {
            auto *s = static_cast<server *>(sys_malloc(sizeof(server)));
            if (s == nullptr) {
                rc = IPC_ROUTER_STATUS_NO_MEMORY;
            } else {
                *s = server{{}, name, addr, origin};
                bucket.push_back(s);
            }
        }
    }
    // A duplicate stops here without an event or a message, so a peer that repeats its
    // announcements does not set off a new round to the other links.
    if (rc == IPC_ROUTER_STATUS_SUCCESS) {
        const ipc_router_event_info info = {.server = {name.service, name.instance, addr.node, addr.port}};
        notify_local(IPC_ROUTER_EVENT_NEW_SERVER, info, p);
        const uint32_t w[5] = {kNewServer, name.service, name.instance, addr.node, addr.port};
        to_other_xports(w, origin, scope, true);
    } else {
        IPCR_MSG(MSG_LVL_ERROR, "server 0x%x:%d at %d:%d not added: %d", name.service, name.instance, addr.node,
                 addr.port, rc);
    }
    port_release(p);
    return rc;
}

// The entry is found by name and address alone; origin only keeps the removal from going back over
// the link it came from. When nothing matches, it returns failure and tells nobody.
int32_t drop_server(const ipc_router_name &name, const ipc_router_address &addr, ipc_router_xport *origin) {
    core &c = state();
    server *gone = nullptr;
    {
        zvrt::MutexGuard held(&c.server_mutex);
        server_list &bucket = c.servers[name.service % kBuckets];
        for (server *s = bucket.front(); s != nullptr && gone == nullptr; s = bucket.next(s))
            if (s->name.service == name.service && s->name.instance == name.instance &&
                s->addr.node == addr.node && s->addr.port == addr.port)
                gone = s;
        // Once unlinked under the mutex, the record belongs to this call alone and can be freed
        // after the lock is dropped.
        if (gone != nullptr) bucket.remove(gone);
    }
    if (gone == nullptr) return IPC_ROUTER_STATUS_FAILURE;
    sys_free(gone);
    const ipc_router_event_info info = {.server = {name.service, name.instance, addr.node, addr.port}};
    notify_local(IPC_ROUTER_EVENT_REMOVE_SERVER, info, nullptr);
    const uint32_t w[5] = {kRemoveServer, name.service, name.instance, addr.node, addr.port};
    // The removal goes out whatever the scope, so a peer may hear of a server it was never told
    // about; in a router like this one that look-up simply fails.
    to_other_xports(w, origin, 0, false);
    return IPC_ROUTER_STATUS_SUCCESS;
}

void drop_servers_of(const ipc_router_address &addr) {
    core &c = state();
    // Each round unlinks one server, drops server_mutex to send the notices, then searches again
    // from the first bucket, since the table may have changed meanwhile. A port with three servers
    // takes four rounds, the last finding none.
    for (;;) {
        server *gone = nullptr;
        {
            zvrt::MutexGuard held(&c.server_mutex);
            for (server_list &b : c.servers) {
                for (server *s = b.front(); s != nullptr && gone == nullptr; s = b.next(s))
                    if (s->addr.node == addr.node && s->addr.port == addr.port) gone = s;
                // The entry must leave the bucket it was found in, so the removal happens here,
                // before the loop moves to another one.
                if (gone != nullptr) {
                    b.remove(gone);
                    break;
                }
            }
        }
        if (gone == nullptr) return;
        const ipc_router_event_info info = {
            .server = {gone->name.service, gone->name.instance, addr.node, addr.port}};
        notify_local(IPC_ROUTER_EVENT_REMOVE_SERVER, info, nullptr);
        // A local server that is closed is withdrawn from the peers too: a
        // server that never sent would otherwise stay in their tables.
        if (gone->xport == nullptr) {
            const uint32_t w[5] = {kRemoveServer, gone->name.service, gone->name.instance, addr.node, addr.port};
            to_other_xports(w, nullptr, 0, false);
        }
        // Freed last, because the event and the message above still read the name and xport from
        // the record.
        sys_free(gone);
    }
}

// Takes over the packet, whose header is already off, and frees it before looking at the type, so
// every later return is free of clean-up. The work then uses only the copied body.
void handle_control(ipc_router_packet *pkt, const header &h, ipc_router_xport *x) {
    uint8_t body[kControlSize];
    const uint32_t got = ipc_router_packet_pull(&pkt, body, kControlSize);
    ipc_router_packet_free(&pkt);
    // Both the bytes really present and the size the header claims must cover a full body.
    // Anything beyond kControlSize is ignored.
    if (got < kControlSize || h.size < kControlSize) {
        IPCR_MSG(MSG_LVL_ERROR, "dropped control %d with a body of %d bytes", h.type, h.size);
        return;
    }
    // After a bye or a link loss hello_rx is false again, so everything but a new hello is dropped
    // until the peer greets once more.
    if (h.type != kHello && !x->hello_rx) {
        IPCR_MSG(MSG_LVL_ERROR, "dropped control %d before the peer's hello", h.type);
        return;
    }
    uint32_t w[5];
    control_words(body, w);
    // The same words are read in both layouts before the type is known; each case below uses only
    // the one that fits its message.
    const ipc_router_name name = {w[1], w[2]};
    const ipc_router_address server_addr = {w[3], w[4]};
    const ipc_router_address client_addr = {w[1], w[2]};
    // All bits set, so the AND in add_server leaves the port's permissions unchanged.
    static const uint32_t kAllPerms[2] = {~0u, ~0u};
    switch (h.type) {
    case kHello:
        on_hello(x, h, body);
        break;
    case kBye:
        cleanup_xport(x);
        break;
    case kNewServer:
        if (from_peer_ok(h.type, server_addr)) add_server(name, server_addr, x, kAllPerms);
        break;
    case kRemoveServer:
        if (from_peer_ok(h.type, server_addr)) drop_server(name, server_addr, x);
        break;
    case kRemoveClient:
        if (from_peer_ok(h.type, client_addr)) remove_port(client_addr);
        break;
    case kResumeTx:
        if (from_peer_ok(h.type, client_addr)) resume_from(client_addr);
        break;
    default:
        IPCR_MSG(MSG_LVL_ERROR, "dropped unknown control type %d", h.type);
        break;
    }
}

void cleanup_xport(ipc_router_xport *x) {
    {
        zvrt::MutexGuard held(&state().global_mutex);
        // Both flags must be cleared: if hello_tx stayed set, on_hello would not answer the peer's
        // next hello. The mutex is released before the nodes are forgotten.
        x->hello_rx = false;
        x->hello_tx = false;
    }
    forget_nodes_of(x);
}

}  // namespace ipcr

using namespace ipcr;

extern "C" {

int32_t ipc_router_core_reg_server(ipc_router_port *port, const ipc_router_name *name) {
    if (port == nullptr || name == nullptr) return IPC_ROUTER_STATUS_INVALID_PARAM;
    // The null origin marks the server as local, so its announcement skips no link and
    // drop_servers_of later withdraws it from the peers.
    return add_server(*name, port->addr, nullptr, port->perm);
}

int32_t ipc_router_core_dereg_server(ipc_router_port *port, const ipc_router_name *name) {
    if (port == nullptr || name == nullptr) return IPC_ROUTER_STATUS_INVALID_PARAM;
    // Using the port's own address means a port can withdraw only its own servers, even when
    // another port publishes the same name.
    return drop_server(*name, port->addr, nullptr);
}

}  // extern "C"
