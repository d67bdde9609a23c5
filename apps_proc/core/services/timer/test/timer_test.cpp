// Timer services on the real comparator of the chip model, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag_test_util.h"
#include "timer_test_util.h"

using namespace timer_test;

namespace {

using strings = std::vector<std::string>;

// The timer services report through F3 messages; a test that reads them
// starts the capture first.
strings g_f3_seen;

// Call before with_timers. It also empties the texts kept from an earlier test, since g_f3_seen is
// shared by the whole program.
void capture_f3() {
    diag_test::capture_f3();
    g_f3_seen.clear();
}

// The timer services' own messages since the capture began, in order.
const strings &f3() {
    // Draining takes the new messages out of the capture, so they are appended to those seen
    // before. Indexes into the result thus stay the same from one call to the next within a test.
    for (const diag_decode::Message &m : diag_test::drain_messages())
        if (m.file.rfind("timer", 0) == 0) g_f3_seen.push_back(m.text);
    return g_f3_seen;
}

// The two tasks are spawned from their own start-up records by the timer's
// init functions, and each hand-shakes when its start-up is done.
TEST(TimerStartUp, TasksStartFromTheirStartUpRecordsAndHandShake) {
    with_timers([] {
        for (const char *name : {"timer", "tmr_slave1"}) {
            SCOPED_TRACE(name);
            const rcinit_info *r = rcinit_lookup(name);
            ASSERT_NE(r, nullptr);
            // A thread in the record's context shows that the start-up function really spawned the
            // task.
            ASSERT_NE(r->context->thread, nullptr);
            EXPECT_EQ(zvrt_thread_get_priority(r->context->thread), r->priority);
            // The expected log line is built from the record's own hash, in lower-case hex without
            // padding, so that it matches the logged text exactly.
            EXPECT_TRUE(rcinit_test::logged("handshake group 0 task_hash " +
                                            [&] {
                                                // A 32-bit value needs at most 8 hex digits and the
                                                // terminator, so 16 bytes are enough.
                                                char h[16];
                                                std::snprintf(h, sizeof h, "%x", r->hash);
                                                return std::string(h);
                                            }() +
                                            " task_name " + name));
        }
    });
    // The test's table is given back: nothing is looked up in it any more.
    EXPECT_EQ(rcinit_lookup("timer"), nullptr);
    EXPECT_EQ(rcinit_lookup("tmr_slave1"), nullptr);
}

// Arms three timers for the same count through three different calls, and a fourth for 1 ms
// earlier. Order must follow the expiry first and the arming order among equals.
TEST(Timer, EqualExpiriesFireInArmingOrderOnTheCallbackTask) {
    capture_f3();
    with_timers([] {
        fire_log log;
        tag a{&log, "a"}, b{&log, "b"}, c{&log, "c"}, early{&log, "early"};
        timer_client ta = {}, tb = {}, tc = {}, te = {};
        // Defined in the order b, a, c but armed as a, b, c, so the result cannot come from the
        // order of definition.
        def_logged(&tb, &b);
        def_logged(&ta, &a);
        def_logged(&tc, &c);
        def_logged(&te, &early);
        const uint64_t at = sim_clock_now() + 20 * kMs;
        // No time passes between these calls: the body outranks the tasks.
        ASSERT_EQ(timer_set_64(&ta, 20 * kMs, 0, T_TICK), TE_SUCCESS);
        ASSERT_EQ(timer_set_absolute(&tb, at), TE_SUCCESS);
        ASSERT_EQ(timer_set(&tc, 20, 0, T_MSEC), TE_SUCCESS);
        // Armed last and due first, so a list in plain arming order would fail here.
        ASSERT_EQ(timer_set(&te, 19, 0, T_MSEC), TE_SUCCESS);
        EXPECT_EQ(timer_count_active(), 4u);
        log.wait_for(4);
        EXPECT_EQ(whos(log), (strings{"early", "a", "b", "c"}));
        // The callbacks run on the callback task, not on the timer task that found the expiries.
        for (const fire &f : log.fires) EXPECT_EQ(f.thread, "tmr_slave1");
        EXPECT_EQ(log.fires[1].at, at);
        EXPECT_EQ(ta.state, TIMER_EXPIRED_FLAG);
        EXPECT_EQ(ta.last_expiry, at);
        EXPECT_EQ(ta.handle, -1);
        EXPECT_EQ(timer_count_active(), 0u);
        // All 64 internal records are free again, so each one-shot gave its record back.
        EXPECT_EQ(timer_count_free(), 64u);
        // No message means no early or late interrupt and no slow delivery or callback was
        // reported.
        EXPECT_TRUE(f3().empty()) << f3().front();
    });
}

// One count is 1/19.2 us, so the window of 100 us is 1920 counts. The timers sit at 0, 960 and
// 1921 counts to fall on both sides of its edge.
TEST(Timer, TimerDueWithinAHundredMicrosecondsFiresInTheSamePass) {
    with_timers([] {
        fire_log log;
        tag now{&log, "now"}, soon{&log, "soon"}, later{&log, "later"};
        timer_client tn = {}, ts = {}, tl = {};
        def_logged(&tn, &now);
        def_logged(&ts, &soon);
        def_logged(&tl, &later);
        const uint64_t at = sim_clock_now() + 10 * kMs;
        timer_set_absolute(&tn, at);
        timer_set_absolute(&ts, at + 960);    // 50 us after
        timer_set_absolute(&tl, at + 1921);   // just over 100 us after
        log.wait_for(3);
        EXPECT_EQ(whos(log), (strings{"now", "soon", "later"}));
        // Fired 960 counts ahead of its own expiry, together with the first timer.
        EXPECT_EQ(log.fires[1].at, at);
        // One count beyond the window, so it had to wait for its own match and fires exactly on
        // time.
        EXPECT_EQ(log.fires[2].at, at + 1921);
        // last_expiry records when the timer was processed, not the at + 960 it was set for.
        EXPECT_EQ(ts.last_expiry, at);
    });
}

// The periods at 10, 20 and 30 ms all pass while the timer task cannot run. They must give one
// callback, and the timer must then return to its original 10 ms grid.
TEST(Timer, DelayedPeriodicTimerFiresOnceAndSkipsTheMissedPeriods) {
    with_timers([] {
        fire_log log;
        tag p{&log, "p"};
        timer_client tp = {};
        def_logged(&tp, &p);
        const uint64_t t0 = sim_clock_now();
        ASSERT_EQ(timer_set(&tp, 10, 10, T_MSEC), TE_SUCCESS);
        // Busy above the timer task: processing comes 25 ms late.
        sim_clock_consume(35 * kMs);
        log.wait_for(1);
        // One late callback at 35 ms stands for all three missed periods.
        EXPECT_EQ(log.fires[0].at, t0 + 35 * kMs);
        // The next expiry is at 40 ms, so 5 ms are left. Counting a full period from the late
        // callback would have given 10 ms.
        EXPECT_EQ(timer_get_64(&tp, T_TICK), 5 * kMs);
        EXPECT_EQ(timer_get_expiry(&tp), t0 + 40 * kMs);
        log.wait_for(3);
        EXPECT_EQ(log.fires[1].at, t0 + 40 * kMs);
        EXPECT_EQ(log.fires[2].at, t0 + 50 * kMs);
        EXPECT_EQ(tp.state, TIMER_SET_FLAG);  // a periodic timer stays set
        // The third callback came at 50 ms, so a whole period is left when the timer is cleared.
        EXPECT_EQ(timer_clr(&tp, T_MSEC), 10u);
        EXPECT_TRUE(quiet_for(log, 50 * kMs));
    });
}

// No callback task is involved here: the timer task sets the bits itself when it processes the
// expiry.
TEST(Timer, SignalTimerSetsItsBitsFromTheTimerTask) {
    with_timers([] {
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        zvrt_signal_set(&sig, 0x30);  // arming clears the timer's own bits
        timer_client t = {};
        ASSERT_EQ(timer_def(&t, nullptr, TIMER_NATIVE_OS_SIGNAL_TYPE, &sig, 0x10), TE_SUCCESS);
        const uint64_t t0 = sim_clock_now();
        ASSERT_EQ(timer_set_64(&t, 3, 0, T_MSEC), TE_SUCCESS);
        // Of 0x30, arming removed the timer's own 0x10 and left 0x20. A stale bit would otherwise
        // end the wait below at once.
        EXPECT_EQ(zvrt_signal_get(&sig), 0x20u);
        // The wait asks for 0x10 but returns the whole signal word, hence 0x30.
        EXPECT_EQ(zvrt_signal_wait(&sig, 0x10, ZVRT_SIGNAL_ATTR_WAIT_ANY), 0x30u);
        EXPECT_EQ(sim_clock_now(), t0 + 3 * kMs);
        zvrt_signal_destroy(&sig);
    });
}

// Checks the units of the 32-bit and the 64-bit calls against each other, then the rounding of the
// time left. A running timer reports at least 1, so that 0 can mean it is not running.
TEST(Timer, UnitsConvertAndReadsOfARunningTimerNeverSayZero) {
    with_timers([] {
        timer_client t = {};
        ASSERT_EQ(timer_def(&t, nullptr, TIMER_NO_ACTION_TYPE, nullptr, 0), TE_SUCCESS);
        // Slow-clock ticks are 586 counts in the 32-bit calls.
        ASSERT_EQ(timer_set(&t, 32768, 0, T_TICK), TE_SUCCESS);
        // 32768 slow ticks of 586 counts are 19202048 counts.
        EXPECT_EQ(timer_get_expiry(&t) - timer_get_start(&t), 19202048u);
        // T_TICK in this call means counts, unlike in the 32-bit timer_set above.
        EXPECT_EQ(timer_get_duration(&t, T_TICK), 19202048u);
        EXPECT_EQ(timer_get_duration(&t, T_MSEC), 1000u);   // 1000.1 ms
        // The same remaining time read both ways: 19202048 / 586 = 32768 slow ticks here, plain
        // counts from the 64-bit call.
        EXPECT_EQ(timer_get(&t, T_TICK), 32768u);
        EXPECT_EQ(timer_get_64(&t, T_TICK), 19202048u);
        ASSERT_EQ(timer_set_64(&t, 2, 0, T_SEC), TE_SUCCESS);
        EXPECT_EQ(timer_get_duration(&t, T_SEC), 2u);        // as requested
        EXPECT_EQ(timer_get_64(&t, T_MSEC), 2000u);
        // An unknown unit is refused before the running timer is touched, as the next line
        // confirms.
        EXPECT_EQ(timer_set_64(&t, 2, 0, 6), TE_INVALID_PARAMETERS);
        EXPECT_EQ(timer_get_64(&t, T_MSEC), 2000u);          // left as it was

        // Results round down but not below 1. 585 counts are less than one slow tick and give 1;
        // 586 * 3 + 1 gives 3; 100 counts are 5.2 us and give 5; 5000 counts are 0.26 ms and give
        // 1.
        const struct {
            uint64_t left;         // counts left when read
            time_unit unit;
            bool sclk;             // the 32-bit call
            uint64_t expected;
        } rows[] = {
            {0, T_TICK, false, 1},     {0, T_TICK, true, 1},
            {585, T_TICK, true, 1},    {586 * 3 + 1, T_TICK, true, 3},
            {100, T_USEC, false, 5},   {5000, T_MSEC, false, 1},
            {5 * kMs, T_MSEC, false, 5}, {5 * kMs, T_MSEC, true, 5},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(testing::Message() << r.left << " unit " << r.unit << " sclk " << r.sclk);
            // Armed 1000 counts too long, then 1000 are used up, so exactly r.left counts remain.
            // This is how a running timer with 0 left can be read: it is due, but the task has not
            // processed it yet.
            ASSERT_EQ(timer_set_64(&t, r.left + 1000, 0, T_TICK), TE_SUCCESS);
            sim_clock_consume(1000);  // the task cannot run meanwhile
            EXPECT_EQ(r.sclk ? timer_get(&t, r.unit) : timer_get_64(&t, r.unit), r.expected);
        }
        timer_clr(&t, T_TICK);
        // Once cleared, both calls report 0, the value they do not give for a running timer.
        EXPECT_EQ(timer_get(&t, T_MSEC), 0u);
        EXPECT_EQ(timer_get_64(&t, T_TICK), 0u);
    });
}

// Takes one timer through each state in which it can be cleared: not armed, running, paused and
// expired. The result code and the time left must tell these apart.
TEST(Timer, ClearingReportsWhatWasLeftAndWhetherItRan) {
    with_timers([] {
        fire_log log;
        tag x{&log, "x"};
        timer_client t = {};
        def_logged(&t, &x);
        // Starts at a value the call would not produce, so the 0 below proves that it was written
        // even though the clear failed.
        uint64_t left = 99;
        // Never armed.
        EXPECT_EQ(timer_clr_status(&t, T_MSEC, &left), TE_TIMER_NOT_ACTIVE);
        EXPECT_EQ(left, 0u);
        // Running.
        ASSERT_EQ(timer_set(&t, 30, 0, T_MSEC), TE_SUCCESS);
        sim_clock_consume(10 * kMs);
        EXPECT_EQ(timer_clr_status(&t, T_MSEC, &left), TE_SUCCESS);
        // 10 of the 30 ms have been used.
        EXPECT_EQ(left, 20u);
        EXPECT_EQ(t.state, TIMER_CLEARED_FLAG);
        EXPECT_EQ(timer_is_active(&t), 0);
        // Paused: always 1.
        ASSERT_EQ(timer_set(&t, 30, 0, T_MSEC), TE_SUCCESS);
        timer_pause(&t);
        EXPECT_EQ(timer_clr_status(&t, T_MSEC, &left), TE_SUCCESS);
        EXPECT_EQ(left, 1u);
        // Clearing also took the timer off the paused list.
        EXPECT_EQ(timer_count_paused(), 0u);
        // A one-shot that already fired.
        ASSERT_EQ(timer_set(&t, 1, 0, T_MSEC), TE_SUCCESS);
        log.wait_for(1);
        EXPECT_EQ(timer_clr_status(&t, T_MSEC, &left), TE_TIMER_NOT_ACTIVE);
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(timer_clr(&t, T_MSEC), 0u);
        // Clearing an expired timer changes nothing, so the state still says that it ran and does
        // not become TIMER_CLEARED_FLAG.
        EXPECT_EQ(t.state, TIMER_EXPIRED_FLAG);
        EXPECT_TRUE(quiet_for(log, 50 * kMs));
        // Neither the cleared runs nor the expired one kept an internal record.
        EXPECT_EQ(timer_count_free(), 64u);
    });
}

// Pauses a 30 ms timer after 10 ms, tries to redefine it, and resumes it 100 ms later. The 20 ms
// left must survive both.
TEST(Timer, PausedTimerKeepsItsTimeAndCannotBeRedefined) {
    capture_f3();
    with_timers([] {
        fire_log log;
        tag x{&log, "x"};
        timer_client t = {};
        def_logged(&t, &x);
        ASSERT_EQ(timer_set(&t, 30, 0, T_MSEC), TE_SUCCESS);
        sim_clock_consume(10 * kMs);
        timer_pause(&t);
        EXPECT_EQ(t.state, TIMER_PAUSED_FLAG);
        EXPECT_EQ(timer_count_paused(), 1u);
        EXPECT_EQ(timer_count_active(), 0u);
        // A paused timer does not count as active, whereas a timer in a held group does.
        EXPECT_EQ(timer_is_active(&t), 0);
        EXPECT_EQ(timer_get_64(&t, T_MSEC), 20u);

        // Redefining a paused timer is refused with an error and one message, while for a running
        // timer it is fatal.
        EXPECT_EQ(timer_def(&t, nullptr, TIMER_NO_ACTION_TYPE, nullptr, 0), TE_TIMER_PAUSED);
        EXPECT_EQ(t.state, TIMER_PAUSED_FLAG);
        // The refused call asked for TIMER_NO_ACTION_TYPE, so the old kind shows that nothing was
        // written.
        EXPECT_EQ(t.notify_type, TIMER_FUNC1_CB_TYPE);
        EXPECT_EQ(f3().size(), 1u);

        EXPECT_TRUE(quiet_for(log, 100 * kMs));
        const uint64_t resumed = sim_clock_now();
        timer_resume(&t);
        // A resumed timer has a state of its own, which process_expiries accepts for delivery just
        // as it does TIMER_SET_FLAG.
        EXPECT_EQ(t.state, TIMER_RESUMED_FLAG);
        EXPECT_EQ(timer_count_paused(), 0u);
        log.wait_for(1);
        // Counted from the resume: the 100 ms spent paused do not reduce the 20 ms left.
        EXPECT_EQ(log.fires[0].at, resumed + 20 * kMs);
        EXPECT_EQ(t.state, TIMER_EXPIRED_FLAG);
    });
}

// Tries bad arguments one row at a time on the same client, then shows with a good request which
// fields a definition fills in and what undefining does to them.
TEST(Timer, DefineRefusesBadRequests) {
    with_timers([] {
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        timer_client t = {};
        // Each row has one thing wrong: no client, a kind that is unsupported, combined or out of
        // range, or a kind without the target it needs.
        const struct {
            timer_ptr_type client;
            timer_notify_type type;
            void *target;
            timer_cb_data_type data;
        } rows[] = {
            {nullptr, TIMER_NATIVE_OS_SIGNAL_TYPE, &sig, 1},
            {&t, TIMER_UNSUPPORTED_KIND2_TYPE, &sig, 1},      // not supported
            {&t, TIMER_NATIVE_OS_SIGNAL2_TYPE, &sig, 1},   // not supported
            {&t, 3, &sig, 1},
            {&t, 64, &sig, 1},
            {&t, TIMER_NATIVE_OS_SIGNAL_TYPE, nullptr, 1}, // data without target
            {&t, TIMER_FUNC1_CB_TYPE, nullptr, 0},         // no callback
            {&t, TIMER_FUNC2_CB_TYPE, nullptr, 0},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(static_cast<int>(r.type));
            EXPECT_EQ(timer_def(r.client, nullptr, r.type, r.target, r.data),
                      TE_INVALID_PARAMETERS);
        }
        // Still the zero it was initialised with, so no refused call got as far as changing the
        // client.
        EXPECT_EQ(t.state, 0u);
        EXPECT_EQ(timer_def(&t, nullptr, TIMER_NO_NOTIFY_TYPE, nullptr, 0), TE_SUCCESS);
        // A null group selects the default group.
        EXPECT_EQ(t.group, &timer_default_group);
        EXPECT_EQ(t.state, TIMER_DEF_FLAG);
        // -1 means that the client has no internal record, since it is not armed.
        EXPECT_EQ(t.handle, -1);
        EXPECT_EQ(t.slave_flag, 1);
        EXPECT_EQ(t.owner_marker, TIMER_KERNEL_OWNER_MARKER);
        EXPECT_EQ(timer_undef(nullptr), TE_INVALID_PARAMETERS);
        // The code reports that the timer was not running. The undefine still takes effect, as the
        // state and the group show.
        EXPECT_EQ(timer_undef(&t), TE_TIMER_NOT_ACTIVE);
        EXPECT_EQ(t.state, TIMER_UNDEF_FLAG);
        EXPECT_EQ(t.group, nullptr);
        zvrt_signal_destroy(&sig);
    });
}

// A zeroed client that was not defined may still be armed, paused, resumed and cleared, but each
// of these calls leaves a message.
TEST(Timer, UndefinedClientIsReportedAndStillRuns) {
    capture_f3();
    with_timers([] {
        timer_client t = {};
        ASSERT_EQ(timer_set(&t, 5, 0, T_MSEC), TE_SUCCESS);
        EXPECT_EQ(timer_is_active(&t), 1);
        timer_pause(&t);
        timer_resume(&t);
        // The messages name the client by the low 32 bits of its address in hex, together with the
        // calling task.
        char want[96];
        std::snprintf(want, sizeof want, "timer %x, task test",
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&t)));
        // One message per call: the earlier report does not silence the later ones.
        ASSERT_EQ(f3().size(), 3u);
        EXPECT_EQ(f3()[0].rfind("[timer_set] : timer_def was not called for ", 0), 0u) << f3()[0];
        EXPECT_EQ(f3()[1].rfind("[timer_pause] : timer_def was not called for ", 0), 0u);
        EXPECT_EQ(f3()[2].rfind("[timer_resume] : timer_def was not called for ", 0), 0u);
        for (const std::string &text : f3()) EXPECT_NE(text.find(want), std::string::npos) << text;
        // No virtual time has passed, so the full 5 ms are left.
        EXPECT_EQ(timer_clr(&t, T_MSEC), 5u);
        ASSERT_EQ(f3().size(), 4u);
        EXPECT_EQ(f3()[3].rfind("[timer_clr] : timer_def was not called for ", 0), 0u);
        // The service put the client into the default group by itself, since nothing here named
        // one.
        EXPECT_EQ(t.group, &timer_default_group);
    });
}

// Covers the second callback form, which also receives the elapsed time. The callback task passes
// on the value computed at the expiry.
TEST(Timer, TimeCallbackGetsTheMillisecondsSinceArming) {
    with_timers([] {
        fire_log log;
        tag x{&log, "x"};
        timer_client t = {};
        ASSERT_EQ(timer_def(&t, nullptr, TIMER_FUNC2_CB_TYPE, reinterpret_cast<void *>(log_time_cb),
                            reinterpret_cast<timer_cb_data_type>(&x)),
                  TE_SUCCESS);
        ASSERT_EQ(timer_set(&t, 25, 0, T_MSEC), TE_SUCCESS);
        log.wait_for(1);
        EXPECT_EQ(log.fires[0].elapsed_ms, 25u);
    });
}

// What rearm_cb needs, reached through the callback data: the timer to arm again, the log, and the
// number of callbacks still to come.
struct rearm {
    timer_client client;
    fire_log *log;
    int left;
};

void rearm_cb(timer_cb_data_type data) {
    auto *r = reinterpret_cast<rearm *>(data);
    r->log->fires.push_back({"r", sim_clock_now(), thread_name(), 0});
    // Re-arming here works because the timer is already marked expired and its record freed when
    // the callback runs. With left at 3 this arms twice, and the third call stops.
    if (--r->left > 0) timer_set(&r->client, 7, 0, T_MSEC);
    // Comes last, so a waiter that wakes finds the fire logged and the timer armed again.
    zvrt_signal_set(&r->log->done, 1);
}

// The callback arms the very timer that called it, from the callback task.
TEST(Timer, CallbackMayRearmItsOwnTimer) {
    with_timers([] {
        fire_log log;
        rearm r{{}, &log, 3};
        ASSERT_EQ(timer_def(&r.client, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(rearm_cb),
                            reinterpret_cast<timer_cb_data_type>(&r)),
                  TE_SUCCESS);
        const uint64_t t0 = sim_clock_now();
        ASSERT_EQ(timer_set(&r.client, 7, 0, T_MSEC), TE_SUCCESS);
        log.wait_for(3);
        // Three rounds of 7 ms. The callback itself uses no virtual time, so there is no drift.
        EXPECT_EQ(log.fires[2].at, t0 + 21 * kMs);
        EXPECT_TRUE(quiet_for(log, 50 * kMs));
    });
}

// Sleeps once with each value of the last argument. Both must block for the exact duration and
// leave one entry and one exit message.
TEST(Timer, SleepBlocksForTheDuration) {
    capture_f3();
    with_timers([] {
        const uint64_t t0 = sim_clock_now();
        timer_sleep(1500, T_USEC, 1);
        // 1500 us at 19.2 counts each are 28800 counts.
        EXPECT_EQ(sim_clock_now(), t0 + 28800);
        timer_sleep(3, T_MSEC, 0);
        EXPECT_EQ(sim_clock_now(), t0 + 28800 + 3 * kMs);
        EXPECT_EQ(f3(), (strings{
            "TIMER_SLEEP: Entering timer_sleep, taskname = test; timeout=1500; unit=1",
            "TIMER_SLEEP: Exiting from timer_sleep, taskname = test; timeout=1500; unit=1",
            "TIMER_SLEEP: Entering timer_sleep, taskname = test; timeout=3; unit=2",
            "TIMER_SLEEP: Exiting from timer_sleep, taskname = test; timeout=3; unit=2"}));
        // The sleeps have returned the timer records they used.
        EXPECT_EQ(timer_count_free(), 64u);
    });
}

// An update replaces the callback of a timer in place, even a running one. The bad calls come
// first and must not disturb the definition.
TEST(Timer, NotificationUpdateChangesARunningTimer) {
    with_timers([] {
        fire_log log;
        tag first{&log, "first"}, second{&log, "second"};
        timer_client t = {};
        def_logged(&t, &first);
        timer_notify_update_type u = {};
        u.func1 = log_cb;
        u.data = reinterpret_cast<timer_cb_data_type>(&second);
        u.notify_type = TIMER_FUNC1_CB_TYPE;
        EXPECT_EQ(timer_update_notification(nullptr, TIMER_UPDATE_NOTIFICATION_KEY, &u),
                  TE_INVALID_PARAMETERS);
        EXPECT_EQ(timer_update_notification(&t, TIMER_UPDATE_NOTIFICATION_KEY, nullptr),
                  TE_INVALID_PARAMETERS);
        // A wrong key is refused although the client and the update are both valid.
        EXPECT_EQ(timer_update_notification(&t, 191, &u), TE_INVALID_PARAMETERS);
        // Copies of the valid update with just the kind changed, so the kind alone is the reason
        // for the refusal.
        for (timer_notify_type bad : {0x01, 0x02, 0x10, 0x40, 0x81}) {
            timer_notify_update_type b = u;
            b.notify_type = bad;
            EXPECT_EQ(timer_update_notification(&t, TIMER_UPDATE_NOTIFICATION_KEY, &b),
                      TE_INVALID_PARAMETERS) << int(bad);
        }
        ASSERT_EQ(timer_set(&t, 5, 0, T_MSEC), TE_SUCCESS);
        // Made after arming. The notification is copied when the timer expires, so the new
        // callback data is used for this run already.
        ASSERT_EQ(timer_update_notification(&t, TIMER_UPDATE_NOTIFICATION_KEY, &u), TE_SUCCESS);
        log.wait_for(1);
        EXPECT_EQ(whos(log), (strings{"second"}));

        // Clearing the fields keeps the kind; the timer then fires quietly.
        timer_notify_update_type clear = {};
        // The zeroed update removes the callback and the data, but a kind of zero leaves the old
        // kind in place, as the copy below shows.
        ASSERT_EQ(timer_update_notification(&t, TIMER_UPDATE_NOTIFICATION_KEY, &clear),
                  TE_SUCCESS);
        timer_client copy = {};
        ASSERT_EQ(timer_copy_definition(&t, &copy), TE_SUCCESS);
        EXPECT_EQ(copy.notify_type, TIMER_FUNC1_CB_TYPE);
        EXPECT_EQ(copy.func1, nullptr);
        EXPECT_EQ(copy.data, 0u);
        EXPECT_EQ(copy.state, TIMER_EXPIRED_FLAG);
        ASSERT_EQ(timer_set(&t, 5, 0, T_MSEC), TE_SUCCESS);
        // The kind still asks for a callback but func1 is null, so deliver posts nothing. The
        // state afterwards proves that the timer did expire.
        EXPECT_TRUE(quiet_for(log, 20 * kMs));
        EXPECT_EQ(t.state, TIMER_EXPIRED_FLAG);
        EXPECT_EQ(timer_copy_definition(nullptr, &copy), TE_INVALID_PARAMETERS);
    });
}

// Runs on a thread of its own, which makes that thread the one that armed both timers.
void arm_two(void *arg) {
    auto *clients = static_cast<timer_client *>(arg);
    timer_set(&clients[0], 10, 0, T_MSEC);
    timer_set(&clients[1], 10, 0, T_MSEC);
}

// Three timers run, two armed by a second thread and one by the test body. Clearing by thread must
// pick out the first two.
TEST(Timer, ThreadTimersAreClearedTogether) {
    with_timers([] {
        timer_client mine[2] = {}, other = {};
        for (timer_client &c : mine) timer_def(&c, nullptr, TIMER_NO_ACTION_TYPE, nullptr, 0);
        timer_def(&other, nullptr, TIMER_NO_ACTION_TYPE, nullptr, 0);
        zvrt_thread th = nullptr;
        zvrt_thread_attr a;
        zvrt_thread_attr_init(&a);
        zvrt_thread_attr_set_name(&a, "armer");
        zvrt_thread_attr_set_priority(&a, 5);
        zvrt_thread_attr_set_stack_size(&a, 2048);
        ASSERT_EQ(zvrt_thread_create(&th, &a, arm_two, mine), ZVRT_EOK);  // runs at once
        ASSERT_EQ(timer_set(&other, 10, 0, T_MSEC), TE_SUCCESS);
        // All three are counted, so the new thread had finished arming before the body went on.
        EXPECT_EQ(timer_count_active(), 3u);
        timer_clr_thread_timers(reinterpret_cast<TX_THREAD *>(th));
        EXPECT_EQ(timer_count_active(), 1u);
        EXPECT_EQ(timer_is_active(&mine[0]), 0);
        // They end as if cleared one by one.
        EXPECT_EQ(mine[1].state, TIMER_CLEARED_FLAG);
        EXPECT_EQ(timer_is_active(&other), 1);
        // Joined after the clear, because the clear needs the thread's handle.
        zvrt_thread_join(th, nullptr);
    });
}

// The 5 s expiry is far off, so the timer is certain to be running at the second timer_def.
TEST(TimerDeathTest, RedefiningARunningTimerIsFatal) {
    EXPECT_EXIT(with_timers([] {
                    timer_client t = {};
                    timer_def(&t, nullptr, TIMER_NO_ACTION_TYPE, nullptr, 0);
                    timer_set(&t, 5, 0, T_SEC);
                    timer_def(&t, nullptr, TIMER_NO_ACTION_TYPE, nullptr, 0);
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: timer:");
}

// Arms one timer more than the pool of 64 internal records can hold.
TEST(TimerDeathTest, ASixtyFifthRunningTimerIsFatal) {
    EXPECT_EXIT(with_timers([] {
                    static timer_client t[65];
                    for (timer_client &c : t) {
                        timer_def(&c, nullptr, TIMER_NO_ACTION_TYPE, nullptr, 0);
                        timer_set(&c, 5, 0, T_SEC);
                        // Printed when the 64th timer takes the last record. The pattern wants
                        // this text before the fatal error, so dying on an earlier timer would
                        // fail the test.
                        if (timer_count_free() == 0) std::fprintf(stderr, "all 64 in use\n");
                    }
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "all 64 in use\n.*fatal error: timer:");
}

}  // namespace
