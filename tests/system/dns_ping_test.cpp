// Names and pings from the control socket, as a new user tries them:
// dnsmasq on the host's loopback with a hosts file, named as the packet
// network's DNS server; "resolve" and "ping" on apps.ctl. The answers need
// a data call on "rmnet_data0"; the errors need none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "chip_runner.h"
#include "temp_dir.h"
#include "zv_test_ports.h"

namespace {

constexpr int kBoundMs = 60000;

using system_test::ChipRunner;
using system_test::run;

TEST(NamesAndPings, ResolveAndPingFromTheControlSocket) {
    TempDir dns_dir("zv_dnsmasq");
    ASSERT_FALSE(dns_dir.path().empty());
    std::ofstream(dns_dir.path() + "/hosts") << "10.0.2.2 peer.test\n";
    const std::string port = std::to_string(zv_test_port_base());
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_dns"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    const system_test::Ran dnsmasq =
        run(chip, "dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts=" + dns_dir.path() +
                      "/hosts --listen-address=127.0.0.1 --bind-interfaces --port=" + port +
                      " --local=/test/ --user=root --pid-file=" + dns_dir.path() + "/pid");
    ASSERT_EQ(dnsmasq.status, 0) << dnsmasq.out;
    EXPECT_EQ(chip.control("dns 127.0.0.1:" + port + "\n", "modem.ctl"), "ok\n");

    // bad input answers with its code, whatever the data calls
    EXPECT_EQ(chip.control("resolve a..b\n").rfind("error: -10 ", 0), 0u);
    EXPECT_EQ(chip.control("ping 0.0.0.0\n"), "error: -20021 invalid address\n");
    EXPECT_EQ(chip.control("ping peer.test\n"), "error: usage: ping ADDRESS (IPv4)\n");
    EXPECT_EQ(chip.control("resolve\n"), "error: usage: resolve NAME [SERVER]\n");
    EXPECT_EQ(chip.control("resolve peer.test 224.0.0.1\n").rfind("error: -20021 ", 0), 0u);

    const std::string call = chip.control("call up internet ipv4\n");
    if (call.rfind("error: unknown command", 0) == 0) {
        run(chip, "kill $(cat " + dns_dir.path() + "/pid)");
        GTEST_SKIP() << "no data calls from the control socket in this build";
    }
    EXPECT_EQ(call.substr(call.size() - 3), "ok\n") << call;
    EXPECT_EQ(chip.control("resolve peer.test\n"), "10.0.2.2\nok\n");
    const std::string ping = chip.control("ping 10.0.2.2\n");
    EXPECT_EQ(ping.rfind("Ping Reply from 10.0.2.2 ttl ", 0), 0u) << ping;
    run(chip, "kill $(cat " + dns_dir.path() + "/pid)");
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace
