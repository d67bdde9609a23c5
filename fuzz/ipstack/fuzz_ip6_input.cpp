// IPv6 datagrams as the links hand them in: header chains, fragments of
// datagrams in any order, neighbour-discovery messages with options of
// length 0 or past the end, on "ecm5" (Ethernet) and a data interface (raw
// IP), with the layer's timers run between them. Nothing crashes or reads
// past a buffer, and once the layer lets go of what it holds (neighbour
// queues, reassembly) every pool's free count is what it was.
//
// Input: records of {kind, length (2 bytes, big-endian), bytes}. Kind bit
// 0x80 runs the periodic pass and the reassembly time-out after moving the
// stack clock on by (kind & 0x7F) x 100 ms (no bytes follow); otherwise
// kind bit 0x1 chooses the interface: 0 "ecm5" (the bytes are the IPv6
// datagram, framed here to our link address), 1 "rmnet_data1".
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_ipstack_links.h"
#include "fuzz_kernel_thread.h"
#include "ip6.h"
#include "ip6_internal.h"
#include "kernel_boot.h"
#include "zvrt_mem.h"
#include "ipstack.h"
#include "ipstack_internal.h"
#include "dhcps.h"
#include "net_port.h"
#include "net_text.h"
#include "netif.h"
#include "rmnet_bam.h"

namespace {

uint32_t g_free[PK_MAX_POOLS];

void pool_free_counts(uint32_t out[PK_MAX_POOLS]) {
    for (uint32_t i = 0; i < PK_MAX_POOLS; ++i) {
        pk_pool_info p{};
        out[i] = pk_pool_info_get(i, &p) == 0 ? p.free + p.reserved : 0;
    }
}

bool set_up() {
    // the memory map that the secure world's random draws take their buffer
    // from (no secure world here: the draws fail and count as 0)
    zvrt_mem_init(0x81900000u);
    if (zvrt_heap_region_init() != 0) return false;
    if (!fuzz_ipstack_links_up()) return false;
    netif_addr_info info{};
    info.family = NET_AF_INET6;
    const uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t gw[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    memcpy(info.addr.v6, addr, 16);
    memcpy(info.gateway.v6, gw, 16);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    (void)ip6_init_all();   // no port timer without the tasks: the pass is run here
    // detection done, so that solicitations for our address are answered
    for (int i = 0; i < 4; ++i) {
        ipstack_internal::g_tick_offset += STACK_TICKS_PER_SEC;
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        ip6i::periodic();
        net_resource_unlock(NET_LOCK_STACK);
    }
    pool_free_counts(g_free);
    return true;
}

void drain() {
    // what the loopback queued comes round a bounded number of times
    for (int i = 0; i < 8 && net_rcvdq()->len != 0; ++i) pktdemux();
    while (netbuf *p = static_cast<netbuf *>(pktq_get(net_rcvdq()))) pk_free(p);
}

void handle(const uint8_t *data, size_t size) {
    netif *ecm = if_find("ecm5"), *data_if = if_find("rmnet_data1");
    size_t at = 0;
    while (at < size) {
        const uint8_t kind = data[at++];
        if (kind & 0x80) {
            ipstack_internal::g_tick_offset += (kind & 0x7Fu) * (STACK_TICKS_PER_SEC / 10);
            net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
            ip6i::periodic();
            net_resource_unlock(NET_LOCK_STACK);
            ip6_reasm_timeout();
            drain();
            continue;
        }
        if (at + 2 > size) break;
        size_t len = size_t(data[at] << 8 | data[at + 1]);
        at += 2;
        if (len > size - at) len = size - at;
        const bool ether = (kind & 1) == 0;
        const uint32_t framed = uint32_t(len + (ether ? 14 : 0));
        netbuf *p = pk_alloc(framed, 1);
        if (p == nullptr) break;
        if (ether) {
            memcpy(p->data, ecm->ha, 6);
            const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x99};
            memcpy(p->data + 6, peer, 6);
            p->data[12] = 0x86;
            p->data[13] = 0xDD;
        }
        memcpy(p->data + (ether ? 14 : 0), data + at, len);
        p->len = p->total_len = framed;
        p->net = ether ? ecm : data_if;
        if (!ether) p->type = __builtin_bswap16(NET_TYPE_IP6);
        at += len;
        net_rcvdq_put(p);
        drain();
    }
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    nd_flush_all();
    ip6i::reass_clear();
    ip6i::ip6_reass_start();
    net_resource_unlock(NET_LOCK_STACK);
    uint32_t now[PK_MAX_POOLS];
    pool_free_counts(now);
    if (memcmp(now, g_free, sizeof now) != 0 || pk_buffers_out() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
