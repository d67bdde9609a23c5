// CPU frequency scaling on a chip with the timer services in virtual time:
// the algorithm chosen from the item files, the votes' aggregation into
// "/core/cpu", the level that follows, and "Classic" lowering and keeping
// the level from the measured load.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "dcvs.h"
#include "dcvs_testing.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "icbarb_testing.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "timer_test_util.h"
#include "ulog_text.h"

namespace {

// The same rates as the driver's built-in table, so the plan gives these levels 403, 499 and 806
// MIPS and the table's bus rates.
constexpr uint32_t kLevelsKhz[] = {403200, 499200, 806400};
constexpr char kDir[] = "/nv/item_files/apps_dcvs/CoreCpu/";

// "/clk/cpu" as the clock driver answers it: the first level at or above a
// request, its level count and levels as queries 4128 and 4096 + n.
npa_resource_state clock_driver(npa_resource *, npa_client *, npa_resource_state khz) {
    for (uint32_t k : kLevelsKhz)
        if (k >= khz) return k;
    return kLevelsKhz[2];
}
// Any other id is refused as unsupported, which lets build_plan see a clean end of the levels at
// 4099.
npa_query_status clock_query(npa_resource *, unsigned int id, npa_query_type *out) {
    out->type = NPA_QUERY_TYPE_VALUE;
    if (id == 4128) out->data.value = 3;
    else if (id >= 4096 && id < 4099) out->data.value = kLevelsKhz[id - 4096];
    else return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    return NPA_QUERY_SUCCESS;
}
// The max plugin makes the largest vote win before clock_driver rounds it up to a level.
npa_resource_definition g_clock_res[] = {
    {"/clk/cpu", "KHz", 806400, &npa_max_plugin, 0, nullptr, clock_query, nullptr, nullptr}};
npa_node_definition g_clock_node = {"/node/clk/cpu", clock_driver, 0, nullptr, 0, nullptr, 1, g_clock_res};

// Exactly six bytes are written, so text must have at least six characters; a shorter name needs
// padding, as in "fixed\n".
void put_text(const std::string &path, const char *text) {
    ASSERT_EQ(efs_put((kDir + path).c_str(), text, 6, EFS_O_CREAT | EFS_O_AUTODIR, 0777), 0) << path;
}

uint32_t clock_khz() {
    npa_query_type q{};
    EXPECT_EQ(npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS);
    return q.data.state;
}

// Ticks of 10 ms, so 1100 ms is 110 ticks; a remainder below 10 ms is dropped.
void sleep_ms(uint32_t ms) { zvrt_thread_sleep_ticks(ms / 10); }

// The body runs once "/core/cpu" exists; `before_start` may write item
// files first. With `start` the marker is defined and the start-up vote's
// second has passed.
void with_dcvs(const std::function<void()> &body, const std::function<void()> &before_start = nullptr,
               bool start = true) {
    timer_test::with_timers([&] {
        dsr_init();
        efs_pending_reset();
        ulog_text::forget_all();
        npa_testing_forget_all();
        npa_init();
        // Clears what an earlier test left in the driver, before the new graph's nodes are
        // defined.
        dcvs_testing::reset();
        dcvs_testing::set_idle_percent(0);
        g_clock_res[0].handle = nullptr;
        const npa_resource_state top = kLevelsKhz[2];
        // The clock starts at the top level, and its node must exist for core_cpu() to get as far
        // as defining "/core/cpu".
        npa_define_node(&g_clock_node, &top, nullptr, nullptr);
        icbarb_testing_start();
        core_cpu();
        ASSERT_EQ(npa_resource_exists("/core/cpu"), 0);
        // Has to come before dcvs(), because the start reads the algorithm's name from the item
        // files.
        if (before_start) before_start();
        if (start) {
            dcvs();
            // 100 ms more than the start-up delay of 1000 ms, so the body finds the start-up vote
            // gone and the algorithm enabled.
            sleep_ms(1100);
        }
        body();
        dcvs_testing::reset();
    }, dsr_test::add_records);
}

// An idle CPU under Classic: ten samples bring it to the lowest level.
void settle_idle() {
    // 500 ms at the default sample period of 50 ms makes the ten samples.
    dcvs_testing::set_idle_percent(100);
    sleep_ms(500);
    ASSERT_EQ(clock_khz(), 403200u);
}

struct NameCase {
    const char *text;
    const char *algorithm;
};

// The sixth character does not matter ("cLASSx", "fixed\n"), and a name that matches nothing gives
// "Disabled" instead of failing.
TEST(Dcvs, TheAlgorithmIsMatchedOnItsFirstFiveLettersInAnyCase) {
    for (const NameCase &c : {NameCase{"classi", "Classic"}, NameCase{"Classi", "Classic"},
                              NameCase{"cLASSx", "Classic"}, NameCase{"fixed\n", "Fixed"},
                              NameCase{"REQUES", "Requests"}, NameCase{"turbo!", "Disabled"}}) {
        // Each name gets a whole new start, since the algorithm is chosen only while starting.
        with_dcvs([&] { EXPECT_STREQ(dcvs_testing::state().algorithm, c.algorithm) << c.text; },
                  [&] { put_text("Core0/Startup/Algorithm.txt", c.text); });
    }
}

// No item file is written beforehand, so both the files and the choice of "Classic" come from the
// start itself.
TEST(Dcvs, TheFirstStartWritesTheDefaultFilesAndClassicIsWhatTheyChoose) {
    with_dcvs([] {
        EXPECT_STREQ(dcvs_testing::state().algorithm, "Classic");
        char text[6];
        ASSERT_EQ(efs_get((std::string(kDir) + "CoreAll/Startup/Algorithm.txt").c_str(), text, 6), 6);
        EXPECT_EQ(std::string(text, 6), "classi");
        uint8_t b[4];
        for (const char *file : {"CoreAll/Classic/SamplePeriod.uint", "Default/Classic/SamplePeriod.uint",
                                 "Default/Monitor/SamplePeriod.uint"}) {
            ASSERT_EQ(efs_get((std::string(kDir) + file).c_str(), b, 4), 4) << file;
            // The item is four bytes, lowest first: a period of 50 is stored as 50, 0, 0, 0.
            EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24, 50) << file;
        }
        ASSERT_EQ(efs_get((std::string(kDir) + "Default/Fixed/MIPS.uint").c_str(), b, 4), 4);
        EXPECT_EQ(b[0], 128);
    });
}

TEST(Dcvs, UntilStartedAndForTheStartUpSecondTheCpuStaysAtTheTop) {
    with_dcvs(
        [] {
            dcvs_testing::set_idle_percent(100);
            // Idle at 100 % changes nothing yet: without the marker the state is the top whatever
            // the load.
            EXPECT_EQ(dcvs_testing::state().mips, 806u);
            dcvs();
            // 900 ms is short of the 1000 ms delay, and the further 400 ms end about 300 ms after
            // it, time for some six samples.
            sleep_ms(900);   // the start-up vote still holds
            EXPECT_EQ(clock_khz(), 806400u);
            sleep_ms(400);   // then the idle load lowers the level
            EXPECT_EQ(clock_khz(), 403200u);
        },
        nullptr, false);
}

// Runs under "Requests" so that the votes alone move the level and the measured load plays no
// part.
TEST(Dcvs, RequiredVotesAreClippedIntoTheActiveFloorAndPickTheFirstLevelAtOrAboveThem) {
    with_dcvs(
        [] {
            npa_client_handle a = npa_create_sync_client("/core/cpu", "a", NPA_CLIENT_REQUIRED);
            npa_client_handle b = npa_create_sync_client("/core/cpu", "b", NPA_CLIENT_REQUIRED);
            // Above the top of 806, so it counts as 806 only; lowering it to 400 then has to take
            // off 806, not 2000.
            npa_issue_scalar_request(a, 2000);
            EXPECT_EQ(dcvs_testing::state().active_floor, 806u);
            npa_issue_scalar_request(a, 400);
            EXPECT_EQ(dcvs_testing::state().active_floor, 400u);
            EXPECT_EQ(clock_khz(), 403200u);
            npa_issue_scalar_request(b, 100);   // 500 in all: above level 1's 499
            EXPECT_EQ(dcvs_testing::state().active_floor, 500u);
            EXPECT_EQ(dcvs_testing::state().level, 2u);
            EXPECT_EQ(clock_khz(), 806400u);
            // Destroying a client withdraws its vote: 500 - 100 leaves 400, and after the second
            // client 0.
            npa_destroy_client(b);
            EXPECT_EQ(dcvs_testing::state().active_floor, 400u);
            npa_destroy_client(a);
            EXPECT_EQ(dcvs_testing::state().active_floor, 0u);
        },
        [] { put_text("Core0/Startup/Algorithm.txt", "Reques"); });
}

TEST(Dcvs, ClassicKeepsTheTopWhileBusyAndLowersToTheBottomWhenIdle) {
    with_dcvs([] {
        // The share is changed while the system runs, and the level must stay at the top through
        // every sample of the second.
        dcvs_testing::set_idle_percent(5);   // a thread busy 95 % of the time
        sleep_ms(1000);                      // twenty samples
        EXPECT_EQ(dcvs_testing::state().level, 2u);
        EXPECT_EQ(clock_khz(), 806400u);
        dcvs_testing::set_idle_percent(100);
        sleep_ms(500);                       // ten idle samples
        EXPECT_EQ(dcvs_testing::state().level, 0u);
        EXPECT_EQ(clock_khz(), 403200u);
        // Busy again: back up a level a sample.
        dcvs_testing::set_idle_percent(0);
        // About four samples, enough for the two steps from level 0 to level 2.
        sleep_ms(200);
        EXPECT_EQ(dcvs_testing::state().level, 2u);
        char report[512];
        const uint32_t n = dcvs_report(report, sizeof report);
        // Built from the returned length, so the test also relies on dcvs_report counting its own
        // output correctly.
        const std::string text(report, n);
        EXPECT_NE(text.find("algorithm Classic enabled 1 started 1\n"), std::string::npos) << text;
        EXPECT_NE(text.find("level 2 mips 806 khz 806400"), std::string::npos) << text;
        EXPECT_NE(text.find("active floor 0"), std::string::npos) << text;
    });
}

// Starts from the lowest level so that a rise can only come from the client.
TEST(Dcvs, AnIsochronousClientHoldsTheTopLevelUnderClassic) {
    with_dcvs([] {
        settle_idle();
        npa_client_handle iso = npa_create_sync_client("/core/cpu", "iso", NPA_CLIENT_ISOCHRONOUS);
        // 100 MIPS would fit the lowest level; it is the client's type and not its value that asks
        // for the top. Going from 100 to 200 leaves the count alone, and only 0 takes it back.
        npa_issue_scalar_request(iso, 100);
        EXPECT_EQ(dcvs_testing::state().isochronous_count, 1u);
        EXPECT_EQ(clock_khz(), 806400u);
        npa_issue_scalar_request(iso, 200);   // still one client
        EXPECT_EQ(dcvs_testing::state().isochronous_count, 1u);
        npa_issue_scalar_request(iso, 0);
        EXPECT_EQ(dcvs_testing::state().isochronous_count, 0u);
        npa_destroy_client(iso);
    });
}

TEST(Dcvs, AnImpulseRaisesClassicToTheTopOnceAndTheLoadLowersItAgain) {
    with_dcvs([] {
        settle_idle();
        npa_client_handle impulse = npa_create_sync_client("/core/cpu", "impulse", NPA_CLIENT_IMPULSE);
        npa_issue_impulse_request(impulse);
        EXPECT_EQ(clock_khz(), 806400u);
        // The flag is already cleared when the request returns, because cpu_update drops it after
        // the one evaluation it caused.
        EXPECT_FALSE(dcvs_testing::state().impulse);
        sleep_ms(500);   // idle samples bring it down again
        EXPECT_EQ(clock_khz(), 403200u);
        npa_destroy_client(impulse);
    });
}

// Slot numbers start at 1, since 0 reports that none is free. Released slot 2 is handed out again
// because the search takes the lowest free one.
TEST(Dcvs, TimerSlotsAreFourAndComeBackWhenReleased) {
    with_dcvs(
        [] {
            uint32_t slots[4];
            for (uint32_t &s : slots) s = dcvs_timer_register([](void *) {}, nullptr);
            // The classic algorithm and the monitor are not started: all four free.
            EXPECT_EQ(slots[0], 1u);
            EXPECT_EQ(slots[3], 4u);
            EXPECT_EQ(dcvs_timer_register([](void *) {}, nullptr), 0u);
            dcvs_timer_release(2);
            EXPECT_EQ(dcvs_timer_register([](void *) {}, nullptr), 2u);
            dcvs_timer_start(3, 100);
            // Stopping returns the milliseconds that were left; a second stop finds the timer no
            // longer running and gives 0.
            const uint32_t left = dcvs_timer_stop(3);
            EXPECT_GT(left, 0u);
            EXPECT_LE(left, 100u);
            EXPECT_EQ(dcvs_timer_stop(3), 0u);
        },
        nullptr, false);
}

}  // namespace
