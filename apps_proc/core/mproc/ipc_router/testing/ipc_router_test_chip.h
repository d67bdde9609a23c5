// Test support for the router and the components on it: the G-Link chip
// (glink_test_chip.h) with the modem's router (the real far side) on its
// "IPCRTR" channel, the shared-memory event log up, and the image's router
// started as at boot.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "glink_test_chip.h"
#include "ipc_router.h"
#include "ipc_router_glink.h"
#include "router_far.h"
#include "smem_log.h"

extern "C" {
// Forgets the router's tables, transports and sockets (a fresh chip).
void ipc_router_testing_reset(void);
}

namespace ipc_router_test {

using glink_test::sleep_ms;
using glink_test::wait_for;

struct Options {
    glink_test::Options glink;
    modem_router::Options far;
    bool start_router = true;
    // The body starts once the hellos crossed and the image knows the
    // modem's echo server.
    bool wait_for_hello = true;
};

struct Env {
    smem_test::Chip &chip;
    modem_glink::GlinkFar &glink;
    modem_router::RouterFar &far;
};

// True once the image's router lists a server of that name.
inline bool image_knows(const modem_router::Name &name) {
    const ipc_router_name n = {name.service, name.instance};
    uint32_t count = 0, total = 0;
    ipc_router_core_find_all_servers(&n, ~0u, nullptr, &count, &total);
    return total != 0;
}

inline void run(const Options &opts, const std::function<void(Env &)> &body) {
    glink_test::run(opts.glink, [&](glink_test::Env &g) {
        smem_log();
        modem_router::RouterFar far(g.far, opts.far);
        ipc_router_testing_reset();
        if (opts.start_router) ipc_router_init();
        if (opts.start_router && opts.wait_for_hello) {
            ASSERT_TRUE(wait_for([&] { return far.hello_received(); }, 500));
            if (opts.far.echo) {
                ASSERT_TRUE(wait_for([&] { return image_knows(modem_router::kEchoName); }, 500));
            }
        }
        Env env{g.chip, g.far, far};
        body(env);
    });
}

inline void run(const std::function<void(Env &)> &body) { run(Options(), body); }

}  // namespace ipc_router_test
