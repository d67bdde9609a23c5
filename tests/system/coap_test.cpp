// CoAP from the control socket, as a new user tries it: a data call, then
// "coap get" of the root of libcoap's server on the host's loopback
// (10.0.2.2 from the module), over UDP and over DTLS with a PSK table
// stored by "tls store psk". And the demo's "coap" rows observing the
// server's "time" resource, the exchange captured on the loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "at_terminal.h"
#include "chip_runner.h"
#include "host_program.h"
#include "temp_dir.h"
#include "zv_build_file.h"
#include "zv_test_ports.h"

namespace {

constexpr int kBoundMs = 60000;

using system_test::ChipRunner;
using system_test::run;
using Program = system_test::HostProgram;

// The server's index text as libcoap's own client gets it, asked until the
// server answers (bounded); empty when it never does. A server not yet
// listening makes the client print its log line ("... ** ... ICMP:
// Connection refused") on the standard output and end with 0: that is
// not an answer.
std::string index_text(int port) {
    for (int i = 0; i < 100; ++i) {
        const system_test::Ran r =
            run("coap-client-notls -B 2 -m get coap://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null");
        if (r.status == 0 && !r.out.empty() && r.out.find(" ** ") == std::string::npos) return r.out;
        usleep(100 * 1000);
    }
    return "";
}

TEST(SystemCoap, AGetFromTheControlSocketGetsTheServersIndexOverUdpAndOverDtlsWithAStoredPsk) {
    if (access("/usr/bin/coap-server-notls", X_OK) != 0 || access("/usr/bin/coap-server-openssl", X_OK) != 0)
        GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup installs it)";
    TempDir dir("zv_coap_ctl");
    ASSERT_FALSE(dir.path().empty());
    const int base = zv_test_port_base();
    const std::string key = "coap-system-key";
    Program plain({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(base)});
    // DTLS on the next port
    Program secure({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(base + 2), "-k", key});
    const std::string want = index_text(base);
    ASSERT_FALSE(want.empty()) << "coap-server-notls answers";
    ASSERT_EQ(index_text(base + 2), want) << "coap-server-openssl answers the same";
    // The PSK table: identity and the key in hex.
    std::string hex;
    for (unsigned char c : key) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    std::ofstream(dir.path() + "/psk.txt") << "client-1:" << hex << "\n";

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_coap"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    // start-up done (a slow build takes its time), the data-call service
    // comes up a little after it: asked too early, the call gets no handle
    // and is asked again
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, system_test::kBootBoundMs)) << chip.output();
    std::string call = chip.control("call up internet ipv4\n");
    for (int i = 0; i < 50 && call.find("no handle") != std::string::npos; ++i) {
        usleep(200 * 1000);
        call = chip.control("call up internet ipv4\n");
    }
    ASSERT_EQ(call.substr(call.size() - 3), "ok\n") << call;

    // libcoap's client ends the payload with a line end of its own; the
    // command prints the payload and a line end only where it has none.
    const std::string payload = want.substr(0, want.size() - 1);
    const std::string answer = "coap 2.05 length " + std::to_string(payload.size()) + "\n" + payload +
                               (payload.back() == '\n' ? "" : "\n") + "ok\n";
    EXPECT_EQ(chip.control("coap get coap://10.0.2.2:" + std::to_string(base) + "/\n"), answer) << chip.output();
    EXPECT_EQ(chip.control("tls store psk coappsk " + dir.path() + "/psk.txt\n"), "ok\n");
    EXPECT_EQ(chip.control("coap get coaps://10.0.2.2:" + std::to_string(base + 3) + "/ psk coappsk\n"), answer)
        << chip.output();

    // A body in blocks, put on the server by libcoap's client: followed to
    // its end, byte-exact.
    std::string body;
    for (int i = 0; body.size() < 5000; ++i) body += "line " + std::to_string(i) + " of a block-wise body\n";
    body.resize(4999);
    body += '\n';
    std::ofstream(dir.path() + "/body.txt") << body;
    const system_test::Ran put = run("coap-client-notls -m put -f " + dir.path() + "/body.txt coap://127.0.0.1:" +
                                     std::to_string(base) + "/example_data 2>&1");
    ASSERT_EQ(put.status, 0) << put.out;
    EXPECT_EQ(chip.control("coap get coap://10.0.2.2:" + std::to_string(base) + "/example_data\n"),
              "coap 2.05 length 5000\n" + body + "ok\n");

    // A wrong key: the server never finishes the handshake; the command
    // answers the TLS failure once the handshake gives up, well within
    // the control socket's bound.
    std::ofstream(dir.path() + "/wrong.txt") << "client-1:00112233445566778899aabbccddeeff\n";
    EXPECT_EQ(chip.control("tls store psk wrongpsk " + dir.path() + "/wrong.txt\n"), "ok\n");
    const int64_t asked = system_test::now_ms();
    EXPECT_EQ(chip.control("coap get coaps://10.0.2.2:" + std::to_string(base + 3) + "/ psk wrongpsk\n"),
              "error: 104\n");
    EXPECT_LT(system_test::now_ms() - asked, 80000);

    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// Confirmable notifications of libcoap's server, each acknowledged with an
// empty ACK (no token): the server never answers one with an RST nor sends
// one again, and each reaches the demo once.
TEST(SystemCoap, ConfirmableNotificationsOfLibcoapsServerAreAcknowledgedCleanlyAndDeliveredOnce) {
    if (access("/usr/bin/coap-server-notls", X_OK) != 0 || access("/usr/bin/tcpdump", X_OK) != 0 ||
        access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "libcoap3-bin, tcpdump or tshark is not installed (scripts/setup installs them)";
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback needs root";
    TempDir dir("zv_coap_obs");
    ASSERT_FALSE(dir.path().empty());
    const std::string port = std::to_string(zv_test_port_base());
    const std::string pcap = dir.path() + "/observe.pcap";
    Program capture({"tcpdump", "-i", "lo", "--immediate-mode", "-U", "-w", pcap, "udp", "port", port});
    // Every packet written as it comes (no buffering block's delay before
    // the capture stops); the capture has begun once tcpdump wrote the
    // file's header.
    ASSERT_TRUE(system_test::poll_until([&] {
        struct stat st;
        return stat(pcap.c_str(), &st) == 0 && st.st_size >= 24;
    })) << "tcpdump did not start";
    Program server({"coap-server-notls", "-A", "127.0.0.1", "-p", port});
    ASSERT_FALSE(index_text(std::stoi(port)).empty()) << "coap-server-notls answers";

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_coap_obs", {"--env", "profile_certification=1"}));
    const system_test::Ran ran =
        run(chip, std::string("python3 ") + COAP_OBSERVE_SESSION + " " + chip.dir() + " " + port + " 6");
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find("PASS each notification delivered once"), std::string::npos) << ran.out;
    usleep(500 * 1000);
    kill(capture.pid, SIGINT);
    waitpid(capture.pid, nullptr, 0);
    capture.pid = -1;
    // type, code and token length of every CoAP message of the exchange
    const system_test::Ran read = run("tshark -r " + pcap + " -d udp.port==" + port +
                                      ",coap -T fields -e udp.srcport -e coap.type -e coap.code -e coap.token_len "
                                      "-e coap.mid 2>/dev/null");
    ASSERT_EQ(read.status, 0) << read.out;
    int resets = 0, empty_with_token = 0, notifications = 0;
    std::vector<std::string> notification_ids;
    std::istringstream lines(read.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string from, type, code, tkl, mid;
        f >> from >> type >> code >> tkl >> mid;
        if (type == "3") ++resets;
        if (code == "0" && tkl != "0" && !tkl.empty()) ++empty_with_token;
        if (from == port && type == "0" && code == "69") {
            ++notifications;
            notification_ids.push_back(mid);
        }
    }
    EXPECT_GE(notifications, 5) << read.out;
    EXPECT_EQ(resets, 0) << read.out;
    EXPECT_EQ(empty_with_token, 0) << read.out;
    std::sort(notification_ids.begin(), notification_ids.end());
    EXPECT_EQ(std::adjacent_find(notification_ids.begin(), notification_ids.end()), notification_ids.end())
        << "a notification sent again: " << read.out;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
}

}  // namespace
