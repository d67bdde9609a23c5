// The socket calls (each takes the stack lock, checks the socket, runs the
// socket layer and records the outcome in the socket's error field), the
// descriptor table with its per-family operation tables, the application
// interface over descriptors, and select.
#include <stdio.h>
#include <string.h>

#include "ip4.h"
#include "ipstack_internal.h"
#include "net_text.h"
#include "net_zvapi.h"
#include "raw.h"
#include "socket.h"
#include "tcp.h"

namespace {

// Carries socket calls from an application's descriptor down to the protocol code and reports each
// outcome as a return value plus an error kept in the socket. A zvapi_ call turns its descriptor
// into a socket through the table, checks its arguments and passes on to a t_ call, which holds
// the stack lock while it works. Two locks are in play: where both are held, the descriptor lock
// is taken first and the stack lock inside it, and new code must keep that order. Select works on
// sets of socket pointers, not descriptors, and gives up the stack lock while it sleeps, so it
// checks its sockets again on waking.
struct Locked {
    Locked() { net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER); }
    ~Locked() { net_resource_unlock(NET_LOCK_STACK); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// Success also writes the field, so a call that ends here with 0 wipes out an earlier error. The
// caller must hold the stack lock and have checked the socket already.
int finish(socket *so, int err) {
    so->error = err;
    return err != 0 ? -1 : 0;
}

// A null or short record gives false before any byte is read, so callers may pass an address they
// have not checked and read scope_id only after a true result.
bool link_local6(const void *addr, uint32_t len) {
    if (addr == nullptr || len < sizeof(so_sockaddr_in6)) return false;
    const auto *a = static_cast<const so_sockaddr_in6 *>(addr);
    return a->family == SO_AF_INET6 && a->addr[0] == 0xFE && a->addr[1] == 0x80;
}

}  // namespace

extern "C" socket *t_socket(int family, int type, int protocol) {
    Locked lock;
    socket *so = so_make(family, type, protocol);
    if (so != nullptr) so->error = 0;
    return so;
}

// A null address binds to the wildcard: a zeroed record carrying just the socket's family, with
// the length that family needs. zvapi_bind refuses null, so this path serves direct callers.
extern "C" int t_bind(socket *so, const void *addr, uint32_t len) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    uint8_t any[SO_ADDR_RECORD] = {};
    if (addr == nullptr) {
        any[0] = uint8_t(so->family);
        addr = any;
        len = so->family == SO_AF_INET6 ? sizeof(so_sockaddr_in6) : sizeof(so_sockaddr_in);
    }
    if (so->family == SO_AF_INET6) {
        const auto *a = static_cast<const so_sockaddr_in6 *>(addr);
        // The scope is rewritten on each IPv6 bind, so one left by an earlier call does not
        // linger. A link-local address with scope_id 7 or more falls back to 0 here, while
        // t_connect refuses it.
        so->scope = link_local6(addr, len) && a->scope_id < 7 ? a->scope_id : 0;
    }
    return finish(so, so_bind(so, addr, len));
}

extern "C" int t_connect(socket *so, const void *addr, uint32_t len) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    so->error = 0;
    // A record too short for IPv6 skips the scope handling and leaves so->scope alone; the connect
    // routine below still gets the address and its length to judge.
    if (so->family == SO_AF_INET6 && addr != nullptr && len >= sizeof(so_sockaddr_in6)) {
        const auto *a = static_cast<const so_sockaddr_in6 *>(addr);
        if (link_local6(addr, len)) {
            if (a->scope_id >= 7) return finish(so, SOE_INVAL);
            so->scope = a->scope_id;
        } else {
            so->scope = 0;
        }
    }
    // Streams return here, so their connecting state survives the call and the handshake can go on
    // after it. The lines below serve the other types, which have nothing left to wait for and get
    // the connecting bits cleared whatever the result.
    if (so->type == SOCK_STREAM_T) return finish(so, tcp_so_connect(so, addr, len));
    const int err = so_connect(so, addr, len);
    so->state &= uint16_t(~(SS_ISCONNECTING | 0x2000u));
    return finish(so, err);
}

extern "C" int t_recvfrom(socket *so, void *buf, int32_t len, uint32_t flags, void *from, uint32_t *fromlen) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    uint8_t sender[28];
    uint32_t sender_len = sizeof sender;
    // n goes in as the room in buf and comes back as the byte count to return. An error returns
    // before from and fromlen are touched.
    int32_t n = len;
    const int err = sorecv(so, sender, &sender_len, static_cast<uint8_t *>(buf), &n, flags);
    if (err != 0) return finish(so, err);
    so->error = 0;
    if (from != nullptr && fromlen != nullptr && sender_len != 0) {
        // the caller's record may be shorter than the family's: copy only
        // what fits, tell the whole length
        const uint32_t full = so->family == SO_AF_INET6 ? 28u : 16u;
        // For an IPv4 sender (16 bytes) and a caller's record of 8, 8 bytes are copied and
        // *fromlen becomes 16, which tells the caller that the address was cut.
        const uint32_t have = full < sender_len ? full : sender_len;
        memcpy(from, sender, have < *fromlen ? have : *fromlen);
        *fromlen = full;
    } else if (fromlen != nullptr) {
        *fromlen = 0;   // a datagram without sender (non-IP data): no record to read
    }
    return n;
}

extern "C" int t_sendto(socket *so, const void *buf, int32_t len, uint32_t flags, const void *to, uint32_t tolen) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    // The size ceiling depends on the socket type and, for datagram and raw sockets, on the
    // family. For raw sockets it also depends on whether the caller supplies its own header.
    uint32_t largest;
    if (so->type == SOCK_DGRAM_T)
        largest = so->family == SO_AF_INET6 ? udp6_maxalloc() : udp_maxalloc();
    else if (so->type == SOCK_RAW_T)
        largest = so->family == SO_AF_INET6 ? rawip6_max(so->options & SO_OPT_OWN_HEADER ? 1 : 0)
                                            : rawip_max(so->options & SO_OPT_OWN_HEADER ? 1 : 0);
    else if (so->type == SOCK_STREAM_T || so->type == SOCK_NONIP_T)
        largest = 65535;
    else
        return finish(so, SOE_OTHER);
    // The sign is tested first because a negative length would turn into a huge unsigned number;
    // both cases answer SOE_MSGSIZE.
    if (len < 0 || uint32_t(len) > largest) return finish(so, SOE_MSGSIZE);
    if (so->family == SO_AF_INET6 && link_local6(to, tolen)) {
        const auto *a = static_cast<const so_sockaddr_in6 *>(to);
        if (a->scope_id >= 7) return finish(so, SOE_INVAL);
        so->scope = a->scope_id;
    }
    // left starts as the whole length and is lowered by what was taken, so a 1000-byte send that
    // leaves 200 returns 800. With an error the result is -1, even if some bytes were taken.
    int32_t left = len;
    const int err = so_send(so, to, tolen, static_cast<const uint8_t *>(buf), &left, flags);
    if (finish(so, err) != 0) return -1;
    return len - left;
}

extern "C" int t_shutdown(socket *so, int how) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    const int err = so_shutdown(so, how);
    // The outcome goes into the error field just for how 0 and 1; for other values the field stays
    // as so_shutdown left it.
    if (how == 0 || how == 1) return finish(so, err);
    return err != 0 ? -1 : 0;
}

extern "C" int t_close(socket *so) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    // The result is not stored through finish, because after so_close the socket may no longer
    // exist to be written to.
    return so_close(so) != 0 ? -1 : 0;
}

extern "C" int t_errno(socket *so) {
    Locked lock;
    // The pointer is compared with the live list before it is read, so a stale one yields
    // SOE_NOTSOCK without being dereferenced. Reading the error does not clear it.
    for (socket *s = socket_list(); s != nullptr; s = s->next)
        if (s == so) return so_error_map(so->error);
    return SOE_NOTSOCK;
}

namespace {
// Serves both name calls. The caller's record must hold the full address, 28 bytes for IPv6 or 16
// otherwise; unlike t_recvfrom, a shorter one is refused rather than filled in part. *len changes
// on success alone.
int name_of(socket *so, bool peer, void *addr, uint32_t *len) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    if (peer && (so->state & SS_ISCONNECTED) == 0) return finish(so, SOE_NOTCONN);
    const uint32_t need = so->family == SO_AF_INET6 ? 28u : 16u;
    if (addr == nullptr || len == nullptr || *len < need) return finish(so, SOE_INVAL);
    const int err = so->protocol->usrreq(so, peer ? PRU_PEERADDR : PRU_SOCKADDR, nullptr, addr, *len);
    if (err == 0) *len = need;
    return finish(so, err);
}
}  // namespace

extern "C" int t_getsockname(socket *so, void *addr, uint32_t *len) { return name_of(so, false, addr, len); }
extern "C" int t_getpeername(socket *so, void *addr, uint32_t *len) { return name_of(so, true, addr, len); }

namespace {
// The IP-level options, kept in the socket itself.
int ip_setopt(socket *so, int option, const void *value, uint32_t len) {
    // One byte is enough, since just the first byte of the value is read, whatever length the
    // caller gives.
    if (value == nullptr || len < 1) return SOE_INVAL;
    const uint8_t v = *static_cast<const uint8_t *>(value);
    switch (option) {
    case 3: so->ip_tos = v; return 0;
    case 4: so->ip_ttl = v; return 0;
    case 14: so->scope = v; return 0;
    case 15: so->ip_opt15 = v; return 0;
    case 512: so->options |= 0x200u; return 0;
    case 1024: so->options |= 0x400u; return 0;
    default: return SOE_INVAL;
    }
}
}  // namespace

extern "C" int t_setsockopt(socket *so, int level, int option, const void *value, uint32_t len) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    int err;
    // The IP level is tested first, so the non-IP option numbers reach the protocol under other
    // levels alone.
    if (level == SO_LEVEL_IP) {
        err = ip_setopt(so, option, value, len);
    } else if (option == SO_NONIP_DSSHNDL || option == SO_NONIP_EXTYPE) {
        err = so->protocol->usrreq(so, option == SO_NONIP_DSSHNDL ? PRU_NONIP_DSSHNDL : PRU_NONIP_EXTYPE, nullptr,
                                   const_cast<void *>(value), len);
    } else {
        err = so_setopt(so, level, option, value, len);
    }
    // a refusal is told through the error slot as every other call's (the
    // non-IP handle's registration lets the lock go: the socket may be gone)
    if (err != 0 && so_valid(so) == 0) so->error = err;
    return err != 0 ? -1 : 0;
}

extern "C" int t_getsockopt(socket *so, int level, int option, void *value, uint32_t *len) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    if (level == SO_LEVEL_IP) {
        if (value == nullptr || len == nullptr || *len < 4) return finish(so, SOE_INVAL);
        int32_t v;
        // A stored TTL of 0 means that none was set, and the default 64 is reported for it. The
        // answer is a 4-byte integer although the stored value is a byte, hence the check for *len
        // of at least 4.
        if (option == 4)
            v = so->ip_ttl != 0 ? so->ip_ttl : 64;
        else if (option == 3)
            v = so->ip_tos;
        else
            return finish(so, SOE_INVAL);
        memcpy(value, &v, 4);
        *len = 4;
        return finish(so, 0);
    }
    return finish(so, so_getopt(so, level, option, value, len));
}

// ---- descriptors -----------------------------------------------------------------------
namespace {
// Slots 1 to g_max are used and slot 0 stays empty, so an index of 0 is never valid. A null slot
// is free. Freeing the table does not close the sockets it points to.
socket **g_table = nullptr;
uint32_t g_max = 0;

struct DescLock {
    DescLock() { net_resource_lock(NET_LOCK_SOCKFD, NET_WAIT_FOREVER); }
    ~DescLock() { net_resource_unlock(NET_LOCK_SOCKFD); }
    DescLock(const DescLock &) = delete;
    DescLock &operator=(const DescLock &) = delete;
};

// A descriptor is a slot index combined with exactly one family bit; both bits or neither is
// refused. Index 3 with the IPv4 bit set gives back 3, provided g_max is at least 3.
int32_t index_of(int32_t desc) {
    const bool v4 = (desc & SOCK_DESC_IP4) != 0, v6 = (desc & SOCK_DESC_IP6) != 0;
    if (desc < 0 || desc > 0xFFFF || v4 == v6) return -1;
    const int32_t i = desc & ~(SOCK_DESC_IP4 | SOCK_DESC_IP6);
    return i >= 1 && uint32_t(i) <= g_max ? i : -1;
}
}  // namespace

extern "C" int sock_desc_table_init(int32_t count) {
    sock_desc_table_free();
    // A count outside 1 to NET_ZVAPI_SOCKETS_MAX is replaced by the default instead of failing.
    // One extra slot is allocated below because indexes start at 1.
    g_max = count >= 1 && count <= NET_ZVAPI_SOCKETS_MAX ? uint32_t(count) : NET_ZVAPI_SOCKETS_DEFAULT;
    g_table = static_cast<socket **>(net_zalloc(sizeof(socket *) * (g_max + 1)));
    if (g_table == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "sock_desc_table_init: no memory for %d sockets", int(g_max));
        // With g_max at 0 the loops over the table do not run, so they cannot touch the null
        // pointer.
        g_max = 0;
        return -2;
    }
    return 0;
}

extern "C" void sock_desc_table_free(void) {
    if (g_table != nullptr) net_free(g_table);
    g_table = nullptr;
    g_max = 0;
}

// This finds a slot but does not reserve it: the caller must hold the descriptor lock from here
// until it has stored the socket, or two callers could get the same index.
extern "C" int sock_desc_alloc(void) {
    for (uint32_t i = 1; i <= g_max; ++i)
        if (g_table[i] == nullptr) return int(i);
    return -1;
}

extern "C" int sock_desc_find(const socket *so) {
    // The null test matters because a null socket would otherwise match the first free slot. The
    // index comes back without a family bit.
    for (uint32_t i = 1; i <= g_max; ++i)
        if (g_table[i] == so && so != nullptr) return int(i);
    return -1;
}

extern "C" socket *sock_desc_to_socket(int32_t desc) {
    const int32_t i = index_of(desc);
    if (i < 0 || g_table == nullptr) return nullptr;
    socket *so = g_table[i];
    if (so == nullptr) return nullptr;
    {
        Locked lock;
        // A slot can outlive its socket when that is closed below the descriptor layer. The dead
        // entry is cleared here, which makes the slot free for reuse.
        if (so_valid(so) != 0) {
            g_table[i] = nullptr;
            return nullptr;
        }
    }
    // The family bit must agree with the socket, so an IPv4 socket's index combined with the IPv6
    // bit finds nothing.
    if (so->family == SO_AF_INET && (desc & SOCK_DESC_IP6)) return nullptr;
    if (so->family == SO_AF_INET6 && (desc & SOCK_DESC_IP4)) return nullptr;
    return so;
}

extern "C" void socket_report(void (*line)(const char *text, void *ctx), void *ctx) {
    if (line == nullptr || g_table == nullptr) return;
    // The stack lock stays held while line runs, so the callback should be short and must not wait
    // for work that needs this lock.
    Locked lock;
    for (uint32_t i = 1; i <= g_max; ++i) {
        socket *so = g_table[i];
        if (so == nullptr || so_valid(so) != 0) continue;
        const int desc = int(i) | (so->family == SO_AF_INET6 ? SOCK_DESC_IP6 : SOCK_DESC_IP4);
        char local[64] = "-", peer[64] = "-";
        // the protocol names the pair (a raw socket's port is 0)
        uint8_t rec[SO_ADDR_RECORD];
        // The first pass asks for the local address and the second for the peer. If the protocol
        // refuses, as it may for an unconnected socket, the text stays "-".
        for (int k = 0; k < 2; ++k) {
            memset(rec, 0, sizeof rec);
            if (so->protocol->usrreq(so, k == 0 ? PRU_SOCKADDR : PRU_PEERADDR, nullptr, rec, sizeof rec) != 0) continue;
            char *out = k == 0 ? local : peer;
            char host[48];
            if (so->family == SO_AF_INET6) {
                so_sockaddr_in6 a;
                memcpy(&a, rec, sizeof a);
                ipstack::inet_ntop(SO_AF_INET6, a.addr, host, sizeof host);
                snprintf(out, 64, "[%s]:%u", host, __builtin_bswap16(a.port));
            } else {
                so_sockaddr_in a;
                memcpy(&a, rec, sizeof a);
                ipstack::inet_ntop(SO_AF_INET, &a.addr, host, sizeof host);
                // Ports are kept in network order: port 80 reads as 0x5000 on a little-endian
                // machine and is swapped to 0x0050 for printing.
                snprintf(out, 64, "%s:%u", host, __builtin_bswap16(a.port));
            }
        }
        const char *tcp_state = tcp_state_name(so);
        char text[240];
        snprintf(text, sizeof text, "socket 0x%04x family %u type %u state 0x%04x local %s peer %s rcv %u snd %u%s%s\n",
                 desc, so->family, so->type, so->state, local, peer, so->rcv.cc, so->snd.cc,
                 tcp_state != nullptr ? " tcp " : "", tcp_state != nullptr ? tcp_state : "");
        line(text, ctx);
    }
}

// ---- the application interface -------------------------------------------------------------
extern "C" int32_t zvapi_socket(int32_t family, int32_t type, int32_t protocol) {
    if (family != SO_AF_INET && family != SO_AF_INET6 && family != SO_AF_NONIP) return -1;
    if (type < 1 || type > 4) return -1;
    if (family == SO_AF_NONIP && type != SOCK_NONIP_T) return -1;
    if (g_table == nullptr) return -1;
    // A non-IP socket is made under the IPv4 family, so its descriptor carries the IPv4 bit and
    // passes the family test in sock_desc_to_socket.
    const int table_family = family == SO_AF_INET6 ? SO_AF_INET6 : SO_AF_INET;
    // Held from the slot search until the store, so that no other thread can pick the same slot.
    DescLock dl;
    const int i = sock_desc_alloc();
    if (i < 0) return -1;
    socket *so = t_socket(table_family, type, protocol);
    if (so == nullptr) return -1;
    g_table[i] = so;
    return i | (table_family == SO_AF_INET6 ? SOCK_DESC_IP6 : SOCK_DESC_IP4);
}

extern "C" int32_t zvapi_bind(int32_t fd, const void *addr, int32_t len) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || addr == nullptr || len <= 0) return -1;
    return t_bind(so, addr, uint32_t(len));
}

extern "C" int32_t zvapi_connect(int32_t fd, const void *addr, int32_t len) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || addr == nullptr || len <= 0) return -1;
    return t_connect(so, addr, uint32_t(len));
}

extern "C" int32_t zvapi_listen(int32_t fd, int32_t backlog) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr) return -1;
    return t_listen(so, backlog);
}

extern "C" int32_t zvapi_accept(int32_t fd, void *addr, int32_t *len) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || (addr != nullptr && len == nullptr) || (len != nullptr && *len < 0)) return -1;
    uint32_t l = len != nullptr ? uint32_t(*len) : 0;
    socket *got = t_accept(so, addr, addr != nullptr ? &l : nullptr);
    if (got == nullptr) return -1;
    if (len != nullptr && addr != nullptr) *len = int32_t(l);
    // The descriptor lock is taken only after t_accept has returned, so a wait for a connection
    // does not hold up other descriptor calls.
    DescLock dl;
    const int i = sock_desc_alloc();
    if (i < 0) {
        // With the table full, the accepted connection has no descriptor through which anyone
        // could close it, so it is closed here.
        t_close(got);
        return -1;
    }
    g_table[i] = got;
    return i | (got->family == SO_AF_INET6 ? SOCK_DESC_IP6 : SOCK_DESC_IP4);
}

extern "C" int32_t zvapi_setsockopt(int32_t fd, int32_t level, int32_t option, const void *value, int32_t len) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr) return -1;
    return t_setsockopt(so, level, option, value, uint32_t(len));
}

extern "C" int32_t zvapi_getsockopt(int32_t fd, int32_t level, int32_t option, void *value, int32_t *len) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || value == nullptr || len == nullptr || *len == 0) return -1;
    uint32_t l = uint32_t(*len);
    const int rc = t_getsockopt(so, level, option, value, &l);
    *len = int32_t(l);
    return rc;
}

extern "C" int32_t zvapi_socketclose(int32_t fd) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr) return -1;
    DescLock dl;
    // The slot is looked up before the close, while the pointer still stands for a live socket,
    // and cleared under the same lock so that it cannot be handed out in between.
    const int i = sock_desc_find(so);
    t_close(so);
    if (i > 0) g_table[i] = nullptr;
    return 0;
}

extern "C" int32_t zvapi_errno(int32_t fd) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr) return -1;
    return t_errno(so);
}

extern "C" int32_t zvapi_recv_from(int32_t fd, void *buf, int32_t len, int32_t flags, void *from, int32_t *fromlen) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || buf == nullptr || len < 1 || raw255_not_ready(so)) return -1;
    // A socket with a TLS hook is refused, so a plain read cannot take bytes out of its stream or
    // datagrams. zvapi_recv comes through here and is bound by the same rule.
    if (so->type == SOCK_DGRAM_T && so->dgram_tls_hook != nullptr) return -1;
    if (so->type == SOCK_STREAM_T && so->stream_tls_hook != nullptr) return -1;
    // fl carries the room for the sender in and the full address length out, so *fromlen may come
    // back larger than it went in.
    uint32_t fl = 0;
    if (fromlen != nullptr) {
        if (*fromlen < 0) return -1;
        fl = uint32_t(*fromlen);
    }
    const int rc = t_recvfrom(so, buf, len, uint32_t(flags), from, fromlen != nullptr ? &fl : nullptr);
    if (fromlen != nullptr) *fromlen = int32_t(fl);
    return rc;
}

extern "C" int32_t zvapi_recv(int32_t fd, void *buf, int32_t len, int32_t flags) {
    return zvapi_recv_from(fd, buf, len, flags, nullptr, nullptr);
}

extern "C" int32_t zvapi_sendto(int32_t fd, const void *buf, int32_t len, int32_t flags, const void *to,
                                int32_t tolen) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || buf == nullptr || len < 1 || raw255_not_ready(so)) return -1;
    if ((fd & SOCK_DESC_IP6) && so->family != SO_AF_INET6) return -1;
    // Without a destination the length is ignored, so a null address with a negative tolen is
    // accepted as a send to the connected peer.
    if (to == nullptr) tolen = 0;
    if (tolen < 0) return -1;
    return t_sendto(so, buf, len, uint32_t(flags), to, uint32_t(tolen));
}

extern "C" int32_t zvapi_send(int32_t fd, const void *buf, int32_t len, int32_t flags) {
    return zvapi_sendto(fd, buf, len, flags, nullptr, 0);
}

extern "C" int32_t zvapi_getpeername(int32_t fd, void *addr, int32_t *len) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || addr == nullptr || len == nullptr || *len < 0) return -1;
    uint32_t l = uint32_t(*len);
    const int rc = t_getpeername(so, addr, &l);
    *len = int32_t(l);
    return rc;
}

extern "C" int32_t zvapi_getsockname(int32_t fd, void *addr, int32_t *len) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || addr == nullptr || len == nullptr || *len < 0) return -1;
    uint32_t l = uint32_t(*len);
    const int rc = t_getsockname(so, addr, &l);
    *len = int32_t(l);
    return rc;
}

extern "C" int32_t zvapi_shutdown(int32_t fd, int32_t how) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr) return -1;
    return t_shutdown(so, how);
}

// ---- descriptor sets and select ------------------------------------------------------------
namespace {

bool in_set(const zv_fd_set *set, const socket *so) {
    // The count comes from the caller's memory, so the loop is also bounded by the array size.
    for (uint32_t i = 0; i < set->fd_count && i < ZV_FD_SETSIZE; ++i)
        if (set->fd_array[i] == so) return true;
    return false;
}

// Duplicates are not looked for: a socket added twice takes two places and is counted twice by
// select. The caller must have made sure that fd_count is sensible.
void fd_set_add(zv_fd_set *set, socket *so) {
    if (set->fd_count < ZV_FD_SETSIZE) set->fd_array[set->fd_count++] = so;
}

enum class Want { read, write, except };

// Called with the stack lock held. It is not a pure test: the read case can use up a state bit.
bool ready(socket *so, Want w) {
    switch (w) {
    case Want::read:
        // a held record is readable even when empty (a bare message of 0 bytes)
        if (so->rcv.cc > 0 || so->rcv.head != nullptr || (so->state & SS_CANTRCVMORE)) return true;
        // The 0x400 bit reports readiness once for a socket with a TLS hook: it is cleared as it
        // is seen, so the next check is false unless the bit was set again.
        if ((so->dgram_tls_hook != nullptr || so->stream_tls_hook != nullptr) && (so->state & 0x400u)) {
            so->state &= uint16_t(~0x400u);
            return true;
        }
        return false;
    case Want::write:
        // Writable means room below the high-water mark, plus a connection where the protocol's
        // 0x4 flag asks for one. With hiwat 8192, 8191 queued bytes pass and 8192 do not. A closed
        // send side also counts, so that the writer wakes and learns of it.
        return (so->snd.cc < so->snd.hiwat &&
                ((so->state & SS_ISCONNECTED) || (so->protocol->flags & 0x4u) == 0)) ||
               (so->state & SS_CANTSENDMORE);
    case Want::except:
        // The two excluded errors mean that work is still under way, not that it failed. The error
        // is left in place for t_errno.
        return so->error != 0 && so->error != SOE_WOULDBLOCK && so->error != SOE_INPROGRESS;
    }
    return false;
}

}  // namespace

extern "C" int32_t zvapi_fd_zero(zv_fd_set *set) {
    if (set == nullptr) return -1;
    memset(set, 0, sizeof *set);
    return 0;
}

extern "C" int32_t zvapi_fd_set(int32_t fd, zv_fd_set *set) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || set == nullptr || raw255_not_ready(so)) return -1;
    if (set->fd_count > ZV_FD_SETSIZE) set->fd_count = ZV_FD_SETSIZE;
    fd_set_add(set, so);   // a full set stays as it is
    return 0;
}

extern "C" int32_t zvapi_fd_clr(int32_t fd, zv_fd_set *set) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || set == nullptr) return -1;
    uint32_t n = set->fd_count < ZV_FD_SETSIZE ? set->fd_count : ZV_FD_SETSIZE;
    // Removes each copy of the socket. From [A, B, A], clearing A gives [B, A], then [B]. Stepping
    // i back rechecks the entry that moved into the gap; at i 0 it wraps and the loop's ++i brings
    // it back to 0.
    for (uint32_t i = 0; i < n; ++i)   // fd_set_remove
        if (set->fd_array[i] == so) {
            memmove(&set->fd_array[i], &set->fd_array[i + 1], (n - i - 1) * sizeof(socket *));
            set->fd_array[--n] = nullptr;
            --i;
        }
    set->fd_count = n;
    return 0;
}

extern "C" int32_t zvapi_fd_isset(int32_t fd, zv_fd_set *set) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || set == nullptr) return -1;
    return in_set(set, so) ? 1 : 0;
}

// Returns the number of ready entries over the three sets, 0 on time-out or -1 for a bad socket.
// The work is done on copies, so on -1 the caller's sets are unchanged.
extern "C" int t_select(zv_fd_set *rd, zv_fd_set *wr, zv_fd_set *ex, int64_t ticks) {
    zv_fd_set *sets[3] = {rd, wr, ex};
    zv_fd_set in[3] = {}, out[3] = {};
    uint32_t total = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) continue;
        in[k] = *sets[k];
        if (in[k].fd_count > ZV_FD_SETSIZE) in[k].fd_count = ZV_FD_SETSIZE;
        total += in[k].fd_count;
    }
    // Tick arithmetic is modulo 2^32, and the signed difference taken later survives the wrap:
    // with deadline 5 and the clock at 0xFFFFFFFB, 10 ticks are left.
    const uint32_t deadline = stack_ticks() + uint32_t(ticks);
    if (total == 0) {
        // No socket means no event to wait on, so a finite time is simply slept, before the stack
        // lock is taken. An endless wait returns at once.
        if (ticks != NET_WAIT_FOREVER && ticks > 0) osport_sleep_counts(uint64_t(ticks) * 1000u);
        return 0;
    }
    Locked lock;
    socket *first = nullptr;
    // Liveness is checked for the whole input before any wait event is redirected, so this refusal
    // leaves the sockets as they were.
    for (int k = 0; k < 3; ++k)
        for (uint32_t i = 0; i < in[k].fd_count; ++i)
            if (so_valid(in[k].fd_array[i]) != 0) {
                MSG_LOG(MSG_LVL_ERROR, "t_select : returning error invalid socket");
                return -1;
            }
    for (int k = 0; k < 3; ++k)
        for (uint32_t i = 0; i < in[k].fd_count; ++i) {
            socket *so = in[k].fd_array[i];
            if (so->protocol == nullptr) {
                MSG_LOG(MSG_LVL_ERROR, "t_select : returning error invalid socket and socket state");
                return -1;
            }
            if (first == nullptr) first = so;
            // one event for all: a wake-up on any of them ends the wait
            so->wait_ev = first->own_ev;
        }
    int count = 0;
    bool timed_out = false;
    for (;;) {
        for (int k = 0; k < 3; ++k) {
            const Want w = k == 0 ? Want::read : k == 1 ? Want::write : Want::except;
            for (uint32_t i = 0; i < in[k].fd_count; ++i) {
                socket *so = in[k].fd_array[i];
                // A socket that is not ready gets its buffer marked for select, the send buffer
                // for writing and the receive buffer otherwise, while the stack lock is still
                // held.
                if (ready(so, w)) {
                    fd_set_add(&out[k], so);
                    ++count;
                } else {
                    (w == Want::write ? so->snd : so->rcv).flags |= SB_SEL;
                }
            }
        }
        // The test comes after the scan, so a time-out still gets one last look and data that
        // arrived just as the wait ended is reported.
        if (count > 0 || timed_out) break;
        int64_t wait = NET_WAIT_FOREVER;
        if (ticks != NET_WAIT_FOREVER) {
            const int32_t left = int32_t(deadline - stack_ticks());
            if (left < 1) break;
            wait = int64_t(left) * 1000;
        }
        // The lock must be let go here, or no other thread could deliver the data being waited
        // for. Sockets may be closed in the meantime, which is why they are checked again below.
        net_resource_unlock(NET_LOCK_STACK);
        // a wait shorter than the OS's tick ends at once: its time-out is
        // the end even when the clock has not moved
        timed_out = osport_event_wait(first->own_ev, wait) == 0 && wait != NET_WAIT_FOREVER;
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        // a socket closed meanwhile leaves the sets as not live
        for (int k = 0; k < 3; ++k)
            for (uint32_t i = 0; i < in[k].fd_count; ++i)
                if (so_valid(in[k].fd_array[i]) != 0) {
                    // Closes the gap so that the next scan cannot touch the dead pointer; i then
                    // steps back to look at the entry that moved in.
                    for (uint32_t j = i; j + 1 < in[k].fd_count; ++j) in[k].fd_array[j] = in[k].fd_array[j + 1];
                    --in[k].fd_count;
                    --i;
                }
        // The shared event belongs to the first socket, so once that is gone there is nothing left
        // to wait on. The call ends with 0 and the others get their own events back below.
        if (so_valid(first) != 0) break;
    }
    for (int k = 0; k < 3; ++k)
        for (uint32_t i = 0; i < in[k].fd_count; ++i) {
            socket *so = in[k].fd_array[i];
            if (so_valid(so) != 0) continue;
            // Gives each live socket its own event again; left redirected, its later wake-ups
            // would go to the first socket's event.
            so->wait_ev = so->own_ev;
            so->rcv.flags &= uint16_t(~SB_SEL);
            so->snd.flags &= uint16_t(~SB_SEL);
        }
    // The caller's sets now hold just the ready sockets and are empty after a time-out, so they
    // must be filled again before the next call.
    for (int k = 0; k < 3; ++k)
        if (sets[k] != nullptr) *sets[k] = out[k];
    return count;
}

extern "C" int32_t zvapi_select(zv_fd_set *rd, zv_fd_set *wr, zv_fd_set *ex, int32_t timeout_ms) {
    int64_t ticks = NET_WAIT_FOREVER;
    // Only -1 waits for ever; other negative values count as 0. A result of 0 ticks is raised to
    // 1, so a zero time-out may still wait up to a tick when nothing is ready.
    if (timeout_ms != -1) {
        ticks = int64_t(stack_ms_to_ticks(uint32_t(timeout_ms < 0 ? 0 : timeout_ms)));
        if (ticks == 0) ticks = 1;
    }
    return t_select(rd, wr, ex, ticks);
}

namespace ipstack_internal {
// Forgets the table without freeing it, unlike sock_desc_table_free; sock_desc_table_init must run
// again before descriptors work.
void sock_desc_reset_for_tests() {
    g_table = nullptr;
    g_max = 0;
}
}  // namespace ipstack_internal
