// OS timers on the kernel stand-in, in virtual time, with real deferred
// service routine workers.
#include "zvrt_timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsr.h"
#include "dsr_testing.h"
#include "sim_kernel.h"
#include "zv_kernel_test.h"

namespace {

// The deferred-service workers' start-up records, for every test of this
// program.
const dsr_test::Records g_dsr_records;


// Timer attributes take times in counter counts, while the kernel works in whole ticks. The tests
// state times as multiples of this, so nothing is lost to rounding unless a test wants it.
constexpr uint64_t kTick = ZVRT_XO_PER_TICK;  // 10 ms

template <typename F>
void run(F body) {
    // Timers, signals and workers need a running kernel, so the whole body executes on a thread
    // inside it.
    zv_test::run_in_kernel([&] {
        zvrt_thread_lists_init();  // forget the threads of an earlier test's kernel
        // Callback timers deliver through the deferred service, so it has to be up before the body
        // creates a timer.
        dsr_init();
        body();
    });
}

// Both times are given in counts and rounded to ticks by the setters. The setters' results are
// ignored, so a bad combination shows up only when a timer is created from the record. The record
// keeps the address of the signal, which must therefore outlive the timer.
zvrt_timer_attr signal_attr(zvrt_signal *sig, uint32_t mask, xo_ticks first, xo_ticks reload,
                            uint32_t type = 0) {
    zvrt_timer_attr a;
    zvrt_timer_attr_init(&a);
    zvrt_timer_attr_set_duration(&a, first);
    zvrt_timer_attr_set_expiry(&a, reload);
    zvrt_timer_attr_set_type(&a, type);
    zvrt_timer_attr_set_signal(&a, sig, mask);
    return a;
}

// Waits for the bits and returns the counter value when they arrived.
uint64_t wait_bits(zvrt_signal *sig, uint32_t mask) {
    // Clearing the bits on wake-up makes the next call wait for the next expiry instead of seeing
    // this one again. EXPECT is used because ASSERT cannot return from a function that has a
    // value.
    EXPECT_NE(zvrt_signal_wait(sig, mask, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK),
              0u);
    return sim_clock_now();
}

// True when the bits do not arrive within the time.
bool quiet_for(zvrt_signal *sig, uint32_t mask, xo_ticks counts) {
    // The bits are not cleared here, so a late arrival stays set in the signal. Any result other
    // than a timeout, including another error, counts as not quiet.
    uint32_t bits = 0;
    return zvrt_signal_wait_timed(sig, mask, ZVRT_SIGNAL_ATTR_WAIT_ANY, &bits, counts) ==
           ZVRT_ETIMEDOUT;
}

// A tick is 192000 counts, so half a tick (96000) is the first value that rounds up: 95999 gives 0
// and 96000 gives 1. In the same way 480000 counts are 2.5 ticks and become 3. With its high word
// kept, the last row would give 22371 ticks instead of 1.
TEST(ZvrtTimerAttr, CountsRoundToTheNearestTickAndComeBackAsCounts) {
    const struct {
        xo_ticks in;
        uint64_t ticks;
    } rows[] = {
        {0, 0},
        {95999, 0},
        {96000, 1},
        {192000 + 95999, 1},
        {2 * 192000 + 96000, 3},
        {(1ull << 32) + 192000, 1},  // only the low word counts
    };
    for (const auto &r : rows) {
        // The rows share the same check lines, so the input value is added to a failure message to
        // tell them apart.
        SCOPED_TRACE(r.in);
        zvrt_timer_attr a;
        ASSERT_EQ(zvrt_timer_attr_init(&a), 0);
        ASSERT_EQ(zvrt_timer_attr_set_duration(&a, r.in), 0);
        ASSERT_EQ(zvrt_timer_attr_set_expiry(&a, r.in), 0);
        // The fields are read directly because they hold ticks. This checks the rounding of the
        // setters apart from the multiplication done by the getters.
        EXPECT_EQ(a.duration, r.ticks);
        EXPECT_EQ(a.reload, r.ticks);
        // Starting from 1 makes the rows that expect 0 fail if a getter returns success without
        // writing its output.
        xo_ticks d = 1, e = 1;
        ASSERT_EQ(zvrt_timer_attr_get_duration(&a, &d), 0);
        ASSERT_EQ(zvrt_timer_attr_get_expiry(&a, &e), 0);
        // The remainder is gone after the round trip: 96000 counts come back as 192000, and 95999
        // come back as 0.
        EXPECT_EQ(d, r.ticks * kTick);
        EXPECT_EQ(e, r.ticks * kTick);
    }
}

TEST(ZvrtTimerAttr, InitZeroesTheRecordAndNullArgumentsAreRefused) {
    zvrt_timer_attr a;
    // A non-zero fill first, so that any byte the initialiser leaves alone shows up in the
    // comparison.
    std::memset(&a, 0xA5, sizeof a);
    ASSERT_EQ(zvrt_timer_attr_init(&a), 0);
    const zvrt_timer_attr zero = {};
    EXPECT_EQ(std::memcmp(&a, &zero, sizeof a), 0);

    xo_ticks c = 0;
    uint32_t t = 0;
    // Either pointer being null is enough for a refusal: the record in the setters, the record or
    // the output in the getters.
    EXPECT_EQ(zvrt_timer_attr_init(nullptr), ZVRT_EINVALID);
    EXPECT_EQ(zvrt_timer_attr_set_duration(nullptr, 1), ZVRT_EINVALID);
    EXPECT_EQ(zvrt_timer_attr_set_signal(nullptr, nullptr, 1), ZVRT_EINVALID);
    EXPECT_EQ(zvrt_timer_attr_get_duration(nullptr, &c), ZVRT_EINVALID);
    EXPECT_EQ(zvrt_timer_attr_get_expiry(&a, nullptr), ZVRT_EINVALID);
    EXPECT_EQ(zvrt_timer_attr_get_remaining(nullptr, &c), ZVRT_EINVALID);
    EXPECT_EQ(zvrt_timer_attr_get_type(&a, nullptr), ZVRT_EINVALID);
    // The type is a set of flags, so two of them are combined and must come back unchanged.
    ASSERT_EQ(zvrt_timer_attr_set_type(&a, ZVRT_TIMER_ONESHOT | ZVRT_TIMER_NO_AUTO_START), 0);
    ASSERT_EQ(zvrt_timer_attr_get_type(&a, &t), 0);
    EXPECT_EQ(t, ZVRT_TIMER_ONESHOT | ZVRT_TIMER_NO_AUTO_START);
}

TEST(ZvrtTimer, CreateRefusesBadRequests) {
    run([] {
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        zvrt_timer t = nullptr;
        // A one-shot has no second expiry, so a non-zero reload contradicts the type and is
        // refused.
        zvrt_timer_attr oneshot_with_reload =
            signal_attr(&sig, 1, 10 * kTick, 10 * kTick, ZVRT_TIMER_ONESHOT);
        zvrt_timer_attr no_notification = signal_attr(&sig, 1, kTick, 0);
        // The helper always selects a signal, so the notification kind is cleared by hand.
        no_notification.notify_kind = 0;
        zvrt_timer_attr no_target = signal_attr(nullptr, 1, kTick, 0);
        zvrt_timer_attr null_function = signal_attr(&sig, 1, kTick, 0);
        zvrt_timer_attr_set_callback(&null_function, nullptr, nullptr);
        // 95999 counts round down to 0 ticks. The request passes the argument checks and fails
        // only in the kernel, hence the different error code below.
        zvrt_timer_attr zero_ticks = signal_attr(&sig, 1, 95999, 0);
        const zvrt_timer_attr good = signal_attr(&sig, 1, kTick, 0);

        EXPECT_EQ(zvrt_timer_create(nullptr, &good), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_create(&t, nullptr), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_create(&t, &oneshot_with_reload), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_create(&t, &no_notification), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_create(&t, &no_target), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_create(&t, &null_function), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_create(&t, &zero_ticks), ZVRT_EKERNEL);  // the kernel's refusal
        // None of the refused requests may leave a handle behind.
        EXPECT_EQ(t, nullptr);
        // A one-shot with its reload left at 0 is fine.
        zvrt_timer_attr oneshot = signal_attr(&sig, 1, kTick, 0, ZVRT_TIMER_ONESHOT);
        ASSERT_EQ(zvrt_timer_create(&t, &oneshot), 0);
        EXPECT_EQ(zvrt_timer_delete(t), 0);
        zvrt_signal_destroy(&sig);
    });
}

// The first expiry uses the duration and the later ones the reload, so this timer fires 3, 4 and 5
// ticks after its base.
TEST(ZvrtTimer, PeriodicSignalTimerFiresAtItsTicks) {
    run([] {
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        // Taken before the create call, so that it falls in the tick in which the timer is armed.
        const uint64_t t0 = sim_clock_now();
        zvrt_timer_attr a = signal_attr(&sig, 0x10, 3 * kTick, kTick);
        zvrt_timer t = nullptr;
        ASSERT_EQ(zvrt_timer_create(&t, &a), 0);
        // The kernel counts whole ticks from the tick the timer was armed in.
        const uint64_t base = t0 - t0 % kTick;
        // If t0 lay 2.5 ticks into the count, base would be tick 2 and the expiries ticks 5, 6 and
        // 7. The first wait can thus be shorter than three full ticks.
        EXPECT_EQ(wait_bits(&sig, 0x10), base + 3 * kTick);
        EXPECT_EQ(wait_bits(&sig, 0x10), base + 4 * kTick);
        EXPECT_EQ(wait_bits(&sig, 0x10), base + 5 * kTick);
        ASSERT_EQ(zvrt_timer_stop(t), 0);
        // The last wait cleared the bit, so a firing after the stop would be noticed here.
        EXPECT_TRUE(quiet_for(&sig, 0x10, 10 * kTick));
        ASSERT_EQ(zvrt_timer_delete(t), 0);
        zvrt_signal_destroy(&sig);
    });
}

// Shared by the worker that runs the callback and the test thread that waits for it.
struct call_log {
    std::vector<std::string> threads;
    zvrt_signal done;
};

// Runs in the context that delivers the callback, so the name it stores tells which thread that
// was.
void record_call(void *arg) {
    auto *log = static_cast<call_log *>(arg);
    char name[ZVRT_THREAD_NAME_LEN] = {};
    zvrt_thread_get_name(name, sizeof name);
    log->threads.emplace_back(name);
    // Set last: once the waiting thread wakes, the name is already in the list.
    zvrt_signal_set(&log->done, 1);
}

TEST(ZvrtTimer, CallbackRunsOnADeferredWorkerNotOnTheTimerThread) {
    run([] {
        call_log log;
        zvrt_signal_init_default(&log.done);
        zvrt_timer_attr a;
        zvrt_timer_attr_init(&a);
        zvrt_timer_attr_set_duration(&a, 2 * kTick);
        zvrt_timer_attr_set_type(&a, ZVRT_TIMER_ONESHOT);
        // The log is a local variable, so the timer is deleted before the body ends.
        zvrt_timer_attr_set_callback(&a, record_call, &log);
        zvrt_timer t = nullptr;
        ASSERT_EQ(zvrt_timer_create(&t, &a), 0);
        wait_bits(&log.done, 1);
        ASSERT_EQ(log.threads.size(), 1u);
        // A search limited to position 0 is a prefix test, so the name may go on after the common
        // part.
        EXPECT_EQ(log.threads[0].rfind("DSR_ISR", 0), 0u) << log.threads[0];
        // One-shot: nothing more.
        EXPECT_TRUE(quiet_for(&log.done, 1, 10 * kTick));
        EXPECT_EQ(zvrt_timer_delete(t), 0);
        zvrt_signal_destroy(&log.done);
    });
}

TEST(ZvrtTimer, TimerCreatedStoppedRunsOnlyOnceStarted) {
    run([] {
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        zvrt_timer_attr a = signal_attr(&sig, 2, 5 * kTick, 0, ZVRT_TIMER_NO_AUTO_START);
        zvrt_timer t = nullptr;
        ASSERT_EQ(zvrt_timer_create(&t, &a), 0);
        // Four times the duration passes without a signal, so the create call did not arm the
        // timer.
        EXPECT_TRUE(quiet_for(&sig, 2, 20 * kTick));
        zvrt_timer_attr got;
        ASSERT_EQ(zvrt_timer_get_attr(t, &got), 0);
        xo_ticks rem = 0, dur = 0;
        zvrt_timer_attr_get_remaining(&got, &rem);
        zvrt_timer_attr_get_duration(&got, &dur);
        EXPECT_EQ(dur, 5 * kTick);
        // The timer has not run yet, so its full duration remains. The getters turn the stored 5
        // ticks back into counts.
        EXPECT_EQ(rem, 5 * kTick);
        EXPECT_EQ(got.type, ZVRT_TIMER_NO_AUTO_START);
        EXPECT_EQ(got.notify_kind, ZVRT_TIMER_NOTIFY_SIGNAL);
        EXPECT_EQ(got.notify_target, &sig);
        EXPECT_EQ(got.notify_value, 2u);

        // The five ticks are counted from the start call, not from the much earlier creation.
        const uint64_t started = sim_clock_now();
        ASSERT_EQ(zvrt_timer_start(t), 0);
        // The refused second start must not move the expiry either, which the next check shows.
        EXPECT_EQ(zvrt_timer_start(t), ZVRT_EKERNEL);  // already running
        EXPECT_EQ(wait_bits(&sig, 2), started - started % kTick + 5 * kTick);
        ASSERT_EQ(zvrt_timer_delete(t), 0);
        zvrt_signal_destroy(&sig);
    });
}

TEST(ZvrtTimer, RestartLeavesAPeriodicTimerFiringOnce) {
    run([] {
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        zvrt_timer_attr a = signal_attr(&sig, 4, kTick, kTick);
        zvrt_timer t = nullptr;
        ASSERT_EQ(zvrt_timer_create(&t, &a), 0);
        wait_bits(&sig, 4);
        // The periodic timer is still active here. The restart replaces its 1-tick duration with 3
        // ticks and drops its reload.
        ASSERT_EQ(zvrt_timer_restart(t, 3 * kTick), 0);
        const uint64_t restarted = sim_clock_now();
        EXPECT_EQ(wait_bits(&sig, 4), restarted - restarted % kTick + 3 * kTick);
        EXPECT_TRUE(quiet_for(&sig, 4, 20 * kTick));
        zvrt_timer_attr got;
        ASSERT_EQ(zvrt_timer_get_attr(t, &got), 0);
        EXPECT_EQ(got.reload, 0u);
        // The record is read directly and holds ticks, so the value is 3 and not 576000 counts.
        EXPECT_EQ(got.duration, 3u);
        ASSERT_EQ(zvrt_timer_delete(t), 0);
        EXPECT_EQ(zvrt_timer_restart(nullptr, kTick), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_start(nullptr), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_stop(nullptr), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_get_attr(nullptr, &got), ZVRT_EINVALID);
        zvrt_signal_destroy(&sig);
    });
}

// Has the form of a kernel expiry function and fails the test if it is ever entered.
void never_called(uint32_t) { ADD_FAILURE() << "foreign kernel timer fired"; }

TEST(ZvrtTimer, DeleteRefusesWhatIsNotALiveTimerAndFreesNothing) {
    run([] {
        // A kernel timer that is not ours, a zeroed block and null.
        static TX_TIMER foreign;
        // Created inactive, so it is a valid kernel timer that does not expire during the test.
        ASSERT_EQ(tx_timer_create(&foreign, "foreign", never_called, 0, 1000, 0, TX_NO_ACTIVATE),
                  0u);
        alignas(16) static uint8_t block[256] = {};
        // This block carries a valid kernel timer id, so the id alone must not be enough for the
        // delete to accept it.
        EXPECT_EQ(zvrt_timer_delete(reinterpret_cast<zvrt_timer>(&foreign)), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_delete(reinterpret_cast<zvrt_timer>(block)), ZVRT_EINVALID);
        EXPECT_EQ(zvrt_timer_delete(nullptr), ZVRT_EINVALID);
        EXPECT_EQ(foreign.id, TX_TIMER_ID);  // untouched
        EXPECT_EQ(tx_timer_delete(&foreign), 0u);

        // A deleted timer is gone: a second delete is refused.
        zvrt_signal sig;
        zvrt_signal_init_default(&sig);
        zvrt_timer_attr a = signal_attr(&sig, 1, kTick, 0);
        zvrt_timer t = nullptr;
        ASSERT_EQ(zvrt_timer_create(&t, &a), 0);
        EXPECT_EQ(zvrt_timer_delete(t), 0);
        EXPECT_EQ(zvrt_timer_delete(t), ZVRT_EINVALID);
        // The timer was deleted before its first tick was due, so its signal must stay silent.
        EXPECT_TRUE(quiet_for(&sig, 1, 5 * kTick));
        zvrt_signal_destroy(&sig);
    });
}

TEST(ZvrtTimer, DeleteAfterTheExpiryIsQueuedSkipsTheCallback) {
    run([] {
        call_log log;
        zvrt_signal_init_default(&log.done);
        zvrt_timer_attr a;
        zvrt_timer_attr_init(&a);
        zvrt_timer_attr_set_duration(&a, kTick);
        zvrt_timer_attr_set_callback(&a, record_call, &log);
        zvrt_timer t = nullptr;
        // Raised above the workers, this thread deletes the timer after the
        // expiry queued the deferred call but before a worker ran it.
        uint32_t old = 0;
        // In this kernel a lower number is more urgent, so priority 1 keeps the workers waiting
        // while this thread runs.
        ASSERT_EQ(tx_thread_priority_change(tx_thread_identify(), 1, &old), 0u);
        ASSERT_EQ(tx_thread_preemption_change(tx_thread_identify(), 1, &old), 0u);
        ASSERT_EQ(zvrt_timer_create(&t, &a), 0);
        // Uses up virtual time without blocking: the 1-tick timer expires, but the workers do not
        // get the processor.
        sim_clock_consume(2 * kTick);
        // Proves that the call really is queued. Without this check the test could pass because
        // nothing had expired.
        ASSERT_EQ(dsr_is_pending(DSR_KIND_ISR), 1);
        EXPECT_EQ(zvrt_timer_delete(t), 0);
        // Blocking here lets the workers run at last. The queued call is processed and must not
        // reach the callback of the deleted timer.
        EXPECT_TRUE(quiet_for(&log.done, 1, 5 * kTick));
        EXPECT_TRUE(log.threads.empty());
        zvrt_signal_destroy(&log.done);
    });
}

}  // namespace
