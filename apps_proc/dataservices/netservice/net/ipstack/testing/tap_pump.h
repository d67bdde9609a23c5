// The stack's test link on "ecm5" joined to a TAP device in a private
// network namespace (Linux as the tethered host).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "ipstack_testing.h"
#include "net_port.h"
#include "sim_tap_link.h"
#include "socket.h"

namespace tap_pump {

using Drop = std::function<bool(const ipstack_test::Bytes &)>;

// Moves frames between the stack's link and the TAP device until done()
// or the real-time limit; the stack's clock goes on by a millisecond a turn.
// drop, when given, is asked for each frame of the stack: true loses it.
inline bool pump(ipstack_test::Link &link, sim_tap::TapLink &tap, const std::function<bool()> &done, int limit_ms,
                 const Drop &drop = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        ipstack_test::wait_ms(1);
        for (const ipstack_test::Sent &s : link.sent)
            if (!drop || !drop(s.bytes)) tap.send(s.bytes);
        link.sent.clear();
        ipstack_test::Bytes frame;
        while (tap.receive(&frame, 1)) link.inject(frame);
    }
    return done();
}

template <typename F>
auto locked(F f) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    auto r = f();
    net_resource_unlock(NET_LOCK_STACK);
    return r;
}

inline void nonblocking(int32_t fd) {
    locked([&] { return sock_desc_to_socket(fd)->state |= SS_NBIO; });
}

// Sends data on a non-blocking stream socket and reads the echo until it
// all came back (or two minutes passed).
inline ipstack_test::Bytes echo_through(ipstack_test::Link &link, sim_tap::TapLink &tap, int32_t fd,
                                        const ipstack_test::Bytes &data, const Drop &drop = nullptr) {
    size_t sent = 0;
    ipstack_test::Bytes got;
    static uint8_t buf[16384];
    auto step = [&] {
        if (sent < data.size()) {
            const int32_t k = zvapi_send(fd, data.data() + sent, int32_t(std::min<size_t>(8192, data.size() - sent)), 0);
            if (k > 0) sent += size_t(k);
        }
        for (;;) {
            const int32_t r = zvapi_recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got.size() >= data.size();
    };
    EXPECT_TRUE(pump(link, tap, step, 120000, drop)) << "sent " << sent << " got " << got.size();
    return got;
}

}  // namespace tap_pump
