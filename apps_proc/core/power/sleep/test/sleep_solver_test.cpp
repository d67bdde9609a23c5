// The synthesized modes and the lookup-table solver, against the numbers of
// this system's mode table.
#include <gtest/gtest.h>

#include <string>

#include "lookup_table_solver.h"
#include "sleep_log.h"
#include "sleep_lpr.h"
#include "ulog_text.h"
#include "zv_kernel_test.h"

namespace {

using namespace sleep_fw;

// Checks which synthesized mode the solver picks for a duration and a latency budget while LPRs
// are voted on and off. A test body goes through run, which resets the logs, the LPRs and the
// lookup table; votes then change which synthesized modes are enabled, and the solver chooses
// among those. That state is shared by the whole process, so the reset has to come before the
// votes.
const FreqRecord kFreq{300000, 0, 0, nullptr};

// Each LPR's client mask: bit 0 enables its first mode.
void vote(const char *lpr, uint32_t old_mask, uint32_t new_mask) {
    Lpr *l = lpr_find(lpr);
    // A fatal assertion returns from vote only: the null is never dereferenced, but the calling
    // test goes on.
    ASSERT_NE(l, nullptr) << lpr;
    lpr_apply_mask(*l, old_mask, new_mask);
}

// Going from mask 0 to 1 turns on the first mode of each of the four LPRs, which enables all three
// synthesized modes.
void all_enabled() {
    for (const char *l : {"cpu_vdd", "cxo", "rpm", "vdd_dig"}) vote(l, 0, 1);
}

template <typename F>
void run(F body) {
    zv_test::run_in_kernel([&] {
        ulog_text::forget_all();
        log_init(4);
        lpr_reset();
        lut_reset();
        body();
    });
}

// The index is the distance from the start of synth().modes, so it holds only for a mode pointing
// into that array; no mode becomes -1, as in the case table.
int chosen(const SolverOutput &out) {
    return out.mode == nullptr ? -1 : int(out.mode - synth().modes);
}

// The other duration is left at its maximum, so the one passed in decides alone; the default
// budget excludes no mode.
SolverOutput solve(uint64_t duration, uint32_t budget = 0xFFFFFFFFu) {
    SolverOutput out{};
    lookup_table_solver(SolverInput{budget, duration, ~uint64_t(0), 1, &kFreq}, out);
    return out;
}

TEST(SleepSolver, TheTableChoosesTheFirstModeOfTheRowThatFits) {
    // Row 2 serves 65001 to 170369, row 1 serves 170370 to 177275 and row 0 anything longer. With
    // everything enabled, rows 0 and 1 both give mode 0. Without vdd_dig mode 0 is out, and the
    // rows differ: 177275 falls to mode 2, while 177276 gets mode 1.
    struct Case {
        const char *what;
        const char *off;     // an LPR voted off after all were enabled, or null
        uint64_t duration;
        uint32_t budget;
        int mode;            // -1: none
        uint32_t backoff;
    } const cases[] = {
        {"at the last threshold no row", nullptr, 65000, ~0u, -1, 0},
        {"just above it the CPU rail alone", nullptr, 65001, ~0u, 2, 35000},
        {"a hard duration of 100,000", nullptr, 100000, ~0u, 2, 35000},
        {"at the middle threshold still the last row", nullptr, 170369, ~0u, 2, 35000},
        {"above the middle threshold the deepest", nullptr, 170370, ~0u, 0, 35539},
        {"at the first threshold the middle row", nullptr, 177275, ~0u, 0, 35539},
        {"above the first threshold", nullptr, 177276, ~0u, 0, 35539},
        {"200,000", nullptr, 200000, ~0u, 0, 35539},
        {"the middle row offers no mode 1", "vdd_dig", 170370, ~0u, 2, 35000},
        {"its upper end neither", "vdd_dig", 177275, ~0u, 2, 35000},
        {"the first row does", "vdd_dig", 177276, ~0u, 1, 35413},
        {"200,000 without the digital rail's minimum", "vdd_dig", 200000, ~0u, 1, 35413},
        {"with the crystal oscillator voted on", "cxo", 200000, ~0u, 2, 35000},
        {"a budget below the deep modes", nullptr, 200000, 100000, 2, 35000},
        {"a budget exactly the CPU rail's", nullptr, 200000, 65000, 2, 35000},
        {"a budget below every mode", nullptr, 200000, 64999, -1, 0},
        {"with the CPU rail voted on", "cpu_vdd", 200000, ~0u, -1, 0},
    };
    for (const Case &c : cases) {
        // A fresh run for each case keeps the votes and log lines of the previous one from leaking
        // in.
        run([&] {
            all_enabled();
            if (c.off != nullptr) vote(c.off, 1, 0);
            const SolverOutput out = solve(c.duration, c.budget);
            EXPECT_EQ(chosen(out), c.mode) << c.what;
            EXPECT_EQ(out.count, c.mode < 0 ? 0u : 1u) << c.what;
            EXPECT_EQ(out.backoff, c.backoff) << c.what;
            // The message is checked only with every LPR on; the cpu_vdd case also ends without a
            // mode but asserts nothing about the log.
            if (c.mode < 0 && c.off == nullptr) {
                EXPECT_TRUE(ulog_text::has("Sleep Info", "No mode chosen")) << c.what;
            }
        });
    }
}

TEST(SleepSolver, LatenciesOfTheSynthesizedModesAndTheSmallestEnabled) {
    run([] {
        EXPECT_EQ(synth().enabled_modes, 0u);
        // With no mode enabled the minimum is 0, not a large sentinel.
        EXPECT_EQ(synth_min_latency(&kFreq), 0u);
        all_enabled();
        EXPECT_EQ(synth().enabled_modes, 3u);
        const SynthMode *m = synth().modes;
        EXPECT_EQ(synth_enter_latency(m[0], &kFreq, 0), 524u + 649 + 48000 + 30000);
        EXPECT_EQ(synth_exit_latency(m[0], &kFreq, 0), 265u + 126 + 48000 + 35000);
        // Mode 1 lacks the 649 on entry and the 126 on exit that mode 0 has: 161789 in total
        // against 162564. Both exceed the budget of 100000 in the case table, which therefore ends
        // at mode 2.
        EXPECT_EQ(synth_enter_latency(m[1], &kFreq, 0), 524u + 48000 + 30000);
        EXPECT_EQ(synth_exit_latency(m[1], &kFreq, 0), 265u + 48000 + 35000);
        EXPECT_EQ(synth_min_latency(&kFreq), 65000u);
        // The CPU rail's mode is in all three.
        vote("cpu_vdd", 1, 0);
        EXPECT_EQ(synth().enabled_modes, 0u);
        EXPECT_TRUE(m[0].disabled && m[1].disabled && m[2].disabled);
        EXPECT_TRUE(ulog_text::has("Sleep Requests", "Mode disabled (lpr: cpu_vdd) (lprm: pc_no_ret)"));
        vote("cpu_vdd", 0, 1);
        vote("vdd_dig", 1, 0);
        EXPECT_EQ(synth().enabled_modes, 2u);
        EXPECT_TRUE(m[0].disabled);
        // "pc_ret" is in no synthesized mode.
        vote("cpu_vdd", 1, 2);
        EXPECT_TRUE(ulog_text::has("Sleep Requests", "  Mode is not a component of any synthesized mode (lpr: "
                                                     "\"cpu_vdd\") (lprm: \"pc_ret\") (registered: 0)"));
        // Going from mask 1 to 2 also clears bit 0, so pc_no_ret goes off and takes the two
        // remaining modes with it.
        EXPECT_EQ(synth().enabled_modes, 0u);
        // A mask repeated changes nothing.
        vote("cpu_vdd", 2, 2);
        EXPECT_EQ(synth().enabled_modes, 0u);
    });
}

TEST(SleepSolver, RowsRecordTheDurationsTheyServedAndTheCacheNeverGivesAWrongRow) {
    run([] {
        all_enabled();
        // The order jumps between rows and asks for 171000 twice, so a remembered row is met both
        // by a repeat and by a change.
        const uint64_t durations[] = {200000, 66000, 171000, 171000, 177275, 1ull << 40, 65001};
        const int rows[] = {0, 2, 1, 1, 1, 0, 2};
        for (size_t i = 0; i < std::size(durations); ++i) EXPECT_EQ(sleep_lut_find_row(durations[i]), rows[i]) << i;
        // A duration without a row is not recorded: the minimum of row 2 stays 65001 below.
        EXPECT_EQ(sleep_lut_find_row(65000), -1);
        const LutRowStats r0 = lut_row_stats(0), r1 = lut_row_stats(1), r2 = lut_row_stats(2);
        EXPECT_EQ(r0.count, 2u);
        EXPECT_EQ(r0.max, 1ull << 40);
        EXPECT_EQ(r0.min, 200000u);
        EXPECT_EQ(r1.count, 3u);
        EXPECT_EQ(r1.total, 171000u + 171000 + 177275);
        EXPECT_EQ(r2.count, 2u);
        EXPECT_EQ(r2.min, 65001u);
        EXPECT_EQ(r2.max, 66000u);
        // The longest duration saturates the row's total.
        EXPECT_EQ(sleep_lut_find_row(~uint64_t(0)), 0);
        // Row 0 already holds 200000 + 2^40, so a plain 64-bit addition would wrap to one less
        // than that.
        EXPECT_EQ(lut_row_stats(0).total, ~uint64_t(0));
        EXPECT_EQ(lut_row_stats(0).max, ~uint64_t(0));
    });
}

TEST(SleepSolver, TheSmallerOfTheHardAndSoftDurationsDecides) {
    run([] {
        all_enabled();
        SolverOutput out{};
        // 100000 lies in row 2 and 200000 in row 0, so mode 2 shows that the smaller value was
        // used, whichever field carries it.
        lookup_table_solver(SolverInput{~0u, 200000, 100000, 1, &kFreq}, out);
        EXPECT_EQ(chosen(out), 2);
        lookup_table_solver(SolverInput{~0u, 100000, 200000, 1, &kFreq}, out);
        EXPECT_EQ(chosen(out), 2);
        EXPECT_TRUE(ulog_text::has("Sleep Info", "Mode chosen: (\"cpu_vdd.pc_no_ret\")"));
        // out still holds mode 2 from the call before, so this also shows that a solve replaces an
        // earlier result.
        lookup_table_solver(SolverInput{~0u, 200000, 200000, 1, &kFreq}, out);
        EXPECT_EQ(chosen(out), 0);
    });
}

}  // namespace
