// UDP datagrams as a data link hands them in, inside a sound IPv4 header to
// 10.0.2.15 or a sound IPv6 header to 2001:db8::1: arbitrary lengths,
// checksums and ports, for two sockets of each family (one bound to port
// 5000, one connected to port 53 of the peer) and the closed ports around
// them. Nothing crashes or reads past a buffer; once the sockets' receive
// buffers are read empty every pool has its free count of before.
//
// Input: byte 0 flags (0x1 fix the UDP checksum, 0x2 clear it, 0x4 aim at
// port 5000, 0x8 come from the peer's port 53, 0x10 over IPv6, 0x20 to a
// group over IPv6); byte 1 where to split the frame (0: one buffer); the
// rest the UDP header and data.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "ip4.h"
#include "ip6.h"
#include "kernel_boot.h"
#include "zvrt_mem.h"
#include "socket.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t g_free[PK_MAX_POOLS];
socket *g_bound, *g_connected, *g_bound6, *g_connected6;
const uint8_t kMe6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kPeer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t kOther6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const uint8_t kGroup6[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }

uint32_t fold(uint32_t s) { return fuzz_ipstack_fold(s); }
uint32_t add(const uint8_t *p, size_t n, uint32_t s) { return fuzz_ipstack_sum(p, n, s); }

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = n32(0x0A00020Fu);
    info.gateway.v4 = n32(0x0A000202u);
    info.subnet_mask = n32(0xFFFFFF00u);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    // the frames the stack sends are dropped by a link that is not attached
    g_bound = t_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
    g_connected = t_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
    if (g_bound == nullptr || g_connected == nullptr) return false;
    so_sockaddr_in a{};
    a.family = SO_AF_INET;
    a.port = __builtin_bswap16(5000);
    if (t_bind(g_bound, &a, sizeof a) != 0) return false;
    a.port = __builtin_bswap16(53);
    a.addr = n32(0x0A000202u);
    if (t_connect(g_connected, &a, sizeof a) != 0) return false;
    // the same over IPv6 on the same link
    info = netif_addr_info{};
    info.family = NET_AF_INET6;
    const uint8_t gw[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    memcpy(info.addr.v6, kMe6, 16);
    memcpy(info.gateway.v6, gw, 16);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    (void)ip6_init_all();
    g_bound6 = t_socket(SO_AF_INET6, SOCK_DGRAM_T, 0);
    g_connected6 = t_socket(SO_AF_INET6, SOCK_DGRAM_T, 0);
    if (g_bound6 == nullptr || g_connected6 == nullptr) return false;
    so_sockaddr_in6 a6{};
    a6.family = SO_AF_INET6;
    a6.port = __builtin_bswap16(5000);
    if (t_bind(g_bound6, &a6, sizeof a6) != 0) return false;
    a6.port = __builtin_bswap16(53);
    memcpy(a6.addr, kPeer6, 16);
    if (t_connect(g_connected6, &a6, sizeof a6) != 0) return false;
    fuzz_ipstack_pool_free_counts(g_free);
    return true;
}

void inject(const Bytes &frame, size_t cut, uint16_t type) {
    fuzz_ipstack_inject(frame.data(), frame.size(), cut, type, if_by_index(1));
}

void drain_and_check() {
    uint8_t buf[2048];
    uint8_t from[28];
    for (socket *so : {g_bound, g_connected, g_bound6, g_connected6}) {
        uint32_t from_len = sizeof from;
        while (t_recvfrom(so, buf, sizeof buf, SO_MSG_DONTWAIT, from, &from_len) >= 0) from_len = sizeof from;
        (void)t_errno(so);
    }
    // what waits for ARP (an unreachable towards an unknown host) is let go
    fuzz_ipstack_release_and_check_pools(g_free);
}

void handle6(uint8_t flags, Bytes udp, uint8_t cut) {
    const uint8_t *src = flags & 0x8 ? kPeer6 : kOther6, *dst = flags & 0x20 ? kGroup6 : kMe6;
    if ((flags & 0x1) && !(flags & 0x2) && udp.size() >= 8) {
        uint32_t s = add(src, 16, 0) + add(dst, 16, 0) + 17 + uint32_t(udp.size());
        const uint16_t c = uint16_t(~fold(add(udp.data(), udp.size(), s)));
        udp[6] = uint8_t(c >> 8);
        udp[7] = uint8_t(c);
    }
    if (udp.size() > 65535) return;
    Bytes d = {0x60, 0, 0, 0, uint8_t(udp.size() >> 8), uint8_t(udp.size()), 17, 64};
    d.insert(d.end(), src, src + 16);
    d.insert(d.end(), dst, dst + 16);
    d.insert(d.end(), udp.begin(), udp.end());
    inject(d, cut, 0x86DD);
    drain_and_check();
}

void handle(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const uint8_t flags = data[0];
    Bytes udp(data + 2, data + size);
    if (udp.size() >= 8) {
        if (flags & 0x4) udp[2] = 0x13, udp[3] = 0x88;
        if (flags & 0x8) udp[0] = 0, udp[1] = 53;
        if (flags & 0x3) udp[6] = udp[7] = 0;
    }
    if (flags & 0x10) {
        handle6(flags, udp, data[1]);
        return;
    }
    const uint8_t src[4] = {10, 0, 2, uint8_t(flags & 0x8 ? 2 : 9)}, dst[4] = {10, 0, 2, 15};
    if ((flags & 0x1) && !(flags & 0x2) && udp.size() >= 8) {
        uint32_t s = add(src, 4, 0) + add(dst, 4, 0) + 17 + uint32_t(udp.size());
        const uint16_t c = uint16_t(~fold(add(udp.data(), udp.size(), s)));
        udp[6] = uint8_t(c >> 8);
        udp[7] = uint8_t(c);
    }
    if (20 + udp.size() > 65535) return;
    const Bytes d = fuzz_ipstack_ipv4(src, dst, 17, udp);
    inject(d, data[1], 0x0800);
    drain_and_check();
}

}  // namespace


extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
