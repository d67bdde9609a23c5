// ARP on "ecm5" (192.168.225.1/24) against the scripted peer, in virtual
// time.
#include <gtest/gtest.h>

#include "ip4_test_util.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;
using ipstack_test::wait_ms;

// The tests send UDP datagrams out of the stack and inject Ethernet frames into it, then compare
// the frames that left with what ARP should have done. An outgoing datagram goes from send_to into
// the stack, is held while its next hop is unknown, and leaves once a reply is injected or is
// freed when ARP gives up. The ARP table, the ARP counters and the number of buffers still held
// show the state in between. After an injection settle() has to run before results are read.
const uint32_t kOurs = ip4(192, 168, 225, 1);

// The mark is the whole payload, so it is the last byte of the datagram and tells packets apart at
// the far end. The result is 1 while the packet waits for an address and 0 when it goes out at
// once.
int send_to(uint32_t dst, uint8_t mark) {
    return send_proto(kUdp, kOurs, dst, udp4(kOurs, dst, Udp{1000, 2000}, {mark}));
}

// A count, not a yes or no, so that a duplicate entry for one address fails the tests too.
size_t entries_for(uint32_t addr) {
    size_t n = 0;
    for (uint32_t i = 0; i < ARP_ENTRIES; ++i) n += arp_table()[i].addr == n32(addr);
    return n;
}

TEST(Arp, OneRequestHoldsBothPacketsAndTheReplySendsThemInOrder) {
    run([] {
        Link link("ecm5");
        const uint32_t host = ip4(192, 168, 225, 20);
        EXPECT_EQ(send_to(host, 1), 1);
        EXPECT_EQ(send_to(host, 2), 1);
        const std::vector<Arp> req = arps(link);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].op, 1);
        EXPECT_EQ(req[0].spa, kOurs);
        EXPECT_EQ(req[0].sha, kMe);
        EXPECT_EQ(req[0].tpa, host);
        // The target's hardware address is still unknown, so the request carries zeros there.
        EXPECT_EQ(req[0].tha, Mac{});
        Mac d, s;
        uint16_t type = 0;
        Bytes payload;
        ASSERT_TRUE(parse_ether(link.sent[0].bytes, &d, &s, &type, &payload));
        EXPECT_EQ(d, kAll);
        EXPECT_TRUE(datagrams(link).empty());
        Arp reply;
        reply.op = 2;
        reply.sha = kHost;
        reply.spa = host;
        reply.tha = kMe;
        reply.tpa = kOurs;
        ASSERT_TRUE(link.inject(ether(kMe, kHost, kEtherArp, arp(reply))));
        settle();
        const std::vector<Bytes> sent = datagrams(link);
        ASSERT_EQ(sent.size(), 2u);
        for (uint8_t i = 0; i < 2; ++i) {
            Ip4 h;
            Bytes udp;
            ASSERT_TRUE(parse_ipv4(sent[i], &h, &udp));
            EXPECT_EQ(h.dst, host);
            // The marks were 1 and 2 in sending order, so index 0 must end in 1 and index 1 in 2.
            EXPECT_EQ(udp.back(), i + 1);
        }
        ASSERT_TRUE(parse_ether(link.sent.back().bytes, &d, &s, &type, &payload));
        EXPECT_EQ(d, kHost);
        EXPECT_EQ(s, kMe);
        // resolved: the next packet goes at once
        EXPECT_EQ(send_to(host, 3), 0);
        EXPECT_EQ(datagrams(link).size(), 3u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Arp, AnUnansweredAddressIsAskedThriceASecondApartThenGivenUp) {
    run([] {
        Link link("ecm5");
        // "arp_nat tick" idle, waiting for work: its passes then fall a
        // second after each request
        wait_ms(1500);
        EXPECT_EQ(send_to(ip4(192, 168, 225, 30), 1), 1);
        const size_t expected[] = {1, 2, 3, 3};
        for (size_t second = 0; second < 4; ++second) {
            // The first wait is half a second, so the checks fall midway between passes: at 0.5,
            // 1.5, 2.5 and 3.5 s after the send, with 1, 2, 3 and still 3 requests seen.
            wait_ms(second == 0 ? 500 : 1000);
            EXPECT_EQ(arps(link).size(), expected[second]) << "at " << second << ".5 s";
        }
        EXPECT_EQ(entries_for(ip4(192, 168, 225, 30)), 0u);
        EXPECT_TRUE(datagrams(link).empty());
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Arp, ANinthAddressEvictsTheLeastFreshEntryAndItsQueue) {
    run([] {
        Link link("ecm5");
        for (uint8_t i = 0; i < 8; ++i) {
            EXPECT_EQ(send_to(ip4(192, 168, 225, uint8_t(20 + i)), i), 1);
            // The pause gives the entries different ages; without it .20 would not be clearly the
            // least fresh.
            wait_ms(2);
        }
        EXPECT_EQ(buffers_out(), 8u);
        EXPECT_EQ(send_to(ip4(192, 168, 225, 28), 8), 1);
        EXPECT_EQ(entries_for(ip4(192, 168, 225, 20)), 0u);
        EXPECT_EQ(entries_for(ip4(192, 168, 225, 28)), 1u);
        for (uint8_t i = 1; i < 8; ++i) EXPECT_EQ(entries_for(ip4(192, 168, 225, uint8_t(20 + i))), 1u);
        EXPECT_EQ(buffers_out(), 8u);   // the evicted entry's packet went with it
        // Address 0 stands for every entry of the interface here: the eight packets still held
        // must all be freed by this one call.
        locked([] { return arp_delete(0, if_find("ecm5")); });
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(Arp, ARequestFromOneClaimingOurAddressIsAnsweredCountedAndNotLearnt) {
    run([] {
        Link link("ecm5");
        Arp a;
        a.op = 1;
        a.sha = kHost;
        // Sender and target are both our address, but the hardware address is another host's: that
        // is the conflict.
        a.spa = kOurs;
        a.tpa = kOurs;
        ASSERT_TRUE(link.inject(ether(kAll, kHost, kEtherArp, arp(a))));
        settle();
        const std::vector<Arp> out = arps(link);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].op, 2);
        EXPECT_EQ(out[0].sha, kMe);
        EXPECT_EQ(out[0].spa, kOurs);
        EXPECT_EQ(out[0].tha, kHost);
        arp_stats st;
        arp_stats_get(&st);
        EXPECT_EQ(st.conflicts_request, 1u);
        EXPECT_EQ(st.replies_out, 1u);
        // Learning the sender here would map our own address to the other host.
        EXPECT_EQ(entries_for(kOurs), 0u);
        // an ordinary request for us is answered and teaches us the sender
        a.spa = ip4(192, 168, 225, 20);
        ASSERT_TRUE(link.inject(ether(kAll, kHost, kEtherArp, arp(a))));
        // one not for us teaches nothing; a malformed one is counted
        a.spa = ip4(192, 168, 225, 21);
        a.tpa = ip4(192, 168, 225, 99);
        ASSERT_TRUE(link.inject(ether(kAll, kHost, kEtherArp, arp(a))));
        // Only the hardware type 1 and the protocol type 0x0800 are present; the packet ends
        // before the length fields.
        ASSERT_TRUE(link.inject(ether(kAll, kHost, kEtherArp, {0, 1, 8, 0})));
        settle();
        EXPECT_EQ(entries_for(ip4(192, 168, 225, 20)), 1u);
        EXPECT_EQ(entries_for(ip4(192, 168, 225, 21)), 0u);
        arp_stats_get(&st);
        // The counters run on from the first look: one reply to the conflicting request and one to
        // .20, none for .99.
        EXPECT_EQ(st.replies_out, 2u);
        EXPECT_EQ(st.malformed, 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

}  // namespace
