// Test taps of the production library: what UDP input was handed and the
// unreachable answers it asked for, for the tests of the layers below it
// (set only by ipstack_pending_reset), and a datagram socket for the port's
// sleep tests.
#include "ipstack_pending_counts.h"
#include "ipstack_internal.h"
#include "socket.h"

// A socket for the port's sleep tests: a datagram one (it has an event).
extern "C" struct socket *ipstack_pending_socket_new(void) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    socket *so = so_make(SO_AF_INET, SOCK_DGRAM_T, 0);
    net_resource_unlock(NET_LOCK_STACK);
    return so;
}

namespace {
// What UDP was handed, for the tests of the layers below it.
void count_udp_input(const netbuf *pkt) {
    ipstack_pending_counts &c = ipstack_pending::g_counts;
    ++c.udp_input;
    if (c.udp_hash == 0) c.udp_hash = 0xcbf29ce484222325ull;
    for (const netbuf *b = pkt; b != nullptr; b = b->next)
        for (uint32_t i = 0; i < b->len; ++i) c.udp_hash = (c.udp_hash ^ b->data[i]) * 0x100000001b3ull;
    c.udp_bytes += pkt->total_len;
}
void count_udp_unreach() { ++ipstack_pending::g_counts.udp_unreach; }
}  // namespace

extern "C" void ipstack_pending_get(ipstack_pending_counts *out) {
    if (out != nullptr) *out = ipstack_pending::g_counts;
}
extern "C" void ipstack_pending_reset(void) {
    ipstack_pending::g_counts = ipstack_pending_counts{};
    ipstack_internal::g_udp_input_tap = count_udp_input;
    ipstack_internal::g_udp_unreach_tap = count_udp_unreach;
}
