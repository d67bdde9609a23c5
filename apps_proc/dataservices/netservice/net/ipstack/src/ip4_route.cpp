// The IPv4 route table, its one-entry cache and the next-hop choice.
#include <string.h>

#include "ip4_internal.h"
#include "net_text.h"

using namespace ip4_internal;

namespace {

// Chooses the interface and next hop for a destination and keeps the table behind that choice.
// Lookups pass through choose, which tries the cached route, the table, the interfaces' own
// subnets, the source address and finally a default gateway. rt_add and rt_delete change the
// table, and on-link destinations add host routes to it as they are used. The cache points into
// the table, so code that clears or reuses a slot must also drop a cache pointer to it.
rt_entry *g_table;
rt_entry *g_cached;

// Which route may push out which: static routes outrank everything.
constexpr uint8_t kPriority[12] = {0, 240, 255, 240, 202, 160, 128, 128, 176, 0, 0, 0};
// Protocol numbers of 12 and up rank lowest, like those listed as 0.
uint8_t priority(uint32_t proto) { return proto < 12 ? kPriority[proto] : 0; }

// A next hop of 0 marks a free slot, which is why rt_add refuses one and clearing an entry frees
// it.
bool used(const rt_entry &e) { return e.ipRouteNextHop != 0; }

netif *cached_for(uint32_t dst, uint32_t *nh) {
    if (g_cached == nullptr || !used(*g_cached) || g_cached->ipRouteDest != dst) return nullptr;
    g_cached->ipRouteAge = stack_ticks();
    *nh = g_cached->ipRouteNextHop;
    return g_cached->ifp;
}

netif *table_for(uint32_t dst, uint32_t *nh) {
    rt_entry *e = rt_lookup(dst);
    if (e == nullptr) return nullptr;
    g_cached = e;
    *nh = e->ipRouteNextHop;
    return e->ifp;
}

// A destination on an interface's own subnet: reached directly, through a
// host route learnt for it.
netif *on_link(uint32_t dst, uint32_t *nh) {
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next) {
        // A mask of 0 would match every destination.
        if (ifp->snmask == 0 || ifp->n_ipaddr == 0) continue;
        if ((ifp->n_ipaddr & ifp->snmask) != (dst & ifp->snmask)) continue;
        // If the table takes no route the destination is still reached directly; only the shortcut
        // for next time is lost.
        if (rt_entry *e = rt_add(dst, kBroadcast, dst, slot_of(ifp), RT_PROTO_LOCAL)) g_cached = e;
        *nh = dst;
        return ifp;
    }
    return nullptr;
}

netif *fallback(uint32_t dst, uint32_t *nh) {
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        if (ifp->n_defgw != 0) {
            *nh = ifp->n_defgw;
            return ifp;
        }
    *nh = dst;
    return if_list();
}

netif *choose(uint32_t dst, uint32_t src, bool by_source, uint32_t *nh) {
    uint32_t hop = 0;
    netif *ifp = cached_for(dst, &hop);
    if (ifp == nullptr) ifp = table_for(dst, &hop);
    if (ifp == nullptr) ifp = on_link(dst, &hop);
    if (ifp == nullptr && by_source && src != 0)
        for (netif *i = if_list(); i != nullptr; i = i->next)
            if (i->n_ipaddr == src) {
                ifp = i;
                // An interface picked by source address uses its own gateway if it has one, not
                // the first gateway in the list.
                hop = i->n_defgw != 0 ? i->n_defgw : dst;
                break;
            }
    if (ifp == nullptr) ifp = fallback(dst, &hop);
    if (nh != nullptr) *nh = hop;
    return ifp;
}

}  // namespace

namespace ip4_internal {
void routes_forget() { g_table = g_cached = nullptr; }
int routes_start() {
    // Allocated once; a later start reuses the memory and only clears it.
    if (g_table == nullptr) g_table = static_cast<rt_entry *>(net_zalloc(sizeof(rt_entry) * RT_ENTRIES));
    if (g_table == nullptr) return NET_ERR_NO_MEMORY;
    memset(g_table, 0, sizeof(rt_entry) * RT_ENTRIES);
    g_cached = nullptr;
    return 0;
}
}  // namespace ip4_internal

extern "C" rt_entry *rt_table(void) { return g_table; }
extern "C" const rt_entry *ip_route_cached(void) { return g_cached; }

extern "C" rt_entry *rt_lookup(uint32_t dst) {
    if (g_table == nullptr) return nullptr;
    rt_entry *best = nullptr;
    int best_bits = -1;
    for (uint32_t i = 0; i < RT_ENTRIES; ++i) {
        rt_entry &e = g_table[i];
        // Routes over an interface that is down are passed over, so a less specific one can take
        // their place.
        if (!used(e) || e.ifp == nullptr || e.ifp->mib.ifOperStatus == NETIF_DOWN) continue;
        if ((dst & e.ipRouteMask) != (e.ipRouteDest & e.ipRouteMask)) continue;
        const int bits = __builtin_popcount(e.ipRouteMask);
        if (bits > best_bits) {
            best = &e;
            best_bits = bits;
            if (bits == 32) break;
        }
    }
    if (best != nullptr) best->ipRouteAge = stack_ticks();
    return best;
}

extern "C" rt_entry *rt_add(uint32_t dst, uint32_t mask, uint32_t next_hop, int slot, uint32_t protocol) {
    netif *ifp = if_by_index(slot);
    if (ifp == nullptr || slot >= int(NETIF_SLOTS) || g_table == nullptr || dst == 0 || mask == 0 ||
        next_hop == 0)
        return nullptr;
    const uint32_t now = stack_ticks();
    rt_entry *pick = nullptr;
    rt_entry *free_slot = nullptr;
    for (uint32_t i = 0; i < RT_ENTRIES; ++i) {
        rt_entry &e = g_table[i];
        // A destination has one entry: adding it again overwrites that entry, whatever its mask or
        // priority.
        if (used(e) && e.ipRouteDest == dst) {
            pick = &e;
            break;
        }
        if (!used(e)) {
            if (free_slot == nullptr) free_slot = &e;
            continue;
        }
        // A victim is sought only while no free slot has turned up. A route of protocol 8 (176)
        // may push out protocol 5 (160) but not protocol 4 (202).
        if (free_slot != nullptr || priority(e.ipRouteProto) > priority(protocol)) continue;
        // Lowest priority goes first, then the least recently used; the signed difference allows
        // for tick wrap.
        if (pick == nullptr || priority(e.ipRouteProto) < priority(pick->ipRouteProto) ||
            (priority(e.ipRouteProto) == priority(pick->ipRouteProto) &&
             int32_t(e.ipRouteAge - pick->ipRouteAge) < 0))
            pick = &e;
    }
    // pick may be the matching entry or a victim, and only a match keeps its metrics and type.
    bool same = pick != nullptr && used(*pick) && pick->ipRouteDest == dst;
    if (!same && free_slot != nullptr) pick = free_slot;
    if (pick == nullptr) return nullptr;
    if (!same) {
        // The slot is about to hold another destination, so the cache must not go on pointing at
        // it.
        if (pick == g_cached) g_cached = nullptr;
        memset(pick, 0, sizeof *pick);
        pick->ipRouteDest = dst;
        pick->ipRouteMetric1 = 64;
        pick->ipRouteMetric2 = pick->ipRouteMetric3 = pick->ipRouteMetric4 = pick->ipRouteMetric5 = -1;
        // 3 stands for a direct route and 4 for an indirect one, as in the standard route MIB.
        pick->ipRouteType = (next_hop & mask) == (dst & mask) ? 3 : 4;
    }
    pick->ipRouteNextHop = next_hop;
    pick->ipRouteAge = now;
    // Stored counting from 1; rt_delete compares with slot + 1 in the same way.
    pick->ipRouteIfIndex = slot + 1;
    pick->ipRouteProto = protocol;
    pick->ipRouteMask = mask;
    pick->ifp = ifp;
    return pick;
}

// A mask of 0 matches every destination and a negative slot every interface. Returns the number of
// routes removed.
extern "C" int rt_delete(uint32_t dst, uint32_t mask, int slot) {
    g_cached = nullptr;
    if (g_table == nullptr) return 0;
    int n = 0;
    for (uint32_t i = 0; i < RT_ENTRIES; ++i) {
        rt_entry &e = g_table[i];
        if (!used(e) || (slot >= 0 && e.ipRouteIfIndex != slot + 1)) continue;
        if ((e.ipRouteDest & mask) != (dst & mask)) continue;
        memset(&e, 0, sizeof e);
        ++n;
    }
    return n;
}

extern "C" void ip4_routes_delete_if(netif *ifp) {
    const int slot = slot_of(ifp);
    // The test matters: a negative slot would delete the routes of all interfaces.
    if (slot >= 0) rt_delete(0, 0, slot);
}

extern "C" netif *ip_route_lookup(const netbuf *pkt, uint32_t *next_hop) {
    if (pkt == nullptr || pkt->len < 20) return nullptr;
    return choose(rd32n(pkt->data + 16), rd32n(pkt->data + 12), true, next_hop);
}

// No source address is known yet, so the source step is left out; ip_source_for relies on this to
// find one.
extern "C" netif *ip_route_for(uint32_t dst, uint32_t *next_hop) { return choose(dst, 0, false, next_hop); }

extern "C" uint32_t ip_source_for(uint32_t dst) {
    netif *ifp = ip_route_for(dst, nullptr);
    return ifp != nullptr ? ifp->n_ipaddr : 0;
}
