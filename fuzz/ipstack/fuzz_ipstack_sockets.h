// What the socket fuzz targets share beyond the links: the stack started
// with its socket descriptors.
#pragma once

#include "fuzz_ipstack_links.h"
#include "ip4.h"
#include "kernel_boot.h"
#include "socket.h"
#include "zvrt_mem.h"

// The stack as the socket targets start it: the memory map that the secure
// world's random draws take their buffer from (no secure world here: the
// draws fail and ports are taken in order), the heap, the six links, IPv4,
// ARP and 20 socket descriptors.
inline bool fuzz_ipstack_sockets_up() {
    zvrt_mem_init(0x81900000u);
    if (zvrt_heap_region_init() != 0) return false;
    if (!fuzz_ipstack_links_up()) return false;
    return ip_start() == 0 && arp_register() == 0 && sock_desc_table_init(20) == 0;
}

// How many sockets are open.
inline int32_t fuzz_ipstack_sockets_open() {
    int32_t n = 0;
    for (socket *so = socket_list(); so != nullptr; so = so->next) ++n;
    return n;
}
