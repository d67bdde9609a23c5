// The tethered host's DHCP server and DNS proxy on "ecm5": Linux in a
// private network namespace (udhcpc, dig) as the host, needing root; and
// scripted messages for the refusals, in virtual time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "dhcps.h"
#include "dnsc.h"
#include "ip4_test_util.h"
#include "ip6_peer_testing.h"
#include "net_text.h"
#include "sim_tap_link.h"
#include "tap_pump.h"
#include "zvapi_dnsc.h"
#include "zv_temp_dir.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;
using ipstack_test::wait_ms;

const uint32_t kServer = ip4(192, 168, 225, 1);

void serve_subnet() {
    ASSERT_EQ(dhcp_server_set(n32(kServer), n32(0xFFFFFF00), 3600), 0);
    uint32_t start = 0, end = 0;
    ASSERT_EQ(dhcp_server_pool(&start, &end), 1);
    EXPECT_EQ(start, ip4(192, 168, 225, 2));
    EXPECT_EQ(end, ip4(192, 168, 225, 254));
}

using tap_pump::pump;

// A command in the namespace while the frames move.
int in_namespace(Link &link, sim_tap::TapLink &tap, const std::string &cmd, std::string *out) {
    std::atomic<int> status{-2};
    std::thread t([&] { status = tap.run(cmd, out); });
    pump(link, tap, [&] { return status != -2; }, 30000);
    t.join();
    return status;
}

TEST(TetherLinux, TheHostGetsALeaseAndItsNameIsAnswered) {
    if (!sim_tap::TapLink::privileged())
        GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
    sim_tap::TapLink tap;
    ASSERT_TRUE(tap.ok()) << tap.why();
    const ZvTempDir dir("tether_test");
    ASSERT_FALSE(dir.path().empty());
    const std::string script = dir.path() + "/udhcpc.sh";
    std::ofstream(script) << "#!/bin/sh\ncase \"$1\" in bound|renew)\n"
                             "  ip addr add \"$ip/${mask:-24}\" dev \"$interface\"\n"
                             "  echo \"leased $ip router $router dns $dns\";;\nesac\n";
    chmod(script.c_str(), 0755);
    run([&] {
        Link link("ecm5");
        serve_subnet();
        dns_proxy_enable_a(1);
        std::string out;
        ASSERT_EQ(in_namespace(link, tap,
                               "udhcpc -f -q -n -t 5 -T 1 -x hostname:tethered -i " + tap.dev() + " -s " + script,
                               &out),
                  0)
            << out;
        const size_t at = out.find("leased ");
        ASSERT_NE(at, std::string::npos) << out;
        std::string lease = out.substr(at + 7);
        lease = lease.substr(0, lease.find(' '));
        uint32_t a = 0;
        ASSERT_EQ(ipstack::inet_pton(2, lease.c_str(), &a), 0) << lease;
        const uint32_t host = __builtin_bswap32(a);
        EXPECT_GE(host, ip4(192, 168, 225, 2));
        EXPECT_LE(host, ip4(192, 168, 225, 254));
        EXPECT_NE(out.find("router 192.168.225.1 dns 192.168.225.1"), std::string::npos) << out;
        uint32_t in_table = 0;
        EXPECT_EQ(dns_proxy_host_lookup("tethered", &in_table, DNSC_TYPE_A), 0);
        EXPECT_EQ(in_table, a);
        // the host's name, with and without the domain's dot
        for (const char *name : {"tethered", "tethered."}) {
            out.clear();
            // one question and nothing else: without the EDNS record dig adds
            ASSERT_EQ(in_namespace(link, tap,
                                   std::string("dig @192.168.225.1 +noedns +time=2 +tries=2 +noall +answer ") + name,
                                   &out),
                      0)
                << out;
            EXPECT_NE(out.find("271"), std::string::npos) << out;
            EXPECT_NE(out.find(lease), std::string::npos) << out;
        }
        // the host's own frames (solicitations, reports) injected in the last
        // turns may still be on their way through "netmain"
        settle();
        for (int i = 0; i < 1000 && buffers_out() != 0; ++i) wait_ms(1);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// ---- scripted host ---------------------------------------------------------------------
const Mac kHostMac = {0x02, 0, 0, 0, 0, 0x20};

Bytes dhcp_message(uint8_t type, const std::vector<Bytes> &options, uint32_t ciaddr = 0) {
    Bytes m(240);
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    put32(&m[4], 0x12345678);
    put32(&m[12], ciaddr);
    memcpy(&m[28], kHostMac.data(), 6);
    m[236] = 99, m[237] = 130, m[238] = 83, m[239] = 99;
    m.insert(m.end(), {53, 1, type});
    for (const Bytes &o : options) m.insert(m.end(), o.begin(), o.end());
    m.push_back(255);
    while (m.size() < 300) m.push_back(0);
    return m;
}

Bytes frame_to_server(const Bytes &msg) {
    return ether(kAll, kHostMac, 0x0800, udp4_datagram(0, 0xFFFFFFFF, Udp{68, 67}, msg));
}

// The UDP data of an Ethernet frame the stack sent from sport to dport.
bool udp_of(const Bytes &frame, uint16_t sport, uint16_t dport, Bytes *msg) {
    Mac d, src;
    uint16_t type;
    Bytes ip, seg;
    Ip4 h;
    Udp u;
    return parse_ether(frame, &d, &src, &type, &ip) && type == 0x0800 && parse_ipv4(ip, &h, &seg) &&
           h.protocol == kUdp && parse_udp4(h.src, h.dst, seg, &u, msg) && u.sport == sport && u.dport == dport;
}

// The DHCP replies the stack sent: message type and yiaddr.
std::vector<std::pair<uint8_t, uint32_t>> dhcp_replies(Link &link) {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (const ipstack_test::Sent &s : link.sent) {
        Bytes msg;
        if (udp_of(s.bytes, 67, 68, &msg) && msg.size() >= 243) out.emplace_back(msg[242], get32(&msg[16]));
    }
    link.sent.clear();
    return out;
}

TEST(Tether, RequestsWithoutParametersGetNakAndFilteredNamesAreNotAdded) {
    run([] {
        Link link("ecm5");
        serve_subnet();
        ASSERT_TRUE(link.inject(frame_to_server(dhcp_message(1, {}))));
        settle();
        auto replies = dhcp_replies(link);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].first, 2);
        const uint32_t offered = replies[0].second;
        EXPECT_EQ(offered, ip4(192, 168, 225, 2));
        Bytes req_addr = {50, 4, 0, 0, 0, 0};
        put32(&req_addr[2], offered);
        const Bytes params = {55, 3, 1, 3, 6};
        const Bytes wpad = {12, 8, 'w', 'p', 'a', 'd', '-', 'p', 'c', '1'};
        // the right address without option 55: NAK
        ASSERT_TRUE(link.inject(frame_to_server(dhcp_message(3, {req_addr}))));
        settle();
        replies = dhcp_replies(link);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].first, 6);
        EXPECT_EQ(replies[0].second, 0u);
        // another address: NAK
        Bytes other = req_addr;
        put32(&other[2], ip4(192, 168, 225, 77));
        ASSERT_TRUE(link.inject(frame_to_server(dhcp_message(3, {other, params}))));
        settle();
        replies = dhcp_replies(link);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].first, 6);
        // with it: ACK; a "wpad" name stays out of the table
        ASSERT_TRUE(link.inject(frame_to_server(dhcp_message(3, {req_addr, params, wpad}))));
        settle();
        replies = dhcp_replies(link);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].first, 5);
        EXPECT_EQ(replies[0].second, offered);
        uint32_t a = 0;
        EXPECT_EQ(dns_proxy_host_lookup("wpad-pc1", &a, DNSC_TYPE_A), -1);
        // short, not a request, no cookie: nothing
        Bytes bad = dhcp_message(1, {});
        bad[236] = 0;
        Bytes shortened = dhcp_message(1, {});
        shortened.resize(240);
        for (const Bytes &m : {bad, shortened})
            ASSERT_TRUE(link.inject(frame_to_server(m)));
        settle();
        EXPECT_TRUE(dhcp_replies(link).empty());
        EXPECT_EQ(buffers_out(), 0u);
        // a message that ends inside option 53 is dropped without reading past its end
        for (size_t cut : {241u, 242u}) {
            Bytes m = dhcp_message(1, {});
            m.resize(cut);
            std::vector<uint8_t> exact(m.begin(), m.end());   // the parser sees only these bytes
            dhcp_msg_info info;
            EXPECT_EQ(dhcp_parse(exact.data(), uint32_t(exact.size()), &info), -1) << cut;
        }
    });
}

Bytes query(uint16_t id, const char *name, uint16_t type, uint16_t questions = 1) {
    Bytes m(12);
    put16(&m[0], id);
    put16(&m[2], 0x0100);
    put16(&m[4], questions);
    for (int q = 0; q < questions; ++q) {
        for (const char *s = name; *s != 0;) {
            const char *dot = strchr(s, '.');
            const size_t n = dot != nullptr ? size_t(dot - s) : strlen(s);
            m.push_back(uint8_t(n));
            m.insert(m.end(), s, s + n);
            s += n;
            if (*s == '.') ++s;
        }
        m.push_back(0);
        m.insert(m.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
    }
    return m;
}

// The host at host asks for the server's link address (ARP).
void ask_server_address(Link &link, uint32_t host) {
    Arp who{};
    who.sha = kHostMac;
    who.spa = host;
    who.tpa = kServer;
    ASSERT_TRUE(link.inject(ether(kAll, kHostMac, kEtherArp, arp(who))));
}

// A data call on "rmnet_data0" and the DNS client with the packet
// network's server on it.
void client_on_first_call() {
    configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
    ASSERT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_START), 0);
    ASSERT_EQ(zvapi_Net_DNSc_Add_Server("10.0.2.3", ZVAPI_DNSC_ANY_SLOT), 0);
}

// The DNS client's one query on the data call, answered by the test as the
// server with one record of the question's type (1 or 28) holding rdata.
void answer_client_query(Link &data, uint16_t type, const Bytes &rdata) {
    ASSERT_EQ(data.sent.size(), 1u);
    Ip4 h;
    Bytes seg, msg;
    Udp u;
    ASSERT_TRUE(parse_ipv4(data.sent[0].bytes, &h, &seg));
    ASSERT_TRUE(parse_udp4(h.src, h.dst, seg, &u, &msg));
    data.sent.clear();
    ASSERT_EQ(u.dport, 53);
    ASSERT_EQ(get16(&msg[msg.size() - 4]), type);
    put16(&msg[2], 0x8180);
    put16(&msg[6], 1);
    msg.insert(msg.end(), {0xC0, 0x0C, 0, uint8_t(type), 0, 1, 0, 0, 1, 0, 0, uint8_t(rdata.size())});
    msg.insert(msg.end(), rdata.begin(), rdata.end());
    ASSERT_TRUE(data.inject(udp4_datagram(h.dst, h.src, Udp{53, u.sport}, msg), 0x0800));
    settle();
    wait_ms(5);
}

TEST(Tether, TheProxyAnswersOnlySingleEnabledQuestions) {
    run([] {
        Link link("ecm5");
        serve_subnet();
        const uint32_t host = ip4(192, 168, 225, 9);
        // the host asks for the server's link address: its own is learnt
        ask_server_address(link, host);
        settle();
        dns_proxy_host_add("box", 3, host);
        auto ask = [&](const Bytes &q) {
            link.sent.clear();
            EXPECT_TRUE(link.inject(ether(kMe, kHostMac, 0x0800, udp4_datagram(host, kServer, Udp{5353, 53}, q))));
            settle();
            wait_ms(5);
            std::vector<Bytes> answers;
            for (const ipstack_test::Sent &s : link.sent) {
                Bytes msg;
                if (udp_of(s.bytes, 53, 5353, &msg)) answers.push_back(msg);
            }
            return answers;
        };
        EXPECT_TRUE(ask(query(1, "box", 1)).empty()) << "A answers are off at start";
        dns_proxy_enable_a(1);
        std::vector<Bytes> got = ask(query(2, "box", 1));
        ASSERT_EQ(got.size(), 1u);
        const Bytes &r = got[0];
        EXPECT_EQ(get16(&r[0]), 2);
        EXPECT_EQ(get16(&r[2]), 0x8100);
        EXPECT_EQ(get16(&r[6]), 1);
        EXPECT_EQ(get32(&r[r.size() - 10]), 271u);
        EXPECT_EQ(get32(&r[r.size() - 4]), host);
        EXPECT_TRUE(ask(query(3, "box", 1, 2)).empty()) << "two questions";
        Bytes cut = query(4, "box", 1);
        cut.resize(cut.size() - 3);
        EXPECT_TRUE(ask(cut).empty()) << "a question past the datagram";
        Bytes response = query(5, "box", 1);
        response[2] |= 0x80;
        EXPECT_TRUE(ask(response).empty()) << "a response";
        EXPECT_TRUE(ask(query(6, "box", 16)).empty()) << "TXT";
        EXPECT_TRUE(ask(query(7, "box", 28)).empty()) << "AAAA answers off";

        // another name goes through the DNS client of the first data call
        client_on_first_call();
        Link data("rmnet_data0");
        EXPECT_TRUE(ask(query(8, "peer.test", 1)).empty()) << "not before the client's answer";
        link.sent.clear();
        answer_client_query(data, 1, {10, 0, 2, 2});
        bool answered = false;
        for (const ipstack_test::Sent &sent : link.sent) {
            Bytes umsg;
            if (udp_of(sent.bytes, 53, 5353, &umsg) && get16(&umsg[0]) == 8)
                answered = get32(&umsg[umsg.size() - 4]) == ip4(10, 0, 2, 2);
        }
        EXPECT_TRUE(answered);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// The UDP messages from port 53 to the asker's port 5353 that went to
// host over IPv6, with their checksums held.
std::vector<Bytes> udp6_answers(Link &link, const Ip6Addr &host) {
    std::vector<Bytes> out;
    for (const Bytes &d : ip6_test::datagrams(link.sent, true)) {
        Ip6 h;
        Bytes seg;
        EXPECT_TRUE(parse_ipv6(d, &h, &seg)) << "a whole datagram";
        if (h.next != kUdp || h.dst != host || seg.size() < 8) continue;
        EXPECT_EQ(get16(&seg[4]), seg.size()) << "the UDP length";
        if (get16(&seg[0]) != 53 || get16(&seg[2]) != 5353) continue;
        EXPECT_EQ(fold(ones_sum(seg.data(), seg.size(), pseudo6(h.src, h.dst, kUdp, uint32_t(seg.size())))), 0xFFFF)
            << "the checksum holds";
        out.emplace_back(seg.begin() + 8, seg.end());
    }
    link.sent.clear();
    return out;
}

// The proxy's answers to host4:5353 over IPv4 with that id.
std::vector<Bytes> udp4_answers(Link &link, uint16_t id) {
    std::vector<Bytes> out;
    for (const ipstack_test::Sent &sent : link.sent) {
        Bytes msg;
        if (udp_of(sent.bytes, 53, 5353, &msg) && get16(&msg[0]) == id) out.push_back(msg);
    }
    link.sent.clear();
    return out;
}

// Questions asked over IPv6 by a link-local host get their answers back
// over IPv6: A from the table of hosts, AAAA through the DNS client of the
// first data call (an AAAA question over IPv4 too: the answer has the
// question's type, whichever family carried it).
TEST(Tether, TheProxyAnswersAaaaAndAskersOnIpv6) {
    run([] {
        Link link("ecm5");
        serve_subnet();
        dns_proxy_enable_a(1);
        dns_proxy_enable_aaaa(1);
        wait_ms(4000);   // our link-local address through its duplicate check
        const Ip6Addr me = ip6("fe80::200:ff:fe00:5"), host = ip6("fe80::20");
        const uint32_t host4 = ip4(192, 168, 225, 9);
        dns_proxy_host_add("box", 3, host4);
        // the host resolves our addresses first: its own link address is learnt
        ask_server_address(link, host4);
        ASSERT_TRUE(link.inject(ether(ip6_test::kEcmMac, kHostMac, kEtherIp6,
                                      ip6_test::nd(host, me, 135, 0, ip6_test::target(me), 1, kHostMac))));
        settle();
        link.sent.clear();
        auto ask6 = [&](const Bytes &q) {
            ASSERT_TRUE(link.inject(ether(ip6_test::kEcmMac, kHostMac, kEtherIp6,
                                          ip6_test::datagram(host, me, kUdp, udp6(host, me, Udp{5353, 53}, q)))));
            settle();
            wait_ms(5);
        };
        ask6(query(21, "box", 1));
        std::vector<Bytes> got = udp6_answers(link, host);
        ASSERT_EQ(got.size(), 1u) << "a table host's A, over IPv6";
        EXPECT_EQ(get16(&got[0][0]), 21);
        EXPECT_EQ(get16(&got[0][2]), 0x8100);
        EXPECT_EQ(get32(&got[0][got[0].size() - 4]), host4);
        // the module's own name: the first global IPv6 address of its interfaces
        const Ip6Addr global = ip6("2001:db8::1");
        ASSERT_EQ(ip6_test::config_ip6("rmnet_data1", global, ip6("fe80::ffff")), 0);
        ask6(query(24, dns_proxy_own_name, 28));
        got = udp6_answers(link, host);
        ASSERT_EQ(got.size(), 1u) << "our own name's AAAA";
        EXPECT_EQ(Bytes(got[0].end() - 16, got[0].end()), Bytes(global.begin(), global.end()));

        client_on_first_call();
        Link data("rmnet_data0");
        const Ip6Addr answer6 = ip6("2001:db8::5");
        ask6(query(22, "peer6.test", 28));
        EXPECT_TRUE(udp6_answers(link, host).empty()) << "not before the client's answer";
        answer_client_query(data, 28, Bytes(answer6.begin(), answer6.end()));
        got = udp6_answers(link, host);
        ASSERT_EQ(got.size(), 1u) << "AAAA through the client, over IPv6";
        EXPECT_EQ(get16(&got[0][0]), 22);
        EXPECT_EQ(get16(&got[0][got[0].size() - 16 - 10]), 28) << "type AAAA";
        EXPECT_EQ(Bytes(got[0].end() - 16, got[0].end()), Bytes(answer6.begin(), answer6.end()));
        // the same name over IPv4: the client's kept answer, at once
        ASSERT_TRUE(link.inject(ether(kMe, kHostMac, 0x0800, udp4_datagram(host4, kServer, Udp{5353, 53},
                                                                           query(23, "peer6.test", 28)))));
        settle();
        wait_ms(5);
        got = udp4_answers(link, 23);
        ASSERT_EQ(got.size(), 1u) << "an AAAA question over IPv4 gets the AAAA answer";
        EXPECT_EQ(Bytes(got[0].end() - 16, got[0].end()), Bytes(answer6.begin(), answer6.end()));
        EXPECT_TRUE(data.sent.empty()) << "the client's kept answer sent nothing";
        EXPECT_EQ(buffers_out(), 0u);
    });
}

// A name the DNS client could not give in time waits in the forward table:
// the answer the client gets later (for an application that asks the same
// name) goes to the asker within the next second, and a name nobody
// answers is given up after 30 s.
TEST(Tether, AForwardedNameGetsTheClientsLaterAnswerOrIsGivenUp) {
    run([] {
        Link link("ecm5");
        serve_subnet();
        dns_proxy_enable_aaaa(1);
        const uint32_t host4 = ip4(192, 168, 225, 9);
        ask_server_address(link, host4);
        client_on_first_call();
        Link data("rmnet_data0");
        auto ask4 = [&](uint16_t id, const char *name) {
            ASSERT_TRUE(link.inject(
                ether(kMe, kHostMac, 0x0800, udp4_datagram(host4, kServer, Udp{5353, 53}, query(id, name, 28)))));
            settle();
        };
        ask4(31, "late.test");
        ASSERT_EQ(data.sent.size(), 1u);
        data.sent.clear();
        wait_ms(2100);   // the client's time-out: the name waits
        EXPECT_TRUE(udp4_answers(link, 31).empty());
        static const char kName[] = "late.test";
        static dnsc_answer app_answer;
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create([](void *) { (void)in46_reshost(kName, DNSC_TYPE_AAAA, &app_answer, 0); }, 8192,
                                     "resolver", 9, &t),
                  0);
        wait_ms(1);
        settle();
        const Ip6Addr later = ip6("2001:db8::31");
        answer_client_query(data, 28, Bytes(later.begin(), later.end()));
        wait_ms(1100);
        std::vector<Bytes> got = udp4_answers(link, 31);
        ASSERT_EQ(got.size(), 1u) << "the waiting asker gets the later answer";
        EXPECT_EQ(Bytes(got[0].end() - 16, got[0].end()), Bytes(later.begin(), later.end()));

        ask4(32, "never.test");
        data.sent.clear();
        wait_ms(2100);
        EXPECT_EQ(dns_proxy_fwd_tick(), 1) << "the name waits";
        wait_ms(31000);
        EXPECT_EQ(dns_proxy_fwd_tick(), 0) << "given up";
        EXPECT_TRUE(udp4_answers(link, 32).empty());
        EXPECT_EQ(buffers_out(), 0u);
    });
}

}  // namespace
