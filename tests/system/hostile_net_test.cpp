// Hostile input on the USB network function, as a tethered host that means
// harm would send it: a TAP device in a private network namespace joined to
// usb-net.sock (standard-ECM composition), a lease from udhcpc, then scapy
// there sends IPv6 fragments with a hole, past the end or overlapping,
// forged ICMP errors about a TCP connection, packet-too-big from a stranger
// and about the module's own packets (hostile_net_session.py). Afterwards
// the module answers ping over IPv4 and IPv6, its Net benchmark sends 1 MB
// over TCP to a socat sink there byte for byte while forged ICMP errors
// about that connection come in, the stack's pools are back
// at their free counts and the chip never restarted. Needs root (skipped
// otherwise).
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "at_terminal.h"
#include "chip_runner.h"
#include "factory_image.h"
#include "sim_tap_link.h"
#include "temp_dir.h"
#include "usb_net_joint.h"

namespace {

using system_test::ChipRunner;
using system_test::Joint;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

TEST(SystemHostileNet, AHostileTetheredHostLeavesPingTcpAndThePoolsWhole) {
    if (!sim_tap::TapLink::privileged())
        GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
    if (system_test::run(std::string("/usr/bin/python3 -c 'import scapy.all'")).status != 0)
        GTEST_SKIP() << "python3-scapy is not installed (scripts/setup)";
    TempDir tmp("zv_hostile_net");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = system_test::seed_usb_composition(tmp.path(), 15);
    ASSERT_FALSE(run.empty());
    const std::string script = system_test::udhcpc_script(tmp.path());

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run, {"--env", "profile_certification=1"}));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(system_test::poll_until([&] {
        return r.control("usb\n").find(" usb-net.sock\n") != std::string::npos;
    })) << r.control("usb\n");
    ASSERT_EQ(r.control("tether 192.168.225.1/24\n"), "dhcp server pool 192.168.225.2 - 192.168.225.254\nok\n");
    sim_tap::TapLink tap;
    ASSERT_TRUE(tap.ok()) << tap.why();
    Joint joint(tap, tmp.path() + "/host.sock", run + "/usb-net.sock");
    ASSERT_TRUE(joint.ok());
    std::string out;
    ASSERT_EQ(tap.run("udhcpc -f -q -n -t 5 -T 1 -i " + tap.dev() + " -s " + script, &out), 0) << out;
    const size_t at = out.find("leased 192.168.225.");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string host = out.substr(at + 7, out.find(' ', at + 7) - at - 7);

    const system_test::Ran ran = system_test::run(
        r, std::string("python3 ") + HOSTILE_NET_SESSION + " " + run + " " + tap.ns() + " " + tap.dev() + " " + host +
               " " + tmp.path() + " 2>&1");
    EXPECT_EQ(ran.status, 0) << ran.out << r.control("net\n");
    for (const char *pass :
         {"PASS fragments with a hole and a piece past the end draw no echo reply",
          "PASS overlapping fragments draw no echo reply", "PASS a whole fragmented echo is answered",
          "PASS the reassembly counted both dropped datagrams",
          "PASS forged ICMP errors about a TCP connection are ignored",
          "PASS packet-too-big from a stranger and below 1,280 leave both MTUs of ecm5 at 1500",
          "PASS ping over IPv4 is answered", "PASS ping over IPv6 is answered",
          "PASS the sink got 1 MB byte for byte", "PASS forged ICMP errors about the live connection are ignored",
          "PASS the stack's pools are back at their free counts"})
        EXPECT_NE(ran.out.find(pass), std::string::npos) << pass << "\n" << ran.out;
    // no restart: no reset reason, one boot
    EXPECT_NE(access((run + "/reset_reason").c_str(), F_OK), 0) << "the chip reset";
    EXPECT_EQ(system_test::count(r.output(), system_test::kStartUpEnd), 1u) << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
