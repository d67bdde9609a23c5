// Jobs on the job thread and the interrupt glue, in virtual time. The test
// body holds the giant lock (as the stack's start leaves it) and lets it go
// while it waits, as a stack caller does.
#include "jos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hsu_os_testing.h"
#include "hw_io.h"
#include "jos_internal.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "sim_usb.h"

namespace {

using hsu_os_test::kMs;
using hsu_os_test::kStackPool;
using hsu_os_test::kStackPoolSize;

template <typename F>
void run(F body) {
    hsu_os_test::run([&] {
        jos::reset();
        hsu_os_test::start_os();
        const jos_mem_region p[JOS_MEM_POOLS] = {{sim_phys_to_virt(kStackPool), kStackPool, kStackPoolSize}, {}};
        ASSERT_EQ(jos_init(p), 0);
        // A failed ASSERT in the body returns from the body alone, so the teardown below still
        // runs.
        body();
        jos_uninit();
        hsu_os_abstract_uninit();
    });
}

// The lock has to be let go while waiting: jobs run under it and couldn't start if the test slept
// with it held.
void wait_ms(uint32_t ms) { hsu_os_giant_release_and_sleep(ms); }

std::string thread_name() {
    char name[ZVRT_THREAD_NAME_LEN] = {};
    zvrt_thread_get_name(name, sizeof name);
    return name;
}

// What a job saw each time it ran: the virtual time at its start, and the thread's name with "
// locked" added if that thread held the giant lock.
struct Runs {
    std::vector<uint64_t> at;
    std::vector<std::string> where;
    uint32_t work_ms = 0;       // released-lock work each run does
    bool finished = false;
    static void job(void *p) {
        auto *r = static_cast<Runs *>(p);
        r->at.push_back(sim_clock_now());
        r->where.push_back(thread_name() + (hsu_os_giant_is_held_by_me() ? " locked" : ""));
        // False while the job sleeps and true at its end, so a test can tell a job caught midway
        // from one that has completed.
        r->finished = false;
        if (r->work_ms) hsu_os_giant_release_and_sleep(r->work_ms);
        r->finished = true;
    }
};

TEST(JosJobs, RunOnHsUsb0UnderTheGiantLockInOrderOfDueTime) {
    run([] {
        jtask *a = nullptr, *b = nullptr, *c = nullptr;
        ASSERT_EQ(jtask_init(&a, 0), 0);
        ASSERT_EQ(jtask_init(&b, 0), 0);
        ASSERT_EQ(jtask_init(&c, 0), 0);
        EXPECT_EQ(jtask_init(nullptr, 0), HSU_OS_EINVAL);
        std::vector<std::string> order;
        // The jobs are plain function pointers, so their lambdas can't capture `order`. A static
        // pointer can be used without a capture.
        static std::vector<std::string> *log;
        log = &order;
        const uint64_t t0 = sim_clock_now();
        JTASK_SCHEDULE(a, 20, [](void *) { log->push_back("a"); }, nullptr);
        JTASK_SCHEDULE(b, 10, [](void *) { log->push_back("b"); }, nullptr);
        JTASK_SCHEDULE(c, 20, [](void *) { log->push_back("c"); }, nullptr);   // same time as a: after it
        EXPECT_TRUE(jtask_pending(a));
        Runs r;
        jtask *d = nullptr;
        ASSERT_EQ(jtask_init(&d, 0), 0);
        // Scheduled last but due first: the job thread, already set to wait for the job at 10 ms,
        // has to be woken and must shorten its wait.
        JTASK_SCHEDULE(d, 5, Runs::job, &r);
        wait_ms(30);
        EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
        EXPECT_EQ(r.at, std::vector<uint64_t>{t0 + 5 * kMs});
        EXPECT_EQ(r.where, std::vector<std::string>{"HS_USB_0 locked"});
        EXPECT_FALSE(jtask_pending(a));
        for (jtask *t : {a, b, c, d}) jtask_uninit(t);
    });
}

TEST(JosJobs, AJobRescheduledWhileItRunsRunsAgainAtTheNewDueTime) {
    run([] {
        jtask *t = nullptr;
        ASSERT_EQ(jtask_init(&t, 0), 0);
        Runs r;
        // The job sleeps 20 ms with the lock released, which gives the test time to reschedule it
        // in the middle of its run.
        r.work_ms = 20;
        const uint64_t t0 = sim_clock_now();
        JTASK_SCHEDULE(t, 0, Runs::job, &r);
        wait_ms(5);   // it runs and works with the lock released
        ASSERT_EQ(r.at.size(), 1u);
        EXPECT_FALSE(r.finished);
        // The delay counts from this call, made at t0 + 5 ms, so the second run is due at t0 + 55
        // ms and not 50 ms after the first one ends.
        JTASK_SCHEDULE(t, 50, Runs::job, &r);
        EXPECT_FALSE(jtask_pending(t));   // still running
        wait_ms(100);
        ASSERT_EQ(r.at.size(), 2u);
        EXPECT_EQ(r.at[1], t0 + 55 * kMs);
        jtask_uninit(t);
    });
}

TEST(JosJobs, StoppingAPendingJobRemovesItAndStoppingARunningOneWaitsForItsCallback) {
    run([] {
        jtask *t = nullptr;
        ASSERT_EQ(jtask_init(&t, 0), 0);
        Runs r;
        JTASK_SCHEDULE(t, 10, Runs::job, &r);
        jtask_stop(t);
        EXPECT_FALSE(jtask_pending(t));
        // Waits past the 10 ms due time, to show that the job was really taken off the list.
        wait_ms(20);
        EXPECT_TRUE(r.at.empty());

        r.work_ms = 120;
        const uint64_t t0 = sim_clock_now();
        JTASK_SCHEDULE(t, 0, Runs::job, &r);
        wait_ms(10);
        ASSERT_EQ(r.at.size(), 1u);
        EXPECT_FALSE(r.finished);
        // Called at 10 ms, while the job runs until 120. jtask_stop looks again every 50 ms, at
        // 60, 110 and 160, so it returns some time after the job's end; hence the check below for
        // at least 120 ms and not an exact time.
        jtask_stop(t);
        EXPECT_TRUE(r.finished);
        EXPECT_GE(sim_clock_now(), t0 + 120 * kMs);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "DJOS_SYNC, waiting_for_task"));
        // A stopped job can be scheduled again.
        r.work_ms = 0;
        EXPECT_EQ(JTASK_SCHEDULE(t, 0, Runs::job, &r), 0);
        wait_ms(1);
        EXPECT_EQ(r.at.size(), 2u);
        jtask_uninit(t);
    });
}

TEST(JosJobs, StoppingTheJobThreadDropsPendingJobs) {
    // Started by hand, because this test stops and restarts the layer in the middle of its body.
    hsu_os_test::run([] {
        jos::reset();
        hsu_os_test::start_os();
        const jos_mem_region p[JOS_MEM_POOLS] = {{sim_phys_to_virt(kStackPool), kStackPool, kStackPoolSize}, {}};
        ASSERT_EQ(jos_init(p), 0);
        jtask *t = nullptr;
        ASSERT_EQ(jtask_init(&t, 0), 0);
        Runs r;
        JTASK_SCHEDULE(t, 100, Runs::job, &r);
        jos_uninit();
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "DJOS_SYNC, task_tread 0, have_task_left"));
        // Sleeps well past the 100 ms due time, so a job that had survived the stop would have
        // shown itself.
        hsu_os_giant_release_and_sleep(200);
        EXPECT_TRUE(r.at.empty());
        // The layer starts again: a new job thread, the same name.
        ASSERT_EQ(jos_init(p), 0);
        JTASK_SCHEDULE(t, 0, Runs::job, &r);
        hsu_os_giant_release_and_sleep(1);
        EXPECT_EQ(r.where, std::vector<std::string>{"HS_USB_0 locked"});
        jtask_uninit(t);
        jos_uninit();
        hsu_os_abstract_uninit();
    });
}

// ---- interrupt glue ----------------------------------------------------------------

struct Controller {
    const hsu_os_bus_resource *regs = nullptr;
    int isr_calls = 0;
    std::vector<std::string> dsr_runs;
    // With no event bytes waiting it returns 0. Otherwise it writes the same count back, which
    // tells the controller that those bytes are consumed, and returns 1.
    static int isr(void *p) {
        auto *c = static_cast<Controller *>(p);
        ++c->isr_calls;
        const uint32_t count = hsu_os_bus_read32(c->regs, SIM_USB_GEVNTCOUNT(0));
        if (count == 0) return 0;
        hsu_os_bus_write32(c->regs, SIM_USB_GEVNTCOUNT(0), count);
        return 1;
    }
    // Records the thread and the lock as Runs::job does, so the deferred routine can be held to
    // the same rule as a job.
    static void dsr(void *p) {
        static_cast<Controller *>(p)->dsr_runs.push_back(
            thread_name() + (hsu_os_giant_is_held_by_me() ? " locked" : ""));
    }
};

TEST(JosInterrupt, TheControllersLineRunsTheServiceRoutineThenTheDeferredRoutineOnTheJobThread) {
    run([] {
        Controller c;
        c.regs = hsu_os_bus_resource_get(0, HSU_OS_RES_MEMORY, 0);
        jinterrupt_handle h = nullptr;
        ASSERT_EQ(jinterrupt_setup(0, Controller::isr, &c, Controller::dsr, &c, &h), 0);
        // The event buffer's address and size are set before the run bit, so the controller has
        // somewhere to write its first event.
        hsu_os_bus_write32(c.regs, SIM_USB_GEVNTADRLO(0), hsu_os_test::kEventBuffer);
        hsu_os_bus_write32(c.regs, SIM_USB_GEVNTSIZ(0), 256);
        hsu_os_bus_write32(c.regs, SIM_USB_DEVTEN, 0x7);
        hsu_os_bus_write32(c.regs, SIM_USB_DCTL, SIM_USB_DCTL_RUN_STOP);
        // The cable goes in first, then the bus reset supplies the event that raises the line.
        sim_chip_usb_port().set_cable(true);
        sim_chip_usb_port().bus_reset(sim_usb::Speed::High);
        wait_ms(1);
        EXPECT_EQ(c.isr_calls, 1);
        EXPECT_EQ(c.dsr_runs, std::vector<std::string>{"HS_USB_0 locked"});
        const hsu_log_timed_rec ev = hsu_log_last_timed();
        EXPECT_EQ(ev.code, 381u);
        EXPECT_EQ(ev.value, 0xDEADDEADu);
        // Both routines were given the address of the local `c`, so the line must be released
        // before the body returns.
        jinterrupt_teardown(0, h);
        // Torn down: the line is nobody's now.
        sim_chip_usb_port().bus_reset(sim_usb::Speed::High);
        wait_ms(1);
        // The second reset must leave the count at 1, which shows that the service routine is no
        // longer attached.
        EXPECT_EQ(c.isr_calls, 1);
    });
}

}  // namespace
