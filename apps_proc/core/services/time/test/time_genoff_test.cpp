// Time bases over the uptime: reference chains, mirrors, caller-held bases,
// the time at a given counter value, and what a set hands to the hooks.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "sim_cpu.h"
#include "sim_kernel.h"
#include "time_genoff.h"
#include "time_bases_testing.h"
#include "time_of_day.h"
#include "zvrt_test_util.h"

namespace {

using namespace time_testing;

// Counts of the 19.2 MHz system counter in one millisecond.
constexpr uint64_t kMs = 19200;

struct Seen {
    std::vector<std::string> events;
};
// The hooks are plain functions without a context argument, so they find the running test's record
// through this pointer. It is valid only while with_bases runs its body.
Seen *g_seen;

void log_change(uint64_t old_ms, uint64_t new_ms, uint64_t change) {
    g_seen->events.push_back("log " + std::to_string(old_ms) + " " + std::to_string(new_ms) + " " +
                             std::to_string(change));
}
void persist(uint32_t base) { g_seen->events.push_back("persist " + std::to_string(base)); }
void report(uint32_t base, int64_t offset) {
    g_seen->events.push_back("report " + std::to_string(base) + " " + std::to_string(offset));
}

// The bases as the start-up leaves them: base 0 at rtc_ms (at uptime 0),
// bases 1 to 12 on it, 7 to 12 mirroring base 1.
template <typename F>
void with_bases(int64_t rtc_ms, F body) {
    // Base 0 is set up first because the other bases stand on it. The hooks go in last, so that
    // the record holds only what the body causes. The record lives on this stack, so the pointer
    // to it is dropped after the final reset, and a body must not keep a reference to it.
    zvrt_test::in_os_kernel(
        [&] {
            Seen seen;
            g_seen = &seen;
            time_genoff_reset();
            time_init();
            time_genoff_base_init(0, 0, 0, nullptr, 0, TIME_GENOFF_NO_MIRROR);
            time_genoff_offset_take(0, rtc_ms);
            for (uint32_t n = 1; n < TIME_GENOFF_BASE_COUNT; ++n) {
                const std::string name = "ats_" + std::to_string(n);
                time_genoff_base_init(n, 1, 0, name.c_str(), 10, n >= 7 ? 1 : TIME_GENOFF_NO_MIRROR);
            }
            const time_genoff_hooks hooks = {log_change, persist, report};
            time_genoff_hooks_set(&hooks);
            body(seen);
            time_genoff_reset();
            g_seen = nullptr;
        },
        10);
}

TEST(TimeBases, TimeOfDayFollowsBase2UntilBase1IsSet) {
    constexpr int64_t kRtc = 1451260800000;   // 2026-01-01 00:00:00
    with_bases(kRtc, [](Seen &seen) {
        // The spin makes the uptime 5 s, so the sums below would show an uptime left out or added
        // twice.
        sim_cpu_spin(5000 * kMs);   // virtual time stands still otherwise
        // Base 2 holds 1 h more than the clock, base 1 nothing.
        time_genoff_offset_take(2, 3600000);
        // While base 1 has offset 0, the time of day is taken from base 2. With 1 h of offset and
        // 5 s of uptime the calendar shows 01:00:05, hence hour 1 below.
        EXPECT_EQ(tod_ms(), get_ms(2));
        EXPECT_EQ(get_ms(2), uint64_t(kRtc) + 3600000 + uptime_ms());
        time_timestamp ts = 0;
        EXPECT_EQ(time_get(&ts), 0);
        EXPECT_EQ(time_ts_to_ms(ts), get_ms(2));
        time_julian j{};
        time_get_julian(&j);
        EXPECT_EQ(j.year, 2026);
        EXPECT_EQ(j.hour, 1);
        // Setting the time of day by calendar moves base 1, which the time
        // of day follows from then on.
        const time_julian set = {2030, 6, 1, 12, 0, 0, 5};
        time_set_julian(&set);
        EXPECT_NE(time_genoff_offset_get(1), 0);
        EXPECT_EQ(tod_ms(), get_ms(1));
        // Exact equality is possible because virtual time does not advance between the set and the
        // read.
        EXPECT_EQ(time_get_secs(), time_jul_to_secs(&set));
        time_get_julian(&j);
        EXPECT_EQ(j.year, 2030);
        EXPECT_EQ(j.month, 6);
        EXPECT_EQ(j.hour, 12);
        // Base 1 moved far: logged, queued for its file, told to the modem.
        ASSERT_EQ(seen.events.size(), 3u);
        // Only the prefix is compared, since the rest of the line holds absolute times.
        EXPECT_EQ(seen.events[0].rfind("log ", 0), 0u);
        EXPECT_EQ(seen.events[1], "persist 1");
        EXPECT_EQ(seen.events[2], "report 1 " + std::to_string(time_genoff_offset_get(1)));
        // Leap seconds count once the modem told them.
        EXPECT_EQ(time_get_secs_leap_adjusted(), time_get_secs());
        time_genoff_leap_seconds_set(18);
        EXPECT_EQ(time_get_secs_leap_adjusted(), time_get_secs() + 18);
    });
}

// A change of 5 ms moves the offset but reaches no hook; one of 2000 ms reaches all three. The
// size of the single change decides, not the sum of changes since the last report.
TEST(TimeBases, SmallChangesAreKeptButNeitherWrittenNorTold) {
    with_bases(1451260800000, [](Seen &seen) {
        const uint64_t now = get_ms(1);
        set_ms(1, now + 5);
        EXPECT_EQ(time_genoff_offset_get(1), 5);
        EXPECT_TRUE(seen.events.empty());
        set_ms(1, get_ms(1) + 2000);
        EXPECT_EQ(time_genoff_offset_get(1), 2005);
        ASSERT_EQ(seen.events.size(), 3u);
        EXPECT_EQ(seen.events[1], "persist 1");
        // The report carries the whole offset, 5 + 2000, and not just the latest change.
        EXPECT_EQ(seen.events[2], "report 1 2005");
        // Set back: the change's size counts.
        seen.events.clear();
        set_ms(1, get_ms(1) - 3000);
        // 2005 - 3000 = -995, so an offset may be negative: the base then runs behind the one it
        // stands on.
        EXPECT_EQ(time_genoff_offset_get(1), -995);
        EXPECT_EQ(seen.events.size(), 3u);
    });
}

// Setting a mirrored base goes through its own steps first and then hands its offset to base 1.
// The mirror works in that direction only.
TEST(TimeBases, SettingAMirroredBaseSetsBase1Too) {
    with_bases(1451260800000, [](Seen &seen) {
        set_ms(9, get_ms(9) + 7000);
        EXPECT_EQ(time_genoff_offset_get(9), 7000);
        EXPECT_EQ(time_genoff_offset_get(1), 7000);
        EXPECT_EQ(get_ms(1), get_ms(9));
        EXPECT_EQ(time_genoff_base_get(1)->updated, 1);
        // Base 9's own steps, then base 1's (logged as the time of day).
        EXPECT_EQ(seen.events, (std::vector<std::string>{"persist 9", "report 9 7000", seen.events[2], "persist 1",
                                                         "report 1 7000"}));
        EXPECT_EQ(seen.events[2].rfind("log ", 0), 0u);
        // A base without a mirror leaves base 1 alone.
        set_ms(3, get_ms(3) + 50000);
        EXPECT_EQ(time_genoff_offset_get(1), 7000);
        // Setting base 8 cuts base 12 loose from base 1.
        set_ms(8, get_ms(8) + 1000);
        EXPECT_EQ(time_genoff_base8_was_set(), 1);
        EXPECT_EQ(time_genoff_base_get(12)->mirror, TIME_GENOFF_NO_MIRROR);
        EXPECT_EQ(time_genoff_offset_get(1), 1000);
    });
}

TEST(TimeBases, ACallerHeldBaseGetsAndSetsLikeATableBase) {
    with_bases(1000000, [](Seen &seen) {
        sim_cpu_spin(1234 * kMs);
        time_genoff_base held;
        // Filled with junk so that the checks below pass only if the init operation writes the
        // fields itself.
        memset(&held, 0x5A, sizeof held);
        time_genoff_args a{};
        a.held_base = &held;
        a.operation = TIME_GENOFF_OP_INIT_HELD;
        time_genoff_operation(&a);
        EXPECT_EQ(held.base_id, TIME_GENOFF_HELD_BASE_ID);
        EXPECT_EQ(held.offset, 0);
        uint64_t v = 0;
        // The same argument record serves all the following calls, so each call changes only the
        // fields that differ; the value pointer stays on v for reads and sets alike.
        a.value = &v;
        a.unit = TIME_GENOFF_UNIT_MS;
        a.operation = TIME_GENOFF_OP_GET_HELD;
        time_genoff_operation(&a);
        EXPECT_EQ(v, get_ms(0));   // on base 0, like base 2
        EXPECT_EQ(v, 1000000 + uptime_ms());
        v += 60000;
        a.operation = TIME_GENOFF_OP_SET_HELD;
        time_genoff_operation(&a);
        EXPECT_EQ(held.offset, 60000);
        a.operation = TIME_GENOFF_OP_GET_HELD;
        a.unit = TIME_GENOFF_UNIT_SECS;
        time_genoff_operation(&a);
        // The offset persists in the held record: 1000000 + 60000 + 1234 ms is cut to 1061 s.
        EXPECT_EQ(v, (1060000 + uptime_ms()) / 1000);
        // The table's bases do not move and nothing is told.
        EXPECT_EQ(time_genoff_offset_get(1), 0);
        EXPECT_TRUE(seen.events.empty());
        // A held request without its base is refused.
        a.held_base = nullptr;
        // 77 is a marker: it survives only if the refused request writes nothing.
        v = 77;
        time_genoff_operation(&a);
        EXPECT_EQ(v, 77u);
    });
}

// With the key set, the time is computed for the counter value in the request instead of the
// current one. Here that is 5000 ms ahead: 2000000 + 100 + 5000 = 2005100 ms.
TEST(TimeBases, TheKeyGivesTheTimeAtTheGivenCounter) {
    with_bases(2000000, [](Seen &) {
        sim_cpu_spin(100 * kMs);
        uint64_t v = 0;
        time_genoff_args a{};
        a.base = 2;
        a.value = &v;
        a.unit = TIME_GENOFF_UNIT_MS;
        a.operation = TIME_GENOFF_OP_GET;
        a.key = TIME_GENOFF_KEY_AT_COUNTER;
        a.counter = sim_cpu_counter_read() + 5000 * kMs;
        time_genoff_operation(&a);
        EXPECT_EQ(v, 2000000 + uptime_ms() + 5000);
        // Another key: now.
        a.key = 0x12345678;
        time_genoff_operation(&a);
        EXPECT_EQ(v, 2000000 + uptime_ms());
        // Each unit from the same counter value.
        a.key = TIME_GENOFF_KEY_AT_COUNTER;
        // Seconds and frames are cut to whole units: 2005100 ms give 2005 s and 100255 frames of
        // 20 ms.
        const struct {
            uint8_t unit;
            uint64_t want;
        } cases[] = {
            {TIME_GENOFF_UNIT_MS, 2005100},
            {TIME_GENOFF_UNIT_SECS, 2005},
            {TIME_GENOFF_UNIT_STAMP, time_ts_from_ms(2005100)},
            {TIME_GENOFF_UNIT_FRAMES, 2005100 / 20},
        };
        const uint64_t up_at = a.counter;   // the counter starts at the uptime reference
        for (const auto &c : cases) {
            a.unit = c.unit;
            time_genoff_operation(&a);
            EXPECT_EQ(v, c.want) << int(c.unit) << " at " << up_at;
        }
        time_julian j{};
        // The unit decides what the value pointer must point to: a time_julian here, a 64-bit
        // integer for the other units. The expected time is 2005 s after the epoch, which is 33
        // min 25 s.
        a.value = &j;
        a.unit = TIME_GENOFF_UNIT_JULIAN;
        time_genoff_operation(&a);
        EXPECT_EQ(j.year, 1980);
        EXPECT_EQ(j.day, 6);
        EXPECT_EQ(j.minute, 33);
        EXPECT_EQ(j.second, 25);
    });
}

TEST(TimeBases, SettingBase0OrAnUnknownBaseChangesNothing) {
    with_bases(5000000, [](Seen &seen) {
        const uint64_t before = get_ms(0);
        set_ms(0, before + 100000);
        EXPECT_EQ(get_ms(0), before);
        EXPECT_EQ(time_genoff_offset_get(0), 5000000);
        EXPECT_TRUE(seen.events.empty());
        // The bases end at 12, so 13 is the first unknown number. The set must be ignored, and the
        // read must leave the marker 99 in place.
        set_ms(13, 1);
        uint64_t v = 99;
        time_genoff_args a{};
        a.base = 13;
        a.value = &v;
        a.unit = TIME_GENOFF_UNIT_MS;
        a.operation = TIME_GENOFF_OP_GET;
        time_genoff_operation(&a);
        EXPECT_EQ(v, 99u);
        a.base = 1;
        a.unit = 9;
        time_genoff_operation(&a);
        EXPECT_EQ(v, 99u);
        // A null value pointer and a null request must both return without touching anything.
        a.value = nullptr;
        a.unit = TIME_GENOFF_UNIT_MS;
        time_genoff_operation(&a);
        time_genoff_operation(nullptr);
        EXPECT_TRUE(seen.events.empty());
    });
}

// Runs without with_bases, because here no base may be initialised. get_ms starts from ~0, so a 0
// shows that the call did write its result, unlike a refused request.
TEST(TimeBases, ABaseNotInitialisedReadsZero) {
    zvrt_test::in_os_kernel(
        [] {
            time_genoff_reset();
            time_init();
            sim_cpu_spin(100 * kMs);
            EXPECT_EQ(get_ms(1), 0u);
            // Non-zero fields make it visible that the read clears the year.
            time_julian j = {1, 2, 3, 4, 5, 6, 0};
            time_genoff_args a{};
            a.base = 1;
            a.value = &j;
            a.unit = TIME_GENOFF_UNIT_JULIAN;
            a.operation = TIME_GENOFF_OP_GET;
            time_genoff_operation(&a);
            EXPECT_EQ(j.year, 0);
            // A set on an uninitialised base is dropped, so the next read still gives 0.
            set_ms(1, 5000);
            EXPECT_EQ(get_ms(1), 0u);
            EXPECT_EQ(uptime_ms(), 100u);
            // The time of day is the uptime until the bases start.
            EXPECT_EQ(tod_ms(), 100u);
            time_timestamp ts = 0;
            time_get(&ts);
            EXPECT_EQ(time_ts_to_ms(ts), 100u);
        },
        10);
}

TEST(TimeBases, ChangeCallbacksSeeEachChange) {
    with_bases(1000000, [](Seen &) {
        // Static, so that the callback needs no capture and converts to a plain function pointer.
        // The vector outlives the test body and is therefore cleared first.
        static std::vector<int64_t> changes;
        changes.clear();
        auto cb = [](int64_t change, void *) { changes.push_back(change); };
        ASSERT_EQ(time_genoff_change_cb_add(3, cb, nullptr), 0);
        set_ms(3, get_ms(3) + 2500);
        // This call replaces the offset instead of adding to it, so the callback sees 500 - 2500 =
        // -2000.
        time_genoff_offset_take(3, 500);
        EXPECT_EQ(changes, (std::vector<int64_t>{2500, -2000}));
        // Starts at 1 because one slot is already taken. The same callback may be added
        // repeatedly, and each time uses a slot, until the table is full and -1 comes back.
        for (uint32_t i = 1; i < TIME_GENOFF_MAX_CB; ++i) ASSERT_EQ(time_genoff_change_cb_add(3, cb, nullptr), 0);
        EXPECT_EQ(time_genoff_change_cb_add(3, cb, nullptr), -1);
        EXPECT_EQ(time_genoff_change_cb_add(13, cb, nullptr), -1);
    });
}

}  // namespace
