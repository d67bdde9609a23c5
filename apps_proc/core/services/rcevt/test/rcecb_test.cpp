/*
 * Checks callback lists on named nodes: the order of calls, the matching of duplicates and
 * removals, and the time budget of a pass. Callbacks append letters to one shared string, so a
 * single comparison shows which ran, in what order and with which arguments. Each body runs
 * through in_kernel, which empties the store of names first, so names can be reused between tests.
 * The string is not part of that reset, and tests that read it clear it themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "rcecb.h"
#include "rcevt_test_util.h"
#include "sim_chip.h"

namespace {

using rcevt_test::in_kernel;
using rcevt_test::ms_counts;
using testing::ExitedWithCode;

std::string g_calls;

void cb_a() { g_calls += "a"; }
void cb_b() { g_calls += "b"; }
void cb_arg1(void *arg) { g_calls += static_cast<const char *>(arg); }
void cb_arg2(void *a1, void *a2) {
    g_calls += static_cast<const char *>(a1);
    g_calls += static_cast<const char *>(a2);
}
// Uses up 150 ms of the simulated clock inside the callback, without calling the tick interrupt
// itself.
void cb_slow_150ms() { sim_clock_consume(ms_counts(150)); }
// The test is the periodic tick here: 15 ticks of 10 ms pass in the call.
void cb_15_ticks() {
    for (int i = 0; i < 15; ++i) tx_timer_interrupt();
}

TEST(RcecbTest, CallbacksRunOnceEachNewestFirst) {
    in_kernel([] {
        g_calls.clear();
        char x[] = "x";
        rcecb_handle h = rcecb_register_by_name("initgroups", cb_a);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(rcecb_register(h, cb_b), h);
        EXPECT_EQ(rcecb_register(h, cb_a), h);   // already there: not added again
        EXPECT_EQ(rcecb_register_arg1(h, cb_arg1, x), h);
        // Two, not three: the callback with an argument is in the same list but is not part of
        // this count.
        EXPECT_EQ(rcecb_count(h), 2u);
        EXPECT_EQ(rcecb_is_registered_by_name("initgroups", cb_b), 1);
        EXPECT_EQ(rcecb_is_registered(h, reinterpret_cast<rcecb_fn>(cb_arg1)), 0);

        EXPECT_EQ(rcecb_signal_by_name("initgroups"), h);
        EXPECT_EQ(g_calls, "xba");
    });
}

TEST(RcecbTest, ArgumentsAreKeptAndMatchedOnRemoval) {
    in_kernel([] {
        g_calls.clear();
        char p[] = "p", q[] = "q", r[] = "r";
        rcecb_handle h = rcecb_register_arg2_by_name("rci:tfcb:3", cb_arg2, p, q);
        EXPECT_EQ(rcecb_register_arg2(h, cb_arg2, p, q), h);   // duplicate
        EXPECT_EQ(rcecb_register_arg2(h, cb_arg2, q, r), h);
        EXPECT_EQ(rcecb_register_arg1(h, cb_arg1, r), h);
        rcecb_signal(h);
        // Newest first: "r" from the one-argument callback, then "qr", then "pq". The refused
        // duplicate would have added a second "pq".
        EXPECT_EQ(g_calls, "rqrpq");

        // Removal needs the function and both arguments.
        EXPECT_EQ(rcecb_unregister_arg2(h, cb_arg2, p, r), nullptr);
        EXPECT_EQ(rcecb_unregister_arg2_by_name("rci:tfcb:3", cb_arg2, p, q), h);
        EXPECT_EQ(rcecb_unregister_arg1(h, cb_arg1, p), nullptr);
        EXPECT_EQ(rcecb_unregister_arg1(h, cb_arg1, r), h);
        EXPECT_EQ(rcecb_unregister(h, cb_a), nullptr);
        g_calls.clear();
        rcecb_signal_nolock(h);
        // Only the (q, r) registration is left, which shows that the failed removals took nothing
        // with them.
        EXPECT_EQ(g_calls, "qr");
    });
}

TEST(RcecbTest, SignallingANameWithoutCallbacks) {
    in_kernel([] {
        // The plain form creates the name, the no-lock form does not.
        EXPECT_EQ(rcecb_signal_by_name_nolock("termgroups"), nullptr);
        EXPECT_EQ(rcecb_exists("termgroups"), 0);
        // Null here means that no callback ran, although the name now exists.
        EXPECT_EQ(rcecb_signal_by_name("termgroups"), nullptr);
        EXPECT_EQ(rcecb_exists("termgroups"), 1);
        EXPECT_EQ(rcecb_register_by_name("termgroups", nullptr), nullptr);
    });
}

TEST(RcecbTest, BudgetIsReplacedByTheTimeLeft) {
    in_kernel([] {
        sim_kernel_use_external_tick();
        rcecb_handle h = rcecb_register_by_name("rci:tfcb:7", cb_15_ticks);
        uint32_t budget = 1000;
        EXPECT_EQ(rcecb_signal_budget(h, &budget), h);
        // The budget of 1000 ms is 100 ticks; the callback lets 15 pass, so 85 ticks or 850 ms are
        // written back.
        EXPECT_EQ(budget, 850u);
        // No budget (0 or none): a slow pass is not cut short.
        rcecb_unregister(h, cb_15_ticks);
        rcecb_register(h, cb_slow_150ms);
        budget = 0;
        EXPECT_EQ(rcecb_signal_budget(h, &budget), h);
        EXPECT_EQ(budget, 0u);
        EXPECT_EQ(rcecb_signal_budget(h, nullptr), h);
    });
}

// The callback takes 150 ms against a budget of 100 ms. The whole kernel runs inside EXPECT_EXIT
// because the fatal error ends the process, which must be the death test's child.
TEST(RcecbDeathTest, AListRunningPastItsBudgetIsFatal) {
    EXPECT_EXIT(in_kernel([] {
                    rcecb_register_by_name("rci:tfcb:2", cb_slow_150ms);
                    uint32_t budget = 100;
                    rcecb_signal_by_name_budget("rci:tfcb:2", &budget);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "rcecb:185:Error Fatal");
}

}  // namespace
