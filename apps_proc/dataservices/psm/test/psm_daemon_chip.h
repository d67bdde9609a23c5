// The PSM daemon on a fresh chip with the modem's device-management
// service in this process, over the real router, in virtual time: its three
// tasks started as the system's table has them (and any the test adds), the
// body run once the daemon has registered with the modem.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "modem_dms.h"
#include "psm_test_util.h"
#include "rcinit_testing.h"
#include "zvmi_test_chip.h"

namespace psm_test {

using zvmi_test::Env;
using zvmi_test::wait_for;

struct Boot {
    std::string server_config;
    modem_svc::DmsService::PsmConfig modem{true, 300, 600, 0, {}};
    uint32_t capability = 1;
    // Files in place before the tasks start: path and text.
    std::vector<std::pair<std::string, std::string>> files;
    // More tasks of the table, started with the daemon's.
    std::function<void(rcinit_test::TestTable &)> more;
    // Run before the tasks start (the modem's services as the test wants
    // them at boot).
    std::function<void(Env &)> before_start;
};

inline void with_daemon(const Boot &setup, const std::function<void(Env &, modem_svc::DmsService &)> &body) {
    zvmi_test::run([&](Env &env) {
        modem_svc::DmsService &dms = env.services.dms();
        ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(dms.service().router_name()); }, 500));
        dms.set_config(setup.modem);
        dms.set_capability(setup.capability);
        fresh();
        if (!setup.server_config.empty()) put_file(PSM_CONFIG_FILE, setup.server_config);
        for (const auto &[path, text] : setup.files) put_file(path.c_str(), text);
        rcinit_test::TestTable table;
        table.task("timer", 0, 11, nullptr);
        table.task("tmr_slave1", 0, 15, nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
        table.task("psmd", 1, 148, psm_core_task_entry);
        table.task("psm_client_cb", 1, 148, psm_client_callback_entry);
        table.task("psm_event_task", 1, 148, psm_event_task_entry);
        if (setup.more) setup.more(table);
        if (setup.before_start) setup.before_start(env);
        rcinit_test::start_in_kernel(table);
        ASSERT_TRUE(wait_for([&] { return dms.registered() == 1; }, 5000));
        ASSERT_TRUE(wait_for([&] { return psm_core_modem_load_state() == PSM_MODEM_LOADED; }, 5000));
        body(env, dms);
        psm_testing_reset();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
        psm_testing_set_power_ops(nullptr);
        release_rtc();
    });
}

}  // namespace psm_test
