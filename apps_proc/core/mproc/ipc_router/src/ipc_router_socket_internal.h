// The socket layer's records: sockets with their receive queues, and the
// waiters of blocked calls.
#pragma once

#include <stdint.h>

#include "ilist.h"
#include "ipc_router.h"
#include "zvrt.h"
#include "zvrt_timer.h"
#include "zvsocket.h"

namespace zvsock {

constexpr uint32_t kTypeControl = 0x100;   // made so by an option, never by zvsocket
constexpr uint32_t kOpenRx = 1, kOpenTx = 2;
enum : int32_t { kPeerGone = -1, kNotConnected = 0, kConnected = 1 };

struct rx_entry {
    ilink<rx_entry> link;
    ipc_router_packet *pkt;      // null for an empty entry (a resume nobody waited for)
    uint32_t size;
    ipc_router_address src;
    uint32_t confirm_rx;
};

struct sock {
    ilink<sock> link;
    int32_t id;
    uint32_t type;
    ipc_router_port *port;
    bool port_closed;
    int32_t refs;                // under the list mutex; the router port holds one
    int32_t snd_timeout_ms;
    int32_t rcv_timeout_ms;
    zvrt_mutex q_mutex;
    ilist<rx_entry, &rx_entry::link> queue;
    uint32_t open;               // kOpenRx | kOpenTx
    int32_t conn;                // kPeerGone, kNotConnected, kConnected
    ipc_router_address peer;     // the connected address
    bool has_filter;             // control sockets: events of one service
    uint32_t filter_service;
};

// One blocked call or poll.
struct waiter {
    ilink<waiter> link;
    zvrt_signal wake;
    zvsock_pollfd *items;
    uint32_t count;
    bool has_filter;             // writers: wake only for a resume from this address
    ipc_router_address filter;
};

// The socket with that id, with a reference; null when unknown.
sock *get(int32_t id);
void put(sock *s);
// Signals the waiters of socket id that want one of events (hang-up and
// invalid always count); for writable, only those whose filter matches
// from. True when one was signalled.
bool wake(int32_t id, uint32_t events, const ipc_router_address *from);
int32_t map_router_result(int32_t rc);
bool queue_empty(sock *s);

// A waiter on the global list for the life of the object, with a one-shot
// timer for timeout_ms (< 0: none) that raises its signal's bit 2.
class wait_scope {
public:
    wait_scope(zvsock_pollfd *items, uint32_t count, const ipc_router_address *filter, int32_t timeout_ms);
    ~wait_scope();
    wait_scope(const wait_scope &) = delete;
    wait_scope &operator=(const wait_scope &) = delete;
    // Sleeps until woken (true) or the time-out has passed (false).
    bool wait();

private:
    waiter w_;
    zvrt_timer_obj *timer_ = nullptr;
    bool expired_ = false;
};

// Forgets every socket (tests start a fresh kernel).
void reset();

}  // namespace zvsock
