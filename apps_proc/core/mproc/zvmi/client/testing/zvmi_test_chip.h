// Test support for the message framework and its clients: the router chip
// (ipc_router_test_chip.h) with the modem's services in process, and the
// framework started as at boot (or with the caller's transport).
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "ipc_router_test_chip.h"
#include "modem_data.h"
#include "modem_services.h"
#include "sim_kernel.h"
#include "zvmi_cci_xport.h"
#include "zvmi_client.h"
#include "zvmi_fw.h"

extern "C" {
// Forget the framework's clients, services and transports (a fresh chip).
void zvmi_client_testing_reset(void);
void zvmi_csi_testing_reset(void);
}

namespace zvmi_test {

using ipc_router_test::sleep_ms;
using ipc_router_test::wait_for;

struct Options {
    ipc_router_test::Options router;
    // The transport registered at start (null: the framework's own start-up).
    const zvmi_cci_xport_ops *xport = nullptr;
};

struct Env {
    ipc_router_test::Env &chip;
    modem_svc::ModemServices &services;
};

inline void run(const Options &opts, const std::function<void(Env &)> &body) {
    ipc_router_test::run(opts.router, [&](ipc_router_test::Env &chip) {
        modem_svc::ModemServices services(chip.far);
        // The chip's time waits for the host endpoint of a non-IP relay.
        services.data().set_relay_clock({[] { sim_clock_hold(); }, [] { sim_clock_release(); }});
        zvmi_client_testing_reset();
        zvmi_csi_testing_reset();
        if (opts.xport == nullptr) {
            zvmi_fw_init();
        } else {
            zvmi_client_framework_init();
            zvmi_cci_xport_register(opts.xport, nullptr);
        }
        for (modem_svc::Service *s : {&services.test().service(), &services.time().service()}) {
            const modem_router::Name name = s->router_name();
            ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(name); }, 500));
        }
        Env env{chip, services};
        body(env);
    });
}

inline void run(const std::function<void(Env &)> &body) { run(Options(), body); }

}  // namespace zvmi_test
