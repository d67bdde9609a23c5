// Mbufs over the pools, and the joints of TCP to IPv4.
#include <gtest/gtest.h>

#include <string.h>

#include "ipstack_pending_testing.h"
#include "ipstack_testing.h"
#include "mbuf.h"
#include "tcp.h"
#include "net_peer.h"

namespace {

using ipstack_test::buffers_out;
using ipstack_test::run;
using namespace net_peer;

// Byte i holds first + i, cut to eight bits, so a value read back tells which offset it came from:
// with first = 0, the byte at offset 2 is 2. The length is set by hand, since writing through
// m_data does not change m_len.
mbuf *with_data(uint32_t n, uint8_t first = 0) {
    mbuf *m = m_getnbuf(MT_DATA, n);
    for (uint32_t i = 0; i < n; ++i) m->m_data[i] = uint8_t(first + i);
    m->m_len = n;
    return m;
}

// The netbuf passes to the function it is handed to; the tests do not free it, even when that
// function returns an error.
netbuf *packet(const Bytes &b) { return pk_from_data(b.data(), uint32_t(b.size()), 0); }

TEST(Mbuf, CopyAtAnOddOffsetCopiesAtZeroSharesThenCopies) {
    run([] {
        mbuf_stats s0;
        mbuf_stats_get(&s0);
        mbuf *m = with_data(100);
        // A copy that starts past the front gets its own buffer. Its first byte is 2, the value
        // with_data put at offset 2.
        mbuf *c2 = m_copy(m, 2, 10);
        ASSERT_NE(c2, nullptr);
        EXPECT_NE(c2->pkt, m->pkt);
        EXPECT_EQ(c2->m_data[0], 2);
        // The first copy from offset 0 takes no new buffer: it points at m's, whose use count goes
        // from 1 to 2.
        mbuf *c0 = m_copy(m, 0, 10);
        ASSERT_NE(c0, nullptr);
        EXPECT_EQ(c0->pkt, m->pkt);
        EXPECT_EQ(m->pkt->inuse, 2);
        // The same request again, now that the buffer already has two users, yields a real copy.
        mbuf *again = m_copy(m, 0, 10);
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again->pkt, m->pkt);
        mbuf_stats s1;
        mbuf_stats_get(&s1);
        // Differences from s0 are compared, so earlier counts do not matter: c0 is the one share,
        // c2 and again are the two copies.
        EXPECT_EQ(s1.shares - s0.shares, 1u);
        EXPECT_EQ(s1.copies - s0.copies, 2u);
        // An offset past the 100 bytes and a length of zero both give null and take no buffer.
        EXPECT_EQ(m_copy(m, 101, 1), nullptr);
        EXPECT_EQ(m_copy(m, 0, 0), nullptr);
        m_free(c2);
        m_free(c0);
        m_free(again);
        // Freeing c0 only gave up its share; m still holds the buffer until its own free.
        EXPECT_EQ(m->pkt->inuse, 1);
        m_free(m);
        EXPECT_EQ(buffers_out(), 0u);
        EXPECT_EQ(mbuf_inuseq()->len, 0);
    });
}

TEST(Mbuf, TrimFromTheEndEmptiesLaterMbufs) {
    run([] {
        mbuf *a = with_data(30), *b = with_data(20), *c = with_data(5);
        a->m_next = b;
        b->m_next = c;
        m_trim(a, -10);   // more than the last holds
        // 55 bytes less 10 leaves 45: c gives up all its 5 and b the other 5. The emptied c stays
        // linked with length 0.
        EXPECT_EQ(a->m_len, 30u);
        EXPECT_EQ(b->m_len, 15u);
        EXPECT_EQ(c->m_len, 0u);
        EXPECT_EQ(m_total_length(a), 45u);
        // A positive count trims from the front: 35 bytes are all 30 of a and 5 of b, so b keeps
        // 10 and its m_data now starts at the byte with value 5.
        m_trim(a, 35);
        EXPECT_EQ(a->m_len, 0u);
        EXPECT_EQ(b->m_len, 10u);
        EXPECT_EQ(b->m_data[0], 5);
        // A pointer into the data still leads back to its mbuf after m_data has moved.
        EXPECT_EQ(dtom(b->m_data + 3), b);
        m_free_chain(a);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Mbuf, SegmentsReachTcpWithoutOptionsAndWithTheTcpLength) {
    run([] {
        const uint32_t src = ip4(10, 0, 0, 2), dst = ip4(10, 0, 0, 1);
        Tcp t;
        t.sport = 5000;
        t.dport = 80;
        t.flags = kSyn;
        const Bytes seg = tcp4(src, dst, t, {1, 2, 3, 4, 5});
        Ip4 h;
        h.protocol = kTcp;
        h.src = src;
        h.dst = dst;
        h.options = {0x94, 0x04, 0x00, 0x00};   // router alert
        const Bytes dgram = ipv4(h, seg);
        // tcp4_checksum agrees with the peer's over a chain
        netbuf *p = packet(dgram);
        // The four option bytes make the IPv4 header 24 bytes long, so the TCP header starts at
        // 24.
        uint8_t *tcp = p->data + 24;
        const uint16_t stored = uint16_t(tcp[16] << 8 | tcp[17]);
        // The checksum field counts as zero while the sum is computed; it is put back below
        // because tcp_from_ip4 checks it.
        tcp[16] = tcp[17] = 0;
        uint32_t s, d;
        // The addresses are copied as they lie in the header, in network byte order.
        memcpy(&s, p->data + 12, 4);
        memcpy(&d, p->data + 16, 4);
        EXPECT_EQ(tcp4_checksum(s, d, p, 24, uint32_t(seg.size())), stored);
        tcp[16] = uint8_t(stored >> 8);
        tcp[17] = uint8_t(stored);
        EXPECT_EQ(tcp_from_ip4(p), 0);
        // TCP found the segment whole behind a plain header: its ports and
        // flags read right (no listener: a reset), its header length too
        tcp_counters c{};
        tcp_counts_get(&c);
        EXPECT_EQ(c.seg_in, 1u);
        EXPECT_EQ(c.no_socket, 1u);
        EXPECT_EQ(c.resets_sent, 1u);
        EXPECT_EQ(c.bad_header + c.bad_offset, 0u);
        EXPECT_EQ(tcp_mib_get()->tcpInSegs, 1u);
        // the same over a chain whose first buffer ends inside the TCP header:
        // the headers are pulled together, each buffer gets its own mbuf
        netbuf *a = pk_from_data(dgram.data(), 30, 0), *b = pk_from_data(dgram.data() + 30, uint32_t(dgram.size() - 30), 0);
        // The cut at 30 falls 6 bytes into the TCP header. The head's total_len must cover both
        // buffers: 30 and 19 make 49.
        a->next = b;
        b->prev = a;
        a->total_len = uint32_t(dgram.size());
        EXPECT_EQ(tcp_from_ip4(a), 0);
        tcp_counts_get(&c);
        EXPECT_EQ(c.seg_in, 2u);
        EXPECT_EQ(c.resets_sent, 2u);
        EXPECT_EQ(c.bad_header + c.bad_offset, 0u);
        EXPECT_EQ(mbuf_inuseq()->len, 0);
        // a damaged segment is refused and counted
        Bytes bad = dgram;
        // Flipping the last payload byte leaves both headers intact, so only the checksum can give
        // the damage away.
        bad.back() ^= 0xFF;
        EXPECT_EQ(tcp_from_ip4(packet(bad)), -32);
        EXPECT_EQ(tcp_mib_get()->tcpInErrs, 1u);
        // a datagram too short for its TCP header too
        Bytes cut(dgram.begin(), dgram.begin() + 30);
        // Of the 30 bytes 24 are IPv4 header, which leaves 6 where TCP needs at least 20.
        EXPECT_EQ(tcp_from_ip4(packet(cut)), -32);
        EXPECT_EQ(buffers_out(), 0u);
        EXPECT_EQ(tcp_mib_get()->tcpRtoAlgorithm, 5u);
        EXPECT_EQ(tcp_mib_get()->tcpMaxConn, -1);
    });
}

TEST(Mbuf, StrippingOptionsLeavesAPlainHeader) {
    run([] {
        Ip4 h;
        h.protocol = kUdp;
        h.src = ip4(1, 2, 3, 4);
        h.dst = ip4(5, 6, 7, 8);
        // Eight one-byte no-operation options stretch the header to 28 bytes and the datagram to
        // 30.
        h.options = {1, 1, 1, 1, 1, 1, 1, 1};
        const Bytes dgram = ipv4(h, {9, 9});
        mbuf *m = m_getnbuf(MT_DATA, uint32_t(dgram.size()));
        memcpy(m->m_data, dgram.data(), dgram.size());
        m->m_len = uint32_t(dgram.size());
        m->pkt->len = m->m_len;
        ip4_strip_options(m->m_data, m);
        // The 8 option bytes are gone from the mbuf's length and from the header's total length
        // alike; 0x45 stands for version 4 with a header of five words.
        EXPECT_EQ(m->m_len, 22u);
        EXPECT_EQ(m->m_data[0], 0x45);
        EXPECT_EQ(m->m_data[3], 22);
        EXPECT_EQ(get32(m->m_data + 12), h.src);
        m_free(m);
    });
}

TEST(Mbuf, UnreachableNoticesReachTheTransportsExceptFragmentationNeeded) {
    run([] {
        const Bytes quoted = udp4_datagram(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), Udp{1000, 2000}, {});
        // The quote is cut to 28 bytes, the IPv4 header and the 8 bytes of UDP header that name
        // the ports.
        const Bytes port = icmp4(3, 3, 0, Bytes(quoted.begin(), quoted.begin() + 28));
        const Bytes frag = icmp4(3, 4, 1400, Bytes(quoted.begin(), quoted.begin() + 28));
        tcp_notify_unreachable(pk_alloc(10, 1), port.data(), uint32_t(port.size()));
        tcp_notify_unreachable(pk_alloc(10, 1), frag.data(), uint32_t(frag.size()));
        // 20 bytes hold the 8 of ICMP and only 12 of the quoted IPv4 header, so neither protocol
        // nor ports can be read.
        tcp_notify_unreachable(pk_alloc(10, 1), port.data(), 20);   // cut short
        ipstack_pending_counts c;
        ipstack_pending_get(&c);
        // Of the three notices just the port unreachable is passed on, and to UDP, the protocol
        // quoted. The buffers of all three are released.
        EXPECT_EQ(c.udp_unreach, 1u);
        EXPECT_EQ(c.tcp_unreach, 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

}  // namespace
