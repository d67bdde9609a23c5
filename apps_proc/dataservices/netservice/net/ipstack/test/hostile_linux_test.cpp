// Hostile peers on "ecm5" while Linux in a private network namespace holds
// a TCP connection with the stack: forged ICMP errors from an address that
// never took part (random sequence numbers), resets and SYNs inside the
// window, ICMPv6 packet-too-big from a stranger and about our own packets,
// IPv6 fragments with a hole or overlapping, half-open SYNs filling a
// listener, a peer asking for a 1-byte MSS. Then the connection carries
// 1 MB byte for byte, Linux's ping is answered, Linux connects to the full
// listener, and every buffer comes back. Needs root (as CI runs); skipped
// otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ip6.h"
#include "ip6_internal.h"
#include "ip6_peer_testing.h"
#include "ipstack_testing.h"
#include "net_peer.h"
#include "net_text.h"
#include "netif.h"
#include "sim_tap_link.h"
#include "socket.h"
#include "tap_pump.h"
#include "tcp.h"
#include "tcp_internal.h"

namespace {

using ipstack_test::Link;
using ipstack_test::pattern;
using ipstack_test::run;
using ipstack_test::wait_ms;
using namespace net_peer;
using namespace ip6_test;

// host order, as the peer's builders take them (sockets take network order)
const uint32_t kMe = 0xC0A8E101u, kLinux = 0xC0A8E102u, kStranger = 0xC0A8E14Du;   // .1, .2, .77
const Mac kStrangerMac = {0x02, 0, 0, 0, 0, 0x77};

uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }

bool pump(Link &link, sim_tap::TapLink &tap, const std::function<void()> &step, const std::function<bool()> &done,
          int limit_ms) {
    return tap_pump::pump(link, tap, [&] {
        step();
        return done();
    }, limit_ms);
}

using tap_pump::echo_through;
using tap_pump::locked;
using tap_pump::nonblocking;

tcp_counters counts() {
    return locked([] {
        tcp_counters c{};
        tcp_counts_get(&c);
        return c;
    });
}

ip6_counters counts6() {
    return locked([] {
        ip6_counters c{};
        ip6_counters_get(&c);
        return c;
    });
}

// A frame to the stack on "ecm5" from mac.
void inject(Link &link, const Mac &from, uint16_t type, const Bytes &datagram) {
    ASSERT_TRUE(link.inject(ether(kEcmMac, from, type, datagram)));
}

// A shell command in the namespace while frames move; its status.
int run_while_pumping(Link &link, sim_tap::TapLink &tap, const std::string &cmd, std::string *out) {
    std::atomic<int> status{-2};
    std::thread t([&] { status = tap.run(cmd, out); });
    pump(link, tap, [] {}, [&] { return status != -2; }, 30000);
    t.join();
    return status;
}

TEST(HostileLinux, ForgedErrorsResetsFragmentsAndSynsLeaveTheConnectionAndTheStackWhole) {
    if (!sim_tap::TapLink::privileged())
        GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
    sim_tap::TapLink tap;
    ASSERT_TRUE(tap.ok()) << tap.why();
    ASSERT_EQ(tap.run("ip addr add 192.168.225.2/24 dev " + tap.dev()), 0);
    std::string pid;
    ASSERT_EQ(tap.run("socat TCP4-LISTEN:7002,reuseaddr PIPE >/dev/null 2>&1 & echo $!", &pid), 0);
    struct Server {
        pid_t pid;
        ~Server() {
            if (pid > 0) kill(pid, SIGTERM);
        }
    } server{pid_t(atoi(pid.c_str()))};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run([&] {
        Link link("ecm5");
        const uint32_t free_before = ipstack_test::buffers_out();
        ASSERT_TRUE(pump(link, tap, [] {}, [&] { return ip6_addr_usable(link.ifp(), 0) == 1; }, 20000));
        Ip6Addr mine{};
        memcpy(mine.data(), link.ifp()->ip6.addrs[NETIF_IP6_LINKLOCAL].addr, 16);
        const Ip6Addr linux6 = ip6(sim_tap::TapLink::kAddress), stranger6 = ip6("fe80::77");

        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
        nonblocking(fd);
        so_sockaddr_in to{};
        to.family = SO_AF_INET;
        to.port = __builtin_bswap16(7002);
        to.addr = n32(kLinux);
        EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
        ASSERT_TRUE(pump(link, tap, [] {}, [&] {
            return locked([&] { return (sock_desc_to_socket(fd)->state & SS_ISCONNECTED) != 0; });
        }, 10000));
        const Bytes warm = pattern(65536, 9);
        ASSERT_TRUE(echo_through(link, tap, fd, warm) == warm);
        struct Tuple {
            uint16_t lport;
            uint32_t snd_una, rcv_nxt;
        };
        const Tuple k = locked([&] {
            const tcpi::tcp_ctl *tp = tcpi::ctl_of(sock_desc_to_socket(fd));
            return Tuple{tp->lport, tp->snd_una, tp->rcv_nxt};
        });

        // 1. ICMP destination unreachable of every kind from a stranger,
        // quoting the connection with random sequence numbers
        const tcp_counters before = counts();
        uint32_t x = 161;
        int forged = 0;
        for (uint8_t code : {0, 1, 2, 3, 5, 9, 10, 13}) {
            for (int i = 0; i < 4; ++i) {
                x = x * 1103515245u + 12345u;
                Tcp t;
                t.sport = k.lport;
                t.dport = 7002;
                t.seq = x == k.snd_una ? x + 1 : x;
                t.flags = kAck;
                const Bytes seg = tcp4_datagram(kMe, kLinux, t, {});
                const Bytes quote(seg.begin(), seg.begin() + 28);
                Ip4 h;
                h.protocol = kIcmp;
                h.src = kStranger;
                h.dst = kMe;
                inject(link, kStrangerMac, 0x0800, ipv4(h, icmp4(3, code, 0, quote)));
                ++forged;
            }
        }
        // 2. a reset and a SYN inside the window, not at its start
        Tcp rst;
        rst.sport = 7002;
        rst.dport = k.lport;
        rst.seq = k.rcv_nxt + 1000;
        rst.flags = kRst;
        inject(link, kPeerMac, 0x0800,
               tcp4_datagram(kLinux, kMe, rst, {}));
        Tcp syn = rst;
        syn.seq = k.rcv_nxt + 2000;
        syn.flags = kSyn;
        inject(link, kPeerMac, 0x0800, tcp4_datagram(kLinux, kMe, syn, {}));
        pump(link, tap, [] {}, [] { return false; }, 300);
        const tcp_counters after = counts();
        EXPECT_EQ(after.icmp_ignored - before.icmp_ignored, uint32_t(forged));
        EXPECT_EQ(after.icmp_aborts, before.icmp_aborts);
        EXPECT_EQ(after.challenge_acks - before.challenge_acks, 2u);
        EXPECT_STREQ(locked([&] { return tcp_state_name(sock_desc_to_socket(fd)); }), "ESTABLISHED");

        // 3. packet-too-big: from a stranger about a packet that is not
        // ours, then about one of ours to Linux with an MTU below 1,280
        Bytes theirs = datagram(stranger6, linux6, kUdp, Bytes(8, 0));
        inject(link, kStrangerMac, 0x86DD,
               datagram(stranger6, mine, kIcmp6, icmp6(stranger6, mine, 2, 0, 500, theirs)));
        Bytes ours = datagram(mine, linux6, kUdp, Bytes(8, 0));
        inject(link, kStrangerMac, 0x86DD,
               datagram(stranger6, mine, kIcmp6, icmp6(stranger6, mine, 2, 0, 600, ours)));
        pump(link, tap, [] {}, [] { return false; }, 200);
        EXPECT_EQ(link.ifp()->mtu, 1500) << "the IPv4 MTU stays";
        EXPECT_EQ(link.ifp()->ip6.mtu, 1500u) << "the link's IPv6 MTU stays";
        EXPECT_EQ(locked([&] { return ip6i::pmtu_of(linux6.data(), 1500); }), 1280u) << "Linux's path: the floor";
        EXPECT_EQ(locked([&] { return ip6i::pmtu_of(stranger6.data(), 1500); }), 1500u);

        // 4. an echo request in fragments with a hole (the checksum made
        // for the pieces read as contiguous), and overlapping ones
        const ip6_counters f_before = counts6();
        const Bytes whole = echo_request(linux6, mine, 0x161, 1, Bytes(16, 0x42));
        const Bytes icmp(whole.begin() + 40, whole.end());   // 24 bytes
        struct Piece {
            uint32_t id, start, end;
            bool more;
            uint32_t at;   // where its bytes come from in icmp
        };
        const Piece pieces[] = {{1, 0, 8, true, 0}, {1, 24, 32, true, 16}, {1, 16, 24, false, 8},
                                {2, 0, 16, true, 0}, {2, 8, 24, false, 8}};
        for (const Piece &p : pieces) {
            Bytes f = {kIcmp6, 0, uint8_t(p.start >> 8), uint8_t((p.start & 0xF8) | (p.more ? 1 : 0)), 0, 0, 0,
                       uint8_t(p.id)};
            f.insert(f.end(), icmp.begin() + p.at, icmp.begin() + p.at + (p.end - p.start));
            inject(link, kPeerMac, 0x86DD, datagram(linux6, mine, 44, f));
        }
        size_t replies = 0;
        pump(link, tap, [] {}, [] { return false; }, 200);
        for (const ipstack_test::Sent &s : link.sent) replies += s.bytes.size() > 54 && s.bytes[54] == 129;
        EXPECT_EQ(replies, 0u) << "no echo reply";
        const ip6_counters f_after = counts6();
        EXPECT_EQ(f_after.reasm_oks, f_before.reasm_oks);
        EXPECT_EQ(f_after.reasm_overlaps - f_before.reasm_overlaps, 2u);

        // 5. half-open SYNs from addresses that never answer fill a
        // listener; Linux still gets in, with a 1-byte MSS asked for
        const int32_t lfd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
        so_sockaddr_in a{};
        a.family = SO_AF_INET;
        a.port = __builtin_bswap16(8001);
        ASSERT_EQ(zvapi_bind(lfd, &a, sizeof a), 0);
        ASSERT_EQ(zvapi_listen(lfd, 2), 0);
        nonblocking(lfd);
        for (uint32_t i = 0; i < 20; ++i) {
            Tcp s;
            s.sport = uint16_t(20000 + i);
            s.dport = 8001;
            s.seq = 1000 * i;
            s.flags = kSyn;
            s.options = {2, 4, 0, 1};
            inject(link, kStrangerMac, 0x0800, tcp4_datagram(kStranger + 10 + i, kMe, s, {}));
        }
        pump(link, tap, [] {}, [] { return false; }, 100);
        EXPECT_GE(counts().syn_evicted, 15u);
        EXPECT_EQ(tap_pump::text_from_linux(link, tap, lfd, 8001, "in-after-the-flood"), "in-after-the-flood");
        EXPECT_EQ(zvapi_socketclose(lfd), 0);

        // the connection all this was aimed at: 1 MB byte for byte, and
        // Linux's ping answered over IPv4 and IPv6
        const Bytes data = pattern(1 << 20, 11);
        EXPECT_TRUE(echo_through(link, tap, fd, data) == data) << "1 MB through the connection";
        std::string out;
        EXPECT_EQ(run_while_pumping(link, tap, "ping -c 2 -W 2 192.168.225.1", &out), 0) << out;
        out.clear();
        char cmd[160];
        char text[48];
        snprintf(cmd, sizeof cmd, "ping -6 -c 2 -W 2 %s%%%s", ip6_to_text(mine.data(), text), tap.dev().c_str());
        EXPECT_EQ(run_while_pumping(link, tap, cmd, &out), 0) << out;
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        // the half-open ones and the closing handshake finish; what waits
        // for the strangers' link addresses goes with its entries
        pump(link, tap, [] {}, [] { return false; }, 3000);
        wait_ms(60000);
        link.sent.clear();
        EXPECT_EQ(ipstack_test::buffers_out(), free_before) << "every buffer back";
        EXPECT_EQ(locked([] { return socket_count(); }), 0u);
    });
}

}  // namespace
