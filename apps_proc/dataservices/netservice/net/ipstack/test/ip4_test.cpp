// IPv4 input, forwarding, raw endpoints, output, routes and fragmentation
// against the scripted peer, in virtual time.
#include <gtest/gtest.h>

#include "ip4_test_util.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;

// size counts the UDP data only. The datagram is 28 bytes longer, 44 with the default.
Bytes udp_to(uint32_t src, uint32_t dst, uint8_t ttl = 64, uint16_t frag = 0, size_t size = 16) {
    Ip4 h = header(kUdp, src, dst, 0x1234, frag);
    h.ttl = ttl;
    return ipv4(h, udp4(src, dst, Udp{4000, 5000}, Bytes(size, 0x5A)));
}

// 10.1.2.7/24 on rmnet_data0 (gateway 10.1.2.1), 10.1.3.1/24 on rmnet_data1.
void two_links(uint32_t mtu1 = 1500) {
    // Only rmnet_data0 has a gateway. mtu1 applies to rmnet_data1 alone, so that a test can make
    // the way out narrower than the way in.
    configure("rmnet_data0", ip4(10, 1, 2, 7), 0xFFFFFF00, ip4(10, 1, 2, 1));
    configure("rmnet_data1", ip4(10, 1, 3, 1), 0xFFFFFF00, 0, mtu1);
}

TEST(Ip4Input, TheHeaderLengthAndVersionDecideDelivery) {
    struct Case {
        uint8_t first;
        bool delivered;
    };
    // The high half of the byte is the version, the low half the header length in 32-bit words.
    // 0x46 is version 4 with 24 bytes, 0x44 claims 16 bytes, less than the least possible 20, and
    // 0x55 is version 5.
    for (const Case c : {Case{0x46, true}, Case{0x44, false}, Case{0x55, false}}) {
        run([&] {
            two_links();
            Link in("rmnet_data0");
            Ip4 h;
            h.protocol = kUdp;
            h.src = ip4(10, 1, 2, 9);
            h.dst = ip4(10, 1, 2, 7);
            // Four no-operation options fill the sixth word that 0x46 announces.
            if (c.first == 0x46) h.options = {1, 1, 1, 1};
            Bytes d = ipv4(h, udp4(h.src, h.dst, Udp{1, 2}, {1, 2, 3}));
            if (c.first != 0x46) {
                d[0] = c.first;
                // The checksum is made right again for the changed first byte. Otherwise the
                // datagram could be dropped for a bad sum and the test would prove nothing about
                // version or length.
                d[10] = d[11] = 0;
                put16(&d[10], checksum(d.data(), 20));
            }
            ASSERT_TRUE(in.inject(d, 0x0800));
            settle();
            EXPECT_EQ(counts().udp_input, c.delivered ? 1u : 0u) << std::hex << int(c.first);
            EXPECT_EQ(ip_mib_get()->ipInHdrErrors, c.delivered ? 0u : 1u);
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

TEST(Ip4Input, BroadcastsAreDeliveredOthersForwardedWithTheTtlLowered) {
    run([] {
        two_links();
        Link in("rmnet_data0"), out("rmnet_data1");
        ASSERT_TRUE(in.inject(udp_to(ip4(10, 1, 2, 9), ip4(10, 1, 2, 255)), 0x0800));
        settle();
        EXPECT_EQ(counts().udp_input, 1u);
        EXPECT_TRUE(out.sent.empty());
        const Bytes d = udp_to(ip4(10, 1, 2, 9), ip4(10, 1, 3, 9), 64);
        ASSERT_TRUE(in.inject(d, 0x0800));
        settle();
        ASSERT_EQ(out.sent.size(), 1u);
        Ip4 h;
        Bytes payload;
        std::string why;
        ASSERT_TRUE(parse_ipv4(out.sent[0].bytes, &h, &payload, &why)) << why;   // checksum checked
        EXPECT_EQ(h.ttl, 63);
        EXPECT_EQ(h.dst, ip4(10, 1, 3, 9));
        EXPECT_EQ(payload, Bytes(d.begin() + 20, d.end()));
        EXPECT_EQ(ip_mib_get()->ipForwDatagrams, 1u);
        // Still 1 from the broadcast: a forwarded datagram must not be delivered here as well.
        EXPECT_EQ(counts().udp_input, 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// A burst while "netmain" is held off: once it runs, every datagram is
// forwarded whole, in order, with only its TTL and checksum changed, and
// nothing is dropped.
TEST(Ip4Input, ABurstForwardedAfterAPauseArrivesWholeAndInOrder) {
    run([] {
        two_links();
        Link in("rmnet_data0"), out("rmnet_data1");
        std::vector<Bytes> sent;
        // While the test holds this lock nothing can be forwarded, so all 24 datagrams pile up
        // before the first is handled.
        ASSERT_EQ(net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER), 0);
        for (uint16_t i = 0; i < 24; ++i) {
            // The ids run from 100 to 123, and comparing them one by one below is what proves the
            // order.
            Ip4 h = header(kUdp, ip4(10, 1, 2, 9), ip4(10, 1, 3, 9), uint16_t(100 + i));
            // Sizes run from 1 byte for i = 0 to 1312 for i = 23, so the largest datagram is 1340
            // bytes. All stay under the MTU of 1500, and each must leave as exactly one frame.
            Bytes body(size_t(1 + i * 57 % 1400));
            for (size_t k = 0; k < body.size(); ++k) body[k] = uint8_t(k * 31 + i);
            const Bytes d = ipv4(h, udp4(h.src, h.dst, Udp{4000, 5000}, body));
            std::vector<size_t> pieces;
            // Every third datagram is handed in as pieces, with the 20-byte IP header apart from
            // the rest. The forwarding path must not count on header and payload lying together.
            if (i % 3 == 0) pieces = {20, 2000};
            ASSERT_TRUE(in.inject(d, 0x0800, pieces));
            sent.push_back(d);
        }
        ipstack_test::wait_ms(5);   // "netmain" runs but waits for the lock
        net_resource_unlock(NET_LOCK_STACK);
        settle();
        ASSERT_EQ(out.sent.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            Ip4 got, want;
            Bytes gp, wp;
            ASSERT_TRUE(parse_ipv4(out.sent[i].bytes, &got, &gp));
            ASSERT_TRUE(parse_ipv4(sent[i], &want, &wp));
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.ttl, want.ttl - 1);
            EXPECT_EQ(gp, wp) << i;
        }
        // With the discard counters below this accounts for the whole burst at each stage:
        // forwarded, output, and both interfaces.
        EXPECT_EQ(ip_mib_get()->ipForwDatagrams, sent.size());
        EXPECT_EQ(ip_mib_get()->ipOutDiscards, 0u);
        EXPECT_EQ(in.ifp()->mib.ifInDiscards, 0u);
        EXPECT_EQ(out.ifp()->mib.ifOutDiscards, 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Ip4Input, ALastHopTtlDrawsTimeExceededAndIsNotForwarded) {
    run([] {
        two_links();
        Link in("rmnet_data0"), out("rmnet_data1");
        // A TTL of 1 would become 0 on forwarding, so the datagram ends here.
        const Bytes d = udp_to(ip4(10, 1, 2, 9), ip4(10, 1, 3, 9), 1);
        ASSERT_TRUE(in.inject(d, 0x0800));
        settle();
        EXPECT_TRUE(out.sent.empty());
        ASSERT_EQ(in.sent.size(), 1u);
        Icmp m;
        ASSERT_TRUE(parse_icmp(in.sent[0].bytes, &m));
        EXPECT_EQ(m.type, 11);
        EXPECT_EQ(m.code, 0);
        EXPECT_EQ(m.ip.dst, ip4(10, 1, 2, 9));
        EXPECT_EQ(m.ip.src, ip4(10, 1, 2, 7));   // the router's address, never the far host's
        // The quote equals the datagram as it arrived, so its TTL reads 1 and not the lowered 0.
        EXPECT_EQ(m.body, Bytes(d.begin(), d.begin() + 28));
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Ip4Input, DontFragmentTowardsASmallerMtuDrawsUnreachableNamingTheOutgoingInterface) {
    run([] {
        two_links(1400);
        Link in("rmnet_data0"), out("rmnet_data1");
        // 1452 bytes of data make a datagram of 1480, which fits the 1500 of the incoming side but
        // not the 1400 of the outgoing one.
        const Bytes d = udp_to(ip4(10, 1, 2, 9), ip4(10, 1, 3, 9), 64, 0x4000, 1480 - 28);
        ASSERT_EQ(d.size(), 1480u);
        ASSERT_TRUE(in.inject(d, 0x0800));
        settle();
        EXPECT_TRUE(out.sent.empty());
        ASSERT_EQ(in.sent.size(), 1u);
        Icmp m;
        ASSERT_TRUE(parse_icmp(in.sent[0].bytes, &m));
        EXPECT_EQ(m.type, 3);
        EXPECT_EQ(m.code, 4);
        // The message leaves through rmnet_data0 but carries the address of rmnet_data1, the
        // interface whose MTU was too small. Time exceeded, in the test above, uses the incoming
        // interface's address.
        EXPECT_EQ(m.ip.src, ip4(10, 1, 3, 1));
        EXPECT_EQ(m.rest & 0xFFFF, 1400u);
        EXPECT_EQ(ip_mib_get()->ipFragFails, 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Ip4Input, AnUnknownProtocolIsReportedOnlyForAUnicastDestination) {
    // Our own address, the subnet broadcast and the limited broadcast. The counter goes up for all
    // three, but an answer to a broadcast could make every host on the link reply at once.
    for (const uint32_t dst : {ip4(10, 1, 2, 7), ip4(10, 1, 2, 255), ip4(255, 255, 255, 255)}) {
        run([&] {
            two_links();
            Link in("rmnet_data0");
            Ip4 h;
            h.protocol = 99;
            h.src = ip4(10, 1, 2, 9);
            h.dst = dst;
            ASSERT_TRUE(in.inject(ipv4(h, Bytes(12, 7)), 0x0800));
            settle();
            EXPECT_EQ(ip_mib_get()->ipInUnknownProtos, 1u);
            const bool unicast = dst == ip4(10, 1, 2, 7);
            ASSERT_EQ(in.sent.size(), unicast ? 1u : 0u);
            if (unicast) {
                Icmp m;
                ASSERT_TRUE(parse_icmp(in.sent[0].bytes, &m));
                EXPECT_EQ(m.type, 3);
                // Type 3 with code 2 is protocol unreachable.
                EXPECT_EQ(m.code, 2);
                EXPECT_EQ(m.ip.src, dst);
            }
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

struct Taken {
    std::vector<Bytes> got;
};
int take(netbuf *pkt, void *owner) {
    Bytes b;
    // A datagram may lie in a chain of buffers, so the whole chain is joined before it is
    // compared.
    for (netbuf *x = pkt; x != nullptr; x = x->next) b.insert(b.end(), x->data, x->data + x->len);
    static_cast<Taken *>(owner)->got.push_back(b);
    // The handler owns the packet it is given and must free it, or the buffers_out() checks of the
    // tests fail.
    pk_free(pkt);
    return 0;
}

TEST(Ip4Input, TwoRawEndpointsOfAProtocolBothReceiveItsDatagram) {
    run([] {
        two_links();
        Link in("rmnet_data0");
        Taken a, b, other;
        raw_endpoint *ea = locked([&] { return rawip_open(47, 0, 0, take, &a); });
        raw_endpoint *eb = locked([&] { return rawip_open(47, 0, 0, take, &b); });
        raw_endpoint *eo = locked([&] { return rawip_open(50, 0, 0, take, &other); });
        Ip4 h;
        h.protocol = 47;
        h.src = ip4(10, 1, 2, 9);
        h.dst = ip4(10, 1, 2, 7);
        const Bytes gre = ipv4(h, {0, 0, 0x08, 0x00, 0x45, 0, 0, 20});
        ASSERT_TRUE(in.inject(gre, 0x0800));
        settle();
        // Each endpoint sees the whole datagram, IP header included. As take() frees what it gets,
        // the two need separate packets or references.
        EXPECT_EQ(a.got, std::vector<Bytes>{gre});
        EXPECT_EQ(b.got, std::vector<Bytes>{gre});
        EXPECT_TRUE(other.got.empty());
        EXPECT_TRUE(in.sent.empty());   // taken: no protocol unreachable
        // The endpoints go before run() ends, since a, b and other, to which they hold pointers,
        // live only in this lambda.
        locked([&] {
            rawip_close(ea);
            rawip_close(eb);
            rawip_close(eo);
            return 0;
        });
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// A handler that closes another endpoint while a delivery runs (its lock
// let go): the closed one gets nothing more and nothing is lost.
struct Closer {
    // The endpoint to close on the first call; null once that is done.
    raw_endpoint *victim = nullptr;
    uint32_t calls = 0;
};
int close_other(netbuf *pkt, void *owner) {
    auto *c = static_cast<Closer *>(owner);
    ++c->calls;
    if (c->victim != nullptr) {
        raw_endpoint *v = c->victim;
        // Cleared before the close, so that the second datagram does not close the same endpoint
        // again.
        c->victim = nullptr;
        // rawip_close() needs the stack's lock, which the delivery has released for the handler.
        locked([&] {
            rawip_close(v);
            return 0;
        });
    }
    pk_free(pkt);
    return 0;
}

TEST(Ip4Input, AnEndpointClosedByAnotherDuringDeliveryGetsNothingMore) {
    run([] {
        two_links();
        Link in("rmnet_data0");
        Taken victim_got;
        Closer closer;
        closer.victim = locked([&] { return rawip_open(47, 0, 0, take, &victim_got); });
        raw_endpoint *c = locked([&] { return rawip_open(47, 0, 0, close_other, &closer); });   // newest: first
        Ip4 h = header(47, ip4(10, 1, 2, 9), ip4(10, 1, 2, 7));
        // Both datagrams go in before settle(). The first is being delivered when the victim
        // closes, the second comes after.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(in.inject(ipv4(h, {0, 0, 0x08, 0}), 0x0800));
        settle();
        EXPECT_EQ(closer.calls, 2u);
        // Even the first datagram must not reach the victim, though both endpoints were open when
        // its delivery began.
        EXPECT_TRUE(victim_got.got.empty());
        EXPECT_TRUE(in.sent.empty());
        // Only c is closed here; the handler has already closed the victim, and its pointer must
        // not be used again.
        locked([&] {
            rawip_close(c);
            return 0;
        });
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Ip4Output, ALargeDatagramLeavesInFragmentsOfWholeEightByteUnits) {
    run([] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        Link link("rmnet_data0");
        const Ip4 h = header(kIcmp, ip4(10, 0, 2, 15), ip4(10, 0, 2, 2), 77);
        // With the 8-byte ICMP header the payload is 2980 bytes. At an MTU of 1500 a fragment
        // holds 1480, or 185 units of 8, which gives 1480, 1480 and 20.
        Bytes body(3000 - 28);
        for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
        const Bytes icmp = icmp4(8, 0, 0x00010001, body);
        ASSERT_EQ(send_raw(ipv4(h, icmp)), 0);
        const Bytes joined = expect_three_fragments(link.sent, 77);
        EXPECT_EQ(joined, icmp);
        EXPECT_EQ(ip_mib_get()->ipFragCreates, 3u);
        // Counted once for the datagram, while ipFragCreates counts each of its pieces.
        EXPECT_EQ(ip_mib_get()->ipFragOKs, 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Ip4Output, DontFragmentOnALargeDatagramTellsTheSenderAndSendsNothing) {
    run([] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        Link link("rmnet_data0");
        const Ip4 h = header(kUdp, ip4(10, 0, 2, 15), ip4(10, 0, 2, 2), 0, 0x4000);
        // The call still returns 0: the sender learns of the refusal from the ICMP message and not
        // from the result.
        ASSERT_EQ(send_raw(ipv4(h, udp4(h.src, h.dst, Udp{7, 9}, Bytes(3000 - 28, 1)))), 0);
        EXPECT_TRUE(link.sent.empty());
        EXPECT_EQ(ip_mib_get()->ipFragFails, 1u);
        // the message to ourselves came in as a destination unreachable
        EXPECT_EQ(icmp_mib_get()->icmpOutDestUnreachs, 1u);
        EXPECT_EQ(icmp_mib_get()->icmpInDestUnreachs, 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Ip4Output, AnOnLinkDestinationGetsAHostRouteThatTheNextDatagramFindsCached) {
    run([] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        Link link("rmnet_data0");
        ASSERT_EQ(send_proto(kUdp, ip4(10, 0, 2, 15), ip4(10, 0, 2, 7), udp4(0, 0, Udp{1, 2}, {1})), 0);
        const rt_entry *host = nullptr;
        int learnt = 0;
        // A slot counts as used when its next hop is not zero. The table must hold exactly one
        // such entry, the route learnt from this send.
        for (uint32_t i = 0; i < RT_ENTRIES; ++i)
            if (rt_table()[i].ipRouteNextHop != 0) {
                host = &rt_table()[i];
                ++learnt;
            }
        ASSERT_EQ(learnt, 1);
        EXPECT_EQ(host->ipRouteDest, n32(ip4(10, 0, 2, 7)));
        EXPECT_EQ(host->ipRouteMask, 0xFFFFFFFFu);
        EXPECT_EQ(host->ipRouteProto, RT_PROTO_LOCAL);
        // In the IP MIB 3 stands for a direct route and 4 for an indirect one.
        EXPECT_EQ(host->ipRouteType, 3u);
        EXPECT_EQ(ip_route_cached(), host);
        // Lets the virtual clock move on, so that a refreshed age differs from the one stored
        // next.
        ipstack_test::wait_ms(10);
        const uint32_t age = host->ipRouteAge;
        ASSERT_EQ(send_proto(kUdp, ip4(10, 0, 2, 15), ip4(10, 0, 2, 7), udp4(0, 0, Udp{1, 2}, {2})), 0);
        EXPECT_NE(host->ipRouteAge, age);   // found through the cache, which refreshes it
        EXPECT_EQ(ip_route_cached(), host);
        EXPECT_EQ(link.sent.size(), 2u);
    });
}

TEST(Ip4Output, APacketFromTheSecondInterfacesAddressLeavesThroughIt) {
    struct Case {
        uint32_t src;
        const char *leaves;
    };
    for (const Case c : {Case{ip4(10, 0, 1, 1), "rmnet_data1"}, Case{ip4(10, 0, 0, 1), "rmnet_data0"},
                         Case{0, "rmnet_data0"}}) {
        run([&] {
            configure("rmnet_data0", ip4(10, 0, 0, 1), 0xFFFFFF00, ip4(10, 0, 0, 2));
            configure("rmnet_data1", ip4(10, 0, 1, 1), 0xFFFFFF00, ip4(10, 0, 1, 2));
            Link l0("rmnet_data0"), l1("rmnet_data1");
            ASSERT_EQ(send_proto(kUdp, c.src, ip4(8, 8, 8, 8), udp4(0, 0, Udp{1, 2}, {1})), 0);
            const Link &want = std::string(c.leaves) == "rmnet_data0" ? l0 : l1;
            // Compares the addresses of the two links, so other is whichever was not expected to
            // send.
            const Link &other = &want == &l0 ? l1 : l0;
            EXPECT_EQ(want.sent.size(), 1u) << c.leaves;
            EXPECT_TRUE(other.sent.empty());
        });
    }
}

TEST(Ip4Routes, AHostRouteWinsOverAStaticNetworkRoute) {
    run([] {
        configure("rmnet_data0", ip4(10, 0, 0, 1), 0xFFFFFF00, ip4(10, 0, 0, 2));
        configure("rmnet_data1", ip4(192, 168, 1, 1), 0xFFFFFF00, 0);
        locked([] {
            EXPECT_NE(rt_add(n32(ip4(10, 0, 0, 0)), n32(0xFF000000), n32(ip4(192, 168, 1, 9)), 1, RT_PROTO_STATIC),
                      nullptr);
            EXPECT_NE(rt_add(n32(ip4(10, 1, 2, 3)), 0xFFFFFFFF, n32(ip4(10, 0, 0, 9)), 0, RT_PROTO_LOCAL), nullptr);
            // refused: no interface, a zero destination or mask
            EXPECT_EQ(rt_add(n32(ip4(10, 5, 0, 0)), n32(0xFFFF0000), n32(ip4(10, 0, 0, 9)), 9, 2), nullptr);
            // With the refusals around it this keeps out a route whose destination or mask is
            // zero, so a default route cannot be added this way.
            EXPECT_EQ(rt_add(0, n32(0xFFFF0000), n32(ip4(10, 0, 0, 9)), 0, 2), nullptr);
            EXPECT_EQ(rt_add(n32(ip4(10, 5, 0, 0)), 0, n32(ip4(10, 0, 0, 9)), 0, 2), nullptr);
            return 0;
        });
        const rt_entry *h = rt_lookup(n32(ip4(10, 1, 2, 3)));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->ipRouteNextHop, n32(ip4(10, 0, 0, 9)));
        const rt_entry *s = rt_lookup(n32(ip4(10, 9, 9, 9)));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->ipRouteNextHop, n32(ip4(192, 168, 1, 9)));
        EXPECT_EQ(s->ipRouteType, 4u);
        Link l0("rmnet_data0"), l1("rmnet_data1");
        ASSERT_EQ(send_proto(kUdp, 0, ip4(10, 9, 9, 9), udp4(0, 0, Udp{1, 2}, {1})), 0);
        // This goes to the gateway of the host route and must leave through l0, although the
        // network route matches it too.
        ASSERT_EQ(send_proto(kUdp, 0, ip4(10, 1, 2, 3), udp4(0, 0, Udp{1, 2}, {1})), 0);
        EXPECT_EQ(l1.sent.size(), 1u);
        EXPECT_EQ(l0.sent.size(), 1u);
        // taking an interface's routes away
        EXPECT_EQ(locked([] { return rt_delete(0, 0, 1); }), 1);
        EXPECT_EQ(rt_lookup(n32(ip4(10, 9, 9, 9))), nullptr);
    });
}

}  // namespace
