// The live console as a person meets it: a terminal on debug UART 1
// (tty/uart3), opened while the chip boots and typed by python3-pexpect, with the firmware environment
// asking for the demo and without it; the console command interpreter
// beside it on the control socket; with the demo, dnsmasq on the host's
// loopback answers the demo's DNS client through the packet network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "at_terminal.h"
#include "chip_runner.h"
#include "temp_dir.h"
#include "udp_echo.h"
#include "zv_test_ports.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

// A host program whose standard input stays open (what the test writes to
// in()) and whose output goes to a file; stopped however the test ends.
struct HostProgram {
    pid_t pid = -1;
    int in_fd = -1;
    HostProgram(const std::vector<std::string> &args, const std::string &out_path) {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(p[0], 0);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(p[0]);
        in_fd = p[1];
    }
    ~HostProgram() {
        if (in_fd >= 0) close(in_fd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    bool in(const std::string &text) const { return write(in_fd, text.data(), text.size()) == ssize_t(text.size()); }
};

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
    // Its final step names the restart. The request's own line is not waited
    // for: in one loaded run the host's decoder skipped 36 short bad frames as
    // the reset began, and that line was among what it lost.
    for (const char *line : {"sys_m: final step: restart", "chip power: reset",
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
    ASSERT_TRUE(console.type("atfwd reg +ex5;+ex14;+createsock;+ex2\r"));
    ASSERT_TRUE(console.wait_for("Total Registered AT cmds in ATFwDwith this callback 4 ", 30000, true))
        << system_test::shown(console.got());
    ASSERT_TRUE(system_test::poll_until(
        [&] {
            const std::string names = chip.control("atfwd\n", "modem.ctl");
            return names.find("+EX14") != std::string::npos && names.find("+CREATESOCK") != std::string::npos &&
                   names.find("+EX2") != std::string::npos;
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
    // A command the demo leaves unanswered waits for the console's answer;
    // a second answer finds nothing waiting and says so.
    at.take();
    console.take();
    ASSERT_TRUE(at.type("AT+EX2\r"));
    ASSERT_TRUE(console.wait_for("Successfully received callback of Atcmd ", 30000, true))
        << system_test::shown(console.got());
    ASSERT_TRUE(console.wait_for("Failed to send response", 30000, true)) << system_test::shown(console.got());
    EXPECT_EQ(at.got().find("OK"), std::string::npos) << system_test::shown(at.got());
    console.take();
    ASSERT_TRUE(console.type("atfwd sendresp +ex2 1\r"));
    EXPECT_TRUE(console.wait_for("Successfully sent response", 30000, true)) << system_test::shown(console.got());
    EXPECT_TRUE(at.wait_for("OK\r\n", 30000, true)) << system_test::shown(at.got());
    ASSERT_TRUE(console.wait_for("BLV_Shell/atfwd_cli_app> ", 30000, true)) << system_test::shown(console.got());
    console.take();
    ASSERT_TRUE(console.type("atfwd sendresp +ex2 1\r"));
    EXPECT_TRUE(console.wait_for("Trying to send response for +ex2 when not expected", 30000, true))
        << system_test::shown(console.got());
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace

namespace {

// One command typed at the console's current group; true once every text
// came, in any order, within a minute, after the console's echo of the
// line: what the command before still printed after it was taken for done
// (its result line, say) does not count for this one.
bool command(system_test::Terminal &console, const std::string &line, const std::vector<std::string> &texts) {
    console.take();
    if (!console.type(line + "\r")) return false;
    const size_t echoed = console.wait_for_from(line, 0, 60000);
    if (echoed == std::string::npos) return false;
    for (const std::string &t : texts)
        if (console.wait_for_from(t, echoed, 60000) == std::string::npos) return false;
    return true;
}

const char kDone[] = "Successfully processed the command on App 0";

// The console of a chip started with the demo: its tasks up, the shell
// entered, "dss_netapp" initialised.
bool in_dss_netapp(system_test::Terminal &console) {
    return console.wait_for("Successfully Started App 1", 60000, true) && command(console, "blv", {"BLV_Shell> "}) &&
           command(console, "dss_netapp", {"BLV_Shell/dss_netapp> "}) && command(console, "InitTest", {kDone});
}

// A data call taken, set ("SetParams <index> " and params) and started by
// hand in "dss_netapp"; true once it is up.
bool call_up_by_hand(system_test::Terminal &console, int index, const std::string &params) {
    const std::string i = std::to_string(index);
    return command(console, "GetHandle", {"Call handle is created at index " + i + "!!", kDone}) &&
           command(console, "SetParams " + i + " " + params, {kDone}) &&
           command(console, "StartCall " + i, {"Call Created !!", "dss_test_cb NET_IS_CONN evt!!"});
}

// Non-IP data typed at the console and carried by the modem's relay to the
// host: plain uplink as datagrams to the test's own socket (and its answers
// as downlink to "nipdrx"), then over DTLS with the pre-shared key stored on
// the chip to openssl's s_server, which answers over the same session.
TEST(SystemLiveConsole, NonIpDataReachesTheHostThroughTheRelayPlainAndOverDtlsWithTheStoredPsk) {
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    TempDir dir("zv_nonip_console");
    ASSERT_FALSE(dir.path().empty());
    const int base = zv_test_port_base();
    const int plain_port = base + 6, dtls_port = base + 7;
    // the key in hex, as the PSK table and s_server take it
    const std::string key_hex = "6e6964642d7465737420b7";
    std::ofstream(dir.path() + "/psk.txt") << "client-1:" << key_hex << "\n";
    HostProgram server({"openssl", "s_server", "-dtls1_2", "-nocert", "-psk", key_hex, "-psk_identity", "client-1",
                        "-cipher", "PSK-AES128-CCM8:@SECLEVEL=0", "-accept", "127.0.0.1:" + std::to_string(dtls_port)},
                       dir.path() + "/s_server.out");
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(system_test::udp_bound_on_loopback(dtls_port, 10000))
        << read_file(dir.path() + "/s_server.out");

    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(plain_port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    const timeval wait{30, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_live_console_nonip", {"--env", "profile_certification=1"}));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    ASSERT_EQ(chip.control("tls store psk nidd_psk.bin " + dir.path() + "/psk.txt\n"), "ok\n") << chip.output();
    ASSERT_EQ(chip.control("nonip relay 127.0.0.1:" + std::to_string(plain_port) + "\n", "modem.ctl"), "ok\n");
    system_test::Terminal console(chip.dir() + "/tty/uart3");
    ASSERT_TRUE(console.ok());
    const std::string done = kDone;
    ASSERT_TRUE(in_dss_netapp(console)) << system_test::shown(console.got());
    ASSERT_TRUE(call_up_by_hand(console, 1, "umts nonip x nidd")) << system_test::shown(console.got());

    // The call's limit, then one byte more refused and the limit sent.
    ASSERT_TRUE(command(console, "SendNIPData 1 0 1 nonip", {"Maximum non-ip data capability is ", done}))
        << system_test::shown(console.got());
    const std::string &said = console.got();
    const size_t at_limit = said.find("capability is ") + 14;
    const int mtu = atoi(said.c_str() + at_limit);
    ASSERT_GT(mtu, 0) << system_test::shown(said);
    EXPECT_TRUE(command(console, "SendNIPData 1 1 " + std::to_string(mtu + 1) + " nonip",
                        {"Input data length greater than maximum allowed limit of " + std::to_string(mtu) + " bytes",
                         "Failed to process the command on App 0"}))
        << system_test::shown(console.got());
    EXPECT_TRUE(command(console, "SendNIPData 1 1 " + std::to_string(mtu) + " nonip",
                        {"Non-ip UL data sent successfully!", done}))
        << system_test::shown(console.got());
    // the first datagram is the one at the limit: the refused one never left
    std::string got(4096, '\0');
    sockaddr_in relay{};
    socklen_t relay_len = sizeof relay;
    const ssize_t n = recvfrom(udp, got.data(), got.size(), 0, reinterpret_cast<sockaddr *>(&relay), &relay_len);
    ASSERT_EQ(n, mtu);
    for (int j = 0; j < mtu; ++j) ASSERT_EQ(uint8_t(got[size_t(j)]), j % 9) << j;

    // "nipdrx" takes five downlink messages, the relay's answers, once its
    // socket waits (its first select time-out says so).
    console.take();
    ASSERT_TRUE(console.type("nipdrx 1\r"));
    ASSERT_TRUE(console.wait_for("Select timedout. Wait on select again", 60000, true))
        << system_test::shown(console.got());
    for (int i = 1; i <= 5; ++i) {
        const std::string dl = "downlink-" + std::to_string(i);
        ASSERT_EQ(sendto(udp, dl.data(), dl.size(), 0, reinterpret_cast<sockaddr *>(&relay), relay_len),
                  ssize_t(dl.size()));
        EXPECT_TRUE(console.wait_for(dl, 60000, true)) << system_test::shown(console.got());
    }
    EXPECT_TRUE(console.wait_for(done, 60000, true)) << system_test::shown(console.got());

    // Secured: the stored key opens a DTLS session with s_server over the relay.
    ASSERT_EQ(chip.control("nonip relay 127.0.0.1:" + std::to_string(dtls_port) + "\n", "modem.ctl"), "ok\n");
    console.take();
    ASSERT_TRUE(console.type("nipdtx 1 1 16 nonip sec\r"));
    EXPECT_TRUE(console.wait_for("Loading cert nidd_psk.bin", 60000, true)) << system_test::shown(console.got());
    ASSERT_TRUE(console.wait_for("SSL Non-ip UL data(packet id :1) sent successfully!", 60000, true))
        << system_test::shown(console.got()) << read_file(dir.path() + "/s_server.out");
    ASSERT_TRUE(system_test::poll_until(
        [&] { return read_file(dir.path() + "/s_server.out").find("ABCDEFGHABCDEFGH") != std::string::npos; }))
        << read_file(dir.path() + "/s_server.out");
    ASSERT_TRUE(server.in("pong\n"));
    EXPECT_TRUE(console.wait_for("Recieve data len = 5.", 60000, true)) << system_test::shown(console.got());
    EXPECT_TRUE(console.wait_for(done, 60000, true)) << system_test::shown(console.got());
    EXPECT_EQ(console.got().find("Failed"), std::string::npos) << system_test::shown(console.got());

    const std::string tail = chip.output().size() > 30000 ? chip.output().substr(chip.output().size() - 30000) : chip.output();
    EXPECT_TRUE(command(console, "StopCall 1", {"Call Stopped !!"}))
        << system_test::shown(console.got()) << "\n" << tail;
    close(udp);
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

// CoAP typed at the console, as a new user tries it: a call brought up by
// hand, then a session with coap-server on the host's loopback (10.0.2.2
// from the module) asked for its time, ended, and made twice; then the same
// over a non-IP call through the modem's relay.
TEST(SystemLiveConsole, ACoapSessionTypedAtTheConsoleGetsTheServersTimeOverACallBroughtUpByHand) {
    if (access("/usr/bin/coap-server-notls", X_OK) != 0)
        GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup installs it)";
    TempDir dir("zv_coap_console");
    ASSERT_FALSE(dir.path().empty());
    const int port = zv_test_port_base() + 8;
    HostProgram server({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(port)},
                       dir.path() + "/coap-server.out");
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(system_test::udp_bound_on_loopback(port, 10000));

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_live_console_coap", {"--env", "profile_certification=1"}));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    system_test::Terminal console(chip.dir() + "/tty/uart3");
    ASSERT_TRUE(console.ok());
    const std::string done = kDone;
    ASSERT_TRUE(in_dss_netapp(console)) << system_test::shown(console.got());
    ASSERT_TRUE(call_up_by_hand(console, 1, "umts v4 1 internet")) << system_test::shown(console.got());
    ASSERT_TRUE(command(console, "Root", {"BLV_Shell> "}));
    ASSERT_TRUE(command(console, "Net", {"BLV_Shell/Net> "}));

    ASSERT_TRUE(command(console, "coap create_session", {done})) << system_test::shown(console.got());
    ASSERT_TRUE(command(console, "coap create_connection -d 10.0.2.2 -dp " + std::to_string(port) + " -m 2", {done}))
        << system_test::shown(console.got());
    ASSERT_TRUE(command(console, "coap init_message -t 0 -m 1", {done})) << system_test::shown(console.got());
    ASSERT_TRUE(command(console, "coap set_header -t 0 -v time", {done})) << system_test::shown(console.got());
    // the transaction callback prints the server's time text
    ASSERT_TRUE(command(console, "coap send_message -m 1", {"Inside transact cb payload "}))
        << system_test::shown(console.got());
    ASSERT_TRUE(console.wait_for("\n", 30000, true));
    console.settle(200);
    const std::string &sent = console.got();
    const size_t at = sent.find("Inside transact cb payload ") + 27;
    ASSERT_LT(at, sent.size());
    EXPECT_NE(sent[at], '\n') << system_test::shown(sent);
    EXPECT_NE(sent[at], '\r') << system_test::shown(sent);
    EXPECT_TRUE(command(console, "coap disconnect", {done})) << system_test::shown(console.got());
    EXPECT_TRUE(command(console, "coap delete_session", {"zvapi_Coap_Destroy_Session == ZVAPI_OK", done}))
        << system_test::shown(console.got());
    EXPECT_TRUE(command(console, "coap create_session", {done})) << system_test::shown(console.got());
    EXPECT_TRUE(command(console, "coap create_session", {"already exists with session_handle", done}))
        << system_test::shown(console.got());
    EXPECT_TRUE(command(console, "coap delete_session", {done})) << system_test::shown(console.got());

    // Over NIDD: a non-IP call whose uplink the modem relays to the same
    // server as datagrams, its answers coming back as downlink.
    ASSERT_EQ(chip.control("nonip relay 127.0.0.1:" + std::to_string(port) + "\n", "modem.ctl"), "ok\n");
    ASSERT_TRUE(command(console, "Root", {"BLV_Shell> "}));
    ASSERT_TRUE(command(console, "dss_netapp", {"BLV_Shell/dss_netapp> "}));
    ASSERT_TRUE(call_up_by_hand(console, 2, "umts nonip x nidd")) << system_test::shown(console.got());
    ASSERT_TRUE(command(console, "Root", {"BLV_Shell> "}));
    ASSERT_TRUE(command(console, "Net", {"BLV_Shell/Net> "}));
    ASSERT_TRUE(command(console, "coap create_session", {done})) << system_test::shown(console.got());
    ASSERT_TRUE(command(console, "coap create_connection -p 1 -i 2 -m 2",
                        {"connection_params.proto =  ZVAPI_COAP_PROTOCOL_NIDD", done}))
        << system_test::shown(console.got());
    ASSERT_TRUE(command(console, "coap init_message -t 0 -m 1", {done})) << system_test::shown(console.got());
    ASSERT_TRUE(command(console, "coap set_header -t 0 -v time", {done})) << system_test::shown(console.got());
    EXPECT_TRUE(command(console, "coap send_message -m 2", {"Inside transact cb payload "}))
        << system_test::shown(console.got());
    EXPECT_TRUE(command(console, "coap disconnect", {done})) << system_test::shown(console.got());
    EXPECT_TRUE(command(console, "coap delete_session", {done})) << system_test::shown(console.got());
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace
