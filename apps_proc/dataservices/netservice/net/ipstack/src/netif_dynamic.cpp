// Interfaces made and deleted at run time, and the sockets of an interface
// that goes down.
#include <string.h>

#include "ipstack_internal.h"
#include "net_text.h"
#include "netif.h"
#include "socket.h"
#include "tcp_internal.h"

using namespace ipstack_internal;
using namespace tcpi;

namespace {

// Adds and removes interfaces while the stack runs, and aborts the TCP sockets tied to an
// interface or a local address. netif_add links a zeroed interface, lets its init fill it in and
// undoes everything on failure; netif_remove takes back what netif_add made, once it is down. The
// list itself lives behind if_append and if_unlink, and the stored interface count is refreshed
// from its length after each change.
constexpr size_t kNameChars = 18;

uint32_t list_length() {
    uint32_t n = 0;
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next) ++n;
    return n;
}

}  // namespace

extern "C" int netif_add(netif_add_init_fn init, const char *name, void *arg) {
    if (list_length() >= NETIF_SLOTS) return NET_ERR_NO_RESOURCE;
    auto *ifp = static_cast<netif *>(net_zalloc(sizeof(netif)));
    if (ifp == nullptr) return NET_ERR_NO_MEMORY;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    if_append(ifp);
    ifp->n_mib = &ifp->mib;
    // Set before init runs, so init must add its flags with |=. A plain assignment would lose the
    // dynamic flag, and netif_remove would then refuse the interface.
    ifp->n_flags = NETIF_FLAG_DYNAMIC;
    if (name != nullptr) strncpy(ifp->name, name, kNameChars);   // the rest of the name stays zero
    int rc = init != nullptr ? init(ifp, arg) : 0;
    // The maxima were fixed at start-up and are not raised here. If the largest MTU then was 1514,
    // a new interface asking for 1600 is refused.
    if (rc == 0 && (ifp->lnh > if_max_lnh() || ifp->mtu > if_max_mtu())) rc = NET_ERR_MALFORMED;
    if (rc == 0) {
        if (ifp->reg_type != nullptr) {
            uint16_t types[4];
            // Catches the new interface up on link types registered before it existed.
            const uint32_t n = link_types(types);
            for (uint32_t i = 0; i < n && types[i] != 0; ++i) ifp->reg_type(types[i], ifp);
        }
        // Starts down whatever init set; if_set_state brings it up.
        ifp->mib.ifAdminStatus = NETIF_DOWN;
        ifp->mib.ifOperStatus = NETIF_DOWN;
        if_count_set(list_length());
    } else {
        if_unlink(ifp);
        net_free(ifp);
    }
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}

extern "C" int netif_remove(netif *ifp) {
    if (ifp == nullptr || (ifp->n_flags & NETIF_FLAG_DYNAMIC) == 0 || ifp->mib.ifAdminStatus != NETIF_DOWN ||
        ifp->mib.ifOperStatus != NETIF_DOWN)
        return NET_ERR_NOT_ALLOWED;
    if (ifp->n_setstate != nullptr) {
        // The driver is asked before anything is unlinked, so a refusal leaves the interface in
        // place.
        const int rc = ifp->n_setstate(ifp, NETIF_STATE_REMOVE);
        if (rc != 0) return rc;
    }
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    if (!if_unlink(ifp)) {
        net_resource_unlock(NET_LOCK_STACK);
        return NET_ERR_NOBODY;
    }
    if_count_set(list_length());
    net_resource_unlock(NET_LOCK_STACK);
    net_free(ifp);
    return 0;
}

namespace {

// Aborts every TCP socket the test picks (net lock 4 held), taking each
// socket's successor first: an abort may free the socket.
template <typename Bound>
void abort_tcp_where(Bound bound) {
    for (socket *so = socket_list(), *next = nullptr; so != nullptr; so = next) {
        next = so->next;
        const tcp_ctl *tp = ctl_of(so);
        if (tp != nullptr && bound(*tp)) so_abort(so);
    }
}

}  // namespace

extern "C" void netif_abort_sockets(netif *ifp) {
    abort_tcp_where([ifp](const tcp_ctl &tp) { return tp.ifp == ifp; });
}

namespace ipstack_internal {

// An unset local address is zero, so without this test a zero argument would abort each IPv4
// socket not yet bound.
void tcp_abort_bound4(uint32_t addr) {
    if (addr == 0) return;
    abort_tcp_where([addr](const tcp_ctl &tp) { return tp.family == SO_AF_INET && tp.lhost == addr; });
}

void tcp_abort_bound6(const uint8_t addr[16]) {
    static const uint8_t kNone[16] = {};
    if (memcmp(addr, kNone, 16) == 0) return;
    abort_tcp_where([addr](const tcp_ctl &tp) {
        return tp.family == SO_AF_INET6 && memcmp(tp.lhost6, addr, 16) == 0;
    });
}

}  // namespace ipstack_internal
