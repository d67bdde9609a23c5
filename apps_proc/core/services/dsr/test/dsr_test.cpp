// Deferred service routines on the kernel stand-in, with real worker threads.
#include "dsr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsr_testing.h"
#include "rcinit.h"
#include "sim_kernel.h"
#include "zv_kernel_test.h"
#include "zvrt.h"

namespace {

// The workers' start-up records, for every test of this program.
const dsr_test::Records g_records;


// What one callback saw, noted on the worker thread itself, so that the tests can check afterwards
// where it ran and with which priority and stack.
struct call {
    dsr_obj *obj;
    void *payload;
    std::string thread;
    int in_interrupt;
    uint32_t priority;
    uint32_t stack;
};

// Shared between a test body and the callbacks; the objects get its address as their ctx. It lives
// on the stack of run, so all callbacks have to be done before the body returns.
struct fixture_state {
    std::vector<call> calls;
    TX_SEMAPHORE done;     // one put per callback
    TX_SEMAPHORE gate;     // callbacks that block wait here
    bool block = false;
};

fixture_state *g_state;

// The call is noted before the wait at the gate and done is put after it. A blocked callback
// therefore already shows in calls, though wait_calls does not count it yet.
void record_cb(dsr_obj *obj, void *ctx, void *payload) {
    auto *s = static_cast<fixture_state *>(ctx);
    char name[ZVRT_THREAD_NAME_LEN] = {};
    zvrt_thread_get_name(name, sizeof name);
    const TX_THREAD *self = tx_thread_identify();
    s->calls.push_back({obj, payload, name, zvrt_in_interrupt_context(), self->base_priority,
                        self->stack_size});
    if (s->block) tx_semaphore_get(&s->gate, TX_WAIT_FOREVER);
    tx_semaphore_put(&s->done);
}

// Taking done once per expected callback blocks the high-priority test thread, and this is what
// lets the workers run.
void wait_calls(fixture_state &s, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(tx_semaphore_get(&s.done, TX_WAIT_FOREVER), TX_SUCCESS);
}

// Runs body on a thread of priority 1, above every worker, so that nothing
// is served until the body blocks.
template <typename F>
void run(F body) {
    zv_test::run_in_kernel(
        [&] {
            fixture_state s;
            g_state = &s;
            tx_semaphore_create(&s.done, "done", 0);
            tx_semaphore_create(&s.gate, "gate", 0);
            // Starts every run with new workers and empty lists, after the semaphores that the
            // callbacks use exist.
            dsr_init();
            body(s);
        },
        1);
}

// Turns a number into a pointer that is only compared, never followed.
void *payload(uintptr_t v) { return reinterpret_cast<void *>(v); }

// Each failing call breaks one rule. obj starts as a marker address, to show that a refused
// creation leaves the caller's pointer alone.
TEST(Dsr, ArgumentChecks) {
    dsr_obj *obj = reinterpret_cast<dsr_obj *>(0x1);
    EXPECT_EQ(dsr_create(&obj, record_cb, nullptr, 3, DSR_KIND_ISR), 0);
    EXPECT_EQ(obj, reinterpret_cast<dsr_obj *>(0x1));
    EXPECT_EQ(dsr_create(nullptr, record_cb, nullptr, 0, DSR_KIND_ISR), 0);
    EXPECT_EQ(dsr_create(&obj, nullptr, nullptr, 0, DSR_KIND_ISR), 0);
    EXPECT_EQ(dsr_destroy(nullptr), 0);
    // A fresh process has no workers yet: nothing is queued.
    EXPECT_EXIT(
        {
            dsr_obj *o = nullptr;
            dsr_create(&o, record_cb, nullptr, 0, DSR_KIND_ISR);
            std::exit(dsr_enqueue(o, nullptr) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Dsr, EnqueueTwiceCallsOnceWithFirstPayload) {
    for (uint8_t kind : {DSR_KIND_ISR, DSR_KIND_WORKLOOP}) {
        SCOPED_TRACE(kind);
        run([kind](fixture_state &s) {
            dsr_obj *obj = nullptr;
            ASSERT_EQ(dsr_create(&obj, record_cb, &s, 1, kind), 1);
            EXPECT_EQ(dsr_enqueue(obj, payload(11)), 1);
            EXPECT_EQ(dsr_enqueue(obj, payload(22)), 0);
            EXPECT_EQ(dsr_is_pending(kind), 1);
            wait_calls(s, 1);
            // Gives a second, wrong callback the time to appear before the calls are counted.
            tx_thread_sleep(1);
            ASSERT_EQ(s.calls.size(), 1u);
            EXPECT_EQ(s.calls[0].payload, payload(11));
            EXPECT_EQ(dsr_is_pending(kind), 0);
            // Served, it can be queued again.
            EXPECT_EQ(dsr_enqueue(obj, payload(33)), 1);
            wait_calls(s, 1);
            EXPECT_EQ(s.calls.back().payload, payload(33));
            EXPECT_EQ(dsr_destroy(obj), 1);
        });
    }
}

TEST(Dsr, HigherPriorityServedFirstEqualInOrder) {
    for (uint8_t kind : {DSR_KIND_ISR, DSR_KIND_WORKLOOP}) {
        SCOPED_TRACE(kind);
        run([kind](fixture_state &s) {
            // Two pairs of equal priorities, so the expected order shows both rules: the 2s come
            // first, then the 1, then the 0s, each pair in the order queued.
            const uint8_t prio[] = {0, 0, 2, 1, 2};
            dsr_obj *objs[5];
            for (int i = 0; i < 5; ++i) ASSERT_EQ(dsr_create(&objs[i], record_cb, &s, prio[i], kind), 1);
            // No worker runs during this loop, so worker 0 looks idle each time and is the only
            // one woken. One thread serves all five, which makes the order of calls certain.
            for (int i = 0; i < 5; ++i) ASSERT_EQ(dsr_enqueue(objs[i], payload(i)), 1);
            wait_calls(s, 5);
            std::vector<dsr_obj *> order;
            for (const call &c : s.calls) order.push_back(c.obj);
            EXPECT_EQ(order, (std::vector<dsr_obj *>{objs[2], objs[4], objs[3], objs[0], objs[1]}));
            for (dsr_obj *o : objs) dsr_destroy(o);
        });
    }
}

TEST(Dsr, DestroyTakesQueuedObjectOff) {
    run([](fixture_state &s) {
        dsr_obj *gone = nullptr;
        dsr_obj *kept = nullptr;
        ASSERT_EQ(dsr_create(&gone, record_cb, &s, 0, DSR_KIND_WORKLOOP), 1);
        ASSERT_EQ(dsr_create(&kept, record_cb, &s, 0, DSR_KIND_WORKLOOP), 1);
        dsr_enqueue(gone, payload(1));
        dsr_enqueue(kept, payload(2));
        // The worker has not run yet, so the object is still first on the list and must be
        // unlinked before it is freed.
        EXPECT_EQ(dsr_destroy(gone), 1);
        wait_calls(s, 1);
        // wait_calls was satisfied by one callback; the sleep would let a call for the destroyed
        // object show up.
        tx_thread_sleep(2);
        ASSERT_EQ(s.calls.size(), 1u);
        EXPECT_EQ(s.calls[0].obj, kept);
        dsr_destroy(kept);
    });
}

TEST(Dsr, FifthObjectWaitsForABusyIsrWorker) {
    run([](fixture_state &s) {
        // Callbacks now stay at the gate, which keeps their workers busy.
        s.block = true;
        dsr_obj *objs[5];
        for (auto &o : objs) ASSERT_EQ(dsr_create(&o, record_cb, &s, 0, DSR_KIND_ISR), 1);
        // Each of the first four occupies one worker.
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(dsr_enqueue(objs[i], payload(i)), 1);
            // Lets the woken worker take the object and mark itself busy. Without it the next
            // enqueue would still find worker 0 idle and the four would not spread.
            tx_thread_sleep(1);
        }
        ASSERT_EQ(s.calls.size(), 4u);
        EXPECT_EQ(dsr_enqueue(objs[4], payload(4)), 1);
        tx_thread_sleep(1);
        // The fifth object has woken a worker, but all four are held in their callbacks, so it
        // stays on the list.
        EXPECT_EQ(s.calls.size(), 4u);
        EXPECT_EQ(dsr_is_pending(DSR_KIND_ISR), 1);
        // Cleared before the gate opens, so the fifth callback does not wait there and four puts
        // are enough for all five.
        s.block = false;
        for (int i = 0; i < 4; ++i) tx_semaphore_put(&s.gate);
        wait_calls(s, 5);
        ASSERT_EQ(s.calls.size(), 5u);
        EXPECT_EQ(s.calls[4].obj, objs[4]);
        std::vector<std::string> threads;
        for (int i = 0; i < 4; ++i) threads.push_back(s.calls[i].thread);
        // The enqueue picks the lowest idle worker, so the first four calls come from workers 0 to
        // 3 in turn.
        EXPECT_EQ(threads, (std::vector<std::string>{"DSR_ISR_0", "DSR_ISR_1", "DSR_ISR_2", "DSR_ISR_3"}));
        for (dsr_obj *o : objs) dsr_destroy(o);
    });
}

TEST(Dsr, WorkersTakePriorityAndStackFromTheirStartUpRecords) {
    struct row {
        uint8_t kind;
        const char *thread, *record;
    };
    // Only worker 0 of each kind is looked at: with all workers idle, a single enqueue picks it.
    for (const row r : {row{DSR_KIND_ISR, "DSR_ISR_0", "dsr_isr_0"},
                        row{DSR_KIND_WORKLOOP, "DSR_WORKLOOP_0", "dsr_workloop_0"}}) {
        SCOPED_TRACE(r.thread);
        // The expected priority comes from the same lookup, so a 0 on both sides would match
        // without proving anything.
        ASSERT_NE(rcinit_lookup_prio(r.record), 0);
        run([&r](fixture_state &s) {
            dsr_obj *obj = nullptr;
            ASSERT_EQ(dsr_create(&obj, record_cb, &s, 0, r.kind), 1);
            ASSERT_EQ(dsr_enqueue(obj, nullptr), 1);
            wait_calls(s, 1);
            ASSERT_EQ(s.calls.size(), 1u);
            EXPECT_EQ(s.calls[0].thread, r.thread);
            EXPECT_EQ(s.calls[0].priority, uint32_t(rcinit_lookup_prio(r.record)));
            EXPECT_EQ(s.calls[0].stack, rcinit_lookup_stksz(r.record));
            dsr_destroy(obj);
        });
    }
}

// Globals, because the interrupt entry takes no arguments.
dsr_obj *g_irq_obj;
int g_irq_seen_in_interrupt;

void irq_entry() {
    // Lowers the line first, so that the same interrupt is not taken again once this entry
    // returns.
    sim_cpu_set_irq_line(0);
    g_irq_seen_in_interrupt = zvrt_in_interrupt_context();
    dsr_enqueue(g_irq_obj, payload(0x40));
}

TEST(Dsr, EnqueueFromInterruptRunsOnWorkerThread) {
    run([](fixture_state &s) {
        ASSERT_EQ(dsr_create(&g_irq_obj, record_cb, &s, 0, DSR_KIND_ISR), 1);
        // The entry has to be in place before the next line raises the interrupt.
        sim_cpu_set_irq_entry(irq_entry);
        sim_cpu_set_irq_line(1);
        wait_calls(s, 1);
        EXPECT_EQ(g_irq_seen_in_interrupt, 1);
        ASSERT_EQ(s.calls.size(), 1u);
        EXPECT_EQ(s.calls[0].payload, payload(0x40));
        // The enqueue was made in interrupt context, as checked above, but the callback was not
        // run there.
        EXPECT_EQ(s.calls[0].in_interrupt, 0);
        // A search backwards from position 0 can only match at the start, so this tests the prefix
        // and leaves open which worker served the call.
        EXPECT_EQ(s.calls[0].thread.rfind("DSR_ISR_", 0), 0u);
        // Takes the entry away before the object it enqueues is freed.
        sim_cpu_set_irq_entry(nullptr);
        dsr_destroy(g_irq_obj);
    });
}

}  // namespace
