// Event-notification lists and the lock-free switch of the core mutexes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_event_notify.h"
#include "core_mutex.h"
#include "diag_test_util.h"
#include "zv_kernel_test.h"

namespace {

// Checks event-notification lists inside the simulated kernel: which registrations are accepted,
// in what order callbacks run, and what bad arguments return. The callbacks append to the shared
// g_calls, so a test that looks at the calls clears it before it notifies. The last test covers
// another subject, the switch that turns the core mutexes off and on, and reads the message each
// change sends. The death tests call the functions directly, outside the kernel body.
template <typename F>
void run_notify_body(F body) {
    zv_test::run_in_kernel(body, 100);
}

struct Call {
    uint32_t event, value;
    std::string who;
};
std::vector<Call> g_calls;

// The data must be a C string, as it is copied into the call's name. Tests that register null data
// with this callback never notify.
void record(uint32_t event, uint32_t value, void *data) {
    g_calls.push_back({event, value, static_cast<const char *>(data)});
}
void other(uint32_t, uint32_t, void *) {}

// A registration is identified by event, callback, priority and data together; changing one of the
// four makes a new one, and unregister needs the same four to find it.
TEST(CoreEventNotify, TheSameCallbackAndDataTwiceOnOneListIsRefused) {
    run_notify_body([] {
        CoreEventNotify n;
        ASSERT_EQ(core_event_notification_create(&n, 4), &n);
        char a[] = "a", b[] = "b";
        EXPECT_EQ(core_event_notification_register(&n, 1, record, 0, a), 1u);
        EXPECT_EQ(core_event_notification_register(&n, 1, record, 0, a), 0u);
        // Another data, callback, priority or event is another registration.
        EXPECT_EQ(core_event_notification_register(&n, 1, record, 0, b), 1u);
        EXPECT_EQ(core_event_notification_register(&n, 1, other, 0, a), 1u);
        EXPECT_EQ(core_event_notification_register(&n, 1, record, 1, a), 1u);
        // Event 1 now holds four registrations, more than the three nodes one event adds to the
        // pool, so the nodes are shared between events.
        EXPECT_EQ(core_event_notification_register(&n, 2, record, 0, a), 1u);
        // Gone, it can come back.
        EXPECT_EQ(core_event_notification_unregister(&n, 1, record, 0, a), 1u);
        EXPECT_EQ(core_event_notification_unregister(&n, 1, record, 0, a), 0u);
        EXPECT_EQ(core_event_notification_register(&n, 1, record, 0, a), 1u);
    });
}

// Registration order is a, b, c, d, e with priorities 1, 0, 2, 0, 1. Priority 0 gives d then b,
// priority 1 gives e then a, and priority 2 gives c, hence "dbeac".
TEST(CoreEventNotify, NotifyCallsPriorityZeroFirstAndEachListNewestFirst) {
    run_notify_body([] {
        CoreEventNotify n;
        ASSERT_NE(core_event_notification_create(&n, 3), nullptr);
        char a[] = "a", b[] = "b", c[] = "c", d[] = "d", e[] = "e", x[] = "x";
        core_event_notification_register(&n, 2, record, 1, a);
        core_event_notification_register(&n, 2, record, 0, b);
        core_event_notification_register(&n, 2, record, 2, c);
        core_event_notification_register(&n, 2, record, 0, d);
        core_event_notification_register(&n, 2, record, 1, e);
        core_event_notification_register(&n, 1, record, 0, x);   // another event
        g_calls.clear();
        // The result is the number of callbacks run: five for event 2, with x left out because it
        // sits on event 1.
        EXPECT_EQ(core_event_notification_notify(&n, 2, 77), 5u);
        std::string order;
        for (const Call &c : g_calls) {
            order += c.who;
            EXPECT_EQ(c.event, 2u);
            EXPECT_EQ(c.value, 77u);
        }
        EXPECT_EQ(order, "dbeac");
        // Event 0 is valid but has no registrations; it gives 0 just as an event out of range
        // does.
        EXPECT_EQ(core_event_notification_notify(&n, 0, 1), 0u);
        EXPECT_EQ(core_event_notification_notify(&n, 3, 1), 0u);   // beyond the last event
    });
}

// Lets unregister_self reach the object, since a callback is passed only the event, value and
// data. It must be set before the notify.
CoreEventNotify *g_self_obj;
void unregister_self(uint32_t event, uint32_t, void *data) {
    g_calls.push_back({event, 0, static_cast<const char *>(data)});
    // Priority 0 and the same data must match the registration, or nothing would be removed.
    core_event_notification_unregister(g_self_obj, event, unregister_self, 0, data);
}

TEST(CoreEventNotify, ACallbackMayUnregisterItself) {
    run_notify_body([] {
        CoreEventNotify n;
        ASSERT_NE(core_event_notification_create(&n, 1), nullptr);
        g_self_obj = &n;
        char a[] = "a", b[] = "b";
        core_event_notification_register(&n, 0, unregister_self, 0, a);
        core_event_notification_register(&n, 0, record, 0, b);
        g_calls.clear();
        // Being newer, b is called first, then a, which removes itself and still counts. The
        // second notify reaches only b, so the third recorded call is b's.
        EXPECT_EQ(core_event_notification_notify(&n, 0, 0), 2u);
        EXPECT_EQ(core_event_notification_notify(&n, 0, 0), 1u);
        ASSERT_EQ(g_calls.size(), 3u);
        EXPECT_EQ(g_calls[2].who, "b");
    });
}

TEST(CoreEventNotify, BadArgumentsAndAFullPoolGiveZero) {
    run_notify_body([] {
        CoreEventNotify n;
        EXPECT_EQ(core_event_notification_create(&n, 0), nullptr);
        // After a create that was refused for zero events, the object takes no registrations.
        EXPECT_EQ(core_event_notification_register(&n, 0, record, 0, nullptr), 0u);
        ASSERT_NE(core_event_notification_create(&n, 1), nullptr);
        EXPECT_EQ(core_event_notification_register(nullptr, 0, record, 0, nullptr), 0u);
        EXPECT_EQ(core_event_notification_register(&n, 1, record, 0, nullptr), 0u);
        // Priorities run from 0 to 2, so 3 is the first one refused.
        EXPECT_EQ(core_event_notification_register(&n, 0, record, 3, nullptr), 0u);
        EXPECT_EQ(core_event_notification_register(&n, 0, nullptr, 0, nullptr), 0u);
        EXPECT_EQ(core_event_notification_unregister(&n, 1, record, 0, nullptr), 0u);
        // Three nodes for one event.
        char d[4][2] = {"0", "1", "2", "3"};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(core_event_notification_register(&n, 0, record, 0, d[i]), 1u);
        // Priority 2 is still empty here, yet the registration fails: the three nodes serve all
        // priorities of the object. Removing d[1] frees the node that the retry then uses.
        EXPECT_EQ(core_event_notification_register(&n, 0, record, 2, d[3]), 0u);
        EXPECT_EQ(core_event_notification_unregister(&n, 0, record, 0, d[1]), 1u);
        EXPECT_EQ(core_event_notification_register(&n, 0, record, 2, d[3]), 1u);
    });
}

// Create and notify stop on a null object, whereas register only returns 0 for one.
TEST(CoreEventNotifyDeathTest, ANullObjectIsFatal) {
    EXPECT_DEATH(core_event_notification_create(nullptr, 2), "Error Fatal");
    EXPECT_DEATH(core_event_notification_notify(nullptr, 0, 0), "Error Fatal");
}

TEST(CoreMutexLockless, TheSwitchTurnsTheLocksOffAndOnAndSaysSo) {
    diag_test::capture_f3();
    run_notify_body([] {
        CoreMutex *m = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
        // Drops messages sent so far, so that the next drain holds only the switch's own text.
        diag_test::drain_texts();
        coremutex_lockless_mode_toggle(1);
        EXPECT_EQ(diag_test::drain_texts(),
                  std::vector<std::string>{"coremutex_lockless_mode_toggle: locks disabled"});
        // Nothing is taken: lock and unlock do nothing.
        core_mutex_lock(m);
        core_mutex_unlock(m);
        // One unlock more than there were locks: with real locking this would be unbalanced.
        core_mutex_unlock(m);
        coremutex_lockless_mode_toggle(0);
        EXPECT_EQ(diag_test::drain_texts(),
                  std::vector<std::string>{"coremutex_lockless_mode_toggle: locks enabled"});
        // With locks on again, a balanced pair must work on the same mutex, which shows that the
        // calls above left no trace in it.
        core_mutex_lock(m);
        core_mutex_unlock(m);
        core_mutex_destroy(m);
    });
    diagbuf_set_service_initialized(0);
}

}  // namespace
