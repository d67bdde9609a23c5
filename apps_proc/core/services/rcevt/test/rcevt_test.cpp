/*
 * Checks named events from the caller's side: waiting for counts, registering signals, refusing
 * bad arguments and keeping names apart. Bodies run on a kernel thread with an empty store, so
 * each count starts at 0. The waiting test relies on thread priorities: waiters rank above the
 * body, so the effect of a signal can be checked right after the call. The other tests read signal
 * bits, counts and handles directly from the body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rcevt.h"
#include "rcevt_test_util.h"

namespace {

using rcevt_test::in_kernel;
using rcevt_test::spawn;

// Shared between the body and one waiter thread. It lives on the body's stack, so the thread must
// be done with it before the body returns.
struct Waiter {
    const char *name;
    uint32_t threshold;
    int woke_at = -1;   // the count seen on waking
};

TEST(RcevtTest, WaitersWakeWhenTheCountReachesTheirThresholds) {
    in_kernel([] {
        Waiter waiters[] = {{"rci:define", 3}, {"rci:define", 5}};
        for (auto &w : waiters) {
            // Higher priority than the body: each runs to its wait at once.
            spawn("waiter", 10, [](void *p) {
                auto *w = static_cast<Waiter *>(p);
                rcevt_wait_count_by_name(w->name, w->threshold);
                w->woke_at = int(rcevt_get_count_by_name(w->name));
            }, &w);
        }
        // Both threads wait on the same name, but each wait has a private signal, so there are two
        // entries.
        EXPECT_EQ(rcevt_count_registrants_by_name("rci:define"), 2u);
        for (int n = 1; n <= 5; ++n) {
            rcevt_signal_by_name("rci:define");
            // The first waiter stays at -1 for signals 1 and 2, then reads 3 and keeps it; the
            // second does the same at 5. A late wake-up would record a higher count.
            EXPECT_EQ(waiters[0].woke_at, n >= 3 ? 3 : -1) << "after signal " << n;
            EXPECT_EQ(waiters[1].woke_at, n >= 5 ? 5 : -1) << "after signal " << n;
        }
        // Each private registration is gone after its wait.
        EXPECT_EQ(rcevt_count_registrants_by_name("rci:define"), 0u);
    });
}

TEST(RcevtTest, WaitForACountAlreadyReachedDoesNotBlock) {
    in_kernel([] {
        rcevt_signal_by_name("initgroups");
        rcevt_signal_by_name("initgroups");
        // Compared with the tick count at the end, to show that none of the three waits let time
        // pass.
        const uint32_t before = tx_time_get();
        EXPECT_NE(rcevt_wait_count_by_name("initgroups", 2), nullptr);
        EXPECT_NE(rcevt_wait_by_name("initgroups"), nullptr);

        // With the caller's own signal nothing is registered or set.
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        const rcevt_sigex sx = {&sig, 0x4};
        // The count is already 2, so the call returns before registering; the two checks below
        // would otherwise find an entry or a set bit.
        rcevt_wait_count_signal_by_name("initgroups", 2, RCEVT_SIGEX_TYPE_SIGZVRT, &sx);
        EXPECT_EQ(rcevt_count_registrants_by_name("initgroups"), 0u);
        EXPECT_EQ(zvrt_signal_get(&sig), 0u);
        EXPECT_EQ(tx_time_get(), before);
    });
}

TEST(RcevtTest, RegistrationsSetTheirBitsOnEverySignalAndCanBeReplaced) {
    in_kernel([] {
        zvrt_signal a, b;
        zvrt_signal_init_default(&a);
        zvrt_signal_init_default(&b);
        const rcevt_sigex sa = {&a, 0x1}, sb = {&b, 0x10000};
        rcevt_handle h = rcevt_register_signal_by_name("ssr:shutdown", RCEVT_SIGEX_TYPE_SIGZVRT, &sa);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(rcevt_register_signal(h, RCEVT_SIGEX_TYPE_SIGZVRT, &sb), h);
        // The same signal object again replaces its mask.
        const rcevt_sigex sa2 = {&a, 0x2};
        EXPECT_EQ(rcevt_register_signal(h, RCEVT_SIGEX_TYPE_SIGZVRT, &sa2), h);
        // Three registrations but two entries, because the second one for signal a only replaced
        // its mask.
        EXPECT_EQ(rcevt_count_registrants(h), 2u);

        rcevt_signal(h);
        // Exactly 0x2: the replaced mask 0x1 is no longer set.
        EXPECT_EQ(zvrt_signal_get(&a), 0x2u);
        EXPECT_EQ(zvrt_signal_get(&b), 0x10000u);
        // Without clearing, the bit from the first signal would still be there and the check after
        // the second would prove nothing.
        zvrt_signal_clear(&a, ~0u);
        rcevt_signal(h);   // registrations stay after firing
        EXPECT_EQ(zvrt_signal_get(&a), 0x2u);

        // Passes the old mask 0x1 although 0x2 is registered; removal goes by the signal object
        // alone. The second attempt finds nothing and answers null.
        EXPECT_EQ(rcevt_unregister_signal(h, RCEVT_SIGEX_TYPE_SIGZVRT, &sa), h);
        EXPECT_EQ(rcevt_unregister_signal(h, RCEVT_SIGEX_TYPE_SIGZVRT, &sa), nullptr);
        EXPECT_EQ(rcevt_count_registrants(h), 1u);
        EXPECT_EQ(rcevt_get_count(h), 2u);
    });
}

TEST(RcevtTest, BadRegistrationsAreRefused) {
    in_kernel([] {
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        const rcevt_sigex sx = {&sig, 1}, none = {nullptr, 1};
        // Kinds other than RCEVT_SIGEX_TYPE_SIGZVRT are refused even with a valid signal.
        EXPECT_EQ(rcevt_register_signal_by_name("x", 32, &sx), nullptr);
        EXPECT_EQ(rcevt_register_signal_by_name("x", 51, &sx), nullptr);
        EXPECT_EQ(rcevt_register_signal_by_name("x", RCEVT_SIGEX_TYPE_SIGZVRT, nullptr), nullptr);
        EXPECT_EQ(rcevt_register_signal_by_name("x", RCEVT_SIGEX_TYPE_SIGZVRT, &none), nullptr);
        EXPECT_EQ(rcevt_register_signal(nullptr, RCEVT_SIGEX_TYPE_SIGZVRT, &sx), nullptr);
        EXPECT_EQ(rcevt_signal(nullptr), nullptr);
        EXPECT_EQ(rcevt_get_count(nullptr), 0u);
        EXPECT_EQ(rcevt_create_by_name(nullptr), nullptr);
        // This call creates "x" itself, so the 0 shows an empty list and not that the name is
        // missing.
        EXPECT_EQ(rcevt_count_registrants_by_name("x"), 0u);
    });
}

TEST(RcevtTest, NamesAreExactAndOutgrowTheStaticBlock) {
    in_kernel([] {
        EXPECT_EQ(rcevt_exists("rci:term:1"), 0);
        rcevt_handle term = rcevt_create_by_name("rci:term");
        rcevt_handle term1 = rcevt_create_by_name("rci:term:1");
        ASSERT_NE(term, nullptr);
        ASSERT_NE(term1, nullptr);
        EXPECT_NE(term, term1);
        EXPECT_EQ(rcevt_exists("rci:term:1"), 1);
        // A prefix of existing names must not be found, just as "rci:term" and "rci:term:1" have
        // separate nodes.
        EXPECT_EQ(rcevt_exists("rci:ter"), 0);

        // Three blocks of nodes: the static one and two from the heap; each
        // name keeps its own count. The caller's buffer may change afterwards.
        std::vector<rcevt_handle> handles;
        for (int i = 0; i < 40; ++i) {
            std::string name = "evt" + std::to_string(i);
            rcevt_handle h = rcevt_create_by_name(name.c_str());
            ASSERT_NE(h, nullptr);
            // Event i is signalled i times, from 0 for "evt0" to 39 for "evt39", so a mix-up
            // between nodes would show as a wrong count.
            for (int n = 0; n < i; ++n) rcevt_signal(h);
            handles.push_back(h);
        }
        for (int i = 0; i < 40; ++i) {
            std::string name = "evt" + std::to_string(i);
            // The strings of the first loop are gone, so getting the same handle shows that the
            // store compares its own copy of the name and creates no second node.
            EXPECT_EQ(rcevt_create_by_name(name.c_str()), handles[i]);
            EXPECT_EQ(rcevt_get_count_by_name(name.c_str()), uint32_t(i));
        }
    });
}

}  // namespace
