// The stack's first data interface joined to the modem's packet network
// (slirp: the host's loopback is 10.0.2.2), for the network benchmarks: the
// interface's IPv4 set-up as a data call gives it, and a pump that moves
// packets between the interface's link and the packet network.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "ipstack_testing.h"
#include "netif.h"
#include "packet_net.h"

namespace bench_net {

class PacketNetStack {
public:
    using Bytes = std::vector<uint8_t>;
    using Clock = std::chrono::steady_clock;

    PacketNetStack() {
        net_.set_output([this](uint32_t context, const uint8_t *p, uint32_t len) {
            if (context != 0) return;
            std::lock_guard<std::mutex> g(mu_);
            inbox_.emplace_back(p, p + len);
        });
    }
    ~PacketNetStack() { net_.set_output(nullptr); }
    PacketNetStack(const PacketNetStack &) = delete;
    PacketNetStack &operator=(const PacketNetStack &) = delete;

    // The packet network's context 0 up.
    bool up() { return net_.up(0); }
    // On the stack's thread: rmnet_data0 as 10.0.2.15/24, gateway 10.0.2.2.
    static bool configure() {
        netif_addr_info info{};
        info.family = NET_AF_INET;
        info.addr.v4 = __builtin_bswap32(0x0A00020Fu);
        info.gateway.v4 = __builtin_bswap32(0x0A000202u);
        info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
        return netif_config_addrs("rmnet_data0", &info, 1500) == 0;
    }
    // Moves packets both ways until done() (false when limit_ms passed first).
    bool pump_until(ipstack_test::Link &link, const std::function<bool()> &done, uint32_t limit_ms) {
        const auto limit = Clock::now() + std::chrono::milliseconds(limit_ms);
        while (Clock::now() < limit) {
            if (done()) return true;
            step(link);
        }
        return done();
    }
    // Moves packets both ways for ms.
    void pump_for(ipstack_test::Link &link, uint32_t ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        do step(link);
        while (Clock::now() < until);
    }

private:
    void step(ipstack_test::Link &link) {
        for (const ipstack_test::Sent &s : link.sent) net_.input(0, s.bytes.data(), uint32_t(s.bytes.size()));
        link.sent.clear();
        std::deque<Bytes> got;
        {
            std::lock_guard<std::mutex> g(mu_);
            got.swap(inbox_);
        }
        for (const Bytes &p : got) link.inject(p, 0x0800);
        if (!got.empty()) ipstack_test::settle();
        ipstack_test::wait_ms(1);
    }

    packet_net::PacketNet net_;
    std::mutex mu_;
    std::deque<Bytes> inbox_;
};

}  // namespace bench_net
