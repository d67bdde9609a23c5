// A test tap of the production library: the record of what IPv6 input hands
// UDP (UDP keeps the datagram), which the IPv6 layer's tests read. The tap
// is set only by ip6_upper_pending_reset, which no caller of the stack uses.
#include <string.h>

#include "ip6_pending_testing.h"
#include "ip6_upper.h"
#include "ipstack_internal.h"

namespace {
ip6_upper_pending_record g_rec;

void record(const netbuf *pkt, uint32_t off, uint32_t *count) {
    ++*count;
    if (g_rec.hash == 0) g_rec.hash = 0xcbf29ce484222325ull;
    for (const netbuf *b = pkt; b != nullptr; b = b->next)
        for (uint32_t i = 0; i < b->len; ++i) g_rec.hash = (g_rec.hash ^ b->data[i]) * 0x100000001b3ull;
    g_rec.total += pkt->total_len;
    g_rec.off = off;
    g_rec.len = pkt->total_len < sizeof g_rec.bytes ? pkt->total_len : uint32_t(sizeof g_rec.bytes);
    pkt_chain_read_at(pkt, 0, g_rec.bytes, int32_t(g_rec.len));
}
void record_udp(const netbuf *pkt, uint32_t off) { record(pkt, off, &g_rec.udp); }
}  // namespace

extern "C" void ip6_upper_pending_get(ip6_upper_pending_record *out) {
    if (out != nullptr) *out = g_rec;
}
extern "C" void ip6_upper_pending_reset(void) {
    memset(&g_rec, 0, sizeof g_rec);
    ipstack_internal::g_udp6_input_tap = record_udp;
}
