// The handshake's image side against the power processor's side in this
// process: the sleep set goes out only with the sync, and the exit returns
// with every message answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glink_test_chip.h"
#include "kvp.h"
#include "lpr_rpm_sync.h"
#include "npa_testing.h"
#include "rpm.h"
#include "rpm_testing.h"
#include "sleep_log.h"
#include "ulog_text.h"

namespace {

using namespace sleep_fw;

// Drives the handshake around a sleep cycle: a request posted to the sleep set stays on this side
// until rpm_sync_enter sends it, and rpm_sync_exit returns with nothing in flight. The first two
// tests run inside rpm_test::run and reset the client, the logs and the handshake first, because
// that state outlives a test. The last one needs no such setup and checks that a recorded wakeup
// time can be taken once.
constexpr uint32_t kClk0 = RPM_RESOURCE_TYPE('c', 'l', 'k', '0');
constexpr uint32_t kEnable = RPM_RESOURCE_TYPE('E', 'n', 'a', 'b');

bool sleep_set_holds_clk0(rpm_test::Env &env) {
    for (const auto &[at, keys] : env.far.sets()) {
        const auto &[set, type, id] = at;
        if (set == RPM_SLEEP_SET && type == kClk0 && id == 0 && keys.count(kEnable) != 0) return true;
    }
    return false;
}

TEST(SleepRpmSync, TheSleepSetGoesOutWithTheSyncAndTheExitFindsItAnswered) {
    rpm_test::run([](rpm_test::Env &env) {
        rpm_testing_reset();
        npa_testing_forget_all();
        ulog_text::forget_all();
        log_init(4);
        rpm_sync_reset();
        rpm_init();
        ASSERT_EQ(rpm_is_up(), 1);
        rpm_sync_init();
        // A sleep-set vote: the crystal oscillator off while the CPU sleeps.
        kvp_t *k = kvp_create(12);
        const uint32_t off = 0;
        kvp_put(k, kEnable, sizeof off, &off);
        EXPECT_EQ(rpm_post_request(RPM_SLEEP_SET, kClk0, 0, k), 0u);
        // Posting leaves k with the caller, so it is destroyed here, before the sync sends the
        // vote.
        kvp_destroy(k);
        EXPECT_FALSE(sleep_set_holds_clk0(env));
        // The lambdas below capture nothing, so the list they append to has to be static; clearing
        // it keeps a repeated run from seeing old calls.
        static std::vector<std::string> host_calls;
        host_calls.clear();
        rpm_sync_host_interrupt(
            [](uint32_t host) {
                host_calls.push_back("enable " + std::to_string(host));
                return int32_t(0);
            },
            [](uint32_t host) {
                host_calls.push_back("disable " + std::to_string(host));
                return int32_t(0);
            });
        rpm_sync_enter(0x123456);
        EXPECT_EQ(host_calls, std::vector<std::string>{"enable 6"});
        EXPECT_TRUE(rpm_sync_in_progress());
        EXPECT_TRUE(rpm_sleep_set_sent());
        EXPECT_TRUE(ulog_text::has("Sleep Info", "Sleep set sent (wakeup time requested: 0x123456)"));
        rpm_sync_exit();
        EXPECT_EQ(host_calls, (std::vector<std::string>{"enable 6", "disable 6"}));
        rpm_sync_host_interrupt(nullptr, nullptr);
        EXPECT_FALSE(rpm_sync_in_progress());
        EXPECT_FALSE(rpm_sleep_set_sent());
        // Starting from 1 means a zero below can only have been written by rpm_testing_queues.
        uint32_t in_flight = 1, held = 1, out_of_order = 1;
        rpm_testing_queues(&in_flight, &held, &out_of_order);
        EXPECT_EQ(in_flight, 0u);
        EXPECT_TRUE(sleep_set_holds_clk0(env));
        rpm_testing_reset();
    });
}

TEST(SleepRpmSync, WithoutThePowerProcessorClientNothingIsSent) {
    rpm_test::run([](rpm_test::Env &) {
        rpm_testing_reset();
        ulog_text::forget_all();
        log_init(4);
        rpm_sync_reset();
        rpm_sync_init();   // the client never started
        rpm_sync_enter(1);
        EXPECT_FALSE(rpm_sync_in_progress());
        rpm_sync_exit();
        // The logs were emptied above, so no lines here means neither enter nor exit reported a
        // sleep set.
        EXPECT_TRUE(ulog_text::lines("Sleep Info").empty());
    });
}

TEST(SleepWakeup, TheRecordedTimeIsClearedWhenRead) {
    wakeup_record(3, 0x1234);
    Wakeup w = wakeup_take();
    EXPECT_EQ(w.reason, 3u);
    EXPECT_EQ(w.time, 0x1234u);
    // The second take must not hand out 0x1234 again; only the time is checked, not the reason.
    w = wakeup_take();
    EXPECT_EQ(w.time, 0u);
}

}  // namespace
