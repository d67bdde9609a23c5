// Groups held back and restored, deferrable groups and the sleep support.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "timer_test_util.h"

using namespace timer_test;

namespace {

using strings = std::vector<std::string>;

// Follows two timers of one held group, due at 10 and 100 ms, and a timer outside it due at 30 ms.
// The restore comes at 50 ms, between the two held expiries, so it shows both outcomes.
TEST(TimerGroup, RestoredGroupFiresWhatPassedAtOnceAndKeepsTheRest) {
    with_timers([] {
        static timer_group held_group = {};
        fire_log log;
        tag due{&log, "due"}, later{&log, "later"}, outside{&log, "outside"};
        timer_client td = {}, tl = {}, to = {};
        def_logged(&td, &due, &held_group);
        def_logged(&tl, &later, &held_group);
        def_logged(&to, &outside);
        const uint64_t t0 = sim_clock_now();
        ASSERT_EQ(timer_set(&td, 10, 0, T_MSEC), TE_SUCCESS);
        ASSERT_EQ(timer_set(&tl, 100, 0, T_MSEC), TE_SUCCESS);
        timer_group_suspend(&held_group);
        EXPECT_EQ(held_group.held, 1);
        // Suspending took both timers off the active list, so this count and timer_is_active
        // disagree on purpose.
        EXPECT_EQ(timer_count_active(), 0u);
        EXPECT_EQ(timer_is_active(&td), 1);  // on the group's own list
        ASSERT_EQ(timer_set(&to, 30, 0, T_MSEC), TE_SUCCESS);

        // The held timer's expiry passes; only the other group fires.
        log.wait_for(1);
        EXPECT_EQ(whos(log), (strings{"outside"}));
        // Adds 20 ms to the 30 ms already gone, and shows that the overdue timer stays silent.
        EXPECT_TRUE(quiet_for(log, 20 * kMs));
        const uint64_t restored = sim_clock_now();
        // Guards the test itself: unless the 10 ms expiry has passed, the restore would have
        // nothing overdue to fire.
        ASSERT_GT(restored, t0 + 10 * kMs);
        timer_group_restore(&held_group);
        EXPECT_EQ(held_group.held, 0);
        log.wait_for(3);
        EXPECT_EQ(whos(log), (strings{"outside", "due", "later"}));
        // The overdue timer fires at the instant of the restore, 50 ms, not at its programmed 10
        // ms.
        EXPECT_EQ(log.fires[1].at, restored);
        // The hold did not shift this one: it keeps its original expiry of 100 ms, not 100 ms
        // after the restore.
        EXPECT_EQ(log.fires[2].at, t0 + 100 * kMs);
    });
}

// Here the group is already held when the timer is armed, so the timer must go straight to the
// held list and not to the active one.
TEST(TimerGroup, TimerArmedInAHeldGroupWaitsForTheRestore) {
    with_timers([] {
        static timer_group g2 = {};
        fire_log log;
        tag x{&log, "x"};
        timer_client t = {};
        def_logged(&t, &x, &g2);
        timer_group_suspend(&g2);
        const uint64_t t0 = sim_clock_now();
        ASSERT_EQ(timer_set(&t, 5, 0, T_MSEC), TE_SUCCESS);
        // Ten times the 5 ms duration passes without a callback.
        EXPECT_TRUE(quiet_for(log, 50 * kMs));
        // Paused and resumed while held: still on the group's list.
        timer_pause(&t);
        timer_resume(&t);
        EXPECT_EQ(timer_count_active(), 0u);
        timer_group_restore(&g2);
        log.wait_for(1);
        // No virtual time went by between the restore and the callback, so the timer was treated
        // as overdue and was not given a fresh 5 ms.
        EXPECT_EQ(log.fires[0].at, sim_clock_now());
        EXPECT_GE(log.fires[0].at, t0 + 50 * kMs);
    });
}

// Walks through registration of sleep listeners, the rules for marking groups deferrable, and a
// held comparator with one deferrable timer at 10 ms and one urgent timer at 50 ms.
TEST(TimerGroup, DeferrableTimersDoNotCountForSleep) {
    with_timers([] {
        zvrt_signal changed;
        zvrt_signal_init_default(&changed);
        ASSERT_EQ(timer_register_first_expiry_notify(TIMER_NATIVE_OS_SIGNAL_TYPE, &changed, 0x4),
                  TE_SUCCESS);
        // Listeners are told through a signal, so a callback kind is refused, as is a null signal
        // below.
        EXPECT_EQ(timer_register_first_expiry_notify(TIMER_FUNC1_CB_TYPE, &changed, 1),
                  TE_INVALID_PARAMETERS);
        EXPECT_EQ(timer_register_first_expiry_notify(TIMER_NO_ACTION_TYPE, nullptr, 1),
                  TE_INVALID_PARAMETERS);
        // Equal registrations are not merged. These three and the 0x4 one make four, and the fifth
        // is turned away with 1.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(timer_register_first_expiry_notify(TIMER_NO_ACTION_TYPE, &changed, 0x100),
                      TE_SUCCESS);
        EXPECT_EQ(timer_register_first_expiry_notify(TIMER_NO_ACTION_TYPE, &changed, 0x100), 1);

        timer_group_set_deferrable(&timer_default_group, 1);
        EXPECT_EQ(timer_default_group.deferrable, 1);
        timer_group_set_deferrable(&timer_default_group, 0);      // refused
        timer_group_set_deferrable(&timer_non_deferrable_group, 1);  // refused
        // Both refused calls left the flags as they were: the mark cannot be taken back, and the
        // non-deferrable group cannot get it.
        EXPECT_EQ(timer_default_group.deferrable, 1);
        EXPECT_EQ(timer_non_deferrable_group.deferrable, 0);

        timer_client lazy = {}, urgent = {};
        timer_def(&lazy, nullptr, TIMER_NO_ACTION_TYPE, nullptr, 0);
        timer_def(&urgent, &timer_non_deferrable_group, TIMER_NO_ACTION_TYPE, nullptr, 0);
        const uint64_t t0 = sim_clock_now();
        timer_set(&lazy, 10, 0, T_MSEC);
        // The 10 ms timer is running, yet for sleep there is no expiry at all, and no listener was
        // signalled.
        EXPECT_EQ(timer_get_first_non_deferrable_expiry(), TIMER_NEVER);
        EXPECT_EQ(zvrt_signal_get(&changed), 0u);
        timer_set(&urgent, 50, 0, T_MSEC);
        EXPECT_EQ(timer_get_first_non_deferrable_expiry(), t0 + 50 * kMs);
        // Both registered masks arrive together, 0x4 | 0x100, because the first non-deferrable
        // expiry moved from never to 50 ms.
        EXPECT_EQ(zvrt_signal_get(&changed), 0x104u);
        EXPECT_EQ(timer_time_to_first_non_deferrable(), 50 * kMs);

        // Sleep holds the comparator at the non-deferrable expiry: the
        // deferrable timer does not fire until the hold is released.
        EXPECT_EQ(timer_hold_match_for_sleep(), 50 * kMs);
        EXPECT_EQ(timer_get_time_till_match(), 50 * kMs);
        uint32_t bits = 0;
        // Drops the bits set by arming, so the wait below can end just on a new change.
        zvrt_signal_clear(&changed, 0xFFFFFFFF);
        EXPECT_EQ(zvrt_signal_wait_timed_nodefer(&changed, 0x4, ZVRT_SIGNAL_ATTR_WAIT_ANY, &bits,
                                                 100 * kMs),
                  0);
        EXPECT_EQ(sim_clock_now(), t0 + 50 * kMs);  // the urgent one left the list
        // The 10 ms expiry was 40 ms overdue when the comparator matched for the urgent timer, and
        // the same pass took both.
        EXPECT_EQ(lazy.state, TIMER_EXPIRED_FLAG);    // due, processed together
        timer_release_match_after_sleep();
        EXPECT_EQ(timer_get_first_non_deferrable_expiry(), TIMER_NEVER);
        zvrt_signal_destroy(&changed);
    });
}

// The idle thread's forms never wait for the lock; free, they answer as
// the others do.
TEST(TimerGroup, TheIdleThreadsFormsAnswerAsTheOthersWithoutWaiting) {
    with_timers([] {
        timer_client urgent = {};
        timer_def(&urgent, &timer_non_deferrable_group, TIMER_NO_ACTION_TYPE, nullptr, 0);
        timer_set(&urgent, 50, 0, T_MSEC);
        uint64_t counts = 0;
        // The answer comes back through the pointer and the return value is a status: 0 when
        // answered, 1 for the null pointer below.
        ASSERT_EQ(timer_idle_first_non_deferrable(&counts), 0);
        EXPECT_EQ(counts, 50 * kMs);
        EXPECT_EQ(timer_idle_first_non_deferrable(nullptr), 1);
        ASSERT_EQ(timer_idle_hold_match_for_sleep(), 0);
        EXPECT_EQ(timer_get_time_till_match(), 50 * kMs);
        timer_release_match_after_sleep();
        // The timer still has 50 ms to run and its client is a local, so it is undefined before
        // the body ends.
        timer_undef(&urgent);
    });
}

// The timer is due at 10 ms, but the comparator is held and then moved to 200 ms, so nothing wakes
// the timer task in between.
TEST(TimerGroup, HeldMatchDelaysDeferrableExpiriesUntilRelease) {
    with_timers([] {
        timer_group_set_deferrable(&timer_default_group, 1);
        fire_log log;
        tag lazy{&log, "lazy"};
        timer_client t = {};
        def_logged(&t, &lazy);
        const uint64_t t0 = sim_clock_now();
        timer_set(&t, 10, 0, T_MSEC);
        // Nothing non-deferrable: the processor may sleep for ever.
        EXPECT_EQ(timer_hold_match_for_sleep(), TIMER_NEVER - t0);
        timer_set_next_match(200 * kMs);                // what sleep would program
        EXPECT_EQ(timer_get_time_till_match(), 200 * kMs);
        // Silence up to 100 ms, well past the 10 ms expiry, shows that the hold is what delays the
        // timer.
        EXPECT_TRUE(quiet_for(log, 100 * kMs));
        timer_release_match_after_sleep();
        log.wait_for(1);
        // The late expiry is handled at the release and does not wait for the 200 ms match.
        EXPECT_EQ(log.fires[0].at, t0 + 100 * kMs);
    });
}

// Hold and release must be paired. The body runs in a child process, which must exit with the
// reset code and print the fatal error.
TEST(TimerGroupDeathTest, ReleasingAMatchThatIsNotHeldIsFatal) {
    EXPECT_EXIT(with_timers([] { timer_release_match_after_sleep(); }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: timer:");
}

}  // namespace
