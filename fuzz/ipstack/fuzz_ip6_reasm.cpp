// Arbitrary sets of IPv6 fragments straight into the reassembly: any
// offsets, lengths, M flags and order, over four identifications, with the
// time-out run between them. A datagram handed back is whole: as long as
// its last fragment said, and every byte is the one its position carries
// (a hole or a misplaced piece would show). Once the table is cleared every
// pool's free count is what it was.
//
// Input: records of 4 bytes {id (bits 0-1), M (bit 2), no-error (bit 3),
// time-out first (bit 4); offset in 8-byte units (2 bytes, big-endian, 13
// bits); length in bytes (1 byte, times 8 with M set)}.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_ipstack_links.h"
#include "fuzz_kernel_thread.h"
#include "ip6.h"
#include "ip6_internal.h"
#include "kernel_boot.h"
#include "zvrt_mem.h"

namespace {

uint32_t g_free[PK_MAX_POOLS] = {};
const uint8_t kSrc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
const uint8_t kDst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The byte every fragment carries at datagram position i (no period, so
// that a shifted piece cannot match).
uint8_t at_position(uint32_t i) { return uint8_t((i * 2654435761u) >> 24); }

bool set_up() {
    zvrt_mem_init(0x81900000u);
    if (zvrt_heap_region_init() != 0) return false;
    if (!fuzz_ipstack_links_up()) return false;
    (void)ip6_init_all();
    fuzz_ipstack_pool_free_counts(g_free);
    return true;
}

void drain() {
    for (int i = 0; i < 8 && net_rcvdq()->len != 0; ++i) pktdemux();
    while (netbuf *p = static_cast<netbuf *>(pktq_get(net_rcvdq()))) pk_free(p);
}

void check_whole(const netbuf *pkt, uint32_t total) {
    // the IPv6 header, then the datagram's bytes
    if (pkt->total_len != 40 + total || pkt->data[6] != 253) __builtin_trap();
    if (((uint32_t(pkt->data[4]) << 8) | pkt->data[5]) != total) __builtin_trap();
    uint32_t pos = 0, seen = 0;
    for (const netbuf *b = pkt; b != nullptr; b = b->next) {
        for (uint32_t i = b == pkt ? 40 : 0; i < b->len; ++i, ++pos)
            if (b->data[i] != at_position(pos)) __builtin_trap();
        seen += b->len;
    }
    if (seen != pkt->total_len || pos != total) __builtin_trap();
}

void handle(const uint8_t *data, size_t size) {
    netif *ifp = if_find("rmnet_data1");
    for (size_t at = 0; at + 4 <= size; at += 4) {
        const uint8_t flags = data[at];
        const uint32_t off = (uint32_t(data[at + 1] << 8 | data[at + 2]) & 0x1FFF) * 8;
        const bool more = (flags & 0x4) != 0;
        const uint32_t len = more ? uint32_t(data[at + 3]) * 8 : data[at + 3];
        if (flags & 0x10) {
            ipstack_internal::g_tick_offset += STACK_TICKS_PER_SEC;
            ip6_reasm_timeout();
            drain();
        }
        if (off + len > 65535) continue;   // the layer refuses these before reassembly
        netbuf *p = pk_alloc(40 + 8 + len, 1);
        if (p == nullptr) break;
        uint8_t *h = p->data;
        memset(h, 0, 48);
        h[0] = 0x60;
        h[4] = uint8_t((8 + len) >> 8);
        h[5] = uint8_t(8 + len);
        h[6] = 44;
        h[7] = 64;
        memcpy(h + 8, kSrc, 16);
        memcpy(h + 24, kDst, 16);
        h[40] = 253;
        h[42] = uint8_t(off >> 8);
        h[43] = uint8_t((off & 0xF8) | (more ? 1 : 0));
        h[47] = uint8_t(flags & 3);
        for (uint32_t i = 0; i < len; ++i) h[48 + i] = at_position(off + i);
        p->len = p->total_len = 48 + len;
        p->net = ifp;
        p->ip6_hdr = p->data;
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        const int rc = ip6i::ip6_reassemble(&p, (flags & 0x8) != 0, 40);
        net_resource_unlock(NET_LOCK_STACK);
        if (rc == 0 && p != nullptr) {
            // whole only when this was the piece that closed it
            check_whole(p, uint32_t((p->data[4] << 8) | p->data[5]));
            pk_free(p);
        } else if (p != nullptr) {
            __builtin_trap();   // a failure keeps nothing for the caller
        }
        drain();
    }
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    ip6i::reass_clear();
    ip6i::ip6_reass_start();
    net_resource_unlock(NET_LOCK_STACK);
    drain();
    uint32_t now[PK_MAX_POOLS] = {};
    fuzz_ipstack_pool_free_counts(now);
    if (memcmp(now, g_free, sizeof now) != 0 || pk_buffers_out() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
