// The stack against an independent IPv4 peer: one context of the modem's
// packet network (libslirp, fenced; the module at 10.0.2.15/24, the host's
// loopback as 10.0.2.2) joined to "rmnet_data0" through the test link. The
// network runs on its own thread in real time; the stack in virtual time
// stands still while the test waits for the network's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "ip4_test_util.h"
#include "packet_net.h"
#include "packet_net_echo.h"
#include "packet_net_exchange.h"
#include "socket.h"
#include "zv_test_ports.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;

using packet_net_exchange::collect;
using packet_net_exchange::exchange;
using packet_net_exchange::Inbox;

TEST(Ip4PacketNet, EchoesToTheGatewayAreAnsweredWholeAndThroughFragments) {
    packet_net::PacketNet net;
    Inbox inbox;
    // The inbox is attached before the context comes up, so output is gathered from the start.
    collect(net, inbox);
    ASSERT_TRUE(net.up(0));
    run([&] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        Link link("rmnet_data0");
        struct Case {
            uint32_t len;
            // Tells only whether the request has to be split; the count checked below is fixed at
            // 3.
            uint32_t fragments_out;
        };
        uint16_t seq = 0;
        for (const Case c : {Case{64, 1}, Case{3000, 3}}) {
            ++seq;
            // The counters run on through both cases, so each case is judged by the difference
            // from these values.
            const uint32_t frags_before = ip_mib_get()->ipFragCreates;
            const uint32_t replies_before = counts().ping_replies;
            icmp_echo_req req{};
            // len is the size of the whole IP datagram. Taking off 20 bytes of IP and 8 of ICMP
            // header leaves 36 bytes of data for 64, and 2972 for 3000.
            req.len = c.len - 28;
            req.id = 0x5150;
            req.seq = seq;
            req.dst = n32(ip4(10, 0, 2, 2));
            req.ttl = 64;
            ASSERT_GE(locked([&] { return icmp_echo_send(&req); }), 0);
            if (c.fragments_out > 1) {
                Ip4 first;
                Bytes ignored;
                // The sent frames are examined before exchange() is given the link, while the
                // first of them is still the first fragment of this request.
                ASSERT_FALSE(link.sent.empty());
                ASSERT_TRUE(parse_ipv4(link.sent[0].bytes, &first, &ignored));
                (void)expect_three_fragments(link.sent, first.id);
                EXPECT_EQ(ip_mib_get()->ipFragCreates - frags_before, 3u);
            }
            EXPECT_TRUE(exchange(net, link, inbox, [&] { return counts().ping_replies > replies_before; }))
                << c.len << " bytes";
            // The size counted is that of the ICMP message with its header, so only the IP header
            // comes off: 2980 for 3000.
            EXPECT_EQ(counts().ping_reply_bytes, c.len - 20);
            EXPECT_EQ(counts().ping_reply_id, 0x5150);
            EXPECT_EQ(counts().ping_reply_seq, seq);
        }
        // the large answer came back in pieces and was joined here
        EXPECT_GE(ip_mib_get()->ipReasmOKs, 1u);
        EXPECT_EQ(icmp_mib_get()->icmpInEchoReps, 2u);
        EXPECT_EQ(icmp_mib_get()->icmpInErrors, 0u);
        EXPECT_EQ(net.stats(0).fenced, 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
    // inbox is declared after net and so is destroyed first. Taking the output away here keeps the
    // network's own thread from delivering into an inbox that is gone.
    net.set_output(nullptr);
}

using packet_net_test::Echo;

TEST(Ip4PacketNet, AUdpSocketIsAnsweredByAnEchoServerOnTheHostsLoopback) {
    const uint16_t port = zv_test_port_base();
    Echo echo(port);
    // The echo server is a socat process on the host, so the test needs that program and a free
    // port.
    ASSERT_TRUE(echo.running()) << "socat on port " << port;
    packet_net::PacketNet net;
    Inbox inbox;
    collect(net, inbox);
    ASSERT_TRUE(net.up(0));
    run([&] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        Link link("rmnet_data0");
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        ASSERT_GT(fd, 0);
        so_sockaddr_in to{};
        to.family = SO_AF_INET;
        // The socket address holds the port in network order, so it is swapped here and swapped
        // back when the sender is checked.
        to.port = __builtin_bswap16(port);
        to.addr = n32(ip4(10, 0, 2, 2));
        // 64 and 1400 bytes fit into one datagram. 3000 with its 28 bytes of headers does not, so
        // that size goes through fragmentation and reassembly.
        for (const size_t size : {size_t(64), size_t(1400), size_t(3000)}) {
            Bytes out(size);
            // Adding the size gives each round its own pattern: the first bytes are 64, 120 and
            // 184. An echo from an earlier round cannot pass for the current one.
            for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i * 13 + size);
            ASSERT_EQ(zvapi_sendto(fd, out.data(), int32_t(size), 0, &to, sizeof to), int32_t(size)) << zvapi_errno(fd);
            // Larger than the largest echo, so got shows the true size and not a cut one.
            Bytes in(4000);
            uint8_t from[16];
            int32_t from_len = sizeof from, got = -1;
            EXPECT_TRUE(exchange(net, link, inbox, [&] {
                // The call must not block: exchange() evaluates this condition while it moves
                // frames, and a waiting receive would stop the answer from ever getting here.
                got = zvapi_recv_from(fd, in.data(), int32_t(in.size()), SO_MSG_DONTWAIT, from, &from_len);
                return got > 0;
            })) << size << " bytes";
            ASSERT_EQ(got, int32_t(size));
            EXPECT_EQ(Bytes(in.begin(), in.begin() + got), out);
            EXPECT_EQ(from_len, 16);
            so_sockaddr_in sender;
            // The sender arrives in a plain byte array, which need not be aligned for the struct,
            // so it is copied and not cast.
            memcpy(&sender, from, sizeof sender);
            EXPECT_EQ(sender.family, SO_AF_INET);
            EXPECT_EQ(sender.addr, n32(ip4(10, 0, 2, 2)));
            EXPECT_EQ(__builtin_bswap16(sender.port), port);
        }
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        udp_stats st;
        udp_stats_get(&st);
        EXPECT_EQ(st.in_errors, 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
    net.set_output(nullptr);
}

}  // namespace
