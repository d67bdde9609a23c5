// The codec against an independent CoAP implementation (libcoap's client
// and server, on the host's loopback): what its client sends parses to what
// it was given and is written back byte for byte, and its server answers a
// request built with the setters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "coap_test_util.h"

// Runs libcoap's command-line client and server as child processes and trades datagrams with them
// over loopback UDP. For three tests the client sends to a socket the test owns, and the captured
// bytes pass through the parser, the getters and the serializer. The last test goes the other way:
// a request built with the setters is sent to a server process and its answer is parsed. Sockets
// and processes are tied to scopes, so both programs have to be found on the PATH but nothing
// needs stopping by hand.
extern char **environ;

namespace {

using namespace coap_test;

class Udp {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // socket is bound before any client starts, so a datagram that arrives before receive() is
    // called waits in its buffer.
    Udp() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Udp() { close(fd_); }
    uint16_t port() const { return port_; }
    // One datagram within ms, or empty.
    Bytes receive(int ms) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout (0) and a poll error (-1) both end as an empty result, as does a datagram of
        // no bytes; callers can't tell them apart.
        if (poll(&p, 1, ms) != 1) return {};
        Bytes buf(2048);
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
    void send_to(uint16_t port, const Bytes &d) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A peer program for the length of a scope.
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 0, 0);
        // On failure the pid is unspecified, so it is set to -1 for the destructor and running()
        // to test. A positive pid shows that the spawn succeeded, not that the program is still
        // alive.
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Peer() {
        // This guard matters: kill() with pid -1 would signal every process the user may signal,
        // and with 0 the test's own process group.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// The first datagram the client sends for its arguments.
Bytes client_datagram(Udp &udp, std::vector<std::string> args) {
    std::vector<std::string> argv = {"coap-client-notls", "-B", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.back() = "coap://127.0.0.1:" + std::to_string(udp.port()) + argv.back();
    Peer client(argv);
    EXPECT_TRUE(client.running());
    // The datagram is received before client is destroyed, so the process lives through the wait
    // of up to 5 seconds and is then terminated.
    return udp.receive(5000);
}

std::string uri_path(zvapi_Coap_Packet_t *m) {
    char *text = nullptr;
    const int n = coap_get_uri_path(m, &text, nullptr);
    if (n < 0) return "(none)";
    std::string s(text, size_t(n));
    // The getter hands over an allocated text, so it is copied and freed here.
    coap_mem_free(nullptr, text);
    return s;
}

class CoapPeer : public ChipTest {};

TEST_F(CoapPeer, AGetWithAcceptAndBlock2ReadsAsGivenAndIsWrittenBack) {
    Udp udp;
    // "2,64" asks for block 2 in blocks of 64 bytes, which the getter below must split again into
    // number and size.
    const Bytes d = client_datagram(udp, {"-A", "50", "-b", "2,64", "-T", "tk42", "/r"});
    ASSERT_FALSE(d.empty());
    Msg msg;
    ASSERT_EQ(parse_exact(msg, d), 0);
    EXPECT_EQ(msg->type, COAP_TYPE_CON);
    EXPECT_EQ(msg->code, 1);
    EXPECT_EQ(uri_path(msg.get()), "/r");
    const uint16_t *accept = nullptr;
    ASSERT_EQ(coap_get_accept(msg.get(), &accept), 1);
    EXPECT_EQ(accept[0], 50);
    uint32_t num = 0;
    uint16_t size = 0;
    ASSERT_EQ(coap_get_block2(msg.get(), &num, nullptr, &size, nullptr), 1);
    EXPECT_EQ(num, 2u);
    EXPECT_EQ(size, 64);
    const uint8_t *token = nullptr;
    ASSERT_EQ(coap_get_token(msg.get(), &token), 4);
    // The client counts its tokens on from the one it is given.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(token), 3), "tk4");
    EXPECT_EQ(serialize(msg.get()), d);
}

TEST_F(CoapPeer, APutWithContentFormatAndAPayloadReadsAsGivenAndIsWrittenBack) {
    Udp udp;
    const std::string body(100, 'v');
    const Bytes d = client_datagram(udp, {"-m", "put", "-t", "42", "-e", body, "/data/x"});
    ASSERT_FALSE(d.empty());
    Msg msg;
    ASSERT_EQ(parse_exact(msg, d), 0);
    EXPECT_EQ(msg->code, 3);
    EXPECT_EQ(uri_path(msg.get()), "/data/x");
    uint16_t format = 0;
    ASSERT_EQ(coap_get_content_format(msg.get(), &format), 1);
    EXPECT_EQ(format, 42);
    const uint8_t *payload = nullptr;
    ASSERT_EQ(coap_get_payload(msg.get(), &payload), 100);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(payload), 100), body);
    EXPECT_EQ(serialize(msg.get()), d);
}

TEST_F(CoapPeer, AnObserveRegisterReadsAsGivenAndIsWrittenBack) {
    Udp udp;
    const Bytes d = client_datagram(udp, {"-s", "10", "/obs"});
    ASSERT_FALSE(d.empty());
    Msg msg;
    ASSERT_EQ(parse_exact(msg, d), 0);
    // Starts at a value other than the expected 0, so a getter that leaves it unwritten fails the
    // test.
    uint32_t observe = 99;
    ASSERT_EQ(coap_get_observe(msg.get(), &observe), 1);
    EXPECT_EQ(observe, 0u);   // register
    EXPECT_EQ(uri_path(msg.get()), "/obs");
    EXPECT_EQ(serialize(msg.get()), d);
}

TEST_F(CoapPeer, TheServerAnswersAGetBuiltWithTheSetters) {
    uint16_t port = 0;
    {
        // The inner scope closes the probe, releasing the port before the server has to bind it.
        Udp probe;   // a free port for the server
        port = probe.port();
    }
    Peer server({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(port)});
    ASSERT_TRUE(server.running());

    Msg req;
    coap_message_init(req.get(), COAP_TYPE_CON, 1, 0x5A17);
    const uint8_t token[] = {0xC0, 0xFF, 0xEE};
    ASSERT_EQ(coap_set_token(req.get(), token, sizeof token), 3);
    ASSERT_EQ(coap_set_uri_path(req.get(), "/", 1, nullptr), 0);
    ASSERT_EQ(coap_message_add_option_order(req.get(), ZVAPI_COAP_OPTION_URI_PATH, nullptr), 0);
    const Bytes out = serialize(req.get());
    // 0x43 is version 1, type CON and token length 3; then come GET, the message ID and the token.
    // Nothing follows, because the root path "/" yields no Uri-Path option.
    EXPECT_EQ(out, (Bytes{0x43, 0x01, 0x5A, 0x17, 0xC0, 0xFF, 0xEE}));

    // The server may still be starting: send until it answers.
    Udp udp;
    Bytes answer;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.empty() && std::chrono::steady_clock::now() < until) {
        // Each resend carries the same message ID and token, so the checks below hold whichever
        // copy is answered.
        udp.send_to(port, out);
        answer = udp.receive(200);
    }
    ASSERT_FALSE(answer.empty()) << "no answer from coap-server-notls";
    Msg resp;
    ASSERT_EQ(parse_exact(resp, answer), 0);
    EXPECT_EQ(resp->type, COAP_TYPE_ACK);
    // The class sits in the top three bits: 2 * 32 + 5 = 69.
    EXPECT_EQ(resp->code, 69);   // 2.05 Content
    EXPECT_EQ(resp->msg_id, 0x5A17);
    const uint8_t *got = nullptr;
    ASSERT_EQ(coap_get_token(resp.get(), &got), 3);
    EXPECT_EQ(std::memcmp(got, token, 3), 0);
    EXPECT_GT(resp->payload_len, 0);
}

}  // namespace
