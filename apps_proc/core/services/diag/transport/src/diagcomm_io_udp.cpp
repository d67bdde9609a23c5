// The modem's diagnostic ports over datagram sockets of the IPC router
// (family 27): data and control are servers under service 4097 (instances
// 2 and 0), commands a client of the modem's server 4097/1; the receive
// thread "diagcomm_udp" polls them and hands each datagram to its consumer.
// It polls the poll table itself, without a time-out: a socket opened
// meanwhile is entered into the table and the poll told to look again, so
// an idle chip's receive thread sleeps until a datagram comes.
#include <cstring>

#include "diagcomm_modem.h"
#include "err.h"
#include "msg.h"
#include "zvrt_guard.h"

// Moves datagrams between router sockets and three fixed port records, one per channel.
// io_udp_reset must run first: it marks the poll slots free and gives each port its buffer and
// lock. io_udp_open then makes the socket, publishes it to the poll table and starts the one
// receive thread on demand. An incoming datagram fills the port's rx_buf, sets rx_len and signals
// the consumer, which empties it through take_rx. Sends run on the caller's thread and are gated
// by send_permitted, which a failed send clears and the receive path can set again.
MSG_SSID_REGISTER(MSG_SSID_DIAG);

namespace diagcomm_modem {
namespace {

constexpr int32_t kSendTimeoutMs = 5000;
constexpr uint32_t kSendFlags = ZVSOCK_MSG_DONTWAIT;
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kBusyMs = 10;
constexpr uint32_t kRxThreadSig = 0x1;
constexpr uint16_t kRxThreadPriority = 5;
constexpr uint32_t kRxThreadStack = 4096;

// State shared by the callers and the receive thread. ports is indexed by Channel, and each port
// has a buffer that holds a single datagram. A poll slot is free when its fd is negative, so a
// zeroed table has no free slot until io_udp_reset has run.
struct Io {
    // The modem side of the port table (diagcomm_cfg): data, control and
    // command; the host side is the one serial port of diagcomm_host.
    SockPort ports[3];
    alignas(8) uint8_t data_buf[16384];
    alignas(8) uint8_t ctrl_buf[8192];
    alignas(8) uint8_t cmd_buf[16384];
    uint32_t open_count;
    zvsock_pollfd poll[kMaxSockets];
    bool thread_started;
    uint32_t rx_rounds;   // the receive thread's rounds
    osal_tcb_t rx_tcb;
    osal_timer_t busy_timer;
    zvrt::LazyMutex send_lock;
    bool initialised;
};
Io g_io;

zvsockaddr_ipcr name_addr(uint32_t instance) {
    zvsockaddr_ipcr a{};
    a.family = ZVSOCK_AF_IPC_ROUTER;
    a.type = ZVSOCK_ADDR_NAME;
    a.a = kService;
    a.b = instance;
    return a;
}

// Takes the first free slot. io_udp_open refuses a socket beyond kMaxSockets before it gets here.
void poll_add(int32_t fd) {
    for (zvsock_pollfd &p : g_io.poll)
        if (p.fd < 0) {
            p = {fd, ZVSOCK_POLLIN, 0};
            return;
        }
}

void poll_remove(int32_t fd) {
    for (zvsock_pollfd &p : g_io.poll)
        if (p.fd == fd) p = {-1, 0, 0};
}

// Maps a polled fd back to its port. A port closed since the poll is no longer connected, so a
// stale entry yields null and is skipped.
SockPort *port_of(int32_t fd) {
    for (SockPort &p : g_io.ports)
        if (p.fd == fd && p.connected.load()) return &p;
    return nullptr;
}

// Control datagrams wake the diagnostic task, data and command datagrams the forwarding task.
void signal_consumer(SockPort &p) {
    switch (p.channel) {
    case kCommand:
        fwd_signal(kFwdSigCmd);
        break;
    case kControl:
        osal_set_sigs(diag_task_tcb(), DIAG_CTRL_SIG);
        break;
    case kData:
        fwd_signal(kFwdSigData);
        break;
    }
}

// One readable socket.
void receive_one(SockPort &p) {
    // rx_len is the handover flag: at 0 the receive thread may write rx_buf, otherwise the bytes
    // belong to the consumer until take_rx. This is why the receive below can fill the buffer
    // without holding rx_lock.
    if (p.rx_len.load() != 0) {
        // The consumer has not taken the last one: the datagram waits in
        // the socket.
        osal_reset_sigs(&g_io.rx_tcb, kRxThreadSig);
        // The unread datagram keeps the socket readable, so the poll would return at once and the
        // thread would spin. The timer's signal ends this pause, which holds up the other ports
        // too, as one thread serves them all.
        osal_set_timer(&g_io.busy_timer, kBusyMs);
        osal_wait(&g_io.rx_tcb, kRxThreadSig);
        osal_reset_sigs(&g_io.rx_tcb, kRxThreadSig);
        return;
    }
    zvsockaddr_ipcr from{};
    uint32_t from_len = sizeof from;
    const int32_t n = zvrecvfrom(p.fd, p.rx_buf, p.rx_size, ZVSOCK_MSG_DONTWAIT | ZVSOCK_MSG_TRUNC, &from, &from_len);
    if (n > 0) {
        diag_crit_enter(&p.rx_lock);
        if (p.server) {
            // A server answers where the modem talks from.
            p.peer = from;
            // Until its first datagram a server port has no peer address and io_udp_send answers
            // -9. Later datagrams also reopen a server port that a failed send has shut.
            p.send_permitted = true;
            p.flow = true;
        }
        // The count can exceed the buffer, so it is capped to what rx_buf holds: 20000 reported
        // for the data port becomes 16384. take_rx relies on this bound when it copies.
        p.rx_len = uint32_t(n) < p.rx_size ? uint32_t(n) : p.rx_size;
        diag_crit_exit(&p.rx_lock);
        signal_consumer(p);
    } else if (n == 0) {
        // An empty datagram carries no data and serves as the resume notice: sending is permitted
        // again. The exchange lets only one notice act on each blocked spell, and on the control
        // port that raises DIAG_INT_FLOW.
        p.send_permitted = true;
        if (p.send_blocked.exchange(false)) {
            if (p.channel == kCommand) MSG_LOG(MSG_LVL_HIGH, "Flow disabled on command channel ");
            else if (p.channel == kControl) diag_set_internal_sigs(DIAG_INT_FLOW);
        }
    } else if (n != ZVSOCK_EAGAIN) {
        MSG_LOG(MSG_LVL_ERROR, "zvrecvfrom returned an error %d", n);
    }
}

void rx_thread(uint32_t) {
    for (;;) {
        ++g_io.rx_rounds;
        uint32_t used = 0;
        for (const zvsock_pollfd &p : g_io.poll) used += p.fd >= 0;
        // With no socket open there is nothing to poll, so the thread sleeps on its timer and
        // looks at the table again every kPollMs.
        if (used == 0) {
            osal_reset_sigs(&g_io.rx_tcb, kRxThreadSig);
            osal_set_timer(&g_io.busy_timer, kPollMs);
            osal_wait(&g_io.rx_tcb, kRxThreadSig);
            continue;
        }
        const int32_t r = zvpoll(g_io.poll, kMaxSockets, -1);
        // A socket may be closed while the thread is polling it, so ZVSOCK_EBADF is tolerated and
        // the next round polls the table as it then stands.
        if (r < 0 && r != ZVSOCK_EBADF) {
            MSG_LOG(MSG_LVL_ERROR, "zvpoll returned %d\n", r);
            return;
        }
        zvsock_pollfd items[kMaxSockets];
        // Works from a copy, because ports can be opened or closed while receive_one is busy. An
        // out-of-date readiness flag does no harm: the receive does not wait, and ZVSOCK_EAGAIN is
        // ignored.
        std::memcpy(items, g_io.poll, sizeof items);
        for (const zvsock_pollfd &it : items) {
            if (it.fd < 0 || !(it.revents & ZVSOCK_POLLIN)) continue;
            if (SockPort *p = port_of(it.fd)) receive_one(*p);
        }
    }
}

// Runs on each open but creates the thread once. The flag is set only on success, so after a
// failure the next open tries again.
void start_rx_thread() {
    if (g_io.thread_started) return;
    osal_thread_attr_t a{"diagcomm_udp", kRxThreadPriority, kRxThreadStack, rx_thread, 0};
    if (osal_create_thread(&g_io.rx_tcb, &a) != OSAL_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "diagcomm_udp thread not started");
        return;
    }
    osal_def_timer(&g_io.busy_timer, &g_io.rx_tcb, kRxThreadSig);
    g_io.thread_started = true;
}

}  // namespace

SockPort &port(Channel c) { return g_io.ports[c]; }
uint32_t sockets_open() { return g_io.open_count; }
uint32_t rx_rounds() { return g_io.rx_rounds; }

// Puts the ports and the poll table in their closed state without closing any socket. The arrays
// below follow the order of Channel, and only the command port is a client.
void io_udp_reset() {
    for (zvsock_pollfd &p : g_io.poll) p = {-1, 0, 0};
    g_io.open_count = 0;
    g_io.thread_started = false;
    g_io.rx_rounds = 0;
    const uint32_t instances[3] = {2, 0, 1};
    uint8_t *bufs[3] = {g_io.data_buf, g_io.ctrl_buf, g_io.cmd_buf};
    const uint32_t sizes[3] = {sizeof g_io.data_buf, sizeof g_io.ctrl_buf, sizeof g_io.cmd_buf};
    const char *locks[3] = {"MUTEX_DIAG_DATA_BUF", "MUTEX_DIAG_CTRL_BUF", "MUTEX_DIAG_CMD_BUF"};
    for (int c = 0; c < 3; ++c) {
        SockPort &p = g_io.ports[c];
        p.io_kind = kIoNone;
        p.channel = Channel(c);
        p.server = c != kCommand;
        p.instance = instances[c];
        p.fd = -1;
        p.connected = false;
        p.flow = false;
        p.send_permitted = false;
        p.send_blocked = false;
        p.last_error = 0;
        p.peer = zvsockaddr_ipcr{};
        p.rx_buf = bufs[c];
        p.rx_size = sizes[c];
        p.rx_len = 0;
        osal_init_crit_sect(&p.rx_lock, locks[c]);
    }
    g_io.initialised = true;
}

// Finds the address of a named service through a temporary control socket, closed on every way
// out. It returns 0 with *out filled, or -1 with *out untouched.
int32_t io_udp_lookup(uint32_t service, uint32_t instance, zvsockaddr_ipcr *out, int32_t timeout_ms) {
    const int32_t fd = zvsocket(ZVSOCK_AF_IPC_ROUTER, ZVSOCK_TYPE_DGRAM);
    if (fd < 0) {
        MSG_LOG(MSG_LVL_ERROR, "Control FD creation failed rc = %d!\n", fd);
        return -1;
    }
    const int32_t on = 1, svc = int32_t(service);
    int32_t rc = zvsetsockopt(fd, ZVSOCK_LEVEL_ROUTER, ZVSOCK_OPT_CONTROL, &on, sizeof on);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Setting socket option failed with rc = %d\n", rc);
        zvclose(fd);
        return -1;
    }
    rc = zvsetsockopt(fd, ZVSOCK_LEVEL_ROUTER, ZVSOCK_OPT_SERVICE_FILTER, &svc, sizeof svc);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Setting socket type pref failed with rc= %d\n", rc);
        zvclose(fd);
        return -1;
    }
    const zvsockaddr_ipcr name = {ZVSOCK_AF_IPC_ROUTER, 0, ZVSOCK_ADDR_NAME, {}, service, instance, {}};
    int32_t left = timeout_ms;
    for (;;) {
        zvsockaddr_ipcr found{};
        uint32_t inst = 0, count = 1;
        if (zvlookup(&name, &found, &inst, &count, 0) > 0 && count == 1) {
            *out = found;
            MSG_LOG(MSG_LVL_MED, "Got service with addr <%u,%u>\n", found.a, found.b);
            zvclose(fd);
            return 0;
        }
        // A timeout of 0 means one lookup and no waiting. With 500, a poll that runs out sets left
        // to 0, which allows one last lookup before giving up.
        if (left == 0) {
            MSG_LOG(MSG_LVL_MED, "poll timedout!\n");
            zvclose(fd);
            return -1;
        }
        zvsock_pollfd p = {fd, ZVSOCK_POLLIN, 0};
        const int32_t r = zvpoll(&p, 1, left);
        if (r < 0) {
            MSG_LOG(MSG_LVL_ERROR, "poll returned error = %d\n", r);
            zvclose(fd);
            return -1;
        }
        if (r == 0) left = 0;
        uint8_t note[20];
        // Empties the queued notices, since one left behind would make the next poll return at
        // once.
        while (zvrecv(fd, note, sizeof note, ZVSOCK_MSG_DONTWAIT) > 0) {
        }
    }
}

// Returns 0, -10 at the socket limit, or -5 for any other failure. The port's fields are written
// only after the socket calls have succeeded, so a failed open leaves the port as it was.
int32_t io_udp_open(SockPort &p) {
    if (g_io.open_count >= kMaxSockets) {
        MSG_LOG(MSG_LVL_ERROR, "diagcomm_io_udp_open: Number of sockets opened exceeds limit: %d", g_io.open_count);
        return -10;
    }
    zvsockaddr_ipcr server{};
    if (!p.server && io_udp_lookup(kService, p.instance, &server, 0) != 0) {
        // The modem's command server is not there (yet).
        MSG_LOG(MSG_LVL_MED, "Getting server addr failed!\n");
        return -5;
    }
    const int32_t fd = zvsocket(ZVSOCK_AF_IPC_ROUTER, ZVSOCK_TYPE_DGRAM);
    if (fd < 0) {
        MSG_LOG(MSG_LVL_ERROR, "Could not create UDP socket - %d", fd);
        return -5;
    }
    const int32_t timeout = kSendTimeoutMs;
    int32_t rc = zvsetsockopt(fd, ZVSOCK_LEVEL_SOCKET, ZVSOCK_OPT_SNDTIMEO, &timeout, sizeof timeout);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Setting socket option failed with rc = %d\n", rc);
        zvclose(fd);
        return -5;
    }
    if (p.server) {
        const zvsockaddr_ipcr own = name_addr(p.instance);
        rc = zvbind(fd, &own, ZVSOCK_ADDR_LEN);
        if (rc != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Failed to bind address!\n");
            zvclose(fd);
            return -5;
        }
    } else {
        rc = zvconnect(fd, &server, ZVSOCK_ADDR_LEN);
        if (rc != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Connect returned %d\n", rc);
            zvclose(fd);
            return -5;
        }
        p.peer = server;
        p.flow = true;
        p.send_permitted = true;
    }
    p.fd = fd;
    p.rx_len = 0;
    p.io_kind = kIoSocket;
    // Set after fd, rx_len and io_kind, because port_of accepts a port as soon as it is connected.
    // The poll entry follows, and then the recheck makes a poll already in progress notice it.
    p.connected = true;
    ++g_io.open_count;
    poll_add(fd);
    zvpoll_recheck(fd);
    start_rx_thread();
    return 0;
}

void io_udp_close(SockPort &p) {
    // The exchange makes a second close do nothing, so open_count drops once per open. io_kind
    // stays kIoSocket, so a later send gets -9 instead of the fatal error.
    if (!p.connected.exchange(false)) return;
    poll_remove(p.fd);
    zvclose(p.fd);
    p.fd = -1;
    p.flow = false;
    p.send_permitted = false;
    p.rx_len = 0;
    if (g_io.open_count) --g_io.open_count;
}

int32_t io_udp_send(SockPort &p, const void *bytes, uint32_t count) {
    if (p.io_kind != kIoSocket) {
        MSG_LOG(MSG_LVL_FATAL, "diagcomm_io_udp_send:: Unsupported io_type: %d", p.io_kind);
        ERR_FATAL_IN("diagcomm_io_udp.c", p.io_kind, 0, 0);
    }
    // Permission is tested before the arguments, so a shut port answers -9 even for an empty
    // request.
    if (!p.send_permitted.load()) return -9;
    if (bytes == nullptr || count == 0) return -1;
    int32_t rc;
    {
        // One lock serves all ports, so sends go out one at a time.
        zvrt::MutexGuard held(g_io.send_lock.get());
        rc = p.server ? zvsendto(p.fd, bytes, count, kSendFlags, &p.peer, ZVSOCK_ADDR_LEN)
                      : zvsend(p.fd, bytes, count, kSendFlags);
    }
    if (rc >= 0) {
        p.send_permitted = true;
        p.send_blocked = false;
        return 0;
    }
    if (rc == ZVSOCK_EWOULDBLOCK || rc == ZVSOCK_ETIMEDOUT) {
        // The modem does not take more now: the port waits for its
        // resume (the receive thread), the drop is counted and reported.
        p.send_blocked = true;
        p.send_permitted = false;
        fwd_count_drop();
        diagcomm_internal::report_drop_event();
        return -5;
    }
    // The modem's end went away: the port waits for it to talk again
    // rather than stopping the system.
    p.last_error = rc;
    // No drop is counted here and send_blocked is left alone. A client port is reopened by an
    // empty datagram or a new open, a server port by any datagram.
    p.send_permitted = false;
    MSG_LOG(MSG_LVL_ERROR, "diagnostic socket send failed: %d", rc);
    return -5;
}

// Hands the waiting datagram over whole or cut: with 5000 bytes waiting and max 4096, it returns
// 4096 and the other 904 are discarded. It returns 0 when nothing waits.
uint32_t take_rx(SockPort &p, uint8_t *out, uint32_t max) {
    diag_crit_enter(&p.rx_lock);
    uint32_t n = p.rx_len.load();
    if (n > max) n = max;
    if (n) std::memcpy(out, p.rx_buf, n);
    // Cleared only after the copy, since 0 lets the receive thread overwrite rx_buf.
    p.rx_len = 0;
    diag_crit_exit(&p.rx_lock);
    return n;
}

}  // namespace diagcomm_modem
