// The vote list: windows counted down from the arrival of each vote, who
// is ready, and the PSM time chosen from the votes.
#include <gtest/gtest.h>

#include "psm_test_util.h"

namespace {

using namespace psm_test;

// Drives the daemon's vote list directly, against a clock that stands still until set_rtc moves
// it, so remaining times can be worked out exactly. The vote helper adds a client only when it has
// no entry yet and then writes its window, so a repeated call replaces the earlier vote; it takes
// the active time last, while psm_list_update_info takes it second. The tests run inside with_psm,
// which resets the list first, and without the callback task.
void vote(int32_t id, uint32_t start, uint32_t end, uint32_t wakeup = 0, uint32_t active = 0) {
    if (psm_list_find(id) == nullptr) {
        ASSERT_EQ(psm_list_add_newclient(id), 0);
    }
    ASSERT_EQ(psm_list_update_info(id, active, start, end, wakeup), 0);
}

TEST(PsmList, AVoteCountsDownFromItsArrivalAndRunsOut) {
    with_psm([] {
        vote(0, 600, 900);
        set_rtc(kNow + 100);
        ASSERT_EQ(psm_list_adjust_psm_time(), 0);
        const psm_list_node *n = psm_list_find(0);
        EXPECT_EQ(n->remaining_start, 500u);
        EXPECT_EQ(n->remaining_end, 800u);
        EXPECT_EQ(psm_list_check_all_clients_ready(), 0);
        EXPECT_EQ(psm_list_check_client_voted(0), 1);
        // At 700 the start of 600 has passed, so the vote is over although its end at 900 has not
        // been reached. The readiness check recounts by itself, and the entry is cleared but stays
        // in the list, which keeps n usable.
        set_rtc(kNow + 700);
        EXPECT_EQ(psm_list_check_all_clients_ready(), -1);
        EXPECT_EQ(psm_list_check_client_voted(0), 0);
        EXPECT_EQ(n->start, 0u);
        EXPECT_EQ(n->remaining_start, 0u);
        EXPECT_EQ(n->arrival, 0u);
    }, false);
}

TEST(PsmList, ARunOutEntryAfterALiveOneIsCleared) {
    with_psm([] {
        vote(0, 100, 100);        // runs out first
        set_rtc(kNow + 50);
        vote(1, 1000, 1000);      // new entries go to the head: 1, then 0
        // At 150 entry 0 is 50 s past its start, while entry 1, which arrived at 50, has used 100
        // of its 1000. The walk has to go on past the live head to clear entry 0.
        set_rtc(kNow + 150);
        ASSERT_EQ(psm_list_adjust_psm_time(), 0);
        EXPECT_EQ(psm_list_find(1)->remaining_start, 900u);
        EXPECT_EQ(psm_list_find(0)->remaining_start, 0u);
        EXPECT_EQ(psm_list_find(0)->remaining_end, 0u);
        EXPECT_EQ(psm_list_check_all_clients_ready(), -1);
    }, false);
}

TEST(PsmList, ThePsmTimeTakesTheWindowsEndWhenTheNextWindowIsNear) {
    struct Case {
        uint32_t s1, e1, s2, e2, want;
    } const cases[] = {
        {100, 500, 2300, 2600, 500},   // the next starts 1,800 s after the end
        {100, 500, 2400, 2600, 100},
        {300, 300, 300, 300, 300},
        {100, 500, 200, 400, 200},
    };
    // Each case gets a fresh list. In the second, 2400 - 500 = 1900 is too long a gap and the
    // first window's start, 100, is taken; the overlapping windows of the last give the later
    // start, 200.
    for (const Case &c : cases) {
        with_psm([&] {
            vote(0, c.s1, c.e1);
            vote(1, c.s2, c.e2);
            uint32_t t = 0, wakeup = 9;
            ASSERT_EQ(psm_list_get_psm_time(&t, &wakeup), 0);
            EXPECT_EQ(t, c.want) << c.s2;
        }, false);
    }
}

TEST(PsmList, ASingleVoteGivesItsTimeAndWakeUpType) {
    with_psm([] {
        // A wake-up value other than 0 comes back as 1, so 5 gives 1; w begins at 9 to show that a
        // 0 was really written.
        for (uint32_t wakeup : {0u, 1u, 5u}) {
            vote(0, 300, 300, wakeup);
            uint32_t t = 0, w = 9;
            ASSERT_EQ(psm_list_get_psm_time(&t, &w), 0);
            EXPECT_EQ(t, 300u);
            EXPECT_EQ(w, wakeup != 0 ? 1u : 0u);
        }
    }, false);
}

TEST(PsmList, AnEmptyListIsNeverReadyAndHasNoTime) {
    with_psm([] {
        uint32_t t = 0, w = 0, active = 0;
        EXPECT_EQ(psm_list_check_all_clients_ready(), -1);
        EXPECT_EQ(psm_list_get_psm_time(&t, &w), -1);
        EXPECT_EQ(psm_list_get_max_active_time(&active), -1);
        EXPECT_EQ(psm_list_adjust_psm_time(), -1);
        psm_list_add_oos_info(600, 1);
        psm_list_add_auto_ready_info(0);   // a zero time adds no entry
        EXPECT_EQ(psm_list_get_number_of_clients(1), 1);
        EXPECT_EQ(psm_list_get_number_of_clients(0), 0);
        EXPECT_EQ(psm_list_remove_client(5), -1);
    }, false);
}

TEST(PsmList, AResetVoteLosesItsRemainingTimes) {
    with_psm([] {
        vote(0, 400, 500);
        vote(1, 2000, 2000, 0, 120);
        uint32_t active = 0;
        ASSERT_EQ(psm_list_get_max_active_time(&active), 0);
        EXPECT_EQ(active, 120u);
        // Client 0 still has a running vote, yet one client without a time is enough to keep the
        // whole list from being ready.
        psm_list_reset_timeinfo(1);
        const psm_list_node *n = psm_list_find(1);
        EXPECT_EQ(n->remaining_start, 0u);
        EXPECT_EQ(n->remaining_end, 0u);
        EXPECT_EQ(psm_list_check_all_clients_ready(), -1);
    }, false);
}

TEST(PsmList, AClientThatDoesNotAnswerTheHealthCheckVotesTheOutOfServiceTime) {
    with_psm([] {
        psm_zvmi_cfg().oos_valid = 1;
        psm_zvmi_cfg().oos_duration = 600;
        ASSERT_EQ(psm_list_add_newclient(0), 0);
        ASSERT_EQ(psm_list_add_newclient(1), 0);
        psm_list_reset_healthcheck_flag();
        psm_list_client_healthcheck(1);   // 1 answered
        // Client 0 gave no answer and gets the configured 600 s with wake-up type 1; client 1
        // answered, so its empty vote is left alone, and the result is still -1.
        EXPECT_EQ(psm_list_handle_healthcheck(), -1);
        EXPECT_EQ(psm_list_find(0)->start, 600u);
        EXPECT_EQ(psm_list_find(0)->wakeup_type, 1u);
        EXPECT_EQ(psm_list_find(1)->start, 0u);
    }, false);
}

}  // namespace
