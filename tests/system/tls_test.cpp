// TLS from the control socket, as a new user tries it: a CA list and a PSK
// table stored from host files with "tls store", listed by "tls", kept
// sealed across a chip restart, and the CA list then used for a client
// handshake with openssl's s_server on the host's loopback (10.0.2.2 from
// the module) over a data call. Bad input answers with its code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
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

// Handshakes with s_server on the host's loopback: the stored CA list "ca"
// trusts it, "other" does not, and a wrong name is told apart.
void handshakes(ChipRunner &chip, const std::string &d) {
    const std::string port = std::to_string(zv_test_port_base());
    const pid_t server = fork();
    if (server == 0) {
        execlp("openssl", "openssl", "s_server", "-quiet", "-tls1_2", "-no_ticket", "-www", "-accept",
               ("127.0.0.1:" + port).c_str(), "-cert", (d + "/srv.pem").c_str(), "-key", (d + "/srv.key").c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(500 * 1000);
    EXPECT_EQ(chip.control("tls connect 10.0.2.2 " + port + " ca peer.test\n"), "-20007\nok\n") << chip.output();
    EXPECT_EQ(chip.control("tls connect 10.0.2.2 " + port + " other peer.test\n"), "error: -20010\n");
    EXPECT_EQ(chip.control("tls connect 10.0.2.2 " + port + " ca other.test\n"), "error: -20009\n");
    EXPECT_EQ(chip.control("tls connect 10.0.2.2 " + port + " psk1\n").rfind("error: CA list not loaded: ", 0), 0u);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

TEST(SystemTls, ACaListStoredFromTheControlSocketOutlivesARestartAndTrustsItsServer) {
    TempDir dir("zv_tls_ctl");
    ASSERT_FALSE(dir.path().empty());
    const std::string d = dir.path();
    const system_test::Ran made = run(
        "cd " + d + " && printf 'subjectAltName=DNS:peer.test\\n' > ext && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 30 -subj /CN=zv-ctl-ca 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=peer.test 2>&1 && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 "
        "-extfile ext 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key "
        "-out other.pem -days 30 -subj /CN=zv-other-ca 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    std::ofstream(d + "/psk.txt") << "cl1:0aFF\n";
    std::ofstream(d + "/bad_psk.txt") << "cl1:0aF\n";

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_tls"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    EXPECT_EQ(chip.control("tls store ca ca " + d + "/ca.pem\n"), "ok\n");
    EXPECT_EQ(chip.control("tls store ca other " + d + "/other.pem\n"), "ok\n");
    EXPECT_EQ(chip.control("tls store psk psk1 " + d + "/psk.txt\n"), "ok\n");
    // refused input: a PSK line of odd digits, a missing file, a bad kind, a bad name
    EXPECT_EQ(chip.control("tls store psk psk2 " + d + "/bad_psk.txt\n"), "error: -1\n");
    EXPECT_EQ(chip.control("tls store ca ca2 " + d + "/none.pem\n").rfind("error: cannot read ", 0), 0u);
    EXPECT_EQ(chip.control("tls store key k " + d + "/ca.pem\n").rfind("error: usage: tls", 0), 0u);
    EXPECT_EQ(chip.control("tls store ca a/b " + d + "/ca.pem\n"), "error: -1\n");
    EXPECT_EQ(chip.control("tls delete psk nothing\n"), "error: -1\n");
    const std::string listed = chip.control("tls\n");
    EXPECT_NE(listed.find("stored ca ca\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("stored ca other\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("stored psk psk1\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("psk2"), std::string::npos) << listed;

    chip.control("pshold\n");
    ASSERT_TRUE(chip.wait_for("zv_launch: chip reset (PS_HOLD); restarting", kBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs, 2)) << chip.output();
    std::string after;
    for (int i = 0; i < 50 && after.find("stored ca ca\n") == std::string::npos; ++i) {
        after = chip.control("tls\n");
        if (after.find("stored ca ca\n") == std::string::npos) usleep(200 * 1000);
    }
    EXPECT_NE(after.find("stored ca ca\n"), std::string::npos) << after;

    // the handshake needs a data call on "rmnet_data0"
    const std::string call = chip.control("call up internet ipv4\n");
    const bool calls = call.rfind("error: unknown command", 0) != 0;
    if (calls) {
        ASSERT_EQ(call.substr(call.size() - 3), "ok\n") << call;
        handshakes(chip, d);
    }
    EXPECT_EQ(chip.control("tls delete ca other\n"), "ok\n");
    EXPECT_EQ(chip.control("tls\n").find("stored ca other\n"), std::string::npos);
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
    if (!calls) GTEST_SKIP() << "no data calls from the control socket: the handshakes were not tried";
}

}  // namespace
