// The RmNet data interfaces on multiplexer channel 0, and the loopback.
#include "rmnet_bam.h"

#include <stdio.h>
#include <string.h>

#include "bam_dmux.h"
#include "dsm.h"
#include "ipstack.h"
#include "log.h"
#include "msg.h"
#include "netbuf.h"
#include "netif.h"
#include "rmnet_bam_i.h"
#include "zvrt_guard.h"

MSG_SSID_REGISTER(65);

namespace {

constexpr uint32_t kFrameRoom = BAM_DMUX_HEADROOM + RMNET_MUX_HDR_LEN;
constexpr uint8_t kMuxFirst = 1, kMuxLast = RMNET_BAM_INTERFACES;

struct State {
    bam_dmux_handle ch;
    zvrt::LazyMutex tx_mu;       // the backlog and the order of writes
    pktq backlog;
    uint16_t tx_seq, rx_seq;     // each touched from one direction only
    rmnet_bam_stats stats;
};
State g;

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

uint16_t type_of(uint8_t first) {
    switch (first >> 4) {
    case 4: return __builtin_bswap16(NET_TYPE_IP4);
    case 6: return __builtin_bswap16(NET_TYPE_IP6);
    default: return 0;
    }
}

// Link-local fe80::<position>/64, and the kind-2 record (:: or ::1)/128.
void set_ip6(netif *ifp, int slot, uint8_t last) {
    netif_ip6_addr &ll = ifp->ip6.addrs[NETIF_IP6_LINKLOCAL];
    memset(&ll, 0, sizeof ll);
    ll.addr[0] = 0xFE;
    ll.addr[1] = 0x80;
    ll.addr[15] = uint8_t(slot);
    ll.prefix_len = 64;
    ll.state = 1;
    netif_ip6_addr &k2 = ifp->ip6.addrs[NETIF_IP6_GLOBAL];
    memset(&k2, 0, sizeof k2);
    k2.addr[15] = last;
    k2.prefix_len = 128;
    k2.state = last ? 1 : 0;
}

// Copies len bytes of the packet (a single buffer) into an item of the
// packet-log pool and writes its records. The sequence counter moves when
// a copy was made.
void log_copy(const uint8_t *data, uint32_t len, int position, uint16_t *seq, uint32_t *logged) {
    if (log_status(DPL_LOG_CODE) == 0) return;   // no copy for a code that is off
    dsm_pool *pool = net_packet_log_pool();
    if (pool == nullptr || data == nullptr) return;
    dsm_item *item = DSM_NEW_BUFFER(pool);
    if (item == nullptr) return;
    if (item->size >= len) {
        memcpy(item->data_ptr, data, len);
        item->used = uint16_t(len);
        if (dpl_log_packet(item, len, DPL_IFACE_ID(position), *seq) == 1) ++*logged;
        ++*seq;
    }
    DSM_FREE_PACKET(&item);
}

// ---- transmit -------------------------------------------------------------------

// Hands a framed packet to the multiplexer: its result.
int write_frame(netbuf *pkt) { return bam_dmux_write(g.ch, pkt, pkt->data, pkt->len - BAM_DMUX_HEADROOM); }

// Writes what the backlog holds, in order, until the multiplexer is full
// again. Called with tx_mu held.
void drain_locked() {
    while (g.backlog.head != nullptr) {
        netbuf *pkt = static_cast<netbuf *>(g.backlog.head);
        const int rc = write_frame(pkt);
        if (rc == BAM_DMUX_EFLOW) return;
        pktq_get(&g.backlog);
        if (rc == BAM_DMUX_OK) {
            ++g.stats.tx_packets;
        } else {
            ++g.stats.tx_dropped;
            pk_free(pkt);
        }
    }
}

void on_event(bam_dmux_handle, void *, uint32_t event, void *) {
    // No other event concerns the interfaces; the backlog waits for this one.
    if (event != BAM_DMUX_EVENT_TX_RESUME) return;
    zvrt::MutexGuard lock(g.tx_mu.get());
    drain_locked();
}

void on_tx_done(bam_dmux_handle, void *, void *user_data, void *, uint32_t, int32_t) {
    pk_free(static_cast<netbuf *>(user_data));
}

uint32_t chain_bytes(const netbuf *pkt) {
    uint32_t n = 0;
    for (const netbuf *b = pkt; b != nullptr; b = b->next) n += b->len;
    return n;
}

// A packet that cannot take its padding and both headers in place (a
// chain, too little headroom or tailroom) is copied into one that can;
// null when no buffer is free (the packet is freed either way).
netbuf *with_room(netbuf *pkt, uint32_t pad) {
    const bool fits = pkt->next == nullptr && uint32_t(pkt->data - pkt->buf_start) >= kFrameRoom &&
                      uint32_t(pkt->buf_start + pkt->buf_size - (pkt->data + pkt->len)) >= pad;
    if (fits) return pkt;
    const uint32_t bytes = chain_bytes(pkt);
    netbuf *n = pk_alloc(kFrameRoom + bytes + pad, 1);
    if (n != nullptr) {
        n->data = n->buf_start + kFrameRoom;
        uint32_t at = 0;
        for (const netbuf *b = pkt; b != nullptr; b = b->next) {
            memcpy(n->data + at, b->data, b->len);
            at += b->len;
        }
        n->len = n->total_len = at;
        n->net = pkt->net;
        n->type = pkt->type;
    }
    pk_free(pkt);
    return n;
}

// ---- receive --------------------------------------------------------------------------

// The IP length of a packet: IPv4 total length, IPv6 payload length + 40;
// 0 when it cannot be read.
uint32_t ip_length(const uint8_t *p, uint32_t len) {
    if (len >= 4 && (p[0] >> 4) == 4) return rd16(p + 2);
    if (len >= 6 && (p[0] >> 4) == 6) return rd16(p + 4) + 40u;
    return 0;
}

void on_rx(bam_dmux_handle h, void *, bam_dmux_bufdesc *buffer, void *payload, uint32_t length) {
    const auto *p = static_cast<const uint8_t *>(payload);
    // Mux ids 1..4 only: what comes from the modem must never reach lo0 as
    // if it were local.
    if (p == nullptr || length <= RMNET_MUX_HDR_LEN || p[1] < kMuxFirst || p[1] > kMuxLast) {
        ++g.stats.rx_bad_mux;
        bam_dmux_rx_done(h, buffer);
        return;
    }
    const int position = p[1] - 1;
    netif *ifp = if_by_index(position);
    netbuf *pkt = ifp != nullptr ? pk_alloc(length, 1) : nullptr;
    if (pkt == nullptr) {
        MSG_LOG(MSG_LVL_HIGH, "Out of Buffers at Driver \n");
        ++g.stats.rx_no_buffer;
        bam_dmux_rx_done(h, buffer);
        return;
    }
    memcpy(pkt->data, p, length);
    pkt->net = ifp;
    pkt->type = type_of(p[RMNET_MUX_HDR_LEN]);
    ifp->mib.ifType = NETIF_TYPE_RAWIP;
    pkt->data += RMNET_MUX_HDR_LEN;
    pkt->len = pkt->total_len = length - RMNET_MUX_HDR_LEN;
    // The record holds no more than arrived, whatever the IP length says.
    const uint32_t ip_len = ip_length(pkt->data, pkt->len);
    log_copy(pkt->data, ip_len != 0 && ip_len < pkt->len ? ip_len : pkt->len, position, &g.rx_seq,
             &g.stats.logged_rx);
    ++g.stats.rx_packets;
    net_rcvdq_put(pkt);
    bam_dmux_rx_done(h, buffer);
}

}  // namespace

// ---- interfaces --------------------------------------------------------------------

extern "C" int rmnet_bam_init(int slot) {
    netif *ifp = if_by_index(slot);
    if (ifp == nullptr || slot < 0 || slot >= RMNET_BAM_INTERFACES) return -1;
    snprintf(ifp->name, sizeof ifp->name, "rmnet_data%d", slot);
    ifp->mib.ifType = NETIF_TYPE_RAWIP;
    ifp->mib.ifDescr = ifp->name;
    ifp->mib.ifIndex = uint32_t(slot);
    ifp->mtu = 1500;
    ifp->lnh = 0;
    ifp->n_flags = NF_NBPROT | NF_IPV6;
    ifp->n_init = nullptr;
    ifp->raw_send = nullptr;
    ifp->pkt_send = rmnet_bam_send;
    ifp->n_close = nullptr;
    ifp->reg_type = nullptr;
    ifp->poll = nullptr;
    ifp->n_setstate = nullptr;
    ifp->ip6.mtu = 1500;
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
    ifp->pkt_send = loopback_send;
    ifp->ip6.mtu = 1280;
    ifp->mib.ifAdminStatus = ifp->mib.ifOperStatus = NETIF_UP;
    ifp->ip6.admin_status = ifp->ip6.oper_status = NETIF_UP;
    set_ip6(ifp, slot, 1);
    ifp->n_flags |= NF_IPV6;
    return 1;
}

extern "C" int rmnet_bam_open(void) {
    return bam_dmux_open(0, nullptr, on_event, on_tx_done, on_rx, &g.ch);
}

extern "C" int rmnet_bam_iface_index(const netif *ifp) {
    int n = 0;
    for (const netif *i = if_list(); i != nullptr && n < int(NETIF_SLOTS); i = i->next, ++n)
        if (i == ifp) return n;
    return -1;
}

extern "C" int rmnet_bam_send(netbuf *pkt) {
    if (pkt == nullptr) return -1;
    const int position = rmnet_bam_iface_index(pkt->net);
    // What the buffers hold is the packet, whatever the head's total says.
    const uint32_t bytes = chain_bytes(pkt);
    if (position < 0 || position >= RMNET_BAM_INTERFACES || bytes == 0 || bytes > 0xFFFC) {
        ++g.stats.tx_dropped;
        pk_free(pkt);
        return -1;
    }
    const uint32_t pad = (4 - bytes % 4) % 4;
    pkt = with_room(pkt, pad);
    if (pkt == nullptr) {
        ++g.stats.tx_dropped;
        return -3;
    }
    // The padding is zeros in the packet's own buffer, never what lay there.
    memset(pkt->data + pkt->len, 0, pad);
    const uint32_t padded = pkt->len + pad;
    log_copy(pkt->data, padded, position, &g.tx_seq, &g.stats.logged_tx);

    pkt->data -= RMNET_MUX_HDR_LEN;
    pkt->data[0] = uint8_t(pad);
    pkt->data[1] = uint8_t(position + 1);
    pkt->data[2] = uint8_t(padded >> 8);
    pkt->data[3] = uint8_t(padded);
    pkt->data -= BAM_DMUX_HEADROOM;
    const uint32_t sig = BAM_DMUX_RESV_SIG;
    memcpy(pkt->data, &sig, sizeof sig);
    pkt->len = pkt->total_len = padded + kFrameRoom;

    zvrt::MutexGuard lock(g.tx_mu.get());
    if (g.backlog.head != nullptr) drain_locked();
    int rc = g.backlog.head == nullptr ? write_frame(pkt) : BAM_DMUX_EFLOW;
    if (rc == BAM_DMUX_EFLOW && uint32_t(g.backlog.len) < RMNET_BAM_BACKLOG) {
        // TX_RESUME follows the next completion and writes it then.
        pktq_put(&g.backlog, pkt);
        ++g.stats.tx_backlogged;
        return 0;
    }
    if (rc == BAM_DMUX_OK) {
        ++g.stats.tx_packets;
        return 0;
    }
    ++g.stats.tx_dropped;
    pk_free(pkt);
    return rc;
}

extern "C" int loopback_send(netbuf *pkt) {
    if (pkt == nullptr) return -1;
    if (pkt->data == nullptr || pkt->len == 0) {
        pk_free(pkt);
        return -1;
    }
    const uint8_t first = pkt->data[0];
    pkt->type = (first & 0xF0) == 0x40 ? __builtin_bswap16(NET_TYPE_IP4)
                : (first >> 4) == 6    ? __builtin_bswap16(NET_TYPE_IP6)
                                       : 0;
    net_rcvdq_put(pkt);
    return 0;
}

extern "C" void rmnet_bam_get_stats(rmnet_bam_stats *out) {
    if (out != nullptr) *out = g.stats;
}

namespace rmnet_bam_impl {

void reset() {
    while (netbuf *pkt = static_cast<netbuf *>(pktq_get(&g.backlog))) pk_free(pkt);
    g.ch = nullptr;
    g.tx_seq = g.rx_seq = 0;
    g.stats = rmnet_bam_stats{};
    g.backlog = pktq{};
    g.tx_mu.ready = false;
}

}  // namespace rmnet_bam_impl
