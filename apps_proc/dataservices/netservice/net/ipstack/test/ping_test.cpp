// Ping and the network information calls: against a scripted peer on the
// test link in virtual time, and against the modem's packet network (which
// answers echoes to 10.0.2.2) in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "ip4_test_util.h"
#include "ip6.h"
#include "ip6_peer_testing.h"
#include "net_info.h"
#include "ping.h"
#include "packet_net.h"
#include "packet_net_exchange.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;
using ipstack_test::wait_ms;

// These stay in the order parse_ipv4 reports, so h.dst compares with kPeer directly; the zvapi
// calls take them through n32().
const uint32_t kMe = ip4(10, 1, 2, 7), kPeer = ip4(10, 1, 2, 9), kPeer2 = ip4(10, 1, 2, 10);

void one_link() { configure("rmnet_data0", kMe, 0xFFFFFF00, ip4(10, 1, 2, 1)); }

// A ping with options on a task of its own, as an application waits.
struct Ping {
    zvapi_ping_opts_mask opts{};
    zvapi_ping_result_ttl out{};
    // Written by the pinger task and polled by the test, so it is volatile and read afresh at each
    // look.
    volatile bool done = false;
    // 99 is neither 0 nor -1, the two results the tests expect, so a call that never came back
    // cannot pass for one that did.
    int rc = 99;
};
// The task entry ignores its argument and finds its Ping here, one slot per instance of
// ping_entry. A slot must not be given away while its ping still runs, and the Ping must live
// until done is set, because the task writes into it.
Ping *g_pings[2];

template <int N>
void ping_entry(void *) {
    Ping *p = g_pings[N];
    p->rc = zvapi_Net_Ping_With_Options(&p->opts, &p->out);
    // Set last: a test that sees done may read rc and out.
    p->done = true;
}

// Fills the options, publishes the Ping in slot N and starts the task that makes the blocking
// call. The ASSERT inside leaves this helper alone, not the test that called it.
template <int N>
void start(Ping &p, uint32_t dst, uint32_t timeout_ms = 1000) {
    // The mask says which fields count. Size and source have no bit here, so the stack chooses
    // them.
    p.opts.mask = ZVAPI_PING_DST | ZVAPI_PING_TIMEOUT;
    p.opts.dst = n32(dst);
    p.opts.timeout_ms = timeout_ms;
    // Must come before the task is created, since the task may run at once and reads the slot
    // first.
    g_pings[N] = &p;
    zvrt_thread t = nullptr;
    ASSERT_EQ(osport_task_create(ping_entry<N>, 8192, "pinger", 9, &t), 0);
    wait_ms(1);
}

// The echo requests the stack sent: their IPv4 datagrams.
std::vector<Bytes> echoes_sent(Link &link) {
    std::vector<Bytes> out;
    for (const ipstack_test::Sent &s : link.sent) {
        Ip4 h;
        Bytes payload;
        // ICMP type 8 is an echo request. Whole datagrams are kept rather than payloads, because
        // echo_reply and icmp_error parse the request again from its IPv4 header.
        if (parse_ipv4(s.bytes, &h, &payload) && h.protocol == kIcmp && !payload.empty() && payload[0] == 8)
            out.push_back(s.bytes);
    }
    // Drops everything captured, other traffic too, so the next call reports just what was sent in
    // between.
    link.sent.clear();
    return out;
}

// The peer's echo reply to a request, with its TTL.
Bytes echo_reply(const Bytes &request, uint8_t ttl) {
    Ip4 h;
    Bytes icmp;
    EXPECT_TRUE(parse_ipv4(request, &h, &icmp));
    // Source and destination change places: the reply comes from the address that was pinged.
    Ip4 r = header(kIcmp, h.dst, h.src);
    r.ttl = ttl;
    // Bytes 4 to 7 hold the identifier and sequence number. They go back unchanged, with the data
    // after byte 8, as an echo reply must return them.
    const uint32_t rest = get32(&icmp[4]);
    return ipv4(r, icmp4(0, 0, rest, Bytes(icmp.begin() + 8, icmp.end())));
}

// An ICMP error about a request, quoting its header and 8 bytes.
Bytes icmp_error(const Bytes &request, uint8_t type, uint8_t code, uint32_t from) {
    Ip4 h;
    Bytes icmp;
    EXPECT_TRUE(parse_ipv4(request, &h, &icmp));
    // 28 is a 20-byte IPv4 header without options plus the first 8 ICMP bytes, which hold the
    // identifier and sequence the stack needs to tell whose request failed. The request must be at
    // least that long.
    const Bytes quote(request.begin(), request.begin() + 28);
    // The error goes to the request's source but comes from the given address, as from a router on
    // the way, not from the pinged host.
    return ipv4(header(kIcmp, from, h.src), icmp4(type, code, 0, quote));
}

// Goes through the refusals of the plain, with-result and with-options calls. Two kinds are kept
// apart: an address that can never be used gives NET_ERR_INVALID_ADDR, while a well-formed source
// we don't hold fails later, at the bind, with -1 and a filled result.
TEST(Ping, InvalidDestinationsAndForeignSourcesSendNothing) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        for (const uint32_t dst : {0u, 0xFFFFFFFFu, ip4(224, 0, 0, 1), ip4(239, 1, 1, 1)})
            EXPECT_EQ(zvapi_Net_Ping(n32(dst), 64), NET_ERR_INVALID_ADDR) << std::hex << dst;
        zvapi_ping_opts o{n32(kPeer), n32(ip4(10, 1, 2, 99)), 64, 1000};
        zvapi_ping_result r{};
        EXPECT_EQ(zvapi_Net_Ping_With_Result(&o, &r), -1);
        EXPECT_EQ(r.type, -2);
        EXPECT_EQ(r.code, -2);
        EXPECT_STREQ(r.text, "Bind Failure");
        // A multicast source is turned down as an address, with another return value than the
        // failed bind above.
        o.src = n32(ip4(224, 0, 0, 5));
        EXPECT_EQ(zvapi_Net_Ping_With_Result(&o, &r), NET_ERR_INVALID_ADDR);
        EXPECT_EQ(zvapi_Net_Ping_With_Result(nullptr, &r), -1);
        zvapi_ping_opts_mask m{};
        zvapi_ping_result_ttl rt{};
        m.dst = n32(kPeer);
        EXPECT_EQ(zvapi_Net_Ping_With_Options(&m, &rt), NET_ERR_INVALID_ADDR) << "no destination bit";
        m.mask = ZVAPI_PING_DST;
        // The source is our own valid address; what makes the call fail is that the field is set
        // while its mask bit is not.
        m.src = n32(kMe);
        EXPECT_EQ(zvapi_Net_Ping_With_Options(&m, &rt), NET_ERR_INVALID_ADDR) << "a source without its bit";
        zvapi_ping6_opts_mask m6{};
        m6.mask = ZVAPI_PING_DST;
        // First byte 0x20 and last byte 1 make the destination 2000::1, good enough that the
        // missing source bit is what gets refused.
        m6.dst[0] = 0x20;
        m6.dst[15] = 1;
        EXPECT_EQ(zvapi_Net_Ping6_With_Options(&m6, &rt), -1) << "no source bit";
        // With both bits set the call gets as far as the interface name. It still returns -1, but
        // now the reason stands in the result's type and text.
        m6.mask |= ZVAPI_PING_SRC;
        m6.ifname = "nosuch0";
        EXPECT_EQ(zvapi_Net_Ping6_With_Options(&m6, &rt), -1);
        EXPECT_EQ(rt.type, NET_ERR_SCOPE_NOT_FOUND);
        EXPECT_STREQ(rt.text, "Interface not found");
        // Lets queued work run first, so that a request still on its way would show up in the
        // check.
        settle();
        EXPECT_TRUE(echoes_sent(link).empty());
    });
}

// Runs one ping per outcome through slot 0 and compares return code, type and text. For an ICMP
// error the result carries the error's own type, so 3 and 11 come back as they were injected; a
// time-out gives -1.
TEST(Ping, AnswersRepliesErrorsAndTimeOuts) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        struct Case {
            const char *what;
            int kind;   // 0 reply, 1 error, 2 nothing
            uint8_t type, code;
            int rc;
            int32_t out_type;
            const char *text;
        };
        const Case cases[] = {
            {"nothing", 2, 0, 0, -1, -1, "Request timeout"},
            {"echo reply", 0, 0, 0, 0, 0, "Ping Reply"},
            {"port unreachable", 1, 3, 3, -1, 3, "Destination port unreachable"},
            {"TTL expired", 1, 11, 0, -1, 11, "TTL expired in transit"},
        };
        for (const Case &c : cases) {
            // A fresh Ping each time round, so no result is left over from the case before. Slot 0
            // is free again because the pass ends with done set.
            Ping p;
            start<0>(p, kPeer);
            settle();
            std::vector<Bytes> sent = echoes_sent(link);
            ASSERT_EQ(sent.size(), 1u) << c.what;
            if (c.kind == 0) {
                ASSERT_TRUE(link.inject(echo_reply(sent[0], 57), 0x0800));
            } else if (c.kind == 1) {
                ASSERT_TRUE(link.inject(icmp_error(sent[0], c.type, c.code, ip4(10, 1, 2, 1)), 0x0800));
            }
            settle();
            if (c.kind == 2) {
                // With the 1 ms spent in start this is about 951 ms, still short of the 1000 ms
                // time-out, so the ping must be waiting.
                wait_ms(950);
                EXPECT_FALSE(p.done) << c.what;
            }
            // A further 100 ms makes about 1051 and passes the time-out. An answered ping needs
            // just long enough for its task to wake and store the result.
            wait_ms(c.kind == 2 ? 100 : 20);
            ASSERT_TRUE(p.done) << c.what;
            EXPECT_EQ(p.rc, c.rc) << c.what;
            EXPECT_EQ(p.out.type, c.out_type) << c.what;
            EXPECT_STREQ(p.out.text, c.text) << c.what;
            if (c.kind == 0) {
                EXPECT_EQ(p.out.ttl, 57) << c.what;
            }
        }
        // a reply after the time-out belongs to nobody
        Ping late;
        // With a 500 ms time-out the wait of 600 ms below outlasts it, and the reply is then built
        // from a request already given up.
        start<0>(late, kPeer, 500);
        settle();
        std::vector<Bytes> sent = echoes_sent(link);
        ASSERT_EQ(sent.size(), 1u);
        wait_ms(600);
        ASSERT_TRUE(late.done);
        ASSERT_TRUE(link.inject(echo_reply(sent[0], 57), 0x0800));
        settle();
        EXPECT_STREQ(late.out.text, "Request timeout");
        // Two pings ran out of time: the "nothing" case and this one. The two that ended in an
        // ICMP error are not counted as lost.
        EXPECT_EQ(ping_lost_count(), 2u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// The second ping is started while the first still waits for its answer. Its request may appear
// only after the first is settled, and the two get different outcomes so that swapped results
// would show.
TEST(Ping, TwoPingsAtOnceEachGetTheirOwnResult) {
    run([] {
        one_link();
        Link link("rmnet_data0");
        Ping a, b;
        start<0>(a, kPeer);
        start<1>(b, kPeer2);
        settle();
        // the task sends one at a time
        std::vector<Bytes> sent = echoes_sent(link);
        ASSERT_EQ(sent.size(), 1u);
        Ip4 h;
        Bytes body;
        ASSERT_TRUE(parse_ipv4(sent[0], &h, &body));
        ASSERT_EQ(h.dst, kPeer);
        // This answer ends the first ping and lets the second request out, which is why the link
        // is read again below.
        ASSERT_TRUE(link.inject(echo_reply(sent[0], 50), 0x0800));
        settle();
        wait_ms(5);
        sent = echoes_sent(link);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(parse_ipv4(sent[0], &h, &body));
        ASSERT_EQ(h.dst, kPeer2);
        // Type 3 with code 1 is host unreachable. It comes from the gateway, so the match has to
        // rest on the quoted request and not on the sender.
        ASSERT_TRUE(link.inject(icmp_error(sent[0], 3, 1, ip4(10, 1, 2, 1)), 0x0800));
        settle();
        wait_ms(5);
        ASSERT_TRUE(a.done);
        ASSERT_TRUE(b.done);
        EXPECT_EQ(a.rc, 0);
        EXPECT_STREQ(a.out.text, "Ping Reply");
        EXPECT_EQ(a.out.ttl, 50);
        EXPECT_EQ(b.rc, -1);
        EXPECT_EQ(b.out.type, 3);
        EXPECT_EQ(b.out.code, 1);
        EXPECT_STREQ(b.out.text, "Destination host unreachable");
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// An IPv6 ping with options on a task of its own.
struct Ping6 {
    zvapi_ping6_opts_mask opts{};
    zvapi_ping_result_ttl out{};
    volatile bool done = false;
    int rc = 99;
};
// A single slot is enough because the IPv6 test finishes one ping before it starts the next.
Ping6 *g_ping6;

void ping6_entry(void *) {
    g_ping6->rc = zvapi_Net_Ping6_With_Options(&g_ping6->opts, &g_ping6->out);
    g_ping6->done = true;
}

void start6(Ping6 &p, const Ip6Addr &dst, const Ip6Addr &src, const char *ifname, uint32_t size = 64) {
    // The source bit is always set because the IPv6 call refuses to go without it; an all-zero
    // source then leaves the choice to the stack. No time-out is given, so the default applies.
    p.opts.mask = ZVAPI_PING_DST | ZVAPI_PING_SRC | ZVAPI_PING_SIZE | ZVAPI_PING6_HOP_LIMIT;
    memcpy(p.opts.dst, dst.data(), 16);
    memcpy(p.opts.src, src.data(), 16);
    p.opts.size = size;
    p.opts.hop_limit = 200;
    p.opts.ifname = ifname;
    g_ping6 = &p;
    zvrt_thread t = nullptr;
    ASSERT_EQ(osport_task_create(ping6_entry, 8192, "pinger6", 9, &t), 0);
    wait_ms(1);
}

// Echo requests to a global address and to a link-local one named with
// its interface: the request's layout and checksum, the reply's text and
// hop limit, a reply to another echo or from another address and none at
// all timing out, and a source nobody holds.
TEST(Ping6, EchoesGoOutAndTheirRepliesOrTimeOutsAnswer) {
    run([] {
        const Ip6Addr me = ip6("2001:db8::1"), gw = ip6("fe80::ffff"), peer = ip6("2001:db8::99");
        ASSERT_EQ(ip6_test::config_ip6("rmnet_data1", me, gw), 0);
        const Ip6Addr my_ll = ip6("fe80::1");   // the link-local form of our address
        Link link("rmnet_data1");
        const Ip6Addr none{};
        struct Case {
            const char *what;
            Ip6Addr dst, src;
            const char *ifname;
            bool replied;
            // XORed into the 32-bit word of identifier and sequence. The identifier is the upper
            // half, so 0x10000 flips its lowest bit and leaves sequence 1 as it was.
            uint32_t id_change;   // of the reply's identifier (a stranger's echo)
            Ip6Addr from;         // the replier when not the destination
        };
        const Case cases[] = {
            {"reply from a global address", peer, none, nullptr, true, 0, none},
            {"reply from a link-local one", gw, none, "rmnet_data1", true, 0, none},
            {"our own source given", peer, me, nullptr, true, 0, none},
            {"a reply to another echo", peer, none, nullptr, false, 0x10000, none},
            {"the reply from another address", peer, none, nullptr, false, 0, ip6("2001:db8::66")},
            {"nothing", peer, none, nullptr, false, 0, none},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Ping6 p;
            start6(p, c.dst, c.src, c.ifname, 100);
            settle();
            ASSERT_EQ(link.sent.size(), 1u);
            // 40 bytes of IPv6 header, 8 of ICMPv6 and 100 of data: 148 in all.
            EXPECT_EQ(link.sent[0].bytes.size(), 40u + 8u + 100u) << "the datagram, nothing behind it";
            std::vector<ip6_test::Icmp> sent = ip6_test::icmps(ip6_test::datagrams(link.sent, false));
            link.sent.clear();
            ASSERT_EQ(sent.size(), 1u);
            const ip6_test::Icmp &req = sent[0];
            EXPECT_EQ(req.type, 128);
            EXPECT_TRUE(req.checksum_ok);
            EXPECT_EQ(req.h.dst, c.dst);
            // The one case that names an interface is the one with a link-local destination, so
            // ifname tells which of our addresses to expect.
            EXPECT_EQ(req.h.src, c.ifname != nullptr ? my_ll : me) << "the source of the destination's scope";
            EXPECT_EQ(req.h.hop_limit, 200);
            EXPECT_EQ(req.rest & 0xFFFF, 1u) << "sequence 1";
            ASSERT_EQ(req.body.size(), 100u);
            for (size_t i = 0; i < req.body.size(); ++i) ASSERT_EQ(req.body[i], uint8_t(i));
            const Ip6Addr from = c.from != none ? c.from : c.dst;
            // The plain "nothing" case fails all three conditions and gets no packet. The two
            // stranger cases do get one, and the ping must go on waiting in spite of it.
            if (c.replied || c.id_change != 0 || from != c.dst) {
                const uint32_t rest = req.rest ^ c.id_change;
                // The checksum is built with the replier's actual address, so the reply from
                // 2001:db8::66 is sound and can be turned down only for where it comes from.
                ASSERT_TRUE(link.inject(ip6_test::datagram(from, req.h.src, net_peer::kIcmp6,
                                                           net_peer::icmp6(from, req.h.src, 129, 0, rest, req.body), 61),
                                        0x86DD));
            }
            settle();
            if (!c.replied) {
                // Just under a second after the start the ping must still be waiting; the 100 ms
                // that follow carry it past the default time-out.
                wait_ms(950);
                EXPECT_FALSE(p.done);
            }
            wait_ms(c.replied ? 20 : 100);
            ASSERT_TRUE(p.done);
            EXPECT_EQ(p.rc, c.replied ? 0 : -1);
            EXPECT_EQ(p.out.type, c.replied ? 129 : -1);
            EXPECT_STREQ(p.out.text, c.replied ? "Ping Reply" : "Request timeout");
            if (c.replied) {
                EXPECT_EQ(p.out.ttl, 61) << "the reply's hop limit";
            }
        }
        // a source no interface holds
        Ping6 foreign;
        start6(foreign, peer, ip6("2001:db8::77"), nullptr);
        settle();
        wait_ms(5);
        ASSERT_TRUE(foreign.done);
        EXPECT_EQ(foreign.rc, -1);
        EXPECT_EQ(foreign.out.type, -2);
        EXPECT_STREQ(foreign.out.text, "Bind Failure");
        EXPECT_TRUE(ip6_test::icmps(ip6_test::datagrams(link.sent, false)).empty());
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(NetInfo, Ipv4ConfigAndIpv6Prefixes) {
    run([] {
        one_link();
        uint32_t addr = n32(ip4(10, 1, 2, 8)), mask = n32(0xFFFF0000), gw = n32(ip4(10, 1, 2, 254));
        // rmnet_data1 has no address: nothing is set there, and it says 0
        EXPECT_EQ(zvapi_Net_IPv4_Config("rmnet_data1", ZVAPI_IPV4_SET, &addr, &mask, &gw), 0);
        EXPECT_EQ(if_find("rmnet_data1")->n_ipaddr, 0u);
        // The same values that had no effect on the unconfigured interface take hold here and are
        // read back below in the same byte order.
        EXPECT_EQ(zvapi_Net_IPv4_Config("rmnet_data0", ZVAPI_IPV4_SET, &addr, &mask, &gw), 0);
        uint32_t a = 0, m = 0, g = 0;
        EXPECT_EQ(zvapi_Net_IPv4_Config("rmnet_data0", ZVAPI_IPV4_GET, &a, &m, &g), 0);
        EXPECT_EQ(a, addr);
        EXPECT_EQ(m, mask);
        EXPECT_EQ(g, gw);
        EXPECT_EQ(zvapi_Net_IPv4_Config("nosuch0", ZVAPI_IPV4_GET, &a, &m, &g), -1);
        // Command 2 is neither get nor set and is refused even though the interface exists.
        EXPECT_EQ(zvapi_Net_IPv4_Config("rmnet_data0", 2, &a, &m, &g), -1);
        uint32_t zero = 0;
        EXPECT_EQ(zvapi_Net_IPv4_Config("rmnet_data0", ZVAPI_IPV4_SET, &zero, &mask, nullptr), NET_ERR_INVALID_ADDR);
        // An interface cannot be its own gateway: the address passed twice is refused.
        EXPECT_EQ(zvapi_Net_IPv4_Config("rmnet_data0", ZVAPI_IPV4_SET, &addr, &mask, &addr), NET_ERR_INVALID_ADDR);

        const Ip6Addr p = ip6("2001:db8:1::");
        // 100 is the preferred lifetime and 223696 the valid one. From that value on the valid
        // lifetime counts as endless, while 223695 below still gives an end time; the preferred
        // one stays finite.
        EXPECT_EQ(zvapi_Net_IPv6_Add_Prefix("ecm5", p.data(), 64, 100, 223696), 0);
        // The entry belongs to the stack's table, so the lock is held from the lookup until its
        // fields have been read.
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        const prefix_entry *e = prefix_find(p.data(), 64, if_find("ecm5"));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->valid_until, IP6_FOREVER);
        EXPECT_NE(e->preferred_until, IP6_FOREVER);
        EXPECT_EQ(e->mtu, 1280u);
        net_resource_unlock(NET_LOCK_STACK);
        const Ip6Addr q = ip6("2001:db8:2::");
        EXPECT_EQ(zvapi_Net_IPv6_Add_Prefix("ecm5", q.data(), 64, 100, 223695), 0);
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        e = prefix_find(q.data(), 64, if_find("ecm5"));
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->valid_until, IP6_FOREVER);
        net_resource_unlock(NET_LOCK_STACK);
        EXPECT_EQ(zvapi_Net_IPv6_Add_Prefix("ecm5", q.data(), 0, 100, 200), -1);
        EXPECT_EQ(zvapi_Net_IPv6_Add_Prefix("ecm5", q.data(), 129, 100, 200), -1);
        // Lengths 0 and 129 fall outside 1 to 128; here the preferred lifetime of 300 would
        // outlast the valid one of 200.
        EXPECT_EQ(zvapi_Net_IPv6_Add_Prefix("ecm5", q.data(), 64, 300, 200), -1);
        EXPECT_EQ(zvapi_Net_IPv6_Add_Prefix("nosuch0", q.data(), 64, 100, 200), -1);
        uint32_t scope = 0;
        EXPECT_EQ(zvapi_Net_IPv6_Get_Scope_ID("ecm5", &scope), 0);
        EXPECT_EQ(scope, 6u);
        EXPECT_EQ(zvapi_Net_IPv6_Get_Scope_ID("nosuch0", &scope), -2);
        // The interface need not be configured to exist: this test gives rmnet_data3 no address.
        EXPECT_EQ(zvapi_Net_Interface_Exist("rmnet_data3"), 1);
        EXPECT_EQ(zvapi_Net_Interface_Exist("rmnet_data9"), 0);
    });
}

TEST(PingPacketNet, TheGatewayAnswersAPing) {
    packet_net::PacketNet net;
    packet_net_exchange::Inbox inbox;
    packet_net_exchange::collect(net, inbox);
    ASSERT_TRUE(net.up(0));
    run([&] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        Link link("rmnet_data0");
        Ping p;
        start<0>(p, ip4(10, 0, 2, 2));
        // the ping waits on the stack's clock: it goes on while the packets move
        ASSERT_TRUE(packet_net_exchange::exchange(
            net, link, inbox, [&] { return bool(p.done); }, std::chrono::milliseconds(10000), 1));
        EXPECT_EQ(p.rc, 0);
        EXPECT_STREQ(p.out.text, "Ping Reply");
        // The answer comes from the packet network and not from a script, so no exact TTL can be
        // expected.
        EXPECT_GT(p.out.ttl, 0);
        EXPECT_EQ(buffers_out(), 0u);
    });
    // inbox is declared after net and so destroyed before it; the output is unhooked first so that
    // no packet is delivered into an inbox that is gone.
    net.set_output(nullptr);
}

}  // namespace
