// Data calls from the control socket, as a new user tries them: "call up"
// brings a call up on the first data interface with the modem's address,
// the stack's interface shows it, an ICMP echo to the host's side of the
// packet network (slirp) is answered, a datagram from a socket of the stack
// reaches socat on the host's loopback and its echo comes back, and "call down" or the modem's drop
// takes it down with event 2 and clears the interface.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "chip_runner.h"
#include "udp_echo.h"
#include "zv_test_ports.h"

namespace {

constexpr int kBoundMs = 60000;

using system_test::ChipRunner;

// Polls "call" until its answer holds what.
bool call_shows(ChipRunner &chip, const std::string &what, std::string *seen) {
    for (int i = 0; i < 100; ++i) {
        const std::string answer = chip.control("call\n");
        *seen += answer;
        if (seen->find(what) != std::string::npos) return true;
        usleep(100000);
    }
    return false;
}

TEST(DataCalls, UpConfiguredPingedAndDownFromTheControlSocket) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_call"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();

    EXPECT_EQ(chip.control("call up\n"), "error: usage: call up APN [ipv4|ipv6|dual|nonip]\n");
    EXPECT_EQ(chip.control("call up internet ipv5\n"), "error: usage: call up APN [ipv4|ipv6|dual|nonip]\n");
    EXPECT_EQ(chip.control("call down 7\n").rfind("error: usage: call down N", 0), 0u);

    const std::string up = chip.control("call up internet ipv4\n");
    EXPECT_EQ(up, "call 0\ncall 0 event 1\nok\n");
    const std::string list = chip.control("call\n");
    EXPECT_NE(list.find("call 0 up internet rmnet_data0\n"), std::string::npos) << list;
    EXPECT_NE(list.find("ipv4 10.0.2.15/24 gw 10.0.2.2 dns 10.0.2.3 mtu 1500\n"), std::string::npos) << list;
    const std::string net = chip.control("net\n");
    EXPECT_NE(net.find("10.0.2.15"), std::string::npos) << net;
    const std::string pdn = chip.control("pdn\n", "modem.ctl");
    EXPECT_EQ(pdn.rfind("pdn 0 internet 10.0.2.15 ", 0), 0u) << pdn;

    // A real packet: the stack's echo to the packet network's gateway.
    const std::string ping = chip.control("ping 10.0.2.2\n");
    EXPECT_EQ(ping.rfind("Ping Reply from 10.0.2.2 ttl ", 0), 0u) << ping;
    const std::string counted = chip.control("pdn\n", "modem.ctl");
    EXPECT_NE(counted.find(" fenced 0\n"), std::string::npos) << counted;
    EXPECT_EQ(counted.find(" tx 0 "), std::string::npos) << counted;

    // A datagram from a socket: slirp's gateway address is the host's
    // loopback, where socat echoes it back to its sender.
    const std::string port = std::to_string(zv_test_port_base());
    const std::string text = "datagram-from-a-socket-on-the-call";
    const std::string udp = system_test::udp_echo_round_trip(chip, port, text);
    EXPECT_EQ(udp, std::to_string(text.size()) + " bytes from 10.0.2.2:" + port + ": " + text + "\nok\n");
    EXPECT_EQ(chip.control("udp 10.0.2.2 0 x\n").rfind("error: usage: udp", 0), 0u);
    const std::string after_udp = chip.control("pdn\n", "modem.ctl");
    EXPECT_NE(after_udp.find(" fenced 0\n"), std::string::npos) << after_udp;

    // The event may come with the answer or with a later one.
    std::string seen = chip.control("call down 0\n");
    EXPECT_EQ(seen.rfind("call 0 stopping\n", 0), 0u) << seen;
    EXPECT_TRUE(call_shows(chip, "call 0 event 2\n", &seen)) << seen;
    const std::string after = chip.control("call\n");
    EXPECT_EQ(after.rfind("call 0 down internet -\n", 0), 0u) << after;
    EXPECT_EQ(chip.control("net\n").find("10.0.2.15"), std::string::npos);

    // The modem's drop ends a call the same way.
    EXPECT_EQ(chip.control("call release 0\n"), "call 0 released\nok\n");
    EXPECT_EQ(chip.control("call up internet\n"), "call 0\ncall 0 event 1\nok\n");
    EXPECT_NE(chip.control("net\n").find("10.0.2.15"), std::string::npos);
    EXPECT_EQ(chip.control("pdn drop 0\n", "modem.ctl").find("error"), std::string::npos);
    seen.clear();
    EXPECT_TRUE(call_shows(chip, "call 0 event 2\n", &seen)) << seen;
    EXPECT_EQ(chip.control("net\n").find("10.0.2.15"), std::string::npos);

    // Where the modem sends non-IP data: the echo, or a host endpoint.
    EXPECT_EQ(chip.control("nonip\n", "modem.ctl"), "echo\nok\n");
    EXPECT_EQ(chip.control("nonip relay 127.0.0.1:5683\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("nonip\n", "modem.ctl"), "relay 127.0.0.1:5683\nok\n");
    EXPECT_EQ(chip.control("nonip relay peer.test:5683\n", "modem.ctl").rfind("error: usage: nonip", 0), 0u);
    EXPECT_EQ(chip.control("nonip echo\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("nonip\n", "modem.ctl"), "echo\nok\n");

    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace
