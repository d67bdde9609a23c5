// A host tethered over USB in a run: the standard-ECM composition (15), a
// TAP device in a private network namespace joined to usb-net.sock, udhcpc
// there gets a lease from the module's DHCP server through the USB
// function, the module answers the host's ping and the DNS proxy its name;
// the capture of the function's frames holds the DHCP exchange. Then over
// IPv6: the console's ping6 to the host's link-local address, and the DNS
// proxy answering A and AAAA questions asked over either family from a
// dnsmasq of the test's own. Needs root (skipped otherwise).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "at_terminal.h"
#include "chip_runner.h"
#include "factory_image.h"
#include "sim_tap_link.h"
#include "temp_dir.h"
#include "usb_net_joint.h"
#include "zv_test_ports.h"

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

// What a run with a tethered host over IPv6 needs: the demo's console for
// ping6, and an IPv4 data call whose DNS server is a dnsmasq of the test.
TEST(SystemUsbTether, Ping6ReachesTheHostAndTheDnsProxyAnswersAaaaOverBothFamilies) {
    if (!sim_tap::TapLink::privileged())
        GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
    TempDir tmp("zv_usb_tether6");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = system_test::seed_usb_composition(tmp.path(), 15);
    ASSERT_FALSE(run.empty());
    std::ofstream(tmp.path() + "/hosts") << "10.0.2.2 peer.test\n2001:db8::5 peer6.test\n";
    const std::string port = std::to_string(zv_test_port_base());

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run, {"--env", "profile_certification=1"}));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    const system_test::Ran dnsmasq =
        system_test::run(r, "dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts=" + tmp.path() +
                                "/hosts --listen-address=127.0.0.1 --bind-interfaces --port=" + port +
                                " --local=/test/ --user=root --pid-file=" + tmp.path() + "/dnsmasq.pid");
    ASSERT_EQ(dnsmasq.status, 0) << dnsmasq.out;
    struct StopDnsmasq {
        std::string pid_file;
        ~StopDnsmasq() { system_test::run("kill $(cat " + pid_file + ")"); }
    } stop_dnsmasq{tmp.path() + "/dnsmasq.pid"};
    EXPECT_EQ(r.control("dns 127.0.0.1:" + port + "\n", "modem.ctl"), "ok\n");
    std::string call;
    ASSERT_TRUE(system_test::poll_until([&] {
        call = r.control("call up internet ipv4\n");
        return call.size() >= 3 && call.compare(call.size() - 3, 3, "ok\n") == 0;
    })) << call;
    // the DNS client started, with the call's server
    EXPECT_EQ(r.control("resolve peer.test\n"), "10.0.2.2\nok\n");
    ASSERT_TRUE(system_test::poll_until([&] {
        return r.control("usb\n").find(" usb-net.sock\n") != std::string::npos;
    })) << r.control("usb\n");
    EXPECT_EQ(r.control("tether 192.168.225.1/24\n"), "dhcp server pool 192.168.225.2 - 192.168.225.254\nok\n");
    EXPECT_EQ(r.control("tether dns a on\n"), "dns proxy a answers on\nok\n");
    EXPECT_EQ(r.control("tether dns aaaa on\n"), "dns proxy aaaa answers on\nok\n");

    sim_tap::TapLink tap;
    ASSERT_TRUE(tap.ok()) << tap.why();
    Joint joint(tap, tmp.path() + "/host.sock", run + "/usb-net.sock");
    ASSERT_TRUE(joint.ok());
    ASSERT_EQ(tap.run("ip addr add 192.168.225.2/24 dev " + tap.dev()), 0);

    // ping6 from the console to the host's link-local address
    system_test::Terminal con(run + "/tty/uart3");
    ASSERT_TRUE(con.ok());
    ASSERT_TRUE(con.wait_for("Successfully Started App 1", 120000, true)) << system_test::shown(con.got());
    ASSERT_TRUE(con.type("blv\r") && con.wait_for("BLV_Shell> ", 10000, true)) << system_test::shown(con.got());
    ASSERT_TRUE(con.type("Net\r") && con.wait_for("BLV_Shell/Net> ", 10000, true)) << system_test::shown(con.got());
    con.take();
    const std::string host = sim_tap::TapLink::kAddress;
    ASSERT_TRUE(con.type("ping6 " + host + " -I ecm5 -c 2\r"));
    ASSERT_NE(con.wait_for_from("Max RTT", 0, 30000), std::string::npos) << system_test::shown(con.got());
    con.settle(300);   // the rest of the line
    const std::string ping = con.take();
    // the stack writes IPv6 addresses in capitals
    for (const char *seq : {"seq=1 time=", "seq=2 time="})
        EXPECT_NE(ping.find("64 bytes from FE80::99: " + std::string(seq)), std::string::npos) << seq << "\n" << ping;
    EXPECT_NE(ping.find("Min RTT "), std::string::npos) << ping;
    EXPECT_EQ(ping.find("Request timed out"), std::string::npos) << ping;

    // the proxy over IPv6 (its link-local address) and IPv4, both types
    const std::string ll = "fe80::200:ff:fe00:5%" + tap.dev();
    const struct {
        const char *server_and_question;
        const char *answer;
    } kQuestions[] = {{"@LL AAAA peer6.test", "2001:db8::5\n"},
                      {"@LL A peer.test", "10.0.2.2\n"},
                      {"@192.168.225.1 AAAA peer6.test", "2001:db8::5\n"},
                      {"@192.168.225.1 A peer.test", "10.0.2.2\n"}};
    for (const auto &q : kQuestions) {
        std::string words = q.server_and_question;
        if (words.rfind("@LL", 0) == 0) words = "@" + ll + words.substr(3);
        std::string out;
        EXPECT_EQ(tap.run("dig +noedns +time=3 +tries=2 +short " + words, &out), 0) << words << ": " << out;
        EXPECT_EQ(out, q.answer) << words;
    }
    EXPECT_EQ(r.output().find("chip reset"), std::string::npos) << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
