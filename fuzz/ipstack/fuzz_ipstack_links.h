// The stack's pools and its six interfaces as start-up leaves them, without
// the tasks: what the IP stack's fuzz targets feed their frames through.
#pragma once

#include <string.h>

#include <vector>

#include "dhcps.h"
#include "ipstack.h"
#include "ipstack_internal.h"
#include "net_port.h"
#include "net_text.h"
#include "netif.h"
#include "rmnet_bam.h"

inline bool fuzz_ipstack_links_up() {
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
    ipstack_internal::if_count_set(6);
    ipstack_internal::if_start_all();
    return true;
}

// One's-complement sums, for checksums the targets fill in themselves.
inline uint32_t fuzz_ipstack_fold(uint32_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return s;
}
inline uint32_t fuzz_ipstack_sum(const uint8_t *p, size_t n, uint32_t s) {
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) s += uint32_t(p[n - 1]) << 8;
    return s;
}

// An IPv4 datagram of payload from src to dst (TTL 64, identification 1,
// the header's checksum filled in).
inline std::vector<uint8_t> fuzz_ipstack_ipv4(const uint8_t src[4], const uint8_t dst[4], uint8_t protocol,
                                              const std::vector<uint8_t> &payload) {
    const uint32_t total = uint32_t(20 + payload.size());
    std::vector<uint8_t> d = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, protocol, 0, 0,
                              src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3]};
    const uint16_t hc = uint16_t(~fuzz_ipstack_fold(fuzz_ipstack_sum(d.data(), 20, 0)));
    d[10] = uint8_t(hc >> 8);
    d[11] = uint8_t(hc);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// The free count of every packet pool, to compare with after each input.
inline void fuzz_ipstack_pool_free_counts(uint32_t *free_counts) {
    for (uint32_t i = 0; i < pk_pool_count(); ++i) {
        pk_pool_info p;
        pk_pool_info_get(i, &p);
        free_counts[i] = p.free;
    }
}

// What waits on the stack's receive queue, taken off as the stack's task
// takes it (an answer may queue another, a few rounds at most).
inline void fuzz_ipstack_take_input() {
    for (int round = 0; round < 8 && net_rcvdq()->len != 0; ++round) pktdemux();
}

// A frame as ifp's driver hands it in (link type set, in two buffers when
// cut % size is not 0), and the demultiplexer run over it a bounded number
// of times.
inline void fuzz_ipstack_inject(const uint8_t *frame, size_t size, size_t cut, uint16_t type, netif *ifp) {
    if (size == 0) return;
    cut = cut % size;
    const size_t first = cut != 0 ? cut : size;
    netbuf *head = pk_alloc(uint32_t(first), 1);
    if (head == nullptr) return;
    memcpy(head->data, frame, first);
    head->len = uint32_t(first);
    if (cut != 0) {
        netbuf *rest = pk_alloc(uint32_t(size - cut), 1);
        if (rest == nullptr) {
            pk_free(head);
            return;
        }
        memcpy(rest->data, frame + cut, size - cut);
        rest->len = uint32_t(size - cut);
        head->next = rest;
        rest->prev = head;
    }
    head->total_len = uint32_t(size);
    head->net = ifp;
    if (type != 0) head->type = __builtin_bswap16(type);   // 0: left unset
    net_rcvdq_put(head);
    fuzz_ipstack_take_input();
}

// After an input: what the stack sent to its own addresses is taken off
// its receive queue as its task would take it, what waits for ARP or for
// other fragments is let go, the receive queue is empty and every packet
// pool holds its free count of before (free_before, one per pool); anything
// else is a leak and a crash.
inline void fuzz_ipstack_release_and_check_pools(const uint32_t *free_before) {
    fuzz_ipstack_take_input();
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    ipstack_internal::ip4_release_for_tests();
    net_resource_unlock(NET_LOCK_STACK);
    if (net_rcvdq()->len != 0) __builtin_trap();
    for (uint32_t i = 0; i < pk_pool_count(); ++i) {
        pk_pool_info info;
        pk_pool_info_get(i, &info);
        if (info.free != free_before[i]) __builtin_trap();
    }
}

// The same with the frame in a vector and the interface before the type.
inline void fuzz_ipstack_inject(const std::vector<uint8_t> &frame, size_t cut, netif *ifp, uint16_t type) {
    fuzz_ipstack_inject(frame.data(), frame.size(), cut, type, ifp);
}
