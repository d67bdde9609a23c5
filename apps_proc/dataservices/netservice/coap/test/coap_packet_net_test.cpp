// A CoAP session against a real CoAP server on the host's loopback,
// through the IP stack and the modem's packet network (libslirp: the
// module at 10.0.2.15, the host as 10.0.2.2). The network runs in real
// time; the stack's clock moves on while the pump turns.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coap_session.h"
#include "ipstack_testing.h"
#include "netif.h"
#include "packet_net.h"

namespace {

using ipstack_test::Bytes;
using ipstack_test::Link;

uint32_t n32(uint32_t v) { return __builtin_bswap32(v); }

// A UDP port of the host's loopback for this process's server.
uint16_t host_port() { return uint16_t(40000 + (getpid() % 10000) * 2); }

// A host program for one test, stopped at the end.
class Server {
public:
    explicit Server(const std::vector<std::string> &argv) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));   // until it listens
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// What a host program printed.
std::string output_of(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct Network {
    packet_net::PacketNet net;
    std::mutex mu;
    std::deque<Bytes> inbox;
    Network() {
        net.set_output([this](uint32_t context, const uint8_t *p, uint32_t len) {
            if (context != 0) return;
            std::lock_guard<std::mutex> g(mu);
            inbox.emplace_back(p, p + len);
        });
    }
    ~Network() { net.set_output(nullptr); }

    // Moves packets both ways until done() or the real-time limit; the
    // stack's clock moves 10 ms a turn so that the "coap" task runs.
    bool pump(Link &link, const std::function<bool()> &done, int limit_ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            for (const ipstack_test::Sent &s : link.sent) net.input(0, s.bytes.data(), uint32_t(s.bytes.size()));
            link.sent.clear();
            std::deque<Bytes> got;
            {
                std::lock_guard<std::mutex> g(mu);
                got.swap(inbox);
            }
            for (const Bytes &p : got) EXPECT_TRUE(link.inject(p, 0x0800));
            if (!got.empty()) ipstack_test::settle();
            ipstack_test::wait_ms(10);
            if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
};

struct Result {
    bool done = false;
    int code = -1;
    std::string payload;
};
Result *g_result;

void on_complete(zvapi_Coap_Session_Hdl_t, coap_transaction_result *, zvapi_Coap_Packet_t *response) {
    g_result->done = true;
    if (response != nullptr) {
        g_result->code = response->code;
        g_result->payload.assign(reinterpret_cast<const char *>(response->payload), response->payload_len);
    }
    coap_message_free(response, nullptr);
}

TEST(CoapPacketNet, AConGetOfTheRootFromCoapServerGets205AndItsIndexText) {
    if (access("/usr/bin/coap-server-notls", X_OK) != 0) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    const uint16_t port = host_port();
    Server server({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(port)});
    ASSERT_TRUE(server.running());
    // The same GET by libcoap's own client: the text the session must get.
    std::string want = output_of("coap-client-notls -m get coap://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(want.empty());
    want.pop_back();   // the client ends what it prints with a line end
    Network n;
    ASSERT_TRUE(n.net.up(0));
    ipstack_test::run([&] {
        netif_addr_info info{};
        info.family = NET_AF_INET;
        info.addr.v4 = n32(0x0A00020F);
        info.gateway.v4 = n32(0x0A000202);
        info.subnet_mask = n32(0xFFFFFF00);
        ASSERT_EQ(netif_config_addrs("rmnet_data0", &info, 1500), 0);
        Link link("rmnet_data0");
        coap_task_forget();
        coap_init();
        static std::atomic<bool> task_ended;
        task_ended = false;
        zvrt_thread task = nullptr;
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "coap");
        zvrt_thread_attr_set_priority(&attr, 50);
        zvrt_thread_attr_set_stack_size(&attr, 8096);
        ASSERT_EQ(zvrt_thread_create(
                      &task, &attr,
                      [](void *) {
                          coap_task_loop();
                          task_ended = true;
                      },
                      nullptr),
                  0);
        zvapi_Coap_Session_Info_t si{};
        si.max_retransmissions = 4;
        si.ack_timeout_s = 2;
        si.ack_random_factor = 1.5;
        si.max_latency_s = 100;
        coap_session *s = coap_session_create(&si);
        ASSERT_NE(s, nullptr);
        const std::string peer = "10.0.2.2";
        coap_connection_config cfg{};
        cfg.sec_mode = COAP_SEC_NONE;
        cfg.family = COAP_FAMILY_IPV4;
        cfg.peer_host = peer.c_str();
        cfg.peer_port = port;
        coap_session_lock(s->mutex);
        ASSERT_EQ(connection_create(s, &cfg), COAP_CONN_OK);
        coap_session_unlock(s->mutex);
        Result result;
        g_result = &result;
        zvapi_Coap_Packet_t get{};
        coap_message_init(&get, COAP_TYPE_CON, 1, coap_session_next_msg_id(s));
        coap_transaction_params p{s, nullptr, &get, 4};
        coap_transaction *t = transaction_new(&p);
        ASSERT_NE(t, nullptr);
        t->callback = on_complete;
        t->peer = s->conn;
        coap_session_lock(s->mutex);
        EXPECT_EQ(transaction_send(s, t), 0);
        coap_session_unlock(s->mutex);
        EXPECT_TRUE(n.pump(link, [&] { return result.done; }, 10000));
        EXPECT_EQ(result.code, 69) << "2.05";
        EXPECT_EQ(result.payload, want);
        coap_close(s);
        coap_message_free_options(&get, nullptr);
        coap_task_stop();
        n.pump(link, [&] { return task_ended.load(); }, 3000);
        EXPECT_TRUE(task_ended);
    });
}

}  // namespace
