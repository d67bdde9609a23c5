// ecm_inf: frames of the USB Ethernet function to the IP stack.
#include <string.h>

#include "msg.h"
#include "netbuf.h"
#include "netif.h"
#include "rmnet_bam.h"

MSG_SSID_REGISTER(65);

namespace {

constexpr uint32_t kEtherHdr = 14;

struct State {
    ecm_inf_release_fn release;
    netif *ecm;
};
State g;

void release(void *frame) {
    if (g.release != nullptr) g.release(frame);
}

}  // namespace

extern "C" void ecm_inf_bind(ecm_inf_release_fn fn, netif *ecm) {
    g.release = fn;
    g.ecm = ecm;
}

extern "C" void ecm_inf_rx(void *frame, uint32_t length) {
    const auto *f = static_cast<const uint8_t *>(frame);
    // A frame without an IP header behind its Ethernet header has nothing
    // for the stack (the USB layer may still hand one over).
    if (f == nullptr || length <= kEtherHdr || g.ecm == nullptr) {
        release(frame);
        return;
    }
    netbuf *pkt = pk_alloc(length, 1);
    if (pkt == nullptr) {
        MSG_LOG(MSG_LVL_HIGH, "Out of Buffers at Driver \n");
        release(frame);
        return;
    }
    memcpy(pkt->data, f, length);
    pkt->len = pkt->total_len = length;
    pkt->net = g.ecm;
    g.ecm->mib.ifType = NETIF_TYPE_ETHER;
    // An interface that reads its own Ethernet headers (no NF_NBPROT) gets
    // the frame whole: its ARP would be lost behind a header taken off here.
    if (g.ecm->n_flags & NF_NBPROT) {
        const uint8_t version = f[kEtherHdr] >> 4;
        pkt->type = version == 4   ? __builtin_bswap16(NET_TYPE_IP4)
                    : version == 6 ? __builtin_bswap16(NET_TYPE_IP6)
                                   : 0;
        pkt->data += kEtherHdr;
        pkt->len = pkt->total_len = length - kEtherHdr;
    }
    net_rcvdq_put(pkt);
    release(frame);
}

extern "C" void ecm_inf_tx_done(void *packet) {
    if (packet != nullptr) pk_free(static_cast<netbuf *>(packet));
}
