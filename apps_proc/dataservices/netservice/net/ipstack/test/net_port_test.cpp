// The OS port: clock across its wrap, port timers, locks, events, tasks,
// exit hooks and random numbers.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "ipstack_pending_testing.h"
#include "ipstack_testing.h"
#include "net_port.h"
#include "zv_rtos.h"

namespace {

using ipstack_test::run;
using ipstack_test::wait_ms;

std::vector<int> g_fired;
void note(void *arg) { g_fired.push_back(int(reinterpret_cast<intptr_t>(arg))); }

TEST(NetPort, ADeadlineBeforeTheClockWrapsFallsDueAfterIt) {
    run([] {
        // deadlines 1 s and 2 s ahead of a clock 1 s before its wrap: the
        // first falls on the wrap itself, the second after it
        for (uint32_t secs : {1u, 2u}) {
            ipstack_test::set_stack_ticks(0xFFFFFFFFu - STACK_TICKS_PER_SEC + 1);
            const uint32_t deadline = stack_ticks() + secs * STACK_TICKS_PER_SEC;
            EXPECT_LT(deadline, secs * STACK_TICKS_PER_SEC);   // it wrapped
            EXPECT_FALSE(stack_ticks_due(deadline, stack_ticks()));
            wait_ms(secs * 1000 - 10);
            EXPECT_FALSE(stack_ticks_due(deadline, stack_ticks())) << secs;
            wait_ms(20);
            EXPECT_TRUE(stack_ticks_due(deadline, stack_ticks())) << secs;
        }
        // a port timer armed before the wrap fires after it, 2 s after arming
        g_fired.clear();
        ipstack_test::set_stack_ticks(0xFFFFFFFFu - STACK_TICKS_PER_SEC + 1);
        ASSERT_NE(port_timer_add(note, 2000, reinterpret_cast<void *>(7)), nullptr);
        wait_ms(1950);
        EXPECT_TRUE(g_fired.empty());
        wait_ms(100);
        ASSERT_FALSE(g_fired.empty());
        EXPECT_EQ(g_fired[0], 7);
        EXPECT_EQ(stack_ms_to_ticks(1000), STACK_TICKS_PER_SEC);
    });
}

TEST(NetPort, PortTimersDueTogetherRunInArmingOrderAndTenIsTheMost) {
    run([] {
        g_fired.clear();
        std::vector<port_timer *> t;
        // eight armed in one go, then one due earlier; the IPv6 layer's
        // periodic pass holds the tenth record
        for (int i = 0; i < 8; ++i) t.push_back(port_timer_add(note, 50, reinterpret_cast<void *>(intptr_t(i))));
        t.push_back(port_timer_add(note, 20, reinterpret_cast<void *>(99)));
        for (port_timer *p : t) ASSERT_NE(p, nullptr);
        EXPECT_EQ(port_timer_add(note, 50, nullptr), nullptr);   // an eleventh
        wait_ms(60);
        ASSERT_GE(g_fired.size(), 9u);
        EXPECT_EQ(g_fired[0], 99);
        // the 20 ms one runs again at 40 ms; the eight due at 50 ms follow in order
        const auto first = std::find(g_fired.begin(), g_fired.end(), 0);
        ASSERT_LE(first + 8, g_fired.end());
        for (int i = 0; i < 8; ++i) EXPECT_EQ(first[i], i);
        // a long interval keeps them quiet; a new expiry moves one
        for (port_timer *p : t) port_timer_set_interval(p, 0x7FFFFFFF);
        g_fired.clear();
        port_timer_reset(t[3], stack_ticks());
        wait_ms(30);
        ASSERT_EQ(g_fired.size(), 1u);
        EXPECT_EQ(g_fired[0], 3);
    });
}

// How often the task of that name has been given the processor.
uint32_t runs_of(const char *task) {
    for (TX_THREAD *t = tx_thread_created_first(); t != nullptr; t = t->created_next) {
        const char *name = nullptr;
        uint32_t runs = 0;
        tx_thread_info_get(t, &name, nullptr, &runs, nullptr, nullptr, nullptr, nullptr);
        if (name != nullptr && strcmp(name, task) == 0) return runs;
    }
    return 0;
}

TEST(NetPort, TheTimerTickTaskWakesWhenAPortTimerIsDueNotEveryTick) {
    run([] {
        g_fired.clear();
        // the IPv6 layer's periodic pass (1 s) is on the list already
        port_timer *t = port_timer_add(note, 500, reinterpret_cast<void *>(5));
        ASSERT_NE(t, nullptr);
        wait_ms(20);
        const uint32_t before = runs_of("timer tick");
        wait_ms(3000);
        EXPECT_EQ(std::count(g_fired.begin(), g_fired.end(), 5), 6);
        // six runs of this timer and three of the periodic pass, not 300 ticks
        EXPECT_LE(runs_of("timer tick") - before, 12u);
        // one armed to fall due sooner wakes the sleeping task for its time
        g_fired.clear();
        port_timer_reset(t, stack_ticks() + stack_ms_to_ticks(30));
        wait_ms(50);
        EXPECT_EQ(g_fired, std::vector<int>{5});
        port_timer_set_interval(t, 0x7FFFFFFF);
    });
}

TEST(NetPort, LocksEventsAndTasks) {
    run([] {
        EXPECT_EQ(net_resource_lock(14, NET_WAIT_FOREVER), -1);
        net_resource_unlock(99);   // nothing
        EXPECT_EQ(net_resource_lock(NET_LOCK_STACK, NET_TRY_ONCE), 0);
        EXPECT_EQ(net_resource_lock(NET_LOCK_STACK, NET_TRY_ONCE), 0);   // recursive for its owner
        net_resource_unlock(NET_LOCK_STACK);
        net_resource_unlock(NET_LOCK_STACK);
        // another task cannot have it while it is held
        static int other_result;
        other_result = 5;
        ASSERT_EQ(net_resource_lock(0, NET_WAIT_FOREVER), 0);
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create([](void *) { other_result = net_resource_lock(0, 19200 * 5); }, 4096,
                                     "locker", 9, &t),
                  0);
        wait_ms(20);
        EXPECT_EQ(other_result, -2);
        net_resource_unlock(0);
        // deleting another task is refused
        EXPECT_EQ(osport_task_delete(ip_task_ping_get()), -1);
        EXPECT_NE(ip_task_ping_get(), nullptr);
        // events: a wake is seen once; a timed wait runs out
        osport_event *ev = osport_event_create();
        ASSERT_NE(ev, nullptr);
        osport_task_wake(ev);
        EXPECT_EQ(osport_event_wait(ev, 19200), 1);
        EXPECT_EQ(osport_event_wait(ev, 19200), 0);
        osport_event_set(ev, 0x6);
        EXPECT_EQ(osport_event_wait_bits(ev, 0x2, 19200), 0x2u);
        EXPECT_EQ(osport_event_wait_bits(ev, 0x4, 19200), 0x4u);
        osport_event_delete(ev);
        osport_event local;
        ASSERT_EQ(osport_event_build(&local), 0);
        osport_event_destroy(&local);
    });
}

TEST(NetPort, ASocketSleepsWithTheStackUnlockedAndWakes) {
    run([] {
        static struct socket *so;
        so = ipstack_pending_socket_new();
        static int woken, held_while_waiting;
        woken = held_while_waiting = -1;
        zvrt_thread t = nullptr;
        ASSERT_EQ(osport_task_create(
                      [](void *) {
                          net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
                          woken = so_sleep(so, NET_WAIT_FOREVER);
                          net_resource_unlock(NET_LOCK_STACK);
                      },
                      4096, "sleeper", 9, &t),
                  0);
        wait_ms(5);
        // the sleeper let the stack's lock go
        held_while_waiting = net_resource_lock(NET_LOCK_STACK, NET_TRY_ONCE);
        EXPECT_EQ(held_while_waiting, 0);
        so_wakeup(so);
        wait_ms(5);
        EXPECT_EQ(woken, -1);   // it waits for the lock this thread holds
        net_resource_unlock(NET_LOCK_STACK);
        wait_ms(5);
        EXPECT_EQ(woken, 1);
        EXPECT_EQ(so_sleep(nullptr, 0), 0);
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        EXPECT_EQ(so_sleep(so, 19200), 0);   // nobody wakes it: the time runs out
        net_resource_unlock(NET_LOCK_STACK);
    });
}

TEST(NetPort, ExitHooksRunLastFirstAndClear) {
    run([] {
        static std::vector<int> order;
        order.clear();
        exit_hook([] { order.push_back(1); });
        exit_hook([] { order.push_back(2); });
        exit_hooks_run();
        exit_hooks_run();
        EXPECT_EQ(order, (std::vector<int>{2, 1}));
    });
}

TEST(NetPort, RandomDrawsComeFromTheSecureWorldAndFailLoudly) {
    run([] {
        uint32_t a = 0, b = 0;
        ASSERT_EQ(ssl_tz_prng_get_u32_checked(&a), 0);
        ASSERT_EQ(ssl_tz_prng_get_u32_checked(&b), 0);
        EXPECT_NE(a, b);
        for (int i = 0; i < 50; ++i) {
            uint32_t r = 0;
            ASSERT_EQ(net_random_range_checked(1024, 1030, &r), 0);
            EXPECT_GE(r, 1024u);
            EXPECT_LE(r, 1030u);
            const uint32_t q = net_random_range(5, 5);
            EXPECT_EQ(q, 5u);
        }
        // draw-until-unique ends: with one value free it is found, with none
        // the loop gives up instead of spinning
        uint32_t v = 0;
        auto all_but_3 = [](uint32_t x, void *) { return x != 3 ? 1 : 0; };
        ASSERT_EQ(net_random_unique(0, 3, all_but_3, nullptr, &v), 0);
        EXPECT_EQ(v, 3u);
        auto all = [](uint32_t, void *) { return 1; };
        EXPECT_EQ(net_random_unique(0, 3, all, nullptr, &v), -2);
    });
    ipstack_test::Options o;
    o.failing_random = true;
    run(o, [] {
        uint32_t r = 123;
        EXPECT_EQ(ssl_tz_prng_get_u32_checked(&r), -1);
        EXPECT_EQ(net_random_range_checked(1, 10, &r), -1);
        EXPECT_EQ(net_random_unique(1, 10, [](uint32_t, void *) { return 0; }, nullptr, &r), -1);
        EXPECT_EQ(ssl_tz_prng_get_u32(), 0u);   // the plain form answers 0, as its callers expect
        EXPECT_EQ(ip_stack_started(), 1);       // start-up does not depend on it
    });
}

TEST(NetPortDeathTest, PanicsTakeTheFatalPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run([] {
                     for (int i = 0; i < 16; ++i) exit_hook([] {});
                 }),
                 "exit_hook|Error Fatal");
}

}  // namespace
