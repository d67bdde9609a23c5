// The network information calls of applications: interface names, numbers
// and addresses.
#include "net_info.h"

#include <string.h>

#include "ipstack_internal.h"
#include "netif.h"

namespace {

// The interface of that name (compared over at most 20 characters) and its
// number 1..; 0 when absent. Called with the stack's lock held.
int number_of(const char *ifname) {
    if (ifname == nullptr) return 0;
    int n = 1;
    for (const netif *i = if_list(); i != nullptr; i = i->next, ++n)
        if (strncmp(i->name, ifname, 20) == 0) return n;
    return 0;
}

}  // namespace

extern "C" int net_ifname_to_index(const char *ifname) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const int n = number_of(ifname);
    net_resource_unlock(NET_LOCK_STACK);
    return n;
}

extern "C" int zvapi_Net_Interface_Exist(const char *ifname) { return net_ifname_to_index(ifname) > 0 ? 1 : 0; }

extern "C" int zvapi_Net_IPv6_Get_Scope_ID(const char *ifname, uint32_t *scope_id) {
    if (ifname == nullptr || scope_id == nullptr) return -1;
    const int n = net_ifname_to_index(ifname);
    if (n <= 0) return -2;
    *scope_id = uint32_t(n);
    return 0;
}
