// Socket input and output: send, receive and poll, with their waits.
#include "ipc_router_internal.h"
#include "ipc_router_socket_internal.h"
#include "memheap.h"
#include "zvrt_guard.h"

using namespace zvsock;

namespace {

// Runs on the reference zvsendto holds, so its early returns need no put. A name goes to
// ipc_router_core_send_to_name in one try and never waits; otherwise an explicit port address wins
// over the connected peer, and only that path can block.
int32_t send_one(sock *s, const void *buf, uint32_t len, uint32_t flags, const zvsockaddr_ipcr *addr) {
    if (addr != nullptr && addr->type == ZVSOCK_ADDR_NAME) {
        if (s->type != ZVSOCK_TYPE_DGRAM) return ZVSOCK_ENOTDGRAM;
        if (!(s->open & kOpenTx)) return ZVSOCK_EOPNOTSUPP;
        const ipc_router_name name = {addr->a, addr->b};
        const int32_t rc = ipc_router_core_send_to_name(s->port, &name, buf, len);
        return rc == IPC_ROUTER_STATUS_SUCCESS ? int32_t(len) : map_router_result(rc);
    }
    ipc_router_address dest;
    if (addr != nullptr) dest = {addr->a, addr->b};
    else if (s->conn == kConnected) dest = s->peer;
    else return ZVSOCK_ENOTCONN;
    if (!(s->open & kOpenTx)) return ZVSOCK_EOPNOTSUPP;
    // A send time-out of 0 means no waiting only when flags is 0; a negative one waits without
    // limit.
    const bool nowait = (flags & ZVSOCK_MSG_DONTWAIT) || (flags == 0 && s->snd_timeout_ms == 0);
    int32_t rc;
    if (nowait) {
        rc = ipc_router_core_send(s->port, &dest, buf, len);
    } else {
        // On the waiters' list before the first try: a resume that comes
        // between a refused send and the wait is not lost.
        zvsock_pollfd item = {s->id, ZVSOCK_POLLOUT, 0};
        // dest is the waiter's filter, so a resume from some other port does not wake this call.
        wait_scope ws(&item, 1, &dest, s->snd_timeout_ms);
        for (;;) {
            rc = ipc_router_core_send(s->port, &dest, buf, len);
            // A wake-up does not promise room: the send is tried again and may be refused again.
            // ws outlives the rounds, so its one timer bounds the whole wait, not each round.
            if (rc != IPC_ROUTER_STATUS_BUSY) break;
            if (!ws.wait()) return ZVSOCK_ETIMEDOUT;
        }
    }
    if (rc == IPC_ROUTER_STATUS_SUCCESS) return int32_t(len);
    if (rc == IPC_ROUTER_STATUS_NO_SUCH_PORT && s->conn != kConnected) return ZVSOCK_EDESTUNKNOWN;
    return map_router_result(rc);
}

}  // namespace

extern "C" {

int32_t zvsendto(int32_t sockid, const void *buf, uint32_t len, uint32_t flags, const zvsockaddr_ipcr *addr,
                 uint32_t addr_len) {
    if (buf == nullptr || len == 0) return ZVSOCK_EINVAL;
    if (addr != nullptr) {
        // Checked before any field of addr is read, since a shorter buffer need not hold them.
        if (addr_len < ZVSOCK_ADDR_LEN) return ZVSOCK_EINVAL;
        if (addr->family != ZVSOCK_AF_IPC_ROUTER) return ZVSOCK_EAFNOSUPPORT;
        if (addr->type != ZVSOCK_ADDR_PORT && addr->type != ZVSOCK_ADDR_NAME) return ZVSOCK_EOPNOTSUPP;
    }
    sock *s = get(sockid);
    if (s == nullptr) return ZVSOCK_EBADF;
    const int32_t rc = send_one(s, buf, len, flags, addr);
    put(s);
    return rc;
}

int32_t zvsend(int32_t sockid, const void *buf, uint32_t len, uint32_t flags) {
    return zvsendto(sockid, buf, len, flags, nullptr, 0);
}

// Waits first without taking anything, then decides under q_mutex by what is in front. If another
// reader took the entry in between, the call ends with ZVSOCK_EAGAIN and does not wait a second
// time.
int32_t zvrecvfrom(int32_t sockid, void *buf, uint32_t len, uint32_t flags, zvsockaddr_ipcr *addr,
                   uint32_t *addr_len) {
    if ((buf == nullptr && len != 0) || (addr != nullptr && addr_len == nullptr) ||
        (addr_len != nullptr && *addr_len < ZVSOCK_ADDR_LEN))
        return ZVSOCK_EINVAL;
    if (addr_len != nullptr) *addr_len = ZVSOCK_ADDR_LEN;
    sock *s = get(sockid);
    if (s == nullptr) return ZVSOCK_EBADF;
    if (!(s->open & kOpenRx)) {
        put(s);
        return ZVSOCK_EOPNOTSUPP;
    }
    const bool nowait = (flags & ZVSOCK_MSG_DONTWAIT) || s->rcv_timeout_ms == 0;
    bool waited = false;
    if (!nowait) {
        zvsock_pollfd item = {s->id, ZVSOCK_POLLIN, 0};
        // On the waiters' list before the queue is looked at, so a packet arriving between the
        // look and the sleep still wakes this call.
        wait_scope ws(&item, 1, nullptr, s->rcv_timeout_ms);
        while (queue_empty(s) && s->conn != kPeerGone)
            if (!ws.wait()) {
                waited = true;
                break;
            }
    }
    rx_entry *taken = nullptr;
    int32_t rc;
    {
        zvrt::MutexGuard held(&s->q_mutex);
        rx_entry *e = s->queue.front();
        if (e == nullptr) {
            // Reached only with an empty queue: what the peer sent before it went away is still
            // handed out first.
            rc = s->conn == kPeerGone ? ZVSOCK_ENOPORT : waited ? ZVSOCK_ETIMEDOUT : ZVSOCK_EAGAIN;
        } else if (flags & ZVSOCK_MSG_PEEK) {
            rc = int32_t(e->size);
        } else if (e->size <= len || (flags & ZVSOCK_MSG_TRUNC)) {
            // With ZVSOCK_MSG_TRUNC a 100-byte datagram read into 40 bytes copies 40 and returns
            // 100; the other 60 are lost, as the entry leaves the queue.
            ipc_router_packet_peek(e->pkt, 0, buf, e->size < len ? e->size : len);
            s->queue.remove(e);
            taken = e;
            rc = int32_t(e->size);
        } else {
            // The entry stays queued, so the caller can come back with a larger buffer.
            rc = ZVSOCK_EMSGSIZE;
        }
    }
    if (taken != nullptr) {
        // Consuming the datagram is what lets a stopped sender go on. It happens after q_mutex is
        // released because a local resume runs at once, inside this call, and before the entry is
        // freed because src lies in it.
        if (taken->confirm_rx) ipc_router_core_send_resume_tx(s->port, &taken->src);
        if (addr != nullptr) {
            *addr = zvsockaddr_ipcr{};
            addr->family = ZVSOCK_AF_IPC_ROUTER;
            addr->type = ZVSOCK_ADDR_PORT;
            addr->a = taken->src.node;
            addr->b = taken->src.port;
        }
        ipc_router_packet_free(&taken->pkt);
        sys_free(taken);
    }
    put(s);
    return rc;
}

int32_t zvrecv(int32_t sockid, void *buf, uint32_t len, uint32_t flags) {
    return zvrecvfrom(sockid, buf, len, flags, nullptr, nullptr);
}

// A waiter's items are the caller's table itself: a socket entered into it
// after the poll began counts from its next look.
void zvpoll_recheck(int32_t sockid) { wake(sockid, ZVSOCK_POLLIN | ZVSOCK_POLLOUT, nullptr); }

int32_t zvpoll(zvsock_pollfd *items, uint32_t count, int32_t timeout_ms) {
    if (items == nullptr || count == 0) return ZVSOCK_EINVAL;
    // A time-out of 0 looks once and never sleeps, so it needs no timer; -1 asks for none.
    wait_scope ws(items, count, nullptr, timeout_ms == 0 ? -1 : timeout_ms);
    for (;;) {
        int32_t ready = 0;
        bool unknown = false;
        for (uint32_t i = 0; i < count; ++i) {
            zvsock_pollfd &item = items[i];
            item.revents = 0;
            if (item.fd < 0) continue;
            sock *s = get(item.fd);
            if (s == nullptr) {
                item.revents = ZVSOCK_POLLNVAL;
                // The scan goes on, so each item has fresh revents before ZVSOCK_EBADF is
                // returned, which outranks any ready count.
                unknown = true;
                continue;
            }
            if (s->conn == kPeerGone) item.revents |= ZVSOCK_POLLHUP;
            if ((item.events & ZVSOCK_POLLIN) && !queue_empty(s)) item.revents |= ZVSOCK_POLLIN;
            if ((item.events & ZVSOCK_POLLOUT) && s->conn != kConnected) item.revents |= ZVSOCK_POLLOUT;
            if (item.revents != 0) ++ready;
            put(s);
        }
        if (unknown) return ZVSOCK_EBADF;
        if (ready != 0 || timeout_ms == 0) return ready;
        // A wake-up only leads to another look at the whole table; the count comes from that look.
        if (!ws.wait()) return 0;
    }
}

}  // extern "C"
