// PENDING: the ping service is not built yet; the ping queue is always
// empty and echo replies handed to it are counted and freed. The ping service's own file replaces this one.
#include "ipstack_pending_counts.h"
#include "ping.h"

extern "C" ping_request *ping_queue_take(void) { return nullptr; }
extern "C" void ping_queue_put(ping_request *) {}
extern "C" void ping_request_done(ping_request *) {}
extern "C" uint32_t ping_request_timeout_ms(const ping_request *) { return 0; }
extern "C" osport_event *ping_request_event(ping_request *) { return nullptr; }
extern "C" int icmp_echo_send(ping_request *) { return 0; }
extern "C" void ping_check(void) {}
extern "C" int ping_reply_input(netbuf *pkt) {
    ipstack_pending_counts &c = ipstack_pending::g_counts;
    ++c.ping_replies;
    c.ping_reply_bytes = pkt->total_len;
    uint8_t h[8] = {};
    if (pkt_chain_read_at(pkt, 0, h, 8) == 8) {
        c.ping_reply_id = uint16_t(h[4] << 8 | h[5]);
        c.ping_reply_seq = uint16_t(h[6] << 8 | h[7]);
    }
    pk_free(pkt);
    return 0;
}
