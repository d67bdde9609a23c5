// The tethered host's link: "ecm5" is the Ethernet interface of the USB
// network function in its standard-ECM form. Received frames come from the
// USB layer's receive callback (ecm_inf_rx, which copies them to the
// receive queue and gives the USB buffer back); frames the stack sends go
// whole, in one buffer, to the USB layer's transmit, which hands the
// buffer back through ecm_inf_tx_done once it is on the bus or dropped.
#include <stdio.h>
#include <string.h>

#include "dhcps.h"
#include "hsu_al_ecm_ip.h"
#include "ipstack_internal.h"
#include "netbuf.h"
#include "netif.h"
#include "rmnet_bam.h"

namespace {

// A locally administered address: the USB host sees the module under it.
constexpr uint8_t kDefaultMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
constexpr uint32_t kMaxFrame = 1514;

struct EcmLink {
    hsu_al_ecm_return_buffer_fn give_back;
    hsu_al_ecm_transmit_fn transmit;
    netif *ifp;
    uint8_t peer[6];   // the host's side of the link
};
EcmLink g;

// The stack's send on "ecm5" (the stack has counted the frame). The USB
// layer refuses frames of a function that is not open (fatal there), so
// they are dropped here and counted as discards.
int ecm_netif_output(netbuf *pkt) {
    if (pkt == nullptr) return -1;
    netif *ifp = pkt->net != nullptr ? pkt->net : g.ifp;
    pkt = pk_pullup(pkt, 0);
    if (pkt == nullptr) {
        if (ifp != nullptr) ++ifp->mib.ifOutDiscards;
        return -1;
    }
    const uint32_t len = pkt->len;
    if (g.transmit == nullptr || len == 0 || len > kMaxFrame || hsu_al_ecm_ip_link_up() == 0) {
        if (ifp != nullptr) ++ifp->mib.ifOutDiscards;
        pk_free(pkt);
        return -1;
    }
    g.transmit(pkt->data, pkt, len);
    return 0;
}

}  // namespace

extern "C" int ecm_netif_init(int slot) {
    netif *ifp = if_by_index(slot);
    if (ifp == nullptr) return -1;
    snprintf(ifp->name, sizeof ifp->name, "ecm%d", slot);
    ifp->mib.ifType = NETIF_TYPE_ETHER;
    ifp->mib.ifDescr = ifp->name;
    ifp->mib.ifIndex = uint32_t(slot);
    ifp->lnh = 14;
    ifp->mtu = 1500;
    ifp->n_hal = 6;
    memcpy(ifp->ha, kDefaultMac, sizeof kDefaultMac);
    ifp->mib.ifPhysAddress = ifp->ha;
    ifp->n_flags = NF_IPV6 | NF_IEEE48;
    ifp->pkt_send = ecm_netif_output;
    ifp->ip6.mtu = 1500;
    ifp->mib.ifAdminStatus = ifp->mib.ifOperStatus = NETIF_UP;
    ifp->ip6.admin_status = ifp->ip6.oper_status = NETIF_UP;
    memcpy(g.peer, kDefaultMac, sizeof g.peer);
    --g.peer[5];
    g.ifp = ifp;
    return 1;
}

extern "C" int ecm_netif_register(void) {
    hsu_al_ecm_return_buffer_fn give_back = nullptr;
    hsu_al_ecm_transmit_fn transmit = nullptr;
    if (hsu_al_ecm_usb_iVovar_cb_reg(ecm_inf_rx, &give_back, &transmit, ecm_inf_tx_done) != 1 ||
        give_back == nullptr || transmit == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ECM link not registered");
        return -1;
    }
    g.give_back = give_back;
    g.transmit = transmit;
    ecm_inf_bind(give_back, g.ifp);
    return 0;
}

extern "C" int ecm_set_mac(const uint8_t mac[6]) {
    if (mac == nullptr || g.ifp == nullptr) return -1;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    memcpy(g.ifp->ha, mac, 6);
    memcpy(g.peer, mac, 6);
    --g.peer[5];
    net_resource_unlock(NET_LOCK_STACK);
    return 0;
}

extern "C" void ecm_peer_mac(uint8_t out[6]) { memcpy(out, g.peer, 6); }
