// What the TLS layer's tests add to the IP stack's test chip: the secure
// world's key manager, loaded from a signed image as start-up loads it.
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>

#include "net_ssl_testing.h"
#include "ssl_internal.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "zvtee_invoke.h"

namespace ssl_test {

using net_ssl_test::key_manager_up;

inline void key_manager_down() { zvtee_invoke_deinit(); }

// The module's clock set to a host time (UTC).
inline void set_clock(time_t t) {
    struct tm u;
    gmtime_r(&t, &u);
    time_julian j{};
    j.year = uint16_t(u.tm_year + 1900);
    j.month = uint16_t(u.tm_mon + 1);
    j.day = uint16_t(u.tm_mday);
    j.hour = uint16_t(u.tm_hour);
    j.minute = uint16_t(u.tm_min);
    j.second = uint16_t(u.tm_sec);
    // the test chip runs no time start-up: the time-of-day base is made here
    time_genoff_base_init(TIME_GENOFF_BASE_TOD, 0, 0, nullptr, 0, TIME_GENOFF_NO_MIRROR);
    time_set_julian(&j);
}
inline void set_clock_now() { set_clock(time(nullptr)); }

// SSL_connect on a task of its own (it waits for the handshake).
struct Connect {
    uint32_t con = 0;
    std::atomic<int> rc{1};
};
inline Connect *g_connect;
inline void connect_entry(void *) { g_connect->rc = net_ssl::SSL_connect(g_connect->con); }

}  // namespace ssl_test
