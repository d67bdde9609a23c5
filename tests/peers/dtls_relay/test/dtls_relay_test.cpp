// The DTLS relay against openssl's DTLS client and a UDP echo on the
// loopback: a session with the right key or a certificate of the CA gets
// its datagrams through and the answers back; a wrong key gets no
// session, a client without certificate or one of another CA is refused,
// and nothing of theirs reaches the server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "zv_build_file.h"

namespace {

using peer_process::Child;
using peer_process::free_port;
using peer_process::now_ms;

// A UDP echo on 127.0.0.1 counting what it got.
class Echo {
public:
    // The address asks for port 0, so the system picks a free one and getsockname reads it back.
    // The thread starts last, once the socket and port it depends on are set.
    Echo() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 50 ms timeout bounds how long the destructor's join waits: without it, a
                // quiet socket would hold the thread in recvfrom and stop_ would go unseen.
                if (poll(&p, 1, 50) <= 0) continue;
                char b[2048];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n <= 0) continue;
                // Counted before the answer goes out, so a test that has seen its text come back
                // reads a count that includes it.
                received_++;
                sendto(fd_, b, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
            }
        });
    }
    // The order matters: the thread uses fd_ until it is joined, and destroying a std::thread that
    // is still joinable ends the program.
    ~Echo() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int received() const { return received_; }

private:
    int fd_ = -1;
    // Written before the thread starts and not changed afterwards, so it needs no atomic; the two
    // fields below are shared between running threads.
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

// Gives the wait status of std::system, not the exit code: 0 means the command ran and succeeded,
// while an exit code of 1 shows as 256 on Linux.
int shell(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class DtlsRelay : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zv_dtls_relay_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { shell("rm -rf " + dir_); }
    // An EC CA (NAME_ca.pem) and a certificate it signs (NAME.pem, NAME_key.pem).
    void make_pki(const std::string &name) {
        const std::string d = dir_ + "/" + name;
        // With -nodes the keys are stored unencrypted, so no openssl process stops to ask for a
        // passphrase.
        ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                        name + "-ca -keyout " + d + "_ca_key.pem -out " + d + "_ca.pem"),
                  0);
        // The request stays in the directory beside the key, so another CA can sign the same key
        // later.
        ASSERT_EQ(shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
                        " -keyout " + d + "_key.pem -out " + d + ".csr"),
                  0);
        ASSERT_EQ(shell("openssl x509 -req -in " + d + ".csr -CA " + d + "_ca.pem -CAkey " + d + "_ca_key.pem -days 2 " +
                        "-CAcreateserial -out " + d + ".pem"),
                  0);
    }
    // The relay started and listening.
    std::unique_ptr<Child> relay(uint16_t port, uint16_t to, const std::vector<std::string> &mode) {
        std::vector<std::string> argv{DTLS_RELAY_BIN, "--port", std::to_string(port), "--to",
                                      "127.0.0.1:" + std::to_string(to)};
        argv.insert(argv.end(), mode.begin(), mode.end());
        auto r = std::make_unique<Child>(argv);
        // Waiting for this line keeps a client from sending to a port nobody has bound yet. It is
        // an EXPECT because the ASSERT macros need a function returning void.
        EXPECT_TRUE(r->wait_for("listening " + std::to_string(port), 10000)) << r->out_text();
        return r;
    }
    // Returns without waiting for the handshake; callers watch the relay's output to learn how it
    // ended.
    std::unique_ptr<Child> client(uint16_t port, const std::vector<std::string> &mode) {
        std::vector<std::string> argv{"openssl", "s_client", "-dtls1_2", "-quiet", "-connect",
                                      "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), mode.begin(), mode.end());
        return std::make_unique<Child>(argv);
    }
    std::string dir_;
};

TEST_F(DtlsRelay, PreSharedKeySessionsPassDatagramsBothWaysAndAWrongKeyGetsNone) {
    Echo echo;
    const uint16_t port = free_port();
    auto r = relay(port, echo.port(), {"--psk", "dev1:0a1b2c3d"});
    // Shared by both clients, so that they differ only in the key.
    const std::vector<std::string> psk{"-psk_identity", "dev1", "-cipher", "PSK-AES128-CCM8:@SECLEVEL=0"};
    {
        std::vector<std::string> good = psk;
        good.insert(good.end(), {"-psk", "0a1b2c3d"});
        auto c = client(port, good);
        ASSERT_TRUE(r->wait_for("session 127.0.0.1:", 20000)) << r->out_text() << c->out_text();
        c->send("hello relay\n");
        // The client's input is a pipe, which echoes nothing by itself, so finding the text means
        // it went through the relay to the echo and back.
        EXPECT_TRUE(c->wait_for("hello relay", 20000)) << c->out_text();
        EXPECT_EQ(echo.received(), 1);
    }
    std::vector<std::string> bad = psk;
    bad.insert(bad.end(), {"-psk", "ffffffff"});
    // A byte offset into the relay's output, not a number of sessions: the search below starts
    // here and so passes over the first client's "session " line.
    const size_t sessions_before = r->out_text().size();
    auto c = client(port, bad);
    // A wrong key shows at the Finished message, whose records DTLS drops:
    // the handshake never completes.
    c->send("never\n");
    // That something does not happen can't be polled for, so the handshake gets a fixed time
    // before the checks.
    sleep(3);
    EXPECT_EQ(r->out_text().find("session ", sessions_before), std::string::npos) << r->out_text();
    EXPECT_EQ(echo.received(), 1) << "nothing of the refused client reached the server";
}

TEST_F(DtlsRelay, CertificateSessionsNeedAClientCertificateOfTheCa) {
    make_pki("dev");
    make_pki("other");
    Echo echo;
    const uint16_t port = free_port();
    const std::string d = dir_ + "/";
    // The relay's own certificate comes from the same CA as the device's.
    make_pki("relay");
    // Replaces the relay.pem that make_pki signed with the relay's own CA. The request carries the
    // public half of relay_key.pem, so key and new certificate still match.
    ASSERT_EQ(shell("openssl x509 -req -in " + d + "relay.csr -CA " + d + "dev_ca.pem -CAkey " + d +
                    "dev_ca_key.pem -days 2 -CAcreateserial -out " + d + "relay.pem"),
              0);
    auto r = relay(port, echo.port(), {"--cert", d + "relay.pem", "--key", d + "relay_key.pem", "--ca", d + "dev_ca.pem"});
    {
        auto c = client(port, {"-cert", d + "dev.pem", "-key", d + "dev_key.pem", "-CAfile", d + "dev_ca.pem",
                               "-cipher", "ECDHE-ECDSA-AES128-CCM8"});
        ASSERT_TRUE(r->wait_for("session 127.0.0.1:", 20000)) << r->out_text() << c->out_text();
        c->send("hello cert\n");
        EXPECT_TRUE(c->wait_for("hello cert", 20000)) << c->out_text();
    }
    struct Case {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"no client certificate", {"-CAfile", d + "dev_ca.pem"}},
        {"a certificate of another CA", {"-cert", d + "other.pem", "-key", d + "other_key.pem"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Counts over the whole output so far, reading what is new on each search; at++ moves past
        // the last match, which would otherwise be found again forever.
        const auto refused = [&] {
            size_t n = 0;
            for (size_t at = 0; (at = r->out_text().find("refused ", at)) != std::string::npos; at++) n++;
            return n;
        };
        // In the second round the output already holds the first client's refusal, so only a rise
        // above this count shows a new one.
        const size_t refusals = refused();
        auto c = client(port, k.args);
        const int64_t end = now_ms() + 20000;
        size_t n = refusals;
        while ((n = refused()) == refusals && now_ms() < end) usleep(50 * 1000);
        // n keeps the count of the last poll; after 20 seconds without a refusal it still equals
        // the baseline and the check fails.
        EXPECT_GT(n, refusals) << r->out_text() << c->out_text();
        c->send("never\n");
    }
    // Gives a datagram passed on by mistake time to reach the echo; the one expected is "hello
    // cert".
    usleep(300 * 1000);
    EXPECT_EQ(echo.received(), 1);
}

}  // namespace
