// The stack's test link on "rmnet_data0" joined to the first context of the
// modem's packet network (libslirp), for tests against real peers on the
// host's loopback. The network runs on its own thread in real time; the
// stack in virtual time stands still while the test waits for its answers,
// unless the exchange lets it go on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "ipstack_testing.h"
#include "packet_net.h"

namespace packet_net_exchange {

using ipstack_test::Bytes;

// Packets from the network, handed over between its thread and the test's.
struct Inbox {
    std::mutex mu;
    std::deque<Bytes> packets;
};

// Collects what the network sends to context 0.
inline void collect(packet_net::PacketNet &net, Inbox &inbox) {
    net.set_output([&inbox](uint32_t context, const uint8_t *p, uint32_t len) {
        if (context != 0) return;
        std::lock_guard<std::mutex> g(inbox.mu);
        inbox.packets.emplace_back(p, p + len);
    });
}

// Moves what the stack sent into the network and what the network sent
// into the stack until done() or the real-time limit; advance_ms of
// virtual time go by each turn (for callers that wait on the stack's
// clock meanwhile).
template <typename Done>
bool exchange(packet_net::PacketNet &net, ipstack_test::Link &link, Inbox &inbox, Done done,
              std::chrono::milliseconds limit = std::chrono::milliseconds(5000), uint32_t advance_ms = 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        for (const ipstack_test::Sent &s : link.sent) net.input(0, s.bytes.data(), uint32_t(s.bytes.size()));
        link.sent.clear();
        std::deque<Bytes> got;
        {
            std::lock_guard<std::mutex> g(inbox.mu);
            got.swap(inbox.packets);
        }
        for (const Bytes &p : got) EXPECT_TRUE(link.inject(p, 0x0800));
        if (!got.empty()) ipstack_test::settle();
        if (advance_ms != 0) ipstack_test::wait_ms(advance_ms);
        if (done()) return true;
        if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace packet_net_exchange
