// CoreMutex kinds, the shared stand-by object and the lock-free mode.
#include <gtest/gtest.h>

#include <functional>

#include "core_mutex.h"
#include "sim_kernel.h"
#include "zv_kernel_test.h"
#include "zvrt.h"

namespace {

// Checks each mutex kind and the lock-free mode, mostly inside the simulated kernel. Contention
// comes from a Holder thread that takes the mutex and keeps it while the test tries it from its
// own thread. The handshake runs over flags: start_holder returns with the mutex held, and
// stop_holder must be called before the Holder goes out of scope. A try-lock result of 0 means
// taken.
void run_mutex_body(std::function<void()> body) {
    zv_test::run_in_kernel(body, 100);
}

// A second kernel thread that takes the mutex and keeps it until told.
struct Holder {
    CoreMutex *m;
    volatile bool holding = false;
    volatile bool release = false;
    volatile bool done = false;
    zvrt_thread thread = nullptr;
};
void holder_entry(void *arg) {
    auto *h = static_cast<Holder *>(arg);
    core_mutex_lock(h->m);
    h->holding = true;
    while (!h->release) zvrt_thread_sleep_ticks(1);
    core_mutex_unlock(h->m);
    // Must stay the last access to the Holder, which lives on the test's stack and may vanish once
    // done is seen.
    h->done = true;
}
void start_holder(Holder &h) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "holder");
    zvrt_thread_attr_set_priority(&attr, 50);  // above the test thread: runs at once
    zvrt_thread_attr_set_stack_size(&attr, 4096);
    ASSERT_EQ(zvrt_thread_create(&h.thread, &attr, holder_entry, &h), 0);
    // Fails if the mutex was not free, because the new thread would then block before setting the
    // flag.
    ASSERT_TRUE(h.holding);
}
void stop_holder(Holder &h) {
    h.release = true;
    while (!h.done) zvrt_thread_sleep_ticks(1);
}

TEST(CoreMutex, StandbyKindIsOneSharedObjectThatSurvivesDestroy) {
    CoreMutex *a = core_mutex_create(CORE_MUTEX_KIND_STUB, 0);
    CoreMutex *b = core_mutex_create(CORE_MUTEX_KIND_STUB, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // Destroying through one pointer must leave the other usable, since both name the same object.
    core_mutex_destroy(a);
    core_mutex_lock(b);
    EXPECT_EQ(core_mutex_try_lock(b), 0);
    core_mutex_unlock(b);
    core_mutex_destroy(nullptr);
}

TEST(CoreMutex, OsKindIsRecursiveAndExcludesOtherThreads) {
    run_mutex_body([] {
        CoreMutex *m = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
        core_mutex_lock(m);
        core_mutex_lock(m);  // the holder may take it again
        EXPECT_EQ(core_mutex_try_lock(m), 0);
        core_mutex_unlock(m);
        core_mutex_unlock(m);
        // Three unlocks for two locks and one try-lock; with one fewer the holder below could not
        // take the mutex.
        core_mutex_unlock(m);

        Holder h{m};
        start_holder(h);
        EXPECT_NE(core_mutex_try_lock(m), 0);
        stop_holder(h);
        EXPECT_EQ(core_mutex_try_lock(m), 0);
        core_mutex_unlock(m);
        core_mutex_destroy(m);
    });
}

TEST(CoreMutex, LocklessModeSkipsLocksAndTryLockTakes) {
    run_mutex_body([] {
        CoreMutex *m = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
        Holder h{m};
        start_holder(h);
        core_mutex_lockless_on();
        EXPECT_EQ(core_mutex_try_lock(m), 0);
        core_mutex_lock(m);  // would wait for ever with locks on
        core_mutex_unlock(m);
        // Locks go back on before the holder is released, so that its unlock acts on the real
        // mutex.
        core_mutex_lockless_off();
        // Still held: the unlock made in lock-free mode did not release the holder's lock.
        EXPECT_NE(core_mutex_try_lock(m), 0);
        stop_holder(h);
        core_mutex_destroy(m);
    });
}

TEST(CoreMutex, InterruptKindMasksUntilOutermostUnlock) {
    run_mutex_body([] {
        CoreMutex *m = core_mutex_create(CORE_MUTEX_KIND_INTLOCK, 0);
        ASSERT_EQ(zvrt_interrupts_disabled(), 0);
        core_mutex_lock(m);
        EXPECT_EQ(zvrt_interrupts_disabled(), 1);
        core_mutex_lock(m);
        core_mutex_unlock(m);
        // Two locks are open and one is closed, so interrupts stay masked until the second unlock.
        EXPECT_EQ(zvrt_interrupts_disabled(), 1);
        core_mutex_unlock(m);
        EXPECT_EQ(zvrt_interrupts_disabled(), 0);
        core_mutex_destroy(m);
    });
}

TEST(CoreMutexDeathTest, BadKindOrAttributeIsFatal) {
    EXPECT_DEATH(core_mutex_create(CORE_MUTEX_KIND_OS, CORE_MUTEX_ATTR_UNSUPPORTED), "Error Fatal");
    EXPECT_DEATH(core_mutex_create(7, 0), "Error Fatal");
    EXPECT_DEATH(core_mutex_lock(nullptr), "Error Fatal");
}

}  // namespace
