// The peer's codec against worked examples: the RFC 1071 example sum, a
// well-known IPv4 header, and round trips through its own parsers.
#include <gtest/gtest.h>

#include "net_peer.h"

namespace {

using namespace net_peer;

TEST(NetPeer, ChecksumFollowsTheWorkedExampleOfTheRfc) {
    // RFC 1071 section 3: 00 01 f2 03 f4 f5 f6 f7 sums to 0xddf2.
    const Bytes b = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(fold(ones_sum(b.data(), b.size())), 0xddf2);
    EXPECT_EQ(checksum(b), uint16_t(~0xddf2));
    // an odd byte is the high half of a padded word
    const Bytes odd = {0x12, 0x34, 0x56};
    EXPECT_EQ(fold(ones_sum(odd.data(), odd.size())), 0x1234 + 0x5600);
}

TEST(NetPeer, Ipv4HeaderMatchesAKnownImage) {
    // A header whose checksum is known: 45 00 00 73 00 00 40 00 40 11 b8 61
    // c0 a8 00 01 c0 a8 00 c7.
    Ip4 h;
    h.protocol = kUdp;
    h.frag = 0x4000;
    h.src = ip4(192, 168, 0, 1);
    h.dst = ip4(192, 168, 0, 199);
    const Bytes w = ipv4(h, Bytes(0x73 - 20, 0));
    EXPECT_EQ(get16(&w[10]), 0xb861);
    Ip4 back;
    Bytes payload;
    ASSERT_TRUE(parse_ipv4(w, &back, &payload));
    EXPECT_EQ(back.src, h.src);
    EXPECT_EQ(payload.size(), 0x73u - 20);
    Bytes bad = w;
    bad[12] ^= 1;
    std::string why;
    EXPECT_FALSE(parse_ipv4(bad, nullptr, nullptr, &why));
    EXPECT_EQ(why, "bad header checksum");
}

TEST(NetPeer, TransportsRoundTripWithTheirPseudoHeaders) {
    const uint32_t a = ip4(10, 0, 0, 1), b = ip4(10, 0, 0, 2);
    Tcp t;
    t.sport = 1234;
    t.dport = 80;
    t.seq = 7;
    t.flags = kSyn;
    t.options = {2, 4, 0x05, 0xB4};
    const Bytes seg = tcp4(a, b, t, {1, 2, 3});
    Tcp back;
    Bytes data;
    ASSERT_TRUE(parse_tcp4(a, b, seg, &back, &data));
    EXPECT_EQ(back.seq, 7u);
    EXPECT_EQ(back.options, t.options);
    EXPECT_EQ(data, (Bytes{1, 2, 3}));
    EXPECT_FALSE(parse_tcp4(a, ip4(10, 0, 0, 3), seg, nullptr, nullptr));   // other pseudo header
    Udp u{53, 5353};
    const Bytes d = udp4(a, b, u, {9});
    EXPECT_TRUE(parse_udp4(a, b, d, nullptr, nullptr));
    const Ip6Addr s6 = ip6("fe80::1"), d6 = ip6("ff02::1");
    const Bytes i6 = icmp6(s6, d6, 128, 0, 0, {1, 2});
    EXPECT_EQ(fold(ones_sum(i6.data(), i6.size(), pseudo6(s6, d6, kIcmp6, uint32_t(i6.size())))), 0xFFFF);
    Ip6 h6;
    h6.next = kIcmp6;
    h6.src = s6;
    h6.dst = d6;
    Ip6 back6;
    Bytes p6;
    ASSERT_TRUE(parse_ipv6(ipv6(h6, i6), &back6, &p6));
    EXPECT_EQ(back6.dst, d6);
    EXPECT_EQ(p6, i6);
}

TEST(NetPeer, ArpAndEthernetRoundTrip) {
    Arp a;
    a.sha = {2, 0, 0, 0, 0, 1};
    a.spa = ip4(192, 168, 225, 2);
    a.tpa = ip4(192, 168, 225, 1);
    const Bytes f = ether({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, a.sha, kEtherArp, arp(a));
    uint16_t type = 0;
    Bytes payload;
    ASSERT_TRUE(parse_ether(f, nullptr, nullptr, &type, &payload));
    EXPECT_EQ(type, kEtherArp);
    Arp back;
    ASSERT_TRUE(parse_arp(payload, &back));
    EXPECT_EQ(back.tpa, a.tpa);
    EXPECT_EQ(back.sha, a.sha);
}

}  // namespace
