// The live console as a person meets it: a terminal on debug UART 1
// (tty/uart3), opened while the chip boots and typed by python3-pexpect, with the firmware environment
// asking for the demo and without it; the console command interpreter
// beside it on the control socket; with the demo, dnsmasq on the host's
// loopback answers the demo's DNS client through the packet network.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "at_terminal.h"
#include "chip_runner.h"
#include "temp_dir.h"
#include "zv_test_ports.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

system_test::Ran session(ChipRunner &chip, const char *mode, const std::string &dns_port = "") {
    return system_test::run(chip, std::string("python3 ") + LIVE_CONSOLE_SESSION + " " + chip.dir() + "/tty/uart3 " +
                                      mode + (dns_port.empty() ? "" : " " + dns_port));
}

TEST(SystemLiveConsole, WithTheDemoAskedForATerminalTypesAtCommandsAndTheShell) {
    // dnsmasq on the host's loopback knows peer.test; the session names it
    // as the packet network's DNS server
    TempDir dns_dir("zv_dnsmasq");
    ASSERT_FALSE(dns_dir.path().empty());
    std::ofstream(dns_dir.path() + "/hosts") << "10.0.2.2 peer.test\n";
    const std::string port = std::to_string(zv_test_port_base());
    const system_test::Ran dnsmasq =
        system_test::run("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts=" + dns_dir.path() +
                         "/hosts --listen-address=127.0.0.1 --bind-interfaces --port=" + port +
                         " --local=/test/ --user=root --pid-file=" + dns_dir.path() + "/pid");
    ASSERT_EQ(dnsmasq.status, 0) << dnsmasq.out;
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_live_console", {"--env", "profile_certification=1"}));
    const system_test::Ran ran = session(chip, "demo", port);
    system_test::run("kill $(cat " + dns_dir.path() + "/pid)");
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find("PASS demo tasks started"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("PASS Reboot asks for the reset"), std::string::npos) << ran.out;
    // a data call brought up by hand, pinged over and stopped
    for (const char *pass : {"PASS StartCall connects", "PASS ListHandles shows it connected", "PASS ping over the call",
                             "PASS ifconfig lists the call's interface", "PASS dnsc resolve through dnsmasq",
                             "PASS ListHandles shows it idle"})
        EXPECT_NE(ran.out.find(pass), std::string::npos) << pass << "\n" << ran.out;
    // the demo's network and version rows
    EXPECT_NE(ran.out.find("PASS ping -c 0 prints only the statistics"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("PASS the toggle row by its number"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("PASS category out of range"), std::string::npos) << ran.out;
    // The orderly reset: the system monitor restarts the chip, which comes up again.
    for (const char *line : {"sys_m: restart requested", "sys_m: final step: restart", "chip power: reset",
                             "zv_launch: chip reset (PS_HOLD); restarting"})
        ASSERT_TRUE(chip.wait_for(line, kBootBoundMs)) << line << "\n" << chip.output();
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), "PS_HOLD\n");
    EXPECT_TRUE(chip.wait_for("zv_launch: chip up", kBootBoundMs, 2)) << chip.output();
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

TEST(SystemLiveConsole, WithoutTheDemoNoApplicationTaskStartsAndTheInterpreterStillAnswers) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_live_console_plain"));
    const system_test::Ran ran = session(chip, "plain");
    // The session ends on Reboot: the interpreter answers again once the chip is up again.
    ASSERT_TRUE(chip.wait_for("zv_launch: chip reset (PS_HOLD); restarting", kBootBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << chip.output();
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find("PASS demo tasks absent"), std::string::npos) << ran.out;
    const std::string help = chip.control("zvcli Help\n");
    EXPECT_EQ(help.rfind("Help\n\nCommand List:\n  Commands:\n     1. Help\n     2. Exit\n", 0), 0u) << help;
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

// The demo's AT-forwarding group: names registered at the live console are
// forwarded by the modem from an AT terminal and answered by the demo's
// callback with its canned texts.
TEST(SystemLiveConsole, ForwardedNamesRegisteredAtTheConsoleAreAnsweredByTheDemo) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_live_console_atfwd", {"--env", "profile_certification=1"}));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    system_test::Terminal console(chip.dir() + "/tty/uart3");
    ASSERT_TRUE(console.ok());
    // The demo's tasks register their groups beside the console's thread;
    // the shell is entered once they did, so nothing follows its prompt.
    ASSERT_TRUE(console.wait_for("Successfully Started App 1", 30000, true)) << system_test::shown(console.got());
    console.take();
    ASSERT_TRUE(console.type("blv\r"));
    ASSERT_TRUE(console.wait_for("BLV_Shell> ")) << system_test::shown(console.got());
    ASSERT_TRUE(console.type("atfwd_cli_app\r"));
    ASSERT_TRUE(console.wait_for("BLV_Shell/atfwd_cli_app> ")) << system_test::shown(console.got());
    ASSERT_TRUE(console.type("atfwd reg +ex5;+ex14;+createsock\r"));
    ASSERT_TRUE(console.wait_for("Total Registered AT cmds in ATFwDwith this callback 3 ", 30000, true))
        << system_test::shown(console.got());
    ASSERT_TRUE(system_test::poll_until(
        [&] {
            const std::string names = chip.control("atfwd\n", "modem.ctl");
            return names.find("+EX14") != std::string::npos && names.find("+CREATESOCK") != std::string::npos;
        }))
        << chip.control("atfwd\n", "modem.ctl");

    ASSERT_EQ(system_test::dial_up_on_uart1(chip), "rdm_assign_port status 0 (done)\nok\n");
    system_test::Terminal at(chip.dir() + "/tty/uart1");
    ASSERT_TRUE(at.ok());
    ASSERT_TRUE(system_test::poll_until([&] {
        at.take();
        return at.type("AT\r") && at.wait_for("\r\nOK\r\n", 1000);
    })) << system_test::shown(at.got());
    at.take();
    std::string text81 = "81-";
    while (text81.size() < 81) text81 += char('a' + (text81.size() - 3) % 26);
    ASSERT_TRUE(at.type("AT+EX5\r"));
    EXPECT_TRUE(at.wait_for(text81, 30000, true)) << system_test::shown(at.got());
    EXPECT_TRUE(at.wait_for("OK\r\n", 30000, true)) << system_test::shown(at.got());
    EXPECT_EQ(text81.substr(77), "wxyz");
    at.take();
    std::string text498 = "498-";
    while (text498.size() < 498) text498 += char('a' + (text498.size() - 4) % 26);
    ASSERT_TRUE(at.type("AT+EX14\r"));
    EXPECT_TRUE(at.wait_for(text498, 30000, true)) << system_test::shown(at.got());
    // a socket family the demo does not make: an error answer, nothing more
    at.take();
    ASSERT_TRUE(at.type("AT+CREATESOCK=5\r"));
    EXPECT_TRUE(at.wait_for("ERROR\r\n", 30000, true)) << system_test::shown(at.got());
    EXPECT_EQ(at.got().find("SOCKETFD"), std::string::npos) << system_test::shown(at.got());
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace
