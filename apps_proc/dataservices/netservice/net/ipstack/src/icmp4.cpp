// ICMP for IPv4: input (echo and timestamp answers, unreachable notices,
// redirects), the error messages and echo requests.
#include <string.h>

#include "ip4_internal.h"
#include "ipstack.h"
#include "mbuf.h"
#include "ping.h"

using namespace ip4_internal;

namespace {

// Takes in ICMP messages for icmp_input(), which checks the whole message and copies its start
// into a flat buffer before switching on the type. Requests are turned round in the same packet by
// answer(), echo replies and errors that quote an echo go to the ping service, and other
// unreachables go to TCP. Outgoing errors all pass through send_error(), which quotes the start of
// the offending datagram and leaves that datagram to the caller. The counters in g_icmp are shared
// by both directions.
icmp_mib g_icmp;

constexpr uint8_t kEchoReply = 0, kUnreach = 3, kQuench = 4, kRedirect = 5, kEcho = 8, kTimeExceeded = 11,
                  kParamProblem = 12, kTimestamp = 13, kTimestampReply = 14;
// The most of an offending datagram an error quotes: its largest header and
// 8 bytes behind it.
constexpr uint32_t kQuoteMax = 60 + 8;

void release(netbuf *pkt) { pk_free(pkt); }

// Sums from offset to the end of the packet, so the checksum field must already be zero when this
// is called.
uint16_t icmp_sum(const netbuf *pkt, uint32_t offset) { return uint16_t(~pk_cksum(pkt, 0, offset)); }

// No error about an error, about a fragment other than the first, or to an
// address that is not one host.
bool error_allowed(const netbuf *off, uint32_t ohl) {
    const uint8_t *ip = off->data;
    const uint32_t src = rd32n(ip + 12), dst = rd32n(ip + 16);
    if ((rd16(ip + 6) & kOffsetMask) != 0) return false;
    if (src == 0 || src == kBroadcast || is_multicast(src) || is_multicast(dst) || dst == kBroadcast) return false;
    // Of ICMP datagrams only echo and timestamp messages may draw an error. A type that cannot be
    // read counts as an error message and gets no answer.
    if (ip[9] == 1) {
        uint8_t type = 0xFF;
        if (pkt_chain_read_at(off, int32_t(ohl), &type, 1) != 1) return false;
        if (type != kEcho && type != kEchoReply && type != kTimestamp && type != kTimestampReply) return false;
    }
    return true;
}

// Destination unreachable or time exceeded about off, from src to dst.
int send_error(uint8_t type, uint8_t code, uint32_t dst, uint32_t src, const netbuf *off, int chained, netif *ifp) {
    // Returning 0 here means that nothing was sent and nothing failed. The header fields below are
    // read straight from the first buffer, hence the 20 bytes.
    if (!net_icmp4_errors_enabled() || off == nullptr || off->len < 20) return 0;
    const uint32_t ohl = uint32_t(off->data[0] & 0x0F) * 4;
    if (ohl < 20 || ohl > off->len || !error_allowed(off, ohl)) return 0;
    uint32_t avail = chained ? off->total_len : off->len;
    const uint32_t stated = rd16(off->data + 2);
    // Bytes past the datagram's own stated length, such as link padding, are not quoted.
    if (stated < avail) avail = stated;
    // With a plain 20-byte header and a long datagram the quote is 28 bytes; the largest header,
    // 60 bytes, gives 68, which is kQuoteMax.
    const uint32_t quote = ohl + 8 < avail ? ohl + 8 : avail;
    const uint32_t lnh = uint32_t(if_max_lnh());
    netbuf *pkt = pk_alloc(lnh + 20 + 8 + kQuoteMax, 1);
    if (pkt == nullptr) {
        ++g_icmp.icmpOutErrors;
        return NET_ERR_NO_BUFFER;
    }
    // Leaves room in front of the message for the largest link header and a 20-byte IP header.
    pkt->data = pkt->buf_start + lnh + 20;
    pkt->len = pkt->total_len = 8 + quote;
    uint8_t *m = pkt->data;
    memset(m, 0, 8);
    m[0] = type;
    m[1] = code;
    // The same room that forward() compares the datagram with, so the sender learns the size that
    // would have passed.
    if (type == kUnreach && code == 4 && ifp != nullptr) wr16(m + 6, uint16_t(ifp->mtu - ifp->lnh));
    if (pkt_chain_read_at(off, 0, m + 8, int32_t(quote)) != int32_t(quote)) {
        ++g_icmp.icmpOutErrors;
        pk_free(pkt);
        return NET_ERR_MALFORMED;
    }
    // Must follow the quote, which the sum covers; the field itself is still zero from the memset.
    wr16(m + 2, icmp_sum(pkt, 0));
    if (src == 0) src = ip_source_for(dst);
    // The addresses go to their places in the IP header to come: offsets 12 and 16 of the 20 bytes
    // before the message.
    wr32n(m - 8, src);
    wr32n(m - 4, dst);
    pkt->net = ifp;
    const int rc = ip_write(pkt, 1);
    if (rc < 0) {
        ++g_icmp.icmpOutErrors;
        return rc;
    }
    ++g_icmp.icmpOutMsgs;
    if (type == kUnreach)
        ++g_icmp.icmpOutDestUnreachs;
    else
        ++g_icmp.icmpOutTimeExcds;
    return rc;
}

// Echo and timestamp requests are answered with the same packet.
int answer(netbuf *pkt, uint32_t ihl, uint8_t type) {
    const uint8_t *ip = pkt->data;
    const uint32_t req_src = rd32n(ip + 12), req_dst = rd32n(ip + 16);
    netif *ifp = pkt->net;
    // a request to a broadcast or group is answered from the interface's
    // own address, never from the broadcast or group address
    uint32_t src = req_dst;
    if (type == kEchoReply && !is_local_addr(req_dst) && ifp != nullptr) src = ifp->n_ipaddr;
    const uint8_t head[4] = {type, 0, 0, 0};
    uint8_t code = 0;
    // The request's code is read back because the four bytes written next replace type, code and
    // checksum together, and the zeroed checksum is what icmp_sum() needs.
    pkt_chain_read_at(pkt, int32_t(ihl + 1), &code, 1);
    const uint8_t fixed[4] = {head[0], code, 0, 0};
    overwrite(pkt, ihl, fixed, 4);
    uint8_t sum[2];
    wr16(sum, icmp_sum(pkt, ihl));
    overwrite(pkt, ihl + 2, sum, 2);
    strip_header(pkt, ihl);
    // The new 20-byte header ends where the message starts, whatever the old one's length. With
    // ihl 24 these two slots are old bytes 16 to 23, over the old destination and the options,
    // which is why both addresses were read at the top.
    wr32n(pkt->data - 8, src);
    wr32n(pkt->data - 4, req_src);
    // These flags tell how the request arrived and do not hold for the reply, which goes to one
    // host.
    pkt->flags &= uint16_t(~(NB_LL_BROADCAST | NB_LL_MULTICAST));
    ++g_icmp.icmpOutMsgs;
    if (type == kEchoReply)
        ++g_icmp.icmpOutEchoReps;
    else
        ++g_icmp.icmpOutTimestampReps;
    return ip_write(pkt, 1);
}

// A redirect is taken only from the gateway that our own route for the
// quoted destination uses on the interface it came in on: anyone else on
// the link could otherwise steer our traffic.
void redirect(netbuf *pkt, uint32_t ihl, const uint8_t *msg, uint32_t len) {
    // The quoted header starts at msg + 8 and must be there in full, because its destination is
    // read from it.
    if (len < 8 + 20 || (msg[8] >> 4) != 4) return;
    const uint32_t gw = rd32n(msg + 4), qdst = rd32n(msg + 8 + 16), sender = rd32n(pkt->data + 12);
    (void)ihl;
    uint32_t nh = 0;
    netif *ifp = ip_route_for(qdst, &nh);
    // Here nh is the gateway now in use. The new route has an all-ones mask, so it covers only the
    // quoted destination and not its whole network.
    if (ifp == nullptr || ifp != pkt->net || nh != sender) return;
    (void)rt_add(qdst, kBroadcast, gw, slot_of(ifp), RT_PROTO_ICMP);
}

// An error about one of our echo requests: the ping service's answer.
bool quotes_echo(const uint8_t *msg, uint32_t have) {
    if (have < 8 + 20 || (msg[8] >> 4) != 4 || msg[8 + 9] != 1) return false;
    const uint32_t qihl = uint32_t(msg[8] & 0x0F) * 4;
    // The quoted type must lie within the bytes copied: with a 20-byte quoted header that takes 36
    // bytes and the type is msg[28]. The longest header needs 8 + 60 + 8 = 76, exactly the size of
    // icmp_input()'s buffer.
    return qihl >= 20 && have >= 8 + qihl + 8 && msg[8 + qihl] == kEcho;
}

}  // namespace

extern "C" icmp_mib *icmp_mib_get(void) { return &g_icmp; }

namespace ip4_internal {
void icmp_forget() { g_icmp = icmp_mib{}; }
}  // namespace ip4_internal

extern "C" int icmp_input(netbuf *pkt) {
    if (pkt == nullptr) return NET_ERR_NOBODY;
    ++g_icmp.icmpInMsgs;
    // A header that is too short gives 0 here, which makes len 0 as well, so the one test below
    // refuses it without a wrapped subtraction.
    const uint32_t ihl = pkt->len >= 20 ? uint32_t(pkt->data[0] & 0x0F) * 4 : 0;
    const uint32_t len = ihl != 0 && pkt->total_len >= ihl ? pkt->total_len - ihl : 0;
    uint8_t msg[8 + kQuoteMax] = {};
    // The message may be spread over several buffers; the cases below read this flat copy and need
    // no more than its first 76 bytes.
    const uint32_t have = len < sizeof msg ? len : uint32_t(sizeof msg);
    if (ihl < 20 || pkt->len < ihl || len < 8 || pkt_chain_read_at(pkt, int32_t(ihl), msg, int32_t(have)) != int32_t(have) ||
        ((msg[2] != 0 || msg[3] != 0) && pk_cksum(pkt, 0, ihl) != 0xFFFF)) {
        ++g_icmp.icmpInErrors;
        release(pkt);
        return NET_ERR_BAD_HEADER;
    }
    switch (msg[0]) {
    case kEchoReply:
        ++g_icmp.icmpInEchoReps;
        // The ping service gets the packet starting at the ICMP header, for replies and for errors
        // alike.
        strip_header(pkt, ihl);
        return ping_reply_input(pkt);
    case kUnreach:
        ++g_icmp.icmpInDestUnreachs;
        if (quotes_echo(msg, have)) {
            strip_header(pkt, ihl);
            return ping_reply_input(pkt);
        }
        // The packet goes with this call and is not released here, unlike in the cases that break.
        tcp_notify_unreachable(pkt, msg, have);
        return NET_NOT_MINE;
    case kQuench:
        ++g_icmp.icmpInSrcQuenchs;
        break;
    case kRedirect:
        ++g_icmp.icmpInRedirects;
        // The IP header must still be in place, since redirect() reads the sender from it.
        redirect(pkt, ihl, msg, have);
        break;
    case kEcho:
        ++g_icmp.icmpInEchos;
        return answer(pkt, ihl, kEchoReply);
    case kTimeExceeded:
        ++g_icmp.icmpInTimeExcds;
        if (quotes_echo(msg, have)) {
            strip_header(pkt, ihl);
            return ping_reply_input(pkt);
        }
        break;
    case kParamProblem:
        ++g_icmp.icmpInParmProbs;
        if (quotes_echo(msg, have)) {
            strip_header(pkt, ihl);
            return ping_reply_input(pkt);
        }
        break;
    case kTimestamp:
        ++g_icmp.icmpInTimestamps;
        // A timestamp message is 8 bytes of header and three 4-byte times.
        if (len < 20) {
            ++g_icmp.icmpInErrors;
            release(pkt);
            return NET_ERR_BAD_HEADER;
        }
        (void)answer(pkt, ihl, kTimestampReply);
        return 0;
    default:
        break;
    }
    // Reached by the cases that break; those that return have passed the packet on or released it
    // themselves.
    release(pkt);
    return NET_NOT_MINE;
}

// The offending datagram is only read, so the caller still has to free it.
extern "C" void icmp_unreach_send(uint8_t code, uint32_t dst, uint32_t src, const netbuf *offending, int chained,
                                  netif *ifp) {
    (void)send_error(kUnreach, code, dst, src, offending, chained, ifp);
}

extern "C" void icmp_time_exceeded(const netbuf *offending, uint8_t code) {
    if (offending == nullptr || offending->len < 20) return;
    const uint32_t osrc = rd32n(offending->data + 12), odst = rd32n(offending->data + 16);
    // from the datagram's destination when that is us (reassembly); a
    // router's own address otherwise, never a host's it does not own
    netif *ifp = offending->net;
    // A source of 0 makes send_error() choose one by the route to the destination.
    const uint32_t src = is_local_addr(odst) ? odst : ifp != nullptr ? ifp->n_ipaddr : 0;
    (void)send_error(kTimeExceeded, code, osrc, src, offending, 1, ifp);
}

extern "C" int icmp_echo_send(const icmp_echo_req *req) {
    // 28 is the IP header of 20 bytes plus the ICMP header of 8, so the longest payload is 65507
    // bytes.
    if (req == nullptr || req->len > 65535 - 28) return NET_ERR_NOBODY;
    const uint32_t lnh = uint32_t(if_max_lnh());
    netbuf *pkt = pkt_chain_alloc(req->len + 28, lnh);
    if (pkt == nullptr) return NET_ERR_NO_BUFFER;
    uint32_t at = 0;
    // The payload counts up from 0 and wraps after 255: byte 28 of the packet is 0, byte 283 is
    // 255 and byte 284 is 0 again. The first 28 bytes are left for the headers.
    for (netbuf *b = pkt; b != nullptr; b = b->next)
        for (uint32_t i = 0; i < b->len; ++i, ++at)
            if (at >= 28) b->data[i] = uint8_t(at - 28);
    uint8_t h[28] = {};
    h[0] = 0x45;
    wr16(h + 2, uint16_t(req->len + 28));
    h[8] = req->ttl != 0 ? req->ttl : 64;
    h[9] = 1;
    const uint32_t src = req->src != 0 ? req->src : ip_source_for(req->dst);
    wr32n(h + 12, src);
    wr32n(h + 16, req->dst);
    h[20] = kEcho;
    wr16(h + 24, req->id);
    wr16(h + 26, req->seq);
    overwrite(pkt, 0, h, 28);
    // Payload and header must both be in place by now. The sum starts behind the IP header and is
    // stored at 22, the checksum field of the ICMP header.
    const uint16_t sum = icmp_sum(pkt, 20);
    uint8_t s[2];
    wr16(s, sum);
    overwrite(pkt, 22, s, 2);
    // The limited broadcast names no network to route by, so it leaves on the first interface.
    if (req->dst == kBroadcast) pkt->net = if_list();
    const int rc = ip_raw_write(pkt);
    if (rc == 0 || rc == 1) {
        ++g_icmp.icmpOutMsgs;
        ++g_icmp.icmpOutEchos;
    }
    return rc;
}
