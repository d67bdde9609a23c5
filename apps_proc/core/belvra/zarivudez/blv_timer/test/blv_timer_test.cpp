// Module timers over the running timer services in virtual time: the
// count limit, re-arming, handlers one at a time after the module's
// completion, the shortest delay and the power-debug gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blv_power_debug.h"
#include "blv_power_debug_testing.h"
#include "blv_print.h"
#include "blv_timer.h"
#include "blv_timer_testing.h"
#include "blv_uart_testing.h"
#include "sim_kernel.h"
#include "timer_test_util.h"
#include "zv_rtos.h"

namespace {

// Drives the module timers in a simulated kernel and checks when, and in which order, their
// handlers run. Each test body gets a log in which the shared handler notes the timer index and
// the simulated time, then raises a signal. Tests either wait until a number of calls has been
// logged or check that none arrives for a while. The service's state is static, so it is forgotten
// before and after each test.
constexpr uint64_t kMs = timer_test::kMs;

struct Fire {
    uint32_t index;
    uint64_t at;
};

// What the handlers saw; bit 1 of done is raised at every call.
struct Log {
    std::vector<Fire> fires;
    zvrt_signal done;
    // Loops on the number of entries because one raised bit may stand for several calls.
    void wait_for(size_t n) {
        while (fires.size() < n)
            zvrt_signal_wait(&done, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    }
    // The answer comes from the number of entries, not from the signal bits; the wait merely lets
    // simulated time pass.
    bool quiet_for(uint64_t counts) {
        const size_t before = fires.size();
        uint32_t bits = 0;
        zvrt_signal_wait_timed_nodefer(&done, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY, &bits, counts);
        return fires.size() == before;
    }
};
// Handlers receive no context pointer, so they reach the running test's log through this one.
Log *g_log;

void logged(uint32_t index, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    // Logged before the signal is raised, so a woken waiter finds the entry.
    g_log->fires.push_back({index, sim_clock_now()});
    zvrt_signal_set(&g_log->done, 1);
}

template <typename F>
void with_timers(F &&body) {
    blv_timer_testing_forget();
    blv_power_debug_testing_forget();
    blv_uart_pending_clear();
    timer_test::with_timers([&] {
        blv_power_debug_init();
        Log log;
        zvrt_signal_init_default(&log.done);
        g_log = &log;
        body(log);
        // The log is a local and g_log is cleared next, so no timer may be left to fire after
        // this.
        at_killTimers();
        g_log = nullptr;
        zvrt_signal_destroy(&log.done);
    });
    blv_timer_testing_forget();
    blv_power_debug_testing_forget();
}

std::string said() { return blv_uart_pending_text(); }

TEST(ModuleTimers, TheCountIsCheckedOnceAndIndexesAgainstIt) {
    with_timers([](Log &log) {
        at_initTimers(33);
        EXPECT_NE(said().find("at_initTimers: too much timers, 33 > 32"), std::string::npos) << said();
        // Refused because the count of 33 left the service uninitialised; the next call can
        // therefore still set it up with 4 timers.
        blviot_timer_start(0, 10, logged);   // still uninitialised
        at_initTimers(4);
        at_initTimers(8);                 // the second changes nothing
        blv_uart_pending_clear();
        // Four timers have the indexes 0 to 3, so 4 is the first one refused, and its start count
        // stays 0.
        blviot_timer_start(4, 10, logged);
        EXPECT_NE(said().find("timer index 4 > 4"), std::string::npos) << said();
        EXPECT_EQ(blviot_timer_start_count(4), 0u);
        blviot_timer_start(3, 10, logged);
        log.wait_for(1);
        EXPECT_EQ(log.fires[0].index, 3u);
        // Without a dispatcher the module's start is refused.
        blv_uart_pending_clear();
        at_startTimer(1, 10);
        EXPECT_NE(said().find("Error: start dam timer without setting dispatcher"), std::string::npos);
        EXPECT_TRUE(log.quiet_for(100 * kMs));
    });
}

TEST(ModuleTimers, ReArmingCancelsAndCountsStarts) {
    with_timers([](Log &log) {
        at_initTimers(2);
        const uint64_t t0 = sim_clock_now();
        blviot_timer_start(1, 100, logged);
        EXPECT_TRUE(log.quiet_for(50 * kMs));
        blviot_timer_start(1, 300, logged);
        EXPECT_EQ(blviot_timer_start_count(1), 2u);
        log.wait_for(1);
        // The second start comes 50 ms after t0 and runs for 300 ms, hence 350. A surviving first
        // timer would have fired at 100 ms.
        EXPECT_GE(log.fires[0].at - t0, 350 * kMs);
        EXPECT_TRUE(log.quiet_for(500 * kMs));
        ASSERT_EQ(log.fires.size(), 1u);
        // Stopping an armed timer cancels it.
        blviot_timer_start(0, 50, logged);
        at_stopTimer(0);
        EXPECT_TRUE(log.quiet_for(200 * kMs));
        // Stopping does not take back the start that was counted.
        EXPECT_EQ(blviot_timer_start_count(0), 1u);
    });
}

TEST(ModuleTimers, ADelayOfZeroFiresAfterOneMillisecond) {
    with_timers([](Log &log) {
        at_initTimers(1);
        const uint64_t t0 = sim_clock_now();
        blviot_timer_start(0, 0, logged);
        log.wait_for(1);
        EXPECT_GE(log.fires[0].at - t0, 1 * kMs);
        // The upper bound is loose on purpose of the check: it only shows that a zero delay fires
        // soon.
        EXPECT_LT(log.fires[0].at - t0, 100 * kMs);
    });
}

TEST(ModuleTimers, DispatcherHandlersRunOneAfterTheOther) {
    with_timers([](Log &log) {
        at_initTimers(2);
        // The logging handler never reports completion by itself, so the test decides when the
        // second expiry may go on.
        blviot_timer_set_dispatcher(logged);
        at_startTimer(0, 20);
        at_startTimer(1, 20);
        log.wait_for(1);
        // The second waits until the module reports the first finished.
        EXPECT_TRUE(log.quiet_for(3000 * kMs));
        ASSERT_EQ(log.fires.size(), 1u);
        blviot_timercallback_async_done();
        log.wait_for(2);
        EXPECT_EQ(log.fires[0].index, 0u);
        EXPECT_EQ(log.fires[1].index, 1u);
        // Without this second report the timer thread would still be waiting and the callbacks
        // below would not run.
        blviot_timercallback_async_done();
        // A device test's own callback needs no completion.
        blviot_timer_start(0, 5, [](uint32_t i, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
            logged(i + 100, 0, 0, 0, 0, 0, 0, 0);
        });
        blviot_timer_start(1, 5, [](uint32_t i, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
            logged(i + 100, 0, 0, 0, 0, 0, 0, 0);
        });
        log.wait_for(4);
    });
}

TEST(ModuleTimers, AUserHeldPowerLockHoldsExpiriesBack) {
    with_timers([](Log &log) {
        at_initTimers(1);
        // The timer thread takes the same lock before a handler, so the expiry at 10 ms stays
        // pending and is delivered after the unlock, not lost.
        ASSERT_EQ(blv_power_debug_userlock(BLV_POWER_DEBUG_LOCK_TIMER), 0);
        blviot_timer_start(0, 10, logged);
        EXPECT_TRUE(log.quiet_for(1000 * kMs));
        ASSERT_EQ(blv_power_debug_userunlock(BLV_POWER_DEBUG_LOCK_TIMER), 0);
        log.wait_for(1);
    });
}

TEST(ModuleTimers, KillStopsEveryTimer) {
    with_timers([](Log &log) {
        at_initTimers(3);
        for (uint16_t i = 0; i < 3; ++i) blviot_timer_start(i, 50, logged);
        // Called before the 50 ms are over, so none of the three may fire in the 300 ms that
        // follow.
        at_killTimers();
        EXPECT_TRUE(log.quiet_for(300 * kMs));
    });
}

}  // namespace
