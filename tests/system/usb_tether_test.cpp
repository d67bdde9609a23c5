// A host tethered over USB in a run: the standard-ECM composition (15), a
// TAP device in a private network namespace joined to usb-net.sock, udhcpc
// there gets a lease from the module's DHCP server through the USB
// function, the module answers the host's ping and the DNS proxy its name;
// the capture of the function's frames holds the DHCP exchange. Needs root (skipped
// otherwise).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

TEST(SystemUsbTether, AHostOnTheUsbFunctionGetsALeaseAndItsPingIsAnswered) {
    if (!sim_tap::TapLink::privileged())
        GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
    TempDir tmp("zv_usb_tether");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = system_test::seed_usb_composition(tmp.path(), 15);
    ASSERT_FALSE(run.empty());
    const std::string script = system_test::udhcpc_script(tmp.path());

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(system_test::poll_until([&] {
        return r.control("usb\n").find(" usb-net.sock\n") != std::string::npos;
    })) << r.control("usb\n");
    EXPECT_EQ(r.control("tether\n"), "dhcp server off\nok\n");
    EXPECT_EQ(r.control("tether 192.168.225.1/33\n").rfind("error: usage: tether", 0), 0u);
    EXPECT_EQ(r.control("tether 192.168.225.0/24\n"), "error: not a host address of its subnet\n");
    EXPECT_EQ(r.control("tether 192.168.225.1/24\n"), "dhcp server pool 192.168.225.2 - 192.168.225.254\nok\n");

    sim_tap::TapLink tap;
    ASSERT_TRUE(tap.ok()) << tap.why();
    Joint joint(tap, tmp.path() + "/host.sock", run + "/usb-net.sock");
    ASSERT_TRUE(joint.ok());
    std::string out;
    ASSERT_EQ(tap.run("udhcpc -f -q -n -t 5 -T 1 -x hostname:tethered -i " + tap.dev() + " -s " + script, &out), 0)
        << out << r.control("net\n") << r.control("usb\n");
    const size_t at = out.find("leased 192.168.225.");
    ASSERT_NE(at, std::string::npos) << out;
    const int host = atoi(out.c_str() + at + 19);
    EXPECT_GE(host, 2);
    EXPECT_LE(host, 254);
    EXPECT_NE(out.find("router 192.168.225.1 dns 192.168.225.1"), std::string::npos) << out;
    // The module's own address answers (its ARP first).
    out.clear();
    EXPECT_EQ(tap.run("ping -c 2 -W 2 192.168.225.1", &out), 0) << out << r.control("net\n");
    EXPECT_NE(out.find("2 received"), std::string::npos) << out;
    // The host's own name from the DNS proxy, once A answers are on.
    EXPECT_EQ(r.control("tether dns a on\n"), "dns proxy a answers on\nok\n");
    out.clear();
    EXPECT_EQ(tap.run("dig @192.168.225.1 +noedns +time=2 +tries=2 +short tethered", &out), 0) << out;
    EXPECT_EQ(out, "192.168.225." + std::to_string(host) + "\n");
    EXPECT_GT(joint.to_module(), 0u);
    EXPECT_GT(joint.to_host(), 0u);

    // The capture holds the whole exchange: DISCOVER, OFFER, REQUEST, ACK.
    std::string types;
    for (int i = 0; i < 50 && types.find("1\n2\n3\n5\n") == std::string::npos; ++i) {
        if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        types = system_test::run("tshark -r " + run + "/usb-net.pcap -Y dhcp -T fields -e dhcp.option.dhcp").out;
    }
    EXPECT_NE(types.find("1\n2\n3\n5\n"), std::string::npos) << types;
    EXPECT_EQ(r.output().find("chip reset"), std::string::npos) << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
