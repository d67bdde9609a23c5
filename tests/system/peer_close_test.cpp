// Host peers that close their end while the module is still sending: a TLS
// server that serves one connection and ends (openssl s_server -naccept 1),
// and peers that take the first bytes of a connection and close it, after a
// TLS client hello or in the middle of a long HTTP request over plain TCP.
// Each call answers its error; no process dies (the modem's packet network
// writes on the host socket the peer closed), the chip never restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "host_program.h"
#include "temp_dir.h"
#include "zv_test_ports.h"

namespace {

constexpr int kBoundMs = 60000;

using system_test::ChipRunner;
using system_test::run;

// Takes connections on the port; from each reads the first N bytes (none
// for 0), waits, and closes: with a FIN ("fin"; a reset all the same when
// bytes were left unread), or with a reset ("rst").
constexpr const char kCloser[] = R"(import socket, struct, sys, time
port, mode, first, wait = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
while True:
    c, _ = s.accept()
    if first:
        c.recv(first)
    time.sleep(wait)
    if mode == "rst":
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
)";

using Program = system_test::HostProgram;

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(SystemPeerClose, APeerClosingWhileTheModuleSendsFailsTheCallAndNothingDiesOrRestarts) {
    TempDir dir("zv_peer_close");
    ASSERT_FALSE(dir.path().empty());
    const std::string d = dir.path();
    const system_test::Ran made = run(
        "cd " + d + " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 30 -subj /CN=zv-close-ca 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=peer.test 2>&1 && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    std::ofstream(d + "/closer.py") << kCloser;

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_peer_close"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    const std::string reason_before = read_file(chip.dir() + "/reset_reason");
    ASSERT_EQ(chip.control("tls store ca ca " + d + "/ca.pem\n"), "ok\n");
    std::string call = chip.control("call up internet ipv4\n");
    for (int i = 0; i < 50 && call.find("no handle") != std::string::npos; ++i) {
        usleep(200 * 1000);
        call = chip.control("call up internet ipv4\n");
    }
    ASSERT_EQ(call.substr(call.size() - 3), "ok\n") << call;

    const int base = zv_test_port_base();
    const std::string tls_port = std::to_string(base), fin_port = std::to_string(base + 1),
                      rst_port = std::to_string(base + 2), unread_port = std::to_string(base + 3);
    Program fin({"python3", d + "/closer.py", fin_port, "fin", "16", "0.05"});
    Program rst({"python3", d + "/closer.py", rst_port, "rst", "16", "0.05"});
    // reads nothing: the request waits unread in its socket when it closes
    Program unread({"python3", d + "/closer.py", unread_port, "fin", "0", "0.3"});
    usleep(500 * 1000);
    // A request long enough to take several segments.
    const std::string path(1900, 'p');
    struct Case {
        const char *what;
        std::string request;
        bool serve_once;   // an s_server for one connection before the request
    } cases[] = {
        {"TLS with a server that serves one connection", "tls connect 10.0.2.2 " + tls_port + " ca\n", true},
        {"TLS with a peer closing after the client hello", "tls connect 10.0.2.2 " + fin_port + " ca\n", false},
        {"TLS with a peer resetting after the client hello", "tls connect 10.0.2.2 " + rst_port + " ca\n", false},
        {"TCP with a peer closing mid-request", "http get http://10.0.2.2:" + fin_port + "/" + path + "\n", false},
        {"TCP with a peer resetting mid-request", "http get http://10.0.2.2:" + rst_port + "/" + path + "\n", false},
        {"TCP with a peer closing on an unread request",
         "http get http://10.0.2.2:" + unread_port + "/" + path + "\n", false},
        {"TLS with a peer closing on an unread client hello", "tls connect 10.0.2.2 " + unread_port + " ca\n", false},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Case &c : cases) {
            std::optional<Program> server;
            if (c.serve_once) {
                server.emplace(std::vector<std::string>{"openssl", "s_server", "-quiet", "-tls1_2", "-naccept", "1",
                                                        "-accept", "127.0.0.1:" + tls_port, "-cert", d + "/srv.pem",
                                                        "-key", d + "/srv.key"});
                usleep(400 * 1000);
            }
            const std::string answer = chip.control(c.request);
            // the one-connection server may let the handshake end first
            const bool reported = answer.rfind("error: ", 0) == 0 || answer.find("ok\n") != std::string::npos;
            EXPECT_TRUE(reported) << c.what << ": " << answer;
            EXPECT_EQ(answer.find("did not answer"), std::string::npos) << c.what << ": " << answer;
        }
    }
    // Every process lives on and the chip never restarted.
    usleep(500 * 1000);
    EXPECT_EQ(chip.control("status\n").find("error"), std::string::npos);
    EXPECT_EQ(chip.output().find(" ended ("), std::string::npos) << chip.output();
    EXPECT_EQ(system_test::count(chip.output(), "zv_launch: chip up"), 1u) << chip.output();
    EXPECT_EQ(chip.output().find("restarting"), std::string::npos) << chip.output();
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), reason_before);
    // the call is still there and carries a handshake
    {
        Program server({"openssl", "s_server", "-quiet", "-tls1_2", "-www", "-accept", "127.0.0.1:" + tls_port,
                        "-cert", d + "/srv.pem", "-key", d + "/srv.key"});
        usleep(400 * 1000);
        const std::string answer = chip.control("tls connect 10.0.2.2 " + tls_port + " ca\n");
        EXPECT_NE(answer.find("ok\n"), std::string::npos) << answer << chip.output();
    }
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace
