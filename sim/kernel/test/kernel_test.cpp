// Scheduling, synchronisation and time of the kernel stand-in.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_kernel.h"

namespace {

// Runs a lambda as the body of a fresh kernel's test thread.
void run(std::function<void()> body, uint32_t priority = 100,
         sim_clock_mode mode = SIM_CLOCK_VIRTUAL) {
    sim_kernel_run(
        mode, [](void *ctx) { (*static_cast<std::function<void()> *>(ctx))(); }, &body, priority);
}

struct Thread {
    TX_THREAD tcb{};
    uint8_t stack[1024];
    std::function<void()> fn;
};

// Threads are handed their record through a table: entry inputs are 32-bit.
std::vector<Thread *> g_threads;
void thread_entry(uint32_t index) { g_threads[index]->fn(); }

Thread *spawn(const char *name, uint32_t prio, std::function<void()> fn,
              uint32_t start = TX_AUTO_START, uint32_t threshold = UINT32_MAX,
              uint32_t slice = 0) {
    auto *t = new Thread;  // outlives the kernel run on purpose
    t->fn = std::move(fn);
    g_threads.push_back(t);
    uint32_t rc = tx_thread_create(&t->tcb, name, thread_entry, uint32_t(g_threads.size() - 1),
                                   t->stack, sizeof t->stack, prio,
                                   threshold == UINT32_MAX ? prio : threshold, slice, start);
    EXPECT_EQ(rc, uint32_t(TX_SUCCESS));
    return t;
}

TEST(KernelSched, PriorityOrderAndPreemptionOnResume) {
    std::vector<std::string> trace;
    run([&] {
        Thread *hi5 = nullptr;
        // Made ready while the priority-1 test thread runs: 10 must run before 20.
        spawn("p20", 20, [&] {
            trace.push_back("p20 start");
            tx_thread_resume(&hi5->tcb);  // priority 5 preempts at once
            trace.push_back("p20 after resume");
        });
        spawn("p10", 10, [&] { trace.push_back("p10"); });
        hi5 = spawn("p5", 5, [&] { trace.push_back("p5"); }, TX_DONT_START);
        trace.push_back("test sleeps");
        tx_thread_sleep(1);
        trace.push_back("test done");
    }, 1);
    std::vector<std::string> want = {"test sleeps", "p10", "p20 start", "p5", "p20 after resume",
                                     "test done"};
    EXPECT_EQ(trace, want);
}

TEST(KernelSched, FifoWithinPriorityAndRelinquish) {
    std::vector<std::string> trace;
    run([&] {
        spawn("a", 50, [&] {
            trace.push_back("a1");
            tx_thread_relinquish();
            trace.push_back("a2");
        });
        spawn("b", 50, [&] {
            trace.push_back("b1");
            tx_thread_relinquish();
            trace.push_back("b2");
        });
        tx_thread_sleep(1);
    }, 10);
    std::vector<std::string> want = {"a1", "b1", "a2", "b2"};
    EXPECT_EQ(trace, want);
}

TEST(KernelSched, PreemptionThresholdHoldsOffMiddlePriorities) {
    std::vector<std::string> trace;
    run([&] {
        Thread *mid = spawn("mid", 30, [&] { trace.push_back("mid"); }, TX_DONT_START);
        Thread *top = spawn("top", 5, [&] { trace.push_back("top"); }, TX_DONT_START);
        // Priority 40 with threshold 20: 30 may not preempt, 5 may.
        spawn("low", 40, [&] {
            tx_thread_resume(&mid->tcb);
            trace.push_back("low after mid");
            tx_thread_resume(&top->tcb);
            trace.push_back("low after top");
        }, TX_AUTO_START, 20);
        tx_thread_sleep(1);
    }, 10);
    std::vector<std::string> want = {"low after mid", "top", "low after top", "mid"};
    EXPECT_EQ(trace, want);
}

TEST(KernelMutex, PriorityInheritanceUntilUnlock) {
    std::vector<uint32_t> owner_prio;
    run([&] {
        static TX_MUTEX m;
        std::memset(&m, 0, sizeof m);
        ASSERT_EQ(tx_mutex_create(&m, "m", TX_INHERIT), uint32_t(TX_SUCCESS));
        Thread *owner = nullptr;
        owner = spawn("owner30", 30, [&] {
            tx_mutex_get(&m, TX_WAIT_FOREVER);
            tx_thread_sleep(2);  // the waiter arrives meanwhile
            owner_prio.push_back(owner->tcb.priority);
            tx_mutex_put(&m);
            owner_prio.push_back(owner->tcb.priority);
        });
        tx_thread_sleep(1);
        spawn("waiter5", 5, [&] {
            EXPECT_EQ(tx_mutex_get(&m, TX_WAIT_FOREVER), uint32_t(TX_SUCCESS));
            owner_prio.push_back(owner->tcb.priority);
            tx_mutex_put(&m);
        });
        tx_thread_sleep(10);
    }, 1);
    // Raised to 5 while the waiter waits, back to 30 at once on unlock (the
    // waiter runs first and sees 30).
    std::vector<uint32_t> want = {5, 30, 30};
    EXPECT_EQ(owner_prio, want);
}

TEST(KernelMutex, RecursiveOwnershipAndTimeouts) {
    run([&] {
        static TX_MUTEX m;
        std::memset(&m, 0, sizeof m);
        tx_mutex_create(&m, "m", TX_INHERIT);
        EXPECT_EQ(tx_mutex_get(&m, TX_NO_WAIT), uint32_t(TX_SUCCESS));
        EXPECT_EQ(tx_mutex_get(&m, TX_NO_WAIT), uint32_t(TX_SUCCESS));
        uint32_t other_result = 0xFF;
        uint64_t t0 = 0, t1 = 0;
        spawn("other", 50, [&] {
            t0 = sim_clock_now();
            other_result = tx_mutex_get(&m, 3);
            t1 = sim_clock_now();
        });
        tx_thread_sleep(5);
        EXPECT_EQ(other_result, uint32_t(TX_NOT_AVAILABLE));
        EXPECT_EQ(t1 - t0, 3ull * TX_TICK_COUNTS);
        EXPECT_EQ(tx_mutex_put(&m), uint32_t(TX_SUCCESS));
        EXPECT_EQ(m.owner, tx_thread_identify());  // still held once
        EXPECT_EQ(tx_mutex_put(&m), uint32_t(TX_SUCCESS));
        EXPECT_EQ(m.owner, nullptr);
        EXPECT_EQ(tx_mutex_put(&m), uint32_t(TX_NOT_OWNED));
    });
}

TEST(KernelTime, VirtualSixtySecondWaitIsInstant) {
    auto wall0 = std::chrono::steady_clock::now();
    uint64_t at_end = 0;
    uint32_t tick_end = 0;
    run([&] {
        static TX_SEMAPHORE s;
        std::memset(&s, 0, sizeof s);
        tx_semaphore_create(&s, "s", 0);
        EXPECT_EQ(tx_semaphore_get(&s, 6000), uint32_t(TX_NO_INSTANCE));
        at_end = sim_clock_now();
        tick_end = tx_time_get();
    });
    auto wall = std::chrono::steady_clock::now() - wall0;
    EXPECT_EQ(at_end, 60ull * SIM_COUNTS_PER_SECOND);
    EXPECT_EQ(tick_end, 6000u);
    EXPECT_LT(wall, std::chrono::seconds(1));
}

TEST(KernelTime, RealCounterRunsAt19_2MHz) {
    uint64_t counts = 0;
    std::chrono::nanoseconds wall{};
    run([&] {
        auto w0 = std::chrono::steady_clock::now();
        uint64_t c0 = sim_clock_now();
        tx_thread_sleep(50);  // half a second
        counts = sim_clock_now() - c0;
        wall = std::chrono::steady_clock::now() - w0;
    }, 100, SIM_CLOCK_REAL);
    double expected = double(wall.count()) * 19.2e6 / 1e9;
    EXPECT_NEAR(double(counts), expected, expected * 0.01);
    EXPECT_GE(counts, 49ull * TX_TICK_COUNTS);  // wakes on the 50th tick boundary
}

// The host CPU time the calling host thread has had.
std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

constexpr uint64_t kCountsPerMs = SIM_COUNTS_PER_SECOND / 1000;

// In real time the clock's thread sleeps until the first alarm and is woken
// only for a new first one: one armed before it fires, well before the old
// first one; one armed behind it, or moved later after the thread took it
// as first, fires not before its own time.
TEST(KernelTime, RealTimeAlarmsFireAtTheirTimesWhateverOrderTheyAreArmedIn) {
    struct Fired {
        sim_alarm alarm{};
        std::atomic<uint64_t> at{0};
    };
    static Fired far, soon, behind, moved;
    const auto note = [](sim_alarm *, void *ctx) { static_cast<Fired *>(ctx)->at = sim_clock_now(); };
    uint64_t armed = 0;
    run([&] {
        for (Fired *f : {&far, &soon, &behind, &moved}) {
            f->alarm = sim_alarm{};
            f->alarm.fire = note;
            f->alarm.ctx = f;
            f->at = 0;
        }
        armed = sim_clock_now();
        sim_alarm_arm(&far.alarm, armed + 10 * SIM_COUNTS_PER_SECOND);
        sim_alarm_arm(&soon.alarm, armed + 2 * kCountsPerMs);
        sim_alarm_arm(&behind.alarm, armed + 10 * kCountsPerMs);
        sim_alarm_arm(&moved.alarm, armed + 1 * kCountsPerMs);
        sim_alarm_arm(&moved.alarm, armed + 20 * kCountsPerMs);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((soon.at == 0 || behind.at == 0 || moved.at == 0) && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sim_alarm_cancel(&far.alarm);
    }, 100, SIM_CLOCK_REAL);
    ASSERT_NE(soon.at.load(), 0u);
    EXPECT_GE(soon.at.load(), armed + 2 * kCountsPerMs);
    // Well before the old first alarm and the thread's longest sleep.
    EXPECT_LT(soon.at.load(), armed + 100 * kCountsPerMs);
    EXPECT_GE(behind.at.load(), armed + 10 * kCountsPerMs);
    EXPECT_GE(moved.at.load(), armed + 20 * kCountsPerMs);
    EXPECT_EQ(far.at.load(), 0u);
}


// What a watchdog counts. In real time: a thread that holds the CPU but that
// the host does not run (here it sleeps on the host) adds nothing; one that
// runs adds at least its own host CPU time; an idle stretch counts whole. It
// never runs ahead of the counter. In virtual time it is the counter.
TEST(KernelTime, TheProcessorsTimeStandsStillWhileTheHostDoesNotRunIt) {
    uint64_t stalled = 0, stalled_counter = 0, spun = 0, spun_counter = 0, idle = 0,
             idle_counter = 0;
    std::chrono::nanoseconds spun_cpu{};
    run([&] {
        uint64_t p0 = sim_cpu_clock_now(), c0 = sim_clock_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stalled = sim_cpu_clock_now() - p0;
        stalled_counter = sim_clock_now() - c0;

        p0 = sim_cpu_clock_now();
        c0 = sim_clock_now();
        const auto cpu0 = thread_cpu_time();
        while (thread_cpu_time() - cpu0 < std::chrono::milliseconds(100)) {
        }
        spun_cpu = thread_cpu_time() - cpu0;
        spun = sim_cpu_clock_now() - p0;
        spun_counter = sim_clock_now() - c0;

        p0 = sim_cpu_clock_now();
        c0 = sim_clock_now();
        tx_thread_sleep(30);
        idle = sim_cpu_clock_now() - p0;
        idle_counter = sim_clock_now() - c0;
    }, 100, SIM_CLOCK_REAL);
    EXPECT_GE(stalled_counter, 300 * kCountsPerMs);
    EXPECT_LT(stalled, 30 * kCountsPerMs);
    EXPECT_GE(spun, uint64_t(spun_cpu.count()) * 12 / 625);
    EXPECT_LE(spun, spun_counter);
    // Asleep from inside one tick to the 30th boundary after it.
    EXPECT_GE(idle, 285 * kCountsPerMs);
    EXPECT_LE(idle, idle_counter);

    uint64_t virtual_now = 0, cpu_now = 1;
    run([&] {
        tx_thread_sleep(100);
        sim_clock_consume(5);
        virtual_now = sim_clock_now();
        cpu_now = sim_cpu_clock_now();
    });
    EXPECT_EQ(virtual_now, 100 * TX_TICK_COUNTS + 5);
    EXPECT_EQ(cpu_now, virtual_now);
}

// Only the threads that held the CPU since a reading are read again at the
// next: one that ran and ended in between (the reader asleep meanwhile) is
// counted whole, and what was read stays counted.
TEST(KernelTime, TheProcessorsTimeCountsEveryThreadThatRanBetweenTwoReadings) {
    uint64_t before = 0, after = 0, again = 0;
    std::chrono::nanoseconds spun_cpu{};
    run([&] {
        before = sim_cpu_clock_now();
        spawn("spinner", 50, [&] {
            const auto cpu0 = thread_cpu_time();
            while (thread_cpu_time() - cpu0 < std::chrono::milliseconds(60)) {
            }
            spun_cpu = thread_cpu_time() - cpu0;
        });
        tx_thread_sleep(1);   // the spinner runs first (a higher priority) and ends
        after = sim_cpu_clock_now();
        again = sim_cpu_clock_now();
    }, 100, SIM_CLOCK_REAL);
    EXPECT_GE(after - before, uint64_t(spun_cpu.count()) * 12 / 625);
    EXPECT_GE(again, after);
}

TEST(KernelTime, TickFollowsTheCounterBetweenExpiries) {
    run([&] {
        // Busy for 5.5 ticks with nothing due: the tick still moves with time,
        // and a one-tick sleep ends at the next boundary, not at once.
        sim_clock_consume(5 * TX_TICK_COUNTS + TX_TICK_COUNTS / 2);
        EXPECT_EQ(tx_time_get(), 5u);
        tx_thread_sleep(1);
        EXPECT_EQ(sim_clock_now(), 6ull * TX_TICK_COUNTS);
        tx_time_set(100);
        tx_thread_sleep(2);
        EXPECT_EQ(tx_time_get(), 102u);
        EXPECT_EQ(sim_clock_now(), 8ull * TX_TICK_COUNTS);
    });
}

TEST(KernelTime, ApplicationTimersRunOnTimerThreadInOrder) {
    static std::vector<std::string> trace;
    trace.clear();
    run([&] {
        static TX_TIMER a, b, periodic;
        std::memset(&a, 0, sizeof a);
        std::memset(&b, 0, sizeof b);
        std::memset(&periodic, 0, sizeof periodic);
        auto fn = [](uint32_t id) {
            TX_THREAD *t = tx_thread_identify();
            trace.push_back(std::to_string(id) + "@" + std::to_string(tx_time_get()) + ":" +
                            (t ? t->name : "?"));
        };
        tx_timer_create(&a, "a", fn, 1, 5, 0, TX_AUTO_ACTIVATE);
        tx_timer_create(&b, "b", fn, 2, 5, 0, TX_AUTO_ACTIVATE);
        tx_timer_create(&periodic, "p", fn, 3, 4, 4, TX_AUTO_ACTIVATE);
        tx_thread_sleep(10);
        tx_timer_deactivate(&periodic);
        tx_thread_sleep(10);
    });
    std::vector<std::string> want = {"3@4:System Timer Thread", "1@5:System Timer Thread",
                                     "2@5:System Timer Thread", "3@8:System Timer Thread"};
    EXPECT_EQ(trace, want);
}

TEST(KernelTime, NextExpirySkipsDeferrableAndAdvanceExpires) {
    run([&] {
        uint32_t deferred_woke = 0, firm_woke = 0;
        spawn("deferrable", 50, [&] {
            tx_thread_sleep(TX_WAIT_DEFERRABLE | 3);
            deferred_woke = tx_time_get();
        });
        spawn("firm", 50, [&] {
            tx_thread_sleep(7);
            firm_woke = tx_time_get();
        });
        tx_thread_sleep(1);  // both wait from tick 0; now tick 1
        sim_kernel_use_external_tick();
        EXPECT_EQ(tx_timer_ticks_to_next_expiry(), 6u);
        tx_timer_advance(6);  // the test thread keeps the CPU: priority 10
        EXPECT_EQ(tx_time_get(), 7u);
        EXPECT_EQ(tx_timer_ticks_to_next_expiry(), 0xFFFFFFFFu);
        uint32_t old;
        tx_thread_priority_change(tx_thread_identify(), 60, &old);  // let them run
        // Both woke in the catch-up.
        EXPECT_EQ(deferred_woke, 7u);
        EXPECT_EQ(firm_woke, 7u);
    }, 10);
}

TEST(KernelEvents, AndOrClearAndActualFlags) {
    run([&] {
        static TX_EVENT_FLAGS_GROUP g;
        std::memset(&g, 0, sizeof g);
        tx_event_flags_create(&g, "g");
        uint32_t actual = 0, got_rc = 0xFF;
        spawn("and-waiter", 50, [&] { got_rc = tx_event_flags_get(&g, 0x3, TX_AND_CLEAR, &actual, TX_WAIT_FOREVER); });
        tx_thread_sleep(1);
        tx_event_flags_set(&g, 0x1, TX_OR);
        tx_thread_sleep(1);
        EXPECT_EQ(got_rc, 0xFFu);  // one of two bits: still waiting
        tx_event_flags_set(&g, 0x6, TX_OR);
        tx_thread_sleep(1);
        EXPECT_EQ(got_rc, uint32_t(TX_SUCCESS));
        EXPECT_EQ(actual, 0x7u);   // flags at satisfaction, before clearing
        EXPECT_EQ(g.current, 0x4u);
        EXPECT_EQ(tx_event_flags_get(&g, 0x8, TX_OR, &actual, TX_NO_WAIT), uint32_t(TX_NO_EVENTS));
        EXPECT_EQ(tx_event_flags_get(&g, 0x8, TX_OR, &actual, 2), uint32_t(TX_NO_EVENTS));
    });
}

TEST(KernelQueue, FifoFullEmptyAndBlockedSender) {
    run([&] {
        static TX_QUEUE q;
        static uint32_t storage[2 * 3];
        std::memset(&q, 0, sizeof q);
        ASSERT_EQ(tx_queue_create(&q, "q", 3, storage, sizeof storage), uint32_t(TX_SUCCESS));
        uint32_t m1[3] = {1, 2, 3}, m2[3] = {4, 5, 6}, m3[3] = {7, 8, 9}, out[3];
        EXPECT_EQ(tx_queue_send(&q, m1, TX_NO_WAIT), uint32_t(TX_SUCCESS));
        EXPECT_EQ(tx_queue_send(&q, m2, TX_NO_WAIT), uint32_t(TX_SUCCESS));
        EXPECT_EQ(tx_queue_send(&q, m3, TX_NO_WAIT), uint32_t(TX_QUEUE_FULL));
        uint32_t sender_rc = 0xFF;
        spawn("sender", 50, [&] { sender_rc = tx_queue_send(&q, m3, TX_WAIT_FOREVER); });
        tx_thread_sleep(1);
        for (uint32_t want : {1u, 4u, 7u}) {
            ASSERT_EQ(tx_queue_receive(&q, out, TX_NO_WAIT), uint32_t(TX_SUCCESS));
            EXPECT_EQ(out[0], want);
        }
        EXPECT_EQ(sender_rc, uint32_t(TX_SUCCESS));
        EXPECT_EQ(tx_queue_receive(&q, out, TX_NO_WAIT), uint32_t(TX_QUEUE_EMPTY));
        EXPECT_EQ(tx_queue_receive(&q, out, 1), uint32_t(TX_QUEUE_EMPTY));
    });
}

TEST(KernelPools, BytePoolReusesAndBlockPoolRunsDry) {
    run([&] {
        static TX_BYTE_POOL bp;
        static uint8_t bytes[1024];
        std::memset(&bp, 0, sizeof bp);
        ASSERT_EQ(tx_byte_pool_create(&bp, "bp", bytes, sizeof bytes), uint32_t(TX_SUCCESS));
        void *a = nullptr, *b = nullptr, *c = nullptr;
        ASSERT_EQ(tx_byte_allocate(&bp, &a, 400, TX_NO_WAIT), uint32_t(TX_SUCCESS));
        ASSERT_EQ(tx_byte_allocate(&bp, &b, 400, TX_NO_WAIT), uint32_t(TX_SUCCESS));
        EXPECT_EQ(tx_byte_allocate(&bp, &c, 400, TX_NO_WAIT), uint32_t(TX_NO_MEMORY));
        std::memset(a, 0xAA, 400);
        std::memset(b, 0xBB, 400);
        EXPECT_EQ(tx_byte_release(a), uint32_t(TX_SUCCESS));
        ASSERT_EQ(tx_byte_allocate(&bp, &c, 400, TX_NO_WAIT), uint32_t(TX_SUCCESS));
        EXPECT_EQ(c, a);
        EXPECT_EQ(static_cast<uint8_t *>(b)[399], 0xBB);

        static TX_BLOCK_POOL kp;
        static uint8_t blocks[4 * (64 + sizeof(void *))];
        std::memset(&kp, 0, sizeof kp);
        ASSERT_EQ(tx_block_pool_create(&kp, "kp", 64, blocks, sizeof blocks), uint32_t(TX_SUCCESS));
        void *got[5] = {};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(tx_block_allocate(&kp, &got[i], TX_NO_WAIT), uint32_t(TX_SUCCESS));
        EXPECT_EQ(tx_block_allocate(&kp, &got[4], TX_NO_WAIT), uint32_t(TX_NO_MEMORY));
        void *waited = nullptr;
        spawn("blocker", 50, [&] { tx_block_allocate(&kp, &waited, TX_WAIT_FOREVER); });
        tx_thread_sleep(1);
        tx_block_release(got[2]);
        tx_thread_sleep(1);
        EXPECT_EQ(waited, got[2]);
    });
}

// --- interrupts -----------------------------------------------------------------

std::vector<std::string> g_isr_trace;
uint32_t g_isr_state;
void test_irq_entry() {
    g_isr_state = tx_thread_system_state();
    g_isr_trace.push_back("isr");
    sim_cpu_set_irq_line(0);
}

TEST(KernelIrq, EntryRunsInInterruptContextAtPreemptionPoint) {
    g_isr_trace.clear();
    run([&] {
        sim_cpu_set_irq_entry(test_irq_entry);
        EXPECT_EQ(zv_rtos_interrupt_posture(), TX_INT_ENABLE);
        uint32_t old = tx_interrupt_control(TX_INT_DISABLE);
        sim_cpu_set_irq_line(1);
        sim_kernel_preempt_point();
        EXPECT_EQ(zv_rtos_interrupt_posture(), TX_INT_DISABLE);   // a read: still masked, nothing taken
        g_isr_trace.push_back("masked");  // not taken while masked
        tx_interrupt_control(old);        // taken on unmask
        g_isr_trace.push_back("after");
        EXPECT_EQ(zv_rtos_interrupt_posture(), TX_INT_ENABLE);
    });
    std::vector<std::string> want = {"masked", "isr", "after"};
    EXPECT_EQ(g_isr_trace, want);
    EXPECT_NE(g_isr_state, 0u);
    EXPECT_NE(g_isr_state, TX_INITIALIZE_IN_PROGRESS);
}

TEST(KernelIrq, AlarmWakesIdleCpuAndWfiReturns) {
    g_isr_trace.clear();
    run([&] {
        sim_cpu_set_irq_entry(test_irq_entry);
        static sim_alarm a;
        a = sim_alarm{};
        a.fire = [](sim_alarm *, void *) { sim_cpu_set_irq_line(1); };
        sim_alarm_arm(&a, sim_clock_now() + 1000);
        uint32_t old = tx_interrupt_control(TX_INT_DISABLE);
        sim_cpu_wfi();
        g_isr_trace.push_back("woke");
        EXPECT_EQ(sim_clock_now(), 1000u);
        tx_interrupt_control(old);
    });
    std::vector<std::string> want = {"woke", "isr"};
    EXPECT_EQ(g_isr_trace, want);
}

// A processor whose sleep the power processor holds: the stand-in's tick
// (a timer falling due at tick 2) does not end the wait; an interrupt (at
// tick 5) does, and the tick held meanwhile is taken once released.
TEST(KernelIrq, AHeldTickDoesNotEndTheWaitAndIsTakenOnceReleased) {
    g_isr_trace.clear();
    static std::vector<std::string> trace;
    trace.clear();
    run([&] {
        sim_cpu_set_irq_entry(test_irq_entry);
        static TX_TIMER timer;
        std::memset(&timer, 0, sizeof timer);
        tx_timer_create(&timer, "t", [](uint32_t) { trace.push_back("timer@" + std::to_string(tx_time_get())); },
                        0, 2, 0, TX_AUTO_ACTIVATE);
        static sim_alarm a;
        a = sim_alarm{};
        a.fire = [](sim_alarm *, void *) { sim_cpu_set_irq_line(1); };
        sim_alarm_arm(&a, 5 * TX_TICK_COUNTS);
        const uint32_t old = tx_interrupt_control(TX_INT_DISABLE);
        sim_cpu_hold_tick(1);
        sim_cpu_wfi();
        trace.push_back("woke@" + std::to_string(sim_clock_now() / TX_TICK_COUNTS));
        sim_cpu_hold_tick(0);
        tx_interrupt_control(old);
        tx_thread_sleep(1);
    });
    const std::vector<std::string> want = {"woke@5", "timer@5"};
    EXPECT_EQ(trace, want);
    EXPECT_EQ(g_isr_trace, std::vector<std::string>{"isr"});
}

TEST(KernelIrq, BlockingInInterruptContextStopsTheRun) {
    EXPECT_DEATH(
        run([&] {
            sim_cpu_set_irq_entry([] {
                static TX_SEMAPHORE s;
                tx_semaphore_create(&s, "s", 0);
                tx_semaphore_get(&s, 10);
            });
            sim_cpu_set_irq_line(1);
            sim_kernel_preempt_point();
        }),
        "interrupt context");
}

TEST(KernelMisc, DeadlockIsReportedNotHung) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run([&] {
                     static TX_SEMAPHORE s;
                     tx_semaphore_create(&s, "s", 0);
                     tx_semaphore_get(&s, TX_WAIT_FOREVER);
                 }),
                 "deadlock");
}

TEST(KernelMisc, ExceptionThreadIsSingleAndSeesFaults) {
    run([&] {
        tx_exception_info info{};
        int32_t second = 0;
        Thread *x = spawn("xthread", 2, [&] { tx_exception_wait(&info); }, TX_AUTO_START);
        tx_thread_sleep(1);
        spawn("intruder", 3, [&] {
            tx_exception_info other{};
            second = tx_exception_wait(&other);
        });
        tx_thread_sleep(1);
        EXPECT_EQ(second, -1);
        Thread *f = spawn("faulty", 50, [&] { sim_kernel_raise_exception(4, 0xDEAD0000u, 0x805); });
        tx_thread_sleep(1);
        EXPECT_EQ(info.thread, &f->tcb);
        EXPECT_EQ(info.address, 0xDEAD0000u);
        uint32_t state = 0;
        tx_thread_info_get(&x->tcb, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(state, uint32_t(TX_COMPLETED));
    }, 1);
}

TEST(KernelMisc, SwitchHookSeesEverySwitchIn) {
    static std::vector<std::string> seen;
    seen.clear();
    run([&] {
        tx_thread_switch_hook_set([](TX_THREAD *t) { seen.push_back(t->name); });
        spawn("x", 50, [] {});
        tx_thread_sleep(1);
        tx_thread_switch_hook_set(nullptr);
    }, 10);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "x");
    EXPECT_EQ(seen[1], "test");
}

// A switch wakes the next thread on the host core of the thread that gives
// the CPU up (waking it on another, idle core costs far more than the
// switch). Threads that take turns then share that core without a mask
// changed per switch, and now and then one gets every core the process may
// use back, so that the host can move the chip off a busy core.
TEST(KernelSched, TheNextThreadRunsOnTheGiversHostCoreAndMasksChangeRarely) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one host core";
    constexpr int kMax = 1 << 18;
    static std::vector<int> giver_cpu, next_cpu;
    static std::vector<char> next_free, giver_free;
    static cpu_set_t home;
    static std::atomic<bool> done;
    static uint64_t moves;
    giver_cpu.assign(kMax, -1);
    next_cpu.assign(kMax, -1);
    next_free.assign(kMax, 0);
    giver_free.assign(kMax, 0);
    home = allowed;
    done = false;
    int switches = 0;
    run([&] {
        static Thread *next;
        next = spawn("next", 5, [] {
            for (int i = 0; i < kMax && !done; ++i) {
                next_cpu[i] = sched_getcpu();
                cpu_set_t mine;
                next_free[i] = sched_getaffinity(0, sizeof mine, &mine) == 0 && CPU_EQUAL(&mine, &home);
                tx_thread_suspend(&next->tcb);
            }
        }, TX_DONT_START);
        const uint64_t before = sim_kernel_core_moves();
        // Long enough in host time for a few of the hand-backs of the home.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        for (; switches < kMax - 1 && (switches < 200 || std::chrono::steady_clock::now() < until); ++switches) {
            giver_cpu[switches] = sched_getcpu();
            cpu_set_t mine;
            giver_free[switches] = sched_getaffinity(0, sizeof mine, &mine) == 0 && CPU_EQUAL(&mine, &home);
            tx_thread_resume(&next->tcb);  // priority 5 runs at once
        }
        moves = sim_kernel_core_moves() - before;
        done = true;
        tx_thread_resume(&next->tcb);
    }, 10);
    int same = 0, free = 0;
    for (int i = 0; i < switches; ++i) {
        same += giver_cpu[i] == next_cpu[i];
        free += next_free[i] + giver_free[i];
    }
    // The host may move the giver between its look and the switch.
    EXPECT_GE(same, switches * 3 / 4) << switches << " switches";
    EXPECT_LE(moves, uint64_t(switches) / 10) << switches << " switches";
    EXPECT_GE(free, 1) << switches << " switches";
}

TEST(KernelMisc, PostFromHostThreadWakesIdleCpu) {
    run([&] {
        static TX_SEMAPHORE s;
        std::memset(&s, 0, sizeof s);
        tx_semaphore_create(&s, "s", 0);
        sim_clock_hold();  // the poster is busy: time must not jump past it
        std::thread poster([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            tx_semaphore_put(&s);
            sim_clock_release();
        });
        poster.detach();
        EXPECT_EQ(tx_semaphore_get(&s, 100), uint32_t(TX_SUCCESS));
        EXPECT_EQ(sim_clock_now(), 0u);
    });
}

// A halt from outside the kernel (a reset reading memory): the running
// thread stops at its next preemption point, interrupts masked or not, and
// goes on where it was once resumed.
TEST(KernelHalt, ASpinningThreadStopsWhileHaltedAndGoesOnWhenResumed) {
    static std::atomic<uint32_t> steps;
    static std::atomic<bool> resumed;
    steps = 0;
    resumed = false;
    int halted = -1;
    bool stood_still = false;
    uint32_t at_halt = 0;
    std::thread outside;
    run([&] {
        outside = std::thread([&] {
            while (steps.load() < 100) std::this_thread::yield();
            halted = sim_cpu_halt(30000);
            at_halt = steps.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stood_still = steps.load() == at_halt;
            resumed = true;
            sim_cpu_resume();
        });
        const uint32_t old = tx_interrupt_control(TX_INT_DISABLE);
        while (!resumed.load()) {
            steps++;
            sim_kernel_preempt_point();
        }
        steps++;
        tx_interrupt_control(old);
    });
    outside.join();
    EXPECT_EQ(halted, 1);
    EXPECT_TRUE(stood_still);
    EXPECT_GT(steps.load(), at_halt);
}

TEST(KernelHalt, WhatRunsOnTheCpuHaltsItAtOnceAndKeepsRunning) {
    EXPECT_EQ(sim_cpu_halt(0), 0);  // no kernel
    sim_cpu_resume();
    run([&] {
        EXPECT_EQ(sim_cpu_halt(0), 1);
        EXPECT_EQ(tx_thread_sleep(2), uint32_t(TX_SUCCESS));
        sim_cpu_resume();
    });
}

TEST(KernelMisc, SuspendWithInterruptsMaskedStillLetsTicksRun) {
    run([&] {
        TX_THREAD *self = tx_thread_identify();
        int rounds = 0;
        spawn("sleeper", 50, [&] {
            while (++rounds < 5) tx_thread_sleep(TX_WAIT_DEFERRABLE | 1);
            tx_thread_resume(self);
        });
        uint32_t old = tx_interrupt_control(TX_INT_DISABLE);
        tx_thread_suspend(self);
        EXPECT_EQ(tx_interrupt_control(old), uint32_t(TX_INT_DISABLE));
        EXPECT_EQ(rounds, 5);
    }, 10);
}

TEST(KernelMisc, ServicesWorkBeforeAnyKernelBoots) {
    // A fresh process: objects used from plain code (initialisation context).
    EXPECT_EXIT(
        {
            TX_MUTEX m{};
            if (tx_mutex_create(&m, "m", TX_INHERIT) || tx_mutex_get(&m, TX_NO_WAIT) ||
                tx_mutex_put(&m) || tx_thread_system_state() != TX_INITIALIZE_IN_PROGRESS)
                std::exit(1);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(KernelMisc, ConsumedTimeFiresDueAlarmsOnTheWay) {
    run([&] {
        static sim_alarm a;
        static uint64_t fired_at;
        a = sim_alarm{};
        fired_at = 0;
        a.fire = [](sim_alarm *, void *) { fired_at = sim_clock_now(); };
        sim_alarm_arm(&a, 500);
        sim_clock_consume(TX_TICK_COUNTS);
        EXPECT_EQ(fired_at, 500u);
        EXPECT_EQ(sim_clock_now(), uint64_t(TX_TICK_COUNTS));
    });
}

// --- busy time is preemptible ---------------------------------------------------

namespace busy {

// Which of the workers "a" and "b" ran, in switch-in order (repeats folded).
std::vector<std::string> g_order;
void note_switch(TX_THREAD *t) {
    std::string name = t->name ? t->name : "";
    if (name != "a" && name != "b") return;
    if (g_order.empty() || g_order.back() != name) g_order.push_back(name);
}

// Posted by each worker when its busy period is over; the test thread waits
// for them (real time may run slower than planned on a loaded host).
TX_SEMAPHORE g_done;
void wait_done(uint32_t workers) {
    for (uint32_t i = 0; i < workers; ++i)
        EXPECT_EQ(tx_semaphore_get(&g_done, 100), uint32_t(TX_SUCCESS));
    tx_semaphore_delete(&g_done);
}

struct Worker {
    const char *name;
    uint32_t threshold;  // UINT32_MAX: the priority
    uint64_t done_at = 0;
};

// Two workers of priority 50 with a one-tick slice, each busy for two and a
// half ticks in one call (ending between ticks), started together under a
// priority-10 test thread.
void run_sliced_pair(Worker &a, Worker &b, sim_clock_mode mode = SIM_CLOCK_VIRTUAL) {
    g_order.clear();
    run([&] {
        std::memset(&g_done, 0, sizeof g_done);
        tx_semaphore_create(&g_done, "done", 0);
        tx_thread_switch_hook_set(note_switch);
        for (Worker *w : {&a, &b})
            spawn(w->name, 50, [w] {
                sim_clock_consume(5 * TX_TICK_COUNTS / 2);
                w->done_at = sim_clock_now();
                tx_semaphore_put(&g_done);
            }, TX_AUTO_START, w->threshold, 1);
        wait_done(2);
        tx_thread_switch_hook_set(nullptr);
    }, 10, mode);
}

}  // namespace busy

TEST(KernelBusy, UrgentThreadWokenByTheTickRunsInsideAnotherThreadsBusyTime) {
    for (sim_clock_mode mode : {SIM_CLOCK_VIRTUAL, SIM_CLOCK_REAL}) {
        SCOPED_TRACE(mode == SIM_CLOCK_REAL ? "real time" : "virtual time");
        uint64_t urgent_at = 0, busy_start = 0, busy_done = 0;
        run([&] {
            std::memset(&busy::g_done, 0, sizeof busy::g_done);
            tx_semaphore_create(&busy::g_done, "done", 0);
            spawn("urgent5", 5, [&] {
                tx_thread_sleep(1);
                urgent_at = sim_clock_now();
            });
            spawn("busy50", 50, [&] {
                busy_start = sim_clock_now();
                sim_clock_consume(5 * TX_TICK_COUNTS);
                busy_done = sim_clock_now();
                tx_semaphore_put(&busy::g_done);
            });
            busy::wait_done(1);
        }, 10, mode);
        if (mode == SIM_CLOCK_VIRTUAL) {
            EXPECT_EQ(urgent_at, uint64_t(TX_TICK_COUNTS));
            EXPECT_EQ(busy_done, 5ull * TX_TICK_COUNTS);
        } else {
            // Woken by the first tick, inside the busy period, not after it.
            EXPECT_GE(urgent_at, uint64_t(TX_TICK_COUNTS));
            EXPECT_LT(urgent_at, busy_done);
            EXPECT_GE(busy_done - busy_start, 5ull * TX_TICK_COUNTS);
        }
    }
}

TEST(KernelBusy, InterruptRaisedDuringBusyTimeIsTakenWhenItIsRaised) {
    static uint64_t isr_at;
    isr_at = 0;
    run([&] {
        sim_cpu_set_irq_entry([] {
            isr_at = sim_clock_now();
            sim_cpu_set_irq_line(0);
        });
        static sim_alarm a;
        a = sim_alarm{};
        a.fire = [](sim_alarm *, void *) { sim_cpu_set_irq_line(1); };
        sim_alarm_arm(&a, 1000);
        sim_clock_consume(5000);
        EXPECT_EQ(sim_clock_now(), 5000u);
        // Masked, the thread keeps the CPU and the interrupt waits for the unmask.
        sim_alarm_arm(&a, 6000);
        uint32_t old = tx_interrupt_control(TX_INT_DISABLE);
        sim_clock_consume(5000);
        EXPECT_EQ(isr_at, 1000u);
        tx_interrupt_control(old);
    });
    EXPECT_EQ(isr_at, 10000u);
}

// A busy wait in real time keeps the simulated CPU for its whole length but
// leaves the host's core to others: its host thread mostly sleeps. An
// interrupt raised in the middle is still taken inside the busy time.
TEST(KernelBusy, RealBusyTimeSleepsOnTheHostAndStillTakesAnInterrupt) {
    static uint64_t isr_at;
    isr_at = 0;
    uint64_t start = 0, end = 0;
    double cpu_s = 0, wall_s = 0;
    run([&] {
        sim_cpu_set_irq_entry([] {
            isr_at = sim_clock_now();
            sim_cpu_set_irq_line(0);
        });
        static sim_alarm a;
        a = sim_alarm{};
        a.fire = [](sim_alarm *, void *) { sim_cpu_set_irq_line(1); };
        timespec c0{}, c1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        const auto w0 = std::chrono::steady_clock::now();
        start = sim_clock_now();
        sim_alarm_arm(&a, start + TX_TICK_COUNTS);  // a tick in
        sim_clock_consume(30 * TX_TICK_COUNTS);     // 30 ticks
        end = sim_clock_now();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        cpu_s = double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    }, 10, SIM_CLOCK_REAL);
    EXPECT_GE(end - start, 30ull * TX_TICK_COUNTS);
    EXPECT_GT(isr_at, start);
    EXPECT_LT(isr_at, end);
    // Spinning would cost the whole 300 ms; napping costs a few percent.
    EXPECT_LT(cpu_s, 0.3 * wall_s) << cpu_s << " s of CPU in " << wall_s << " s";
}

TEST(KernelBusy, EqualPrioritiesWithASliceInterleaveTheirBusyTime) {
    for (sim_clock_mode mode : {SIM_CLOCK_VIRTUAL, SIM_CLOCK_REAL}) {
        SCOPED_TRACE(mode == SIM_CLOCK_REAL ? "real time" : "virtual time");
        busy::Worker a{"a", UINT32_MAX}, b{"b", UINT32_MAX};
        busy::run_sliced_pair(a, b, mode);
        if (mode == SIM_CLOCK_VIRTUAL) {
            EXPECT_EQ(busy::g_order, (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
            EXPECT_EQ(a.done_at, 9ull * TX_TICK_COUNTS / 2);
            EXPECT_EQ(b.done_at, 5ull * TX_TICK_COUNTS);
        } else {
            // Slices end on tick boundaries, so the first is partial; each
            // needs at least two turns.
            EXPECT_GE(busy::g_order.size(), 4u) << testing::PrintToString(busy::g_order);
        }
    }
}

TEST(KernelBusy, ThresholdAboveItsEqualsKeepsTheSliceFromHandingThemTheCpu) {
    busy::Worker a{"a", 49}, b{"b", UINT32_MAX};
    busy::run_sliced_pair(a, b);
    EXPECT_EQ(busy::g_order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(a.done_at, 5ull * TX_TICK_COUNTS / 2);
    EXPECT_EQ(b.done_at, 5ull * TX_TICK_COUNTS);
}

}  // namespace
