// The receive path through the test link, the IPv4 link send, interface
// configuration, profiles and dumps.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "ip4.h"
#include "ipstack_pending_testing.h"
#include "ipstack_testing.h"
#include "net_peer.h"
#include "netif.h"

namespace {

using ipstack_test::buffers_out;
using ipstack_test::Link;
using ipstack_test::run;
using ipstack_test::settle;
using namespace net_peer;

// Takes a fresh snapshot on each call, so two uses in one test may differ once the stack has run
// in between.
ipstack_pending_counts counts() {
    ipstack_pending_counts c;
    ipstack_pending_get(&c);
    return c;
}

Bytes v4_datagram() { return udp4_datagram(ip4(10, 0, 0, 2), ip4(10, 0, 0, 1), Udp{5000, 53}, {1, 2, 3}); }

// The addresses go into the header before udp6 takes them, because the UDP checksum over IPv6 also
// covers the source and destination.
Bytes v6_datagram() {
    Ip6 h;
    h.next = kUdp;
    h.src = ip6("2001:db8::2");
    h.dst = ip6("2001:db8::1");
    return ipv6(h, udp6(h.src, h.dst, Udp{5000, 53}, {1, 2, 3}));
}

// The addresses and the mask are built in host order and swapped, as the record holds them in
// network order. The function has to return void, since a failed ASSERT_EQ leaves through a plain
// return; that ends only this helper, and the calling test goes on.
void configure_v4(const char *name) {
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = __builtin_bswap32(ip4(10, 0, 0, 1));
    info.gateway.v4 = __builtin_bswap32(ip4(10, 0, 0, 2));
    info.subnet_mask = __builtin_bswap32(0xFFFFFF00);
    ASSERT_EQ(netif_config_addrs(name, &info, 1400), 0);
}

// Admission is decided per family: IPv6 by ip6.admin_status, which an IPv4 configuration leaves
// down, and IPv4 by the presence of an address. The counters are compared with absolute values, so
// a packet injected earlier in the run would upset them.
TEST(NetIf, Ipv6OnADataInterfaceDownIsDroppedWhileIpv4Passes) {
    run([] {
        configure_v4("rmnet_data0");
        Link link("rmnet_data0");
        ASSERT_EQ(link.ifp()->ip6.admin_status, NETIF_DOWN);
        // Capturing has to start before the injection, or the message about the drop would be
        // missed.
        diag_test::capture_f3();
        ASSERT_TRUE(link.inject(v6_datagram(), 0x86DD));
        ASSERT_TRUE(link.inject(v4_datagram(), 0x0800));
        settle();
        EXPECT_EQ(link.ifp()->mib.ifInDiscards, 1u);
        const std::vector<std::string> texts = diag_test::drain_texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "PKTDEMUX:Dropping Iface Down \n"), 1);
        EXPECT_EQ(counts().ip6_input, 0u);
        EXPECT_EQ(ip_mib_get()->ipInReceives, 1u);
        EXPECT_EQ(counts().udp_input, 1u);
        // Unicast packets are counted before the family check, so the dropped IPv6 packet is in
        // here as well as in ifInDiscards.
        EXPECT_EQ(link.ifp()->mib.ifInUcastPkts, 2u);
        EXPECT_EQ(buffers_out(), 0u);
        // with its IPv4 address gone, IPv4 is dropped too
        ASSERT_EQ(netif_clear_addrs("rmnet_data0", NET_AF_INET), 0);
        EXPECT_EQ(link.ifp()->n_ipaddr, 0u);
        EXPECT_EQ(link.ifp()->snmask, 0u);
        EXPECT_EQ(link.ifp()->n_defgw, 0u);
        ASSERT_TRUE(link.inject(v4_datagram(), 0x0800));
        settle();
        // The counter adds up over the test: one IPv6 drop earlier and one IPv4 drop now.
        // ipInReceives stays at 1 because the second IPv4 packet is dropped before IPv4 input sees
        // it.
        EXPECT_EQ(link.ifp()->mib.ifInDiscards, 2u);
        EXPECT_EQ(ip_mib_get()->ipInReceives, 1u);
    });
}

// Five frames go in and each must show up in a counter of its own: ARP, IPv4, IPv6, unknown type
// and error. No type is passed to inject, unlike on the data interfaces, because the frame carries
// it.
TEST(NetIf, EthernetFramesAreDemultiplexedByTheirTypeField) {
    run([] {
        Link link("ecm5");
        const Mac host = {2, 0, 0, 0, 0, 9}, me = {2, 0, 0, 0, 0, 5}, all = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        Arp a;
        a.sha = host;
        a.spa = ip4(192, 168, 225, 2);
        a.tpa = ip4(192, 168, 225, 1);
        ASSERT_TRUE(link.inject(ether(all, host, kEtherArp, arp(a))));
        ASSERT_TRUE(link.inject(ether(me, host, kEtherIp4, v4_datagram())));
        ASSERT_TRUE(link.inject(ether(me, host, kEtherIp6, v6_datagram())));
        ASSERT_TRUE(link.inject(ether(me, host, 0x88B5, {1, 2, 3, 4})));
        // The injection itself succeeds; the frame is turned away only when the stack handles it,
        // and is then counted in ifInErrors.
        ASSERT_TRUE(link.inject(Bytes{1, 2, 3}));   // shorter than a link header
        settle();
        arp_stats as;
        arp_stats_get(&as);
        EXPECT_EQ(as.requests_in, 1u);
        EXPECT_EQ(ip_mib_get()->ipInReceives, 1u);
        EXPECT_EQ(link.ifp()->ip6.in_receives, 1u);   // IPv6 input had it
        EXPECT_EQ(link.ifp()->mib.ifInUnknownProtos, 1u);
        EXPECT_EQ(link.ifp()->mib.ifInErrors, 1u);
        // This one is the ARP request, the single frame sent to the broadcast address.
        EXPECT_EQ(link.ifp()->mib.ifInNUcastPkts, 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(NetIf, LinkSendKeepsChainsOnlyWhereTheDriverTakesThem) {
    run([] {
        const Bytes d = v4_datagram();
        // the first buffer keeps the 12 bytes of headroom the link send asks for
        auto chain = [&] {
            netbuf *a = pk_alloc(20 + 12, 1), *b = pk_alloc(200, 1);
            a->data += 12;
            memcpy(a->data, d.data(), 20);
            a->len = 20;
            memcpy(b->data, d.data() + 20, d.size() - 20);
            b->len = uint32_t(d.size() - 20);
            a->next = b;
            b->prev = a;
            // Only the head carries the length of the whole packet: 20 bytes here and 11 in the
            // second buffer give 31.
            a->total_len = uint32_t(d.size());
            return a;
        };
        {
            Link link("rmnet_data1");
            configure_v4("rmnet_data1");
            // With this flag the two buffers reach the driver as they are; on lo0 below, where it
            // is not set, the same chain arrives as one buffer.
            link.ifp()->n_flags |= NF_CHAINS;
            netbuf *p = chain();
            p->net = link.ifp();
            EXPECT_EQ(ip_raw_send(p, 0), 0);
            ASSERT_EQ(link.sent.size(), 1u);
            EXPECT_EQ(link.sent[0].buffers, 2u);
            EXPECT_EQ(link.sent[0].bytes, d);
            EXPECT_EQ(link.ifp()->mib.ifOutUcastPkts, 1u);
        }
        {
            Link link("lo0");
            netbuf *p = chain();
            p->net = link.ifp();
            EXPECT_EQ(ip_raw_send(p, 0), 0);
            ASSERT_EQ(link.sent.size(), 1u);
            EXPECT_EQ(link.sent[0].buffers, 1u);
            // Joining the chain must not cost the headroom: the single buffer still has the 12
            // bytes in front of its data.
            EXPECT_GE(link.sent[0].headroom, 12u);
            EXPECT_EQ(link.sent[0].bytes, d);
        }
        // a down interface refuses with -33, an Ethernet link without an
        // address and no broadcast next hop with -30
        netbuf *p = chain();
        p->net = if_find("rmnet_data2");
        // The send takes over the packet even when it refuses it. The test just builds a new chain
        // after each refusal, and the final buffers_out() check would show one left behind.
        EXPECT_EQ(ip_raw_send(p, 0), -33);
        p = chain();
        netif *ecm = if_find("ecm5");
        const uint32_t saved = ecm->n_ipaddr;
        ecm->n_ipaddr = 0;
        p->net = ecm;
        EXPECT_EQ(ip_raw_send(p, 0x01020304), -30);
        // The address has to be back before the next send, which differs from the refused one only
        // in this.
        ecm->n_ipaddr = saved;
        // with its address, the packet waits for ARP (and goes with its entry)
        p = chain();
        p->net = ecm;
        // A result of 1 means held, neither sent nor refused. The single ARP request counted below
        // belongs to this send, so the one refused with -30 asked for nothing.
        EXPECT_EQ(ip_raw_send(p, 0x01020304), 1);
        arp_stats as;
        arp_stats_get(&as);
        EXPECT_EQ(as.requests_out, 1u);
        EXPECT_EQ(arp_delete(0x01020304, ecm), 1);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// A flood on a data interface while "netmain" is held off (the stack's lock
// taken): the receive queue takes what the pools hold, the driver's further
// allocations fail (as a driver counts them), and once the stack runs again
// every queued packet passes IPv4 input and reaches UDP whole and in order,
// and every buffer is back.
TEST(NetIf, AFloodWhileTheStackIsBusyIsDeliveredWholeAndInOrder) {
    run([] {
        configure_v4("rmnet_data0");
        Link link("rmnet_data0");
        // Start value of a 64-bit FNV-1a hash. It runs over the accepted datagrams in the order of
        // injection, so it matches udp_hash only if the same bytes arrive in the same order.
        uint64_t hash = 0xcbf29ce484222325ull, bytes = 0;
        uint32_t accepted = 0, refused = 0;
        for (int round = 0; round < 5; ++round) {
            // Taken before the first injection, so that the stack cannot empty the queue while the
            // 120 datagrams of the round come in.
            ASSERT_EQ(net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER), 0);
            for (int i = 0; i < 120; ++i) {
                // Payloads grow by one byte per datagram: round 2, i = 5 gives 1 + 245 = 246
                // bytes, each of value 5. The 600 datagrams end at 600 bytes, so the modulo does
                // not wrap with these counts.
                Bytes payload(size_t(1 + (round * 120 + i) % 1400), uint8_t(i));
                const Bytes d = udp4_datagram(ip4(10, 0, 0, 2), ip4(10, 0, 0, 1), Udp{5000, 53}, payload,
                                              uint16_t(round * 120 + i));
                std::vector<size_t> pieces;
                if (i % 3 == 0) pieces = {20, 100, 2000};
                if (!link.inject(d, 0x0800, pieces)) {
                    // A refused datagram must stay out of the byte count and the hash, which are
                    // compared with what UDP received.
                    ++refused;
                    continue;
                }
                ++accepted;
                bytes += d.size();
                for (uint8_t b : d) hash = (hash ^ b) * 0x100000001b3ull;
            }
            ipstack_test::wait_ms(5);   // "netmain" runs but waits for the lock
            // Has to come before settle(), as the stack cannot work off its queue while the lock
            // is held here.
            net_resource_unlock(NET_LOCK_STACK);
            settle();
        }
        EXPECT_GT(refused, 0u);   // the pools did run out
        EXPECT_EQ(ip_mib_get()->ipInReceives, accepted);
        EXPECT_EQ(ip_mib_get()->ipInHdrErrors, 0u);
        EXPECT_EQ(counts().udp_input, accepted);
        EXPECT_EQ(counts().udp_bytes, bytes);
        EXPECT_EQ(counts().udp_hash, hash);
        EXPECT_EQ(link.ifp()->mib.ifInDiscards, 0u);
        EXPECT_EQ(buffers_out(), 0u);
        pk_stats st;
        pk_stats_get(&st);
        EXPECT_EQ(st.multiple_frees + st.bad_length + st.bad_location, 0u);
    });
}

// No Link is placed on lo0, so the packet goes through the interface's own driver and comes back
// by the receive path.
TEST(NetIf, LoopbackBringsBackWhatItSends) {
    run([] {
        netif *lo = if_find("lo0");
        netbuf *p = pk_from_data(v4_datagram().data(), uint32_t(v4_datagram().size()), 12);
        p->net = lo;
        EXPECT_EQ(ip_raw_send(p, 0), 0);
        settle();
        EXPECT_EQ(ip_mib_get()->ipInReceives, 1u);
        EXPECT_EQ(lo->mib.ifInUcastPkts, 1u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(NetIf, AddressConfigurationRefusesBadAddressesAndChangesNothing) {
    run([] {
        netif *r = if_find("rmnet_data3");
        // A copy of the whole structure, so the comparison after the three refusals covers
        // counters and state as well as the addresses.
        const netif before = *r;
        netif_addr_info info{};
        info.family = NET_AF_INET;
        info.addr.v4 = 0;
        EXPECT_EQ(netif_config_addrs("rmnet_data3", &info, 1500), -20021);
        info.addr.v4 = 0xFFFFFFFFu;
        EXPECT_EQ(netif_config_addrs("rmnet_data3", &info, 1500), -20021);
        // The address is valid now, which leaves the multicast gateway as the only reason to
        // refuse.
        info.addr.v4 = __builtin_bswap32(ip4(10, 0, 0, 1));
        info.gateway.v4 = __builtin_bswap32(ip4(224, 0, 0, 1));
        EXPECT_EQ(netif_config_addrs("rmnet_data3", &info, 1500), -20021);
        EXPECT_EQ(memcmp(&before, r, sizeof before), 0);
        // The record still holds the multicast gateway, yet the answer is -1 and not -20021: an
        // unknown name is reported ahead of a bad address.
        EXPECT_EQ(netif_config_addrs("nope", &info, 1500), -1);
        EXPECT_EQ(netif_clear_addrs("nope", NET_AF_INET), -1);
        netif_addr_info v6{};
        v6.family = NET_AF_INET6;
        const Ip6Addr a = ip6("2001:db8::1:2:3:4"), gw = ip6("2001:db8::1");
        memcpy(v6.addr.v6, a.data(), 16);
        memcpy(v6.gateway.v6, gw.data(), 16);
        ASSERT_EQ(netif_config_addrs("rmnet_data3", &v6, 1400), 0);
        EXPECT_EQ(r->ip6.admin_status, NETIF_UP);
        EXPECT_EQ(memcmp(r->ip6.addrs[NETIF_IP6_GLOBAL].addr, a.data(), 16), 0);
        const Ip6Addr ll = ip6("fe80::1:2:3:4");
        EXPECT_EQ(memcmp(v6.addr.v6, ll.data(), 16), 0);   // the caller's record, link-local now
        EXPECT_EQ(r->ip6.mtu, 1400u);
        // Uses a and not v6.addr, which the configuration call has overwritten with the link-local
        // address.
        ASSERT_EQ(netif_set_ip6_aux_addr("rmnet_data3", a.data()), 0);
        EXPECT_EQ(r->ip6.addrs[NETIF_IP6_AUX].state, 1);
        ASSERT_EQ(netif_clear_ip6_aux_addr("rmnet_data3"), 0);
        EXPECT_EQ(r->ip6.addrs[NETIF_IP6_AUX].state, 0);
        // interfaces without administrative control refuse up/down
        EXPECT_EQ(if_set_state(r, NETIF_UP), -13);
    });
}

TEST(NetIf, ProfilesRefuseBadRowsAndKeepTheCurrentOne) {
    run([] {
        const pk_pool_row bad[] = {{4, 130}};
        EXPECT_EQ(zvapi_Net_Set_Custom_Buf_Profile(bad, 1), -1);
        EXPECT_EQ(zvapi_Net_Set_Custom_Buf_Profile(nullptr, 1), -1);
        const pk_pool_row four[4] = {{1, 128}, {1, 256}, {1, 512}, {1, 1024}};
        EXPECT_EQ(zvapi_Net_Set_Custom_Buf_Profile(four, 4), -1);
        EXPECT_EQ(pk_pool_count(), 3u);
        uint32_t profile = 0, rows = 0;
        const pk_pool_row *table = nullptr;
        zvapi_Net_Get_Buf_Profile(&table, &rows, &profile);
        // Choosing the profile already in use succeeds and leaves the three pools in place.
        EXPECT_EQ(zvapi_Net_Set_Buf_Profile(profile), 0);
        EXPECT_EQ(pk_pool_count(), 3u);
        EXPECT_EQ(zvapi_Net_Set_Buf_Profile(5), -1);
        // a change while nothing is held swaps the pools
        ASSERT_EQ(zvapi_Net_Set_Buf_Profile(3), 0);
        EXPECT_EQ(pk_pool_count(), 2u);
        const pk_pool_row custom[] = {{8, 1024}};
        ASSERT_EQ(zvapi_Net_Set_Custom_Buf_Profile(custom, 1), 0);
        ASSERT_EQ(pk_pool_count(), 1u);
        pk_pool_info p;
        pk_pool_info_get(0, &p);
        // The name is made from the buffer size in four digits: 1024 gives Q1024, and 512 gives
        // Q0512 in the dump test.
        EXPECT_STREQ(p.name, "Q1024");
        zvapi_Net_Get_Buf_Profile(&table, &rows, &profile);
        // A custom table is reported as profile 4, whatever numbered profile was set before it.
        EXPECT_EQ(profile, 4u);
        EXPECT_EQ(rows, 1u);
    });
}

TEST(NetIf, LinkTypesAndDumps) {
    run([] {
        // IPv4 and ARP are registered at start; again takes no entry, new
        // ones do up to four
        EXPECT_EQ(if_register_link_type(0x0800), 0);
        EXPECT_EQ(if_register_link_type(0x0806), 0);
        EXPECT_EQ(if_register_link_type(0x86DD), 0);
        EXPECT_EQ(if_register_link_type(0x1111), 0);
        // The table is full by now with 0x0800, 0x0806, 0x86DD and 0x1111, so a fifth type is
        // refused.
        EXPECT_EQ(if_register_link_type(0x2222), -22);
        char text[NET_DUMP_LEN];
        EXPECT_EQ(net_dump_pools_total(text), 3);
        EXPECT_NE(strstr(text, "Total packets:78 "), nullptr) << text;
        // The dumps share one text buffer, so each has to be checked before the next call writes
        // over it.
        ASSERT_EQ(net_dump_pool(1, text), 0);
        EXPECT_NE(strstr(text, "1: Q0512: size:512,"), nullptr) << text;
        // Pools are numbered from 0, so with three of them index 3 is the first one refused.
        EXPECT_EQ(net_dump_pool(3, text), -1);
        ASSERT_EQ(net_dump_rcvdq(text), 0);
        // Only the 12 characters of the prefix are compared; the values after it are left open.
        EXPECT_EQ(strncmp(text, "rcvdq: head:", 12), 0);
        ASSERT_EQ(net_dump_mbufq(text), 0);
        EXPECT_NE(strstr(text, "len:117"), nullptr) << text;   // 24 + 45 + 48 free mbufs
        ASSERT_EQ(net_dump_socket_queues(text), 0);
        EXPECT_STREQ(text, "socket queues: receive buffs: 0 send buffs: 0\n");
    });
}

}  // namespace
