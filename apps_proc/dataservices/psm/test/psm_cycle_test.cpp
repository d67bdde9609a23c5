// The PSM cycle with the modem's device-management service in this
// process, over the real router, in virtual time: the daemon's three tasks
// started as the system's table has them, a client that registers and
// votes, the modem's answers and indications, and the power-down.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "modem_dms.h"
#include "psm_daemon_chip.h"
#include "psm_test_util.h"
#include "rcinit_testing.h"
#include "sim_tlmm.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;

using namespace psm_test;

// Answers the health checks, as a live client does.
void client_cb(psm_status_msg *m) {
    // The status is recorded before any answer goes out, so count() sees health checks too.
    g_statuses.push_back(*m);
    // The id comes from the message, so one callback can serve several clients, as it does for a
    // and b in the last test.
    if (m->status == PSM_STATUS_HEALTH_CHECK) psm_client_health_check_ack(m->client_id);
}

// A negative reason matches whatever reason a status carries. Passing 0 is different:
// count(PSM_STATUS_REJECT, 0) takes only rejects whose reason is 0.
size_t count(uint32_t status, int32_t reason = -1) {
    size_t n = 0;
    for (const psm_status_msg &m : g_statuses) n += m.status == status && (reason < 0 || int32_t(m.reason) == reason);
    return n;
}

size_t ready_requests(modem_svc::DmsService &dms) { return dms.ready_requests().size(); }

// EXPECT is used because gtest's ASSERT macros need a function returning void, so after a failure
// the test goes on and may hold the id -1. The wait looks at the statuses of all clients together,
// so a second registration in the same test would find it already met by the first one's status.
int32_t register_client() {
    int32_t id = -1;
    EXPECT_EQ(psm_client_register(&id, client_cb), PSM_ERR_NONE);
    EXPECT_TRUE(wait_for([&] { return count(PSM_STATUS_MODEM_LOADED) >= 1; }, 1000));
    return id;
}

psm_err vote(int32_t id, int32_t active, uint32_t psm_time) {
    // The second field ends up in the modem flag file: with 0 here the power-off test reads "0",
    // while the hibernation test sets 1 and reads "1".
    psm_info info{active, 0, 1, {}, psm_time};
    return psm_client_enter_power_save(id, &info);
}

TEST(PsmCycle, AVoteLeadsThroughTheModemsEnteredToAPowerOff) {
    with_daemon({}, [](Env &, modem_svc::DmsService &dms) {
        const int32_t id = register_client();
        EXPECT_EQ(count(PSM_STATUS_MODEM_LOADED), 1u);
        // An active time of 0 leaves nothing to wait for, so the daemon can ask the modem at once
        // and the power-off fits within the two seconds below.
        ASSERT_EQ(vote(id, 0, 3600), PSM_ERR_NONE);
        ASSERT_TRUE(wait_for([&] { return g_power.poweroffs == 1; }, 2000));
        // Comparing with an optional tells an active time of 0 that was sent from none sent at
        // all.
        EXPECT_EQ(dms.active_time(), std::optional<uint32_t>(0));
        EXPECT_EQ(dms.active_time_requests(), 1u);
        const auto ready = dms.ready_requests();
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].status, 1u);
        // The modem is given the full 3,600 s. The bootup delay is taken off later, when the
        // length of the power-down is worked out.
        EXPECT_EQ(ready[0].duration, 3600);
        // Statuses reach the client through the callback task, so this one may still be on its way
        // when the power-off has been counted.
        EXPECT_TRUE(wait_for([&] { return count(PSM_STATUS_COMPLETE) == 1; }, 500));
        EXPECT_EQ(count(PSM_STATUS_READY), 1u);
        EXPECT_TRUE(g_power.hibernations.empty());
        // 3,600 less the default bootup delay of 13 s: more than the
        // hibernation threshold (none), a power-off; the wake-up needs no
        // network.
        EXPECT_EQ(file_text(PSM_MODEM_FLAG_FILE), std::string("0", 2));
        EXPECT_EQ(pm_testing_pon_trigger(4), 0);   // enabled at start, disabled at shutdown
    });
}

TEST(PsmCycle, TheHibernationThresholdDecidesBetweenHibernationAndPowerOff) {
    // The default bootup delay of 13 s comes off before the comparison. 313 gives 300, below 600,
    // so the chip hibernates for 300,000 ms; 913 gives 900, above it, a power-off. 613 gives
    // exactly 600 and still hibernates: only a longer time than the threshold powers off. With
    // 4000, 3,600 gives 3,587 and hibernates.
    struct Case {
        const char *threshold;
        uint32_t psm_time;
        uint32_t hibernate_ms;   // 0: a power-off
    } const cases[] = {{"600", 313, 300000}, {"600", 913, 0}, {"600", 613, 600000}, {"4000", 3600, 3587000}};
    for (const Case &c : cases) {
        Boot s;
        // The threshold goes in through the settings file, which with_daemon puts in place before
        // the tasks start, so each case needs a boot of its own.
        s.server_config = std::string("HIBERNATION_THRESHOLD=") + c.threshold + "\n";
        with_daemon(s, [&](Env &, modem_svc::DmsService &) {
            const int32_t id = register_client();
            psm_info info{0, 1, 1, {}, c.psm_time};
            ASSERT_EQ(psm_client_enter_power_save(id, &info), PSM_ERR_NONE);
            // The wait accepts either outcome, so a wrong choice fails in the checks below, with
            // its numbers, and not as a timeout.
            ASSERT_TRUE(wait_for([&] { return g_power.poweroffs + g_power.hibernations.size() == 1; }, 2000));
            if (c.hibernate_ms == 0) {
                EXPECT_EQ(g_power.poweroffs, 1) << c.psm_time;
            } else {
                ASSERT_EQ(g_power.hibernations.size(), 1u) << c.psm_time;
                EXPECT_EQ(g_power.hibernations[0], c.hibernate_ms);
            }
            // The length 2 takes in the terminating NUL: the file holds the digit and a zero byte.
            EXPECT_EQ(file_text(PSM_MODEM_FLAG_FILE), std::string("1", 2));
        });
    }
}

TEST(PsmCycle, AnActiveTimeHoldsTheReadinessBackAndTheRandomizationCounts) {
    Boot s;
    s.modem.randomization_window = 60;
    with_daemon(s, [](Env &, modem_svc::DmsService &dms) {
        const int32_t id = register_client();
        ASSERT_EQ(vote(id, 60, 3600), PSM_ERR_NONE);
        // The active time must have reached the modem before the clock is moved on, so that the 60
        // s below are measured from a running timer.
        ASSERT_TRUE(wait_for([&] { return dms.active_time() == std::optional<uint32_t>(60); }, 1000));
        // The modem must not answer the coming ready request by itself, because the test sends its
        // own "entered" with another time.
        dms.set_auto_enter(false);
        // One second short of the active time of 60 s nothing may have been sent; the next 1.5 s
        // carry the clock past it.
        sleep_ms(59000);
        EXPECT_EQ(ready_requests(dms), 0u);
        sleep_ms(1500);
        ASSERT_EQ(ready_requests(dms), 1u);
        EXPECT_EQ(dms.ready_requests()[0].duration, 3600 - 60);   // the vote counts down
        // The modem's own "entered" with a shorter updated time: that one,
        // less 13 s and the randomization of the start (1,000,020 mod 60 = 0).
        EXPECT_EQ(dms.send_status(ZVMI_DMS_PSM_ENTERED, {}, 1000), 1u);
        // 1,000 - 13 - 0 leaves 987 s, above the default threshold of 0, hence a power-off.
        ASSERT_TRUE(wait_for([&] { return g_power.poweroffs == 1; }, 1000));
        EXPECT_EQ(dms.active_time_requests(), 1u);   // the same active time is not sent again
    });
}

TEST(PsmCycle, TheModemsConfigurationAndItsBackup) {
    // The out-of-service duration is raised to at least twice the threshold: 500 is below 2 * 300
    // and becomes 600, 700 stays, and 0 with a threshold of 120 becomes 240.
    struct Case {
        uint32_t threshold, oos, want_oos;
    } const cases[] = {{300, 500, 600}, {300, 700, 700}, {120, 0, 240}};
    for (const Case &c : cases) {
        Boot s;
        s.modem.threshold = c.threshold;
        s.modem.oos_duration = c.oos;
        s.modem.bootup_adjustment = 5;
        s.capability = 2;
        with_daemon(s, [&](Env &, modem_svc::DmsService &) {
            EXPECT_EQ(psm_zvmi_get_oos_duration(), c.want_oos);
            EXPECT_EQ(psm_zvmi_get_bootup_adjustment(), 5);
            // Version 2: the modem votes as a client.
            EXPECT_NE(psm_list_find(PSM_LIST_AUTO_READY_ID), nullptr);
            // The backup holds the corrected duration, not the one the modem sent, and the modem's
            // bootup adjustment of 5 appears as the bootup delay.
            EXPECT_EQ(file_text(PSM_BACKUP_FILE),
                      "PSM_ENABLED=1\nPSM_THRESHOLD=" + std::to_string(c.threshold) +
                          "\nPSM_OOS_DURATION=" + std::to_string(c.want_oos) +
                          "\nPSM_RANDOMIZATION_WINDOW=0\nPSM_APP_ACTIVE_TIME=0\nPSM_BOOTUP_DELAY=5\n"
                          "PSM_MODEM_CAP_VERSION=2\n");
        });
    }
}

TEST(PsmCycle, TheModemsStatusesReachTheClients) {
    with_daemon({}, [](Env &, modem_svc::DmsService &dms) {
        const int32_t id = register_client();
        dms.send_status(ZVMI_DMS_PSM_REJECTED, 7);
        ASSERT_TRUE(wait_for([&] { return count(PSM_STATUS_REJECT) == 1; }, 1000));
        // The modem's reason 7 reaches the client as 0, whereas the 2 sent next is passed on
        // unchanged.
        EXPECT_EQ(count(PSM_STATUS_REJECT, 0), 1u);
        dms.send_status(ZVMI_DMS_PSM_REJECTED, 2);
        ASSERT_TRUE(wait_for([&] { return count(PSM_STATUS_REJECT, 2) == 1; }, 1000));
        dms.send_status(ZVMI_DMS_PSM_LIMITED);
        ASSERT_TRUE(wait_for([&] { return count(PSM_STATUS_NW_LIMITED_SERVICE) == 1; }, 1000));
        dms.send_status(ZVMI_DMS_PSM_OOS);
        ASSERT_TRUE(wait_for([&] { return count(PSM_STATUS_NW_OOS) == 1; }, 1000));
        EXPECT_EQ(psm_get_last_nw_status(), uint32_t(PSM_STATUS_NW_OOS));
        dms.send_status(9);   // no such status
        // A vote, then PSM disabled: every vote is reset and the clients told.
        ASSERT_EQ(vote(id, 120, 7200), PSM_ERR_NONE);
        // The vote and the modem's indication reach the daemon by different ways. Waiting until
        // the vote is in the list makes sure there is something to reset; its active time of 120 s
        // keeps a power-down from starting meanwhile.
        ASSERT_TRUE(wait_for([&] { return psm_list_find(id) && psm_list_find(id)->start == 7200; }, 1000));
        dms.send_enabled(false);
        ASSERT_TRUE(wait_for([&] { return count(PSM_STATUS_FEATURE_DISABLED) == 1; }, 1000));
        // The client stays registered and just its vote is cleared, so the entry is still found,
        // with a start of 0.
        EXPECT_EQ(psm_list_find(id)->start, 0u);
        // While disabled a status is ignored.
        dms.send_status(ZVMI_DMS_PSM_OOS);
        // An ignored status leaves nothing to wait for, so the test gives it half a second and
        // then checks that the count has not moved.
        sleep_ms(500);
        EXPECT_EQ(count(PSM_STATUS_NW_OOS), 1u);
        dms.send_enabled(true);
        ASSERT_TRUE(wait_for([&] { return count(PSM_STATUS_FEATURE_ENABLED) == 1; }, 1000));
        dms.send_status(ZVMI_DMS_PSM_OOS);
        ASSERT_TRUE(wait_for([&] { return count(PSM_STATUS_NW_OOS) == 2; }, 1000));
        // Out of service does not power off here because a registered client has no vote standing;
        // without clients it does, as a later test shows.
        EXPECT_EQ(g_power.poweroffs, 0);
    });
}

TEST(PsmCycle, AnEnteredStatusWithADebugReasonPowersOffOrRestarts) {
    for (uint32_t reason : {3u, 4u, 9u}) {
        with_daemon({}, [&](Env &, modem_svc::DmsService &dms) {
            EXPECT_EQ(pm_testing_pon_trigger(4), 1);
            dms.send_status(ZVMI_DMS_PSM_ENTERED, reason);
            // The trigger is disabled for all three reasons, even for 9, which leads to neither a
            // power-off nor a restart, so it is the one event every case can wait for.
            ASSERT_TRUE(wait_for([&] { return pm_testing_pon_trigger(4) == 0; }, 1000)) << reason;
            // This leaves time for the power operation that may follow the trigger's change, and
            // for a wrong one to show up for reason 9.
            sleep_ms(100);
            EXPECT_EQ(g_power.poweroffs, reason == 3 ? 1 : 0) << reason;
            EXPECT_EQ(g_power.restarts, reason == 4 ? 1 : 0) << reason;
            EXPECT_TRUE(g_power.hibernations.empty());   // no votes: no PSM time
        });
    }
}

TEST(PsmCycle, MalformedIndicationsAreDroppedAndTheNextIsServed) {
    with_daemon({}, [](Env &, modem_svc::DmsService &dms) {
        // A client is needed for a wrongly accepted indication to show: it would arrive as one of
        // the statuses counted at the end.
        register_client();
        const auto clients = dms.service().clients();
        ASSERT_EQ(clients.size(), 1u);
        using modem_svc::Tlvs;
        // No status; a status of the wrong width; a reason cut short; an
        // unknown indication; a configuration change with a two-byte flag.
        const std::pair<uint16_t, Tlvs> bad[] = {
            {ZVMI_DMS_PSM_STATUS_IND, Tlvs().u32(ZVMI_DMS_TLV_REASON, 1)},
            {ZVMI_DMS_PSM_STATUS_IND, Tlvs().u8(ZVMI_DMS_TLV_STATUS, ZVMI_DMS_PSM_OOS)},
            {ZVMI_DMS_PSM_STATUS_IND, Tlvs().u32(ZVMI_DMS_TLV_STATUS, ZVMI_DMS_PSM_REJECTED).u8(ZVMI_DMS_TLV_REASON, 2)},
            {0x7F, Tlvs().u32(0x01, 3)},
            {ZVMI_DMS_PSM_CFG_CHANGE_IND, Tlvs().u16(ZVMI_DMS_TLV_CFG_ENABLED, 0)},
        };
        // These go out through the service directly, because send_status builds well-formed
        // messages.
        for (const auto &[msg, tlvs] : bad) dms.service().indicate(clients[0], msg, tlvs);
        // This valid status is sent last, so once it has arrived the bad ones before it have been
        // dealt with and the counts of 0 below mean something.
        dms.send_status(ZVMI_DMS_PSM_LIMITED);
        ASSERT_TRUE(wait_for([&] { return count(PSM_STATUS_NW_LIMITED_SERVICE) == 1; }, 1000));
        EXPECT_EQ(count(PSM_STATUS_NW_OOS), 0u);
        EXPECT_EQ(count(PSM_STATUS_REJECT), 0u);
        EXPECT_EQ(count(PSM_STATUS_FEATURE_DISABLED), 0u);
        EXPECT_EQ(psm_zvmi_is_psm_supported(), 1);
    });
}

TEST(PsmCycle, OutOfServiceWithoutClientsPowersOffForTheOutOfServiceTime) {
    with_daemon({}, [](Env &, modem_svc::DmsService &dms) {
        dms.send_status(ZVMI_DMS_PSM_OOS);
        ASSERT_TRUE(wait_for([&] { return g_power.poweroffs == 1; }, 2000));
        const auto ready = dms.ready_requests();
        ASSERT_EQ(ready.size(), 1u);
        // No client has voted, so the duration is the modem's default out-of-service time of 600
        // s; less 13 s, 587 are left, enough for a power-off.
        EXPECT_EQ(ready[0].duration, 600);
        EXPECT_EQ(file_text(PSM_MODEM_FLAG_FILE), std::string("1", 2));
    });
}

TEST(PsmCycle, ThePsmPinGoesHighOnceRegisteredAndLowAtShutdown) {
    Boot s;
    s.server_config = "GPIO_ENABLED=1\n";
    with_daemon(s, [](Env &, modem_svc::DmsService &) {
        sim_tlmm_pin pin{};
        // Pin 10 is the default pin number, as the settings name none. No wait is needed, since
        // with_daemon runs the body after the daemon has registered.
        ASSERT_EQ(sim_tlmm_get_pin(10, &pin), 0);
        EXPECT_EQ(pin.configured, 1);
        EXPECT_EQ(pin.output, 1);
        EXPECT_EQ(pin.level, 1);   // driven as an output
        const int32_t id = register_client();
        ASSERT_EQ(vote(id, 0, 3600), PSM_ERR_NONE);
        ASSERT_TRUE(wait_for([&] { return g_power.poweroffs == 1; }, 2000));
        // The pin is read again because the structure is a copy of its earlier state.
        ASSERT_EQ(sim_tlmm_get_pin(10, &pin), 0);
        EXPECT_EQ(pin.output, 0);
    });
}

TEST(PsmCycle, ANotReadyVoteStopsTheActiveTimerAndRefusesTheModemsReadiness) {
    with_daemon({}, [](Env &, modem_svc::DmsService &dms) {
        const int32_t a = register_client();
        int32_t b = -1;
        // Registered without register_client(), whose wait the first client's status would already
        // satisfy. Until b votes it counts as not ready and holds a's vote back.
        ASSERT_EQ(psm_client_register(&b, client_cb), PSM_ERR_NONE);
        ASSERT_EQ(vote(a, 60, 3600), PSM_ERR_NONE);
        // The modem announces it is ready: its own entry, and with b not
        // ready the daemon refuses.
        dms.send_status(ZVMI_DMS_PSM_READY, {}, 5000);
        ASSERT_TRUE(wait_for([&] { return ready_requests(dms) == 1; }, 1000));
        // Status 0 is the daemon's refusal; the second request below carries 1, its consent.
        EXPECT_EQ(dms.ready_requests()[0].status, 0u);
        EXPECT_GE(count(PSM_STATUS_NOT_READY), 1u);
        ASSERT_EQ(vote(b, 0, 3000), PSM_ERR_NONE);
        // Auto-ready: no active timer, straight to the modem with the
        // earliest of 3,000, 3,600 and the modem's 5,000.
        ASSERT_TRUE(wait_for([&] { return ready_requests(dms) == 2; }, 1000));
        EXPECT_EQ(dms.ready_requests()[1].status, 1u);
        EXPECT_EQ(dms.ready_requests()[1].duration, 3000);
        ASSERT_TRUE(wait_for([&] { return g_power.poweroffs == 1; }, 1000));
    });
}

}  // namespace
