// The socket layer: socket records on one list, the protocol switch, the
// state changes the protocols make, and the socket buffers with the send
// and receive paths. Every entry runs with the stack lock held by its
// caller; waiting releases it inside so_sleep.
#include <string.h>

#include "ipstack_internal.h"
#include "net_text.h"
#include "net_ssl.h"
#include "raw.h"
#include "socket.h"
#include "tcp.h"

namespace {

socket *g_sockets = nullptr;

// Request entries of the protocols with their own files.
extern "C" int tcp_usrreq(socket *so, int req, netbuf *data, void *addr, uint32_t addrlen);

const proto_switch kProtocols[] = {
    {SOCK_STREAM_T, 6, 0xC, tcp_usrreq},
    {SOCK_DGRAM_T, 17, 0x3, udp_usrreq},
    {SOCK_RAW_T, 255, 0x3, raw_usrreq},
    {SOCK_NONIP_T, 254, 0x1, nonip_usrreq},
};

const proto_switch *find_protocol(int type, int protocol) {
    for (const proto_switch &p : kProtocols) {
        if (p.type != type) continue;
        // streams and datagrams take protocol 0 only
        if (protocol != 0 && (type == SOCK_STREAM_T || type == SOCK_DGRAM_T)) return nullptr;
        return &p;
    }
    return nullptr;
}

bool on_list(const socket *so) {
    for (const socket *s = g_sockets; s != nullptr; s = s->next)
        if (s == so) return true;
    return false;
}

void unlink(socket *so) {
    for (socket **pp = &g_sockets; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == so) {
            *pp = so->next;
            return;
        }
}

int request(socket *so, int req, netbuf *data, void *addr, uint32_t len) {
    if (so->protocol == nullptr || so->protocol->usrreq == nullptr) return SOE_OPNOTSUPP;
    return so->protocol->usrreq(so, req, data, addr, len);
}

void sb_flush(so_buffer *sb) { sb_release_records(sb); }

void sofree(socket *so) {
    if (so->pcb != nullptr || (so->state & SS_NOFDREF) == 0) return;
    sb_release(&so->snd);
    sb_release(&so->rcv);
    so_mcast_free(so);
    unlink(so);
    if (so->own_ev != nullptr) osport_event_delete(so->own_ev);
    net_free(so);
}

// A datagram's record is counted at SO_ADDR_RECORD bytes besides its data;
// a bare message's (non-IP data) at its data alone.
uint32_t record_charge(const sb_record *r) { return r->bare ? 0 : SO_ADDR_RECORD; }

// A new record at the end of the buffer.
void sb_link(so_buffer *sb, sb_record *r) {
    if (sb->tail != nullptr)
        sb->tail->next = r;
    else
        sb->head = r;
    sb->tail = r;
}

bool may_wait(const socket *so, uint32_t flags) {
    return (flags & SO_MSG_DONTWAIT) == 0 && (so->state & SS_NBIO) == 0;
}

}  // namespace

// sb_wait: waits for the buffer to change until the deadline (0: none);
// false when the time is up. A wait that ends by its time-out is the end even
// when the clock has not reached the deadline: a remainder shorter than the
// OS's tick ends at once, and waiting for it again would spin.
extern "C" int sb_wait_until(socket *so, so_buffer *sb, uint32_t deadline) {
    int64_t timeout = NET_WAIT_FOREVER;
    if (deadline != 0) {
        const int32_t left = int32_t(deadline - stack_ticks());
        if (left <= 0) return 0;
        timeout = int64_t(left) * 1000;   // stack ticks to counter counts
    }
    sb->flags |= SB_WAIT;
    const int woken = so_sleep(so, timeout);
    sb->flags &= uint16_t(~SB_WAIT);
    return deadline == 0 || woken != 0 ? 1 : 0;
}

extern "C" uint32_t sb_deadline(const so_buffer *sb) {
    if (sb->timeo == 0) return 0;
    const uint32_t d = stack_ticks() + sb->timeo;
    return d != 0 ? d : 1;
}

// ---- buffers --------------------------------------------------------------------------
extern "C" void sb_set_limit(so_buffer *sb, uint32_t count) {
    sb->hiwat = count;
    sb->mbmax = count * 2u < 16384u && count < 0x80000000u ? count * 2u : 16384u;
}

extern "C" void sb_release_records(so_buffer *sb) {
    while (sb->head != nullptr) {
        sb_record *r = sb->head;
        sb->head = r->next;
        if (r->data != nullptr) pk_free(r->data);
        net_free(r);
    }
    sb->tail = nullptr;
    sb->cc = 0;
}

// ---- TLS feeds ---------------------------------------------------------------------------
extern "C" void so_tls_stream_feed(socket *so) {
    if (so->stream_tls_hook == nullptr || so->rcv.head == nullptr || (so->state & SS_TLS_RUNNING)) return;
    so->state |= SS_TLS_SEEN | SS_TLS_RUNNING;
    so_buffer *sb = &so->rcv;
    while (sb->head != nullptr && so->stream_tls_hook != nullptr) {
        sb_record *r = sb->head;
        if (so->stream_tls_hook(so, r->data, 0) != 0) break;   // the rest waits for the next feed
        sb->head = r->next;
        if (sb->head == nullptr) sb->tail = nullptr;
        sb->cc -= record_charge(r) + r->len;
        net_free(r);   // the packet is the hook's now
    }
    so->state &= uint16_t(~SS_TLS_RUNNING);
}

extern "C" void so_tls_stream_event(socket *so, int event) {
    if (so->stream_tls_hook == nullptr || (so->state & SS_TLS_RUNNING)) return;
    if (event == 15) {
        if (so->state & SS_TLS_ESTAB) return;   // told once
        so->state |= SS_TLS_ESTAB;
    }
    so->state |= SS_TLS_SEEN | SS_TLS_RUNNING;
    so->stream_tls_hook(so, nullptr, event);
    so->state &= uint16_t(~SS_TLS_RUNNING);
}

extern "C" int so_tls_dgram_feed(socket *so, netbuf *pkt, const void *sender) {
    if (so->dgram_tls_hook == nullptr) return NET_ERR_MALFORMED;
    if (so->state & SS_TLS_RUNNING) return NET_ERR_MALFORMED;
    so->state |= SS_TLS_SEEN | SS_TLS_RUNNING;
    const int rc = so->dgram_tls_hook(so, pkt, 0, sender, 3);
    if (rc == 0 && (so->rcv.flags & SB_SEL)) sb_wakeup(so, &so->rcv);   // a waiting select sees it
    so->state &= uint16_t(~SS_TLS_RUNNING);
    return rc;
}

extern "C" void sb_release(so_buffer *sb) {
    sb_flush(sb);
    sb->hiwat = 0;
    sb->mbmax = 0;
}

extern "C" int sb_append_datagram(so_buffer *sb, const void *addr, uint32_t addrlen, netbuf *data) {
    if (sb->hiwat < sb->cc || sb->hiwat - sb->cc < SO_ADDR_RECORD) return 0;
    auto *r = static_cast<sb_record *>(net_zalloc(sizeof(sb_record)));
    if (r == nullptr) return 0;
    if (addr != nullptr) {
        r->addr_len = addrlen < sizeof r->addr ? addrlen : uint32_t(sizeof r->addr);
        memcpy(r->addr, addr, r->addr_len);
    }
    r->data = data;
    r->len = data != nullptr ? data->total_len : 0;
    sb->cc += SO_ADDR_RECORD + r->len;
    sb_link(sb, r);
    return 1;
}

extern "C" int sb_append_bare(so_buffer *sb, netbuf *data) {
    if (data == nullptr || sb->hiwat < sb->cc) return 0;
    auto *r = static_cast<sb_record *>(net_zalloc(sizeof(sb_record)));
    if (r == nullptr) return 0;
    r->bare = 1;
    r->data = data;
    r->len = data->total_len;
    sb->cc += r->len;
    sb_link(sb, r);
    return 1;
}

extern "C" void sb_wakeup(socket *so, so_buffer *sb) {
    if (sb->flags & SB_SEL)
        sb->flags &= uint16_t(~SB_SEL);
    else if (sb->flags & SB_WAIT)
        sb->flags &= uint16_t(~SB_WAIT);
    else
        return;
    so_wakeup(so);
}

// ---- the socket list ----------------------------------------------------------------------
extern "C" socket *socket_list(void) { return g_sockets; }
extern "C" uint32_t socket_count(void) {
    uint32_t n = 0;
    for (const socket *s = g_sockets; s != nullptr; s = s->next) ++n;
    return n;
}
extern "C" void socket_list_clear(void) { g_sockets = nullptr; }
extern "C" int socket_protocols_init(void) {
    // what a previous start left belongs to the memory that went with it
    g_sockets = nullptr;
    ipstack_internal::udp_reset_for_tests();
    ipstack_internal::nonip_reset_for_tests();
    ipstack_internal::sockopt_reset_for_tests();
    ipstack_internal::sock_desc_reset_for_tests();
    return 0;
}
extern "C" osport_event *so_event(struct socket *so) { return so != nullptr ? so->wait_ev : nullptr; }
extern "C" void so_wake_buffer_waiters(void) {}
extern "C" void socket_queue_counts(uint32_t *receive, uint32_t *send) {
    uint32_t r = 0, s = 0;
    for (const socket *so = g_sockets; so != nullptr; so = so->next) {
        for (const sb_record *q = so->rcv.head; q != nullptr; q = q->next) ++r;
        for (const sb_record *q = so->snd.head; q != nullptr; q = q->next) ++s;
    }
    if (receive != nullptr) *receive = r;
    if (send != nullptr) *send = s;
}

// ---- socket layer ------------------------------------------------------------------------
extern "C" socket *so_make(int family, int type, int protocol) {
    const proto_switch *p = find_protocol(type, protocol);
    if (p == nullptr || protocol < 0 || protocol > 255) return nullptr;
    auto *so = static_cast<socket *>(net_zalloc(sizeof(socket)));
    if (so == nullptr) return nullptr;
    so->protocol = p;
    so->options = SO_OPT_DEFAULT;
    so->ip_opt15 = -1;
    so->family = uint16_t(family);
    so->type = uint8_t(type);
    // a raw socket's endpoint takes the protocol as given (0: any)
    so->proto_num = uint8_t(protocol != 0 || type == SOCK_RAW_T ? protocol : p->protocol);
    so->snd.flags = SB_NOMERGE_SEND;
    socket **pp = &g_sockets;
    while (*pp != nullptr) pp = &(*pp)->next;
    *pp = so;
    if (request(so, PRU_ATTACH, nullptr, nullptr, uint32_t(so->proto_num)) != 0) {
        so->state |= SS_NOFDREF;
        sofree(so);
        return nullptr;
    }
    so->own_ev = osport_event_create();
    if (so->own_ev == nullptr) {
        request(so, PRU_DETACH, nullptr, nullptr, 0);
        so->state |= SS_NOFDREF;
        sofree(so);
        return nullptr;
    }
    so->wait_ev = so->own_ev;
    return so;
}

extern "C" int so_valid(const socket *so) {
    return so != nullptr && on_list(so) && (so->state & SS_NOFDREF) == 0 ? 0 : -1;
}

extern "C" int so_bind(socket *so, const void *addr, uint32_t len) {
    return request(so, PRU_BIND, nullptr, const_cast<void *>(addr), len);
}

extern "C" int so_connect(socket *so, const void *addr, uint32_t len) {
    if (so->options & 0x2u) return SOE_OPNOTSUPP;
    if (so->state & (SS_ISCONNECTED | SS_ISCONNECTING)) {
        if (so->protocol->flags & 0x4u) return SOE_ISCONN;
        if (so_disconnect(so) != 0) return SOE_ISCONN;
    }
    return request(so, PRU_CONNECT, nullptr, const_cast<void *>(addr), len);
}

extern "C" int so_disconnect(socket *so) {
    if ((so->state & SS_ISCONNECTED) == 0) return SOE_NOTCONN;
    if (so->state & SS_ISDISCONNECTING) return SOE_ALREADY;
    return request(so, PRU_DISCONNECT, nullptr, nullptr, 0);
}

extern "C" void so_mark_disconnected(socket *so) {
    if (so->ssl_con != nullptr) ssl_sock_close_hook(so);
    so->state &= uint16_t(~(SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING));
    so->state |= SS_CANTSENDMORE | SS_CANTRCVMORE;
    so_wakeup(so);
}

extern "C" int so_shutdown(socket *so, int how) {
    if (how < 0 || how > 2) return SOE_INVAL;
    if (how != 1) {   // so_flush_receive, so_no_more_receive
        so->state |= SS_CANTRCVMORE;
        sb_flush(&so->rcv);
        so->error = SOE_SHUTDOWN;   // for the moment of the wake-up only
        so_wakeup(so);
        so->error = 0;
    }
    if (how != 0) {   // so_no_more_send
        so->state |= SS_CANTSENDMORE;
        so_wakeup(so);
        // a stream's peer learns it from our FIN
        if (so->type == SOCK_STREAM_T && so->pcb != nullptr) return request(so, PRU_SHUTDOWN, nullptr, nullptr, 0);
    }
    return 0;
}

extern "C" void so_free(socket *so) { sofree(so); }

extern "C" int so_close(socket *so) {
    if (!on_list(so)) return SOE_INVAL;
    if (so->ssl_con != nullptr) ssl_sock_close_hook(so);   // the connection loses its socket
    if (so->type == SOCK_STREAM_T) return tcp_so_close(so);
    int rc = 0;
    if (so->type != SOCK_STREAM_T || so->pcb != nullptr) rc = request(so, PRU_DETACH, nullptr, nullptr, 0);
    so->state |= SS_NOFDREF;
    sofree(so);
    return rc;
}

extern "C" int so_send(socket *so, const void *addr, uint32_t addrlen, const uint8_t *data, int32_t *len,
                       uint32_t flags) {
    if (*len < 0) return SOE_INVAL;
    const bool atomic = (so->protocol->flags & 0x1u) != 0;
    if (atomic && uint64_t(*len) > so->snd.hiwat) return SOE_MSGSIZE;
    if (so->state & SS_CANTSENDMORE) return SOE_PIPE;
    if ((so->state & SS_ISCONNECTED) == 0) {
        if (so->protocol->flags & 0x4u) return SOE_NOTCONN;
        if (addr == nullptr) return SOE_DESTADDRREQ;
    }
    if (!atomic) return tcp_so_send(so, data, len, flags);
    // A datagram goes to the protocol in one piece; it copies the caller's
    // bytes into its own packet.
    netbuf ref{};
    ref.data = const_cast<uint8_t *>(data);
    ref.len = ref.total_len = uint32_t(*len);
    (void)flags;
    const int rc = request(so, PRU_SEND, &ref, const_cast<void *>(addr), addrlen);
    if (rc == 0) *len = 0;
    return rc;
}

extern "C" int sorecv(socket *so, void *addr, uint32_t *addrlen, uint8_t *data, int32_t *len, uint32_t flags) {
    if (so->type == SOCK_STREAM_T) return tcp_so_recv(so, data, len, flags);
    so_buffer *sb = &so->rcv;
    const uint32_t deadline = sb_deadline(sb);
    while (sb->head == nullptr) {
        if (so->error != 0) {
            const int e = so->error;
            so->error = 0;
            return e;
        }
        if (so->state & SS_CANTRCVMORE) {
            *len = 0;
            return 0;
        }
        if (!may_wait(so, flags)) return SOE_WOULDBLOCK;
        const bool in_time = sb_wait_until(so, sb, deadline);
        if (so_valid(so) != 0) return SOE_NOTSOCK;
        if (!in_time && sb->head == nullptr) return SOE_WOULDBLOCK;
    }
    sb_record *r = sb->head;
    if (addr != nullptr && addrlen != nullptr) {
        // *addrlen is the room at addr; the sender's whole length goes back
        memcpy(addr, r->addr, r->addr_len < *addrlen ? r->addr_len : *addrlen);
        *addrlen = r->addr_len;
    }
    const uint32_t n = r->len < uint32_t(*len) ? r->len : uint32_t(*len);
    if (n > 0) pkt_chain_read_at(r->data, 0, data, int32_t(n));
    *len = int32_t(n);
    if ((flags & SO_MSG_PEEK) == 0) {
        // a datagram is read once: what did not fit is gone
        sb->head = r->next;
        if (sb->head == nullptr) sb->tail = nullptr;
        sb->cc -= record_charge(r) + r->len;
        if (r->data != nullptr) pk_free(r->data);
        net_free(r);
    }
    return 0;
}

extern "C" int so_error_map(int32_t error) {
    if (error >= 0) return error;
    switch (error) {
    case -10: return SOE_INVAL;
    case -12: return SOE_OPNOTSUPP;
    case -20: return SOE_NOMEM;
    case -21: return SOE_NOBUFS;
    case -22: return SOE_NOMEM;
    case -24: return SOE_TIMEDOUT;
    case -25: return SOE_INVAL;
    case -30: return SOE_NETUNREACH;
    case -31:
    case -33:
    case -34: return SOE_HOSTUNREACH;
    default: return SOE_OTHER;
    }
}
