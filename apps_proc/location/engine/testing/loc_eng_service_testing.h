// Test support of the engine interface: the modem's location service in
// process on a test chip, with the timer services up and the location
// client, contexts and timers fresh before and after the body.
#pragma once

#include "loc_client_testing.h"
#include "loc_timer.h"
#include "modem_loc.h"
#include "rcinit_testing.h"
#include "timer.h"
#include "timer_test_util.h"
#include "vemo_adapter_base.h"
#include "zvmi_test_chip.h"

namespace loc_eng_testing {

template <typename F>
void with_loc_service(F body) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        modem_loc::LocService loc(env.chip.far);
        ASSERT_TRUE(
            zvmi_test::wait_for([&] { return ipc_router_test::image_knows(loc.service().router_name()); }, 500));
        rcinit_test::TestTable table;
        table.task("timer", 0, 11, nullptr);
        table.task("tmr_slave1", 0, 15, nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
        rcinit_test::start_in_kernel(table);
        loc_client_testing_reset();
        loc_eng_testing_reset();
        body(env, loc);
        loc_eng_testing_reset();
        loc_timer_testing_end();
        loc_client_testing_reset();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
    });
}

}  // namespace loc_eng_testing
