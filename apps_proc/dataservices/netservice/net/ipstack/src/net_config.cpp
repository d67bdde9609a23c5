// Packet-pool profiles, interface address configuration and the text dumps
// of the stack's queues.
#include <stdio.h>
#include <string.h>

#include "ipstack_internal.h"
#include "mbuf.h"
#include "memheap.h"
#include "tcp.h"

namespace {

// The lengths of these three tables are repeated by hand in builtin(), and the first one again in
// Profiles::rows, so adding or removing a row means changing those counts too.
const pk_pool_row kProfile1[] = {{16, 128}, {30, 512}, {32, 2020}};
const pk_pool_row kProfile2[] = {{4, 128}, {8, 512}, {6, 1520}};
const pk_pool_row kProfile3[] = {{4, 128}, {8, 512}};

// Records which table the packet pools were set up from. table and rows matter beyond reporting,
// because pk_pools_retire is given them to take the present pools down. table points either at a
// constant built-in table or at custom, a sys_malloc block this record owns; custom_rows lets a
// later custom profile of the same length reuse that block.
struct Profiles {
    uint32_t current = 1;   // the start-up pools are profile 1's
    const pk_pool_row *table = kProfile1;
    uint32_t rows = 3;
    pk_pool_row *custom = nullptr;
    uint32_t custom_rows = 0;
};
Profiles g_prof;

// Knows profiles 1 to 3 only. The custom profile, 4, has no constant table and counts as unknown
// here, and on false the outputs are left unwritten.
bool builtin(uint32_t profile, const pk_pool_row **table, uint32_t *rows) {
    switch (profile) {
    case 1: *table = kProfile1; *rows = 3; return true;
    case 2: *table = kProfile2; *rows = 3; return true;
    case 3: *table = kProfile3; *rows = 2; return true;
    default: return false;
    }
}

// Takes 1 to PK_MAX_POOLS rows and refuses the whole table if one size is not a multiple of 4:
// 1520 passes, 1522 does not.
bool rows_ok(const pk_pool_row *rows, uint32_t count) {
    if (rows == nullptr || count == 0 || count > PK_MAX_POOLS) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (rows[i].size % 4 != 0) return false;
    return true;
}

// Valid unicast IPv4 in network order: not 0, not broadcast, not class D/E,
// not loopback-zero.
bool ip4_valid(uint32_t a) {
    const uint8_t first = reinterpret_cast<const uint8_t *>(&a)[0];
    return a != 0 && a != 0xFFFFFFFFu && first < 224;
}

// Refuses the all-zero address and multicast, whose first byte is 0xFF. The flag stays true only
// while each byte seen so far is 0.
bool ip6_valid(const uint8_t a[16]) {
    bool zero = true;
    for (int i = 0; i < 16; ++i) zero &= a[i] == 0;
    return !zero && a[0] != 0xFF;
}

}  // namespace

// Each output may be null if the caller does not want it. The table is lent, not copied: a custom
// one stays valid only until a later profile change frees or overwrites it.
extern "C" int buf_profile_get(const pk_pool_row **table, uint32_t *rows, uint32_t *profile) {
    if (table != nullptr) *table = g_prof.table;
    if (rows != nullptr) *rows = g_prof.rows;
    if (profile != nullptr) *profile = g_prof.current;
    return 0;
}

// Switches the live pools to a built-in profile. The old pools are retired while g_prof still
// describes them, and if that fails the record is left as it was. The record is updated before the
// new pools are created, so after a failed create it already names the new profile.
extern "C" int buf_profile_select(uint32_t profile) {
    const pk_pool_row *table = nullptr;
    uint32_t rows = 0;
    if (!builtin(profile, &table, &rows)) return -1;
    // Choosing the current profile again succeeds without tearing down its pools.
    if (profile == g_prof.current) return 0;
    if (pk_pools_retire(g_prof.table, g_prof.rows) != 0) return -1;
    // This waits for the retire above, since g_prof.table may be this same block.
    sys_free(g_prof.custom);
    g_prof.custom = nullptr;
    g_prof.custom_rows = 0;
    g_prof.current = profile;
    g_prof.table = table;
    g_prof.rows = rows;
    return pk_pools_create(table, rows) == 0 ? 0 : -1;
}

// Allocates before retiring anything, so running out of memory leaves the present pools working.
// With an unchanged row count the block already owned is reused and nothing is allocated.
extern "C" int buf_profile_set_custom(const pk_pool_row *rows, uint32_t count) {
    if (!rows_ok(rows, count)) return -1;
    pk_pool_row *table = g_prof.custom;
    if (table == nullptr || g_prof.custom_rows != count) {
        table = static_cast<pk_pool_row *>(sys_malloc(sizeof(pk_pool_row) * count));
        if (table == nullptr) return -1;
    }
    // When the block is reused, g_prof.table may point at it, so the old rows must serve the
    // retire before memcpy overwrites them.
    if (pk_pools_retire(g_prof.table, g_prof.rows) != 0) {
        // Only a block allocated by this call is given back; the reused one still belongs to
        // g_prof.
        if (table != g_prof.custom) sys_free(table);
        return -1;
    }
    if (table != g_prof.custom) sys_free(g_prof.custom);
    memcpy(table, rows, sizeof(pk_pool_row) * count);
    g_prof.custom = table;
    g_prof.custom_rows = count;
    g_prof.current = 4;
    g_prof.table = table;
    g_prof.rows = count;
    return pk_pools_create(table, count) == 0 ? 0 : -1;
}

// Changes the record alone: unlike buf_profile_select and buf_profile_set_custom, it neither
// retires nor creates pools. rows and count are used for profile 4 only.
extern "C" int buf_profile_set_id(uint32_t profile, const pk_pool_row *rows, uint32_t count) {
    if (profile == 4) {
        if (!rows_ok(rows, count)) return -1;
        auto *table = static_cast<pk_pool_row *>(sys_malloc(sizeof(pk_pool_row) * count));
        if (table == nullptr) return -1;
        // Copying before the old block is freed lets rows point into that block, which
        // buf_profile_get may have handed out.
        memcpy(table, rows, sizeof(pk_pool_row) * count);
        sys_free(g_prof.custom);
        g_prof.custom = table;
        g_prof.custom_rows = count;
        g_prof.table = table;
        g_prof.rows = count;
        g_prof.current = 4;
        return 0;
    }
    const pk_pool_row *table = nullptr;
    uint32_t rows_n = 0;
    if (profile > 4) return -1;
    // Only 0 gets in here, as 1 to 3 are built in. It changes the profile number and keeps the
    // table and rows already recorded.
    if (profile == 0 || !builtin(profile, &table, &rows_n)) {
        g_prof.current = profile;
        return 0;
    }
    g_prof.current = profile;
    g_prof.table = table;
    g_prof.rows = rows_n;
    return 0;
}

extern "C" int zvapi_Net_Get_Buf_Profile(const pk_pool_row **table, uint32_t *rows, uint32_t *profile) {
    return buf_profile_get(table, rows, profile);
}
extern "C" int zvapi_Net_Set_Buf_Profile(uint32_t profile) { return buf_profile_select(profile); }
extern "C" int zvapi_Net_Set_Custom_Buf_Profile(const pk_pool_row *rows, uint32_t count) {
    return buf_profile_set_custom(rows, count);
}

// ---- interface addresses ------------------------------------------------------------
extern "C" int netif_config_addrs(const char *name, netif_addr_info *info, uint32_t mtu) {
    // info also carries a result: a successful IPv6 call overwrites its address, so a caller that
    // still needs the global address must keep a copy.
    if (info == nullptr) return -1;
    if (info->family != NET_AF_INET && info->family != NET_AF_INET6) return -1;
    netif *ifp = if_find(name);
    if (ifp == nullptr) return -1;
    if (info->family == NET_AF_INET) {
        // A gateway of 0 is accepted for IPv4 and means none is set; any other value must pass the
        // same test as the address.
        if (!ip4_valid(info->addr.v4) || (info->gateway.v4 != 0 && !ip4_valid(info->gateway.v4)))
            return NET_ERR_INVALID_ADDR;
        // Held until all fields are written, so other holders of this lock never see a new address
        // with an old mask or gateway.
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        // connections of an address the interface gives up end with it
        if (ifp->n_ipaddr != info->addr.v4) ipstack_internal::tcp_abort_bound4(ifp->n_ipaddr);
        ifp->mib.ifAdminStatus = NETIF_UP;
        ifp->mib.ifOperStatus = NETIF_UP;
        ifp->n_ipaddr = info->addr.v4;
        ifp->n_defgw = info->gateway.v4;
        ifp->snmask = info->subnet_mask;
        // the broadcasts follow the new address (start-up computed them
        // only for the addresses it had)
        ifp->subnet_bc = ifp->net_bc = ifp->n_ipaddr | ~ifp->snmask;
        ifp->zero_bc = ifp->n_ipaddr & ifp->snmask;
        ifp->mtu = int32_t(mtu);
        ifp->mib.ifMtu = mtu;
        net_resource_unlock(NET_LOCK_STACK);
        return 0;
    }
    // Unlike IPv4, an all-zero gateway is refused here.
    if (!ip6_valid(info->addr.v6) || !ip6_valid(info->gateway.v6)) return NET_ERR_INVALID_ADDR;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    netif_ip6_addr &g = ifp->ip6.addrs[NETIF_IP6_GLOBAL];
    netif_ip6_addr &ll = ifp->ip6.addrs[NETIF_IP6_LINKLOCAL];
    // Runs before the copies below, because the aborts need the old addresses. Moving from
    // 2001:db8:1::5 to 2001:db8:2::5 ends the global address's connections but keeps those on
    // fe80::5, as the last 8 bytes are unchanged.
    if (memcmp(g.addr, info->addr.v6, 16) != 0) {
        ipstack_internal::tcp_abort_bound6(g.addr);
        // the link-local address shares the interface identifier
        if (memcmp(ll.addr + 8, info->addr.v6 + 8, 8) != 0) ipstack_internal::tcp_abort_bound6(ll.addr);
    }
    memcpy(g.addr, info->addr.v6, 16);
    g.prefix_len = 64;
    g.state = 1;
    ifp->ip6.admin_status = NETIF_UP;
    ifp->ip6.oper_status = NETIF_UP;
    // Builds the link-local address from fe80::/64 and the last 8 bytes of the global one:
    // 2001:db8::a:b:c:d gives fe80::a:b:c:d.
    memset(ll.addr, 0, 8);
    ll.addr[0] = 0xFE;
    ll.addr[1] = 0x80;
    memcpy(ll.addr + 8, info->addr.v6 + 8, 8);
    ll.prefix_len = 64;
    ll.state = 1;
    // the caller's record becomes the link-local form
    memcpy(info->addr.v6, ll.addr, 16);
    ifp->ip6.mtu = mtu;
    net_resource_unlock(NET_LOCK_STACK);
    return 0;
}

// Clears one family and leaves the other alone. A family that is neither IPv4 nor IPv6 changes
// nothing and still returns 0.
extern "C" int netif_clear_addrs(const char *name, uint16_t family) {
    netif *ifp = if_find(name);
    if (ifp == nullptr) return -1;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // the TCP connections and listeners of the addresses that go end with
    // them, and their blocked calls fail, rather than wait for a peer that
    // can no longer reach them
    if (family == NET_AF_INET) {
        // Must come before the address is zeroed, as the connections are found by it.
        ipstack_internal::tcp_abort_bound4(ifp->n_ipaddr);
        ifp->mib.ifAdminStatus = NETIF_DOWN;
        ifp->mib.ifOperStatus = NETIF_DOWN;
        ifp->n_ipaddr = ifp->snmask = ifp->n_defgw = 0;
        ifp->subnet_bc = ifp->zero_bc = ifp->net_bc = 0;
    } else if (family == NET_AF_INET6) {
        // The auxiliary address is not touched here; netif_clear_ip6_aux_addr removes it.
        ipstack_internal::tcp_abort_bound6(ifp->ip6.addrs[NETIF_IP6_GLOBAL].addr);
        ipstack_internal::tcp_abort_bound6(ifp->ip6.addrs[NETIF_IP6_LINKLOCAL].addr);
        ifp->ip6.admin_status = NETIF_DOWN;
        ifp->ip6.oper_status = NETIF_DOWN;
        memset(&ifp->ip6.addrs[NETIF_IP6_GLOBAL], 0, sizeof(netif_ip6_addr));
        memset(&ifp->ip6.addrs[NETIF_IP6_LINKLOCAL], 0, sizeof(netif_ip6_addr));
    }
    net_resource_unlock(NET_LOCK_STACK);
    return 0;
}

// Writes only the auxiliary slot's address and state; its prefix length and the interface's status
// stay as they are.
extern "C" int netif_set_ip6_aux_addr(const char *name, const uint8_t addr[16]) {
    if (name == nullptr || addr == nullptr) return -1;
    netif *ifp = if_find(name);
    if (ifp == nullptr) return -1;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    memcpy(ifp->ip6.addrs[NETIF_IP6_AUX].addr, addr, 16);
    ifp->ip6.addrs[NETIF_IP6_AUX].state = 1;
    net_resource_unlock(NET_LOCK_STACK);
    return 0;
}

extern "C" int netif_clear_ip6_aux_addr(const char *name) {
    netif *ifp = if_find(name);
    if (ifp == nullptr) return -1;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // The abort reads the address that the memset then wipes, so the order matters.
    ipstack_internal::tcp_abort_bound6(ifp->ip6.addrs[NETIF_IP6_AUX].addr);
    memset(&ifp->ip6.addrs[NETIF_IP6_AUX], 0, sizeof(netif_ip6_addr));
    net_resource_unlock(NET_LOCK_STACK);
    return 0;
}

// ---- dumps -----------------------------------------------------------------------------
extern "C" int net_dump_pools_total(char *text) {
    if (text == nullptr) return -1;
    uint32_t total = 0;
    for (uint32_t i = 0; i < pk_pool_count(); ++i) {
        pk_pool_info p;
        pk_pool_info_get(i, &p);
        total += p.count;
    }
    // text must have room for NET_DUMP_LEN bytes, here and in the other dumps; longer output is
    // cut off.
    snprintf(text, NET_DUMP_LEN, "Total packets:%d FreeQSize : %ld bytes\n", int(total), long(pk_free_bytes()));
    // Returns the number of pools, so a caller can go on to call net_dump_pool with 0 up to one
    // less than this.
    return int(pk_pool_count());
}

extern "C" int net_dump_pool(uint32_t index, char *text) {
    pk_pool_info p;
    if (text == nullptr || pk_pool_info_get(index, &p) != 0) return -1;
    int n = snprintf(text, NET_DUMP_LEN, "%d: %s: size:%ld, head:%p, tail:%p, len:%d, min:%d, max:%d\n",
                     int(index), p.name, long(p.size), p.freeq->head, p.freeq->tail, int(p.freeq->len),
                     int(p.freeq->lowat), int(p.freeq->hiwat));
    // snprintf returns the length it wanted, so n below NET_DUMP_LEN shows that the first line
    // fitted. Without that test the remaining size could wrap to a huge unsigned value.
    if (p.reserved > 0 && n > 0 && n < int(NET_DUMP_LEN))
        snprintf(text + n, NET_DUMP_LEN - size_t(n), "\t\t   delCount:%d, pktXcount:%d, mbufXcount:%d\n",
                 int(p.reserved), int(p.target), int(p.mbufs));
    return 0;
}

extern "C" int net_dump_rcvdq(char *text) {
    if (text == nullptr) return -1;
    const pktq *q = net_rcvdq();
    snprintf(text, NET_DUMP_LEN, "rcvdq: head:%p, tail:%p, len:%d, min:%d, max:%d\n", q->head, q->tail,
             int(q->len), int(q->lowat), int(q->hiwat));
    return 0;
}

extern "C" int net_dump_socket_queues(char *text) {
    if (text == nullptr) return -1;
    uint32_t rx = 0, tx = 0;
    // The lock covers only the counting; the text is formatted from local copies after it is
    // released.
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    socket_queue_counts(&rx, &tx);
    net_resource_unlock(NET_LOCK_STACK);
    snprintf(text, NET_DUMP_LEN, "socket queues: receive buffs: %d send buffs: %d\n", int(rx), int(tx));
    return 0;
}

extern "C" int net_dump_mbufq(char *text) {
    if (text == nullptr) return -1;
    const pktq *f = mbuf_freeq(), *u = mbuf_inuseq();
    const int n = snprintf(text, NET_DUMP_LEN, "mfreeq: head:%p, tail:%p, len:%d, min:%d, max:%d\n\n", f->head,
                           f->tail, int(f->len), int(f->lowat), int(f->hiwat));
    // The second queue is appended only if the first fitted whole; otherwise text keeps the
    // cut-off first part and the call still returns 0.
    if (n > 0 && n < int(NET_DUMP_LEN))
        snprintf(text + n, NET_DUMP_LEN - size_t(n), "mbufq: head:%p, tail:%p, len:%d, min:%d, max:%d\n", u->head,
                 u->tail, int(u->len), int(u->lowat), int(u->hiwat));
    return 0;
}
