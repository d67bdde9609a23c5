// The socket calls (each takes the stack lock, checks the socket, runs the
// socket layer and records the outcome in the socket's error field), the
// descriptor table with its per-family operation tables, the application
// interface over descriptors, and select.
#include <string.h>

#include "ipstack_internal.h"
#include "net_text.h"
#include "net_zvapi.h"
#include "socket.h"

namespace {

struct Locked {
    Locked() { net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER); }
    ~Locked() { net_resource_unlock(NET_LOCK_STACK); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

int finish(socket *so, int err) {
    so->error = err;
    return err != 0 ? -1 : 0;
}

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
        so->scope = link_local6(addr, len) && a->scope_id < 7 ? a->scope_id : 0;
    }
    return finish(so, so_bind(so, addr, len));
}

extern "C" int t_connect(socket *so, const void *addr, uint32_t len) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    so->error = 0;
    if (so->family == SO_AF_INET6 && addr != nullptr && len >= sizeof(so_sockaddr_in6)) {
        const auto *a = static_cast<const so_sockaddr_in6 *>(addr);
        if (link_local6(addr, len)) {
            if (a->scope_id >= 7) return finish(so, SOE_INVAL);
            so->scope = a->scope_id;
        } else {
            so->scope = 0;
        }
    }
    const int err = so_connect(so, addr, len);
    so->state &= uint16_t(~(SS_ISCONNECTING | 0x2000u));
    return finish(so, err);
}

extern "C" int t_recvfrom(socket *so, void *buf, int32_t len, uint32_t flags, void *from, uint32_t *fromlen) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    uint8_t sender[28];
    uint32_t sender_len = 0;
    int32_t n = len;
    const int err = sorecv(so, sender, &sender_len, static_cast<uint8_t *>(buf), &n, flags);
    if (err != 0) return finish(so, err);
    so->error = 0;
    if (from != nullptr && fromlen != nullptr && sender_len != 0) {
        // the caller's record may be shorter than the family's: copy only
        // what fits, tell the whole length
        const uint32_t full = so->family == SO_AF_INET6 ? 28u : 16u;
        const uint32_t have = full < sender_len ? full : sender_len;
        memcpy(from, sender, have < *fromlen ? have : *fromlen);
        *fromlen = full;
    }
    return n;
}

extern "C" int t_sendto(socket *so, const void *buf, int32_t len, uint32_t flags, const void *to, uint32_t tolen) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    uint32_t largest;
    if (so->type == SOCK_DGRAM_T)
        largest = so->family == SO_AF_INET6 ? udp6_maxalloc() : udp_maxalloc();
    else if (so->type == SOCK_STREAM_T || so->type == SOCK_RAW_T || so->type == SOCK_NONIP_T)
        largest = 65535;
    else
        return finish(so, SOE_OTHER);
    if (len < 0 || uint32_t(len) > largest) return finish(so, SOE_MSGSIZE);
    if (so->family == SO_AF_INET6 && link_local6(to, tolen)) {
        const auto *a = static_cast<const so_sockaddr_in6 *>(to);
        if (a->scope_id >= 7) return finish(so, SOE_INVAL);
        so->scope = a->scope_id;
    }
    int32_t left = len;
    const int err = so_send(so, to, tolen, static_cast<const uint8_t *>(buf), &left, flags);
    if (finish(so, err) != 0) return -1;
    return len - left;
}

extern "C" int t_shutdown(socket *so, int how) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    const int err = so_shutdown(so, how);
    if (how == 0 || how == 1) return finish(so, err);
    return err != 0 ? -1 : 0;
}

extern "C" int t_close(socket *so) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    return so_close(so) != 0 ? -1 : 0;
}

extern "C" int t_errno(socket *so) {
    Locked lock;
    for (socket *s = socket_list(); s != nullptr; s = s->next)
        if (s == so) return so_error_map(so->error);
    return SOE_NOTSOCK;
}

namespace {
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

extern "C" int t_setsockopt(socket *so, int level, int option, const void *value, uint32_t len) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    const int err = so_setopt(so, level, option, value, len);
    return err != 0 ? -1 : 0;
}

extern "C" int t_getsockopt(socket *so, int level, int option, void *value, uint32_t *len) {
    Locked lock;
    if (so_valid(so) != 0) return -1;
    return finish(so, so_getopt(so, level, option, value, len));
}

// ---- descriptors -----------------------------------------------------------------------
namespace {
socket **g_table = nullptr;
uint32_t g_max = 0;

struct DescLock {
    DescLock() { net_resource_lock(NET_LOCK_SOCKFD, NET_WAIT_FOREVER); }
    ~DescLock() { net_resource_unlock(NET_LOCK_SOCKFD); }
    DescLock(const DescLock &) = delete;
    DescLock &operator=(const DescLock &) = delete;
};

int32_t index_of(int32_t desc) {
    const bool v4 = (desc & SOCK_DESC_IP4) != 0, v6 = (desc & SOCK_DESC_IP6) != 0;
    if (desc < 0 || desc > 0xFFFF || v4 == v6) return -1;
    const int32_t i = desc & ~(SOCK_DESC_IP4 | SOCK_DESC_IP6);
    return i >= 1 && uint32_t(i) <= g_max ? i : -1;
}
}  // namespace

extern "C" int sock_desc_table_init(int32_t count) {
    sock_desc_table_free();
    g_max = count >= 1 && count <= NET_ZVAPI_SOCKETS_MAX ? uint32_t(count) : NET_ZVAPI_SOCKETS_DEFAULT;
    g_table = static_cast<socket **>(net_zalloc(sizeof(socket *) * (g_max + 1)));
    if (g_table == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "sock_desc_table_init: no memory for %d sockets", int(g_max));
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

extern "C" int sock_desc_alloc(void) {
    for (uint32_t i = 1; i <= g_max; ++i)
        if (g_table[i] == nullptr) return int(i);
    return -1;
}

extern "C" int sock_desc_find(const socket *so) {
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
        if (so_valid(so) != 0) {
            g_table[i] = nullptr;
            return nullptr;
        }
    }
    if (so->family == SO_AF_INET && (desc & SOCK_DESC_IP6)) return nullptr;
    if (so->family == SO_AF_INET6 && (desc & SOCK_DESC_IP4)) return nullptr;
    return so;
}

// ---- the application interface -------------------------------------------------------------
extern "C" int32_t zvapi_socket(int32_t family, int32_t type, int32_t protocol) {
    if (family != SO_AF_INET && family != SO_AF_INET6 && family != SO_AF_NONIP) return -1;
    if (type < 1 || type > 4) return -1;
    if (family == SO_AF_NONIP && type != SOCK_NONIP_T) return -1;
    if (g_table == nullptr) return -1;
    const int table_family = family == SO_AF_INET6 ? SO_AF_INET6 : SO_AF_INET;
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

extern "C" int32_t zvapi_listen(int32_t fd, int32_t) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr) return -1;
    Locked lock;
    return finish(so, SOE_OPNOTSUPP);   // no stream protocol yet
}

extern "C" int32_t zvapi_accept(int32_t fd, void *addr, int32_t *len) {
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr || (addr != nullptr && len == nullptr)) return -1;
    Locked lock;
    return finish(so, (so->options & 0x2u) == 0 ? SOE_INVAL : SOE_OPNOTSUPP);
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
    if (so == nullptr || buf == nullptr || len < 1) return -1;
    if (so->type == SOCK_DGRAM_T && so->dgram_tls_hook != nullptr) return -1;
    if (so->type == SOCK_STREAM_T && so->stream_tls_hook != nullptr) return -1;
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
    if (so == nullptr || buf == nullptr || len < 1) return -1;
    if ((fd & SOCK_DESC_IP6) && so->family != SO_AF_INET6) return -1;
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

namespace ipstack_internal {
void sock_desc_reset_for_tests() {
    g_table = nullptr;
    g_max = 0;
}
}  // namespace ipstack_internal
