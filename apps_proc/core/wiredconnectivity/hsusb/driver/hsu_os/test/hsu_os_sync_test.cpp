// The USB OS abstraction's lock, sync objects, mutex slots, interrupt lock,
// thread, timers and time, in virtual time.
#include "hsu_os_abstract.h"

#include <gtest/gtest.h>

#include <string>

#include "hsu_os_internal.h"
#include "hsu_os_testing.h"
#include "hsu_timer.h"
#include "sim_kernel.h"
#include "zvrt_test_util.h"

namespace {

using hsu_os_test::fakes;
using hsu_os_test::kMs;
using hsu_os_test::run;
using hsu_os_test::start_os;
using testing::ExitedWithCode;

// Returns the calling thread's own name, so a callback can record where it ran. The buffer starts
// zeroed, which keeps the result terminated.
std::string thread_name() {
    char name[ZVRT_THREAD_NAME_LEN] = {};
    zvrt_thread_get_name(name, sizeof name);
    return name;
}

// The depth of three is the one level start_os() leaves plus the two taken here. The sleep has to
// give up all three levels, or the other thread could not get in, and has to take back exactly
// three.
TEST(HsuOsGiantLock, TakenThreeTimesItIsAtDepthThreeAfterReleaseAndSleep) {
    run([] {
        start_os();   // the stack's start leaves it taken once
        HSU_GIANT_LOCK();
        HSU_GIANT_LOCK();
        EXPECT_EQ(hsu_os_giant_depth(), 3u);
        EXPECT_TRUE(hsu_os_giant_is_held_by_me());
        // A thread waiting for the lock gets it as soon as the sleep begins.
        struct Other {
            uint64_t got_at = 0;
        } other;
        zvrt_test::spawn("other", 5, [](void *p) {
            HSU_GIANT_LOCK();
            static_cast<Other *>(p)->got_at = sim_clock_now();
            HSU_GIANT_UNLOCK();
        }, &other);
        // The other thread is still blocked in HSU_GIANT_LOCK() here, because this thread holds
        // the lock.
        EXPECT_EQ(other.got_at, 0u);
        const uint64_t t0 = sim_clock_now();
        hsu_os_giant_release_and_sleep(20);
        // Virtual time makes this exact: the lock changes hands at the instant the sleep begins,
        // not at some point during the 20 ms.
        EXPECT_EQ(other.got_at, t0);
        EXPECT_EQ(sim_clock_now() - t0, 20 * kMs);
        EXPECT_EQ(hsu_os_giant_depth(), 3u);
        EXPECT_TRUE(hsu_os_giant_is_held_by_me());
        // Undoes the level from start_os() as well as the two taken above, so the depth ends at 0.
        for (int i = 0; i < 3; ++i) HSU_GIANT_UNLOCK();
        EXPECT_EQ(hsu_os_giant_depth(), 0u);
        EXPECT_FALSE(hsu_os_giant_is_held_by_me());
        hsu_os_abstract_uninit();
    });
}

// start_os() leaves depth 1, so the first unlock brings it to 0 and the second is the fatal one.
TEST(HsuOsGiantLockDeathTest, ReleasingAtDepthZeroIsFatal) {
    EXPECT_EXIT(run([] {
                    start_os();
                    HSU_GIANT_UNLOCK();
                    HSU_GIANT_UNLOCK();
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_os_sync.cpp:");
}

TEST(HsuOsInit, RunsOnceUntilUninit) {
    run([] {
        start_os();
        // A repeated init is refused with -1 and is not fatal.
        EXPECT_EQ(hsu_os_abstract_init(), -1);
        hsu_os_abstract_uninit();
        // Uninit also drops the level taken at the start. Otherwise the second start below would
        // not find depth 1 again.
        EXPECT_FALSE(hsu_os_giant_is_held_by_me());
        start_os();
        EXPECT_EQ(hsu_os_giant_depth(), 1u);
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsSync, WaitWithTimeoutZeroAndAPendingWakeReturnsAtOnceAndASecondWakeAddsNothing) {
    run([] {
        start_os();
        // 99 is a marker that a successful alloc has to replace with a real index.
        uint32_t s = 99;
        ASSERT_EQ(hsu_os_sync_alloc(&s), 0);
        hsu_os_sync_wake(s);
        hsu_os_sync_wake(s);
        const uint64_t t0 = sim_clock_now();
        // Zero means no time limit rather than a poll, as the next test shows. It returns at once
        // here only because a wake is already pending.
        EXPECT_EQ(hsu_os_sync_wait(s, 0), 0);
        EXPECT_EQ(sim_clock_now(), t0);
        // Nothing is left pending: a wait with a time-out runs out.
        EXPECT_EQ(hsu_os_sync_wait(s, 50), HSU_OS_ETIMEDOUT);
        EXPECT_EQ(sim_clock_now() - t0, 50 * kMs);
        EXPECT_EQ(hsu_os_giant_depth(), 1u);
        // Two objects in all.
        uint32_t t = 99, u = 99;
        EXPECT_EQ(hsu_os_sync_alloc(&t), 0);
        EXPECT_NE(t, s);
        // s and t hold both objects, so the third request fails with an error code. Running out of
        // mutex slots, by contrast, is fatal.
        EXPECT_EQ(hsu_os_sync_alloc(&u), HSU_OS_ENOMEM);
        // Freeing is allowed here because the waits above used up the pending wake; with one
        // outstanding it would be fatal.
        hsu_os_sync_free(s);
        hsu_os_sync_free(t);
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsSync, AWaitWithoutAPendingWakeBlocksUntilTheNextWakeWithTheGiantLockReleased) {
    run([] {
        start_os();
        // Static, because the waker lambdas become plain function pointers and so cannot capture a
        // local.
        static uint32_t s;
        ASSERT_EQ(hsu_os_sync_alloc(&s), 0);
        // The waker needs the giant lock: the waiter must have let it go.
        zvrt_test::spawn("waker", 20, [](void *) {
            hsu_os_sleep(30);
            HSU_GIANT_LOCK();
            hsu_os_sync_wake(s);
            HSU_GIANT_UNLOCK();
        }, nullptr);
        const uint64_t t0 = sim_clock_now();
        EXPECT_EQ(hsu_os_sync_wait(s, 0), 0);
        // The waker sleeps 30 ms before it asks for the giant lock, so a wait of exactly 30 ms
        // shows that the lock was free at that moment.
        EXPECT_EQ(sim_clock_now() - t0, 30 * kMs);
        EXPECT_EQ(hsu_os_giant_depth(), 1u);
        // A wake-up before its time-out: 0, and the time-out never comes.
        zvrt_test::spawn("waker2", 20, [](void *) {
            hsu_os_sleep(10);
            // Unlike the first waker, this one wakes the object without holding the giant lock.
            hsu_os_sync_wake(s);
        }, nullptr);
        EXPECT_EQ(hsu_os_sync_wait(s, 100), 0);
        EXPECT_EQ(sim_clock_now() - t0, 40 * kMs);
        // Sleeps well past the 100 ms limit of the wait that ended early. A late time-out that
        // left a wake behind would make the free below fatal.
        hsu_os_sleep(200);
        hsu_os_sync_free(s);
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsSyncDeathTest, FreeingWithAWakeOutstandingIsFatal) {
    EXPECT_EXIT(run([] {
                    start_os();
                    uint32_t s;
                    hsu_os_sync_alloc(&s);
                    hsu_os_sync_wake(s);
                    hsu_os_sync_free(s);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_os_sync.cpp:");
}

TEST(HsuOsMutex, ALockedSlotIsWaitedForInNapsWithTheGiantLockReleased) {
    run([] {
        start_os();
        static uint32_t m;
        static uint64_t got_at;
        // Reset at run time, since a static keeps its value if the test is repeated in one
        // process.
        got_at = 0;
        ASSERT_EQ(hsu_os_mutex_alloc(&m), 0);
        hsu_os_mutex_lock(m);
        zvrt_test::spawn("locker", 5, [](void *) {
            HSU_GIANT_LOCK();
            hsu_os_mutex_lock(m);
            got_at = sim_clock_now();
            hsu_os_mutex_unlock(m);
            HSU_GIANT_UNLOCK();
        }, nullptr);
        const uint64_t t0 = sim_clock_now();
        hsu_os_giant_release_and_sleep(10);
        // The locker has had 10 ms to run but finds the slot taken. This thread could take the
        // giant lock back after its sleep, so the locker does not keep it while waiting.
        EXPECT_EQ(got_at, 0u);
        hsu_os_mutex_unlock(m);
        hsu_os_giant_release_and_sleep(10);
        // The slot is freed at t0 + 10 ms, but the locker notices only when its current nap ends,
        // hence a window up to 13 ms instead of an exact time.
        EXPECT_GE(got_at, t0 + 10 * kMs);
        EXPECT_LE(got_at, t0 + 13 * kMs);
        hsu_os_mutex_free(m);
        hsu_os_abstract_uninit();
    });
}

TEST(HsuOsMutexDeathTest, AllTenSlotsTakenIsFatal) {
    EXPECT_EXIT(run([] {
                    start_os();
                    uint32_t m;
                    // Ten calls succeed and the eleventh is fatal. Reusing m loses the earlier
                    // indexes, which doesn't matter as nothing is freed.
                    for (int i = 0; i < 11; ++i) hsu_os_mutex_alloc(&m);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_os_sync.cpp:");
}

TEST(HsuOsInterruptLock, NestsAndRestoresThePostureItFound) {
    run([] {
        EXPECT_EQ(zvrt_interrupts_disabled(), 0);
        hsu_os_interrupt_lock();
        hsu_os_interrupt_lock();
        EXPECT_EQ(zvrt_interrupts_disabled(), 1);
        // The inner unlock must leave interrupts off; only the one matching the outermost lock
        // restores the state found.
        hsu_os_interrupt_unlock();
        EXPECT_EQ(zvrt_interrupts_disabled(), 1);
        hsu_os_interrupt_unlock();
        EXPECT_EQ(zvrt_interrupts_disabled(), 0);
        // Taken with interrupts already off, it leaves them off.
        const uint32_t saved = zvrt_intlock_save();
        hsu_os_interrupt_lock();
        hsu_os_interrupt_unlock();
        EXPECT_EQ(zvrt_interrupts_disabled(), 1);
        zvrt_intlock_restore(saved);
    });
}

TEST(HsuOsThread, RunsItsEntryOnHsUsb0WithTheStartUpRecordsPriorityAndStack) {
    run([] {
        start_os();
        struct Seen {
            std::string name;
            uint32_t priority = 0, stack = 0;
            bool locked = false;
        } seen;
        zvrt_thread t = nullptr;
        // The entry has no captures, so it reports through its data pointer. seen is a local, and
        // the sleep below lets the thread finish while it still exists.
        ASSERT_EQ(hsu_os_thread_create([](void *p) {
                      auto *s = static_cast<Seen *>(p);
                      s->name = thread_name();
                      s->priority = tx_thread_identify()->base_priority;
                      s->stack = tx_thread_identify()->stack_size;
                      s->locked = hsu_os_giant_is_held_by_me() != 0;
                  }, &seen, &t),
                  0);
        ASSERT_NE(t, nullptr);
        // It needs the giant lock, which this thread holds.
        hsu_os_giant_release_and_sleep(1);
        EXPECT_EQ(seen.name, "HS_USB_0");
        EXPECT_EQ(seen.priority, 40u);
        EXPECT_EQ(seen.stack, 8192u);
        // The entry never takes the giant lock itself, so it is already held when the entry is
        // called.
        EXPECT_TRUE(seen.locked);
        // The slot is free again.
        ASSERT_EQ(hsu_os_thread_create([](void *) {}, nullptr, nullptr), 0);
        // Lets the second thread run and finish before uninit.
        hsu_os_giant_release_and_sleep(1);
        hsu_os_abstract_uninit();
    });
}

// Timer callback whose data must point to a vector of strings. It adds the name of the thread it
// runs on, with " locked" appended if that thread holds the giant lock.
void record_cb(void *data) {
    auto *hits = static_cast<std::vector<std::string> *>(data);
    hits->push_back(thread_name() + (hsu_os_giant_is_held_by_me() ? " locked" : ""));
}

TEST(HsuOsTimer, SameKeyCallbackAndDataShareAnEntryAndFlagsChooseWhereTheCallbackRuns) {
    run([] {
        start_os();
        // The callback for ha takes the giant lock, and hsu_os_sleep() is a plain sleep, so this
        // thread must not hold the lock while the timers expire.
        HSU_GIANT_UNLOCK();
        std::vector<std::string> a, b, c;
        hsu_timer_handle ha = hsu_timer_create(40, HSU_TIMER_FLAG_AL_TASK, record_cb, &a);
        // A match adds a reference and returns the existing handle. Flags are not compared, so the
        // first create's flags would stay in force.
        EXPECT_EQ(hsu_timer_create(40, HSU_TIMER_FLAG_AL_TASK, record_cb, &a), ha);
        // This gets its own entry because its data is &b, not because its flags differ.
        hsu_timer_handle hb = hsu_timer_create(40, HSU_TIMER_FLAG_AL_TASK_UNLOCKED, record_cb, &b);
        hsu_timer_handle hc = hsu_timer_create(41, 0, record_cb, &c);
        EXPECT_NE(hb, ha);
        EXPECT_NE(hc, hb);
        hsu_timer_start(ha, 5, HSU_TIMER_UNIT_MS);
        hsu_timer_start(hb, 5, HSU_TIMER_UNIT_MS);
        hsu_timer_start(hc, 5, HSU_TIMER_UNIT_MS);
        EXPECT_TRUE(hsu_timer_is_running(ha));
        // No virtual time has passed since the start, so the full 5 ms remain.
        EXPECT_EQ(hsu_timer_get(ha, HSU_TIMER_UNIT_MS), 5u);
        hsu_os_sleep(6);
        EXPECT_EQ(a, std::vector<std::string>{"tmr_slave1 locked"});
        EXPECT_EQ(b, std::vector<std::string>{"hsu_al_task"});   // the adaptation task's, without the lock
        EXPECT_EQ(c, std::vector<std::string>{"tmr_slave1"});
        // The timers for a and b go through the adaptation layer's queue functions, and only a's
        // asks for the lock. With no flags, c's callback is called directly on expiry.
        EXPECT_EQ(fakes().commands, 2);
        EXPECT_EQ(fakes().locked_commands, 1);
        // A cancelled timer stays quiet; an unset handle is only logged.
        hsu_timer_start(ha, 5, HSU_TIMER_UNIT_MS);
        // Cancelling stops the timer but keeps its table entry and references, so ha could be
        // started again.
        hsu_timer_cancel(ha);
        hsu_os_sleep(10);
        EXPECT_EQ(a.size(), 1u);
        // Handles start at 1, so 0 is never a valid one. Cancel tolerates it, while start, get and
        // is_running treat it as fatal.
        hsu_timer_cancel(0);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_BUS, "hsu_timer_cancel, uninitialized_handle"));
        HSU_GIANT_LOCK();
        hsu_os_abstract_uninit();
    });
}

// The check comes before the timer is set again: the first start finds it idle, the second finds
// it active. The null data is harmless as the callback never gets to run.
TEST(HsuOsTimerDeathTest, StartingARunningNoRestartTimerIsFatal) {
    EXPECT_EXIT(run([] {
                    start_os();
                    hsu_timer_handle h = hsu_timer_create(42, HSU_TIMER_FLAG_NO_RESTART, record_cb, nullptr);
                    hsu_timer_start(h, 10, HSU_TIMER_UNIT_MS);
                    hsu_timer_start(h, 10, HSU_TIMER_UNIT_MS);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_timer.cpp:");
}

TEST(HsuOsTime, UnitsConvertToMicrosecondsAndTheClockRuns) {
    struct Row {
        uint64_t value;
        uint32_t unit;
        // For the first row, 192 / 32768 s is 5859.375 us and the expected result is the next
        // whole number, 5860.
        uint64_t us;
    } rows[] = {
        {192, 0, 5860},          // 32.768 kHz ticks
        {7, 1, 7},
        {3, 2, 3000},
        {2, 3, 2000000},
        {1, 4, 60000000},
        {1, 5, 3600000000ull},
        {123, 9, 123},           // unknown unit: unchanged
    };
    for (const Row &r : rows) EXPECT_EQ(hsu_time_to_us(r.value, r.unit), r.us) << r.unit;
    // There is no start_os() here: the clock and the sleep are used without the stack being
    // started.
    run([] {
        hsu_os_time a{}, b{};
        hsu_os_get_time(&a);
        hsu_os_sleep(1500);
        hsu_os_get_time(&b);
        // Seconds and microseconds are combined before subtracting, because a 1.5 s sleep crosses
        // a second boundary and usec alone can go down.
        EXPECT_EQ((uint64_t(b.sec) * 1000000 + b.usec) - (uint64_t(a.sec) * 1000000 + a.usec), 1500000u);
        EXPECT_EQ(hsu_os_bus_request_supported(129), 0);
        EXPECT_EQ(hsu_os_bus_request_supported(128), HSU_OS_ENOTSUP);
    });
}

}  // namespace
