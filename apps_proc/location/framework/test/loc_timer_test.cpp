// Location timers: expiries as messages on "LocTimerMsgTask".
#include <gtest/gtest.h>

#include "loc_fw_test_util.h"
#include "sim_kernel.h"

namespace {

using namespace loc_fw_test;

// Starts timers under simulated time and checks when, how often and on which thread their
// callbacks run. on_fire writes into a Fired, which the test reads after sleeping past the expiry.
// The last two cases hold the timer task with a blocking message, so an expiry stays queued while
// the timer is stopped or deleted.
struct Fired {
    int count = 0;
    uint64_t at = 0;
    zvrt_thread thread = nullptr;
};

void on_fire(void *p) {
    auto *f = static_cast<Fired *>(p);
    ++f->count;
    f->at = sim_clock_now();
    f->thread = zvrt_thread_get_id();
}

TEST(LocUtilTimer, StopOnATimerNeverStartedOnlyLogs) {
    with_framework([] {
        Fired f;
        LocUtilTimer t("idle");
        // Set but not started, so stop() has nothing to end.
        t.set(1, on_fire, &f);
        diag_test::drain_texts();
        t.stop();
        const auto texts = diag_test::drain_texts();
        EXPECT_TRUE(logged(texts, "timer [idle] not started yet"));
        EXPECT_FALSE(logged_containing(texts, "stop timer"));
        EXPECT_FALSE(t.isStarted());
    });
}

TEST(LocUtilTimer, FiresOnceAfterItsSecondsOnTheTimerTask) {
    with_framework([] {
        Fired f;
        LocUtilTimer t("fix");
        t.set(2, on_fire, &f);
        const uint64_t t0 = sim_clock_now();
        t.start();
        EXPECT_TRUE(t.isStarted());
        // The sleeps of 1900 and 200 ms bracket the 2 s expiry: no call before it, one after.
        sleep_ms(1900);
        EXPECT_EQ(f.count, 0);
        sleep_ms(200);
        EXPECT_EQ(f.count, 1);
        EXPECT_NEAR(double(f.at - t0), 2000.0 * timer_test::kMs, 20.0 * timer_test::kMs);
        EXPECT_FALSE(t.isStarted());
        // The callback runs on the timer task's thread, not on the one that started the timer.
        EXPECT_NE(f.thread, zvrt_thread_get_id());
        sleep_ms(5000);   // one-shot: stopped before its callback
        EXPECT_EQ(f.count, 1);
        // A second timer's expiry runs on the same task.
        Fired g;
        LocUtilTimer u("other");
        u.set(1, on_fire, &g);
        u.start();
        sleep_ms(1100);
        EXPECT_EQ(g.thread, f.thread);
        EXPECT_TRUE(logged(diag_test::drain_texts(), "timer other timeout"));
    });
}

TEST(LocTimer, StartingARunningTimerFailsAndKeepsIt) {
    with_framework([] {
        struct Counting : LocTimer {
            int n = 0;
            void timeOutCallback() override { ++n; }
        } t;
        EXPECT_TRUE(t.start(1000));
        sleep_ms(500);
        // Had this start taken effect, the timer would fire at 600 ms. n is still 0 at 950 ms and
        // 1 at 1050 ms, so the first 1000 ms period was kept.
        EXPECT_FALSE(t.start(100));
        sleep_ms(450);
        EXPECT_EQ(t.n, 0);
        sleep_ms(100);
        EXPECT_EQ(t.n, 1);
        // Periodic until stopped.
        sleep_ms(1000);
        // At 2050 ms the second period has ended without another start.
        EXPECT_EQ(t.n, 2);
        EXPECT_TRUE(t.stop());
        sleep_ms(3000);
        EXPECT_EQ(t.n, 2);
    });
}

// Holds the timer task until opened.
void block_timer_task(Journal *j) {
    ASSERT_NE(loc_timer_msg_task(), nullptr);
    loc_timer_msg_task()->sendMsg(new RecMsg(j, 0, true));
    // Returns once the blocker is running, so whatever is sent next has to queue behind it.
    j->waitStarted();
}

TEST(LocUtilTimer, AnExpiryQueuedWhenTheTimerStopsStillReachesTheCallback) {
    with_framework([] {
        Fired f;
        Journal j;
        LocUtilTimer t("late");
        t.set(1, on_fire, &f);
        block_timer_task(&j);
        t.start();
        sleep_ms(1100);   // expired; its message waits behind the blocker
        // Stopping does not take back the expiry already queued, so f must outlive it.
        t.stop();
        EXPECT_FALSE(t.isStarted());
        EXPECT_EQ(f.count, 0);
        j.open();
        sleep_ms(10);
        EXPECT_EQ(f.count, 1);
    });
}

TEST(LocUtilTimer, AnExpiryQueuedForADeletedTimerIsDropped) {
    with_framework([] {
        Fired f;
        Journal j;
        auto *t = new LocUtilTimer("gone");
        t->set(1, on_fire, &f);
        block_timer_task(&j);
        t->start();
        sleep_ms(1100);
        // The queued expiry outlives its timer and must not reach on_fire.
        delete t;
        j.open();
        sleep_ms(10);
        EXPECT_EQ(f.count, 0);
        EXPECT_TRUE(logged(diag_test::drain_texts(), "expiry of a deleted timer dropped"));
    });
}

}  // namespace
