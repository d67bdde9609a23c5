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

using net_ssl_test::set_clock;
using net_ssl_test::set_clock_now;

// SSL_connect on a task of its own (it waits for the handshake).
struct Connect {
    uint32_t con = 0;
    std::atomic<int> rc{1};
};
inline Connect *g_connect;
inline void connect_entry(void *) { g_connect->rc = net_ssl::SSL_connect(g_connect->con); }

}  // namespace ssl_test
