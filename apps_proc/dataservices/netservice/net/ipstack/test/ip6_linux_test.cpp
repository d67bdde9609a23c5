// Linux in a private network namespace as the Ethernet peer of "ecm5": the
// test joins a TAP device there to the stack's link both ways. Needs root
// (as CI runs); skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "ip6.h"
#include "ip6_peer_testing.h"
#include "ipstack_testing.h"
#include "net_peer.h"
#include "netif.h"
#include "sim_tap_link.h"
#include "socket.h"
#include "tap_pump.h"

namespace {

using ipstack_test::Link;
using ipstack_test::run;
using ipstack_test::wait_ms;
using namespace net_peer;
using namespace ip6_test;

const Ip6Addr kMe = ip6("fe80::200:ff:fe00:5");

using tap_pump::pump;

ip6_counters counters() {
    ip6_counters c;
    ip6_counters_get(&c);
    return c;
}

TEST(Ip6Linux, TheStacksLinkLocalAddressIsDetectedResolvedPingedAndSeenByLinux) {
    if (!sim_tap::TapLink::privileged())
        GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
    sim_tap::TapLink tap;
    ASSERT_TRUE(tap.ok()) << tap.why();
    run([&] {
        Link link("ecm5");
        // detection ends with our address usable; Linux saw the solicitations
        ASSERT_TRUE(pump(link, tap, [&] { return ip6_addr_usable(link.ifp(), 0) == 1; }, 20000));
        // an echo request written whole resolves the namespace's address and is answered
        const Ip6Addr peer = ip6(sim_tap::TapLink::kAddress);
        const uint32_t replies = counters().icmp_in_type[129];
        ASSERT_GE(send_whole(echo_request(kMe, peer, 0x77, 1, {'z', 'v'}), link.ifp()), 0);
        ASSERT_TRUE(pump(link, tap, [&] { return counters().icmp_in_type[129] > replies; }, 20000))
            << "no echo reply from the namespace";
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        nd_entry *e = nd_find(peer.data(), link.ifp());
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->flags & ND_HAVE_LINK, 0);
        const Mac learnt = {e->lladdr[0], e->lladdr[1], e->lladdr[2], e->lladdr[3], e->lladdr[4], e->lladdr[5]};
        EXPECT_EQ(learnt, (Mac{2, 0, 0, 0, 0, 0x99}));
        net_resource_unlock(NET_LOCK_STACK);
        // ping from the namespace is answered
        std::atomic<int> status{-2};
        std::string out;
        std::thread ping([&] {
            status = tap.run("ping -6 -c 2 -i 0.2 -W 5 -I " + tap.dev() + " fe80::200:ff:fe00:5", &out);
        });
        pump(link, tap, [&] { return status != -2; }, 30000);
        ping.join();
        EXPECT_EQ(status, 0) << out;
        // and Linux keeps our link address
        std::string neigh;
        ASSERT_EQ(tap.run("ip -6 neigh show dev " + tap.dev(), &neigh), 0);
        EXPECT_NE(neigh.find("fe80::200:ff:fe00:5 lladdr 02:00:00:00:00:05"), std::string::npos) << neigh;
    });
}

// A datagram socket of the stack against socat in the namespace: sent to
// its link-local address on the interface's scope, echoed back with a
// 28-byte sender record naming it.
TEST(Ip6Linux, AUdpSocketTalksToSocatInTheNamespace) {
    if (!sim_tap::TapLink::privileged())
        GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
    sim_tap::TapLink tap;
    ASSERT_TRUE(tap.ok()) << tap.why();
    std::string pid;
    ASSERT_EQ(tap.run("timeout 60 socat UDP6-RECVFROM:7777,fork EXEC:cat </dev/null >/dev/null 2>&1 & echo $!", &pid),
              0);
    run([&] {
        Link link("ecm5");
        ASSERT_TRUE(pump(link, tap, [&] { return ip6_addr_usable(link.ifp(), 0) == 1; }, 20000));
        const int32_t fd = zvapi_socket(SO_AF_INET6, SOCK_DGRAM_T, 0);
        ASSERT_GT(fd, 0);
        so_sockaddr_in6 to{};
        to.family = SO_AF_INET6;
        to.port = __builtin_bswap16(7777);
        const Ip6Addr peer = ip6(sim_tap::TapLink::kAddress);
        memcpy(to.addr, peer.data(), 16);
        to.scope_id = uint32_t(if_index(link.ifp()) + 1);
        Bytes message(1200);
        for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 11 + 3);
        uint8_t buf[2048];
        so_sockaddr_in6 from{};
        int32_t got = -1, from_len = 0;
        // socat may not listen yet: send again until an answer comes
        for (int attempt = 0; attempt < 20 && got < 0; ++attempt) {
            ASSERT_EQ(zvapi_sendto(fd, message.data(), int32_t(message.size()), 0, &to, sizeof to),
                      int32_t(message.size()));
            pump(link, tap, [&] {
                from_len = sizeof from;
                got = zvapi_recv_from(fd, buf, sizeof buf, SO_MSG_DONTWAIT, &from, &from_len);
                return got >= 0;
            }, 1000);
        }
        ASSERT_EQ(got, int32_t(message.size())) << "no echo from socat";
        EXPECT_EQ(Bytes(buf, buf + got), message);
        EXPECT_EQ(from_len, 28);
        EXPECT_EQ(from.family, SO_AF_INET6);
        EXPECT_EQ(__builtin_bswap16(from.port), 7777);
        EXPECT_EQ(memcmp(from.addr, peer.data(), 16), 0);
        EXPECT_EQ(from.scope_id, to.scope_id);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
    if (!pid.empty()) tap.run("kill " + pid.substr(0, pid.find_first_of("\n")));
}

}  // namespace
