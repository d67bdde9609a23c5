// Frames as the links hand them in: any bytes, on any of the six
// interfaces, with any link type, whole or split over a chain, go through
// the demultiplexer; nothing crashes or reads past a buffer, and every
// buffer is back in its pool afterwards.
//
// Input: byte 0 chooses the interface (mod 6), byte 1 the link type the
// driver sets (0 none, 1 IPv4, 2 ARP, 3 IPv6, else its value), byte 2
// where to split the frame (0: one buffer); the rest is the frame.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_ipstack_links.h"
#include "fuzz_kernel_thread.h"
#include "ipstack.h"
#include "ipstack_internal.h"
#include "dhcps.h"
#include "net_port.h"
#include "net_text.h"
#include "netif.h"
#include "rmnet_bam.h"

namespace {

bool set_up() {
    if (!fuzz_ipstack_links_up()) return false;
    // one data interface up in both families, as a data call leaves it
    netif *r = if_by_index(1);
    r->mib.ifAdminStatus = NETIF_UP;
    r->ip6.admin_status = NETIF_UP;
    return true;
}

void handle(const uint8_t *data, size_t size) {
    if (size < 3) return;
    netif *ifp = if_by_index(data[0] % 6);
    const uint16_t types[] = {0, 0x0800, 0x0806, 0x86DD};
    const uint16_t type = data[1] < 4 ? types[data[1]] : uint16_t(data[1] << 8 | data[1]);
    const size_t len = size - 3, cut = data[2] != 0 && len > 0 ? data[2] % len : 0;
    const uint8_t *frame = data + 3;
    netbuf *head = pk_alloc(uint32_t(cut != 0 ? cut : len), 1);
    if (head == nullptr) return;
    memcpy(head->data, frame, cut != 0 ? cut : len);
    head->len = uint32_t(cut != 0 ? cut : len);
    if (cut != 0) {
        netbuf *rest = pk_alloc(uint32_t(len - cut), 1);
        if (rest == nullptr) {
            pk_free(head);
            return;
        }
        memcpy(rest->data, frame + cut, len - cut);
        rest->len = uint32_t(len - cut);
        head->next = rest;
        rest->prev = head;
    }
    head->total_len = uint32_t(len);
    head->net = ifp;
    head->type = __builtin_bswap16(type);
    net_rcvdq_put(head);
    pktdemux();
    // and back out through the IPv4 link send of the same interface
    if (netbuf *p = pk_from_data(frame, uint32_t(len), 0)) {
        p->net = ifp;
        (void)ip_raw_send(p, 0xFFFFFFFFu);
        pktdemux();   // what the loopback queued
    }
    // what waits for ARP or for its other fragments is let go first
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    ipstack_internal::ip4_release_for_tests();
    net_resource_unlock(NET_LOCK_STACK);
    if (pk_buffers_out() != 0 || net_rcvdq()->len != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
