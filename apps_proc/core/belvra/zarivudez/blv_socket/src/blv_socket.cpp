// Module sockets: the module's socket numbers mapped to descriptors of the
// socket interface, one receive thread selecting on all of them, closes
// done by that thread (never while it may be inside select with the
// descriptor), and a resend thread for UDP messages whose send failed.
//
// Datagram sockets are connected to their configured peer, so the stack
// keeps datagrams of other senders away from the module; the control
// socket lives on 127.0.0.1 and hears only itself. Socket numbers from the
// module are checked against the table, and nothing is used once the
// table is freed.
#include "blv_socket.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_module_log.h"
#include "blv_print.h"
#include "blv_socket_testing.h"
#include "net_text.h"
#include "socket.h"
#include "zv_rtos.h"
#include "zvapi_dnsc.h"

// Opens, closes, writes and reads numbered sockets for a module. blv_udp_resend_init has
// blv_InitSockets build the table and start the receive thread, then starts the resend thread. An
// open fills its entry and sends its number as text to socket 0, which ends the receive thread's
// select so that the next pass watches the new descriptor. Received bytes go to the message loop
// with a ten-byte header. A close marks the entry, wakes the same thread and waits on the entry's
// semaphore until the descriptor has been dealt with. Failures collect as bits in one shared error
// word.
#define NET_LOG(fmt, ...) BLV_MODULE_LOG(BLV_LOG_NETWORK, fmt, ##__VA_ARGS__)

namespace {

// In ThreadX the lower number runs first, so the receive thread preempts the resend thread.
constexpr uint32_t kRecvPriority = 141, kResendPriority = 153;
constexpr uint32_t kRecvStackBytes = 8192, kResendStackBytes = 16384;
// Limits one select call. Opens, closes and the shutdown don't wait for it to run out, because
// wake_receiver ends the select early.
constexpr int32_t kSelectMs = 60000;
// The pause after one resend attempt, whatever its result. It paces the whole queue: with three
// failing records waiting, one record is tried again about every 300 ticks.
constexpr uint32_t kResendPauseTicks = 100;
// The name is the link between the two sides: resend_thread creates the queue under it and
// blv_udp_resend_enqueue finds the queue by it.
constexpr const char *kResendQueue = "udp socket resend mq";
constexpr uint32_t kLoopRetryTicks = 1;

struct Table {
    // Indexed by the module's socket number, with 0 reserved for the control socket. A descriptor
    // of 0 marks a free entry.
    blv_socket_entry *entries = nullptr;
    uint32_t count = 0;
    TX_THREAD thread{};
    void *stack = nullptr;
    // Set once tx_thread_create has succeeded. blv_FreeSockets waits for stopped only when it is
    // set, since without a thread nobody would give that semaphore.
    bool thread_made = false;
    std::atomic<bool> stopping{false};
    TX_SEMAPHORE stopped{};   // given by the receive thread as it leaves
};

struct State {
    Table *table = nullptr;                   // blv_socket_table
    // Bits are added by OR and stay until blv_ResetNetworkErrno, so one read can show several past
    // failures.
    std::atomic<uint32_t> errno_word{0};      // blv_network_errno
    // loop_drops counts received messages the loop refused for a reason other than a full queue;
    // resend_drops counts failed datagrams that were too long, could not be queued, or could not
    // go back on the queue.
    std::atomic<uint32_t> loop_drops{0}, resend_drops{0};
    TX_THREAD resend_thread{};
    alignas(8) uint8_t resend_stack[kResendStackBytes];
    // Keeps a second blv_udp_resend_init from creating a thread on a control block and stack
    // already in use.
    bool resend_made = false;
    TX_QUEUE *resend_queue = nullptr;
};
State g;

// A resend message on the queue: the heap copy and its size.
struct QueuedRecord {
    // Ownership travels with the queue message: whoever takes it off frees the record or puts the
    // same pointer back.
    blv_udp_resend_record *record;
    uint32_t size;
    uint32_t pad[5];
};
// With 8-byte pointers the struct takes 8 + 4 + 20 = 32 bytes, exactly the limit, so a new field
// has to come out of pad.
static_assert(sizeof(QueuedRecord) <= 32);

void set_error(uint32_t bit) { g.errno_word.fetch_or(bit); }

// The entry of a module's socket number, or null (no table, or beyond it).
blv_socket_entry *entry_of(uint32_t k) {
    // With 16 entries, 15 is the last number that gives an entry and 16 gives null. The pointer is
    // good until blv_FreeSockets releases the array.
    Table *t = g.table;
    return t != nullptr && k < t->count ? &t->entries[k] : nullptr;
}

// This inet_pton reports success with 0, unlike the POSIX function, which returns 1. The address
// comes out in network order.
bool dotted(const char *text, uint32_t *addr) { return ipstack::inet_pton(2, text, addr) == 0; }

void dotted_text(uint32_t n_addr, char *out, size_t size) {
    const uint32_t h = __builtin_bswap32(n_addr);
    std::snprintf(out, size, "%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
}

// Resolves a name that is not already a dotted address: 0 and the address
// in network order, or -1.
int resolve(const char *name, uint32_t *addr) {
    if (dotted(name, addr)) return 0;
    ip46addr a{};
    a.type = 2;   // the family asked for: the client refuses a query without one
    // The type is checked again after the call because addr4 is read only from an answer that is
    // still of the family asked for.
    if (zvapi_Net_DNSc_Reshost(name, &a) != 0 || a.type != 2) return -1;
    *addr = a.a.addr4;
    return 0;
}

// The server's dotted text: the given text when numeric, else the resolved
// address; empty when the name does not resolve.
void server_text(const char *func, const char *server, char (&out)[BLV_SOCKET_ADDR_MAX + 1]) {
    // Cleared first, so a failed lookup leaves an empty string. Callers run dotted on the result
    // to tell whether they have an address.
    out[0] = '\0';
    uint32_t addr = 0;
    if (dotted(server, &addr)) {
        // A numeric address is kept as the module wrote it, with no query and no log line.
        std::snprintf(out, sizeof out, "%s", server);
        return;
    }
    if (resolve(server, &addr) == 0) {
        dotted_text(addr, out, sizeof out);
        NET_LOG("%s: DNS query success: domain: %s, IP: %s\n\r", func, server, out);
    } else {
        NET_LOG("%s: DNS query fail: domain: %s\n\r", func, server);
    }
}

// The port comes in host order and is swapped here, while the address is already in network order
// and passes unchanged. Port 5001 is 0x1389 and is stored as 0x8913.
so_sockaddr_in sockaddr(uint32_t n_addr, uint16_t port) {
    so_sockaddr_in a{};
    a.family = SO_AF_INET;
    a.port = __builtin_bswap16(port);
    a.addr = n_addr;
    return a;
}

bool peer_of(const blv_socket_entry &e, so_sockaddr_in *out) {
    uint32_t addr = 0;
    // The entry keeps its peer as text, so the address is parsed again for each unconnected send.
    // An entry opened with an unresolved name fails here.
    if (!dotted(e.server_addr, &addr)) return false;
    *out = sockaddr(addr, e.server_port);
    return true;
}

// Makes one attempt and does not wait for room, unlike post_data. The two payload bytes are the
// status and the socket number.
void post_status(uint8_t status, uint8_t k) {
    const uint8_t payload[2] = {status, k};
    blv_loop_msg_enqueue(OEM_PPP_UDP_STATUS_MSG, payload, sizeof payload);
}

// Hands a message to the loop, waiting while its queue is full: received
// bytes are never dropped for a slow reader.
void post_data(const void *payload, uint32_t length) {
    // While this waits, the receive thread reads no socket, so unread stream data stays in the
    // stack and holds the sender back. Close requests wait too, and stopping is not looked at
    // here, so the loop must go on draining its queue until blv_FreeSockets returns.
    for (;;) {
        const int rc = blv_loop_msg_enqueue(OEM_UDP_RECEIVE_DATA, payload, length);
        if (rc == BLV_LOOP_OK) return;
        if (rc != BLV_LOOP_FULL) {
            g.loop_drops.fetch_add(1);
            return;
        }
        tx_thread_sleep(kLoopRetryTicks);
    }
}

// Socket 0 is connected to itself, so what is sent on it comes back to the receive thread. For k =
// 12 the two characters "12" go out and strtoul turns them back into 12. For k = 0 the text "0"
// merely ends the select.
void wake_receiver(uint8_t k) {
    char text[8];
    std::snprintf(text, sizeof text, "%u", unsigned(k));
    at_UdpIpSocketSendData(0, reinterpret_cast<const uint8_t *>(text), uint16_t(std::strlen(text)));
}

// ---- receive thread ------------------------------------------------------------------

struct Received {
    uint16_t socket_num;
    uint16_t length;
    uint32_t peer;
    uint16_t port;
    uint8_t data[BLV_SOCKET_DATA_BYTES];
};

void post_received(uint32_t k, const blv_socket_entry &e, const uint8_t *data, int32_t n) {
    // The message has a fixed size and its unused tail is zero, so the reader must go by the
    // length field. The array is on the receive thread's 8,192-byte stack, and a larger message
    // size needs a larger stack.
    uint8_t payload[BLV_SOCKET_RECV_MSG_BYTES] = {};
    const uint16_t num = uint16_t(k), len = uint16_t(n);
    uint32_t peer = 0;
    // The peer reported is the one configured in the entry, not one read from the datagram. It
    // stays 0 when the entry has no numeric address.
    dotted(e.server_addr, &peer);
    std::memcpy(payload, &num, 2);
    std::memcpy(payload + 2, &len, 2);
    std::memcpy(payload + 4, &peer, 4);
    std::memcpy(payload + 8, &e.server_port, 2);
    // The header takes 10 bytes: number at 0, length at 2, address at 4, port in host order at 8.
    // n is not checked here, so BLV_SOCKET_RECV_MSG_BYTES must be at least 10 more than
    // BLV_SOCKET_RECV_BYTES.
    std::memcpy(payload + 10, data, size_t(n));
    post_data(payload, sizeof payload);
}

// Runs on the receive thread with the number read from the control socket. The number does not say
// what is wanted; the entry's state does, so the sender must set the state before it wakes this
// thread.
void close_requested(uint32_t c) {
    blv_socket_entry *e = entry_of(c);
    if (e == nullptr) return;
    if (e->state == BLV_SOCKET_CLOSING) {
        if (zvapi_socketclose(e->descriptor) != 0) {
            // Set before the semaphore is given, because socket_close reads the state as soon as
            // its wait ends.
            e->state = BLV_SOCKET_CLOSE_FAILED;
            NET_LOG("%s: close error: socket: %d errno: %d\n\r", "blv_SocketRecvData", int(c),
                    int(zvapi_errno(e->descriptor)));
        } else {
            NET_LOG("%s: close success: socket: %d\n\r", "blv_SocketRecvData", int(c));
        }
        // Given after a failed close as well as after a good one, since the closing caller waits
        // without a time limit.
        if (e->close_sema == nullptr || tx_semaphore_put(static_cast<TX_SEMAPHORE *>(e->close_sema)) != TX_SUCCESS)
            NET_LOG("%s: err, sema put\n\r", "blv_SocketRecvData");
    } else if (e->state == BLV_SOCKET_OPEN) {
        // Nothing is left to do for a new socket: the datagram has already ended the select, and
        // the next pass puts the descriptor in the set.
        NET_LOG("%s: monitor a new socket %d\n\r", "blv_SocketRecvData", int(c));
    }
}

void receive_loop(Table *t) {
    // Static to keep it off the thread's stack, which means one receive_loop at a time. The extra
    // byte keeps a full read terminated for strtoul.
    static uint8_t buffer[BLV_SOCKET_RECV_BYTES + 1];
    while (!t->stopping.load()) {
        zv_fd_set rd;
        // The set is rebuilt for each pass because select overwrites it with the ready
        // descriptors, and because entries may have been opened or closed since.
        zvapi_fd_zero(&rd);
        for (uint32_t k = 0; k < t->count; ++k)
            if (t->entries[k].descriptor > 0) zvapi_fd_set(t->entries[k].descriptor, &rd);
        if (zvapi_select(&rd, nullptr, nullptr, kSelectMs) < 0) {
            NET_LOG("%s: select error\n\r", "blv_SocketRecvData");
        } else {
            // A request is held until the scan is over. Socket 0 is scanned first, and closing at
            // once would leave a dead descriptor marked ready in rd for the rest of the scan. Data
            // already waiting on the socket to be closed also gets read first.
            uint32_t control = 0;
            for (uint32_t k = 0; k < t->count; ++k) {
                blv_socket_entry &e = t->entries[k];
                if (e.descriptor <= 0 || !zvapi_fd_isset(e.descriptor, &rd)) continue;
                // Removes the previous read. Without it, a control text "3" arriving after "12"
                // would read as "32".
                std::memset(buffer, 0, sizeof buffer);
                // SO_MSG_DONTWAIT keeps one socket from stalling the thread that serves the whole
                // table.
                const int32_t n = e.connect ? zvapi_recv(e.descriptor, buffer, BLV_SOCKET_RECV_BYTES, SO_MSG_DONTWAIT)
                                            : zvapi_recv_from(e.descriptor, buffer, BLV_SOCKET_RECV_BYTES,
                                                              SO_MSG_DONTWAIT, nullptr, nullptr);
                // An error, an empty read or the end of a stream posts nothing to the module.
                if (n <= 0) continue;
                if (k == 0)
                    control = uint32_t(std::strtoul(reinterpret_cast<const char *>(buffer), nullptr, 10));
                else
                    post_received(k, e, buffer, n);
            }
            // Number 0 asks for nothing; it only brings the loop round to test stopping.
            if (control != 0) close_requested(control);
        }
        // Leaves time for lower-priority threads when some descriptor is ready on pass after pass.
        tx_thread_sleep(1);
    }
}

void receive_thread(uint32_t) {
    Table *t = g.table;
    if (t == nullptr) return;
    receive_loop(t);
    // The last use of the table by this thread, since blv_FreeSockets may free it once the
    // semaphore is given.
    tx_semaphore_put(&t->stopped);
}

// ---- opening and closing -------------------------------------------------------------

struct Kind {
    // The type also steers socket_open: a stream must have a peer address and is recorded with
    // connect set to 1.
    int32_t type;
    uint32_t open_bit, close_bit;
    uint8_t opened, closed;
    const char *null_line;
    const char *open_line;
};
constexpr Kind kUdp = {SOCK_DGRAM_T, BLV_NET_ERR_UDP_OPEN, BLV_NET_ERR_UDP_CLOSE, OEM_UDP_SOCKET_OPENED,
                       OEM_UDP_SOCKET_CLOSED, "fail: buffer is NULL",
                       "socket open success: OemUdpModuleReceiveStatusT"};
constexpr Kind kTcp = {SOCK_STREAM_T, BLV_NET_ERR_TCP_OPEN, BLV_NET_ERR_TCP_CLOSE, OEM_TCP_SOCKET_OPENED,
                       OEM_TCP_SOCKET_CLOSED, "fail: DestAddrP is NULL",
                       "socket open success OemUdpModuleReceiveStatusT"};

void socket_open(const Kind &kind, const char *func, uint8_t k, uint16_t local_port, const char *server,
                 uint16_t server_port) {
    if (server == nullptr) {
        NET_LOG("%s: %s\n\r", func, kind.null_line);
        return;
    }
    blv_socket_entry *e = entry_of(k);
    // An entry that still holds a descriptor is refused, so a number must be closed before it is
    // opened again.
    if (e == nullptr || e->descriptor > 0) {
        NET_LOG("%s: fail: Socket_Num=%d not usable\n\r", func, int(k));
        set_error(kind.open_bit);
        return;
    }
    char addr_text[BLV_SOCKET_ADDR_MAX + 1];
    server_text(func, server, addr_text);
    // The control socket is the receive thread's own: it lives on the
    // loopback and is connected to itself, so nobody else can write to it.
    const bool control = k == 0;
    uint32_t peer_addr = 0;
    const bool have_peer = dotted(addr_text, &peer_addr);

    const int32_t fd = zvapi_socket(SO_AF_INET, kind.type, 0);
    // Descriptor 0 is refused along with errors, because 0 in an entry means that the entry is
    // free.
    if (fd <= 0) {
        NET_LOG("%s: socket open error\n\r", func);
        set_error(kind.open_bit);
        return;
    }
    // The control socket binds to its own loopback address; the others bind to address 0 and so
    // accept any local interface.
    const so_sockaddr_in local = sockaddr(control ? peer_addr : 0, local_port);
    if (zvapi_bind(fd, &local, sizeof local) != 0) {
        NET_LOG("%s: socket bind error: errno: %d\n\r", func, int(zvapi_errno(fd)));
        zvapi_socketclose(fd);
        set_error(kind.open_bit);
        return;
    }
    // A datagram socket whose server name did not resolve still opens, unconnected and with an
    // empty address. at_TcpIpSetUdpAddrPort can give it a peer later.
    if (have_peer) {
        const so_sockaddr_in peer = sockaddr(peer_addr, server_port);
        if (zvapi_connect(fd, &peer, sizeof peer) != 0) {
            NET_LOG("%s: socket connect error: errno: %d\n\r", func, int(zvapi_errno(fd)));
            zvapi_socketclose(fd);
            set_error(kind.open_bit);
            return;
        }
    } else if (kind.type == SOCK_STREAM_T) {
        // No socket call has failed at this point, so the line carries -1 in place of an error
        // number.
        NET_LOG("%s: socket connect error: errno: %d\n\r", func, -1);
        zvapi_socketclose(fd);
        set_error(kind.open_bit);
        return;
    }
    // The flag is 1 only for streams, although a datagram socket with a peer is connected in the
    // stack as well. For datagrams, 0 makes send_on use sendto with the stored address.
    blv_SetSocketMapping(k, fd, kind.type == SOCK_STREAM_T ? 1 : 0, local_port, addr_text, server_port);
    if (k != 0) {
        post_status(kind.opened, k);
        NET_LOG("%s: %s PppUdpStatus=%d, Socket_Num=%d\n\r", func, kind.open_line, int(kind.opened), int(k));
    }
    auto *sema = new (std::nothrow) TX_SEMAPHORE{};
    // Starts at 0, so the wait in socket_close blocks until the receive thread has handled the
    // request.
    if (sema != nullptr && tx_semaphore_create(sema, "sema_socket_close", 0) == TX_SUCCESS) {
        e->close_sema = sema;
        NET_LOG("%s: sema create success\n\r", func);
    } else {
        delete sema;
        NET_LOG("%s: sema create fail\n\r", func);
    }
    // Must follow blv_SetSocketMapping, which sets the state to BLV_SOCKET_NONE, and come before
    // the wake, because close_requested acts on the state.
    e->state = BLV_SOCKET_OPEN;
    // The control socket needs no wake: blv_InitSockets opens it before the receive thread exists.
    if (k != 0) wake_receiver(k);
}

void socket_close(const Kind &kind, const char *func, uint8_t k) {
    blv_socket_entry *e = entry_of(k);
    // Socket 0 can't be closed this way, since the close itself depends on it to reach the receive
    // thread.
    if (e == nullptr || e->descriptor <= 0 || k == 0) {
        NET_LOG("%s: fail: socket not open\n\r", func);
        return;
    }
    // Set before the wake; otherwise the receive thread could still see an open entry and take the
    // request for a new socket.
    e->state = BLV_SOCKET_CLOSING;
    wake_receiver(k);
    auto *sema = static_cast<TX_SEMAPHORE *>(e->close_sema);
    // Sleeps until close_requested has run on the receive thread, so this must not be called from
    // that thread.
    if (sema == nullptr || tx_semaphore_get(sema, TX_WAIT_FOREVER) != TX_SUCCESS)
        NET_LOG("%s: err, sema get\n\r", func);
    if (sema == nullptr || tx_semaphore_delete(sema) != TX_SUCCESS) NET_LOG("%s: err, sema delete\n\r", func);
    delete sema;
    e->close_sema = nullptr;
    // The entry keeps its descriptor and mapping after a failed close, and no closed event is
    // posted.
    if (e->state == BLV_SOCKET_CLOSE_FAILED) {
        NET_LOG("%s: socket close error: socket: %d errno: %d\n\r", func, int(k), int(zvapi_errno(e->descriptor)));
        set_error(kind.close_bit);
        return;
    }
    // Reset before the event goes out, so the number is already free when the module hears that it
    // is closed.
    blv_ResetSocketMapping(k);
    post_status(kind.closed, k);
    NET_LOG("%s: socket close success OemUdpModuleReceiveStatusT PppUdpStatus=%d, Socket_Num=%d\n\r", func,
            int(kind.closed), int(k));
}

// One send on an entry; the sent count, or -1 with the socket's error number.
int32_t send_on(const blv_socket_entry &e, const uint8_t *data, uint16_t length, int32_t *error) {
    // Stays -1 when an unconnected entry has no numeric address; nothing is handed to the stack
    // then.
    int32_t rc = -1;
    so_sockaddr_in peer{};
    if (e.connect) {
        rc = zvapi_send(e.descriptor, data, length, 0);
    } else if (peer_of(e, &peer)) {
        rc = zvapi_sendto(e.descriptor, data, length, 0, &peer, sizeof peer);
    }
    *error = rc < 0 ? zvapi_errno(e.descriptor) : 0;
    return rc < 0 ? -1 : rc;
}

// blv_socket_errno_map: the socket error number to the module's result code.
int32_t map_send_error(int32_t error) {
    // Pairs of socket error and result code, searched in order: 24 gives 6. An error not listed,
    // such as 1, gives 3, which no pair in the table yields.
    static constexpr int32_t kMap[][2] = {{2, 18},  {3, 14},  {4, 9},   {5, 20},  {7, 17},  {8, 19},
                                          {11, 26}, {12, 27}, {13, 22}, {15, 13}, {20, 10}, {21, 4},
                                          {22, 12}, {24, 6},  {29, 2},  {31, 16}};
    for (const auto &m : kMap)
        if (m[0] == error) return m[1];
    return 3;
}

// ---- resend thread --------------------------------------------------------------------

void resend_thread(uint32_t) {
    TX_QUEUE *q = nullptr;
    // When the queue can't be created, one that already exists under the name is used.
    if (blv_ipc_mq_create(&q, kResendQueue) != BLV_IPC_OK) q = blv_ipc_mq_find(kResendQueue);
    g.resend_queue = q;
    if (q == nullptr) {
        blv_printf("udp socket resend queue receive failed 0x%02X\n\r", 0xFFu);
        return;
    }
    for (;;) {
        QueuedRecord m{};
        const uint32_t rc = tx_queue_receive(q, &m, TX_WAIT_FOREVER);
        if (rc != TX_SUCCESS) {
            blv_printf("udp socket resend queue receive failed 0x%02X\n\r", unsigned(rc));
            return;
        }
        const blv_udp_resend_record *r = m.record;
        // 1 means the send was tried and failed. A number that is no longer open gives 0, so
        // records for closed sockets are freed instead of going round for ever.
        if (blv_UdpIpSocketSendData(r->socket_num, r->msg, r->msg_len) == 1) {
            // The record goes to the back of the queue, so a failing one does not hold up those
            // behind it. The same pointer is sent, without a new copy.
            if (tx_queue_send(q, &m, TX_NO_WAIT) != TX_SUCCESS) {
                g.resend_drops.fetch_add(1);
                blv_printf("UDP msg queue full, msg drop\n\r");
                std::free(m.record);
            }
        } else {
            std::free(m.record);
        }
        tx_thread_sleep(kResendPauseTicks);
    }
}

}  // namespace

extern "C" {

void blv_InitSockets(uint8_t entries) {
    // One select watches every entry: no more entries than it takes.
    if (g.table != nullptr || entries == 0 || entries > ZV_FD_SETSIZE) {
        NET_LOG("%s: init socket array fail\n\r", __func__);
        return;
    }
    auto *t = new (std::nothrow) Table;
    auto *list = static_cast<blv_socket_entry *>(std::calloc(entries, sizeof(blv_socket_entry)));
    if (t == nullptr || list == nullptr || tx_semaphore_create(&t->stopped, "socket recv stopped", 0) != TX_SUCCESS) {
        delete t;
        std::free(list);
        NET_LOG("%s: init socket array fail\n\r", __func__);
        return;
    }
    t->entries = list;
    t->count = entries;
    // Published before the control socket is opened, because socket_open finds its entry through
    // g.table.
    g.table = t;
    NET_LOG("%s: init socket array success\n\r", __func__);
    // The same port serves as local and peer port, which is what connects the socket to itself. It
    // is opened before the thread starts, so the first select already watches it.
    at_UdpIpSocketOpen(0, BLV_SOCKET_CONTROL_PORT, "127.0.0.1", BLV_SOCKET_CONTROL_PORT);
    t->stack = std::malloc(kRecvStackBytes);
    // From here on a failure leaves the table in place without a reader; thread_made stays false
    // and blv_SocketRecvData may then run the loop on its caller's thread.
    if (t->stack == nullptr) {
        NET_LOG("%s: fail to malloc stack thread\n\r", __func__);
        return;
    }
    const uint32_t rc = tx_thread_create(&t->thread, "blv_SocketRecvData", receive_thread, entries, t->stack,
                                         kRecvStackBytes, kRecvPriority, kRecvPriority, 0, 1);
    if (rc != TX_SUCCESS) {
        NET_LOG("%s: tx_thread_create error: errno: %u\n\r", __func__, unsigned(rc));
        return;
    }
    t->thread_made = true;
    blv_thread_list_add(&t->thread);
    NET_LOG("%s: tx_thread_create success\n\r", __func__);
}

// Must not overlap other socket calls, which may still hold a pointer into the entries. The resend
// thread keeps running; without a table its sends return 0 and it frees the records.
void blv_FreeSockets(void) {
    Table *t = g.table;
    if (t == nullptr) return;
    if (t->thread_made) {
        // Set before the wake, so that the loop sees it when select returns.
        t->stopping = true;
        wake_receiver(0);
        tx_semaphore_get(&t->stopped, TX_WAIT_FOREVER);
        // The thread gives the semaphore shortly before it returns, and ThreadX deletes only a
        // completed or terminated thread, so it is terminated first.
        tx_thread_terminate(&t->thread);
        tx_thread_delete(&t->thread);
    }
    g.table = nullptr;
    for (uint32_t k = 0; k < t->count; ++k) {
        blv_socket_entry &e = t->entries[k];
        // The receive thread is gone by now, so closing descriptors from this thread can't disturb
        // a select.
        if (e.descriptor > 0) zvapi_socketclose(e.descriptor);
        if (e.close_sema != nullptr) {
            auto *sema = static_cast<TX_SEMAPHORE *>(e.close_sema);
            tx_semaphore_delete(sema);
            delete sema;
        }
    }
    tx_semaphore_delete(&t->stopped);
    std::free(t->stack);
    std::free(t->entries);
    delete t;
}

void blv_SetSocketMapping(uint8_t socket_num, int32_t descriptor, uint32_t connect, uint16_t local_port,
                          const char *server_addr, uint16_t server_port) {
    blv_socket_entry *e = entry_of(socket_num);
    if (e == nullptr) return;
    e->descriptor = descriptor;
    e->connect = connect;
    // Drops the open state, so callers set the state they need afterwards. close_sema is left
    // alone.
    e->state = BLV_SOCKET_NONE;
    e->local_port = local_port;
    std::snprintf(e->server_addr, sizeof e->server_addr, "%s", server_addr ? server_addr : "");
    e->server_port = server_port;
    NET_LOG("%s: set Socket_Num=%d socket mapping (socket_fd=%d, connect=%d, local_port=%d, server_addr=%s, "
            "server_port=%d)\n\r",
            __func__, int(socket_num), int(descriptor), int(connect), int(local_port), e->server_addr,
            int(server_port));
}

void blv_ResetSocketMapping(uint8_t socket_num) {
    blv_socket_entry *e = entry_of(socket_num);
    if (e == nullptr) return;
    // Takes the number out of the select set and makes it available to socket_open again.
    e->descriptor = 0;
    e->connect = 0;
    e->state = BLV_SOCKET_NONE;
    e->local_port = 0;
    std::memset(e->server_addr, 0, sizeof e->server_addr);
    e->server_port = 0;
    NET_LOG("%s: reset Socket_Num=%d socket mapping\n\r", __func__, int(socket_num));
}

int32_t blv_socket_module_mapping(uint8_t socket_num, int32_t descriptor, uint32_t connect, uint16_t local_port,
                                  const char *server_addr, uint16_t server_port) {
    blv_socket_entry *e = entry_of(socket_num);
    // The descriptor must be the one the entry already holds, so the module can change the
    // recorded ports and address but can't point a number at another socket. Nothing is bound or
    // connected here.
    if (e == nullptr || socket_num == 0 || e->descriptor <= 0 || descriptor != e->descriptor ||
        e->state != BLV_SOCKET_OPEN) {
        NET_LOG("%s: fail: Socket_Num=%d socket_fd=%d is not that open entry's socket\n\r", "blv_SetSocketMapping",
                int(socket_num), int(descriptor));
        return -1;
    }
    blv_SetSocketMapping(socket_num, descriptor, connect, local_port, server_addr, server_port);
    // Restores what blv_SetSocketMapping cleared; without it a second mapping of the same entry
    // would be refused.
    e->state = BLV_SOCKET_OPEN;
    return 0;
}

void blv_SocketRecvData(uint32_t entries) {
    Table *t = g.table;
    // The service's own thread already reads every socket: a second reader
    // would take data from under it.
    if (t == nullptr || t->thread_made || entries > t->count) {
        NET_LOG("%s: receive loop not started\n\r", __func__);
        return;
    }
    // Covers the whole table even when entries is smaller; the argument is only checked.
    receive_loop(t);
}

void at_UdpIpSocketOpen(uint8_t socket_num, uint16_t local_port, const char *server, uint16_t server_port) {
    socket_open(kUdp, __func__, socket_num, local_port, server, server_port);
}
void at_TcpIpSocketOpen(uint8_t socket_num, uint16_t local_port, const char *server, uint16_t server_port) {
    socket_open(kTcp, __func__, socket_num, local_port, server, server_port);
}
void at_UdpIpSocketClose(uint8_t socket_num) { socket_close(kUdp, __func__, socket_num); }
void at_TcpIpSocketClose(uint8_t socket_num) { socket_close(kTcp, __func__, socket_num); }

// A failed datagram is queued for the resend thread, and the caller gets no result. wake_receiver
// sends through here too, so a failed wake is also retried.
void at_UdpIpSocketSendData(uint8_t socket_num, const uint8_t *data, uint16_t length) {
    const blv_socket_entry *e = entry_of(socket_num);
    if (data == nullptr) {
        NET_LOG("%s: fail: buffer is NULL\n\r", __func__);
        return;
    }
    if (e == nullptr || e->descriptor <= 0) {
        NET_LOG("%s: fail: socket not open\n\r", __func__);
        return;
    }
    int32_t error = 0;
    if (send_on(*e, data, length, &error) >= 0) {
        if (blv_debug_level_get(BLV_LOG_NETWORK)) {
            // The data has no terminator of its own, so a copy is made for the log, and only when
            // that log is on.
            const std::string msg(reinterpret_cast<const char *>(data), length);
            NET_LOG("%s: %s success: Socket_Num=%d, msg=%s\n\r", __func__, e->connect ? "send" : "sendto",
                    int(socket_num), msg.c_str());
        }
        return;
    }
    NET_LOG("%s: %s error: socket: %d errno: %d\n\r", __func__, e->connect ? "send" : "sendto", int(socket_num),
            int(error));
    set_error(BLV_NET_ERR_UDP_SEND);
    if (length > BLV_SOCKET_DATA_BYTES) {
        // A resend record holds 2,048 bytes: a longer message is not cut.
        g.resend_drops.fetch_add(1);
        NET_LOG("%s: message of %d bytes too long to resend\n\r", __func__, int(length));
        return;
    }
    auto *r = static_cast<blv_udp_resend_record *>(std::calloc(1, sizeof(blv_udp_resend_record)));
    if (r == nullptr) return;
    r->socket_num = socket_num;
    std::memcpy(r->msg, data, length);
    r->msg_len = length;
    if (blv_udp_resend_enqueue(r, sizeof *r) != 0) g.resend_drops.fetch_add(1);
    // blv_udp_resend_enqueue makes its own copy, so this one is freed whether or not that worked.
    std::free(r);
}

// Leaves retrying to the caller: a failure comes back as a code and is not queued for resending.
int32_t at_UdpIpSocketSendDataNew(uint8_t socket_num, const uint8_t *data, uint16_t length) {
    const blv_socket_entry *e = entry_of(socket_num);
    if (data == nullptr) {
        NET_LOG("%s: fail: Socket_Num=%d buffer is NULL\n\r", __func__, int(socket_num));
        return 3;
    }
    if (e == nullptr || e->descriptor <= 0) {
        NET_LOG("%s: fail: socket not open\n\r", __func__);
        return 3;
    }
    int32_t error = 0;
    if (send_on(*e, data, length, &error) >= 0) return 0;
    NET_LOG("%s: %s fail: Socket_Num=%d errno: %d\n\r", __func__, e->connect ? "send" : "sendto", int(socket_num),
            int(error));
    set_error(BLV_NET_ERR_UDP_SEND);
    return map_send_error(error);
}

// The resend thread's way to send. It neither queues the data nor sets an error bit, since
// resend_thread puts a failed record back itself.
int32_t blv_UdpIpSocketSendData(uint8_t socket_num, const uint8_t *data, uint16_t length) {
    const blv_socket_entry *e = entry_of(socket_num);
    if (data == nullptr || e == nullptr || e->descriptor <= 0) return 0;
    int32_t error = 0;
    return send_on(*e, data, length, &error) < 0 ? 1 : 0;
}

void at_TcpIpSocketSendData(uint8_t socket_num, const uint8_t *data, uint16_t length) {
    const blv_socket_entry *e = entry_of(socket_num);
    if (data == nullptr || e == nullptr || e->descriptor <= 0) {
        NET_LOG("%s: fail: socket not open\n\r", __func__);
        return;
    }
    // A stream takes what it has room for: the rest goes after it.
    uint32_t sent = 0;
    // If the stack takes 600 of 1,000 bytes, the next call sends 400 from offset 600.
    while (sent < length) {
        const int32_t n = zvapi_send(e->descriptor, data + sent, int32_t(length - sent), 0);
        // Zero counts as a failure too, which keeps the loop from spinning. Bytes accepted earlier
        // stay sent.
        if (n <= 0) {
            NET_LOG("%s: send error: socket: %d errno: %d\n\r", __func__, int(socket_num),
                    int(zvapi_errno(e->descriptor)));
            set_error(BLV_NET_ERR_TCP_SEND);
            return;
        }
        sent += uint32_t(n);
    }
}

void at_TcpIpSetUdpAddrPort(uint8_t socket_num, const char *server, uint16_t server_port) {
    if (server == nullptr) {
        NET_LOG("%s: fail: addr is NULL\n\r", __func__);
        return;
    }
    blv_socket_entry *e = entry_of(socket_num);
    if (e == nullptr || e->descriptor <= 0 || socket_num == 0) {
        NET_LOG("%s: fail: socket not open\n\r", __func__);
        return;
    }
    char addr_text[BLV_SOCKET_ADDR_MAX + 1];
    server_text(__func__, server, addr_text);
    uint32_t addr = 0;
    const so_sockaddr_in peer = sockaddr(dotted(addr_text, &addr) ? addr : 0, server_port);
    // Address 0 stands for a name that did not resolve and is caught before connect is tried. The
    // old mapping stays in the entry on failure.
    if (addr == 0 || zvapi_connect(e->descriptor, &peer, sizeof peer) != 0) {
        NET_LOG("%s: socket connect error: errno: %d\n\r", __func__, int(zvapi_errno(e->descriptor)));
        set_error(BLV_NET_ERR_SET_ADDR);
        return;
    }
    const uint32_t state = e->state;
    // connect becomes 1, so later sends and reads on this entry use the plain send and recv calls.
    // The stored address is also the peer that post_received reports.
    blv_SetSocketMapping(socket_num, e->descriptor, 1, e->local_port, addr_text, server_port);
    e->state = state;
}

uint32_t at_DNSQueryMsg(const char *name) {
    if (name == nullptr) {
        NET_LOG("%s: DNS query fail: domain is NULL\n\r", __func__);
        return 0;
    }
    uint32_t addr = 0;
    // A dotted address is answered without a query.
    if (dotted(name, &addr)) return addr;
    if (resolve(name, &addr) != 0) {
        NET_LOG("%s: DNS query fail: domain: %s\n\r", __func__, name);
        set_error(BLV_NET_ERR_DNS);
        return 0;
    }
    char text[16];
    dotted_text(addr, text, sizeof text);
    NET_LOG("%s: DNS query success: domain: %s, IP: %s\n\r", __func__, name, text);
    return addr;
}

// Only reports the opened status, with socket number 0; no table entry is touched.
void at_TcpIpPppOpen(void) {
    post_status(OEM_TCPIP_PPP_OPENED, 0);
    NET_LOG("%s: send OemUdpModuleReceiveStatusT PppUdpStatus=%d\n\r", __func__, OEM_TCPIP_PPP_OPENED);
}
void at_TcpIpPppClose(void) {
    post_status(OEM_TCPIP_PPP_CLOSED, 0);
    NET_LOG("%s: send OemUdpModuleReceiveStatusT PppUdpStatus=%d\n\r", __func__, OEM_TCPIP_PPP_CLOSED);
}
// A fixed answer that does not depend on the open and close calls above.
int32_t at_TcpIpGetPppStatus(void) {
    NET_LOG("return OEM_TCPIP_PPP_CONNECTED\n\r");
    return OEM_TCPIP_PPP_CONNECTED;
}

uint32_t blv_GetNetworkErrno(void) { return g.errno_word.load(); }
void blv_ResetNetworkErrno(void) { g.errno_word = 0; }

// Returns 0 when queued, 1 when the queue is full, 3 for a missing or short record, 4 without
// memory, and 5 when the queue is missing or the send fails otherwise. Until resend_thread has
// made the queue, a valid record gets 5.
int blv_udp_resend_enqueue(const blv_udp_resend_record *record, uint32_t size) {
    if (record == nullptr && size != 0) return 3;
    TX_QUEUE *q = blv_ipc_mq_find(kResendQueue);
    if (q == nullptr) return 5;
    if (record == nullptr || size < sizeof(blv_udp_resend_record)) return 3;
    auto *copy = static_cast<blv_udp_resend_record *>(std::malloc(size));
    if (copy == nullptr) return 4;
    std::memcpy(copy, record, size);
    QueuedRecord m{copy, size, {}};
    // Does not wait for room, so a sender is not held up. Once this succeeds the copy belongs to
    // the queue.
    const uint32_t rc = tx_queue_send(q, &m, TX_NO_WAIT);
    if (rc == TX_SUCCESS) return 0;
    std::free(copy);
    if (rc == TX_QUEUE_FULL) {
        blv_printf("UDP msg queue full, msg drop\n\r");
        return 1;
    }
    blv_printf("msg queue send failed: %u\n\r", unsigned(rc));
    return 5;
}

int blv_udp_resend_init(void) {
    // On a repeated call the existing table is kept and only a log line results. After
    // blv_FreeSockets it builds a new table while the resend thread carries on.
    blv_InitSockets(16);
    if (g.resend_made) return 0;
    const uint32_t rc = tx_thread_create(&g.resend_thread, "udp_socket_resend_thread", resend_thread, 0,
                                         g.resend_stack, kResendStackBytes, kResendPriority, kResendPriority, 0, 1);
    if (rc != TX_SUCCESS) {
        blv_printf("udp_socket_resend_thread create failed: 0x%02X\n\r", unsigned(rc));
        return -1;
    }
    g.resend_made = true;
    blv_thread_list_add(&g.resend_thread);
    return 0;
}

void blv_socket_counters_get(blv_socket_counters *out) {
    if (out == nullptr) return;
    out->loop_drops = g.loop_drops.load();
    out->resend_drops = g.resend_drops.load();
}

}  // extern "C"

// Drops the old table without freeing it or touching its thread and semaphores.
void blv_socket_testing_forget() {
    // The kernel that ran the threads went with the last chip.
    g.table = nullptr;
    g.errno_word = 0;
    g.loop_drops = 0;
    g.resend_drops = 0;
    g.resend_made = false;
    g.resend_queue = nullptr;
    // A blank control block lets the next kernel create the thread afresh.
    std::memset(static_cast<void *>(&g.resend_thread), 0, sizeof g.resend_thread);
}

const blv_socket_entry *blv_socket_testing_entry(uint32_t k) { return entry_of(k); }
