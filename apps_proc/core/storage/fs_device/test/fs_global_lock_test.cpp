// The file system's global lock: recursive, and other threads wait.
#include <gtest/gtest.h>

#include "fs_global_lock.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace {

TEST(FsGlobalLock, TheLockIsRecursiveAndKeepsOtherThreadsOut) {
    zvrt_test::in_os_kernel(
        [] {
            fs_global_lock_init();
            fs_global_lock_init();   // once only
            fs_global_lock();
            fs_global_lock();
            static volatile int entered;
            entered = 0;
            // A more urgent thread waits for the lock.
            zvrt_thread t = zvrt_test::spawn("locker", 5, [](void *) {
                fs_global_lock();
                entered = 1;
                fs_global_unlock();
            }, nullptr);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(entered, 0);
            fs_global_unlock();
            EXPECT_EQ(entered, 0);
            fs_global_unlock();
            EXPECT_EQ(entered, 1);
            zvrt_thread_join(t, nullptr);
        },
        10);
}

}  // namespace
