// PENDING: TCP, UDP and the socket layer are not built yet; the timer
// passes are counted and find nothing to time, segments handed to TCP and
// datagrams handed to UDP are freed and counted (UDP's hashed for tests), the transports' start-up succeeds and no socket waits
// or holds buffers; a socket is only the event it is slept on. Their own
// files replace this one.
#include "ipstack_pending_counts.h"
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
extern "C" void udp_unreach(uint32_t, uint32_t, uint16_t, uint16_t) { ++ipstack_pending::g_counts.udp_unreach; }
extern "C" int udp_input(netbuf *pkt) {
    ipstack_pending_counts &c = ipstack_pending::g_counts;
    ++c.udp_input;
    if (c.udp_hash == 0) c.udp_hash = 0xcbf29ce484222325ull;
    for (const netbuf *b = pkt; b != nullptr; b = b->next)
        for (uint32_t i = 0; i < b->len; ++i) c.udp_hash = (c.udp_hash ^ b->data[i]) * 0x100000001b3ull;
    c.udp_bytes += pkt->total_len;
    pk_free(pkt);
    return 0;
}
extern "C" int socket_protocols_init(void) { return 0; }
extern "C" void socket_list_clear(void) {}
extern "C" void tcp_connections_clear(void) {}
// A socket here is only its event, made by the tests (the socket layer's
// record replaces it).
struct socket {
    osport_event *event;
};
extern "C" osport_event *so_event(struct socket *so) { return so != nullptr ? so->event : nullptr; }
extern "C" struct socket *ipstack_pending_socket_new(void) {
    auto *so = new socket{osport_event_create()};
    return so;
}
extern "C" void so_wake_buffer_waiters(void) {}
extern "C" void socket_queue_counts(uint32_t *receive, uint32_t *send) {
    if (receive != nullptr) *receive = 0;
    if (send != nullptr) *send = 0;
}

extern "C" void ipstack_pending_get(ipstack_pending_counts *out) {
    if (out != nullptr) *out = ipstack_pending::g_counts;
}
extern "C" void ipstack_pending_reset(void) { ipstack_pending::g_counts = ipstack_pending_counts{}; }
