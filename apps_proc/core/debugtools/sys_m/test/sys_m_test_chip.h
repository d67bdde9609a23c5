// Test support for the system monitor: a fresh chip in virtual time with
// the monitor's tasks started as the start-up table has them, the message
// framework over the router, and the modem's subsystem control (the real
// far side, in this process).
//
// Each case runs in a child process (a death test): the monitor's state,
// like the chip's, lives once per boot, and a restart ends the process the
// way the chip does. A case that does not reset the chip ends with status 0
// when all its checks held (checked()).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "dsm.h"
#include "npa_testing.h"
#include "pm.h"
#include "rcinit_testing.h"
#include "sim_chip.h"
#include "sio.h"
#include "smp2p.h"
#include "ssctl_far.h"
#include "sys_m.h"
#include "timer.h"
#include "zvmi_test_chip.h"
#include "zvrt_test_util.h"

namespace sys_m_test {

using modem_svc::Tlvs;

constexpr uint64_t kCountsPerMs = 19200;

struct Monitor {
    zvmi_test::Env &env;
    modem_ssctl::Ssctl &modem;
};

// Checks of a case that does not end in a chip reset: the child's status.
[[noreturn]] inline void end_case() {
    fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

inline void sleep_ms(uint32_t ms) { zvrt_sleep(uint64_t(ms) * kCountsPerMs); }

inline bool wait_until(const std::function<bool()> &done, uint32_t ms) {
    for (uint32_t waited = 0; !done(); waited += 10) {
        if (waited >= ms) return false;
        sleep_ms(10);
    }
    return true;
}

// A request of the modem and its response, waited for in virtual time.
inline std::optional<modem_svc::Client::Message> ask(Monitor &m, uint16_t msg, const Tlvs &tlvs = Tlvs()) {
    const uint16_t txn = m.modem.send(msg, tlvs);
    std::optional<modem_svc::Client::Message> rsp;
    if (txn != 0) wait_until([&] { return (rsp = m.modem.response(txn, 0)).has_value(); }, 2000);
    return rsp;
}

inline std::optional<modem_svc::Client::Message> indication(Monitor &m, uint16_t msg) {
    std::optional<modem_svc::Client::Message> ind;
    wait_until([&] { return (ind = m.modem.wait_indication(msg, 0)).has_value(); }, 2000);
    return ind;
}

inline void with_monitor(const std::function<void(Monitor &)> &body) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        modem_ssctl::Ssctl modem(env.chip.far, *env.chip.chip.modem, smem_test::raise_to_image, nullptr);
        rcinit_test::TestTable table;
        for (const char *task : {"timer", "tmr_slave1"}) table.task(task, 0, rcinit_lookup_prio(task), nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
        table.init("smp2p", 0, smp2p_init);
        table.init("dsm", 0, dsm_init);
        table.init("sio", 0, sio_init);
        table.init("tms_utils_msg_init", 0, tms_utils_msg_init);
        table.init("pm", 0, pm);   // the power key the monitor registers with
        table.task("sys_m", 0, 20, sys_m_task);
        table.task("sys_m_smp2p", 0, 20, sys_m_smp2p_task);
        table.task("sys_m_zvmi", 0, 20, sys_m_zvmi_task);
        table.init("sys_m_init", 1, sys_m_init);
        rcinit_test::start_in_kernel(table);
        // The modem's entry is watched once the monitor opened its side.
        ASSERT_TRUE(wait_until([] { return npa_resource_exists("/ssr/smp2p/inited") == 0; }, 1000));
        Monitor m{env, modem};
        body(m);
        rcinit_test::finish_in_kernel();
    });
}

// A case that ends without a chip reset: status 0 when its checks held.
inline void checked(const std::function<void(Monitor &)> &body) {
    with_monitor(body);
    end_case();
}

}  // namespace sys_m_test
