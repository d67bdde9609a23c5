// Interfaces, the receive queue, the demultiplexer and the IPv4 link send.
#include <string.h>

#include "ip4.h"
#include "ip6.h"
#include "ipstack_internal.h"
#include "net_text.h"

using namespace ipstack_internal;

namespace {

// Keeps the interface list and moves packets between the drivers and the protocol layers. Drivers
// queue received packets through net_rcvdq_put, which wakes the network task; pktdemux then drains
// the queue, strips the Ethernet header, applies the admin states and hands each packet on by
// type. Outgoing IPv4 packets pass through ip_raw_send, either straight to the driver or by way of
// ARP. All of it shares g_if, where the receive queue has its own lock and delivery runs under the
// stack lock. if_start_all must run after the boot-time interfaces are on the list and before
// netif_add, which checks new interfaces against the maxima it computes.
constexpr uint32_t kLinkTypes = 4;

struct Ifs {
    netif *list;     // netif_list, in creation order; an index walks it (no netif_table of slots)
    uint32_t count;  // netif_count
    uint16_t link_types[kLinkTypes];  // netif_link_types
    uint32_t link_type_count;
    int32_t max_lnh;  // netif_max_link_header
    int32_t max_mtu;  // netif_max_mtu
    pktq rcvdq;
};
Ifs g_if;

// Any type not named here counts as framed, including the two special no-header types, so a new
// link type goes through ARP in ip_raw_send unless it is added to this test.
bool framed_link(uint32_t type) {
    return type != NETIF_TYPE_PPP && type != NETIF_TYPE_SLIP && type != NETIF_TYPE_RAWIP;
}

uint16_t ntoh16(uint16_t v) { return __builtin_bswap16(v); }

}  // namespace

namespace ipstack_internal {

// Walks to the final next pointer, so existing interfaces keep their index. The caller must pass
// an ifp whose next is null, as the zeroed one from netif_add is, or the list would run on into
// stale memory.
void if_append(netif *ifp) {
    netif **pp = &g_if.list;
    while (*pp != nullptr) pp = &(*pp)->next;
    *pp = ifp;
}

// Forgets the interfaces without freeing them. The receive queue is left alone; rcvdq_clear
// empties that.
void if_reset() {
    g_if.list = nullptr;
    g_if.count = 0;
    g_if.link_type_count = 0;
    g_if.max_lnh = g_if.max_mtu = 0;
}

void rcvdq_clear() { pktq_clear(&g_if.rcvdq); }

uint32_t link_types_count() { return g_if.link_type_count; }

void if_start_all() {
    int slot = 0;
    for (netif *ifp = g_if.list; ifp != nullptr; ifp = ifp->next, ++slot) {
        if (ifp->mib.ifType == NETIF_TYPE_ETHER && ifp->mtu == 0) {
            ifp->mtu = 1514;
            ifp->ip6.mtu = 1280;
        }
        // The special no-header types stay out of the maxima, so their sizes do not raise the
        // limits that netif_add enforces.
        if (ifp->mib.ifType != NETIF_TYPE_SPECIAL_NOHDR1 && ifp->mib.ifType != NETIF_TYPE_SPECIAL_NOHDR2) {
            if (ifp->lnh > g_if.max_lnh) g_if.max_lnh = ifp->lnh;
            if (ifp->mtu > g_if.max_mtu) g_if.max_mtu = ifp->mtu;
        }
        ifp->n_mib = &ifp->mib;
        if (ifp->mib.ifType == NETIF_TYPE_ETHER) ifp->n_flags |= NF_ETHER;
        ifp->mib.ifMtu = uint32_t(ifp->mtu);
        if (ifp->n_init != nullptr) {
            // A failed init marks the interface down and skips its mask and broadcast setup, but
            // it stays on the list and keeps its slot number, so later interfaces do not shift.
            if (ifp->n_init(slot) != 0) {
                ifp->mib.ifOperStatus = NETIF_DOWN;
                continue;
            }
            ifp->mib.ifAdminStatus = NETIF_UP;
            if (ifp->name[0] == 0) {
                ifp->name[0] = ifp->mib.ifType == NETIF_TYPE_ETHER ? 'e' : 'i';
                ifp->name[1] = ifp->mib.ifType == NETIF_TYPE_ETHER ? 't' : 'f';
                // The digit is the slot plus one: an unnamed Ethernet interface in slot 0 becomes
                // "et1", any other type in slot 2 becomes "if3".
                ifp->name[2] = char('1' + slot);
            }
        }
        if_default_mask(slot);
        if (ifp->n_ipaddr != 0) {
            ifp->subnet_bc = ifp->n_ipaddr | ~ifp->snmask;
            ifp->zero_bc = ifp->n_ipaddr & ifp->snmask;
            ifp->net_bc = ifp->n_ipaddr | ~ifp->snmask;
        }
    }
    // With no interface to measure, Ethernet sizes stand in. Left at zero, the maxima would make
    // netif_add refuse any interface with a link header or an MTU.
    if (g_if.max_lnh == 0) g_if.max_lnh = 14;
    if (g_if.max_mtu == 0) g_if.max_mtu = 1514;
}

}  // namespace ipstack_internal

extern "C" netif *if_list(void) { return g_if.list; }
extern "C" uint32_t if_count(void) { return g_if.count; }
extern "C" int32_t if_max_lnh(void) { return g_if.max_lnh; }
extern "C" int32_t if_max_mtu(void) { return g_if.max_mtu; }

extern "C" netif *if_find(const char *name) {
    if (name == nullptr) return nullptr;
    for (netif *ifp = g_if.list; ifp != nullptr; ifp = ifp->next)
        if (strncmp(ifp->name, name, NETIF_NAME_LEN) == 0) return ifp;
    return nullptr;
}

// The index is a position in the list, not a stable identity: removing an interface moves each
// later one down by one.
extern "C" netif *if_by_index(int n) {
    if (n < 0) return nullptr;
    netif *ifp = g_if.list;
    while (ifp != nullptr && n-- > 0) ifp = ifp->next;
    return ifp;
}

extern "C" int if_index(const netif *target) {
    int i = 0;
    for (netif *ifp = g_if.list; ifp != nullptr && i < int(NETIF_SLOTS); ifp = ifp->next, ++i)
        if (ifp == target) return i;
    return -1;
}

namespace ipstack_internal {
void if_count_set(uint32_t n) { g_if.count = n; }

// The caller's array must hold four entries, the most that if_register_link_type will record.
uint32_t link_types(uint16_t out[4]) {
    for (uint32_t i = 0; i < g_if.link_type_count; ++i) out[i] = g_if.link_types[i];
    return g_if.link_type_count;
}

// Walks the links rather than the nodes, so removing the head needs no special case. The memory
// stays with the caller; false means ifp was not on the list.
bool if_unlink(netif *ifp) {
    for (netif **pp = &g_if.list; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == ifp) {
            *pp = ifp->next;
            ifp->next = nullptr;
            return true;
        }
    }
    return false;
}
}  // namespace ipstack_internal

// A type already known takes no new slot, but the interfaces are still told again. The type is
// recorded first, so that netif_add can pass it to interfaces added later. The first hook that
// refuses ends the walk, with the earlier interfaces already told and the type still recorded.
extern "C" int if_register_link_type(uint16_t type) {
    bool known = false;
    for (uint32_t i = 0; i < g_if.link_type_count; ++i) known |= g_if.link_types[i] == type;
    if (!known) {
        if (g_if.link_type_count >= kLinkTypes) return NET_ERR_NO_RESOURCE;
        g_if.link_types[g_if.link_type_count++] = type;
    }
    for (netif *ifp = g_if.list; ifp != nullptr; ifp = ifp->next)
        if (ifp->reg_type != nullptr) {
            const int rc = ifp->reg_type(type, ifp);
            if (rc != 0) return rc;
        }
    return 0;
}

extern "C" int if_set_state(netif *ifp, uint32_t status) {
    if (ifp == nullptr || (status != NETIF_UP && status != NETIF_DOWN)) return NET_ERR_NOBODY;
    if ((ifp->n_flags & NF_ADMIN_CTL) == 0) return NET_ERR_NOT_ALLOWED;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // Routes, ARP entries and TCP sockets go before the driver is told, all under one hold of the
    // stack lock, so no other holder sees a downed interface that still has routes.
    if (status == NETIF_DOWN) {
        ip4_routes_delete_if(ifp);
        arp_delete_if(ifp);
        netif_abort_sockets(ifp);
    }
    ifp->mib.ifAdminStatus = status;
    ifp->mib.ifLastChange = 0;
    const int rc = ifp->n_setstate != nullptr ? ifp->n_setstate(ifp, status) : 0;
    // ifAdminStatus records what was asked for, ifOperStatus what the driver accepted, so the two
    // differ after a refusal.
    if (rc == 0) ifp->mib.ifOperStatus = status;
    net_resource_unlock(NET_LOCK_STACK);
    return 0;
}

extern "C" void if_default_mask(int slot) {
    netif *ifp = if_by_index(slot);
    if (ifp == nullptr || ifp->snmask != 0) return;
    const uint8_t first = reinterpret_cast<const uint8_t *>(&ifp->n_ipaddr)[0];
    const uint32_t host = first < 128 ? 0xFF000000u : first < 192 ? 0xFFFF0000u : 0xFFFFFF00u;
    ifp->snmask = __builtin_bswap32(host);
}

// Tests the destination address at the start of the link header. The caller must make sure hdr
// holds n_hal bytes, since no length is passed.
extern "C" int is_link_broadcast(const netif *ifp, const uint8_t *hdr) {
    if (ifp == nullptr || hdr == nullptr || !framed_link(ifp->mib.ifType) || ifp->n_hal <= 0) return 0;
    for (int32_t i = 0; i < ifp->n_hal; ++i)
        if (hdr[i] != 0xFF) return 0;
    return 1;
}

extern "C" pktq *net_rcvdq(void) { return &g_if.rcvdq; }

extern "C" void net_rcvdq_put(netbuf *pkt) {
    if (pkt == nullptr) return;
    net_resource_lock(NET_LOCK_RCVQ, NET_WAIT_FOREVER);
    pktq_put(&g_if.rcvdq, pkt);
    net_resource_unlock(NET_LOCK_RCVQ);
    // Woken after the queue lock is released, so the network task does not wake just to wait for
    // it.
    osport_task_wake(ip_event_netmain());
}

namespace {

void deliver(netbuf *pkt) {
    const uint16_t type = ntoh16(pkt->type);
    switch (type) {
    case NET_TYPE_IP4:
        // Raw sockets get the first claim. A result of NET_ERR_NOBODY means the packet was not
        // taken, so it is freed here; otherwise the callee owns it.
        if (ip4_raw_claims(pkt)) {
            // Bytes 12 to 15 of an IPv4 header are the source address.
            memcpy(&pkt->fhost, pkt->data + 12, 4);
            if (ip4_raw_input(pkt) == NET_ERR_NOBODY) pk_free(pkt);
        } else {
            ip4_input(pkt);
        }
        break;
    case NET_TYPE_ARP:
        arp_input(pkt);
        break;
    case NET_TYPE_IP6:
        pkt->ip6_hdr = pkt->data;
        if (ip6_raw_claims(pkt)) {
            if (rawip6_input(pkt) == NET_ERR_NOBODY) pk_free(pkt);
        } else {
            ip6_input(pkt);
        }
        break;
    default:
        if (pkt->net != nullptr) ++pkt->net->mib.ifInUnknownProtos;
        pk_free(pkt);
        break;
    }
}

}  // namespace

// Polls the drivers once, then takes packets until the queue is empty. The queue lock is held just
// for the removal, so drivers can go on queueing while a packet is processed.
extern "C" void pktdemux(void) {
    int slot = 0;
    for (netif *ifp = g_if.list; ifp != nullptr; ifp = ifp->next, ++slot)
        if (ifp->poll != nullptr) ifp->poll(slot);
    for (;;) {
        net_resource_lock(NET_LOCK_RCVQ, NET_WAIT_FOREVER);
        const bool empty = g_if.rcvdq.len == 0;
        netbuf *pkt = empty ? nullptr : static_cast<netbuf *>(pktq_get(&g_if.rcvdq));
        const int32_t left = g_if.rcvdq.len;
        net_resource_unlock(NET_LOCK_RCVQ);
        if (empty) return;
        if (pkt == nullptr) net_panic("pktdemux: got null pkt");
        netif *ifp = pkt->net;
        if (ifp == nullptr || pkt->data == nullptr) {
            // a driver's packet without an interface has nowhere to go
            pk_free(pkt);
            continue;
        }
        const bool ether = ifp->mib.ifType == NETIF_TYPE_ETHER && (ifp->n_flags & NF_NBPROT) == 0;
        if (ether && pkt->len >= 6 && is_link_broadcast(ifp, pkt->data))
            ++ifp->mib.ifInNUcastPkts;
        else
            ++ifp->mib.ifInUcastPkts;
        // Counted before the Ethernet header is stripped, so the octets include its 14 bytes.
        ifp->mib.ifInOctets += pkt->total_len;
        if ((ifp->n_flags & NF_NBPROT) == 0) {
            if (ifp->mib.ifType == NETIF_TYPE_ETHER) {
                if (pkt->len < 14) {
                    ++ifp->mib.ifInErrors;
                    pk_free(pkt);
                    continue;
                }
                // Keeps the type in network order, as deliver expects. Bytes 08 00 on the wire
                // become 0x0008 here, and ntoh16 turns that into 0x0800, IPv4.
                pkt->type = uint16_t(pkt->data[13] << 8 | pkt->data[12]);
                pkt->data += 14;
                pkt->len -= 14;
                pkt->total_len -= 14;
            } else if (ifp->mib.ifType != NETIF_TYPE_RAWIP) {
                ++ifp->mib.ifInDiscards;
                pk_free(pkt);
                continue;
            }
        }
        const uint16_t type = ntoh16(pkt->type);
        // IPv4 and IPv6 have separate admin states, so one can be down while the other still
        // receives. ARP is held back by neither.
        if ((type == NET_TYPE_IP4 && ifp->mib.ifAdminStatus == NETIF_DOWN) ||
            (type == NET_TYPE_IP6 && ifp->ip6.admin_status == NETIF_DOWN)) {
            ++ifp->mib.ifInDiscards;
            MSG_LOG(MSG_LVL_HIGH, "PKTDEMUX:Dropping Iface Down \n");
            pk_free(pkt);
            continue;
        }
        MSG_LOG(MSG_LVL_LOW, "In pktdemux, %d", left);
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        deliver(pkt);
        net_resource_unlock(NET_LOCK_STACK);
    }
}

// Takes over pkt on every path, success or failure, so the caller must not touch it afterwards.
extern "C" int ip_raw_send(netbuf *pkt, uint32_t next_hop) {
    if (pkt == nullptr) return NET_ERR_NOBODY;
    netif *ifp = pkt->net;
    if (ifp == nullptr) {
        pk_free(pkt);
        return NET_ERR_NO_IFACE;
    }
    if (pkt->len >= 6)
        MSG_LOG(MSG_LVL_LOW, "In send IP_ID : %04x IP_LEN : %04x \n", pkt->data[4] << 8 | pkt->data[5],
                pkt->data[2] << 8 | pkt->data[3]);
    if (ifp->mib.ifAdminStatus == NETIF_DOWN) {
        MSG_LOG(MSG_LVL_HIGH, " Interface V4 Admin Down Dropping Packet \n");
        ++ifp->mib.ifOutDiscards;
        pk_free(pkt);
        return NET_ERR_NO_ROUTE;
    }
    // A driver without NF_CHAINS cannot take a chain, so the buffers are joined first. Both
    // helpers may return a different packet, hence the reassignment.
    if ((ifp->n_flags & NF_CHAINS) == 0 && pkt->next != nullptr) {
        pkt = pk_pullup(pkt, 12);
        if (pkt == nullptr) return NET_ERR_NO_BUFFER;
    }
    pkt = pk_headroom(pkt, 12);
    if (pkt == nullptr) return NET_ERR_NO_BUFFER;
    const uint32_t type = ifp->mib.ifType;
    if (!framed_link(type)) {
        ++ifp->mib.ifOutUcastPkts;
        ifp->mib.ifOutOctets += pkt->total_len;
        // pkt_send takes the packet itself, while raw_send is just lent the bytes, so the packet
        // is freed here after it.
        if (ifp->pkt_send != nullptr) return ifp->pkt_send(pkt) < 0 ? NET_ERR_SEND : 0;
        int rc = 0;
        if (ifp->raw_send != nullptr) rc = ifp->raw_send(ifp, pkt->data, pkt->len);
        pk_free(pkt);
        return rc < 0 ? NET_ERR_SEND : 0;
    }
    // An interface without an address may still send to the limited broadcast address; anything
    // else is dropped.
    if (ifp->n_ipaddr != 0 || next_hop == 0xFFFFFFFFu) return arp_send(pkt, next_hop);
    pk_free(pkt);
    return NET_ERR_SEND;
}
