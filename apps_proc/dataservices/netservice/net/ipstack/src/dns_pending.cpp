// PENDING: the ECM glue is not built yet: "ecm5" is filled as the ECM
// interface (an Ethernet interface with a link address) whose sends are
// freed, and nothing registers with the USB ECM function. Its own file
// replaces this one.
#include <stdio.h>
#include <string.h>

#include "dhcps.h"
#include "socket.h"
#include "netif.h"

namespace {
int ecm_send(netbuf *pkt) {
    pk_free(pkt);
    return 0;
}
}  // namespace

extern "C" int ecm_rx_register(void) { return 0; }

extern "C" int ecm_prep(int slot) {
    netif *ifp = if_by_index(slot);
    if (ifp == nullptr) return -1;
    snprintf(ifp->name, sizeof ifp->name, "ecm%d", slot);
    ifp->mib.ifType = NETIF_TYPE_ETHER;
    ifp->mib.ifDescr = ifp->name;
    ifp->mib.ifIndex = uint32_t(slot);
    ifp->lnh = 14;
    ifp->mtu = 1500;
    ifp->n_hal = 6;
    // a locally administered address
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
    memcpy(ifp->ha, mac, sizeof mac);
    ifp->mib.ifPhysAddress = ifp->ha;
    ifp->n_flags = NF_IPV6 | NF_IEEE48;
    ifp->pkt_send = ecm_send;
    ifp->ip6.mtu = 1280;
    ifp->mib.ifAdminStatus = ifp->mib.ifOperStatus = NETIF_UP;
    ifp->ip6.admin_status = ifp->ip6.oper_status = NETIF_UP;
    return 0;
}
