/*
 * Checks the event states from the outside: the ready-made conditions, registrations that stay,
 * the blocking wait and the rejection of bad arguments. Each test body runs through in_kernel,
 * which empties the store of names first, so states start fresh and names may repeat between
 * tests. The bodies change a state by handle or by name, then look at the bits of the registered
 * signal, the registrant count or a flag set by a woken thread.
 */
#include <gtest/gtest.h>

#include "evstate_test_util.h"
#include "rcesn.h"

namespace {

using evstate_test::in_kernel;
using evstate_test::spawn;

struct CondCase {
    const char *name;
    rcesn_condition cond;
    uint32_t previous, value;
    int expect;
};

TEST(RcesnTest, Conditions) {
    const CondCase cases[] = {
        {"lt_zero", rcesn_cond_lt_zero, 0, 0xFFFFFFFF, 1}, {"lt_zero", rcesn_cond_lt_zero, 0, 1, 0},
        {"gt_zero", rcesn_cond_gt_zero, 0, 1, 1},          {"gt_zero", rcesn_cond_gt_zero, 0, 0x80000000, 0},
        {"eq_zero", rcesn_cond_eq_zero, 5, 0, 1},          {"ne_zero", rcesn_cond_ne_zero, 5, 0, 0},
        {"lt_prev", rcesn_cond_lt_prev, 0xFFFFFFFF, 1, 1}, {"gt_prev", rcesn_cond_gt_prev, 1, 0xFFFFFFFF, 1},
        {"eq_prev", rcesn_cond_eq_prev, 7, 7, 1},          {"ne_prev", rcesn_cond_ne_prev, 7, 7, 0},
        {"odd", rcesn_cond_odd, 0, 3, 1},                  {"even", rcesn_cond_even, 0, 3, 0},
    };
    in_kernel([&] {
        rcesn_handle h = rcesn_create_by_name("state");
        for (const auto &c : cases) {
            // The plain setters let a case choose both fields freely; rcesn_signal would overwrite
            // previous with the value of the case before.
            rcesn_set_previous(h, c.previous);
            rcesn_set_value(h, c.value);
            EXPECT_EQ(c.cond(h), c.expect) << c.name << " " << c.previous << " -> " << c.value;
            EXPECT_EQ(c.cond(nullptr), 0) << c.name;
        }
    });
}

struct Waiter {
    zvrt_signal sig;
    int woke = 0;
};

TEST(RcesnTest, SameValueWakesAChangeWaiterOnlyWhenThePreviousDiffered) {
    in_kernel([] {
        rcesn_handle h = rcesn_create_by_name("psm:state");
        rcesn_signal(h, 4);   // previous 0, value 4
        static Waiter w;
        w = {};
        zvrt_signal_init_default(&w.sig);
        // A registration that stays: the waiter wakes each time it holds.
        const rcesn_sigex sx = {&w.sig, 0x8, rcesn_cond_ne_prev};
        // Registering does not test the condition. The state holds previous 0 and value 4 here, so
        // ne_prev is already true, yet the signal stays clear until a later rcesn_signal finds it
        // true.
        ASSERT_EQ(rcesn_register_signal(h, RCESN_SIGEX_TYPE_SIGZVRT, &sx), h);

        rcesn_signal(h, 4);   // previous 4 -> no change
        EXPECT_EQ(zvrt_signal_get(&w.sig), 0u);
        rcesn_signal(h, 9);
        EXPECT_EQ(zvrt_signal_get(&w.sig), 0x8u);
        EXPECT_EQ(rcesn_get_previous(h), 4u);
        EXPECT_EQ(rcesn_get_value_by_name("psm:state"), 9u);
        zvrt_signal_clear(&w.sig, ~0u);
        rcesn_signal(h, 9);   // 9 -> 9, although 4 -> 9 held before
        EXPECT_EQ(zvrt_signal_get(&w.sig), 0u);
        EXPECT_EQ(rcesn_count_registrants(h), 1u);
        EXPECT_EQ(rcesn_unregister_signal(h, RCESN_SIGEX_TYPE_SIGZVRT, &sx), h);
        EXPECT_EQ(rcesn_count_registrants(h), 0u);
    });
}

TEST(RcesnTest, WaitReturnsAtOnceWhenTheConditionHoldsElseBlocksUntilItDoes) {
    in_kernel([] {
        rcesn_signal_by_name("link", 1);
        zvrt_signal mine;
        zvrt_signal_init_default(&mine);
        const rcesn_sigex odd = {&mine, 1, rcesn_cond_odd};
        // The value is 1, so the odd condition holds at once: the call returns without blocking
        // and leaves no registration behind, as the count of 0 shows.
        EXPECT_NE(rcesn_wait_signal_by_name("link", RCESN_SIGEX_TYPE_SIGZVRT, &odd), nullptr);
        EXPECT_EQ(rcesn_count_registrants_by_name("link"), 0u);

        static Waiter w;
        // The waiter thread's registration keeps a pointer to w.sig after its wait ends, so the
        // signal needs static storage rather than the stack of this body.
        w = {};
        zvrt_signal_init_default(&w.sig);
        spawn("waiter", 10, [](void *) {
            const rcesn_sigex zero = {&w.sig, 2, rcesn_cond_eq_zero};
            rcesn_wait_signal_by_name("link", RCESN_SIGEX_TYPE_SIGZVRT, &zero);
            w.woke = 1;
        }, nullptr);
        EXPECT_EQ(w.woke, 0);
        rcesn_signal_by_name("link", 3);
        EXPECT_EQ(w.woke, 0);
        // The values 1 and 3 both fail eq_zero, so only this signal sets bit 2. The next check
        // expects the waiter to have run already when the call returns.
        rcesn_signal_by_name("link", 0);
        EXPECT_EQ(w.woke, 1);
        EXPECT_EQ(zvrt_signal_get(&w.sig), 0u);   // cleared by the wait
    });
}

TEST(RcesnTest, OnlySignalRegistrationsWithAConditionAreAccepted) {
    in_kernel([] {
        zvrt_signal s;
        zvrt_signal_init_default(&s);
        // The valid record is paired with wrong kinds, and the right kind with a missing
        // condition, so each rejection has a single cause.
        const rcesn_sigex good = {&s, 1, rcesn_cond_odd}, no_cond = {&s, 1, nullptr};
        EXPECT_EQ(rcesn_register_signal_by_name("x", 48, &good), nullptr);
        EXPECT_EQ(rcesn_register_signal_by_name("x", 35, &good), nullptr);
        EXPECT_EQ(rcesn_register_signal_by_name("x", RCESN_SIGEX_TYPE_SIGZVRT, &no_cond), nullptr);
        EXPECT_EQ(rcesn_wait_signal_by_name("x", 35, &good), nullptr);
        EXPECT_EQ(rcesn_signal(nullptr, 1), nullptr);
        EXPECT_EQ(rcesn_get_value(nullptr), 0u);
    });
}

}  // namespace
