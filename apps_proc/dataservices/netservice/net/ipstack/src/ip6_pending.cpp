// PENDING: the IPv6 layer and its extension headers are not built yet; its
// start succeeds, packets handed to it are freed and counted and no
// reassembly is ever in use. The IPv6 layer's own files replace this one.
#include "ip6.h"
#include "ipstack_pending_counts.h"

extern "C" int ip6_init_all(void) { return 0; }
extern "C" int ip6_input(netbuf *pkt) {
    ++ipstack_pending::g_counts.ip6_input;
    pk_free(pkt);
    return 0;
}
extern "C" int ip6_raw_claims(const netbuf *) { return 0; }
extern "C" int ip6_raw_input(netbuf *) {
    ++ipstack_pending::g_counts.ip6_raw_input;
    return NET_ERR_NOBODY;
}
extern "C" int ip6_reasm_in_use(void) { return 0; }
extern "C" uint32_t ip6_reasm_period(void) { return STACK_TICKS_PER_SEC; }
extern "C" void ip6_reasm_timeout(void) {}
