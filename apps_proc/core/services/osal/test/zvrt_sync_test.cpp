/*
 * Checks mutexes, signals, condition variables, the semaphore creation wrapper and kernel event
 * flags. A test body runs on a thread of a simulated kernel and shares a scene structure with the
 * threads it spawns; they record results and waiting times there, and the checks that need the
 * finished state run after the kernel has returned. The order of events comes from priorities: a
 * waiter at kBodyPriority - 1 preempts the body, while one with a larger number runs only when the
 * body sleeps. Misuse that must stop the process is checked in death tests by the text it prints.
 */
#include <gtest/gtest.h>

#include "osal_test_util.h"
#include "zvrt.h"
#include "zvrt_event_flags.h"

using namespace osal_test;

namespace {

// Time-out counts that make up one kernel tick.
constexpr xo_ticks kTick = 192000;

// ---- mutexes ---------------------------------------------------------------------

struct MutexScene {
    zvrt_mutex m;
    xo_ticks timeout;
    int32_t result;
    // Kernel ticks that lock_timed spent in the lock call, successful or not.
    uint32_t waited;
    int got_it;
};

// Sets got_it while it still holds the mutex, so the body can tell whether the lock has been
// granted yet.
void lock_forever(void *arg) {
    auto *s = static_cast<MutexScene *>(arg);
    s->result = zvrt_mutex_lock(&s->m);
    s->got_it = 1;
    zvrt_mutex_unlock(&s->m);
}

void lock_timed(void *arg) {
    auto *s = static_cast<MutexScene *>(arg);
    Ticks clock;
    s->result = zvrt_mutex_lock_timed(&s->m, s->timeout);
    s->waited = clock.elapsed();
    // After a time-out this thread does not own the mutex and must not unlock it.
    if (s->result == 0) zvrt_mutex_unlock(&s->m);
}

TEST(ZvrtMutex, OwnerLockingTwiceNeedsTwoUnlocks) {
    MutexScene s{};
    int after_first_unlock = -1;
    in_kernel([&] {
        ASSERT_EQ(zvrt_mutex_init(&s.m), 0);
        ASSERT_EQ(zvrt_mutex_lock(&s.m), 0);
        ASSERT_EQ(zvrt_mutex_lock(&s.m), 0);   // no wait for the owner
        // The waiter has the higher priority, so it runs now and blocks on the mutex before the
        // body continues.
        spawn("waiter", kBodyPriority - 1, lock_forever, &s);
        EXPECT_EQ(zvrt_mutex_try_lock(&s.m), 0);   // the owner again
        zvrt_mutex_unlock(&s.m);
        zvrt_mutex_unlock(&s.m);
        // The owner has taken the mutex three times, counting the try, and given it back twice.
        // One hold is left, so the waiter must still be blocked.
        after_first_unlock = s.got_it;
        zvrt_mutex_unlock(&s.m);   // the waiter runs at once
        zvrt_mutex_destroy(&s.m);
    });
    EXPECT_EQ(after_first_unlock, 0);
    EXPECT_EQ(s.got_it, 1);
    EXPECT_EQ(s.result, 0);
}

TEST(ZvrtMutex, TimedLockOfAHeldMutex) {
    struct Case {
        const char *what;
        xo_ticks timeout;
        int32_t result;
        uint32_t waited;
    };
    // Counts are rounded to the nearest tick: 95,999 is just under half of 192,000 and gives 0
    // ticks, 96,000 gives 1. Only the low 32 bits count, so 2^32 + 384,000 waits 2 ticks. The
    // endless wait succeeds after 20 ticks, when the body unlocks.
    const Case cases[] = {
        {"3 ticks then time-out", 3 * kTick, -5, 3},
        {"95,999 counts is a no-wait attempt", 95999, -5, 0},
        {"96,000 counts waits one tick", 96000, -5, 1},
        {"high word does not count", (xo_ticks{1} << 32) + 2 * kTick, -5, 2},
        {"low word all ones waits for ever", ZVRT_WAIT_FOREVER, 0, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MutexScene s{};
        s.timeout = c.timeout;
        in_kernel([&] {
            zvrt_mutex_init(&s.m);
            zvrt_mutex_lock(&s.m);
            spawn("timed", kBodyPriority - 1, lock_timed, &s);
            // Longer than each finite time-out in the table, so those waiters give up while the
            // mutex is still held.
            zvrt_thread_sleep_ticks(20);
            zvrt_mutex_unlock(&s.m);   // a waiter still there gets it now
            // Leaves a waiter that was just given the mutex time to unlock it before it is
            // destroyed.
            zvrt_thread_sleep_ticks(1);
            zvrt_mutex_destroy(&s.m);
        });
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.waited, c.waited);
    }
}

TEST(ZvrtMutex, TryLockAndNullArguments) {
    MutexScene s{};
    int32_t other = 0;
    in_kernel([&] {
        zvrt_mutex_init(&s.m);
        zvrt_mutex_lock(&s.m);
        // The thread entry below is a lambda without captures, so it reaches the scene and the
        // result through static pointers, which must be set before the spawn.
        static MutexScene *scene;
        static int32_t *out;
        scene = &s;
        out = &other;
        // Another thread gets -7 at once, where the owner's own try would succeed. It runs before
        // the unlock below because of its higher priority.
        spawn("try", kBodyPriority - 1, [](void *) { *out = zvrt_mutex_try_lock(&scene->m); },
              nullptr);
        zvrt_mutex_unlock(&s.m);
        zvrt_mutex_destroy(&s.m);
    });
    EXPECT_EQ(other, -7);
    // Null gives an error code here, while zvrt_mutex_lock with null ends the process, as a death
    // test below checks.
    EXPECT_EQ(zvrt_mutex_try_lock(nullptr), -4);
    EXPECT_EQ(zvrt_mutex_lock_timed(nullptr, kTick), -4);
}

// ---- fatal misuse --------------------------------------------------------------------

zvrt_mutex g_irq_mutex;
// This signal and the mutex above are global because an interrupt entry takes no argument and its
// lambda has no captures.
zvrt_signal g_irq_signal;

// The entry must be in place before the line goes up; the preempt point then lets the interrupt be
// taken. The line is not lowered here, and the entries passed in are expected to end the process.
void raise_interrupt(void (*entry)(void)) {
    sim_cpu_set_irq_entry(entry);
    sim_cpu_set_irq_line(1);
    sim_kernel_preempt_point();
}

// Holds the mutex and stays alive (an ending thread gives its mutexes up).
void hold_elsewhere(void *) {
    zvrt_mutex_lock(&g_irq_mutex);
    zvrt_thread_sleep_ticks(1000);
}

using ZvrtMisuseDeathTest = testing::Test;

// Each statement boots its own kernel in a child process, so neither the kernel nor the changed
// globals carry over to the next check. The expected text tells which of the checks fired.
TEST_F(ZvrtMisuseDeathTest, WaitingFromInterruptContextIsFatal) {
    EXPECT_DEATH(in_kernel([] {
                     zvrt_mutex_init(&g_irq_mutex);   // free: still no waiting here
                     raise_interrupt([] { zvrt_mutex_lock(&g_irq_mutex); });
                 }),
                 "zvrt_pimutex:98:");
    EXPECT_DEATH(in_kernel([] {
                     zvrt_mutex_init(&g_irq_mutex);
                     raise_interrupt([] { zvrt_mutex_lock_timed(&g_irq_mutex, kTick); });
                 }),
                 "zvrt_pimutex:134:");
    EXPECT_DEATH(in_kernel([] {
                     zvrt_signal_init_default(&g_irq_signal);
                     // No bit is set, so this call could only wait.
                     raise_interrupt([] { zvrt_signal_wait(&g_irq_signal, 1, 0); });
                 }),
                 "zvrt_signal:96:");
}

TEST_F(ZvrtMisuseDeathTest, WaitingWithInterruptsMaskedIsFatal) {
    EXPECT_DEATH(in_kernel([] {
                     zvrt_mutex_init(&g_irq_mutex);
                     // The holder runs first and takes the mutex, so the lock below really has to
                     // wait. With a free mutex the masked lock would succeed, as the next test
                     // shows.
                     spawn("holder", kBodyPriority - 1, hold_elsewhere, nullptr);
                     // The saved state is dropped because the process is expected to end in the
                     // wait that follows.
                     zvrt_intlock_save();
                     zvrt_mutex_lock(&g_irq_mutex);
                 }),
                 "zvrt_pimutex:92:");
    EXPECT_DEATH(in_kernel([] {
                     zvrt_signal_init_default(&g_irq_signal);
                     zvrt_intlock_save();
                     zvrt_signal_wait(&g_irq_signal, 1, 0);
                 }),
                 "zvrt_signal:91:");
    EXPECT_DEATH(zvrt_mutex_lock(nullptr), "zvrt_pimutex:81:");
}

// Masked interrupts forbid waiting, not locking: a free mutex is taken without a wait, so the call
// returns 0.
TEST(ZvrtMutex, MaskedLockOfAFreeMutexSucceeds) {
    int32_t locked = -1;
    in_kernel([&] {
        zvrt_mutex_init(&g_irq_mutex);
        uint32_t saved = zvrt_intlock_save();
        locked = zvrt_mutex_lock(&g_irq_mutex);
        zvrt_mutex_unlock(&g_irq_mutex);
        zvrt_intlock_restore(saved);
        zvrt_mutex_destroy(&g_irq_mutex);
    });
    EXPECT_EQ(locked, 0);
}

// ---- signals ------------------------------------------------------------------------

struct SignalScene {
    zvrt_signal sig;
    uint32_t options;
    // What the wait returned: all bits set at that moment, not just the two waited for.
    uint32_t seen;
    int woke;
};

// Waits without a time-out for bits 0x1 and 0x2; the scene's options decide whether they are
// cleared afterwards.
void wait_both(void *arg) {
    auto *s = static_cast<SignalScene *>(arg);
    s->seen = zvrt_signal_wait(&s->sig, 0x3, s->options);
    s->woke = 1;
}

TEST(ZvrtSignal, WaitForAllBitsWithAndWithoutClearing) {
    struct Case {
        uint32_t options;
        uint32_t left_after;
    };
    // Both options wait for all bits of the mask. With 2 the word stays 0x7; with 6 the waited
    // bits are cleared, leaving 0x7 & ~0x3 = 0x4.
    for (const Case c : {Case{2, 0x7}, Case{6, 0x4}}) {
        SCOPED_TRACE(c.options);
        SignalScene s{};
        s.options = c.options;
        int woke_after_one_bit = -1;
        uint32_t left = 0;
        in_kernel([&] {
            zvrt_signal_init_default(&s.sig);
            spawn("waiter", kBodyPriority - 1, wait_both, &s);
            zvrt_signal_set(&s.sig, 0x1);
            // Only 0x1 is set so far, and the waiter needs 0x3. Having the higher priority, it
            // would already have run if one bit were enough.
            woke_after_one_bit = s.woke;
            // Adds the missing 0x2 and also 0x4, which nobody waits for, to show that it is
            // reported to the waiter but not cleared.
            zvrt_signal_set(&s.sig, 0x6);
            left = zvrt_signal_get(&s.sig);
            zvrt_signal_destroy(&s.sig);
        });
        EXPECT_EQ(woke_after_one_bit, 0);
        EXPECT_EQ(s.woke, 1);
        EXPECT_EQ(s.seen, 0x7u);   // the bits at the moment of satisfaction
        EXPECT_EQ(left, c.left_after);
    }
}

TEST(ZvrtSignal, TimedWaitAndClear) {
    int32_t timed_out = 0;
    uint32_t waited = 0;
    int32_t satisfied = -1;
    uint32_t bits = 0;
    uint32_t after_clear = 1;
    in_kernel([&] {
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        Ticks clock;
        // No bit is set yet, so the full 4 ticks pass and the result is -5.
        timed_out = zvrt_signal_wait_timed_nodefer(&sig, 0x1, 0, &bits, 4 * kTick);
        waited = clock.elapsed();
        zvrt_signal_set(&sig, 0x11);
        // With a zero time-out the call only tests the present state. Bit 0x1 is set, so it
        // succeeds and reports the whole word, 0x11.
        satisfied = zvrt_signal_wait_timed(&sig, 0x1, 0, &bits, 0);
        zvrt_signal_clear(&sig, 0x1);
        // Clearing 0x1 from 0x11 must leave 0x10 alone.
        after_clear = zvrt_signal_get(&sig);
        zvrt_signal_destroy(&sig);
    });
    EXPECT_EQ(timed_out, -5);
    EXPECT_EQ(waited, 4u);
    EXPECT_EQ(satisfied, 0);
    EXPECT_EQ(bits, 0x11u);
    EXPECT_EQ(after_clear, 0x10u);
    EXPECT_EQ(zvrt_signal_wait_timed(nullptr, 1, 0, &bits, 0), -4);
}

// ---- condition variables -----------------------------------------------------------------

struct CondScene {
    zvrt_cond cond;
    zvrt_mutex m;
    // Zero makes cond_waiter use the wait without a time-out.
    xo_ticks timeout;
    int32_t result[3];
    int held_after[3];
    // Changed only by a waiter that holds m again, so the increments cannot collide.
    int woken;
};

// The index gives each waiter its own slot in result and held_after, so several threads can share
// one scene.
template <int I>
void cond_waiter(void *arg) {
    auto *s = static_cast<CondScene *>(arg);
    zvrt_mutex_lock(&s->m);
    s->result[I] = s->timeout ? zvrt_cond_wait_timed(&s->cond, &s->m, s->timeout)
                              : zvrt_cond_wait(&s->cond, &s->m);
    // After 0 the waiter holds the mutex again; after a failure it does not.
    s->held_after[I] = s->m.kmutex.owner == tx_thread_identify();
    // Only a successful wait returns with the mutex held, so only then may it be unlocked.
    if (s->result[I] == 0) {
        ++s->woken;
        zvrt_mutex_unlock(&s->m);
    }
}

TEST(ZvrtCond, SignalWithNoWaiterIsNotStored) {
    CondScene s{};
    s.timeout = 3 * kTick;
    int32_t signalled = -1;
    int32_t broadcast = 0;
    in_kernel([&] {
        zvrt_mutex_init(&s.m);
        ASSERT_EQ(zvrt_cond_init(&s.cond), 0);
        // A second init of a live condition variable is refused with -4, and so is a second
        // destroy further down.
        EXPECT_EQ(zvrt_cond_init(&s.cond), -4);
        // With no waiter, signal returns 0 but broadcast returns -4. Neither may be remembered: a
        // waiter that comes later still has to run into its time-out.
        signalled = zvrt_cond_signal(&s.cond);
        broadcast = zvrt_cond_broadcast(&s.cond);
        spawn("late", kBodyPriority - 1, cond_waiter<0>, &s);
        // Longer than the waiter's 3 ticks, so it has given up before the condition variable is
        // destroyed.
        zvrt_thread_sleep_ticks(10);
        EXPECT_EQ(zvrt_cond_destroy(&s.cond), 0);
        EXPECT_EQ(zvrt_cond_destroy(&s.cond), -4);
        zvrt_mutex_destroy(&s.m);
    });
    EXPECT_EQ(signalled, 0);
    EXPECT_EQ(broadcast, -4);
    // A condition wait reports its time-out as -7, unlike the timed mutex and signal waits above,
    // which give -5.
    EXPECT_EQ(s.result[0], -7);   // its time-out ran out: nobody woke it
    EXPECT_EQ(s.held_after[0], 0);
}

TEST(ZvrtCond, SignalWakesOneAndBroadcastWakesAll) {
    CondScene s{};
    int after_signal = -1;
    in_kernel([&] {
        zvrt_mutex_init(&s.m);
        zvrt_cond_init(&s.cond);
        // These priorities are below the body's, so the waiters run only while it sleeps. The
        // scene's time-out is zero, so they wait until they are woken.
        spawn("w0", kBodyPriority + 3, cond_waiter<0>, &s);
        spawn("w1", kBodyPriority + 1, cond_waiter<1>, &s);
        spawn("w2", kBodyPriority + 2, cond_waiter<2>, &s);
        zvrt_thread_sleep_ticks(1);   // all three are waiting now
        EXPECT_EQ(zvrt_cond_signal(&s.cond), 0);
        zvrt_thread_sleep_ticks(1);
        // Read after a tick of sleep, so a second thread woken by mistake would have had time to
        // count itself.
        after_signal = s.woken;
        EXPECT_EQ(zvrt_cond_broadcast(&s.cond), 0);
        zvrt_thread_sleep_ticks(1);
        zvrt_cond_destroy(&s.cond);
        zvrt_mutex_destroy(&s.m);
    });
    EXPECT_EQ(after_signal, 1);
    EXPECT_EQ(s.woken, 3);
    // Each waiter must own the mutex when its wait returns, even though the broadcast wakes two of
    // them together.
    EXPECT_EQ(s.held_after[0] + s.held_after[1] + s.held_after[2], 3);
}

TEST(ZvrtCond, KernelSemaphoreCreateChecksTheBlockSize) {
    uint32_t wrong = 0;
    uint32_t right = 1;
    in_kernel([&] {
        TX_SEMAPHORE sem;
        // One byte short of the control block must be refused with TX_SEMAPHORE_ERROR. The same
        // variable is then used for the valid creation, so a single delete is enough.
        wrong = zvrt_kernel_semaphore_create(&sem, "s", 0, sizeof(sem) - 1);
        right = zvrt_kernel_semaphore_create(&sem, "s", 2, sizeof(sem));
        tx_semaphore_delete(&sem);
    });
    EXPECT_EQ(wrong, uint32_t{TX_SEMAPHORE_ERROR});
    EXPECT_EQ(right, uint32_t{TX_SUCCESS});
}

}  // namespace

namespace {

// ---- kernel event flags ----------------------------------------------------------

struct FlagsScene {
    zvrt_kernel_event_flags flags;
    // A value none of the checks expects, so a waiter that never returned is noticed.
    uint32_t result = 99;
    uint32_t actual = 0;
};

// Blocks until bit 0x1 is set, and clears it on return. Deleting the object also ends the wait,
// with an error as the result.
void flags_waiter(void *arg) {
    auto *s = static_cast<FlagsScene *>(arg);
    s->result = zvrt_kernel_event_flags_get(&s->flags, 1, ZVRT_EVENT_FLAGS_ANY_CLEAR, &s->actual,
                                            ZVRT_EVENT_FLAGS_WAIT_FOREVER);
}

TEST(ZvrtKernelEventFlags, CreateOnceSetWakesTheWaiterAndDeleteReleasesIt) {
    FlagsScene woken, released;
    uint32_t again = 0, wrong_size = 0, null_out = 0, bad_option = 0, left = 1, after_delete = 0, set_gone = 0;
    in_kernel([&] {
        ASSERT_EQ(zvrt_kernel_event_flags_create(&woken.flags, "w", sizeof woken.flags), 0u);
        // Serves as a marker: a second create that reset the object would lose 0x10, and the
        // waiter would later see 0x1 instead of 0x11.
        woken.flags.current = 0x10;   // an existing object is left as it is
        again = zvrt_kernel_event_flags_create(&woken.flags, "w", sizeof woken.flags);
        // The refused size must not leave a half-made object behind, since the create with the
        // right size below has to succeed on the same storage.
        wrong_size = zvrt_kernel_event_flags_create(&released.flags, "r", sizeof released.flags - 1);
        ASSERT_EQ(zvrt_kernel_event_flags_create(&released.flags, "r", sizeof released.flags), 0u);
        uint32_t bits = 0;
        // Zero wait, so each bad argument must be reported at once: 3 for the null output, 8 for
        // the unknown option 9.
        null_out = zvrt_kernel_event_flags_get(&woken.flags, 1, ZVRT_EVENT_FLAGS_ANY_CLEAR, nullptr, 0);
        bad_option = zvrt_kernel_event_flags_get(&woken.flags, 1, 9, &bits, 0);
        spawn("fw", kBodyPriority - 1, flags_waiter, &woken);
        spawn("fr", kBodyPriority - 1, flags_waiter, &released);
        zvrt_thread_sleep_ticks(1);
        // The word becomes 0x10 | 0x1 = 0x11, which is what the waiter reports; its clear option
        // then takes away only 0x1.
        EXPECT_EQ(zvrt_kernel_event_flags_set(&woken.flags, 1, ZVRT_EVENT_FLAGS_OR), 0u);
        // Deletes the object while a thread is blocked on it; that thread's get must return 6
        // rather than wait on.
        EXPECT_EQ(zvrt_kernel_event_flags_delete(&released.flags), 0u);
        zvrt_thread_sleep_ticks(1);
        zvrt_kernel_event_flags_get(&woken.flags, 0x10, ZVRT_EVENT_FLAGS_ANY_CLEAR, &left, 0);
        // The get and the set below both use the deleted object and must report 6, as the released
        // waiter did.
        after_delete = zvrt_kernel_event_flags_get(&released.flags, 1, ZVRT_EVENT_FLAGS_ANY_CLEAR, &bits, 0);
        set_gone = zvrt_kernel_event_flags_set(&released.flags, 1, ZVRT_EVENT_FLAGS_OR);
        zvrt_kernel_event_flags_delete(&woken.flags);
    });
    EXPECT_EQ(again, 6u);
    EXPECT_EQ(wrong_size, 6u);
    EXPECT_EQ(null_out, 3u);
    EXPECT_EQ(bad_option, 8u);
    EXPECT_EQ(woken.result, 0u);
    EXPECT_EQ(woken.actual, 0x11u);
    EXPECT_EQ(left, 0x10u);   // bit 1 was cleared on return, 0x10 stayed
    EXPECT_EQ(released.result, 6u);
    EXPECT_EQ(after_delete, 6u);
    EXPECT_EQ(set_gone, 6u);
}

}  // namespace
