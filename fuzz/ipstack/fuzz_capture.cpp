// Datagrams of any shape for the device's addresses while capture sockets
// (raw protocol 255, own headers) hold them: 10.0.2.15 over IPv4 and
// 2001:db8::1 over IPv6, each with one peer on its filter list, beside a
// raw socket of protocol 17. Whatever the bytes, nothing crashes or reads
// past a buffer; once the sockets are read empty every pool has its free
// count of before.
//
// Input: byte 0 flags (0x1 IPv6, 0x2 from the filtered peer, 0x4 keep the
// version nibble as given, 0x8 keep the length field as given); byte 1
// where to split the frame (0: one buffer); the rest the datagram, whose
// addresses are then set to aim at the captured address.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "ip4.h"
#include "ip6.h"
#include "ip6_internal.h"
#include "kernel_boot.h"
#include "raw.h"
#include "socket.h"
#include "zvrt_mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t g_free[PK_MAX_POOLS];
socket *g_sockets[3];
const uint8_t kMe4[4] = {10, 0, 2, 15}, kPeer4[4] = {10, 0, 2, 2}, kOther4[4] = {10, 0, 2, 9};
const uint8_t kMe6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kPeer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t kOther6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

socket *capture(int family, const void *me, uint32_t me_len, const so_addr_list *filter) {
    socket *so = t_socket(family, SOCK_RAW_T, 255);
    const int32_t on = 1;
    if (so == nullptr || t_setsockopt(so, 0xFFFF, 2, &on, 4) != 0 || t_bind(so, me, me_len) != 0 ||
        t_setsockopt(so, 0xFFFF, 17, filter, 0) != 0)
        return nullptr;
    return so;
}

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    netif_addr_info info{};
    info.family = NET_AF_INET;
    memcpy(&info.addr.v4, kMe4, 4);
    memcpy(&info.gateway.v4, kPeer4, 4);
    info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    info = netif_addr_info{};
    info.family = NET_AF_INET6;
    const uint8_t gw[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    memcpy(info.addr.v6, kMe6, 16);
    memcpy(info.gateway.v6, gw, 16);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    (void)ip6_init_all();
    so_sockaddr_in me4{};
    me4.family = SO_AF_INET;
    memcpy(&me4.addr, kMe4, 4);
    so_addr_list peer4{};
    peer4.addr.in.family = SO_AF_INET;
    memcpy(&peer4.addr.in.addr, kPeer4, 4);
    so_sockaddr_in6 me6{};
    me6.family = SO_AF_INET6;
    memcpy(me6.addr, kMe6, 16);
    so_addr_list peer6{};
    peer6.addr.in6.family = SO_AF_INET6;
    memcpy(peer6.addr.in6.addr, kPeer6, 16);
    g_sockets[0] = capture(SO_AF_INET, &me4, sizeof me4, &peer4);
    g_sockets[1] = capture(SO_AF_INET6, &me6, sizeof me6, &peer6);
    g_sockets[2] = t_socket(SO_AF_INET, SOCK_RAW_T, 17);
    for (socket *so : g_sockets)
        if (so == nullptr) return false;
    fuzz_ipstack_pool_free_counts(g_free);
    return true;
}

void inject(const Bytes &frame, size_t cut, uint16_t type) {
    fuzz_ipstack_inject(frame.data(), frame.size(), cut, type, if_find("rmnet_data1"));
}

void handle(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const uint8_t flags = data[0];
    Bytes d(data + 2, data + size);
    const bool v6 = flags & 0x1;
    const size_t head = v6 ? 40 : 20;
    if (d.size() < head) d.resize(head);
    if (d.size() > 65535) return;
    if (v6) {
        if (!(flags & 0x4)) d[0] = uint8_t(0x60 | (d[0] & 0x0F));
        if (!(flags & 0x8)) d[4] = uint8_t((d.size() - 40) >> 8), d[5] = uint8_t(d.size() - 40);
        memcpy(&d[8], flags & 0x2 ? kPeer6 : kOther6, 16);
        memcpy(&d[24], kMe6, 16);
    } else {
        if (!(flags & 0x4)) d[0] = uint8_t(0x40 | (d[0] & 0x0F));
        if (!(flags & 0x8)) d[2] = uint8_t(d.size() >> 8), d[3] = uint8_t(d.size());
        memcpy(&d[12], flags & 0x2 ? kPeer4 : kOther4, 4);
        memcpy(&d[16], kMe4, 4);
    }
    inject(d, data[1], v6 ? 0x86DD : 0x0800);
    uint8_t buf[2048], from[28];
    for (socket *so : g_sockets) {
        uint32_t from_len = sizeof from;
        while (t_recvfrom(so, buf, sizeof buf, SO_MSG_DONTWAIT, from, &from_len) >= 0) from_len = sizeof from;
        (void)t_errno(so);
    }
    // what the filtered peers' packets left with the IPv6 layer (fragments,
    // neighbours) is let go
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    nd_flush_all();
    ip6i::reass_clear();
    ip6i::ip6_reass_start();
    net_resource_unlock(NET_LOCK_STACK);
    fuzz_ipstack_release_and_check_pools(g_free);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
