// TCP against Linux in a private network namespace as the Ethernet peer of
// "ecm5" (192.168.225.1/24, fe80::200:ff:fe00:5): 1 MB each way through a
// socat echo there over IPv4 and IPv6, and a connection from the namespace
// to a listener of the stack. Needs root (as CI runs); skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ip6_peer_testing.h"
#include "ipstack_testing.h"
#include "net_peer.h"
#include "netif.h"
#include "sim_tap_link.h"
#include "socket.h"
#include "tap_pump.h"
#include "tcp.h"

namespace {

using ipstack_test::Link;
using ipstack_test::run;
using ipstack_test::pattern;
using ipstack_test::wait_ms;
using namespace net_peer;

// Frames lost on the way to Linux: asked for each frame of the stack, true
// drops it (the test link losing it).
tap_pump::Drop g_drop;

// Moves frames, running step() each turn, until done() or the real-time
// limit.
bool pump(Link &link, sim_tap::TapLink &tap, const std::function<void()> &step, const std::function<bool()> &done,
          int limit_ms) {
    return tap_pump::pump(link, tap, [&] {
        step();
        return done();
    }, limit_ms, g_drop);
}

using tap_pump::locked;
using tap_pump::nonblocking;

Bytes echo_through(Link &link, sim_tap::TapLink &tap, int32_t fd, const Bytes &data) {
    return tap_pump::echo_through(link, tap, fd, data, g_drop);
}

bool connected(int32_t fd) {
    return locked([&] { return (sock_desc_to_socket(fd)->state & SS_ISCONNECTED) != 0; });
}

TEST(TcpLinux, OneMegabyteEachWayOverIp4AndIp6AndAConnectionFromLinux) {
    if (!sim_tap::TapLink::privileged())
        GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
    sim_tap::TapLink tap;
    ASSERT_TRUE(tap.ok()) << tap.why();
    ASSERT_EQ(tap.run("ip addr add 192.168.225.2/24 dev " + tap.dev()), 0);
    // two echo servers in the namespace, ended by their ids at the end
    std::string pid4, pid6;
    ASSERT_EQ(tap.run("socat TCP4-LISTEN:7000,reuseaddr,fork PIPE >/dev/null 2>&1 & echo $!", &pid4), 0);
    ASSERT_EQ(tap.run("socat TCP6-LISTEN:7001,reuseaddr PIPE >/dev/null 2>&1 & echo $!", &pid6), 0);
    struct Servers {
        pid_t a, b;
        ~Servers() {
            if (a > 0) kill(a, SIGTERM);
            if (b > 0) kill(b, SIGTERM);
        }
    } servers{pid_t(atoi(pid4.c_str())), pid_t(atoi(pid6.c_str()))};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run([&] {
        Link link("ecm5");
        const Bytes data = pattern(1 << 20, 3);
        {
            const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
            nonblocking(fd);
            so_sockaddr_in to{};
            to.family = SO_AF_INET;
            to.port = __builtin_bswap16(7000);
            to.addr = __builtin_bswap32(0xC0A8E102u);   // 192.168.225.2
            EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
            ASSERT_TRUE(pump(link, tap, [] {}, [&] { return connected(fd); }, 10000)) << "IPv4 connect";
            EXPECT_TRUE(echo_through(link, tap, fd, data) == data) << "IPv4 echo";
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        }
        {
            // with selective acknowledgement, one lost segment is all that is resent
            const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
            nonblocking(fd);
            locked([&] { return sock_desc_to_socket(fd)->options |= 0x200u; });   // TCPSACK
            so_sockaddr_in to{};
            to.family = SO_AF_INET;
            to.port = __builtin_bswap16(7000);
            to.addr = __builtin_bswap32(0xC0A8E102u);
            EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
            ASSERT_TRUE(pump(link, tap, [] {}, [&] { return connected(fd); }, 10000)) << "IPv4 connect with SACK";
            // the 20th full data segment to Linux is lost once; every later
            // frame with its sequence number is counted
            int full = 0;
            uint32_t lost_seq = 0;
            int resent = 0;
            g_drop = [&](const Bytes &f) {
                if (f.size() < 14 + 40 || f[12] != 0x08 || f[23] != 6) return false;
                const size_t ihl = size_t(f[14] & 0x0F) * 4, tcp = 14 + ihl;
                const size_t data = f.size() - tcp - size_t(f[tcp + 12] >> 4) * 4;
                const uint32_t seq = uint32_t(f[tcp + 4]) << 24 | uint32_t(f[tcp + 5]) << 16 | uint32_t(f[tcp + 6]) << 8 | f[tcp + 7];
                if (lost_seq != 0 && seq == lost_seq && data > 0) ++resent;
                if (data >= 1000 && ++full == 20 && lost_seq == 0) {
                    lost_seq = seq;
                    return true;
                }
                return false;
            };
            tcp_counters before{};
            locked([&] {
                tcp_counts_get(&before);
                return 0;
            });
            const Bytes small = pattern(200000, 5);
            EXPECT_TRUE(echo_through(link, tap, fd, small) == small) << "the echo with a loss";
            g_drop = nullptr;
            tcp_counters after{};
            locked([&] {
                tcp_counts_get(&after);
                return 0;
            });
            EXPECT_NE(lost_seq, 0u);
            EXPECT_EQ(resent, 1) << "the lost segment is resent once";
            EXPECT_EQ(after.rexmt, before.rexmt) << "no time-out resends the rest";
            EXPECT_EQ(after.fast_rexmt, before.fast_rexmt) << "Linux's SACK, not the third duplicate, resent it";
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        }
        {
            // over IPv6 once our link-local address is through detection
            ASSERT_TRUE(pump(link, tap, [] {}, [&] { return ip6_addr_usable(link.ifp(), 0) == 1; }, 20000));
            const int32_t fd = zvapi_socket(SO_AF_INET6, SOCK_STREAM_T, 0);
            nonblocking(fd);
            so_sockaddr_in6 to{};
            to.family = SO_AF_INET6;
            to.port = __builtin_bswap16(7001);
            const Ip6Addr peer = ip6(sim_tap::TapLink::kAddress);
            memcpy(to.addr, peer.data(), 16);
            EXPECT_EQ(zvapi_connect(fd, &to, sizeof to), -1);
            ASSERT_TRUE(pump(link, tap, [] {}, [&] { return connected(fd); }, 10000)) << "IPv6 connect";
            EXPECT_TRUE(echo_through(link, tap, fd, data) == data) << "IPv6 echo";
            EXPECT_EQ(zvapi_socketclose(fd), 0);
        }
        {
            // Linux connects to our listener and sends a greeting
            const int32_t lfd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
            so_sockaddr_in a{};
            a.family = SO_AF_INET;
            a.port = __builtin_bswap16(8000);
            ASSERT_EQ(zvapi_bind(lfd, &a, sizeof a), 0);
            ASSERT_EQ(zvapi_listen(lfd, 1), 0);
            nonblocking(lfd);
            EXPECT_EQ(tap_pump::text_from_linux(link, tap, lfd, 8000, "hello-from-linux"), "hello-from-linux");
            EXPECT_EQ(zvapi_socketclose(lfd), 0);
        }
    });
}

}  // namespace
