// IPv4 as the links hand it in: arbitrary datagrams on a data interface,
// ICMP messages (redirects and errors quoting short or broken headers) in a
// sound IPv4 header, and ARP frames and datagrams on the tethering link go
// through the demultiplexer into IPv4, ARP, ICMP, reassembly and out again;
// ageing and reassembly time-outs run with the clock moved on. Nothing
// crashes or reads past a buffer, and once the ARP queues and reassemblies
// are let go every pool has its free count of before.
//
// Input: byte 0 the kind (mod 4: 0 a datagram on rmnet_data1, 1 an ICMP
// message to 10.0.2.15, 2 an ARP frame on ecm5, 3 a datagram in an
// Ethernet frame on ecm5); byte 1 flags (0x1 fix the ICMP checksum, 0x2 fix
// the IPv4 header checksum, 0x4 move the clock on and run the ageing and
// time-out passes); byte 2 where to split the frame (0: one buffer); the
// rest the datagram, ICMP message or ARP message.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "dhcps.h"
#include "fuzz_ipstack_links.h"
#include "fuzz_kernel_thread.h"
#include "ip4.h"
#include "ipstack.h"
#include "ipstack_internal.h"
#include "net_port.h"
#include "net_text.h"
#include "netif.h"
#include "rmnet_bam.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t g_free[PK_MAX_POOLS];

uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }

void configure(const char *name, uint32_t addr, uint32_t mask, uint32_t gw) {
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = n32(addr);
    info.gateway.v4 = n32(gw);
    info.subnet_mask = n32(mask);
    (void)netif_config_addrs(name, &info, 1500);
}

bool set_up() {
    net_locks_create();
    if (pk_pools_create(ip_pool_table, 3) != 0) return false;
    for (int i = 0; i < 6; ++i) {
        auto *ifp = static_cast<netif *>(net_zalloc(sizeof(netif)));
        if (ifp == nullptr) return false;
        ipstack_internal::if_append(ifp);
    }
    for (int i = 0; i < 4; ++i) rmnet_bam_init(i);
    loopback_init(4);
    ecm_netif_init(5);
    netif *ecm = if_by_index(5);
    ecm->n_ipaddr = n32(0xC0A8E101u);
    ecm->snmask = n32(0xFFFFFF00u);
    ipstack_internal::if_count_set(6);
    ipstack_internal::if_start_all();
    if (ip_start() != 0 || arp_register() != 0) return false;
    configure("rmnet_data1", 0x0A00020Fu, 0xFFFFFF00u, 0x0A000202u);
    configure("rmnet_data2", 0x0A010207u, 0xFFFFFF00u, 0);
    for (uint32_t i = 0; i < pk_pool_count(); ++i) {
        pk_pool_info info;
        pk_pool_info_get(i, &info);
        g_free[i] = info.free;
    }
    return true;
}

uint16_t sum(const uint8_t *p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) s += uint32_t(p[n - 1]) << 8;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(~s);
}

void fix_header(Bytes &d) {
    if (d.size() < 20) return;
    size_t ihl = (d[0] & 0x0F) * 4u;
    if (ihl < 20 || ihl > d.size()) ihl = 20;
    d[10] = d[11] = 0;
    const uint16_t c = sum(d.data(), ihl);
    d[10] = uint8_t(c >> 8);
    d[11] = uint8_t(c);
}

void inject(netif *ifp, const Bytes &frame, uint16_t type, size_t cut) {
    if (frame.empty()) return;
    cut = cut % frame.size();
    netbuf *head = pk_alloc(uint32_t(cut != 0 ? cut : frame.size()), 1);
    if (head == nullptr) return;
    memcpy(head->data, frame.data(), cut != 0 ? cut : frame.size());
    head->len = uint32_t(cut != 0 ? cut : frame.size());
    if (cut != 0) {
        netbuf *rest = pk_alloc(uint32_t(frame.size() - cut), 1);
        if (rest == nullptr) {
            pk_free(head);
            return;
        }
        memcpy(rest->data, frame.data() + cut, frame.size() - cut);
        rest->len = uint32_t(frame.size() - cut);
        head->next = rest;
        rest->prev = head;
    }
    head->total_len = uint32_t(frame.size());
    head->net = ifp;
    if (type != 0) head->type = __builtin_bswap16(type);
    net_rcvdq_put(head);
    // the loopback and our own messages to ourselves come back in
    for (int round = 0; round < 8 && net_rcvdq()->len != 0; ++round) pktdemux();
}

Bytes ether(uint16_t type, const Bytes &payload) {
    Bytes f = {0x02, 0, 0, 0, 0, 0x05, 0x02, 0, 0, 0, 0, 0x20, uint8_t(type >> 8), uint8_t(type)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

void handle(const uint8_t *data, size_t size) {
    if (size < 3) return;
    const uint8_t kind = data[0] % 4, flags = data[1];
    const size_t cut = data[2];
    Bytes body(data + 3, data + size);
    switch (kind) {
    case 0:
        if (flags & 0x2) fix_header(body);
        inject(if_by_index(1), body, 0x0800, cut);
        break;
    case 1: {
        if ((flags & 0x1) && body.size() >= 4) {
            body[2] = body[3] = 0;
            const uint16_t c = sum(body.data(), body.size());
            body[2] = uint8_t(c >> 8);
            body[3] = uint8_t(c);
        }
        const uint32_t total = uint32_t(20 + body.size());
        Bytes d = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 1, 0, 0,
                   10, 0, 2, uint8_t(flags & 0x8 ? 9 : 2), 10, 0, 2, 15};
        d.insert(d.end(), body.begin(), body.end());
        fix_header(d);
        inject(if_by_index(1), d, 0x0800, cut);
        break;
    }
    case 2:
        inject(if_by_index(5), ether(0x0806, body), 0, cut);
        break;
    default:
        if (flags & 0x2) fix_header(body);
        inject(if_by_index(5), ether(0x0800, body), 0, cut);
        break;
    }
    if (flags & 0x4) {
        ipstack_internal::g_tick_offset += 2 * STACK_TICKS_PER_SEC;
        for (int i = 0; i < 4; ++i) (void)arp_age();
        ip4_reassembly_timeout();
        for (int round = 0; round < 8 && net_rcvdq()->len != 0; ++round) pktdemux();
    }
    // what waits for ARP or for its other fragments is let go here
    fuzz_ipstack_release_and_check_pools(g_free);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
