// The power-debug locks and the shutdown checker on a virtual-time kernel,
// with services that acknowledge from their own threads, late or never.
#include <gtest/gtest.h>

#include <string>

#include "blv_power.h"
#include "blv_power_debug.h"
#include "blv_power_debug_testing.h"
#include "blv_print.h"
#include "blv_uart_testing.h"
#include "fs_global_lock.h"
#include "zv_kernel_test.h"
#include "zv_rtos.h"

namespace {

// Runs a test body inside a fresh test kernel with the power-debug locks made. g_power is static
// and outlives the kernel, so it is forgotten before the run, against leftovers, and again after
// it.
template <typename F>
void on_kernel(F &&f) {
    blv_power_debug_testing_forget();
    blv_uart_pending_clear();
    zv_test::run_in_kernel([&] {
        // The checker's and the ready flag's progress lines print only with this switch on, and
        // the tests search for them.
        blv_debug_level_set(BLV_LOG_KERNEL, 1);
        blv_power_debug_init();
        f();
        blv_debug_level_set(BLV_LOG_KERNEL, 0);
    });
    blv_power_debug_testing_forget();
}

// The console text gathered since the last clear; tests clear it first when they compare a whole
// message.
std::string said() { return blv_uart_pending_text(); }

// A service thread that acknowledges its slot after a delay (ticks), or never.
struct Service {
    // The control block and stack are used by the kernel while the thread lives, so services sit
    // in static storage and not in a test's frame.
    TX_THREAD thread;
    uint8_t stack[4096];
    uint32_t slot, delay;
};

Service g_services[3];

// The thread's input is its index into g_services, through which it finds its slot and delay.
void service_entry(uint32_t index) {
    Service &s = g_services[index];
    tx_thread_sleep(s.delay);
    blv_shutdown_ack(s.slot);
}

int stop_ok(uint32_t) { return 0; }
// A failing callback changes only the logged word; its acknowledgement is awaited all the same.
int stop_fails(uint32_t) { return 1; }

void start_service(int i, uint32_t slot, uint32_t delay) {
    Service &s = g_services[i];
    s = Service{};   // the last kernel's thread record is gone with it
    // Slot and delay are filled in before the create call, which starts the thread at once and may
    // let it read them.
    s.slot = slot;
    s.delay = delay;
    ASSERT_EQ(tx_thread_create(&s.thread, "service", service_entry, uint32_t(i), s.stack, sizeof s.stack, 20, 20, 0, 1),
              TX_SUCCESS);
}

// Both services answer from their own threads while the checker blocks, so the checker takes as
// long as the slower one. It also covers refused registrations, an early acknowledgement and a
// second run.
TEST(BlvShutdown, AllAcknowledgeAndASecondRunIsRefused) {
    on_kernel([] {
        ASSERT_EQ(blv_shutdown_register(BLV_SHUTDOWN_EVENT_BLV_SMS, stop_ok), 0);
        ASSERT_EQ(blv_shutdown_register(BLV_SHUTDOWN_EVENT_BLV_CM, stop_fails), 0);
        // Slots run from 0 to 31, so 32 is the first one refused.
        EXPECT_EQ(blv_shutdown_register(32, stop_ok), -1);
        EXPECT_EQ(blv_shutdown_register(3, nullptr), -1);
        EXPECT_EQ(blv_shutdown_ack(1), -1);   // before the checker: nothing to acknowledge to
        start_service(0, BLV_SHUTDOWN_EVENT_BLV_SMS, 300);
        start_service(1, BLV_SHUTDOWN_EVENT_BLV_CM, 50);
        const uint32_t before = tx_time_get();
        EXPECT_EQ(blv_shutdown_checker(), 0);
        // The waits overlap: pending goes from 0x6 to 0x2 at tick 50 and to 0 at tick 300, so the
        // total is 300 and not 350. Virtual time makes the exact comparison possible.
        EXPECT_EQ(tx_time_get() - before, 300u);
        const std::string out = said();
        EXPECT_NE(out.find("shutdown - BLV_SHUTDOWN_EVENT_BLV_SMS = OK"), std::string::npos);
        // The result of stop_fails shows here, yet the checker above still returned 0.
        EXPECT_NE(out.find("shutdown - BLV_SHUTDOWN_EVENT_BLV_CM = FAIL"), std::string::npos);
        EXPECT_NE(out.find("shutdown: received all acks"), std::string::npos);
        EXPECT_EQ(out.find("no ack"), std::string::npos);
        blv_uart_pending_clear();
        // The first run completed, but its start flag stays up, so a repeat is refused without
        // running the callbacks again.
        EXPECT_EQ(blv_shutdown_checker(), -1);
        EXPECT_NE(said().find("blv_shutdown_checker: Warn: shutdown checker is start, skip\n\r"), std::string::npos);
    });
}

// One service answers and the other stays silent: the checker must still finish, and must name
// only the silent one.
TEST(BlvShutdown, AServiceThatNeverAnswersDelaysByTheBoundOnly) {
    on_kernel([] {
        ASSERT_EQ(blv_shutdown_register(BLV_SHUTDOWN_EVENT_BLV_SMS, stop_ok), 0);
        ASSERT_EQ(blv_shutdown_register(BLV_SHUTDOWN_EVENT_BLV_CM, stop_ok), 0);
        start_service(0, BLV_SHUTDOWN_EVENT_BLV_CM, 100);   // SMS never answers
        const uint32_t before = tx_time_get();
        // Giving up on a service is not an error: the result is 0, as when all answer.
        EXPECT_EQ(blv_shutdown_checker(), 0);
        // The answer at tick 100 starts a new wait, which then runs its full 1000 ticks for SMS:
        // 1100 in all.
        EXPECT_EQ(tx_time_get() - before, 100u + BLV_SHUTDOWN_ACK_WAIT_TICKS);
        const std::string out = said();
        EXPECT_NE(out.find("shutdown: no ack from BLV_SHUTDOWN_EVENT_BLV_SMS"), std::string::npos);
        EXPECT_EQ(out.find("no ack from BLV_SHUTDOWN_EVENT_BLV_CM"), std::string::npos);
        EXPECT_NE(out.find("blv shutdown done"), std::string::npos);
    });
}

// A thread that blocks on the shutdown-ready flag, and one that wants the
// file system after it was raised.
struct Waiter {
    TX_THREAD thread;
    uint8_t stack[4096];
    // 99 is neither of the results blv_shutdown_status_ready_wait gives (0 or -1), so it shows
    // that the call has not returned.
    int32_t result = 99;
    // Stays 0 until the thread gets past its blocking call; the file system check below relies on
    // that.
    uint32_t woke_at = 0;
};
Waiter g_waiter, g_fs_user;

void wait_entry(uint32_t) {
    g_waiter.result = blv_shutdown_status_ready_wait();
    g_waiter.woke_at = tx_time_get();
}

// Records the time only after the lock is obtained, so an unchanged woke_at means the thread is
// still waiting.
void fs_entry(uint32_t) {
    fs_global_lock();
    g_fs_user.woke_at = tx_time_get();
    fs_global_unlock();
}

// The reset brings back the 99 and 0 markers before the new thread can run.
void start(Waiter &w, void (*entry)(uint32_t)) {
    w = Waiter{};
    ASSERT_EQ(tx_thread_create(&w.thread, "waiter", entry, 0, w.stack, sizeof w.stack, 20, 20, 0, 1), TX_SUCCESS);
}

// Goes through a notification refused for want of a flag, then a fresh start with the flag made,
// one waiter woken, the file system kept locked, and a repeated notification.
TEST(BlvShutdown, ReadyFlagWakesItsWaiterAndKeepsTheFileSystemLocked) {
    on_kernel([] {
        fs_global_lock_init();
        blv_power_testing_keep_power(true);
        // The refused call has already marked the shutdown and taken the file system lock, because
        // both come before the flag is looked at.
        EXPECT_EQ(blv_shutdown_status_ready_notify(), -1) << "no flag before the system monitor made it";
        EXPECT_NE(said().find("blv_shutdown_status_ready_notify: Err: event set\n\r"), std::string::npos);
        EXPECT_EQ(blv_shutdown_status_notified(), 1u);
        // Clears the notified mark, so that the next notification counts as the first and locks
        // again. It also clears keep_power, which is why that is set once more.
        blv_power_debug_testing_forget();
        blv_power_testing_keep_power(true);
        // The file system lock is not part of g_power, so forgetting the power state leaves it
        // held.
        fs_global_unlock();   // taken by the refused notification above
        blv_uart_pending_clear();

        ASSERT_EQ(blv_shutdown_status_ready_init(), 0);
        EXPECT_EQ(blv_shutdown_status_notified(), 0u);
        EXPECT_EQ(blv_shutdown_status_ready_get(), 0u) << "services not stopped yet";
        // The forget left no service registered, so the checker has nothing to wait for and
        // completes at once.
        EXPECT_EQ(blv_shutdown_checker(), 0);
        EXPECT_EQ(blv_shutdown_status_ready_get(), 1u);
        start(g_waiter, wait_entry);
        // Gives the waiter time to start and block before the flag is raised.
        tx_thread_sleep(50);
        EXPECT_EQ(g_waiter.result, 99) << "still blocked";
        const uint32_t raised = tx_time_get();
        EXPECT_EQ(blv_shutdown_status_ready_notify(), 0);
        // Yields for a tick so the waiter can store its result; the time it stored must still be
        // that of the raise.
        tx_thread_sleep(1);
        EXPECT_EQ(g_waiter.result, 0);
        EXPECT_EQ(g_waiter.woke_at, raised);
        EXPECT_EQ(blv_shutdown_status_notified(), 1u);
        // The file system stays locked: a later user waits for good.
        start(g_fs_user, fs_entry);
        // A long wait in virtual time: a lock that had been given back would have let the thread
        // through by now.
        tx_thread_sleep(1000);
        EXPECT_EQ(g_fs_user.woke_at, 0u);
        // A second notification raises the flag again without locking twice.
        EXPECT_EQ(blv_shutdown_status_ready_notify(), 0);
        const std::string out = said();
        EXPECT_NE(out.find("blv_shutdown_status_ready_wait: block for shutdown notification\n\r"), std::string::npos);
        EXPECT_NE(out.find("blv_shutdown_status_ready_wait: notification received\n\r"), std::string::npos);
        // The first and last occurrence coincide, so the line was not printed a second time.
        EXPECT_EQ(out.find("file system locked"), out.rfind("file system locked"));
        EXPECT_NE(out.find("blv_shutdown_status_ready_notify: notify shutdown is ready.\n\r"), std::string::npos);
        // This thread is still blocked on the lock and would not end by itself.
        tx_thread_terminate(&g_fs_user.thread);
    });
    // on_kernel forgets the power state only; the file system lock has to be forgotten separately.
    fs_global_lock_forget();
}

// Follows both gates through user and service holds, then checks the switch and suspend-flag
// tables, including an empty slot and a number out of range.
TEST(BlvPowerDebug, UserLocksGatesAndSwitches) {
    on_kernel([] {
        EXPECT_EQ(blv_power_debug_userlock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP), 0);
        EXPECT_EQ(blv_power_debug_is_userlocked(BLV_POWER_DEBUG_LOCK_DEEPSLEEP), 1);
        EXPECT_EQ(blv_power_debug_userlock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP), 1);
        EXPECT_NE(said().find("Error: [deepsleep] Already locked by user\n\r"), std::string::npos);
        // A service holding "timer" for longer than 10 s: the user's lock times out.
        EXPECT_EQ(blv_power_debug_lock(BLV_POWER_DEBUG_LOCK_TIMER), 0);
        blv_uart_pending_clear();
        const uint32_t before = tx_time_get();
        // The gate is held but not by the user, so this call goes through the whole timed wait
        // instead of being refused at once.
        EXPECT_EQ(blv_power_debug_userlock(BLV_POWER_DEBUG_LOCK_TIMER), 1);
        EXPECT_EQ(tx_time_get() - before, 1000u);
        EXPECT_EQ(said(), "Error: [timer] Failed to lock - Timeout\n\r");
        EXPECT_EQ(blv_power_debug_unlock(BLV_POWER_DEBUG_LOCK_TIMER), 0);
        // Only what the user holds is given back: the gate stays a gate.
        EXPECT_EQ(blv_power_debug_userunlock(BLV_POWER_DEBUG_LOCK_TIMER), 1);
        EXPECT_EQ(blv_power_debug_userunlock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP), 0);
        EXPECT_EQ(blv_power_debug_userunlock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP), 1);
        // Succeeds because the one valid user unlock brought the count back to one.
        EXPECT_EQ(blv_power_debug_lock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP), 0);
        // Times out: the refused second unlock did not raise the count, so there is no spare place
        // in the gate.
        EXPECT_EQ(blv_power_debug_userlock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP), 1);   // held by a service
        EXPECT_EQ(blv_power_debug_unlock(BLV_POWER_DEBUG_LOCK_DEEPSLEEP), 0);
        blv_uart_pending_clear();
        EXPECT_EQ(blv_power_debug_switch(0, 1), -1);
        EXPECT_EQ(said(), "Error[blv_power_debug_switch]: No switch function[0]\n\r");
        EXPECT_STREQ(blv_power_debug_switch_name(1), "uart2");
        EXPECT_EQ(blv_power_debug_suspend_flag_get(2), 1);
        blv_power_debug_suspend_flag_set(2, 0);
        EXPECT_EQ(blv_power_debug_suspend_flag_get(2), 0);
        // Any non-zero value counts as set and is read back as 1.
        blv_power_debug_suspend_flag_set(2, 5);
        EXPECT_EQ(blv_power_debug_suspend_flag_get(2), 1);
        EXPECT_STREQ(blv_power_debug_suspend_flag_name(1), "uart");
        EXPECT_STREQ(blv_power_debug_lock_name(9), "");
    });
}

}  // namespace
