// The modem's packet network (libslirp: the module at 10.0.2.15, the host
// as 10.0.2.2, DNS at 10.0.2.3) joined to the IP stack's data interface,
// for the CoAP tests against servers on the host's loopback. The network
// runs in real time; the stack's clock moves on while the pump turns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "coap_host_server.h"
#include "coap_session.h"
#include "ipstack_testing.h"
#include "packet_net.h"
#include "zvapi_coap.h"
#include "zvrt.h"

namespace coap_pump {

using ipstack_test::Bytes;
using ipstack_test::Link;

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

// Calls that wait on the network (a handshake) run on a kernel thread of
// their own while the test moves the packets.
struct Pumped {
    std::function<int()> fn;
    std::atomic<int> rc{1000};
};
inline Pumped *g_pumped;

// fn's result, the network pumped until it returned (1000 when it did not).
inline int run_pumped(Network &n, Link &link, std::function<int()> fn) {
    static Pumped calls[4];   // a thread given up on may still use its record
    static int next = 0;
    Pumped &c = calls[next++ % 4];
    c.fn = std::move(fn);
    c.rc = 1000;
    g_pumped = &c;
    zvrt_thread t = nullptr;
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "pumped");
    zvrt_thread_attr_set_priority(&attr, 60);
    zvrt_thread_attr_set_stack_size(&attr, 16384);
    if (zvrt_thread_create(&t, &attr, [](void *) { g_pumped->rc = g_pumped->fn(); }, nullptr) != 0) return 1000;
    n.pump(link, [&] { return c.rc != 1000; }, 20000);
    return c.rc;
}

inline int connect_pumped(Network &n, Link &link, zvapi_Coap_Session_Hdl_t h, const coap_connection_config &cfg) {
    return run_pumped(n, link, [h, &cfg] { return zvapi_Coap_Create_Connection(h, &cfg); });
}

// A CON GET of the root through the interface; what came back.
inline coap_host::Result get_root(Network &n, Link &link, zvapi_Coap_Session_Hdl_t h) {
    coap_host::Result result;
    coap_host::g_result = &result;
    zvapi_Coap_Packet_t *get = nullptr;
    EXPECT_EQ(zvapi_Coap_Init_Message(h, &get, COAP_TYPE_CON, 1), 0);
    zvapi_Coap_Message_Params_t params{};
    params.callback = coap_host::on_complete;
    EXPECT_EQ(zvapi_Coap_Send_Message(h, get, &params), 0);
    EXPECT_TRUE(n.pump(link, [&] { return result.done; }, 10000));
    zvapi_Coap_Free_Message(h, get);
    return result;
}

}  // namespace coap_pump
