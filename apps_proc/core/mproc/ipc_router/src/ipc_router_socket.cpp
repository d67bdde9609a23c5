// Sockets over the router: records, the router's callbacks, waiters, and
// the calls that set a socket up, name it and take it down.
#include <string.h>

#include <new>

#include "ipc_router_internal.h"
#include "ipc_router_socket_internal.h"
#include "memheap.h"
#include "zvrt_guard.h"

namespace zvsock {

namespace {

// Puts a socket interface over router ports. Opening a socket opens a port whose callbacks, on_rx
// and on_event, turn messages and events into queue entries and then call wake. Blocked callers
// are entries in a global waiter list: a wait_scope adds one, sleeps on its signal and removes it
// when destroyed. Sockets are found by id and counted; the port holds one reference until its
// freed event, and each call takes another through get and returns it with put. zvsock_init has to
// run before any of this, as it sets up the shared mutexes.
constexpr int32_t kDefaultSendTimeoutMs = 5000;
// Both bits share one signal, so a single wait covers a wake and a time-out.
constexpr uint32_t kWoken = 1, kTimedOut = 2;   // bits of a waiter's signal
constexpr uint32_t kMsPerTick = 10;

// list_mutex guards the socket list, the reference counts and next_id; waiter_mutex guards the
// waiters and the setting of their signals.
struct layer {
    zvrt_mutex list_mutex;
    zvrt_mutex waiter_mutex;
    ilist<sock, &sock::link> socks;
    ilist<waiter, &waiter::link> waiters;
    int32_t next_id;
    bool initialised;
};

layer g;

bool same(const ipc_router_address &a, const ipc_router_address &b) { return a.node == b.node && a.port == b.port; }

void free_entry(rx_entry *e) {
    ipc_router_packet_free(&e->pkt);
    sys_free(e);
}

// Runs once the last reference is gone. The id is saved because the wake comes after the record is
// freed; it tells pollers that still name this id that the socket no longer exists.
void free_sock(sock *s) {
    while (rx_entry *e = s->queue.pop_front()) free_entry(e);
    zvrt_mutex_destroy(&s->q_mutex);
    const int32_t id = s->id;
    s->~sock();
    sys_free(s);
    wake(id, ZVSOCK_POLLNVAL, nullptr);
}

// Queues an entry and wakes the readers; false when out of memory.
bool enqueue(sock *s, ipc_router_packet *pkt, uint32_t size, const ipc_router_address &src, uint32_t confirm) {
    void *mem = sys_malloc(sizeof(rx_entry));
    if (mem == nullptr) return false;
    auto *e = new (mem) rx_entry{{}, pkt, size, src, confirm};
    {
        // The queue lock is released before wake takes waiter_mutex, so the two are not nested
        // here. On a false return the packet still belongs to the caller.
        zvrt::MutexGuard held(&s->q_mutex);
        s->queue.push_back(e);
    }
    wake(s->id, ZVSOCK_POLLIN, nullptr);
    return true;
}

void on_rx(ipc_router_port *port, void *data, ipc_router_packet *pkt, const ipc_router_address *src, uint32_t size,
           uint32_t confirm_rx) {
    auto *s = static_cast<sock *>(data);
    // A connected socket accepts only its peer, an unconnected one accepts any sender, and a
    // control socket takes no data at all.
    const bool wanted = s->conn != kPeerGone && (s->open & kOpenRx) && s->type != kTypeControl &&
                        (s->conn != kConnected || same(*src, s->peer));
    if (wanted && enqueue(s, pkt, size, *src, confirm_rx)) return;
    // A dropped message that asked for confirmation is answered here, because no reader will ever
    // do it. Without this the sender would use up its quota and stay blocked.
    if (confirm_rx) ipc_router_core_send_resume_tx(port, src);
    ipc_router_packet_free(&pkt);
}

void on_control_event(sock *s, uint32_t event, const ipc_router_event_info *info) {
    uint32_t w[5] = {};
    if (event == IPC_ROUTER_EVENT_NEW_SERVER || event == IPC_ROUTER_EVENT_REMOVE_SERVER) {
        // The filter covers server events only; client removals get through whatever service is
        // set.
        if (s->has_filter && info->server.service != s->filter_service) return;
        w[0] = event == IPC_ROUTER_EVENT_NEW_SERVER ? ZVSOCK_CTL_NEW_SERVER : ZVSOCK_CTL_REMOVE_SERVER;
        w[1] = info->server.service;
        w[2] = info->server.instance;
        w[3] = info->server.node;
        w[4] = info->server.port;
    } else if (event == IPC_ROUTER_EVENT_REMOVE_CLIENT) {
        w[0] = ZVSOCK_CTL_REMOVE_CLIENT;
        w[1] = info->client.node;
        w[2] = info->client.port;
    } else {
        return;
    }
    uint8_t body[20];
    // The record is five little-endian words, 20 bytes in all. A client removal fills only the
    // first three and leaves the rest 0.
    for (int i = 0; i < 5; ++i) le32_put(body + 4 * i, w[i]);
    ipc_router_packet *pkt = ipc_router_packet_from(body, sizeof body);
    // Control records carry an all-ones source address in place of a sender, and ask for no
    // confirmation.
    if (pkt == nullptr || !enqueue(s, pkt, sizeof body, {~0u, ~0u}, 0)) {
        ipc_router_packet_free(&pkt);
        IPCR_MSG(MSG_LVL_ERROR, "socket %d lost control event %d: no memory", s->id, event);
    }
}

void on_event(ipc_router_port *, void *data, uint32_t event, const ipc_router_event_info *info) {
    auto *s = static_cast<sock *>(data);
    if (event == IPC_ROUTER_EVENT_PORT_FREED) {
        // Drops the reference the port has held since zvsocket. This may free the socket, so
        // nothing may touch it afterwards.
        put(s);
        return;
    }
    if (s->type == kTypeControl) {
        on_control_event(s, event, info);
        return;
    }
    if (event == IPC_ROUTER_EVENT_REMOVE_CLIENT && s->conn == kConnected && same(info->client, s->peer)) {
        // Set before the queue is emptied, so messages that on_rx sees from now on are refused.
        // Unread messages from the lost peer are thrown away.
        s->conn = kPeerGone;
        s->peer = {};
        {
            zvrt::MutexGuard held(&s->q_mutex);
            while (rx_entry *e = s->queue.pop_front()) free_entry(e);
        }
        wake(s->id, ZVSOCK_POLLIN | ZVSOCK_POLLHUP, nullptr);
    } else if (event == IPC_ROUTER_EVENT_RESUME_TX) {
        // Nobody waiting to write: a reader learns of it as an empty message.
        if (!wake(s->id, ZVSOCK_POLLOUT, &info->client) && !enqueue(s, nullptr, 0, info->client, 0))
            IPCR_MSG(MSG_LVL_ERROR, "socket %d lost a resume: no memory", s->id);
    }
}

// The checks every address goes through.
int32_t check_addr(const zvsockaddr_ipcr *addr, uint32_t len) {
    if (addr == nullptr || len < ZVSOCK_ADDR_LEN) return ZVSOCK_EINVAL;
    if (addr->family != ZVSOCK_AF_IPC_ROUTER) return ZVSOCK_EAFNOSUPPORT;
    if (addr->type != ZVSOCK_ADDR_PORT && addr->type != ZVSOCK_ADDR_NAME) return ZVSOCK_EOPNOTSUPP;
    return 0;
}

bool datagram(const sock *s) { return s->type == ZVSOCK_TYPE_DGRAM || s->type == ZVSOCK_TYPE_SEQPACKET; }

}  // namespace

// Callers pass addresses as a pointer and a length, so the layout is part of the interface. A
// change in field order or padding stops the build here.
static_assert(sizeof(zvsockaddr_ipcr) == ZVSOCK_ADDR_LEN);
static_assert(offsetof(zvsockaddr_ipcr, type) == 4 && offsetof(zvsockaddr_ipcr, a) == 8 &&
              offsetof(zvsockaddr_ipcr, b) == 12);

// Also clears initialised, so zvsock_init has to run again before the sockets can be used.
void reset() { g = layer{}; }

// The reference is taken under the list lock, so the socket cannot be freed between being found
// and being counted. A non-null result must be given back with put.
sock *get(int32_t id) {
    zvrt::MutexGuard held(&g.list_mutex);
    for (sock *s = g.socks.front(); s != nullptr; s = g.socks.next(s))
        if (s->id == id) {
            ++s->refs;
            return s;
        }
    return nullptr;
}

void put(sock *s) {
    {
        zvrt::MutexGuard held(&g.list_mutex);
        // The count falls and the socket leaves the list under the same lock that get uses, so no
        // one can find a socket that is about to be freed. The freeing itself happens after the
        // lock is dropped.
        if (--s->refs != 0) return;
        if (ilist<sock, &sock::link>::on_a_list(s)) g.socks.remove(s);
    }
    free_sock(s);
}

// Signals the waiters interested in these events on this id and tells whether there were any.
// on_event relies on that result to decide whether a resume must be queued instead.
bool wake(int32_t id, uint32_t events, const ipc_router_address *from) {
    bool any = false;
    zvrt::MutexGuard held(&g.waiter_mutex);
    for (waiter *w = g.waiters.front(); w != nullptr; w = g.waiters.next(w)) {
        for (uint32_t i = 0; i < w->count; ++i) {
            const zvsock_pollfd &item = w->items[i];
            if (item.fd != id) continue;
            // Hang-up and invalid-socket events get through even if the waiter did not ask for
            // them, so it cannot sleep on past the loss of its socket.
            const uint32_t hit = events & (item.events | ZVSOCK_POLLHUP | ZVSOCK_POLLNVAL);
            if (hit == 0) continue;
            // A waiter for one destination ignores resumes from others. The filter applies only
            // when writability is the sole hit; a combined hit such as readable and writable wakes
            // it regardless.
            if (hit == ZVSOCK_POLLOUT && w->has_filter && (from == nullptr || !same(*from, w->filter))) continue;
            // Set while waiter_mutex is held. The wait_scope destructor removes its entry under
            // the same mutex, so the signal still exists here.
            zvrt_signal_set(&w->wake, kWoken);
            any = true;
            break;
        }
    }
    return any;
}

// Anything not listed, such as a missing transport, becomes the general router error.
int32_t map_router_result(int32_t rc) {
    switch (rc) {
    case IPC_ROUTER_STATUS_SUCCESS: return 0;
    case IPC_ROUTER_STATUS_NO_MEMORY: return ZVSOCK_ENOMEM;
    case IPC_ROUTER_STATUS_BUSY: return ZVSOCK_EWOULDBLOCK;
    case IPC_ROUTER_STATUS_NO_SUCH_PORT: return ZVSOCK_ENOPORT;
    default: return ZVSOCK_EROUTER;
    }
}

bool queue_empty(sock *s) {
    zvrt::MutexGuard held(&s->q_mutex);
    return s->queue.empty();
}

// Registers the waiter at once, before wait is called. An event that comes in between leaves its
// bit set in the signal, so a caller that creates the scope first and tests its condition
// afterwards does not miss it. The items are used in place and must outlive the scope.
wait_scope::wait_scope(zvsock_pollfd *items, uint32_t count, const ipc_router_address *filter, int32_t timeout_ms) {
    zvrt_signal_init_default(&w_.wake);
    w_.items = items;
    w_.count = count;
    w_.has_filter = filter != nullptr;
    if (filter != nullptr) w_.filter = *filter;
    {
        zvrt::MutexGuard held(&g.waiter_mutex);
        g.waiters.push_back(&w_);
    }
    // A negative time-out sets no timer, so the wait lasts until a wake.
    if (timeout_ms < 0) return;
    zvrt_timer_attr attr;
    zvrt_timer_attr_init(&attr);
    zvrt_timer_attr_set_type(&attr, ZVRT_TIMER_ONESHOT);
    zvrt_timer_attr_set_signal(&attr, &w_.wake, kTimedOut);
    // Whole kernel ticks, at least one, without the 32-bit limit of counts.
    attr.duration = (uint64_t(timeout_ms) + kMsPerTick - 1) / kMsPerTick;
    // The rounding above turns 25 ms into 3 ticks but leaves 0 ms at 0, which is raised to 1 here.
    if (attr.duration == 0) attr.duration = 1;
    if (zvrt_timer_create(&timer_, &attr) != 0) {
        IPCR_MSG(MSG_LVL_ERROR, "no time-out timer: the wait ends at once");
        timer_ = nullptr;
        // Without a timer the wait could last for ever, so the scope counts as already timed out
        // and wait returns false.
        expired_ = true;
    }
}

wait_scope::~wait_scope() {
    // The timer goes first because it signals w_.wake; the signal is destroyed only after neither
    // the timer nor the waiter list can reach it.
    if (timer_ != nullptr) zvrt_timer_delete(timer_);
    {
        zvrt::MutexGuard held(&g.waiter_mutex);
        g.waiters.remove(&w_);
    }
    zvrt_signal_destroy(&w_.wake);
}

bool wait_scope::wait() {
    if (expired_) return false;
    const uint32_t bits =
        zvrt_signal_wait(&w_.wake, kWoken | kTimedOut, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    // Expiry is remembered. If a wake and the time-out arrive together, this call still returns
    // true so the caller can look once more, and the next one returns false without sleeping.
    if (bits & kTimedOut) expired_ = true;
    return (bits & kWoken) != 0 || !expired_;
}

}  // namespace zvsock

using namespace zvsock;

extern "C" {

void zvsock_init(void) {
    // A repeated call must not set up again mutexes that may already be in use.
    if (g.initialised) return;
    zvrt_mutex_init(&g.list_mutex);
    zvrt_mutex_init(&g.waiter_mutex);
    g.next_id = 1;
    g.initialised = true;
}

int32_t zvsocket(int32_t family, int32_t type) {
    if (family != int32_t(ZVSOCK_AF_IPC_ROUTER)) return ZVSOCK_EAFNOSUPPORT;
    if (type != int32_t(ZVSOCK_TYPE_DGRAM) && type != int32_t(ZVSOCK_TYPE_SEQPACKET)) return ZVSOCK_EOPNOTSUPP;
    void *mem = sys_malloc(sizeof(sock));
    if (mem == nullptr) return ZVSOCK_ENOMEM;
    auto *s = new (mem) sock{};
    s->type = uint32_t(type);
    // This first reference belongs to the port and is dropped by its freed event, not by the
    // caller.
    s->refs = 1;
    s->snd_timeout_ms = kDefaultSendTimeoutMs;
    s->rcv_timeout_ms = -1;
    s->open = kOpenRx | kOpenTx;
    zvrt_mutex_init(&s->q_mutex);
    {
        zvrt::MutexGuard held(&g.list_mutex);
        s->id = g.next_id;
        // Ids run from 1 to INT32_MAX and then start at 1 again, so they stay positive and the
        // increment cannot overflow.
        g.next_id = g.next_id == INT32_MAX ? 1 : g.next_id + 1;
    }
    const int32_t rc = ipc_router_core_open_port(&s->port, 0, on_rx, s, on_event, s, nullptr);
    if (rc != IPC_ROUTER_STATUS_SUCCESS) {
        // The socket was never listed and has no port, so it is taken down directly and not
        // through put.
        zvrt_mutex_destroy(&s->q_mutex);
        s->~sock();
        sys_free(s);
        return map_router_result(rc);
    }
    zvrt::MutexGuard held(&g.list_mutex);
    // Listed only once the port is open, so get never returns a socket without one.
    g.socks.push_back(s);
    return s->id;
}

int32_t zvconnect(int32_t sockid, const zvsockaddr_ipcr *addr, uint32_t addr_len) {
    int32_t rc = check_addr(addr, addr_len);
    if (rc != 0) return rc;
    if (addr->type != ZVSOCK_ADDR_PORT) return ZVSOCK_EOPNOTSUPP;
    sock *s = get(sockid);
    if (s == nullptr) return ZVSOCK_EBADF;
    if (!datagram(s)) {
        rc = ZVSOCK_EOPNOTSUPP;
    } else if (s->conn != kNotConnected) {
        // A socket whose peer has gone also ends up here, so it cannot be connected again.
        rc = ZVSOCK_EISCONN;
    } else {
        // Nothing is sent: connecting only records the peer, which on_rx then uses to refuse other
        // senders.
        s->peer = {addr->a, addr->b};
        s->conn = kConnected;
    }
    put(s);
    return rc;
}

int32_t zvbind(int32_t sockid, const zvsockaddr_ipcr *addr, uint32_t addr_len) {
    int32_t rc = check_addr(addr, addr_len);
    if (rc != 0) return rc;
    if (addr->type != ZVSOCK_ADDR_NAME) return ZVSOCK_EOPNOTSUPP;
    sock *s = get(sockid);
    if (s == nullptr) return ZVSOCK_EBADF;
    if (!datagram(s)) {
        rc = ZVSOCK_EOPNOTSUPP;
    } else {
        const ipc_router_name name = {addr->a, addr->b};
        // Binding registers the name as a server on the socket's port, so lookups and sends to
        // that name can find it.
        rc = map_router_result(ipc_router_core_reg_server(s->port, &name));
    }
    put(s);
    return rc;
}

int32_t zvsetsockopt(int32_t sockid, int32_t level, int32_t option, const void *value, uint32_t size) {
    if (value == nullptr || size < 4) return ZVSOCK_EINVAL;
    int32_t v;
    // Copied out because the caller's pointer need not be aligned for an int32_t. Bytes beyond the
    // first four are ignored.
    memcpy(&v, value, sizeof v);
    sock *s = get(sockid);
    if (s == nullptr) return ZVSOCK_EBADF;
    int32_t rc = 0;
    if (level == ZVSOCK_LEVEL_ROUTER && option == ZVSOCK_OPT_CONTROL) {
        // The switch needs an empty queue, since data messages already waiting would otherwise be
        // read as control records.
        if (s->conn != kNotConnected || !queue_empty(s)) {
            rc = ZVSOCK_EOPNOTSUPP;
        } else {
            s->type = kTypeControl;
            // With only the receive side open, shutting that side alone is enough to close the
            // port.
            s->open = kOpenRx;
        }
    } else if (level == ZVSOCK_LEVEL_ROUTER && option == ZVSOCK_OPT_SERVICE_FILTER) {
        // The socket has to be made a control socket first; the filter has no use on a data
        // socket.
        if (s->type != kTypeControl) {
            rc = ZVSOCK_EOPNOTSUPP;
        } else {
            s->has_filter = true;
            s->filter_service = uint32_t(v);
        }
    } else if (level == ZVSOCK_LEVEL_SOCKET && option == ZVSOCK_OPT_RCVTIMEO) {
        s->rcv_timeout_ms = v;
    } else if (level == ZVSOCK_LEVEL_SOCKET && option == ZVSOCK_OPT_SNDTIMEO) {
        s->snd_timeout_ms = v;
    } else {
        rc = ZVSOCK_EOPNOTSUPP;
    }
    put(s);
    return rc;
}

int32_t zvshutdown(int32_t sockid, int32_t how) {
    if (how < 0 || how > 2) return ZVSOCK_EINVAL;
    sock *s = get(sockid);
    if (s == nullptr) return ZVSOCK_EBADF;
    // Indexed by how: 0 ends receiving, 1 ends sending, 2 ends both.
    static const uint32_t kClosed[3] = {kOpenRx, kOpenTx, kOpenRx | kOpenTx};
    s->open &= ~kClosed[how];
    // The port closes when the last open side goes, so 0 followed by 1 has the same effect as 2.
    // The flag keeps later calls from closing it twice. The reference from get keeps the socket
    // alive even if the freed event arrives during the close.
    if (s->open == 0 && !s->port_closed) {
        s->port_closed = true;
        ipc_router_core_close_port(s->port);   // its freed event drops the port's reference
    }
    put(s);
    return 0;
}

int32_t zvclose(int32_t sockid) { return zvshutdown(sockid, 2); }

int32_t zvlookup(const zvsockaddr_ipcr *name, zvsockaddr_ipcr *addrs, uint32_t *instances, uint32_t *count,
                 uint32_t flags) {
    if (name == nullptr) return ZVSOCK_EINVAL;
    const uint32_t want = count != nullptr ? *count : 0;
    if (want != 0 && addrs == nullptr && instances == nullptr) return ZVSOCK_EINVAL;
    const ipc_router_name n = {name->a, name->b};
    const uint32_t mask = (flags & 1u) ? 0u : ~0u;
    uint32_t none = 0, total = 0;
    // With no list and room for none, this call only counts the matches, so the list can be sized.
    ipc_router_core_find_all_servers(&n, mask, nullptr, &none, &total);
    // With room for 4 and 6 matches, 4 are filled in while the return value reports 6, which tells
    // the caller to come back with more room. A null count means no room and yields the total
    // alone.
    uint32_t filled = want < total ? want : total;
    if (filled != 0) {
        auto *list = static_cast<ipc_router_server *>(sys_malloc(filled * sizeof(ipc_router_server)));
        if (list == nullptr) return ZVSOCK_ENOMEM;
        // Servers may come or go between the two calls, so both counts are taken afresh here and
        // not kept from the first call.
        ipc_router_core_find_all_servers(&n, mask, list, &filled, &total);
        for (uint32_t i = 0; i < filled; ++i) {
            if (addrs != nullptr) {
                addrs[i] = zvsockaddr_ipcr{};
                addrs[i].family = ZVSOCK_AF_IPC_ROUTER;
                addrs[i].type = ZVSOCK_ADDR_PORT;
                addrs[i].a = list[i].node;
                addrs[i].b = list[i].port;
            }
            if (instances != nullptr) instances[i] = list[i].instance;
        }
        sys_free(list);
    }
    if (count != nullptr) *count = filled;
    return int32_t(total);
}

}  // extern "C"
