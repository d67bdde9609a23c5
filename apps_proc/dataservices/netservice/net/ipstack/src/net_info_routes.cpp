// The route tables' calls for applications (add, delete, list; IPv4 and
// IPv6) and the IPv6 address query of an interface.
#include <string.h>

#include "ip4.h"
#include "ip6.h"
#include "ip6_internal.h"
#include "ipstack_internal.h"
#include "net_console.h"
#include "net_info.h"
#include "net_text.h"
#include "netif.h"

namespace {

// Holds the stack's lock for a scope.
struct StackLock {
    // Waits without limit. The destructor gives the lock back on each way out of the scope, which
    // lets the calls below return early.
    StackLock() { net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER); }
    ~StackLock() { net_resource_unlock(NET_LOCK_STACK); }
    // A copy would release the same lock a second time, so copying is ruled out.
    StackLock(const StackLock &) = delete;
    StackLock &operator=(const StackLock &) = delete;
};

// size must be at least 1, since one byte is kept for the terminator. A null interface gives an
// empty name, and a longer one is cut to size - 1 characters.
void copy_name(char *to, size_t size, const netif *ifp) {
    size_t n = ifp != nullptr ? strnlen(ifp->name, size - 1) : 0;
    if (n != 0) memcpy(to, ifp->name, n);
    to[n] = 0;
}

}  // namespace

extern "C" int zvapi_Net_IPv4_Route(const char *ifname, int32_t command, const uint32_t *dst, const uint32_t *mask,
                                    const uint32_t *gw, zvapi_ip4_route_list *list) {
    // Listing also needs all the pointers, though it reads neither dst, mask nor gw; a caller that
    // only lists must still pass valid ones.
    if (ifname == nullptr || dst == nullptr || mask == nullptr || gw == nullptr || list == nullptr) return -1;
    if (command == ZVAPI_ROUTE_LIST) {
        // the list is read without the lock: a route changing meanwhile
        // shows either way
        const rt_entry *table = rt_table();
        list->count = 0;
        for (uint32_t i = 0; table != nullptr && i < RT_ENTRIES; ++i) {
            const rt_entry &e = table[i];
            // Skips free rows and also routes whose destination is 0, so a default route does not
            // appear in the list.
            if (e.ifp == nullptr || e.ipRouteDest == 0) continue;
            // count moves on only for rows that are kept, so the output has no gaps even when the
            // table does. The array must have room for the table's RT_ENTRIES rows.
            zvapi_ip4_route_entry &out = list->route[list->count++];
            memset(&out, 0, sizeof out);
            out.dst = e.ipRouteDest;
            out.mask = e.ipRouteMask;
            out.next_hop = e.ipRouteNextHop;
            copy_name(out.ifname, sizeof out.ifname, e.ifp);
        }
        return 0;
    }
    if (command != ZVAPI_ROUTE_ADD && command != ZVAPI_ROUTE_DEL) return -1;
    // Taken before the lookup and held through the change, so the interface found is still the one
    // whose index goes to the table.
    StackLock held;
    netif *ifp = if_find(ifname);
    if (ifp == nullptr) return -1;
    if (command == ZVAPI_ROUTE_ADD) return rt_add(*dst, *mask, *gw, if_index(ifp), RT_PROTO_STATIC) != nullptr ? 0 : -1;
    // Success means that at least one route was removed; deleting a route that does not exist
    // answers -1.
    return rt_delete(*dst, *mask, if_index(ifp)) > 0 ? 0 : -1;
}

extern "C" int zvapi_Net_IPv6_Route(const char *ifname, int32_t command, const uint8_t *prefix,
                                    const uint32_t *prefix_len, const uint8_t *next_hop, zvapi_ip6_route_list *list) {
    console_printf("sizeof(ip6_route)=%u\r\n", unsigned(sizeof(ip6_route_entry)));
    if (ifname == nullptr || prefix == nullptr || prefix_len == nullptr || next_hop == nullptr || list == nullptr)
        return -1;
    if (command == ZVAPI_ROUTE_LIST) {
        // Unlike the IPv4 list, this one holds the lock for the whole walk, console output
        // included. A table that is not there yet gives a count of 0 and still answers 0.
        StackLock held;
        list->count = 0;
        for (uint32_t i = 0; ip6i::g.routes != nullptr && i < IP6_ROUTES; ++i) {
            const ip6_route_entry &e = ip6i::g.routes[i];
            if (e.in_use == 0) continue;
            zvapi_ip6_route_entry &out = list->route[list->count++];
            memset(&out, 0, sizeof out);
            memcpy(out.prefix, e.prefix, 16);
            out.prefix_len = e.len;
            memcpy(out.next_hop, e.gateway, 16);
            out.metric = e.metrics[0];
            // Numbers start at 1 so that 0 can mean a route without an interface: an if_index of 0
            // is stored as 1.
            out.router_index = e.ifp != nullptr ? uint32_t(if_index(e.ifp) + 1) : 0;
            copy_name(out.ifname, sizeof out.ifname, e.ifp);
            char p[48], h[48];
            console_printf("%s/%d %s %s\r\n", ip6_to_text(e.prefix, p), int(e.len), ip6_to_text(e.gateway, h), out.ifname);
        }
        console_printf("route count=%d\r\n", int(list->count));
        return 0;
    }
    if (command != ZVAPI_ROUTE_ADD && command != ZVAPI_ROUTE_DEL) return -1;
    // Checked only for add and delete, since listing does not use the prefix. A length of 0 is
    // refused, so a default route cannot be added or deleted through this call.
    if (*prefix_len < 1 || *prefix_len > 128) return -1;
    StackLock held;
    netif *ifp = if_find(ifname);
    if (ifp == nullptr || (ifp->n_flags & NF_IPV6) == 0) return -1;
    if (command == ZVAPI_ROUTE_ADD) {
        // Routes added here start with all four metrics at zero.
        const uint32_t metrics[4] = {};
        return ip6_route_add(prefix, *prefix_len, next_hop, metrics, ifp) != nullptr ? 0 : -1;
    }
    return ip6_route_delete(prefix, *prefix_len, ifp) > 0 ? 0 : -1;
}

// The addresses and lengths come in different orders: global is first among the addresses, but
// link-local is first among the lengths. The types are the same, so the compiler does not notice
// swapped arguments.
extern "C" int zvapi_Net_IPv6_Get_Address(const char *ifname, uint8_t *global, uint8_t *link_local, uint8_t *fourth,
                                          uint8_t *third, uint32_t *ll_len, uint32_t *global_len,
                                          uint32_t *fourth_len, uint32_t *third_len) {
    if (ifname == nullptr) return -1;
    StackLock held;
    const netif *ifp = if_find(ifname);
    if (ifp == nullptr || (ifp->n_flags & NF_IPV6) == 0) return -1;
    // The interface keeps three records: global, link-local and the
    // auxiliary one (the third); there is no fourth, so its outputs stay.
    struct Out {
        uint32_t slot;
        uint8_t *addr;
        uint32_t *len;
    };
    // Pairs each record with its own address and length output, which sorts out the differing
    // parameter order in one place.
    const Out outs[] = {{NETIF_IP6_GLOBAL, global, global_len},
                        {NETIF_IP6_LINKLOCAL, link_local, ll_len},
                        {NETIF_IP6_AUX, third, third_len}};
    (void)fourth;
    (void)fourth_len;
    for (const Out &o : outs) {
        const netif_ip6_addr &rec = ifp->ip6.addrs[o.slot];
        // An unused record leaves its outputs as they were, and the call still answers 0. Callers
        // should clear the buffers first to see which addresses exist.
        if (rec.state == 0) continue;
        // Address and length are optional one by one, so a caller may ask for just one of them.
        if (o.addr != nullptr) memcpy(o.addr, rec.addr, 16);
        if (o.len != nullptr) *o.len = rec.prefix_len;
    }
    return 0;
}
