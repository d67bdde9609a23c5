// The stack's test link on "ecm5" joined to a TAP device in a private
// network namespace (Linux as the tethered host).
#pragma once

#include <chrono>
#include <functional>

#include "ipstack_testing.h"
#include "sim_tap_link.h"

namespace tap_pump {

// Moves frames between the stack's link and the TAP device until done()
// or the real-time limit; the stack's clock goes on by a millisecond a turn.
inline bool pump(ipstack_test::Link &link, sim_tap::TapLink &tap, const std::function<bool()> &done, int limit_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        ipstack_test::wait_ms(1);
        for (const ipstack_test::Sent &s : link.sent) tap.send(s.bytes);
        link.sent.clear();
        ipstack_test::Bytes frame;
        while (tap.receive(&frame, 1)) link.inject(frame);
    }
    return done();
}

}  // namespace tap_pump
