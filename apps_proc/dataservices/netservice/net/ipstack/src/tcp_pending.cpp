// PENDING: TCP is not built yet; the timer passes are counted and find
// nothing to time, segments handed to TCP are freed and counted, and stream
// sockets are refused (4). What UDP input is handed is counted here too,
// for the tests of the layers below it. TCP's own files replace this one.
#include "ipstack_pending_counts.h"
#include "ipstack_internal.h"
#include "socket.h"
#include "tcp.h"

int32_t tcp_msl = 60;

extern "C" void tcp_slowtimo(void) { ++ipstack_pending::g_counts.tcp_slow; }
extern "C" void tcp_fasttimo(uint32_t) { ++ipstack_pending::g_counts.tcp_fast; }
extern "C" int tcp_fast_wanted(void) { return 0; }
extern "C" int tcp_needs_timing(void) { return 0; }
extern "C" int tcp_input(mbuf *m, netif *) {
    ipstack_pending_counts &c = ipstack_pending::g_counts;
    ++c.tcp_input;
    if (m != nullptr && m->m_len >= 4) {
        c.tcp_ihl = uint8_t(m->m_data[0] & 0x0F);
        c.tcp_ip_len = uint16_t(m->m_data[2] << 8 | m->m_data[3]);
    }
    c.tcp_bytes = m_total_length(m);
    m_free_chain(m);
    return 0;
}
extern "C" void tcp_unreach(uint32_t, uint32_t, uint16_t, uint16_t) { ++ipstack_pending::g_counts.tcp_unreach; }
extern "C" void tcp_connections_clear(void) {}
// Stream sockets are refused until TCP is built.
extern "C" int tcp_usrreq(socket *, int, netbuf *, void *, uint32_t) { return SOE_OPNOTSUPP; }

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
