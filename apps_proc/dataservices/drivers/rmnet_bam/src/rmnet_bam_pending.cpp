// PENDING: the RmNet data interfaces are not built yet; this file fills their
// interface records as the data path would (raw IP, MTU 1500, down until a
// data call configures them) and frees and counts what they are given to
// send, and gives lo0 a loopback that queues what it sends on the receive
// queue. The data interfaces' own file replaces it.
#include <stdio.h>
#include <string.h>

#include "netif.h"
#include "rmnet_bam.h"
#include "rmnet_bam_pending_testing.h"

namespace {

uint32_t g_sent[RMNET_BAM_INTERFACES];
uint32_t g_looped;

int rmnet_send(netbuf *pkt) {
    const int slot = if_index(pkt->net);
    if (slot >= 0 && slot < RMNET_BAM_INTERFACES) ++g_sent[slot];
    pk_free(pkt);
    return 0;
}

int loop_send(netbuf *pkt) {
    // What lo0 sends comes back in: same packet, received on lo0.
    ++g_looped;
    pkt->type = __builtin_bswap16((pkt->data[0] >> 4) == 6 ? NET_TYPE_IP6 : NET_TYPE_IP4);
    net_rcvdq_put(pkt);
    return 0;
}

// Link-local fe80::<position>/64 and the kind-2 record (:: or ::1)/128.
void set_ip6(netif *ifp, int slot, uint8_t last) {
    netif_ip6_addr &ll = ifp->ip6.addrs[NETIF_IP6_LINKLOCAL];
    memset(&ll, 0, sizeof ll);
    ll.addr[0] = 0xFE;
    ll.addr[1] = 0x80;
    ll.addr[15] = uint8_t(slot);
    ll.prefix_len = 64;
    ll.state = 1;
    netif_ip6_addr &g = ifp->ip6.addrs[NETIF_IP6_GLOBAL];
    memset(&g, 0, sizeof g);
    g.addr[15] = last;
    g.prefix_len = 128;
    g.state = last ? 1 : 0;
}

}  // namespace

extern "C" int rmnet_bam_init(int slot) {
    netif *ifp = if_by_index(slot);
    if (ifp == nullptr || slot < 0 || slot >= RMNET_BAM_INTERFACES) return -1;
    snprintf(ifp->name, sizeof ifp->name, "rmnet_data%d", slot);
    ifp->mib.ifType = NETIF_TYPE_RAWIP;
    ifp->mib.ifDescr = ifp->name;
    ifp->mtu = 1500;
    ifp->lnh = 0;
    ifp->n_flags = NF_NBPROT | NF_IPV6;
    ifp->pkt_send = rmnet_send;
    ifp->ip6.mtu = 1500;
    ifp->mib.ifIndex = uint32_t(slot);
    ifp->mib.ifAdminStatus = ifp->mib.ifOperStatus = NETIF_DOWN;
    ifp->ip6.admin_status = ifp->ip6.oper_status = NETIF_DOWN;
    set_ip6(ifp, slot, 0);
    return 1;
}

extern "C" int loopback_init(int slot) {
    netif *ifp = if_by_index(slot);
    if (ifp == nullptr) return -1;
    if (ifp->name[0] == 0) snprintf(ifp->name, sizeof ifp->name, "lo0");
    ifp->mib.ifType = NETIF_TYPE_RAWIP;
    ifp->mib.ifDescr = ifp->name;
    ifp->mib.ifIndex = uint32_t(slot);
    ifp->lnh = 12;
    ifp->mtu = 1500;
    ifp->n_flags = NF_NBPROT;
    ifp->pkt_send = loop_send;
    ifp->ip6.mtu = 1280;
    ifp->mib.ifAdminStatus = ifp->mib.ifOperStatus = NETIF_UP;
    ifp->ip6.admin_status = ifp->ip6.oper_status = NETIF_UP;
    set_ip6(ifp, slot, 1);
    ifp->n_flags |= NF_IPV6;
    return 1;
}

extern "C" int rmnet_bam_open(void) { return 0; }

extern "C" uint32_t rmnet_bam_testing_sent(int slot) {
    return slot >= 0 && slot < RMNET_BAM_INTERFACES ? g_sent[slot] : 0;
}
extern "C" uint32_t rmnet_bam_testing_looped(void) { return g_looped; }
