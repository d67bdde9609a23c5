/*
 * Checks the thread side of the zvrt layer from outside: names, creation errors, joins,
 * thread-local keys, priorities, suspension, sleeps and CPU time. The kernel work of a test runs
 * inside in_kernel, and thread bodies report through a struct or variable passed as their
 * argument. Run order comes from priorities, where a lower number runs first: a thread spawned at
 * kBodyPriority - 1 runs until it ends or blocks before spawn returns, while one with a larger
 * number than the body waits until the body blocks. Changing a priority therefore changes what a
 * test proves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "osal_test_util.h"
#include "zvrt.h"

using namespace osal_test;

namespace {

struct NameProbe {
    char name[32];
    int32_t length;
    // Passed on as the buffer size, so it must not exceed the 32 bytes of name.
    uint8_t size;
};

void record_name(void *arg) {
    auto *p = static_cast<NameProbe *>(arg);
    // The filler shows what the call wrote: a missing terminator would leave x's behind the copied
    // name, and an untouched buffer still starts with one.
    std::memset(p->name, 'x', sizeof p->name);
    p->length = zvrt_thread_get_name(p->name, p->size);
}

// Runs a thread with the given name (created above the body, so it has
// finished when create returns) and reports what it saw of its own name.
NameProbe own_name(const char *name, uint8_t size) {
    // The thread writes into this stack object through a pointer, so it must end before the
    // return; a priority behind the body's would break that.
    NameProbe p{};
    p.size = size;
    spawn(name, kBodyPriority - 1, record_name, &p);
    return p;
}

// One row of the table. A run function returns the zvrt result or measured value to compare, or
// -100 or -101 when an earlier check in it failed, values that no row expects.
struct EdgeCase {
    const char *what;
    std::function<int32_t()> run;   // runs on the test body thread
    int32_t expected;
};

TEST(ZvrtThread, EdgeCases) {
    const EdgeCase cases[] = {
        {"25-character name is stored as its first 19",
         [] {
             // The 32-byte buffer has room for all 25 characters, so the cut after "s" comes from
             // the stored name and not from the read.
             NameProbe p = own_name("abcdefghijklmnopqrstuvwxy", 32);
             return std::string(p.name) == "abcdefghijklmnopqrs" ? p.length : -100;
         },
         19},
        {"name of 10 characters into a 10-byte buffer copies 9",
         [] {
             // Nine characters and the terminator fill the 10 bytes; the returned length leaves
             // the terminator out.
             NameProbe p = own_name("0123456789", 10);
             return std::string(p.name) == "012345678" ? p.length : -100;
         },
         9},
        {"name into a 0-byte buffer copies nothing",
         [] {
             NameProbe p = own_name("worker", 0);
             return p.name[0] == 'x' ? p.length : -100;
         },
         0},
        {"priority 256 gives -4 and allocates nothing",
         [] {
             zvrt_thread_attr attr;
             zvrt_thread_attr_init(&attr);
             zvrt_thread_attr_set_priority(&attr, 256);
             zvrt_thread_attr_set_stack_size(&attr, 4096);
             // A made-up handle that is never dereferenced. Starting from null would hide a create
             // that stores null on failure.
             auto sentinel = reinterpret_cast<zvrt_thread>(uintptr_t{0x1234});
             zvrt_thread t = sentinel;
             int32_t r = zvrt_thread_create(&t, &attr, record_name, nullptr);
             // No stack was taken (create writes it back) and no handle written.
             return (t == sentinel && attr.stack_address == nullptr) ? r : -100;
         },
         -4},
        {"null handle pointer gives -4",
         [] {
             zvrt_thread_attr attr;
             zvrt_thread_attr_init(&attr);
             return zvrt_thread_create(nullptr, &attr, record_name, nullptr);
         },
         -4},
        {"the 17th key gives -10",
         [] {
             int key = -1;
             // Keys must come out as 0 to 15 in order, which holds only because the case starts
             // with an empty key table.
             for (int i = 0; i < 16; ++i) {
                 if (zvrt_tls_create_key(&key, nullptr) != 0 || key != i) return -100;
             }
             return zvrt_tls_create_key(&key, nullptr);
         },
         -10},
        {"deleting a key twice gives -11",
         [] {
             int key = -1;
             if (zvrt_tls_create_key(&key, nullptr) != 0) return -100;
             // A different code from the line above tells which of the two preparing steps failed.
             if (zvrt_tls_delete_key(key) != 0) return -101;
             return zvrt_tls_delete_key(key);
         },
         -11},
        {"a key above 15 gives -4",
         [] { return zvrt_tls_delete_key(16) + zvrt_tls_set_specific(-1, nullptr); },
         -8},
        {"joining a thread that has ended gives -12",
         [] {
             NameProbe p{};
             // The thread has run to its end by the time spawn returns, so the join meets a
             // finished thread and does not wait.
             zvrt_thread t = spawn("short", kBodyPriority - 1, record_name, &p);
             return zvrt_thread_join(t, nullptr);
         },
         -12},
        {"zvrt_sleep of 95,999 counts does not sleep",
         [] {
             Ticks clock;
             // A tick is 192,000 counts, so 95,999 is one count short of half a tick and rounds
             // down to 0.
             int32_t r = zvrt_sleep(95999);
             return r == 0 ? static_cast<int32_t>(clock.elapsed()) : -100;
         },
         0},
        {"zvrt_sleep of 96,000 counts sleeps one tick",
         [] {
             Ticks clock;
             int32_t r = zvrt_sleep(96000);
             return r == 0 ? static_cast<int32_t>(clock.elapsed()) : -100;
         },
         1},
        {"zvrt_sleep_basic of 3.5 ticks sleeps four",
         [] {
             Ticks clock;
             // 3 * 192,000 + 96,000 is 672,000 counts, or 3.5 ticks, and the half rounds up.
             int32_t r = zvrt_sleep_basic(3 * 192000 + 96000);
             return r == 0 ? static_cast<int32_t>(clock.elapsed()) : -100;
         },
         4},
        {"sleep ticks with bit 31 sleeps the count without the flag",
         [] {
             Ticks clock;
             uint32_t r = zvrt_thread_sleep_ticks(0x80000005u);
             return r == 0 ? static_cast<int32_t>(clock.elapsed()) : -100;
         },
         5},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // No row expects 12345, so a case whose body never ran fails.
        int32_t got = 12345;
        in_kernel([&] { got = c.run(); });
        EXPECT_EQ(got, c.expected);
    }
}

// ---- join -------------------------------------------------------------------

struct JoinScene {
    zvrt_thread target;
    zvrt_signal done;
    int target_ran;
    int32_t first_result;
    int first_status;
    int32_t second_result;
};

void target_main(void *arg) { static_cast<JoinScene *>(arg)->target_ran = 1; }

void first_joiner(void *arg) {
    auto *s = static_cast<JoinScene *>(arg);
    // Preset to a value other than the expected 0, so the test sees that the join wrote the
    // status.
    s->first_status = -1;
    s->first_result = zvrt_thread_join(s->target, &s->first_status);
    // The target must have run to its end before the join returned.
    if (!s->target_ran) s->first_result = -100;
    zvrt_signal_set(&s->done, 1);
}

void second_joiner(void *arg) {
    auto *s = static_cast<JoinScene *>(arg);
    s->second_result = zvrt_thread_join(s->target, nullptr);
    zvrt_signal_set(&s->done, 2);
}

TEST(ZvrtThread, JoinWaitsForTheEndAndAllowsOneJoiner) {
    JoinScene s{};
    in_kernel([&] {
        zvrt_signal_init_default(&s.done);
        // The numbers set the order: joiner1 at 20 is already waiting in its join when joiner2 at
        // 21 tries and gets -12, and the target at 30 runs after both.
        s.target = spawn("target", 30, target_main, &s);
        // A fatal assertion leaves only this lambda; the expectations after in_kernel still run.
        ASSERT_NE(s.target, nullptr);
        spawn("joiner1", 20, first_joiner, &s);
        spawn("joiner2", 21, second_joiner, &s);
        // Mask 3 is bit 1 of the first joiner plus bit 2 of the second. Waiting for both keeps the
        // signal alive until each has set its bit.
        zvrt_signal_wait(&s.done, 3, ZVRT_SIGNAL_ATTR_WAIT_ALL);
        zvrt_signal_destroy(&s.done);
    });
    EXPECT_EQ(s.first_result, 0);
    EXPECT_EQ(s.first_status, 0);
    EXPECT_EQ(s.second_result, -12);
}

// ---- thread-local slots, priorities, suspension ----------------------------------

struct SlotScene {
    int key;
    void *seen_before_set;
    void *seen_after_set;
};

void slot_user(void *arg) {
    auto *s = static_cast<SlotScene *>(arg);
    s->seen_before_set = zvrt_tls_get_specific(s->key);
    // The address serves only as a value that differs from the one the body stored under the same
    // key.
    zvrt_tls_set_specific(s->key, &s->key);
    s->seen_after_set = zvrt_tls_get_specific(s->key);
}

TEST(ZvrtThread, KeyValuesBelongToEachThread) {
    SlotScene s{};
    int body_value = 0;
    void *body_seen = nullptr;
    in_kernel([&] {
        ASSERT_EQ(zvrt_tls_create_key(&s.key, nullptr), 0);
        ASSERT_EQ(zvrt_tls_set_specific(s.key, &body_value), 0);
        // The thread reads and writes its slot between the body's set and get, so a slot shared by
        // threads would show in either result.
        spawn("slots", kBodyPriority - 1, slot_user, &s);
        body_seen = zvrt_tls_get_specific(s.key);
    });
    EXPECT_EQ(s.seen_before_set, nullptr);
    EXPECT_EQ(s.seen_after_set, &s.key);
    EXPECT_EQ(body_seen, &body_value);
}

TEST(ZvrtThread, PrioritySuspendAndResume) {
    int runs = 0;
    in_kernel([&] {
        // Priority 40 is behind the body, so the thread exists but has not started when it is
        // suspended.
        zvrt_thread t = spawn("lazy", 40, [](void *a) { ++*static_cast<int *>(a); }, &runs);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(zvrt_thread_get_priority(t), 40);
        EXPECT_EQ(zvrt_thread_suspend(t), 0);
        // Raised above the body while suspended: still does not run.
        EXPECT_EQ(zvrt_thread_set_priority(t, kBodyPriority - 1), 0);
        EXPECT_EQ(zvrt_thread_get_priority(t), int32_t(kBodyPriority - 1));
        EXPECT_EQ(runs, 0);
        EXPECT_EQ(zvrt_thread_resume(t), 0);   // runs to its end at once
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(zvrt_thread_get_priority(nullptr), -4);
        EXPECT_EQ(zvrt_thread_suspend(nullptr), -4);
    });
}

// ---- time-outs and CPU time -------------------------------------------------------

struct Sleeper {
    uint32_t ticks;
    // First the absolute kernel time, later made relative to the start by the test body.
    uint32_t woke_at;
};

void sleeper_main(void *arg) {
    auto *s = static_cast<Sleeper *>(arg);
    zvrt_thread_sleep_ticks(s->ticks);
    s->woke_at = tx_time_get();
}

TEST(ZvrtThread, DeferrableSleepsAreLeftOutOfTheNextTimeout) {
    Sleeper deferrable{0x80000005u, 0};
    Sleeper plain{7, 0};
    uint32_t only_deferrable = 0;
    uint32_t with_plain = 0;
    in_kernel([&] {
        uint32_t start = tx_time_get();
        spawn("defer", kBodyPriority - 1, sleeper_main, &deferrable);
        // The thread is already asleep here with bit 31 set in its count, so all ones means that
        // no sleep counts towards a time-out.
        only_deferrable = zvrt_next_thread_timeout();
        spawn("plain", kBodyPriority - 1, sleeper_main, &plain);
        // The answer is 7, although the deferrable sleep ends sooner, after 5 ticks.
        with_plain = zvrt_next_thread_timeout();
        // Longer than both sleeps, so both threads have stored their wake time before it is
        // adjusted below.
        zvrt_thread_sleep_ticks(10);
        deferrable.woke_at -= start;
        plain.woke_at -= start;
    });
    EXPECT_EQ(only_deferrable, 0xFFFFFFFFu);
    EXPECT_EQ(with_plain, 7u);
    EXPECT_EQ(deferrable.woke_at, 5u);
    EXPECT_EQ(plain.woke_at, 7u);
}

TEST(ZvrtThread, SleepOutsideAThreadIsACallerError) {
    uint32_t in_irq = 0;
    // The interrupt handler is a lambda without captures, so it reaches in_irq through a static
    // pointer.
    static uint32_t *result;
    result = &in_irq;
    in_kernel([] {
        sim_cpu_set_irq_entry([] {
            *result = zvrt_thread_sleep_ticks(1);
            sim_cpu_set_irq_line(0);
        });
        sim_cpu_set_irq_line(1);
        sim_kernel_preempt_point();
    });
    // 19 is the kernel's TX_CALLER_ERROR. As in_irq starts at 0, the check also fails if the
    // handler never ran.
    EXPECT_EQ(in_irq, 19u);
}

struct Worker {
    zvrt_signal *done;
};

void ten_ms_of_work(void *arg) {
    // 192,000 counts of the 19.2 MHz clock are 10 ms, one kernel tick.
    sim_clock_consume(192000);
    zvrt_signal_set(static_cast<zvrt_signal *>(arg), 1);
}

TEST(ZvrtThread, CpuTimeCountsOnlyTheThreadsOwnRuns) {
    int64_t cputime = -1;
    int64_t elapsed = -1;
    int64_t null_thread = 0;
    in_kernel([&] {
        zvrt_signal done;
        zvrt_signal_init_default(&done);
        sim_clock_consume(5000);   // the body's own work is not the worker's
        // Behind the body in priority, so the worker has not run yet when its times are reset.
        zvrt_thread w = spawn("worker", kBodyPriority + 1, ten_ms_of_work, &done);
        zvrt_thread_cputime_reset(w);
        // Passes while the worker is ready but not running: it adds to the elapsed time, 7,000 +
        // 192,000 = 199,000, and not to the CPU time.
        sim_clock_consume(7000);
        zvrt_signal_wait(&done, 1, 0);   // the worker runs now, between two switches
        cputime = zvrt_thread_cputime_get(w);
        elapsed = zvrt_thread_elapsed_get(w);
        null_thread = zvrt_thread_cputime_get(nullptr);
        zvrt_signal_destroy(&done);
    });
    EXPECT_EQ(cputime, 192000);
    EXPECT_EQ(elapsed, 7000 + 192000);
    EXPECT_EQ(null_thread, -4);
}

TEST(ZvrtThread, IdleTimeNeedsTheIdleThread) {
    int64_t before = 0;
    int64_t after = -1;
    in_kernel([&] {
        // No idle thread exists yet, hence the -4 expected below.
        before = zvrt_idle_time_get();
        zvrt_thread idle = spawn("Idle", 255, [](void *) {}, nullptr);
        ASSERT_NE(idle, nullptr);
        EXPECT_EQ(zvrt_idle_time_reset(), 0);
        // The idle thread is still waiting behind the body, so it has gathered no time since the
        // reset.
        after = zvrt_idle_time_get();
        zvrt_thread_sleep_ticks(1);   // lets "Idle" run to its end
    });
    EXPECT_EQ(before, -4);
    EXPECT_EQ(after, 0);
}

}  // namespace
