// What the daemon's tests share: the daemon started in its start-up group
// after the timer services, and commands forwarded as the modem's AT
// processor does, with the answer the line got.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

#include "atfwd.h"
#include "modem_atfwd.h"
#include "rcinit_testing.h"
#include "sim_kernel.h"
#include "timer.h"
#include "zvmi_test_chip.h"

namespace atfwd_test {

// The timer services, then "atfwd_daemon" (group 2, priority 148).
inline void start_daemon() {
    rcinit_test::TestTable table;
    table.task("timer", 0, 11, nullptr);
    table.task("tmr_slave1", 0, 15, nullptr);
    table.init("timer_init", 0, timer_init);
    table.init("timer_slave1", 0, timer_slave1);
    table.init("timer_task", 0, timer_task);
    table.task("atfwd_daemon", 2, 148, atfwd_daemon);
    rcinit_test::start_in_kernel(table);
}

// An answer the modem got for the line.
struct Answer {
    std::mutex mu;
    bool done = false;
    std::string text;
    bool ok = false;
    uint64_t at = 0;
};

// Forwards a command as the AT processor does; the answer arrives later.
inline Answer *forward(modem_svc::AtfwdService &svc, uint32_t op, const std::string &name,
                       const std::string &params, uint32_t handle) {
    auto *a = new Answer;
    const bool sent = svc.forward(handle, op, name, params, [a](const std::string &text, bool ok) {
        std::lock_guard<std::mutex> g(a->mu);
        a->done = true;
        a->text = text;
        a->ok = ok;
        a->at = sim_clock_now();
    });
    if (!sent) ADD_FAILURE() << "not forwarded: " << name;
    return a;
}

inline bool answered(Answer *a, uint32_t ms) {
    return zvmi_test::wait_for([a] {
        std::lock_guard<std::mutex> g(a->mu);
        return a->done;
    }, ms);
}

}  // namespace atfwd_test
