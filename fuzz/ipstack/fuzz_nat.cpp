// The NAT's input hook with translation on between "ecm5" (192.168.225.1/24)
// and rmnet_data1 (100.100.100.100/24, whose address text is longer than
// the inside hosts': FTP segments grow): datagrams from the tethered host and from
// the data call, FTP control segments with texts of any length, ICMP errors
// quoting short or broken headers, fragments in any order, and ageing
// passes. Nothing crashes or reads past a buffer, and once the NAT is reset
// and the ARP queues let go every pool has its free count of before.
//
// Input: records {op, flags, length (2 bytes, big-endian), body}; op mod 4:
// 0 a datagram from the tethered host (in an Ethernet frame on ecm5), 1 a
// datagram on rmnet_data1, 2 `flags` ageing passes, 3 an FTP control
// segment from 192.168.225.20:1030 to 203.0.113.5:21 (flags 0x8: from the
// server to the WAN address's port 1054 instead) carrying the body as its
// text. flags 0x1: fix the IPv4 header checksum; 0x2: fix the transport
// checksum (UDP, TCP, ICMP); 0x4: split the frame after byte `flags`.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_ipstack_links.h"
#include "fuzz_kernel_thread.h"
#include "ip4.h"
#include "nat.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t g_free[PK_MAX_POOLS];

uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }

bool set_up() {
    if (!fuzz_ipstack_links_up()) return false;
    netif *ecm = if_by_index(5);
    ecm->n_ipaddr = n32(0xC0A8E101u);
    ecm->snmask = n32(0xFFFFFF00u);
    if (ip_start() != 0 || arp_register() != 0) return false;
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = n32(0x64646464u);
    info.gateway.v4 = n32(0x64646401u);
    info.subnet_mask = n32(0xFFFFFF00u);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    fuzz_ipstack_pool_free_counts(g_free);
    return true;
}

void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void fix_header(Bytes &d) {
    if (d.size() < 20) return;
    size_t ihl = (d[0] & 0x0F) * 4u;
    if (ihl < 20 || ihl > d.size()) ihl = 20;
    d[10] = d[11] = 0;
    put16(&d[10], ~fuzz_ipstack_fold(fuzz_ipstack_sum(d.data(), ihl, 0)) & 0xFFFF);
}

// The transport checksum over what the datagram holds.
void fix_transport(Bytes &d) {
    if (d.size() < 20) return;
    const size_t ihl = (d[0] & 0x0F) * 4u;
    if (ihl < 20 || ihl >= d.size()) return;
    uint8_t *t = d.data() + ihl;
    const size_t len = d.size() - ihl;
    size_t at;
    uint32_t s = 0;
    switch (d[9]) {
    case 1: at = 2; break;
    case 6: at = 16; break;
    case 17: at = 6; break;
    default: return;
    }
    if (len < at + 2) return;
    t[at] = t[at + 1] = 0;
    if (d[9] != 1) s = fuzz_ipstack_sum(d.data() + 12, 8, uint32_t(d[9]) + uint32_t(len));
    put16(t + at, ~fuzz_ipstack_fold(fuzz_ipstack_sum(t, len, s)) & 0xFFFF);
}

Bytes ftp_segment(bool from_server, const uint8_t *text, size_t n) {
    const size_t total = 40 + n;
    Bytes d(40);
    d[0] = 0x45;
    put16(&d[2], uint32_t(total));
    d[8] = 64;
    d[9] = 6;
    const uint8_t host[4] = {192, 168, 225, 20}, server[4] = {203, 0, 113, 5}, wan[4] = {100, 100, 100, 100};
    memcpy(&d[12], from_server ? server : host, 4);
    memcpy(&d[16], from_server ? wan : server, 4);
    put16(&d[20], from_server ? 21 : 1030);
    put16(&d[22], from_server ? 1054 : 21);
    put16(&d[24], 0);
    put16(&d[26], 1001);
    d[32] = 0x50;
    d[33] = 0x18;   // PSH ACK
    put16(&d[34], 8192);
    d.insert(d.end(), text, text + n);
    return d;
}

void inject(netif *ifp, Bytes d, uint8_t flags, bool ether) {
    if (flags & 0x2) fix_transport(d);
    if (flags & 0x1) fix_header(d);
    if (ether) {
        const Bytes head = {0x02, 0, 0, 0, 0, 0x05, 0x02, 0, 0, 0, 0, 0x20, 0x08, 0x00};
        d.insert(d.begin(), head.begin(), head.end());
    }
    fuzz_ipstack_inject(d, (flags & 0x4) ? flags : 0, ifp, ether ? 0 : 0x0800);
}

void handle(const uint8_t *data, size_t size) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    (void)nat_enable(1, 1, 5);
    net_resource_unlock(NET_LOCK_STACK);
    size_t at = 0;
    for (int records = 0; records < 32 && at + 4 <= size; ++records) {
        const uint8_t op = data[at] % 4, flags = data[at + 1];
        size_t len = size_t(data[at + 2]) << 8 | data[at + 3];
        at += 4;
        if (len > size - at) len = size - at;
        const uint8_t *body = data + at;
        at += len;
        switch (op) {
        case 0:
            inject(if_by_index(5), Bytes(body, body + len), flags, true);
            break;
        case 1:
            inject(if_by_index(1), Bytes(body, body + len), flags, false);
            break;
        case 2:
            for (int i = 0; i < (flags & 0x3F); ++i) (void)nat_age();
            break;
        default: {
            const bool from_server = (flags & 0x8) != 0;
            inject(from_server ? if_by_index(1) : if_by_index(5), ftp_segment(from_server, body, len),
                   uint8_t(flags | 0x3), !from_server);
            break;
        }
        }
    }
    // the NAT's holders and entries, and what waits for ARP, let go
    fuzz_ipstack_release_and_check_pools(g_free);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    if (nat_busy() != 0) __builtin_trap();
    net_resource_unlock(NET_LOCK_STACK);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 12000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
