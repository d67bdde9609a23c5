// TCP control blocks and the requests of stream sockets: attach, bind and
// port choice, listen with its queues, connect, accept, send and receive
// over byte buffers, shutdown, abort and close; the round-trip estimator;
// the two timer passes of "tcp tick"; unreachable notices; the TCP socket
// options. Every entry runs with the stack lock held.
#include <string.h>

#include "ip4.h"
#include "ip6.h"
#include "net_ssl.h"
#include "tcp_internal.h"

// Runs the socket side and the timers of TCP. Control blocks hang off one list, g_list, which port
// checks, segment lookup and the timer passes walk. Socket calls such as tcp_so_send move bytes
// through the socket's buffers and then call tcp_usrreq, which changes the connection's state and
// calls tcp_output. The slow pass feeds expired slots back through tcp_usrreq, while the fast pass
// handles delayed acknowledgements and retransmission itself. Several paths end in tcp_ctl_close,
// which frees the control block and sometimes the socket, so callers must look the block up again
// afterwards.
int32_t tcp_msl = 60;

namespace tcpi {

// Multipliers for the retransmission and window probe intervals, indexed by a shift count. The
// last valid index is 12, so a larger shift has to be clamped before it is used here.
const int32_t kBackoff[13] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};

namespace {
// Head of the list of control blocks, newest first. A block is on it from tcp_new_ctl until
// tcp_ctl_close.
tcp_ctl *g_list = nullptr;
tcp_counts g_counts;
// Initial congestion window in bytes, copied into a control block when it is created. A change
// through option 4096 therefore reaches later sockets but not existing ones.
uint32_t g_init_window = 2920;

uint32_t minu(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Walks the links rather than the blocks, so removing the head needs no special case. A block that
// is not listed is left alone, and nothing is freed here.
void unlink_ctl(tcp_ctl *tp) {
    for (tcp_ctl **pp = &g_list; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == tp) {
            *pp = tp->next;
            return;
        }
}

// Looks at blocks in any state, so a listener or a closing connection still holds its port. The
// two address families have separate port spaces.
bool port_used(uint16_t port, uint16_t family) {
    for (const tcp_ctl *t = g_list; t != nullptr; t = t->next)
        if (t->lport == port && t->family == family) return true;
    return false;
}

struct PortCtx {
    uint16_t family;
};
// Callback for net_random_unique, with a PortCtx as ctx. Port 0 counts as taken because lport 0
// means "not bound".
int port_in_use(uint32_t port, void *ctx) {
    return port == 0 || port_used(uint16_t(port), static_cast<PortCtx *>(ctx)->family);
}

// Tries a random free port of the configured range first and falls back to a scan from the low
// end, so a nearly full range still yields its last port. Returns 0 when none is free.
uint16_t ephemeral_port(uint16_t family) {
    uint16_t low, high;
    port_range_get(family, 1, &low, &high);
    PortCtx ctx{family};
    uint32_t p = 0;
    if (net_random_unique(low, high, port_in_use, &ctx, &p) == 0) return uint16_t(p);
    // The counter is 32 bits wide so that the loop can end when high is 65535; a 16-bit one would
    // wrap to 0 and go on.
    for (p = low; p <= high; ++p)
        if (!port_in_use(p, &ctx)) return uint16_t(p);
    return 0;
}

// The test for 0 keeps an interface that has no address yet from matching the wildcard.
bool our_address4(uint32_t a) {
    for (netif *i = if_list(); i != nullptr; i = i->next)
        if (i->n_ipaddr == a && a != 0) return true;
    return false;
}

bool zero6(const uint8_t *a) {
    for (int i = 0; i < 16; ++i)
        if (a[i] != 0) return false;
    return true;
}

// Fixes the local address and port of a socket that has no port yet; a second bind is refused. The
// address may be the wildcard or must belong to this host. Addresses stay in the byte order of the
// sockaddr, while ports are kept in host order.
int do_bind(tcp_ctl *tp, const void *addr, uint32_t len) {
    socket *so = tp->so;
    if (tp->lport != 0) return SOE_INVAL;
    uint16_t port = 0;
    if (so->family == SO_AF_INET) {
        if (addr == nullptr || len < sizeof(so_sockaddr_in)) return SOE_INVAL;
        const auto *a = static_cast<const so_sockaddr_in *>(addr);
        if (a->family != SO_AF_INET) return SOE_INVAL;
        if (a->addr != 0 && !our_address4(a->addr)) return SOE_ADDRNOTAVAIL;
        // Swaps the port into host order: the bytes 1F 90 read as 0x901F on a little-endian
        // machine and become 0x1F90, port 8080.
        port = __builtin_bswap16(a->port);
        tp->lhost = a->addr;
    } else {
        if (addr == nullptr || len < sizeof(so_sockaddr_in6)) return SOE_INVAL;
        const auto *a = static_cast<const so_sockaddr_in6 *>(addr);
        if (a->family != SO_AF_INET6) return SOE_INVAL;
        if (!zero6(a->addr) && ip6_addr_find(a->addr, nullptr) == nullptr) return SOE_ADDRNOTAVAIL;
        port = __builtin_bswap16(a->port);
        memcpy(tp->lhost6, a->addr, 16);
    }
    if (port == 0) {
        port = ephemeral_port(so->family);
        if (port == 0) return SOE_ADDRINUSE;
    } else if (port_used(port, so->family) && (so->options & SO_OPT_REUSEADDR) == 0) {
        // The address was stored before the port was checked, so it is taken back here; otherwise
        // the failed bind would leave the socket tied to that address.
        tp->lhost = 0;
        memset(tp->lhost6, 0, 16);
        return SOE_ADDRINUSE;
    }
    tp->lport = port;
    return 0;
}

// Tells whether another block already has the same local and remote address and port. Two such
// blocks would score the same in lookup4 or lookup6, and segments would reach just one of them.
bool tuple_used(const tcp_ctl *me) {
    for (const tcp_ctl *t = g_list; t != nullptr; t = t->next) {
        if (t == me || t->family != me->family || t->lport != me->lport || t->fport != me->fport) continue;
        if (me->family == SO_AF_INET ? (t->fhost == me->fhost && t->lhost == me->lhost)
                                     : (memcmp(t->fhost6, me->fhost6, 16) == 0 && memcmp(t->lhost6, me->lhost6, 16) == 0))
            return true;
    }
    return false;
}

// Fills in the four-part address of a connection: the peer from the caller, a source address if
// bind chose none, and a port if none is set. It sends nothing and leaves the state alone;
// start_connect does the rest.
int do_connect(tcp_ctl *tp, const void *addr, uint32_t len) {
    socket *so = tp->so;
    if (so->family == SO_AF_INET) {
        if (addr == nullptr || len < sizeof(so_sockaddr_in)) return SOE_INVAL;
        const auto *a = static_cast<const so_sockaddr_in *>(addr);
        if (a->family != SO_AF_INET) return SOE_AFNOSUPPORT;
        // Refuses port 0, the wildcard and the limited broadcast address, since none of them names
        // a single peer.
        if (a->port == 0 || a->addr == 0 || a->addr == 0xFFFFFFFFu) return SOE_INVAL;
        tp->fhost = a->addr;
        tp->fport = __builtin_bswap16(a->port);
        if (tp->lhost == 0) {
            uint32_t nh = 0;
            netif *ifp = ip_route_for(a->addr, &nh);
            // Prefers the address of the interface the route leaves by, and asks ip_source_for
            // when there is no route or that interface has no address.
            tp->lhost = ifp != nullptr && ifp->n_ipaddr != 0 ? ifp->n_ipaddr : ip_source_for(a->addr);
            if (tp->lhost == 0) {
                // Clears the peer again, because a nonzero fport makes the lookups treat the block
                // as connected.
                tp->fhost = 0;
                tp->fport = 0;
                return SOE_NETUNREACH;
            }
        }
    } else {
        if (addr == nullptr || len < sizeof(so_sockaddr_in6)) return SOE_INVAL;
        const auto *a = static_cast<const so_sockaddr_in6 *>(addr);
        if (a->family != SO_AF_INET6) return SOE_AFNOSUPPORT;
        // A first byte of 0xFF marks an IPv6 multicast address, which TCP cannot connect to.
        if (a->port == 0 || zero6(a->addr) || a->addr[0] == 0xFF) return SOE_INVAL;
        memcpy(tp->fhost6, a->addr, 16);
        tp->fport = __builtin_bswap16(a->port);
        // Matches fe80::/10 by the first ten bits: FE 80 and FE BF pass, while FE C0 does not
        // because its top two bits are 11.
        if (a->addr[0] == 0xFE && (a->addr[1] & 0xC0) == 0x80) {
            // link-local: the interface of the scope, else (as the IPv6 send
            // does) the first Ethernet one that has a source
            netif *scoped = so->scope != 0 ? if_by_index(int(so->scope)) : nullptr;
            // With a scope the loop looks at that interface alone. Without one it walks the list
            // and stops as soon as tp->ifp has been set.
            for (netif *i = scoped != nullptr ? scoped : if_list(); i != nullptr && tp->ifp == nullptr;
                 i = scoped != nullptr ? nullptr : i->next) {
                uint8_t src[16];
                if ((i->n_flags & NF_IPV6) != 0 && i->ip6.oper_status == 1 &&
                    (scoped != nullptr || i->mib.ifType == NETIF_TYPE_ETHER) &&
                    ip6_select_source(a->addr, i, src) == 0 &&
                    src[0] == 0xFE && (src[1] & 0xC0) == 0x80) {
                    tp->ifp = i;
                    // An address chosen by bind is kept; the interface's source is used just for
                    // an unbound socket.
                    if (zero6(tp->lhost6)) memcpy(tp->lhost6, src, 16);
                }
            }
        }
        // Reached with lhost6 still zero for peers that are not link-local, or when no interface
        // matched above. The source is written straight into the control block.
        if (zero6(tp->lhost6) && ip6_select_source(a->addr, tp->ifp, tp->lhost6) != 0) {
            memset(tp->fhost6, 0, 16);
            tp->fport = 0;
            return SOE_NETUNREACH;
        }
    }
    if (tp->lport == 0) {
        tp->lport = ephemeral_port(so->family);
        if (tp->lport == 0) return SOE_ADDRINUSE;
    }
    // Checked last, since the comparison needs the final local address and port.
    if (tuple_used(tp)) return SOE_ADDRINUSE;
    return 0;
}

// Writes the peer's or the local address in sockaddr form. A null or too short buffer is left
// untouched without an error, so callers should pass room for the larger IPv6 form. Building the
// result locally and copying it puts no alignment demand on the caller's pointer.
void fill_addr(const tcp_ctl *tp, bool peer, void *addr, uint32_t len) {
    if (addr == nullptr) return;
    if (tp->family == SO_AF_INET) {
        if (len < sizeof(so_sockaddr_in)) return;
        so_sockaddr_in a{};
        a.family = SO_AF_INET;
        a.port = __builtin_bswap16(peer ? tp->fport : tp->lport);
        a.addr = peer ? tp->fhost : tp->lhost;
        memcpy(addr, &a, sizeof a);
    } else {
        if (len < sizeof(so_sockaddr_in6)) return;
        so_sockaddr_in6 a{};
        a.family = SO_AF_INET6;
        a.port = __builtin_bswap16(peer ? tp->fport : tp->lport);
        memcpy(a.addr, peer ? tp->fhost6 : tp->lhost6, 16);
        memcpy(addr, &a, sizeof a);
    }
}

// Moves a block whose addresses are set into SYN_SENT; the caller then sends the SYN through
// tcp_output.
void start_connect(tcp_ctl *tp) {
    socket *so = tp->so;
    // so_mark_connecting
    so->state &= uint16_t(~(SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING));
    so->state |= SS_ISCONNECTING;
    tp->has_template = 1;
    tp->state = SYN_SENT;
    // Bounds the handshake: if this slot runs out before the connection is established,
    // tcp_slot_expired drops it with SOE_TIMEDOUT.
    tp->timer[TCPT_KEEP] = kKeepInit;
    tp->iss = ssl_tz_prng_get_u32();
    // With all the send marks equal to the random start value, nothing counts as sent or
    // unacknowledged yet.
    tp->snd_una = tp->snd_nxt = tp->snd_up = tp->snd_max = tp->iss;
    ++tcp_mib_get()->tcpActiveOpens;
    // The tick task may be asleep because no connection existed, and the new timers need it
    // running.
    wake_tick();
}

// Queue helpers of a listener.
void so_queue_insert(tcp_ctl *head, socket *so, uint8_t which) {
    tcp_ctl *tp = ctl_of(so);
    tp->listener = head->so;
    tp->on_queue = which;
    socket **q = which == 1 ? &head->q0 : &head->q;
    tp->q_next = nullptr;
    while (*q != nullptr) q = &ctl_of(*q)->q_next;   // oldest first
    *q = so;
    if (which == 1)
        ++head->q0len;
    else
        ++head->qlen;
}

// Takes the socket off whichever queue on_queue names and clears its link to the listener, so that
// a later leave_listener does nothing. Returns false when the socket is on no queue or is not
// found on this listener's.
bool so_queue_remove(tcp_ctl *head, socket *so) {
    tcp_ctl *tp = ctl_of(so);
    if (tp == nullptr || tp->on_queue == 0) return false;
    socket **q = tp->on_queue == 1 ? &head->q0 : &head->q;
    for (; *q != nullptr; q = &ctl_of(*q)->q_next)
        if (*q == so) {
            *q = tp->q_next;
            if (tp->on_queue == 1)
                --head->q0len;
            else
                --head->qlen;
            tp->on_queue = 0;
            tp->q_next = nullptr;
            tp->listener = nullptr;
            return true;
        }
    return false;
}

// Called while a block is being closed, so that the listener is not left with a queue entry for a
// freed socket.
void leave_listener(tcp_ctl *tp) {
    if (tp->on_queue == 0 || tp->listener == nullptr) return;
    tcp_ctl *head = ctl_of(tp->listener);
    if (head != nullptr) so_queue_remove(head, tp->so);
}

// Fills the caller's buffer from a stream buffer and drops what was read.
uint32_t take_bytes(so_buffer *sb, uint8_t *dst, uint32_t len, bool peek) {
    const uint32_t n = sbs_read(sb, 0, dst, len);
    if (!peek) sbs_drop(sb, n);
    return n;
}

// Either the flag of this one call or the socket's own non-blocking state forbids sleeping.
bool sock_may_wait(const socket *so, uint32_t flags) {
    return (flags & SO_MSG_DONTWAIT) == 0 && (so->state & SS_NBIO) == 0;
}

// Waits until woken or the buffer's time-out; false at the time-out or
// when the socket went.
bool wait_on(socket *so, so_buffer *sb, uint32_t deadline) {
    // The lock's owner may change while this sleeps, so the socket is tested again afterwards;
    // so_valid returns 0 for a socket that is still good.
    if (!sb_wait_until(so, sb, deadline)) return false;
    return so_valid(so) == 0 || (so->state & SS_NOFDREF) != 0;
}

// The socket's error field also keeps the last call's result; what the
// connection itself reports (time-out, abort, refusal, reset) is these.
bool connection_error(const socket *so) {
    return so->error == SOE_TIMEDOUT || so->error == SOE_CONNABORTED || so->error == SOE_CONNREFUSED ||
           so->error == SOE_CONNRESET;
}

// Reads and clears in one step, so a connection error is reported to one call and not repeated by
// the next.
int take_error(socket *so) {
    const int e = so->error;
    so->error = 0;
    return so_error_map(e);
}

}  // namespace

tcp_ctl *ctl_list() { return g_list; }
tcp_counts &counts() { return g_counts; }

// Does nothing when the tick event does not exist.
void wake_tick() {
    if (osport_event *ev = ip_event_tcptick(); ev != nullptr) osport_task_wake(ev);
}

// Default idle time allowed once probing has begun, in slow ticks: eight keep-alive intervals.
int32_t max_idle() { return 8 * kKeepIntvl; }

// Idle allowance from the user's keep-alive settings in slow ticks, or 0 when neither is set; a
// single missing value takes its default. For example, a count of 4 and an interval option of 10
// (stored as 20 ticks) give 80 ticks, or 40 seconds.
int32_t user_idle_limit(const tcp_ctl *tp) {
    if (tp->keep_cnt != 0 && tp->keep_intvl != 0) return int32_t(tp->keep_cnt) * tp->keep_intvl;
    if (tp->keep_cnt != 0) return int32_t(tp->keep_cnt) * kKeepIntvl;
    if (tp->keep_intvl != 0) return int32_t(tp->keep_intvl) * 8;
    return 0;
}

// ---- stream buffers ---------------------------------------------------------------------------
// Each record holds one packet buffer whose data runs from its data
// pointer for len bytes; new bytes fill the last buffer's room first.
uint32_t sbs_space(const so_buffer *sb) { return sb->hiwat > sb->cc ? uint32_t(sb->hiwat - sb->cc) : 0; }

namespace {
// Free buffers of the largest pool: what incoming full-size packets need.
uint32_t large_free() {
    uint32_t best_size = 0, free = 0;
    pk_pool_info info;
    // Pools are numbered from 0, and the first failing index ends the scan.
    for (uint32_t i = 0; pk_pool_info_get(i, &info) == 0; ++i)
        if (info.size > best_size) {
            best_size = info.size;
            free = info.free + info.reserved;
        }
    return free;
}
}  // namespace

// Copies bytes to the end of the buffer and returns how many fitted, which can be fewer than len
// when packet buffers or memory run short. It does not look at hiwat, so the caller limits len by
// sbs_space first. With 100 bytes of room in the last buffer and 250 to add, 100 go there and the
// other 150 into new buffers.
uint32_t sbs_append(so_buffer *sb, const uint8_t *data, uint32_t len, uint32_t reserve) {
    uint32_t done = 0;
    while (done < len) {
        sb_record *t = sb->tail;
        if (t != nullptr && t->data != nullptr) {
            netbuf *b = t->data;
            // Counts the room behind the data. Space at the front that sbs_drop has given up is
            // not used again.
            const uint32_t room = uint32_t(b->buf_start + b->buf_size - (b->data + b->len));
            const uint32_t n = minu(room, len - done);
            if (n > 0) {
                memcpy(b->data + b->len, data + done, n);
                b->len += n;
                b->total_len = b->len;
                t->len += n;
                sb->cc += n;
                done += n;
                continue;
            }
        }
        // a new buffer; keep some for the rest of the stack
        if (pk_free_count() < 6 || large_free() < reserve) break;
        const uint32_t want = minu(len - done, pk_largest_free_size());
        netbuf *b = pk_alloc(want, 1);
        if (b == nullptr) break;
        // Moves the data pointer to the very start, so that the whole buffer counts as room on the
        // next turn of the loop, which does the copying.
        b->data = b->buf_start;
        b->len = b->total_len = 0;
        auto *r = static_cast<sb_record *>(net_zalloc(sizeof(sb_record)));
        if (r == nullptr) {
            // The packet buffer has no owner yet, so it has to be given back here.
            pk_free(b);
            break;
        }
        r->data = b;
        if (sb->tail != nullptr)
            sb->tail->next = r;
        else
            sb->head = r;
        sb->tail = r;
    }
    return done;
}

// Copies up to len bytes starting off bytes into the queue and leaves the queue as it was, so the
// same bytes can be read again. With records of 100 and 50 bytes, an offset of 120 and a length of
// 40, it skips the first record and returns the last 30 bytes of the second.
uint32_t sbs_read(const so_buffer *sb, uint32_t off, uint8_t *dst, uint32_t len) {
    uint32_t done = 0;
    for (const sb_record *r = sb->head; r != nullptr && done < len; r = r->next) {
        if (off >= r->len) {
            off -= r->len;
            continue;
        }
        const uint32_t n = minu(r->len - off, len - done);
        memcpy(dst + done, r->data->data + off, n);
        done += n;
        off = 0;
    }
    return done;
}

// Removes n bytes from the front and frees the records it empties. With records of 100 and 50
// bytes, dropping 120 frees the first, moves the second's data pointer on by 20 and leaves cc at
// 30.
void sbs_drop(so_buffer *sb, uint32_t n) {
    while (n > 0 && sb->head != nullptr) {
        sb_record *r = sb->head;
        const uint32_t k = minu(n, r->len);
        r->data->data += k;
        r->data->len -= k;
        r->data->total_len = r->data->len;
        r->len -= k;
        sb->cc -= k;
        n -= k;
        if (r->len == 0 && (r->next != nullptr || k > 0)) {
            sb->head = r->next;
            // The tail has to be cleared along with the head, or sbs_append would write into the
            // freed record.
            if (sb->head == nullptr) sb->tail = nullptr;
            pk_free(r->data);
            net_free(r);
        }
    }
}

// Frees the whole queue and resets the count. Sleeping readers or writers are not woken; that is
// left to the caller.
void sbs_flush(so_buffer *sb) {
    while (sb->head != nullptr) {
        sb_record *r = sb->head;
        sb->head = r->next;
        if (r->data != nullptr) pk_free(r->data);
        net_free(r);
    }
    sb->tail = nullptr;
    sb->cc = 0;
}

uint32_t rcv_space(const socket *so) {
    if (so == nullptr) return 0;
    // bytes a TLS connection holds undecoded count as queued
    if (so->ssl_con != nullptr) return ssl_sock_recv_space(const_cast<socket *>(so));
    return sbs_space(&so->rcv);
}

// ---- control blocks ----------------------------------------------------------------------------
tcp_ctl *tcp_new_ctl(socket *so) {
    // Zeroed memory matters: lport 0 means unbound, maxseg 0 means not settled yet, and a timer at
    // 0 is off.
    auto *tp = static_cast<tcp_ctl *>(net_zalloc(sizeof(tcp_ctl)));
    if (tp == nullptr) return nullptr;
    // An empty reassembly queue is a ring whose head points at itself, which is what tcp_ctl_close
    // tests for.
    tp->reass.next = tp->reass.prev = &tp->reass;
    tp->rxt_timer = 0;
    tp->rxtcur = kRexmtBase;
    tp->cwnd = g_init_window;
    tp->ssthresh = 65535;
    tp->delack_ticks = kDelackTicks;
    tp->so = so;
    tp->family = so->family;
    tp->pcb_mss = 1460;
    tp->state = CLOSED;
    tp->next = g_list;
    g_list = tp;
    so->pcb = tp;
    return tp;
}

// Frees a control block with whatever hangs off it, and sends nothing for the block itself. The
// socket survives if a descriptor still refers to it; with SS_NOFDREF set it is freed as well.
// After this call tp must not be used, and so may not be used unless the caller knows it has a
// descriptor.
void tcp_ctl_close(tcp_ctl *tp) {
    while (tp->reass.next != &tp->reass) {
        auto *s = reinterpret_cast<tcp_reass_seg *>(tp->reass.next);
        tcp_seg_remque(&s->link);
        net_free(s->data);
        net_free(s);
    }
    socket *so = tp->so;
    if (tp->state >= ESTABLISHED && tp->state <= CLOSE_WAIT && tcp_mib_get()->tcpCurrEstab > 0)
        --tcp_mib_get()->tcpCurrEstab;
    // a listener's waiting connections go with it
    while (tp->q0 != nullptr) so_abort(tp->q0);
    while (tp->q != nullptr) so_abort(tp->q);
    leave_listener(tp);
    unlink_ctl(tp);
    tp->state = CLOSED;
    if (so != nullptr) {
        // The pcb is cleared before the wake-ups, so that a woken task finds the connection gone.
        so->pcb = nullptr;
        so_mark_disconnected(so);
        sb_wakeup(so, &so->rcv);
        sb_wakeup(so, &so->snd);
        if (so->state & SS_NOFDREF) {
            sbs_flush(&so->snd);
            sbs_flush(&so->rcv);
            so_free(so);
        }
    }
    net_free(tp);
}

// Ends a connection at once with an error for its user. The block is freed on return, and the
// socket too when it has no descriptor.
void tcp_ctl_drop(tcp_ctl *tp, int err) {
    socket *so = tp->so;
    if (tp->state >= SYN_RECEIVED) {
        // With the state already CLOSED, tcp_output answers the peer with a reset instead of more
        // data, so the order of these two lines matters.
        tp->state = CLOSED;
        tcp_output(tp);
        ++tcp_mib_get()->tcpEstabResets;
    } else if (tp->state == SYN_SENT) {
        ++tcp_mib_get()->tcpAttemptFails;
    }
    ++g_counts.drops;
    // Stored before the close, because closing wakes the sleeping callers that read this field.
    if (so != nullptr) so->error = err;
    tcp_ctl_close(tp);
}

// Takes the step that the user's end of sending calls for. In CLOSED, LISTEN and SYN_SENT there is
// no peer to tell, so the block is freed and the caller must not touch it again. In the other
// states the block stays and the caller sends the FIN with tcp_output.
void tcp_user_closed(tcp_ctl *tp) {
    switch (tp->state) {
    case CLOSED:
    case LISTEN:
    case SYN_SENT:
        tp->state = CLOSED;
        tcp_ctl_close(tp);
        return;
    case SYN_RECEIVED:
    case ESTABLISHED:
        tp->state = FIN_WAIT_1;
        break;
    case CLOSE_WAIT:
        tp->state = LAST_ACK;
        break;
    default:
        break;
    }
    if (tp->state >= FIN_WAIT_2) so_mark_disconnected(tp->so);
}

namespace {
// Disconnect: a closing handshake, or a reset with a zero linger.
bool tcp_ctl_disconnect(tcp_ctl *tp) {
    socket *so = tp->so;
    if (tp->state < ESTABLISHED) {
        tcp_ctl_close(tp);
        return false;
    }
    if ((so->options & SO_OPT_LINGER) && tp->linger == 0) {
        // A linger time of 0 asks for a reset, so unsent data is discarded.
        tcp_ctl_drop(tp, 0);
        return false;
    }
    // The linger time is in seconds, while slots count half-second slow ticks; 5 seconds become
    // 10.
    if (so->options & SO_OPT_LINGER) tp->timer[TCPT_LINGER] = int32_t(tp->linger) * 2;
    // so_mark_disconnecting, with so_flush_receive's part for a stream.
    so->state &= uint16_t(~SS_ISCONNECTING);
    so->state |= SS_ISDISCONNECTING | SS_CANTRCVMORE;
    // Nobody will read after a disconnect, so received bytes are released right away.
    sbs_flush(&so->rcv);
    const int32_t before = tp->state;
    tcp_user_closed(tp);
    if (before == CLOSED || tp->state == CLOSED) return false;
    tcp_output(tp);
    return true;
}
}  // namespace

// Segment size to use when none is settled: the user's value, else one derived from the interface,
// else a default for the family.
uint16_t tcp_seg_size(tcp_ctl *tp) {
    if (tp->flags & TF_USER_MSS) return tp->maxseg;
    if (tp->ifp != nullptr) {
        // The interface's mtu includes the link header, but the IPv6 one does not, so lnh is added
        // here and taken off again below. An mtu of 1514 with a 14-byte header gives 1460 for
        // IPv4; an IPv6 mtu of 1500 gives 1440.
        const int32_t mtu = tp->family == SO_AF_INET6 && tp->ifp->ip6.mtu != 0 ? int32_t(tp->ifp->ip6.mtu) + tp->ifp->lnh
                                                                                : tp->ifp->mtu;
        const int32_t v = mtu - tp->ifp->lnh - (tp->family == SO_AF_INET6 ? 60 : 40);
        if (v > 0) return uint16_t(v);
    }
    if (tp->family == SO_AF_INET6) return 1440;
    return uint16_t(tp->pcb_mss);
}

// Folds one round-trip sample, in stack ticks, into the estimate and derives the retransmission
// time. srtt holds eight times the average. A first sample of 10 gives srtt 80, rttvar 20 and a
// time-out of 30. A second of 20 gives an error of 80, rttvar 35, srtt 90 and 12 + 9 = 21, before
// the limits are applied.
void tcp_rtt_update(tcp_ctl *tp, uint32_t rtt) {
    // A sample of 0 counts as 1, because srtt 0 means there is no estimate.
    const uint64_t m = rtt != 0 ? rtt : 1;
    uint64_t rto;
    if (tp->srtt == 0) {
        tp->srtt = 8 * m;
        tp->rttvar = 2 * m;
        rto = 3 * m;
        tp->flags |= TF_RTT_SAMPLED;
    } else {
        const uint64_t err = tp->srtt > 8 * m ? tp->srtt - 8 * m : 8 * m - tp->srtt;
        tp->rttvar = (3 * tp->rttvar + err + 3) >> 2;
        tp->srtt = ((7 * tp->srtt + 7) >> 3) + m;
        const uint64_t v = (tp->rttvar + 3) >> 2;
        rto = ((tp->srtt + 7) >> 3) + (v > 1 ? v : 1);
    }
    if (rto < kRexmtMin) rto = kRexmtMin;
    if (rto > kRexmtMax) rto = kRexmtMax;
    tp->rxtcur = rto;
    // the timer runs only while something is unacknowledged
    tp->rxt_timer = tp->snd_max != tp->snd_una ? rto : 0;
    tp->rtt_start = 0;
    // A fresh sample shows the path works again, so the backoff starts over.
    tp->rxtshift = 0;
}

// Picks the best match for a segment: 2 points for a matching peer and 1 for a matching local
// address, while a set field that differs rules the block out. An established connection scores 3,
// a listener bound to an address 1 and a wildcard listener 0. On a tie the block nearer the head,
// the newer one, wins. Ports are in host order.
tcp_ctl *lookup4(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
    tcp_ctl *best = nullptr;
    int best_score = -1;
    for (tcp_ctl *t = g_list; t != nullptr; t = t->next) {
        if (t->family != SO_AF_INET || t->lport != dport) continue;
        int score = 0;
        if (t->fport != 0) {
            if (t->fport != sport || t->fhost != src) continue;
            score += 2;
        }
        if (t->lhost != 0) {
            if (t->lhost != dst) continue;
            score += 1;
        }
        if (score > best_score) {
            best = t;
            best_score = score;
        }
    }
    return best;
}

tcp_ctl *lookup6(const uint8_t *src, uint16_t sport, const uint8_t *dst, uint16_t dport) {
    tcp_ctl *best = nullptr;
    int best_score = -1;
    for (tcp_ctl *t = g_list; t != nullptr; t = t->next) {
        if (t->family != SO_AF_INET6 || t->lport != dport) continue;
        int score = 0;
        if (t->fport != 0) {
            if (t->fport != sport || memcmp(t->fhost6, src, 16) != 0) continue;
            score += 2;
        }
        if (!zero6(t->lhost6)) {
            if (memcmp(t->lhost6, dst, 16) != 0) continue;
            score += 1;
        }
        if (score > best_score) {
            best = t;
            best_score = score;
        }
    }
    return best;
}

// Makes the socket for a new incoming connection, puts it on the listener's half-open queue and
// copies the listener's settings to it. Returns null when the queues are full or no socket can be
// made.
socket *so_clone_pending(socket *head) {
    tcp_ctl *hp = ctl_of(head);
    if (hp == nullptr) return nullptr;
    // The queues may run past the backlog by half. With a backlog of 5 the bound is 15 / 2 = 7, so
    // the check first trips when 8 connections are waiting.
    if (uint32_t(hp->q0len) + hp->qlen > uint32_t(hp->backlog) * 3 / 2) {
        // full: the oldest half-open connection gives way (it gets a reset),
        // so that SYNs nobody completes cannot lock the listener up; only
        // completed connections waiting for accept keep the new one out
        if (hp->q0 == nullptr) return nullptr;
        so_abort(hp->q0);
        ++g_counts.syn_evicted;
    }
    socket *so = so_make(head->family, SOCK_STREAM_T, 0);
    if (so == nullptr) return nullptr;
    so->options = head->options & ~SO_OPT_ACCEPTCONN;
    // No descriptor exists until t_accept, so if the connection dies first, tcp_ctl_close frees
    // the socket as well.
    so->state |= SS_NOFDREF;
    so->snd.timeo = head->snd.timeo;
    so->rcv.timeo = head->rcv.timeo;
    sb_set_limit(&so->snd, uint32_t(head->snd.hiwat));
    sb_set_limit(&so->rcv, uint32_t(head->rcv.hiwat));
    tcp_ctl *tp = ctl_of(so);
    tp->linger = hp->linger;
    tp->flags |= hp->flags & (TF_NODELAY | TF_USER_MSS);
    tp->maxseg = hp->flags & TF_USER_MSS ? hp->maxseg : 0;
    tp->delack_ticks = hp->delack_ticks;
    tp->max_rxtshift = hp->max_rxtshift;
    tp->t_ot = hp->t_ot;
    tp->t_irt = hp->t_irt;
    tp->keep_idle = hp->keep_idle;
    tp->keep_intvl = hp->keep_intvl;
    tp->keep_cnt = hp->keep_cnt;
    so_queue_insert(hp, so, 1);
    return so;
}

// Marks a completed handshake. A connection that came through a listener moves from the half-open
// to the accept queue, and the listener's sleeper in t_accept is woken.
void soisconnected(socket *so) {
    tcp_ctl *tp = ctl_of(so);
    if (tp != nullptr && tp->on_queue == 1 && tp->listener != nullptr) {
        socket *head = tp->listener;
        tcp_ctl *hp = ctl_of(head);
        // A block that claims to be queued but cannot be found means the lists are corrupt, and
        // going on would damage them further.
        if (hp == nullptr || !so_queue_remove(hp, so)) net_panic("soisconnected");
        so_queue_insert(hp, so, 2);
        so_wakeup(head);
    }
    so->state &= uint16_t(~(SS_ISCONNECTING | SS_ISDISCONNECTING));
    so->state |= SS_ISCONNECTED;
    so->error = 0;
    so_wakeup(so);
    ++tcp_mib_get()->tcpCurrEstab;
}

// Drops the connection with SOE_CONNABORTED. A queued socket, which has no descriptor, is itself
// freed by this.
void so_abort(socket *so) { tcp_usrreq(so, PRU_ABORT, nullptr, nullptr, 0); }

// ---- timers ------------------------------------------------------------------------------------
void canceltimers(tcp_ctl *tp) {
    for (int32_t &t : tp->timer) t = 0;
    tp->rxt_timer = 0;
}

// Handles a slot that tcp_slowtimo has counted down to 0. The slot stays off unless it is set
// again here or by tcp_output, and tp may be freed on return.
void tcp_slot_expired(tcp_ctl *tp, int slot) {
    const int32_t u = user_idle_limit(tp);
    switch (slot) {
    case TCPT_PROBE:
        // Unless the count is reset in between, six probes go out and the seventh expiry drops the
        // connection.
        if (tp->probe_count >= 6) {
            MSG_LOG(MSG_LVL_HIGH, "TCP:Reached max Limit of Zero Window Probes Dropping Connection\n");
            tcp_ctl_drop(tp, SOE_TIMEDOUT);
            return;
        }
        tp->timer[TCPT_PROBE] = kBackoff[tp->probe_shift] * 2;
        ++tp->probe_count;
        if (tp->rxtshift < kMaxRxtShift) ++tp->rxtshift;
        MSG_LOG(MSG_LVL_LOW, "TCP:Sending out TCP Persist Message\n");
        ++g_counts.probes;
        // force is set for this one call, so that tcp_output sends although the peer's window is
        // closed.
        tp->force = 1;
        tcp_output(tp);
        tp->force = 0;
        return;
    case TCPT_KEEP: {
        // Before the connection is established this slot is the handshake's time limit, not a
        // keep-alive.
        if (tp->state < ESTABLISHED) {
            tcp_ctl_drop(tp, SOE_TIMEDOUT);
            return;
        }
        if ((tp->so->options & SO_OPT_KEEPALIVE) == 0 || tp->state > CLOSE_WAIT) {
            // Without the keep-alive option nothing is sent, but the slot keeps running, so
            // turning the option on later takes effect at the next expiry.
            tp->timer[TCPT_KEEP] = tp->keep_idle != 0 ? tp->keep_idle : kKeepIdle;
            return;
        }
        int32_t limit;
        // With keep_idle at 120 ticks, an interval of 20 and a count of 3, the limit is 120 + 60 =
        // 180 idle ticks.
        if (tp->keep_idle != 0)
            limit = tp->keep_idle + (u != 0 ? u : max_idle());
        else
            limit = kKeepIdle + max_idle();
        if (tp->idle < limit) {
            ++g_counts.keep_probes;
            // The sequence number is one below the oldest unacknowledged, which the peer has
            // already received, so it must answer with an acknowledgement although no new data is
            // sent.
            tcp_respond(tp, nullptr, tp->lport, tp->fport, tp->rcv_nxt, tp->snd_una - 1, kAck, true);
            tp->timer[TCPT_KEEP] = tp->keep_intvl != 0 ? tp->keep_intvl : kKeepIntvl;
            return;
        }
        MSG_LOG(MSG_LVL_HIGH, "TCP: Max Keep Alive Timer Expired Dropping Connection \n");
        tcp_ctl_drop(tp, SOE_TIMEDOUT);
        return;
    }
    case TCPT_2MSL:
        // In TIME_WAIT the wait is simply over. In other states the connection goes only after
        // being idle too long; until then the slot is set again and the test repeated.
        if (tp->state == TIME_WAIT || tp->idle > (u != 0 ? u : max_idle())) {
            MSG_LOG(MSG_LVL_LOW, "TCP: 2MSL Timer Fired Dropping Connection\n");
            tcp_ctl_close(tp);
            return;
        }
        tp->timer[TCPT_2MSL] = tp->keep_intvl != 0 ? tp->keep_intvl : kKeepIntvl;
        return;
    case TCPT_LINGER:
        MSG_LOG(MSG_LVL_HIGH, "TCP: TCPT_LINGER Timer Expired Dropping Connection\n");
        tcp_ctl_drop(tp, SOE_TIMEDOUT);
        return;
    default:
        return;
    }
}

}  // namespace tcpi

using namespace tcpi;

namespace {
// Compares addresses and does not read through tp, so it may be asked about a block that has
// already been freed.
bool still_listed(const tcp_ctl *tp) {
    for (const tcp_ctl *t = ctl_list(); t != nullptr; t = t->next)
        if (t == tp) return true;
    return false;
}

// One fast tick for one connection: the delayed acknowledgement, the user's overall time limit,
// then retransmission. tp can be freed by the output or drop calls inside, so the caller must not
// use it afterwards without checking.
void fast_one(tcp_ctl *tp, bool *stop) {
    if (tp->flags & TF_DELACK) {
        // A delay of 0 or 1 ticks makes the first pass send the acknowledgement.
        if (--tp->delack_count <= 0) {
            tp->delack_count = tp->delack_ticks;
            tp->flags = uint16_t((tp->flags & ~TF_DELACK) | TF_ACKNOW);
            ++counts().delacks;
            tcp_output(tp);
            if (!still_listed(tp)) return;
        }
    }
    if (tp->state >= ESTABLISHED && tp->t_ot != 0 && tp->ot_expiry != 0 && tp->snd_max != tp->snd_una &&
        int32_t(uint32_t(tp->ot_expiry) - stack_ticks()) <= 0) {
        MSG_LOG(MSG_LVL_HIGH, "time expired dropping the connection  current time =%lu  expire time=%lu \n",
                (unsigned long)stack_ticks(), (unsigned long)tp->ot_expiry);
        MSG_LOG(MSG_LVL_HIGH, "Dropping Connection\n");
        tcp_ctl_drop(tp, SOE_TIMEDOUT);
        return;
    }
    if (tp->rxt_timer == 0) return;
    // Stops at 0 rather than wrapping, since 0 is also the value of a timer that is off.
    tp->rxt_timer = tp->rxt_timer > kFastStep ? tp->rxt_timer - kFastStep : 0;
    if (tp->rxt_timer != 0) return;
    if (tp->snd_max == tp->snd_una) {
        tp->rxtcur = kRexmtBase;
        *stop = true;
        return;
    }
    // The user's limit applies once the connection is established; a handshake keeps the built-in
    // one. With a limit of 3, three retransmissions go out and the fourth expiry in a row drops
    // the connection.
    const int32_t limit = tp->max_rxtshift != 0 && tp->state >= ESTABLISHED ? tp->max_rxtshift : kMaxRxtShift;
    if (++tp->rxtshift > limit) {
        tp->rxtshift = limit;
        if (limit != kMaxRxtShift || tp->max_rxtshift != 0)
            MSG_LOG(MSG_LVL_HIGH, "maxrxt value=%d reached", int(limit));
        else
            MSG_LOG(MSG_LVL_HIGH, "Reached Max Retransmit Limit Dropping Connection\n");
        MSG_LOG(MSG_LVL_HIGH, "Dropping Connection\n");
        tcp_ctl_drop(tp, SOE_TIMEDOUT);
        return;
    }
    uint64_t base;
    // Uses the current estimate if there is one. If samples were taken but the estimate was since
    // discarded, it starts from the minimum; before any sample it uses the user's initial time or
    // the default.
    if (tp->srtt != 0)
        base = (tp->srtt >> 3) + (tp->rttvar >> 2);
    else if (tp->flags & TF_RTT_SAMPLED)
        base = kRexmtMin;
    else
        base = tp->t_irt != 0 ? tp->t_irt * kTicksPerSec : kRexmtBase;
    if (base < kRexmtMin) base = kRexmtMin;
    if (base > kRexmtMax) base = kRexmtMax;
    // The shift was raised above, so the first expiry doubles the base and the third multiplies it
    // by 8. The index is clamped because the user's limit may allow shifts far beyond the table.
    tp->rxt_timer = tp->rxtcur = base * uint64_t(kBackoff[tp->rxtshift < 12 ? tp->rxtshift : 12]);
    // After four expiries in a row the old estimate says little about the path. Clearing it makes
    // the next sample start a new one in tcp_rtt_update.
    if (tp->rxtshift > 3 && (tp->flags & TF_KEEP_RTT) == 0) {
        tp->srtt = 0;
        tp->rttvar = 0;
    }
    // Sending resumes at the oldest unacknowledged byte.
    tp->snd_nxt = tp->snd_una;
    // Gives up the running measurement, since an acknowledgement of a resent segment does not tell
    // which copy it answers.
    tp->rtt_start = 0;
    if ((tp->so->options & SO_OPT_KEEPCWND) == 0 && tp->maxseg != 0) {
        // Half the usable window in whole segments, at least 2. With a window of 65535, cwnd 14600
        // and segments of 1460 that is 5, so ssthresh becomes 7300 and cwnd falls to 1460.
        uint32_t win = minu(tp->snd_wnd, tp->cwnd) / 2 / tp->maxseg;
        if (win < 2) win = 2;
        tp->ssthresh = win * tp->maxseg;
        tp->cwnd = tp->maxseg;
    }
    tp->n_rexmit = 0;
    tp->rexmit_high = 0;
    ++counts().rexmt;
    ++tcp_mib_get()->tcpRetransSegs;
    MSG_LOG(MSG_LVL_LOW, "TCP: ReXMT Timer Expired Sending out RE_Transmit Packet\n");
    tcp_output(tp);
}
}  // namespace

extern "C" void tcp_fasttimo(uint32_t) {
    for (tcp_ctl *tp = ctl_list(); tp != nullptr;) {
        // Read before the call, because fast_one may free tp.
        tcp_ctl *next = tp->next;
        bool stop = false;
        fast_one(tp, &stop);
        if (stop) return;
        tp = next;
        // a control block freed meanwhile may have taken its successor
        if (tp != nullptr && !still_listed(tp)) return;
    }
}

extern "C" void tcp_slowtimo(void) {
    for (tcp_ctl *tp = ctl_list(); tp != nullptr;) {
        tcp_ctl *next = tp->next;
        bool gone = false;
        // Slots count from 1. Expiry goes through tcp_usrreq, with the slot number carried in the
        // data pointer, and the rest of the slots are skipped if that freed the block.
        for (int i = 1; i < TCPT_NSLOTS && !gone; ++i) {
            if (tp->timer[i] > 0 && --tp->timer[i] == 0) {
                tcp_usrreq(tp->so, 19, reinterpret_cast<netbuf *>(intptr_t(i)), nullptr, 0);
                gone = !still_listed(tp);
            }
        }
        // Counts slow ticks for the keep-alive and 2MSL decisions.
        if (!gone) ++tp->idle;
        tp = next;
        if (tp != nullptr && !still_listed(tp)) return;
    }
}

// Both passes keep their pace while any connection exists.
extern "C" int tcp_any_unacked(void) { return ctl_list() != nullptr ? 1 : 0; }

extern "C" int tcp_any_active(void) { return ctl_list() != nullptr ? 1 : 0; }

// Resets the pointer and the counters without freeing a block or telling a socket, so it is meant
// for the start of the stack, not for closing live connections.
extern "C" void tcp_connections_clear(void) {
    // what a previous start left belongs to the memory that went with it
    g_list = nullptr;
    g_counts = tcp_counts{};
    g_init_window = 2920;
}

namespace {
// One ICMP error and its meaning. A hard one ends a handshake that is still under way; a soft one
// is just noted in the socket's error field.
struct IcmpClass {
    uint16_t family;
    uint8_t type, code;
    int err;
    bool hard;
};
// Errors that say the peer refuses or will never be reached; the rest may
// pass (routes come back) and are soft. Codes not listed are soft host
// errors.
constexpr IcmpClass kIcmpClasses[] = {
    {SO_AF_INET, 3, 0, SOE_NETUNREACH, false},   {SO_AF_INET, 3, 2, SOE_CONNREFUSED, true},
    {SO_AF_INET, 3, 3, SOE_CONNREFUSED, true},   {SO_AF_INET, 3, 6, SOE_NETUNREACH, false},
    {SO_AF_INET, 3, 9, SOE_HOSTUNREACH, true},   {SO_AF_INET, 3, 10, SOE_HOSTUNREACH, true},
    {SO_AF_INET, 3, 11, SOE_NETUNREACH, false},  {SO_AF_INET, 3, 13, SOE_HOSTUNREACH, true},
    {SO_AF_INET6, 1, 0, SOE_NETUNREACH, false},  {SO_AF_INET6, 1, 1, SOE_HOSTUNREACH, true},
    {SO_AF_INET6, 1, 4, SOE_CONNREFUSED, true},  {SO_AF_INET6, 1, 5, SOE_HOSTUNREACH, true},
    {SO_AF_INET6, 1, 6, SOE_HOSTUNREACH, true},  {SO_AF_INET6, 4, 1, SOE_CONNREFUSED, true},
};

// Unlisted codes fall through to a soft host error: IPv4 type 3 code 1, for example, gives
// SOE_HOSTUNREACH.
IcmpClass classify(const tcp_icmp_quote &q) {
    for (const IcmpClass &c : kIcmpClasses)
        if (c.family == q.family && c.type == q.type && c.code == q.code) return c;
    return {q.family, q.type, q.code, SOE_HOSTUNREACH, false};
}
}  // namespace

// Applies an ICMP error to the connection whose segment it quotes, and returns what was done with
// it. After TCP_ICMP_ABORTED the control block is gone.
extern "C" int tcp_icmp_error(const tcp_icmp_quote *q) {
    if (q == nullptr) return TCP_ICMP_IGNORED;
    // the segment went from us (src) to the peer (dst)
    tcp_ctl *tp = q->family == SO_AF_INET ? lookup4(q->dst, q->dport, q->src, q->sport)
                                          : lookup6(q->dst6, q->dport, q->src6, q->sport);
    const bool frag_needed = q->family == SO_AF_INET && q->type == 3 && q->code == 4;
    // The lookup may return a listener or a wildcard match, so the peer is compared again exactly.
    // The quoted sequence number must belong to data still in flight; an error about older,
    // acknowledged data is ignored. The upper end is the larger of snd_max and snd_nxt, because a
    // retransmission time-out pulls snd_nxt back.
    if (tp == nullptr || tp->so == nullptr || tp->fport != q->dport || tp->state < SYN_SENT || frag_needed ||
        (q->family == SO_AF_INET ? tp->fhost != q->dst : memcmp(tp->fhost6, q->dst6, 16) != 0) ||
        seq_lt(q->seq, tp->snd_una) || seq_geq(q->seq, seq_gt(tp->snd_max, tp->snd_nxt) ? tp->snd_max : tp->snd_nxt)) {
        ++g_counts.icmp_ignored;
        return TCP_ICMP_IGNORED;
    }
    if (q->family == SO_AF_INET6 && q->type == 2) {
        // IPv6 guarantees 1280 bytes, so a smaller report is raised to that. 60 bytes go to the
        // IPv6 and TCP headers: 1400 gives 1340, and 600 gives 1220. The segment size is only
        // lowered here, and a size set by the user stays.
        const uint32_t mtu = q->mtu < 1280 ? 1280 : q->mtu;
        const uint32_t seg = tp->maxseg != 0 ? tp->maxseg : tcp_seg_size(tp);
        if ((tp->flags & TF_USER_MSS) == 0 && seg > mtu - 60) tp->maxseg = uint16_t(mtu - 60);
        return TCP_ICMP_PATH_MTU;
    }
    const IcmpClass c = classify(*q);
    // Once the connection is established, even a hard error is treated as soft, so a passing fault
    // on the path does not end it.
    if (c.hard && (tp->state == SYN_SENT || tp->state == SYN_RECEIVED)) {
        ++g_counts.icmp_aborts;
        tcp_ctl_drop(tp, c.err);
        return TCP_ICMP_ABORTED;
    }
    ++g_counts.icmp_soft;
    // the last error, unless the socket holds news of its own; a refusal
    // the connection outlives reads as host unreachable, since a refusal
    // would fail the next call as if the connection had ended
    socket *so = tp->so;
    if (!connection_error(so) && so->error != SOE_URGENT)
        so->error = c.err == SOE_CONNREFUSED ? SOE_HOSTUNREACH : c.err;
    return TCP_ICMP_SOFT;
}

// ---- requests ------------------------------------------------------------------------------------
extern "C" int tcp_usrreq(socket *so, int req, netbuf *data, void *addr, uint32_t addrlen) {
    // Single entry for requests on a stream socket. Attach is handled first because it is the
    // request that needs no control block yet. Several others, such as detach, disconnect,
    // shutdown and abort, can free the block, so callers fetch it again with ctl_of.
    tcp_ctl *tp = ctl_of(so);
    if (req == PRU_ATTACH) {   // tcp_ctl_attach
        if (tp != nullptr) return SOE_ISCONN;
        if (so->snd.hiwat == 0 || so->rcv.hiwat == 0) {   // so_set_buffer_limits
            sb_set_limit(&so->snd, kSendLimit);
            sb_set_limit(&so->rcv, kRecvLimit);
        }
        if (tcp_new_ctl(so) == nullptr) return SOE_NOBUFS;
        return 0;
    }
    if (tp == nullptr) return SOE_INVAL;
    switch (req) {
    case PRU_DETACH:
        if (tp->state == CLOSED || tp->state == LISTEN) {
            tcp_ctl_close(tp);
            return 0;
        }
        tcp_ctl_disconnect(tp);
        return 0;
    case PRU_BIND:
        if (so->family != SO_AF_INET && so->family != SO_AF_INET6) return SOE_INVAL;
        return do_bind(tp, addr, addrlen);
    case PRU_LISTEN:
        if (tp->lport == 0) {
            tp->lport = ephemeral_port(so->family);
            if (tp->lport == 0) return SOE_ADDRINUSE;
        }
        if (tp->state != CLOSED) return SOE_INVAL;
        tp->state = LISTEN;
        return 0;
    case PRU_CONNECT: {
        if (tp->state != CLOSED) return SOE_ISCONN;
        const int err = do_connect(tp, addr, addrlen);
        if (err != 0) return err;
        start_connect(tp);
        const int rc = tcp_output(tp);
        // The attempt is undone, so the state check above lets a later connect try again.
        if (rc == SOE_ADDRNOTAVAIL) {
            tp->state = CLOSED;
            so->state &= uint16_t(~SS_ISCONNECTING);
            return SOE_NETUNREACH;
        }
        return 0;
    }
    case PRU_ACCEPT:
    case PRU_PEERADDR:
        fill_addr(tp, true, addr, addrlen);
        return 0;
    case PRU_SOCKADDR:
        fill_addr(tp, false, addr, addrlen);
        return 0;
    case PRU_DISCONNECT:
        tcp_ctl_disconnect(tp);
        return 0;
    case PRU_SHUTDOWN: {
        so->state |= SS_CANTSENDMORE;
        // The state is saved because tcp_user_closed frees the block in states up to SYN_SENT; the
        // test below then avoids using it.
        const int32_t before = tp->state;
        tcp_user_closed(tp);
        if (before > SYN_SENT) tcp_output(tp);
        return 0;
    }
    case PRU_RCVD:
        // Reading has made room, and tcp_output can tell the peer about the larger window.
        tcp_output(tp);
        return 0;
    case PRU_SEND:
        // With more than a congestion window in flight the data just stays queued in the send
        // buffer.
        if (tp->snd_max - tp->snd_una <= tp->cwnd) tcp_output(tp);
        return 0;
    case PRU_ABORT:
        tcp_ctl_drop(tp, SOE_CONNABORTED);
        return 0;
    case 12:
        return 0;
    case 13: {   // receive urgent
        // Bit 0x1 says an urgent byte is waiting, and 0x2 that it has been taken. A second read of
        // the same byte therefore gives SOE_INVAL, and a read before one arrives gives
        // SOE_WOULDBLOCK.
        if ((so->options & SO_OPT_OOBINLINE) || (tp->oobflags & 0x2)) return SOE_INVAL;
        if ((tp->oobflags & 0x1) == 0) return SOE_WOULDBLOCK;
        if (addr != nullptr && addrlen >= 1) *static_cast<uint8_t *>(addr) = tp->iobc;
        if (data == nullptr) tp->oobflags = uint8_t((tp->oobflags & ~0x1) | 0x2);   // data non-null: peek
        return 0;
    }
    case 14: {   // send urgent
        if (addr == nullptr || addrlen == 0 || sbs_space(&so->snd) < addrlen) return NET_ERR_NO_BUFFER;
        if (sbs_append(&so->snd, static_cast<const uint8_t *>(addr), addrlen, kSendReserve) != addrlen) return NET_ERR_NO_BUFFER;
        // The send buffer starts at snd_una, so this marks the end of the queued data: with
        // snd_una 1000 and 300 bytes queued it is 1300.
        tp->snd_up = tp->snd_una + so->snd.cc;
        tp->force = 1;
        tcp_output(tp);
        tp->force = 0;
        return 0;
    }
    case PRU_CONNECT2:
        return SOE_OPNOTSUPP;
    case 19:
        tcp_slot_expired(tp, int(reinterpret_cast<intptr_t>(data)));
        return 0;
    default:
        net_panic("tcp_usrreq");
    }
}

// ---- stream socket calls ------------------------------------------------------------------------
// t_send: a stream socket's send.
extern "C" int tcp_so_send(socket *so, const uint8_t *data, int32_t *len, uint32_t flags) {
    // On entry *len is the number of bytes to send; as data is queued it is lowered to what is
    // left, so a caller can tell how much was taken even when the call fails.
    const uint32_t total = uint32_t(*len);
    uint32_t left = total;
    // Taken once, so the time-out covers the whole call and not each wait.
    const uint32_t deadline = sb_deadline(&so->snd);
    while (left > 0) {
        // Fetched again on every turn, because the connection can end while the call sleeps.
        tcp_ctl *tp = ctl_of(so);
        if (connection_error(so)) return take_error(so);
        if (so->state & SS_CANTSENDMORE) return SOE_PIPE;
        if ((so->state & SS_ISCONNECTED) == 0 || tp == nullptr) return SOE_NOTCONN;
        const uint32_t room = sbs_space(&so->snd);
        uint32_t n = 0;
        if (room > 0) n = sbs_append(&so->snd, data + (total - left), minu(room, left), kSendReserve);
        if (n > 0) {
            left -= n;
            *len = int32_t(left);
            tcp_usrreq(so, PRU_SEND, nullptr, nullptr, 0);
            continue;
        }
        // Without waiting, a partial send counts as success and *len shows the rest;
        // SOE_WOULDBLOCK means nothing was queued.
        if (!sock_may_wait(so, flags)) return total == left ? SOE_WOULDBLOCK : 0;
        if (!wait_on(so, &so->snd, deadline)) return SOE_WOULDBLOCK;
        if (so_valid(so) != 0) return SOE_NOTSOCK;
    }
    return 0;
}

extern "C" int tcp_so_recv(socket *so, uint8_t *data, int32_t *len, uint32_t flags) {
    so_buffer *sb = &so->rcv;
    const uint32_t deadline = sb_deadline(sb);
    // Queued data is returned before an error or the end of the stream is looked at, so bytes that
    // came in before a close are not lost. An empty buffer that can receive no more gives success
    // with a length of 0.
    while (sb->cc == 0) {
        if (connection_error(so)) return take_error(so);
        if (so->state & SS_CANTRCVMORE) {
            *len = 0;
            return 0;
        }
        if ((so->state & (SS_ISCONNECTED | SS_ISCONNECTING)) == 0) return SOE_NOTCONN;
        if (!sock_may_wait(so, flags)) return SOE_WOULDBLOCK;
        if (!wait_on(so, sb, deadline)) return SOE_WOULDBLOCK;
        if (so_valid(so) != 0) return SOE_NOTSOCK;
    }
    if (so->error == SOE_URGENT) so->error = 0;
    const uint32_t n = take_bytes(sb, data, uint32_t(*len), (flags & SO_MSG_PEEK) != 0);
    *len = int32_t(n);
    if ((flags & SO_MSG_PEEK) == 0 && n > 0 && so->ssl_con != nullptr) ssl_sock_read_done(so);
    // A peek frees no space, so there is no new window to announce and no writer to wake.
    if ((flags & SO_MSG_PEEK) == 0 && n > 0 && ctl_of(so) != nullptr) {
        tcp_usrreq(so, PRU_RCVD, nullptr, nullptr, 0);
        sb_wakeup(so, &so->snd);   // a writer may wait for the buffers this freed
    }
    return 0;
}

// Starts a connection and, on a blocking socket, waits for its outcome. A non-blocking caller gets
// SOE_INPROGRESS and calls again to learn the result.
extern "C" int tcp_so_connect(socket *so, const void *addr, uint32_t len) {
    if (so->options & SO_OPT_ACCEPTCONN) return SOE_OPNOTSUPP;
    tcp_ctl *tp = ctl_of(so);
    if (so->state & SS_ISCONNECTING) return SOE_INPROGRESS;
    if (so->state & SS_ISCONNECTED) {
        // the answer to the call that finds a non-blocking connect done
        if (so->state & 0x2000u) {
            // Bit 0x2000 was set when the non-blocking connect began. The first call after
            // completion clears it and returns 0; the next one gets SOE_ISCONN.
            so->state &= uint16_t(~0x2000u);
            return 0;
        }
        return SOE_ISCONN;
    }
    // A failed attempt has already freed the control block, so its reason is reported here once.
    if (tp == nullptr) return so->error != 0 ? take_error(so) : SOE_INVAL;
    if (tp->state != CLOSED) return SOE_ISCONN;
    const int err = tcp_usrreq(so, PRU_CONNECT, nullptr, const_cast<void *>(addr), len);
    if (err != 0) return err;
    if (so->state & SS_NBIO) {
        so->state |= 0x2000u;
        return (so->state & SS_ISCONNECTED) ? 0 : SOE_INPROGRESS;
    }
    // If the peer stays silent, the slot set in start_connect drops the connection, which clears
    // the connecting state and ends this wait.
    while (so->state & SS_ISCONNECTING) {
        if (!wait_on(so, &so->snd, 0)) break;
        if (so_valid(so) != 0) return SOE_NOTSOCK;
    }
    if (so->state & SS_ISCONNECTED) return 0;
    return so->error != 0 ? take_error(so) : SOE_CONNREFUSED;
}

// Takes the stack lock itself, unlike the tcp_so_ calls. Returns 0 or -1, with the reason in
// so->error if the socket is valid.
extern "C" int t_listen(socket *so, int backlog) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    int rc = -1;
    if (so_valid(so) == 0) {
        if (so->type != SOCK_STREAM_T) {
            so->error = SOE_OPNOTSUPP;
        } else {
            wake_tick();   // so_listen
            int err = tcp_usrreq(so, PRU_LISTEN, nullptr, nullptr, 0);
            if (err == 0) {
                so->options |= SO_OPT_ACCEPTCONN;
                // The backlog is held to 0 through 5: 10 becomes 5 and -1 becomes 0.
                // so_clone_pending uses it to bound the two queues.
                ctl_of(so)->backlog = uint8_t(backlog < 0 ? 0 : backlog > 5 ? 5 : backlog);
            }
            so->error = err;
            rc = err != 0 ? -1 : 0;
        }
    }
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}

// Returns the oldest completed connection, sleeping for one if the socket may block. On failure it
// returns null, with the reason in so->error unless the listener itself has gone.
extern "C" socket *t_accept(socket *so, void *addr, uint32_t *len) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    socket *got = nullptr;
    if (so_valid(so) == 0) {
        tcp_ctl *hp = ctl_of(so);
        int err = 0;
        if ((so->options & SO_OPT_ACCEPTCONN) == 0 || hp == nullptr) {
            err = SOE_INVAL;
        } else if ((so->state & SS_NBIO) && hp->q == nullptr) {
            err = SOE_WOULDBLOCK;
        } else {
            while (hp != nullptr && hp->q == nullptr && !connection_error(so)) {
                if (so->state & SS_CANTRCVMORE) {
                    err = SOE_CONNABORTED;
                    break;
                }
                so_sleep(so, NET_WAIT_FOREVER);
                // The listener may be freed during the sleep, and then not even its error field
                // may be written.
                if (so_valid(so) != 0) {
                    net_resource_unlock(NET_LOCK_STACK);
                    return nullptr;
                }
                hp = ctl_of(so);
            }
            // an aborted listener (its control block gone) reports why
            if (err == 0 && (hp == nullptr || hp->q == nullptr) && connection_error(so)) err = take_error(so);
            if (err == 0 && hp != nullptr && hp->q != nullptr) {
                got = hp->q;
                if (!so_queue_remove(hp, got)) net_panic("accept");
                // From here the caller owns the socket, and a dying connection no longer frees it.
                got->state &= uint16_t(~SS_NOFDREF);
                uint8_t peer[28] = {};
                tcp_usrreq(got, PRU_ACCEPT, nullptr, peer, sizeof peer);
                const uint32_t full = got->family == SO_AF_INET6 ? 28u : 16u;
                if (addr != nullptr && len != nullptr) {
                    // A short buffer gets a truncated address, while *len still reports the full
                    // size, 16 or 28 bytes.
                    memcpy(addr, peer, *len < full ? *len : full);
                    *len = full;
                }
                got->error = 0;
            } else if (err == 0) {
                err = SOE_INVAL;
            }
        }
        so->error = err;
    }
    net_resource_unlock(NET_LOCK_STACK);
    return got;
}

// Closes the descriptor's side of a stream socket. The socket is either freed here or left with
// SS_NOFDREF set, in which case tcp_ctl_close frees it when the connection ends.
extern "C" int tcp_so_close(socket *so) {
    tcp_ctl *tp = ctl_of(so);
    int rc = 0;
    if (tp != nullptr && (so->state & SS_ISCONNECTED)) {
        if ((so->state & SS_ISDISCONNECTING) == 0) {
            tcp_ctl_disconnect(tp);
            // The disconnect may have freed the block, as it does with a zero linger time.
            tp = ctl_of(so);
        }
        if (tp != nullptr && (so->options & SO_OPT_LINGER) && !((so->state & SS_ISDISCONNECTING) && (so->state & SS_NBIO))) {
            const uint32_t until = stack_ticks() + uint32_t(tp->linger) * kTicksPerSec;
            // Waits until the connection has ended or the linger time is over. The time left is
            // worked out anew after each wake-up, so early ones do not lengthen the wait.
            while ((so->state & SS_ISCONNECTED) && ctl_of(so) != nullptr) {
                const int32_t left = int32_t(until - stack_ticks());
                if (left <= 0) break;
                so_sleep(so, int64_t(left) * STACK_COUNTS_PER_TICK);
            }
        } else if (tp != nullptr && so->snd.cc > 0) {
            // the connection drains on its own and frees the socket at its end
            so->state |= SS_NOFDREF;
            return 0;
        }
    }
    tp = ctl_of(so);
    if (tp != nullptr) {
        if (tp->state == CLOSED || tp->state == LISTEN || tp->state == SYN_SENT) {
            // SS_NOFDREF must not be set yet: tcp_ctl_close would then free the socket, and
            // so_free below would free it a second time.
            tcp_ctl_close(tp);
        } else {
            // the closing handshake goes on without the descriptor
            so->state |= SS_NOFDREF;
            return rc;
        }
    }
    so->state |= SS_NOFDREF;
    so_free(so);
    return rc;
}

// ---- options ----------------------------------------------------------------------------------------
namespace {
int get_u32(const void *value, uint32_t len, uint32_t *out) {
    if (value == nullptr) return NET_ERR_NOBODY;
    if (len != 0 && len < 4) return SOE_INVAL;
    memcpy(out, value, 4);
    return 0;
}
// Writes four bytes without looking at *len, so the caller's buffer must hold that many; *len is
// just filled in.
int put_u32(void *value, uint32_t *len, uint32_t v) {
    if (value == nullptr) return NET_ERR_NOBODY;
    memcpy(value, &v, 4);
    if (len != nullptr) *len = 4;
    return 0;
}
bool in_range(uint32_t v) { return v >= 1 && v <= 65535; }
}  // namespace

// Sets one TCP option from a 32-bit value. Time values are converted to the ticks of the timer
// that uses them, and the ranges keep the results within their fields.
extern "C" int tcp_setopt(struct socket *so, int option, const void *value, uint32_t len) {
    if (so == nullptr || so->type != SOCK_STREAM_T) return SOE_INVAL;
    tcp_ctl *tp = ctl_of(so);
    if (tp == nullptr) return SOE_NOTCONN;
    uint32_t v = 0;
    if (const int e = get_u32(value, len, &v); e != 0) return e;
    switch (option) {
    case 4096:
        if (v != 0) {
            so->options |= SO_OPT_INIT_WINDOW;
            // The value counts segments of 1460 bytes, so 4 gives 5840. It applies to control
            // blocks created afterwards on any socket, not to this one.
            g_init_window = v * 1460u;
        } else {
            so->options &= ~SO_OPT_INIT_WINDOW;
        }
        return 0;
    case 4112:
    case 8195:
        if (so->family == SO_AF_INET6 ? (v < 1 || v > 1940) : (v < 1 || v > 1960)) {
            MSG_LOG(MSG_LVL_ERROR, so->family == SO_AF_INET6 ? "(IPV6)Failure-MSS value out of range"
                                                             : "(IPV4)Failure-MSS value out of range");
            return SOE_INVAL;
        }
        tp->maxseg = uint16_t(v);
        // This flag makes tcp_seg_size return the value as it is and keeps path MTU reports from
        // changing it.
        tp->flags |= TF_USER_MSS;
        MSG_LOG(MSG_LVL_LOW, "tp->t_maxseg = %hu\n", (unsigned short)v);
        return 0;
    case 8193:
        if (v < 10 || v > 1000) {
            MSG_LOG(MSG_LVL_ERROR, "SOCKET:Setting Incorrect TCP DEL ACK Params %d\n", int(v));
            return SOE_INVAL;
        }
        // One tick stands for ten units of the option, so 200 becomes 20; 205 also becomes 20 and
        // reads back as 200.
        tp->delack_ticks = int32_t(v / 10);
        return 0;
    case 8194:
        tp->delack_ticks = 0;
        return 0;
    case 8196:
        if (v != 0)
            tp->flags |= TF_NODELAY;
        else
            tp->flags &= uint16_t(~TF_NODELAY);
        return 0;
    case 8197:
        if (!in_range(v)) return SOE_INVAL;
        tp->max_rxtshift = uint16_t(v);
        MSG_LOG(MSG_LVL_LOW, "t_max_rxtshift = %hu\n", (unsigned short)v);
        return 0;
    case 8198:
        if (!in_range(v)) return SOE_INVAL;
        tp->t_ot = int32_t(v);
        tp->ot_armed = 1;
        tp->ot_expiry = stack_ticks() + v * kTicksPerSec;
        // An expiry of 0 would mean that no limit is set, so a sum that wraps to exactly 0 is
        // moved on by one tick.
        if (tp->ot_expiry == 0) tp->ot_expiry = 1;
        MSG_LOG(MSG_LVL_LOW, "t_ot = %hu\n", (unsigned short)v);
        return 0;
    case 8199:
        if (!in_range(v)) return SOE_INVAL;
        tp->t_irt = v;
        tp->rxtcur = uint64_t(v) * kTicksPerSec;
        // A timer already running is restarted with the new time; one that is off stays off.
        if (tp->rxt_timer != 0) tp->rxt_timer = tp->rxtcur;
        MSG_LOG(MSG_LVL_LOW, "t_irt = %hu\n", (unsigned short)v);
        return 0;
    case 8200:
        // Seconds are stored as half-second ticks in 16 bits, so 32767 is the largest value
        // accepted and 60 is stored as 120.
        if (!in_range(v) || v * 2 > 65535) return SOE_INVAL;
        tp->keep_idle = uint16_t(v * 2);
        MSG_LOG(MSG_LVL_LOW, "keep_idle = %hu\n", (unsigned short)v);
        // Before the connection is established the slot holds the handshake's limit, which must
        // not be replaced.
        if (tp->state >= ESTABLISHED && tp->state <= CLOSE_WAIT) tp->timer[TCPT_KEEP] = tp->keep_idle;
        return 0;
    case 8201:
        if (!in_range(v) || v * 2 > 65535) return SOE_INVAL;
        tp->keep_intvl = uint16_t(v * 2);
        MSG_LOG(MSG_LVL_LOW, "keep_intvl = %hu\n", (unsigned short)v);
        return 0;
    case 8208:
        if (!in_range(v)) return SOE_INVAL;
        tp->keep_cnt = uint16_t(v);
        MSG_LOG(MSG_LVL_LOW, "keep_cnt = %hu\n", (unsigned short)v);
        return 0;
    default:
        return SOE_NOPROTOOPT;
    }
}

extern "C" int tcp_getopt(struct socket *so, int option, void *value, uint32_t *len) {
    if (so == nullptr || so->type != SOCK_STREAM_T) return SOE_INVAL;
    tcp_ctl *tp = ctl_of(so);
    if (tp == nullptr) return SOE_NOTCONN;
    switch (option) {
    case 4112:
    case 8195:
        // Shows the size that would be used now if the user has set none.
        return put_u32(value, len, (tp->flags & TF_USER_MSS) ? tp->maxseg : tcp_seg_size(tp));
    case 8193:
        return put_u32(value, len, uint32_t(tp->delack_ticks) * 10u);
    case 8194:
        return put_u32(value, len, tp->delack_ticks == 0 ? 1 : 0);
    case 8196:
        return put_u32(value, len, (tp->flags & TF_NODELAY) ? 1 : 0);
    case 8197:
        // An unset limit of 0 is reported as the built-in 12.
        return put_u32(value, len, tp->max_rxtshift != 0 ? tp->max_rxtshift : 12);
    case 8198:
        return put_u32(value, len, uint32_t(tp->t_ot));
    case 8199:
        return put_u32(value, len, tp->t_irt != 0 ? uint32_t(tp->t_irt) : uint32_t(kRexmtBase));
    case 8200:
        return put_u32(value, len, tp->keep_idle != 0 ? tp->keep_idle / 2u : uint32_t(kKeepIdle));
    case 8201:
        return put_u32(value, len, tp->keep_intvl != 0 ? tp->keep_intvl / 2u : uint32_t(kKeepIntvl));
    case 8208:
        return put_u32(value, len, tp->keep_cnt != 0 ? tp->keep_cnt : 8u);
    default:
        return SOE_NOPROTOOPT;
    }
}

// Stores the time alone; it takes effect when SO_OPT_LINGER is set, and 0 then means closing by
// reset.
extern "C" int tcp_linger_set(struct socket *so, uint16_t seconds) {
    tcp_ctl *tp = ctl_of(so);
    if (tp == nullptr) return SOE_NOTCONN;
    tp->linger = seconds;
    return 0;
}

extern "C" const char *tcp_state_name(struct socket *so) {
    // Indexed by the state number, so the order must follow the state constants.
    static const char *const kNames[] = {"CLOSED",     "LISTEN",  "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "CLOSE-WAIT",
                                         "FIN-WAIT-1", "CLOSING", "LAST-ACK", "FIN-WAIT-2",   "TIME-WAIT"};
    const tcp_ctl *tp = ctl_of(so);
    if (so == nullptr || so->type != SOCK_STREAM_T) return nullptr;
    if (tp == nullptr) return "CLOSED";
    return tp->state >= 0 && tp->state <= TIME_WAIT ? kNames[tp->state] : "?";
}

extern "C" void tcp_counts_get(struct tcp_counters *out) {
    if (out == nullptr) return;
    // The assertion compares sizes alone, so a field added or moved in one structure has to be
    // changed in the same place in the other.
    static_assert(sizeof(tcp_counters) == sizeof(tcp_counts), "the counters' two views agree");
    memcpy(out, &counts(), sizeof *out);
}
