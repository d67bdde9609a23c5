// The stack's test link on "ecm5" joined to a TAP device in a private
// network namespace (Linux as the tethered host).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

// Linux connects to the stack's listener lfd (non-blocking) on
// 192.168.225.1:port and sends text; what the accepted connection read
// (the connection closed again; "" when none came within 20 s).
inline std::string text_from_linux(ipstack_test::Link &link, sim_tap::TapLink &tap, int32_t lfd, uint16_t port,
                                   const std::string &text) {
    std::atomic<int> status{-2};
    std::string out;
    std::thread client([&] {
        status = tap.run("sh -c 'echo -n " + text + " | socat -t 2 - TCP4:192.168.225.1:" + std::to_string(port) + "'",
                         &out);
    });
    int32_t fd = -1;
    std::string got;
    char buf[64];
    auto step = [&] {
        if (fd < 0) {
            fd = zvapi_accept(lfd, nullptr, nullptr);
            if (fd > 0) nonblocking(fd);
        } else if (const int32_t r = zvapi_recv(fd, buf, sizeof buf, 0); r > 0) {
            got.append(buf, size_t(r));
        }
        return status != -2 && got.size() >= text.size();
    };
    EXPECT_TRUE(pump(link, tap, step, 20000)) << "status " << status << " fd " << fd << " " << out;
    client.join();
    EXPECT_EQ(status, 0) << out;
    if (fd > 0) {
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    }
    return got;
}

}  // namespace tap_pump
