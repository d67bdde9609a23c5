// The engine as a client of the power-saving daemon, with the daemon's
// tasks and the modem's device-management service in this process, in
// virtual time: statuses reach the engine as packets of the request task,
// a registered server's window is voted, and a rejection withdraws it.
#include <gtest/gtest.h>

#include <vector>

#include "efs_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_pktq.h"
#include "lwm2m_psm.h"
#include "lwm2m_engine_fixture.h"
#include "modem_dms.h"
#include "pm.h"
#include "pmic_testing.h"
#include "psm_client.h"
#include "psm_testing.h"
#include "rcinit_testing.h"
#include "sim_rtc.h"
#include "timer.h"
#include "timer_test_util.h"
#include "ulog_testing.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;

int g_power_offs = 0;
const psm_testing_power_ops kRecorder = {[](uint32_t) { return 0; }, [] { ++g_power_offs; }, [] {}};

// The daemon's start-up on a fresh chip with the modem's service up.
template <typename F>
void with_daemon(F body) {
    zvmi_test::run([&](Env &env) {
        modem_svc::DmsService &dms = env.services.dms();
        ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(dms.service().router_name()); }, 500));
        efs_pending_reset();
        psm_testing_reset();
        psm_testing_set_power_ops(&kRecorder);
        g_power_offs = 0;
        ulog_testing_forget_all();
        pm_testing_forget();
        pm();
        sim_rtc_set_fault(SIM_RTC_FAULT_FROZEN);
        sim_rtc_set(1000020);
        rcinit_test::TestTable table;
        table.task("timer", 0, 11, nullptr);
        table.task("tmr_slave1", 0, 15, nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
        table.task("psmd", 1, 148, psm_core_task_entry);
        table.task("psm_client_cb", 1, 148, psm_client_callback_entry);
        table.task("psm_event_task", 1, 148, psm_event_task_entry);
        rcinit_test::start_in_kernel(table);
        ASSERT_TRUE(wait_for([&] { return dms.registered() == 1; }, 5000));
        body(dms);
        psm_testing_reset();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
        psm_testing_set_power_ops(nullptr);
        sim_rtc_set_fault(SIM_RTC_FAULT_NONE);
        sim_rtc_set_running(1);
    });
}

// An engine context registered with the daemon as the client application
// registers it, for body(dms, context).
template <typename F>
void with_engine(F body) {
    with_daemon([&](modem_svc::DmsService &dms) {
        int user = 1;
        lwm2m_pkt_task_init();
        lwm2m_context_t *c = lwm2m_init(&user);
        ASSERT_NE(c, nullptr);
        lwm2m_client_app()->context = c;
        EXPECT_EQ(lwm2m_psm_init(c), 0);
        EXPECT_EQ(lwm2m_psm_register(c), 0);
        body(dms, c);
        lwm2m_close(c);
        lwm2m_client_app()->context = nullptr;
    });
}

TEST(Lwm2mPsmDaemon, ARegisteredServersWindowIsVotedAndARejectionWithdrawsIt) {
    with_engine([](modem_svc::DmsService &dms, lwm2m_context_t *c) {
        // The daemon's statuses come as packets of the request task.
        EXPECT_TRUE(wait_for([&] {
            lwm2m_process_pkt();
            return lwm2m_psm_modem_loaded(c) == 1;
        }, 2000));

        lwm2m_server_t *s = lwm2m_test::add_server_to(&c->server_list, 1, STATE_REGISTERED);
        s->lifetime = 86400;
        const uint32_t now = lwm2m_gettime();
        s->registration = now;
        // Idle: the last exchange an acknowledgement time-out ago (the
        // daemon's own time-outs have not run yet).
        lwm2m_last_activity_time = now - LWM2M_PSM_ACK_TIMEOUT;
        ASSERT_EQ(lwm2m_psm_add_node(c, 1, nullptr, LWM2M_PSM_NODE_REGISTRATION), 0);
        uint32_t timeout = 100000;
        psm_step(c, now, &timeout);
        EXPECT_EQ(lwm2m_psm_voted(c), 1);
        // 82,080..86,370 s after the registration, less the client's
        // start-up sleep: the daemon wakes the device at the window's start.
        const int64_t want = 82080 - LWM2M_PSM_BOOT_UP_SLEEP_TIME;
        EXPECT_TRUE(wait_for([&] {
            for (const auto &r : dms.ready_requests())
                if (r.duration == want) return true;
            return false;
        }, 3000));

        auto *reject = static_cast<psm_status_msg *>(lwm2m_malloc(sizeof(psm_status_msg)));
        *reject = {0, PSM_STATUS_REJECT, PSM_REJECT_REASON_DURATION_TOO_SHORT};
        lwm2m_psm_event_handle(reject);
        EXPECT_EQ(lwm2m_psm_voted(c), 0);

        // The next pass votes again; the application interface's withdrawal
        // ends it.
        psm_step(c, now, &timeout);
        EXPECT_EQ(lwm2m_psm_voted(c), 1);
        EXPECT_EQ(lwm2m_cancel_vote_for_psm(c), 0);
        EXPECT_EQ(lwm2m_psm_voted(c), 0);
        EXPECT_EQ(lwm2m_cancel_vote_for_psm(c), 0);   // nothing left to withdraw

    });
}

TEST(Lwm2mPsmDaemon, HealthChecksAreAnswered) {
    with_engine([](modem_svc::DmsService &dms, lwm2m_context_t *c) {
        // Half a minute of the daemon's checks, each answered from the
        // request task's packets: the daemon never counts the engine out
        // (which would vote its out-of-service time in the engine's stead).
        for (int s = 0; s < 30; s++) {
            timer_sleep(1000, T_MSEC, 1);
            lwm2m_process_pkt();
        }
        EXPECT_TRUE(dms.ready_requests().empty());
        EXPECT_EQ(lwm2m_psm_voted(c), 0);
    });
}

}  // namespace
