// The watchdog service with a healthy system: kicks, reports and the client
// table.
#include <cstring>
#include <string>

#include "dog_test_util.h"

using namespace dog_test;

namespace {

TEST(Dog, KickedDogNeverBarksAndReportingClientsAreNeverStarved) {
    with_dog([] {
        const dog_report_type h = dog_register_client(7, 60000);
        const uint32_t period = dog_get_report_period(h);
        EXPECT_EQ(period, 5045u);
        // 200 s of reports at the period: no bark, no starvation.
        for (uint64_t end = sim_clock_now() + 200 * kSec; sim_clock_now() < end;) {
            timer_sleep(period, T_MSEC, 1);
            dog_report(h);
        }
        EXPECT_EQ(dog_hw_status(), 0u);
        EXPECT_EQ(in_dword(DOG_HW_BASE + DOG_HW_ENABLE), 1u);
        EXPECT_EQ(in_dword(DOG_HW_BASE + DOG_HW_BARK_TIME), DOG_BARK_TIME);
        EXPECT_EQ(in_dword(DOG_HW_BASE + DOG_HW_BITE_TIME), DOG_BITE_TIME);
        EXPECT_GE(dog_impl::g.slots[0].count, 54u);
        dog_hw_bark_time_long();
        EXPECT_EQ(in_dword(DOG_HW_BASE + DOG_HW_BARK_TIME), DOG_BARK_TIME_LONG);
    });
}

TEST(Dog, RegistrationKeepsOneSlotPerKeyAndRoundsTheTimeout) {
    with_dog([] {
        const dog_report_type a = dog_register_client(0xA, 60000);
        const dog_report_type b = dog_register_client(0xB, 30000);
        EXPECT_EQ(a, DOG_HANDLE_XOR ^ 0u);
        EXPECT_EQ(b, DOG_HANDLE_XOR ^ 1u);
        const dog_impl::dog_slot &sa = dog_impl::g.slots[0];
        EXPECT_STREQ(sa.name, "test");
        EXPECT_EQ(sa.key, 0xAu);
        EXPECT_EQ(sa.timeout, 60u);

        timer_sleep(3, T_SEC, 1);
        EXPECT_EQ(sa.count, 57u);
        // The same key: the same slot, the new timeout, a fresh count.
        EXPECT_EQ(dog_register_client(0xA, 10400), a);
        EXPECT_EQ(sa.timeout, 10u);
        EXPECT_EQ(sa.count, 10u);

        const struct {
            uint32_t timeout_ms, seconds, period_ms;
        } rows[] = {
            {2000, 2, 485}, {60000, 60, 5045}, {10000, 10, 1250}, {1499, 1, 125},
            {500, 1, 125},  {499, 0, 0},       {0, 0, 0},          {0xFFFFFFFF, 4294967, 536870875},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(r.timeout_ms);
            const dog_report_type h = dog_register_client(0x100, r.timeout_ms);
            EXPECT_EQ(dog_impl::g.slots[2].timeout, r.seconds);
            EXPECT_EQ(dog_get_report_period(h), r.period_ms);
        }

        // Reports restart the count; a handle naming no slot is ignored.
        timer_sleep(2, T_SEC, 1);
        dog_report(a);
        EXPECT_EQ(sa.count, 10u);
        dog_report(DOG_HANDLE_XOR ^ 15u);
        dog_report(0);

        // A freed slot is taken by the next new key.
        dog_deregister_client(b);
        EXPECT_EQ(dog_impl::g.slots[1].key, dog_impl::kFree);
        EXPECT_EQ(std::string(dog_impl::g.slots[1].name), std::string(20, ' '));
        EXPECT_EQ(dog_register_client(0xC, 1000), b);
    });
}

TEST(Dog, ShortTimeoutsAndStoppedMonitoringNeverStarve) {
    with_dog([] {
        dog_register_client(1, 400);     // under 500 ms: never starved
        dog_monitor_set(1);
        dog_register_client(2, 3000);    // would starve, but monitoring is off
        timer_sleep(30, T_SEC, 1);
        EXPECT_EQ(dog_impl::g.slots[1].count, 3u);
        dog_monitor_set(0);
        dog_report(DOG_HANDLE_XOR ^ 1u);
        timer_sleep(2, T_SEC, 1);
        EXPECT_EQ(dog_impl::g.slots[1].count, 1u);
    });
}

TEST(Dog, DisabledWatchdogNeedsNoKicksAndResumesItsKickTimer) {
    with_dog([] {
        timer_sleep(250, T_MSEC, 1);   // 50 ms into a kick period
        dog_hw_enable_set(1);
        EXPECT_EQ(in_dword(DOG_HW_BASE + DOG_HW_ENABLE), 0u);
        EXPECT_EQ(timer_is_active(&dog_impl::g.kick_timer), 0);
        EXPECT_EQ(dog_impl::g.saved_kick_ms, 50u);
        dog_hw_enable_set(1);          // no change
        EXPECT_EQ(dog_impl::g.saved_kick_ms, 50u);
        timer_sleep(10, T_SEC, 1);     // nothing kicks; nothing barks
        dog_hw_enable_set(0);
        EXPECT_EQ(in_dword(DOG_HW_BASE + DOG_HW_ENABLE), 1u);
        EXPECT_EQ(in_dword(DOG_HW_BASE + DOG_HW_BITE_TIME), DOG_BITE_TIME);
        EXPECT_EQ(timer_get_64(&dog_impl::g.kick_timer, T_MSEC), 50u);
        timer_sleep(5, T_SEC, 1);      // kicked again
        EXPECT_EQ(dog_hw_status(), 0u);
    });
}

// Another thread holds the timer service's lock when power management
// switches the watchdog: the switch waits for the lock instead of taking it
// with interrupts masked, which would stop the system.
TEST(Dog, SwitchingTheWatchdogWaitsForABusyTimerService) {
    with_dog([] {
        static bool held;
        held = false;
        start_thread("timer lock holder", 20, [](void *) {
            zvrt_mutex_lock(timer_test::service_lock());
            held = true;
            tx_thread_sleep(2);
            held = false;
            zvrt_mutex_unlock(timer_test::service_lock());
        }, nullptr);
        tx_thread_sleep(1);
        ASSERT_TRUE(held);
        dog_hw_enable_set(1);
        EXPECT_FALSE(held);
        EXPECT_EQ(in_dword(DOG_HW_BASE + DOG_HW_ENABLE), 0u);
        EXPECT_EQ(timer_is_active(&dog_impl::g.kick_timer), 0);
        dog_hw_enable_set(0);
        EXPECT_EQ(in_dword(DOG_HW_BASE + DOG_HW_ENABLE), 1u);
        EXPECT_NE(timer_is_active(&dog_impl::g.kick_timer), 0);
    });
}

TEST(Dog, NamedEventSignalsReachRegisteredSignals) {
    with_dog([] {
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        EXPECT_EQ(dog_register_event_signal("ssr:shutdown", &sig, 0x40), 1);
        EXPECT_EQ(dog_register_event_signal("ssr:shutdown", nullptr, 0x40), 0);
        rcevt_signal_by_name("ssr:shutdown");
        EXPECT_EQ(zvrt_signal_get(&sig), 0x40u);
        zvrt_signal_destroy(&sig);
    });
}

}  // namespace
