// ICMP and fragment reassembly against the scripted peer, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>

#include "ip4_test_util.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;
using ipstack_test::wait_ms;

// Both are in the form ip4() yields, which the packet builders and parsers take. Addresses handed
// to or read from the stack's own routing table go through n32() first.
const uint32_t kEcm = ip4(192, 168, 225, 1), kTethered = ip4(192, 168, 225, 20);

// The tethered host asks for us first: we learn its link address.
void introduce(Link &link) {
    Arp a;
    a.sha = kHost;
    a.spa = kTethered;
    a.tpa = kEcm;
    // A failed ASSERT here only leaves introduce(); the calling test goes on, and its own checks
    // then fail.
    ASSERT_TRUE(link.inject(ether(kAll, kHost, kEtherArp, arp(a))));
    settle();
    // Drops what the stack sent in answer to the ARP request, so that the tests count only frames
    // caused by their own input.
    link.sent.clear();
}

// The destination varies over the limited broadcast, our own address and the subnet broadcast. The
// reply must carry kEcm as its source each time, so the stack cannot simply swap the request's two
// addresses.
TEST(Icmp, EchoRequestsAreAnsweredFromTheInterfacesOwnAddress) {
    struct Case {
        uint32_t dst;
        bool zero_checksum;
    };
    for (const Case c : {Case{ip4(255, 255, 255, 255), false}, Case{kEcm, false}, Case{kEcm, true},
                         Case{ip4(192, 168, 225, 255), false}}) {
        // Each case gets a run of its own, which is why the MIB counters below can be compared
        // with 1. An ASSERT that fails inside the lambda ends only that case.
        run([&] {
            Link link("ecm5");
            introduce(link);
            Ip4 h;
            h.protocol = kIcmp;
            h.src = kTethered;
            h.dst = c.dst;
            Bytes icmp = icmp4(8, 0, 0x12340007, {'p', 'i', 'n', 'g', 0, 1, 2});
            // Bytes 2 and 3 of an ICMP message are its checksum. A request with zero there is
            // expected to be answered just like one with the right sum.
            if (c.zero_checksum) icmp[2] = icmp[3] = 0;
            // The link destination follows the IP one: the two broadcasts travel in a link
            // broadcast frame, the unicast cases in a frame addressed to kMe.
            ASSERT_TRUE(link.inject(ether(c.dst == kEcm ? kMe : kAll, kHost, kEtherIp4, ipv4(h, icmp))));
            settle();
            const std::vector<Bytes> out = datagrams(link);
            ASSERT_EQ(out.size(), 1u);
            Icmp m;
            ASSERT_TRUE(parse_icmp(out[0], &m));
            EXPECT_EQ(m.type, 0);
            EXPECT_EQ(m.ip.src, kEcm);
            EXPECT_EQ(m.ip.dst, kTethered);
            // For an echo this word is the identifier 0x1234 and the sequence number 7. Both must
            // come back unchanged, or the sender cannot match the reply to its request.
            EXPECT_EQ(m.rest, 0x12340007u);
            EXPECT_EQ(m.body, (Bytes{'p', 'i', 'n', 'g', 0, 1, 2}));
            EXPECT_EQ(icmp_mib_get()->icmpInEchos, 1u);
            EXPECT_EQ(icmp_mib_get()->icmpOutEchoReps, 1u);
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

TEST(Icmp, ATimestampRequestIsAnsweredWithItsStampsAndAShortOneIsAnError) {
    run([] {
        Link link("ecm5");
        introduce(link);
        const Ip4 h = header(kIcmp, kTethered, kEcm);
        // The originate, receive and transmit stamps, 32 bits each, with the values 1, 2 and 3.
        const Bytes stamps = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
        ASSERT_TRUE(link.inject(ether(kMe, kHost, kEtherIp4, ipv4(h, icmp4(13, 0, 0x00070008, stamps)))));
        // Two bytes stand where twelve are needed. The message still counts as a timestamp
        // received, hence 2 below, but it adds one error and draws no reply. Its different
        // sequence number shows which of the two was answered.
        ASSERT_TRUE(link.inject(ether(kMe, kHost, kEtherIp4, ipv4(h, icmp4(13, 0, 0x00070009, {1, 2})))));
        settle();
        const std::vector<Bytes> out = datagrams(link);
        ASSERT_EQ(out.size(), 1u);
        Icmp m;
        ASSERT_TRUE(parse_icmp(out[0], &m));
        EXPECT_EQ(m.type, 14);
        EXPECT_EQ(m.rest, 0x00070008u);
        // The reply is expected to return all three stamps as they came, so the receive and
        // transmit fields are not filled from a clock.
        EXPECT_EQ(m.body, stamps);
        EXPECT_EQ(m.ip.src, kEcm);
        EXPECT_EQ(icmp_mib_get()->icmpInTimestamps, 2u);
        EXPECT_EQ(icmp_mib_get()->icmpInErrors, 1u);
        EXPECT_EQ(icmp_mib_get()->icmpOutTimestampReps, 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Icmp, FragmentationNeededForADataInterfaceCarriesItsMtu) {
    run([] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        Link link("ecm5"), data("rmnet_data0");
        introduce(link);
        Ip4 h;
        h.protocol = kUdp;
        h.src = kTethered;
        h.dst = ip4(10, 0, 2, 2);
        // 0x4000 is the don't-fragment bit, without which the router could split the datagram
        // instead of refusing it.
        h.frag = 0x4000;
        // 1600 bytes of data, 8 of UDP header and 20 of IP header make 1628, more than the 1500
        // expected in the answer.
        const Bytes d = ipv4(h, udp4(h.src, h.dst, Udp{1, 2}, Bytes(1600, 3)));
        ASSERT_TRUE(link.inject(ether(kMe, kHost, kEtherIp4, d)));
        settle();
        EXPECT_TRUE(data.sent.empty());
        const std::vector<Bytes> out = datagrams(link);
        ASSERT_EQ(out.size(), 1u);
        Icmp m;
        ASSERT_TRUE(parse_icmp(out[0], &m));
        EXPECT_EQ(m.type, 3);
        EXPECT_EQ(m.code, 4);
        // The low 16 bits of the word after the checksum carry the next hop's MTU in this message.
        EXPECT_EQ(m.rest & 0xFFFF, 1500u);
        // The quote is the 20-byte IP header and the first 8 payload bytes, here the whole UDP
        // header. Comparing it with d also proves that the header is quoted as it arrived, with
        // its TTL not yet lowered.
        EXPECT_EQ(m.body, Bytes(d.begin(), d.begin() + 28));
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Icmp, WithErrorsSwitchedOffAnUnknownProtocolDrawsNothing) {
    ipstack_test::Options opts;
    // The setting reaches the stack as the content of a file, so it has to be in the options
    // before run() starts.
    opts.files["/datatx/disable_icmp_redir"] = "1";
    run(opts, [] {
        configure("rmnet_data0", ip4(10, 1, 2, 7), 0xFFFFFF00, ip4(10, 1, 2, 1));
        Link in("rmnet_data0");
        Ip4 h;
        h.protocol = 99;
        h.src = ip4(10, 1, 2, 9);
        h.dst = ip4(10, 1, 2, 7);
        ASSERT_TRUE(in.inject(ipv4(h, Bytes(12, 7)), 0x0800));
        settle();
        // The counter shows that the datagram got as far as the choice of protocol. The silence
        // checked next is therefore due to the switch and not to an earlier drop.
        EXPECT_EQ(ip_mib_get()->ipInUnknownProtos, 1u);
        EXPECT_TRUE(in.sent.empty());
        EXPECT_EQ(icmp_mib_get()->icmpOutMsgs, 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// The mend: a redirect moves our route only when it comes from the gateway
// that route uses now.
TEST(Icmp, ARedirectIsTakenOnlyFromTheCurrentGateway) {
    struct Case {
        uint32_t sender;
        bool taken;
    };
    for (const Case c : {Case{ip4(10, 0, 0, 2), true}, Case{ip4(10, 0, 0, 9), false}}) {
        run([&] {
            configure("rmnet_data0", ip4(10, 0, 0, 1), 0xFFFFFF00, ip4(10, 0, 0, 2));
            Link in("rmnet_data0");
            Ip4 q;
            q.protocol = kUdp;
            q.src = ip4(10, 0, 0, 1);
            q.dst = ip4(10, 1, 1, 1);
            const Bytes quoted = ipv4(q, udp4(q.src, q.dst, Udp{5, 6}, {}));
            Ip4 h;
            h.protocol = kIcmp;
            h.src = c.sender;
            h.dst = ip4(10, 0, 0, 1);
            ASSERT_TRUE(in.inject(ipv4(h, icmp4(5, 1, ip4(10, 0, 0, 5), quoted)), 0x0800));
            // Type 5 with code 1 is a redirect for a single host, and the word after the checksum
            // holds the new gateway, 10.0.0.5.
            settle();
            // The counter goes up in both cases: it counts redirects received, not redirects
            // obeyed.
            EXPECT_EQ(icmp_mib_get()->icmpInRedirects, 1u);
            // The lookup covers only the routing table. The gateway given to configure() does not
            // show up here, so nullptr in the refused case means that no entry was added for
            // 10.1.1.1.
            const rt_entry *r = rt_lookup(n32(ip4(10, 1, 1, 1)));
            if (c.taken) {
                ASSERT_NE(r, nullptr);
                // The new entry must cover the one host only. All ones read the same in either
                // byte order, so no n32() is needed.
                EXPECT_EQ(r->ipRouteMask, 0xFFFFFFFFu);
                EXPECT_EQ(r->ipRouteProto, RT_PROTO_ICMP);
                EXPECT_EQ(r->ipRouteNextHop, n32(ip4(10, 0, 0, 5)));
            } else {
                EXPECT_EQ(r, nullptr);
            }
        });
    }
}

TEST(Icmp, WithSixteenStaticRoutesARedirectAddsNothing) {
    run([] {
        configure("rmnet_data0", ip4(10, 0, 0, 1), 0xFFFFFF00, ip4(10, 0, 0, 2));
        Link in("rmnet_data0");
        // The table is changed under the stack's lock. locked() hands back what the lambda
        // returns, hence the plain return 0.
        locked([] {
            for (uint8_t i = 0; i < RT_ENTRIES; ++i)
                EXPECT_NE(rt_add(n32(ip4(172, 16, i, 0)), n32(0xFFFFFF00), n32(ip4(10, 0, 0, 2)), 0, RT_PROTO_STATIC),
                          nullptr);
            return 0;
        });
        Ip4 q;
        q.protocol = kUdp;
        q.src = ip4(10, 0, 0, 1);
        q.dst = ip4(10, 1, 1, 1);
        Ip4 h;
        h.protocol = kIcmp;
        h.src = ip4(10, 0, 0, 2);
        h.dst = ip4(10, 0, 0, 1);
        // This redirect comes from the current gateway, which the test above shows to be accepted.
        // Only the full table can keep it out.
        ASSERT_TRUE(in.inject(ipv4(h, icmp4(5, 1, ip4(10, 0, 0, 5), ipv4(q, Bytes(8, 0)))), 0x0800));
        settle();
        EXPECT_EQ(icmp_mib_get()->icmpInRedirects, 1u);
        EXPECT_EQ(rt_lookup(n32(ip4(10, 1, 1, 1))), nullptr);
        // Checks that the redirect did not push out a static route to make room for itself.
        for (uint32_t i = 0; i < RT_ENTRIES; ++i) EXPECT_EQ(rt_table()[i].ipRouteProto, RT_PROTO_STATIC);
    });
}

// ---- reassembly --------------------------------------------------------------------
struct Piece {
    // Offsets count from the start of the UDP header, not of its data, so the piece at 0 carries
    // the ports. They must be multiples of 8, the unit of the IP fragment offset.
    size_t offset, len;   // payload bytes
};
struct ReasmCase {
    const char *name;
    std::vector<Piece> order;   // as they arrive
    // Used only as a flag. The loop below expects the repeat to be the third arrival, so a new
    // case with duplicates has to place it there.
    size_t duplicates;          // of those, dropped whole
};

TEST(Reassembly, FragmentsInAnyOrderWithRepeatsAndOverlapsJoinIntoTheDatagram) {
    // All pieces are cut from one datagram, so overlapping ones agree on the bytes they share. In
    // the third case bytes 32 to 39 arrive twice; in the last, {32, 32} encloses the stored {40,
    // 8}. The cases do not tell whose bytes win when pieces differ.
    const std::vector<ReasmCase> cases = {
        {"reverse", {{64, 36}, {32, 32}, {0, 32}}, 0},
        {"repeated middle", {{0, 32}, {32, 32}, {32, 32}, {64, 36}}, 1},
        {"overlapping the end of a stored one", {{0, 40}, {32, 32}, {64, 36}}, 0},
        {"covering a stored one", {{40, 8}, {32, 32}, {0, 32}, {64, 36}}, 0},
    };
    for (const ReasmCase &c : cases) {
        run([&] {
            configure("rmnet_data0", ip4(10, 1, 2, 7), 0xFFFFFF00, ip4(10, 1, 2, 1));
            Link in("rmnet_data0");
            const Ip4 h = header(kUdp, ip4(10, 1, 2, 9), ip4(10, 1, 2, 7), 4242);
            Bytes data(92);
            // The values 1 to 92 are all different, so a piece put in the wrong place changes the
            // hash.
            for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
            const Bytes udp = udp4(h.src, h.dst, Udp{9, 10}, data);
            ASSERT_EQ(udp.size(), 100u);
            const Bytes whole = ipv4(h, udp);
            uint32_t budget_before_dup = 0;
            for (size_t i = 0; i < c.order.size(); ++i) {
                const Piece p = c.order[i];
                Ip4 f = h;
                // The low 13 bits are the offset in units of 8 and 0x2000 is the more-fragments
                // bit. {32, 32} gives 4 | 0x2000 = 0x2004, since 64 is short of 100; {64, 36} ends
                // at 100 and gives 0x0008.
                f.frag = uint16_t(p.offset / 8 | (p.offset + p.len < udp.size() ? 0x2000 : 0));
                ip4_reasm_stats st;
                ip4_reasm_stats_get(&st);
                // Read before the piece goes in. At the third arrival this is therefore the charge
                // for the first two pieces alone.
                if (i + 1 < c.order.size()) budget_before_dup = st.budget;
                ASSERT_TRUE(in.inject(ipv4(f, Bytes(udp.begin() + long(p.offset), udp.begin() + long(p.offset + p.len))),
                                      0x0800));
                settle();
                // The repeated piece must be let go without being charged, so the budget is still
                // what two pieces cost.
                if (c.duplicates != 0 && i == 2) {
                    ip4_reasm_stats_get(&st);
                    EXPECT_EQ(st.budget, budget_before_dup) << c.name;
                }
            }
            EXPECT_EQ(counts().udp_input, 1u) << c.name;
            EXPECT_EQ(counts().udp_hash, fnv(whole)) << c.name;   // header included: no MF, right checksum
            EXPECT_EQ(ip_mib_get()->ipReasmOKs, 1u);
            ip4_reasm_stats st;
            ip4_reasm_stats_get(&st);
            EXPECT_EQ(st.entries, 0u);
            EXPECT_EQ(st.budget, 0u);
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

// In each case it is the last piece sent that cannot be accepted. Entry, budget and buffers must
// all be gone after it, and the failure is counted once per datagram, not once per piece.
TEST(Reassembly, PiecesThatDisagreeDropTheWholeDatagram) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint16_t, size_t>> pieces;   // fragment field, payload bytes
    };
    // Worked through: {2, 8} ends the datagram at 24, then {3, 8} ends it at 32. {1, 8} ends it at
    // 16, then a piece covers 16 to 31. A piece with more to follow has 12 bytes, not a multiple
    // of 8. 8189 * 8 + 40 = 65552 is beyond the largest datagram.
    const std::vector<Case> cases = {
        {"two different ends", {{0x2000, 8}, {2, 8}, {3, 8}}},
        {"a piece past the end", {{1, 8}, {0x2000 | 2, 16}}},
        {"a middle piece of odd length", {{0x2000 | 1, 12}}},
        {"past 65,535 bytes", {{0x2000, 8}, {8189, 40}}},
    };
    for (const Case &c : cases) {
        run([&] {
            configure("rmnet_data0", ip4(10, 1, 2, 7), 0xFFFFFF00, ip4(10, 1, 2, 1));
            Link in("rmnet_data0");
            Ip4 h = header(kUdp, ip4(10, 1, 2, 9), ip4(10, 1, 2, 7), 31);
            for (const auto &[frag, len] : c.pieces) {
                h.frag = frag;
                ASSERT_TRUE(in.inject(ipv4(h, Bytes(len, 0x44)), 0x0800));
                settle();
            }
            ip4_reasm_stats st;
            ip4_reasm_stats_get(&st);
            EXPECT_EQ(st.entries, 0u) << c.name;
            EXPECT_EQ(st.budget, 0u) << c.name;
            EXPECT_EQ(ip_mib_get()->ipReasmFails, 1u) << c.name;
            EXPECT_EQ(counts().udp_input, 0u) << c.name;
            EXPECT_EQ(buffers_out(), 0u) << c.name;
        });
    }
}

TEST(Reassembly, SeventeenFragmentsTakeASecondNode) {
    run([] {
        configure("rmnet_data0", ip4(10, 1, 2, 7), 0xFFFFFF00, ip4(10, 1, 2, 1));
        Link in("rmnet_data0");
        const Ip4 h = header(kUdp, ip4(10, 1, 2, 9), ip4(10, 1, 2, 7), 9);
        // 136 bytes of data and the 8-byte UDP header make 144, which is 18 fragments of 8 bytes.
        const Bytes udp = udp4(h.src, h.dst, Udp{9, 10}, Bytes(18 * 8 - 8, 0x33));
        std::vector<Bytes> frags = fragments(h, udp, 8);
        ASSERT_EQ(frags.size(), 18u);
        std::swap(frags[0], frags[17]);   // the first comes last
        // Seventeen pieces go in without the one at offset 0, which the swap has put at index 17.
        // The datagram cannot be completed yet, however many pieces are held.
        for (size_t i = 0; i < 17; ++i) ASSERT_TRUE(in.inject(frags[i], 0x0800));
        settle();
        ip4_reasm_stats st;
        ip4_reasm_stats_get(&st);
        EXPECT_EQ(st.entries, 1u);
        EXPECT_EQ(st.nodes, 1u);
        ASSERT_TRUE(in.inject(frags[17], 0x0800));
        settle();
        ip4_reasm_stats_get(&st);
        // The extra node must be given back when the datagram is joined, not only when an entry
        // times out.
        EXPECT_EQ(st.nodes, 0u);
        EXPECT_EQ(counts().udp_hash, fnv(ipv4(h, udp)));
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Reassembly, AnIncompleteDatagramGoesAfterItsTimeWithTimeExceededWhenItsStartWasHeld) {
    for (const bool first_held : {true, false}) {
        run([&] {
            configure("rmnet_data0", ip4(10, 1, 2, 7), 0xFFFFFF00, ip4(10, 1, 2, 1));
            Link in("rmnet_data0");
            const Ip4 h = header(kUdp, ip4(10, 1, 2, 9), ip4(10, 1, 2, 7), 5);
            // 48 bytes in pieces of 16 make three fragments. Only one of them is ever sent, so the
            // entry can end only by its timer.
            const std::vector<Bytes> frags = fragments(h, udp4(h.src, h.dst, Udp{1, 2}, Bytes(40, 1)), 16);
            ASSERT_TRUE(in.inject(frags[first_held ? 0 : 1], 0x0800));
            settle();
            // At 50 ms the entry must still be there, and 150 ms later it must be gone. A change
            // to the reassembly time used in these runs has to stay between the two.
            wait_ms(50);
            ip4_reasm_stats st;
            ip4_reasm_stats_get(&st);
            EXPECT_EQ(st.entries, 1u);
            EXPECT_TRUE(in.sent.empty());
            wait_ms(150);
            ip4_reasm_stats_get(&st);
            EXPECT_EQ(st.entries, 0u);
            EXPECT_EQ(st.timeouts, 1u);
            EXPECT_EQ(ip_mib_get()->ipReasmFails, 1u);
            // The error message quotes the start of the datagram. When only the second piece is
            // held there is no UDP header to quote, and the entry goes silently, though it is
            // still counted.
            ASSERT_EQ(in.sent.size(), first_held ? 1u : 0u);
            if (first_held) {
                Icmp m;
                ASSERT_TRUE(parse_icmp(in.sent[0].bytes, &m));
                EXPECT_EQ(m.type, 11);
                // Type 11 with code 1 is reassembly time exceeded; code 0 would mean that the TTL
                // ran out.
                EXPECT_EQ(m.code, 1);
                EXPECT_EQ(m.ip.src, ip4(10, 1, 2, 7));
                EXPECT_EQ(m.ip.dst, ip4(10, 1, 2, 9));
            }
            EXPECT_EQ(buffers_out(), 0u);
        });
    }
}

TEST(Reassembly, AtTheBudgetNewFragmentsAreRefusedUntilEntriesGo) {
    run([] {
        // pools large enough to hold the whole budget
        const pk_pool_row rows[] = {{60, 512}, {60, 5120}, {60, 4608}};
        ASSERT_EQ(zvapi_Net_Set_Custom_Buf_Profile(rows, 3), 0);
        configure("rmnet_data0", ip4(10, 1, 2, 7), 0xFFFFFF00, ip4(10, 1, 2, 1));
        Link in("rmnet_data0");
        // More-fragments is set at offset 0 and no other piece follows, so none of these datagrams
        // can complete and give its charge back.
        Ip4 h = header(kUdp, ip4(10, 1, 2, 9), ip4(10, 1, 2, 7), 0, 0x2000);
        uint32_t accepted = 0, charge = 0;
        ip4_reasm_stats st{};
        // A new id makes each fragment the start of another datagram. The bound of 109 only keeps
        // the loop finite; if nothing was refused by then, the ASSERT after it fails.
        for (uint16_t id = 1; id < 110; ++id) {
            h.id = id;
            ASSERT_TRUE(in.inject(ipv4(h, Bytes(4096, uint8_t(id))), 0x0800));
            settle();
            ip4_reasm_stats_get(&st);
            if (st.refused_check != 0) break;
            // Fragments are alike, so the charge for one is the budget divided by the number held.
            // accepted does not yet include the current one, hence the + 1.
            charge = st.budget / (accepted + 1);
            ++accepted;
        }
        ASSERT_EQ(st.refused_check, 1u);
        EXPECT_LE(st.budget, IP4_REASM_LIMIT);
        EXPECT_GT(st.budget + charge, IP4_REASM_LIMIT);   // one more would not fit
        // The refused fragment must not leave an empty entry behind.
        EXPECT_EQ(st.entries, accepted);
        wait_ms(250);   // all time out, the budget is free again
        ip4_reasm_stats_get(&st);
        EXPECT_EQ(st.entries, 0u);
        EXPECT_EQ(st.budget, 0u);
        h.id = 999;
        ASSERT_TRUE(in.inject(ipv4(h, Bytes(4096, 1)), 0x0800));
        settle();
        ip4_reasm_stats_get(&st);
        EXPECT_EQ(st.entries, 1u);
        // Still 1 from the loop: the new fragment was taken, not refused a second time.
        EXPECT_EQ(st.refused_check, 1u);
    });
}

}  // namespace
