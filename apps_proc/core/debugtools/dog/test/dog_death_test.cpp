// The watchdog service when something is wrong: starved clients, a
// starved dog, a start-up that never ends, misuse, forced bites.
#include <cstdio>

#include "dog_test_util.h"
#include "err_reset.h"

using namespace dog_test;
using testing::ExitedWithCode;

namespace {

// The image's fatal path: its reset carries the failure's reason.
class DogDeathTest : public testing::Test {
protected:
    void SetUp() override { err_reset_install(); }
};

uint64_t g_mark;

// Crash callbacks run once on the fatal path, before the reset.
void print_ms_since_mark() {
    std::fprintf(stderr, "fatal %llu ms after the mark\n",
                 static_cast<unsigned long long>((sim_clock_now() - g_mark) / kMs));
}

void print_starvation_window() {
    const uint64_t d = sim_clock_now() - g_mark;
    std::fprintf(stderr, "starved %s 60 to 61 s after the last report\n",
                 d >= 60 * kSec && d <= 61 * kSec ? "within" : "outside");
}

TEST_F(DogDeathTest, ClientThatStopsReportingIsFatalSixtyToSixtyOneSecondsLater) {
    // Two phases relative to the dog's once-a-second countdown.
    for (uint32_t offset_ms : {0u, 990u}) {
        SCOPED_TRACE(offset_ms);
        EXPECT_EXIT(with_dog([offset_ms] {
                        err_init();
                        err_crash_cb_register(print_starvation_window);
                        dog_register_client(0x51, 100);  // slot 0, never starved
                        const dog_report_type h = dog_register_client(0x52, 60000);
                        for (int i = 0; i < 5; ++i) {
                            timer_sleep(5045, T_MSEC, 1);
                            dog_report(h);
                        }
                        if (offset_ms) timer_sleep(offset_ms, T_MSEC, 1);
                        dog_report(h);
                        g_mark = sim_clock_now();
                        timer_sleep(120, T_SEC, 1);
                    }),
                    ExitedWithCode(SIM_EXIT_RESET),
                    "starved within 60 to 61 s after the last report\n"
                    ".*chip reset: watchdog bite after fatal error: "
                    "dog:[0-9]+:Error Fatal, parameters: 1 60 0");
    }
}

TEST_F(DogDeathTest, StarvedDogTaskMakesTheWatchdogBark) {
    // "initgroups" comes 10 ms in and the dog kicks every 100 ms from then
    // on. A busy thread above the dog from 1,050 ms: the last kick was at
    // 1,010 ms and the bark comes 375 ms later.
    EXPECT_EXIT(with_dog([] {
                    err_init();
                    err_crash_cb_register(print_ms_since_mark);
                    g_mark = g_t0;
                    timer_sleep(g_t0 + 1050 * kMs - sim_clock_now(), T_TICK, 1);
                    zvrt_thread_set_priority(zvrt_thread_get_id(), 5);
                    // Busy in small steps, so that interrupts are taken.
                    for (int i = 0; i < 2000; ++i) sim_clock_consume(kMs);
                }),
                ExitedWithCode(SIM_EXIT_RESET),
                "fatal 1385 ms after the mark\n"
                ".*chip reset: watchdog bite after fatal error: dog:[0-9]+:");
}

TEST_F(DogDeathTest, CoreSpinningWithInterruptsMaskedIsBittenByTheWatchdog) {
    EXPECT_EXIT(with_dog([] {
                    zvrt_intlock_save();
                    sim_clock_consume(2 * kSec);
                    std::fprintf(stderr, "still running\n");
                }),
                ExitedWithCode(SIM_EXIT_RESET), "chip reset: watchdog bite\n");
}

TEST_F(DogDeathTest, StartUpThatNeverEndsIsFatalAfterFortySeconds) {
    EXPECT_EXIT(with_dog(
                    [] {
                        err_init();
                        err_crash_cb_register(print_ms_since_mark);
                        g_mark = g_t0;
                        timer_sleep(60, T_SEC, 1);
                    },
                    false),
                ExitedWithCode(SIM_EXIT_RESET),
                "fatal 40000 ms after the mark\n"
                ".*watchdog bite after fatal error: dog:[0-9]+:Error Fatal, parameters: 40000 0 0");
}

TEST_F(DogDeathTest, SixteenthClientIsFatal) {
    EXPECT_EXIT(with_dog([] {
                    for (uint32_t key = 1; key <= 15; ++key) dog_register_client(key, 1000);
                    std::fprintf(stderr, "fifteen registered\n");
                    dog_register_client(16, 1000);
                }),
                ExitedWithCode(SIM_EXIT_RESET),
                "fifteen registered\n.*dog:[0-9]+:Error Fatal, parameters: 16 15 0");
}

TEST_F(DogDeathTest, HandlesThatNameNoSlotAreFatalWhereTheyMustBeValid) {
    EXPECT_EXIT(with_dog([] { dog_get_report_period(DOG_HANDLE_XOR ^ 15u); }),
                ExitedWithCode(SIM_EXIT_RESET), "dog:[0-9]+:Error Fatal, parameters: ");
    EXPECT_EXIT(with_dog([] { dog_deregister_client(3); }), ExitedWithCode(SIM_EXIT_RESET),
                "dog:[0-9]+:Error Fatal, parameters: 3 0 0");
}

TEST_F(DogDeathTest, ForcedBitesResetTheChipAtOnce) {
    EXPECT_EXIT(with_dog([] { dog_force_bite(); }), ExitedWithCode(SIM_EXIT_RESET),
                "chip reset: watchdog bite\n");
    EXPECT_EXIT(with_dog([] { dog_force_bite_freeze(); }), ExitedWithCode(SIM_EXIT_RESET),
                "chip reset: watchdog bite\n");
}

}  // namespace
