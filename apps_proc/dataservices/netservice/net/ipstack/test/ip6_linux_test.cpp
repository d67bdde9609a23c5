// Linux in a private network namespace as the Ethernet peer of "ecm5": the
// test joins a TAP device there to the stack's link both ways. Needs root
// (as CI runs); skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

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

}  // namespace
