// PENDING: IPv4 input and raw endpoints, output, routes and ARP, reassembly
// and NAT are not built yet; packets handed to them are freed and counted,
// their ageing passes find empty tables, group joins succeed. What IPv4
// input is given is counted and hashed for the tests. The IPv4
// layers' own files replace this one.
#include "ip4.h"
#include "ipstack_pending_counts.h"

extern "C" int ip4_input(netbuf *pkt) {
    ipstack_pending_counts &c = ipstack_pending::g_counts;
    ++c.ip4_input;
    if (c.ip4_hash == 0) c.ip4_hash = 0xcbf29ce484222325ull;
    for (const netbuf *b = pkt; b != nullptr; b = b->next)
        for (uint32_t i = 0; i < b->len; ++i) c.ip4_hash = (c.ip4_hash ^ b->data[i]) * 0x100000001b3ull;
    c.ip4_bytes += pkt->total_len;
    pk_free(pkt);
    return 0;
}
extern "C" int ip4_raw_claims(const netbuf *) { return 0; }
extern "C" int ip4_raw_input(netbuf *) {
    ++ipstack_pending::g_counts.ip4_raw_input;
    return NET_ERR_NOBODY;
}
extern "C" int ip4_join_group(netif *, uint32_t) {
    ++ipstack_pending::g_counts.groups_joined;
    return 0;
}
extern "C" int ip4_send(netbuf *pkt, uint8_t) {
    ++ipstack_pending::g_counts.ip4_send;
    pk_free(pkt);
    return 0;
}
extern "C" int arp_input(netbuf *pkt) {
    ++ipstack_pending::g_counts.arp_input;
    pk_free(pkt);
    return 0;
}
extern "C" int arp_send(netbuf *pkt, uint32_t) {
    ++ipstack_pending::g_counts.arp_send;
    pk_free(pkt);
    return 0;
}
extern "C" int arp_age(void) { return 0; }
extern "C" void arp_delete_if(netif *) {}
extern "C" void ip4_routes_delete_if(netif *) {}
extern "C" int ip4_reasm_pending(uint32_t *) { return 0; }
extern "C" void ip4_reasm_timeout(void) {}
extern "C" int nat_age(void) { return 0; }
