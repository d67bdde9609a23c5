// Neighbour discovery on "ecm5" against the scripted peer in virtual time:
// the tables and the periodic pass, solicitations and their time-outs,
// queued packets, entry states, packet too big, router advertisements and
// their prefixes, and what is ignored.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "ip6.h"
#include "ip6_peer_testing.h"
#include "ipstack_testing.h"
#include "net_peer.h"
#include "netif.h"

namespace {

using ipstack_test::buffers_out;
using ipstack_test::Link;
using ipstack_test::run;
using ipstack_test::settle;
using ipstack_test::wait_ms;
using namespace net_peer;
using namespace ip6_test;

// The low 64 bits are the link address 02:00:00:00:00:05 with ff:fe put in its middle. The address
// expected from an advertised prefix ends in the same bits.
const Ip6Addr kMe = ip6("fe80::200:ff:fe00:5");
const Ip6Addr kPeer = ip6("fe80::99");

// The stack's link-local address on "ecm5" after detection; the link's
// record starts empty.
void ecm_ready(Link &link) {
    // Two detection solicitations go out a second apart. The first test below finds the address
    // still tentative at the start and usable after the same 3.5 s in total.
    wait_ms(3500);
    // A fatal assertion leaves just this helper, not the test that called it, so the caller runs
    // on after a failure here.
    ASSERT_EQ(ip6_addr_usable(link.ifp(), 0), 1);
    ASSERT_EQ(Ip6Addr(*reinterpret_cast<const Ip6Addr *>(link.ifp()->ip6.addrs[NETIF_IP6_LINKLOCAL].addr)), kMe);
    // Detection leaves neighbour and router solicitations in the record, and these would upset the
    // exact counts the tests make afterwards.
    link.sent.clear();
}

// The frame goes from the peer's link address to ours, even when d is for a multicast group. The
// result is the link's own and says nothing about what the stack made of the datagram. Settling
// first means replies are in link.sent on return.
bool inject(Link &link, const Bytes &d) {
    const bool ok = link.inject(ether(kEcmMac, kPeerMac, kEtherIp6, d));
    settle();
    return ok;
}

// The solicited-node group is a fixed 104-bit prefix followed by the last three bytes of the
// address: fe80::200:ff:fe00:5 gives ff02::1:ff00:5, and fe80::99 gives ff02::1:ff00:99.
Ip6Addr solicited(const Ip6Addr &a) {
    Ip6Addr s = ip6("ff02::1:ff00:0");
    s[13] = a[13], s[14] = a[14], s[15] = a[15];
    return s;
}

// The peer makes itself known with a solicitation for our address.
void peer_known(Link &link, const Ip6Addr &peer = kPeer) {
    // Option 1 carries the sender's link address, so the stack can fill in the neighbour entry
    // without soliciting in turn. The advertisement it sends back is dropped from the record at
    // the end.
    ASSERT_TRUE(inject(link, nd(peer, solicited(kMe), 135, 0, target(kMe), 1, kPeerMac)));
    nd_entry *e = nd_find(peer.data(), link.ifp());
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->flags & ND_HAVE_LINK, 0);
    link.sent.clear();
}

// Gives -1 when there is no entry. The state is copied while the lock is held, since the entry
// belongs to the stack and may change or go once the lock is released.
int state_of(const Ip6Addr &a, netif *ifp) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    nd_entry *e = nd_find(a.data(), ifp);
    const int s = e != nullptr ? e->state : -1;
    net_resource_unlock(NET_LOCK_STACK);
    return s;
}

// The body comes last in the datagram, so a one-byte body can be read back as the final byte to
// tell packets apart.
Bytes udp_to(const Ip6Addr &src, const Ip6Addr &dst, const Bytes &body) {
    return datagram(src, dst, kUdp, udp6(src, dst, Udp{7000, 7}, body));
}

std::vector<Bytes> sent6(const Link &link) { return datagrams(link.sent, true); }

// who answers our solicitation (solicited advertisement with its link address).
bool answers(Link &link, const Ip6Addr &who, const Mac &mac, const Ip6Addr &to = kMe) {
    // 0x60000000 sets the solicited and override flags, and option 2 holds the target's link
    // address. The frame is built here rather than by inject because its source is mac, not the
    // peer's. The to argument must be the address the solicitation came from, which is not kMe
    // once a global address is in use.
    const bool ok = link.inject(ether(kEcmMac, mac, kEtherIp6, nd(who, to, 136, 0x60000000u, target(who), 2, mac)));
    settle();
    return ok;
}

TEST(Ip6Nd, StartCreatesTheTablesAndThePeriodicPassEndsDetection) {
    run([] {
        Link link("ecm5");
        EXPECT_EQ(ip6_addr_usable(link.ifp(), 0), 0) << "tentative at first";
        wait_ms(2500);
        const auto dad = icmps_of(sent6(link), 135);
        ASSERT_EQ(dad.size(), 2u) << "two detection solicitations, 1 s apart";
        for (const auto &m : dad) {
            // While an address is being detected it may not be used as a source, so the probe
            // comes from the unspecified address.
            EXPECT_EQ(m.h.src, Ip6Addr{});
            EXPECT_EQ(m.h.dst, solicited(kMe));
            EXPECT_EQ(m.h.hop_limit, 255);
            EXPECT_EQ(Bytes(m.body.begin(), m.body.begin() + 16), target(kMe));
            EXPECT_TRUE(m.checksum_ok);
        }
        // frames to the solicited-node group go to its link multicast address
        Mac d, s;
        uint16_t type;
        Bytes p;
        ASSERT_TRUE(parse_ether(link.sent[0].bytes, &d, &s, &type, &p));
        // A group maps to 33:33 followed by its last four bytes: ff02::1:ff00:5 ends in ff 00 00
        // 05.
        EXPECT_EQ(d, (Mac{0x33, 0x33, 0xFF, 0x00, 0x00, 0x05}));
        EXPECT_EQ(s, kEcmMac);
        wait_ms(1000);
        EXPECT_EQ(ip6_addr_usable(link.ifp(), 0), 1);
        EXPECT_GE(icmps_of(sent6(link), 133).size(), 1u) << "router solicitation while no router is known";
        // the neighbour table exists
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        // An address no other step uses, so the entry must be newly made. The lock is held because
        // the table is shared with the stack.
        const Ip6Addr x = ip6("fe80::42");
        EXPECT_NE(nd_create(link.ifp(), x.data()), nullptr);
        net_resource_unlock(NET_LOCK_STACK);
    });
}

TEST(Ip6Nd, DatagramsForJoinedGroupsPassAndOthersNotOursStayDropped) {
    run([] {
        Link link("ecm5");
        ecm_ready(link);
        // a solicitation to our solicited-node group is answered
        ASSERT_TRUE(inject(link, nd(kPeer, solicited(kMe), 135, 0, target(kMe), 1, kPeerMac)));
        const auto na = icmps_of(sent6(link), 136);
        ASSERT_EQ(na.size(), 1u);
        EXPECT_EQ(na[0].h.dst, kPeer);
        EXPECT_EQ(na[0].h.src, kMe);
        EXPECT_EQ(na[0].rest >> 24, 0xE0u) << "router, solicited, override";
        EXPECT_TRUE(na[0].checksum_ok);
        // an echo to all nodes is answered from our link-local address
        link.sent.clear();
        // A reply cannot have a multicast source, so the stack has to choose one of its own
        // addresses instead of swapping the two in the request.
        ASSERT_TRUE(inject(link, echo_request(kPeer, ip6("ff02::1"), 3, 1, {9})));
        ASSERT_EQ(icmps_of(sent6(link), 129).size(), 1u);
        EXPECT_EQ(icmps_of(sent6(link), 129)[0].h.src, kMe);
        // a group not joined, and a datagram to be forwarded, go nowhere
        link.sent.clear();
        ASSERT_TRUE(inject(link, echo_request(kPeer, ip6("ff02::1:2"), 3, 2, {9})));
        // Both frames carry our own link address, so it is the IPv6 destination that must get them
        // dropped.
        ASSERT_TRUE(inject(link, echo_request(kPeer, ip6("2001:db8:5::1"), 3, 3, {9})));
        EXPECT_TRUE(link.sent.empty());
        // Dropped datagrams must give their buffers back as well, so a count above zero here means
        // one was kept.
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// Hop-by-hop header with one option of the type, padded.
Bytes hop_by_hop(uint8_t next, uint8_t option) { return {next, 0, option, 2, 0, 0, 1, 0}; }

TEST(Ip6Nd, AnUnknownOptionOfType0xC2IsSilentForMulticastAndAnErrorForUnicast) {
    struct Case {
        Ip6Addr dst;
        size_t errors;
    };
    // The top two bits of 0xC2 are both set, which means: discard the datagram, and report it to
    // the sender unless the destination was multicast. Hence no error for ff02::1 and one for our
    // own address.
    const Case cases[] = {{ip6("ff02::1"), 0}, {kMe, 1}};
    for (const Case &c : cases) {
        run([&] {
            Link link("ecm5");
            ecm_ready(link);
            // With the peer's link address already known, the error can leave at once. Otherwise
            // it would be queued behind a solicitation, and both the error count and the buffer
            // check would fail.
            peer_known(link);
            Bytes payload = hop_by_hop(kIcmp6, 0xC2);
            const Bytes inner = icmp6(kPeer, c.dst, 128, 0, 1, {1, 2});
            payload.insert(payload.end(), inner.begin(), inner.end());
            // Next header 0 announces the hop-by-hop header, which in turn names ICMPv6 as what
            // follows it.
            ASSERT_TRUE(inject(link, datagram(kPeer, c.dst, 0, payload)));
            const auto errs = icmps_of(sent6(link), 4);
            ASSERT_EQ(errs.size(), c.errors);
            if (c.errors) {
                EXPECT_EQ(errs[0].code, 2);
                // The pointer counts from the start of the IPv6 header: 40 bytes of that, then the
                // next-header and length bytes of the hop-by-hop header, puts the option type at
                // 42.
                EXPECT_EQ(errs[0].rest, 42u) << "pointing at the option";
                EXPECT_EQ(errs[0].h.dst, kPeer);
            }
            EXPECT_EQ(icmps_of(sent6(link), 129).size(), 0u) << "the datagram went no further";
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

TEST(Ip6Nd, ThreeUnansweredSolicitationsOneSecondApartRemoveTheEntryAndItsPackets) {
    run([] {
        Link link("ecm5");
        ecm_ready(link);
        const Ip6Addr far = ip6("fe80::77");
        ASSERT_GE(send_whole(udp_to(kMe, far, {1}), link.ifp()), 0);
        ASSERT_GE(send_whole(udp_to(kMe, far, {2}), link.ifp()), 0);
        EXPECT_EQ(state_of(far, link.ifp()), int(ND_INCOMPLETE));
        EXPECT_GT(buffers_out(), 0u) << "the packets wait";
        // Three solicitations a second apart and the wait after the last one fit in four seconds.
        for (int s = 0; s < 4; ++s) wait_ms(1000);
        const auto ns = icmps_of(sent6(link), 135);
        // Three in all, although two packets were sent: the second joins the queue and causes no
        // solicitation of its own.
        ASSERT_EQ(ns.size(), 3u);
        for (const auto &m : ns) {
            EXPECT_EQ(m.h.dst, solicited(far));
            EXPECT_EQ(Bytes(m.body.begin(), m.body.begin() + 16), target(far));
            // 16 bytes of target and an 8-byte option. The link address starts at 18, after the
            // option's type and length bytes.
            ASSERT_EQ(m.body.size(), 24u) << "with our link address";
            EXPECT_EQ(Bytes(m.body.begin() + 18, m.body.end()), Bytes(kEcmMac.begin(), kEcmMac.end()));
        }
        EXPECT_EQ(state_of(far, link.ifp()), -1) << "removed";
        // Byte 6 of an IPv6 header is the next-header field. The waiting packets must be discarded
        // with the entry, not sent out unresolved.
        for (const Bytes &d : sent6(link)) EXPECT_NE(d[6], kUdp) << "no datagram left";
        EXPECT_EQ(buffers_out(), 0u) << "its queued packets released";
    });
}

TEST(Ip6Nd, OfFourPacketsToAnUnresolvedNeighbourTheLastThreeWaitAndLeaveOnTheAnswer) {
    run([] {
        Link link("ecm5");
        ecm_ready(link);
        const Ip6Addr far = ip6("fe80::77");
        for (uint8_t i = 1; i <= 4; ++i) ASSERT_GE(send_whole(udp_to(kMe, far, {i}), link.ifp()), 0);
        // Only the first packet triggers a solicitation; the other three find the entry already
        // incomplete.
        ASSERT_EQ(icmps_of(sent6(link), 135).size(), 1u);
        // Drops the solicitation from the record, since the loop below expects each frame to be
        // UDP to the resolved address.
        link.sent.clear();
        const Mac far_mac = {0x02, 0, 0, 0, 0, 0x77};
        ASSERT_TRUE(answers(link, far, far_mac));
        std::vector<uint8_t> got;
        for (const ipstack_test::Sent &s : link.sent) {
            Mac d, src;
            uint16_t type;
            Bytes p;
            ASSERT_TRUE(parse_ether(s.bytes, &d, &src, &type, &p));
            EXPECT_EQ(d, far_mac);
            Ip6 h;
            Bytes u;
            ASSERT_TRUE(parse_ipv6(p, &h, &u));
            ASSERT_EQ(h.next, kUdp);
            got.push_back(u.back());
        }
        // Packet 1, the oldest, made room for packet 4, and the rest leave in the order they were
        // sent.
        EXPECT_EQ(got, (std::vector<uint8_t>{2, 3, 4}));
        EXPECT_EQ(state_of(far, link.ifp()), int(ND_REACHABLE));
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Ip6Nd, ReachableTurnsStaleThirtyToFortyFiveSecondsAfterConfirmationAndGoesEightyLater) {
    run([] {
        Link link("ecm5");
        ecm_ready(link);
        const Ip6Addr far = ip6("fe80::77");
        const Mac far_mac = {0x02, 0, 0, 0, 0, 0x77};
        ASSERT_GE(send_whole(udp_to(kMe, far, {1}), link.ifp()), 0);
        ASSERT_TRUE(answers(link, far, far_mac));
        ASSERT_EQ(state_of(far, link.ifp()), int(ND_REACHABLE));
        int stale_at = -1;
        // The state is sampled once a second, so the time found can be up to a second late; the
        // upper bound of 46 allows for that. If the entry never turns stale, stale_at stays -1 and
        // fails the lower bound.
        for (int s = 1; s <= 50 && stale_at < 0; ++s) {
            wait_ms(1000);
            if (state_of(far, link.ifp()) == int(ND_STALE)) stale_at = s;
        }
        EXPECT_GE(stale_at, 30);
        EXPECT_LE(stale_at, 46);
        int gone_at = -1;
        // This count starts from the second in which the stale state was seen, not from the
        // confirmation. Nothing is sent to the neighbour meanwhile, so the entry ages undisturbed.
        for (int s = 1; s <= 90 && gone_at < 0; ++s) {
            wait_ms(1000);
            if (state_of(far, link.ifp()) == -1) gone_at = s;
        }
        EXPECT_GE(gone_at, 79);
        EXPECT_LE(gone_at, 82);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// A router on "ecm5" advertising 2001:db8:1::/64 (on-link, autonomous).
void router_advertises(Link &link, uint32_t valid = 86400, uint32_t preferred = 14400) {
    ASSERT_TRUE(inject(link, router_adv(kPeer, 1800, prefix_option(ip6("2001:db8:1::"), 64, 0xC0, valid, preferred),
                                        kPeerMac)));
}

TEST(Ip6Nd, ARouterAdvertisementWithAnAutonomousPrefixGivesEcm5AnAddress) {
    run([] {
        Link link("ecm5");
        ecm_ready(link);
        router_advertises(link);
        // A reference into the interface itself, so it shows what the stack has just written
        // there.
        const netif_ip6_addr &g = link.ifp()->ip6.addrs[NETIF_IP6_GLOBAL];
        // The address is filled in as soon as the advertisement is handled, but still has to pass
        // detection before it is usable.
        ASSERT_EQ(g.state, 1);
        EXPECT_EQ(*reinterpret_cast<const Ip6Addr *>(g.addr), ip6("2001:db8:1::200:ff:fe00:5"));
        nd_entry *r = nd_find(kPeer.data(), link.ifp());
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r->flags & ND_ROUTER, 0);
        // the new address is detected, then usable as a source
        wait_ms(3500);
        EXPECT_EQ(ip6_addr_usable(link.ifp(), 1), 1);
        Ip6Addr src{};
        const Ip6Addr dst = ip6("2001:db8:1::9");
        // The destination shares the advertised prefix, so the global address must be chosen over
        // the link-local one.
        ASSERT_EQ(ip6_select_source(dst.data(), nullptr, src.data()), 0);
        EXPECT_EQ(src, ip6("2001:db8:1::200:ff:fe00:5"));
    });
}

TEST(Ip6Nd, APrefixWithThreeHoursLeftAndANewValidLifetimeOf600SecondsKeepsTwoHours) {
    run([] {
        Link link("ecm5");
        ecm_ready(link);
        router_advertises(link, 10800, 600);
        // A new lifetime of two hours or less cannot cut a longer remaining one below two hours.
        // Here 600 s is under 7,200 s and about 10,800 s remain, so the prefix is left with 7,200
        // s.
        router_advertises(link, 600, 600);
        const Ip6Addr p = ip6("2001:db8:1::");
        prefix_entry *e = prefix_find(p.data(), 64, link.ifp());
        ASSERT_NE(e, nullptr);
        // Both are unsigned tick counts, so the difference stays right even if the counter wraps
        // between them. The tolerance is one second's worth of ticks.
        const uint32_t left = e->valid_until - stack_ticks();
        EXPECT_NEAR(double(left), 2.0 * 3600 * STACK_TICKS_PER_SEC, STACK_TICKS_PER_SEC);
        // above two hours, the new lifetime is taken as it comes
        router_advertises(link, 9000, 600);
        // 9,000 s is above the 7,200 s limit, so it replaces the remaining time directly. The same
        // entry is read again, as the prefix is updated in place.
        EXPECT_NEAR(double(e->valid_until - stack_ticks()), 9000.0 * STACK_TICKS_PER_SEC, STACK_TICKS_PER_SEC);
    });
}

// A packet-too-big about a datagram of ours lowers the path MTU of that
// one destination, to no less than 1,280 and without fragment headers on
// datagrams that fit; other destinations and the interface's MTUs keep
// theirs, and one about a datagram that is not ours changes nothing.
TEST(Ip6Nd, PacketTooBigWithMtu1000LowersThePathOfThatDestinationTo1280Only) {
    run([] {
        Link link("ecm5");
        ecm_ready(link);
        router_advertises(link);
        wait_ms(3500);   // our address from the prefix is usable
        link.sent.clear();
        const Ip6Addr me = ip6("2001:db8:1::200:ff:fe00:5"), far = ip6("2001:db8:1::9"),
                      other = ip6("2001:db8:1::10");
        const Mac far_mac = {0x02, 0, 0, 0, 0, 0x09}, other_mac = {0x02, 0, 0, 0, 0, 0x10};
        // 1,360 bytes of body, 8 of UDP header and 40 of IPv6 header make 1,408: whole on a
        // 1,500-byte link, but too big for a path of 1,280.
        const Bytes big = udp_to(me, far, Bytes(1360, 0x42)), big_other = udp_to(me, other, Bytes(1360, 0x43));
        ASSERT_GE(send_whole(big, link.ifp()), 0);
        ASSERT_TRUE(answers(link, far, far_mac, me));
        ASSERT_EQ(sent6(link).size(), 2u) << "a solicitation, then the datagram whole";
        EXPECT_EQ(sent6(link)[1].size(), big.size());
        ASSERT_GE(send_whole(big_other, link.ifp()), 0);
        ASSERT_TRUE(answers(link, other, other_mac, me));
        link.sent.clear();
        // the far side's link takes no more than 1000 bytes
        const Bytes quoted(big.begin(), big.begin() + 1000);
        ASSERT_TRUE(link.inject(ether(kEcmMac, far_mac, kEtherIp6,
                                      datagram(far, me, kIcmp6, icmp6(far, me, 2, 0, 1000, quoted)))));
        // and a stranger's about a datagram that is not ours, to the other
        const Bytes theirs = udp_to(far, other, Bytes(1360, 0x44));
        ASSERT_TRUE(link.inject(ether(kEcmMac, far_mac, kEtherIp6,
                                      datagram(far, me, kIcmp6, icmp6(far, me, 2, 0, 1280, theirs)))));
        settle();
        EXPECT_EQ(link.ifp()->mtu, 1500) << "the IPv4 MTU stays";
        EXPECT_EQ(link.ifp()->ip6.mtu, 1500u) << "the link's IPv6 MTU stays";
        ASSERT_GE(send_whole(big, link.ifp()), 0);
        const auto ds = sent6(link);
        ASSERT_EQ(ds.size(), 2u);
        for (const Bytes &d : ds) {
            EXPECT_LE(d.size(), 1280u);
            EXPECT_EQ(d[6], 44) << "a fragment";
        }
        // A 1,280-byte fragment has 40 bytes of IPv6 header and 8 of fragment header, leaving
        // 1,232 for data, a multiple of 8. Of the 1,368 bytes to carry, 136 remain for the second
        // fragment, which is 184 bytes long.
        EXPECT_EQ(ds[0].size(), 1280u);
        // a small one to that destination fits and goes whole
        link.sent.clear();
        ASSERT_GE(send_whole(udp_to(me, far, {1, 2, 3}), link.ifp()), 0);
        ASSERT_EQ(sent6(link).size(), 1u);
        EXPECT_EQ(sent6(link)[0][6], kUdp);
        // the other destination on the same prefix keeps the link's MTU
        link.sent.clear();
        ASSERT_GE(send_whole(big_other, link.ifp()), 0);
        ASSERT_EQ(sent6(link).size(), 1u);
        EXPECT_EQ(sent6(link)[0].size(), big_other.size());
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// A solicitation is answered whole or split over a chain of buffers (its
// options then read from the whole message, never past the first buffer).
TEST(Ip6Nd, SolicitationsWithHopLimit64OrALoopbackLinkAddressAreIgnored) {
    struct Case {
        const char *what;
        uint8_t hops;
        Mac mac;
        size_t answers;
        std::vector<size_t> pieces;   // the frame's buffers (none: one)
    };
    // The frame is 86 bytes: 14 of Ethernet, 40 of IPv6, 24 of solicitation and 8 of option. The
    // pieces add up to that. Cutting at 60 and 76 splits the ICMPv6 header and then the target
    // address; cutting at 80 parts the option's type and length from the link address they
    // describe.
    const Case cases[] = {
        {"normal", 255, kPeerMac, 1, {}},
        {"hop limit 64", 64, kPeerMac, 0, {}},
        {"LPBACK", 255, Mac{'L', 'P', 'B', 'A', 'C', 'K'}, 0, {}},
        {"split over three buffers", 255, kPeerMac, 1, {60, 16, 10}},
        {"split in its options", 255, kPeerMac, 1, {80, 6}},
    };
    for (const Case &c : cases) {
        run([&] {
            Link link("ecm5");
            ecm_ready(link);
            // The case's link address goes into the option alone, while the frame itself still
            // comes from the peer. A hop limit of 255 shows that no router has forwarded the
            // message, so 64 must be refused.
            const Bytes ns = nd(kPeer, solicited(kMe), 135, 0, target(kMe), 1, c.mac, c.hops);
            ASSERT_TRUE(link.inject(ether(kEcmMac, kPeerMac, kEtherIp6, ns), 0, c.pieces));
            settle();
            EXPECT_EQ(icmps_of(sent6(link), 136).size(), c.answers) << c.what;
            // An ignored solicitation must not leave a neighbour entry behind either, as that
            // would let it affect later traffic.
            EXPECT_EQ(nd_find(kPeer.data(), link.ifp()) != nullptr, c.answers == 1) << c.what;
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

}  // namespace

namespace {

TEST(Ip6Nd, AnotherNodeDetectingOrHoldingOurTentativeAddressTakesItFromUs) {
    struct Case {
        const char *what;
        uint8_t type;
        Ip6Addr src;
        uint32_t rest;
        uint8_t opt;
    };
    const Case cases[] = {
        {"its own detection", 135, Ip6Addr{}, 0, 0},
        {"its advertisement", 136, kPeer, 0x20000000u, 2},
    };
    for (const Case &c : cases) {
        run([&] {
            Link link("ecm5");
            // Long enough for detection to have begun and far too short for it to end, so the
            // address is still tentative when the other node speaks.
            wait_ms(10);
            ASSERT_EQ(ip6_addr_usable(link.ifp(), 0), 0);
            // A node detecting the address asks its solicited-node group from the unspecified
            // source, and so gives no link address option. A node already holding it advertises to
            // all nodes, with override set but not solicited.
            const Ip6Addr dst = c.type == 135 ? solicited(kMe) : ip6("ff02::1");
            ASSERT_TRUE(inject(link, nd(c.src, dst, c.type, c.rest, target(kMe), c.opt, kPeerMac)));
            EXPECT_EQ(link.ifp()->ip6.addrs[NETIF_IP6_LINKLOCAL].state, 0) << c.what;
            // An undisturbed address becomes usable within this time, so the check that follows
            // shows that detection was given up and not merely delayed.
            wait_ms(3500);
            EXPECT_EQ(ip6_addr_usable(link.ifp(), 0), 0) << c.what;
            EXPECT_TRUE(icmps_of(sent6(link), 136).empty()) << "nothing claims it";
        });
    }
}

}  // namespace
