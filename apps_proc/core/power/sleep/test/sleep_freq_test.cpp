// Frequency records: sorted by frequency, indexed in the order they came.
#include <gtest/gtest.h>

#include "sleep_freq.h"
#include "sleep_log.h"
#include "sleep_lpr.h"
#include "ulog_text.h"
#include "zv_kernel_test.h"

namespace {

using namespace sleep_fw;

// Checks that a frequency record keeps two orders at once, its place in the list and its arrival
// index, and that the mode choice for a frequency follows which low-power modes are enabled. The
// records, modes and log outlive a test, so they are cleared before the first check.
TEST(SleepFrequencies, NewFrequenciesAreKeptInOrderWithTheIndexOfTheirArrival) {
    zv_test::run_in_kernel([] {
        ulog_text::forget_all();
        log_init(4);
        frequencies_reset();
        lpr_reset();
        EXPECT_EQ(sleep_find_frequency(300000), nullptr);
        EXPECT_EQ(lowest_frequency(), nullptr);
        const FreqRecord *a = sleep_add_frequency(300000);
        const FreqRecord *b = sleep_add_frequency(806400);
        const FreqRecord *c = sleep_add_frequency(19200);
        EXPECT_EQ(sleep_add_frequency(806400), b);   // once
        EXPECT_EQ(a->data_index, 0u);
        EXPECT_EQ(b->data_index, 1u);
        EXPECT_EQ(c->data_index, 2u);
        EXPECT_EQ(lowest_frequency(), c);
        // The list runs 19200, 300000, 806400 while the indices along it read 2, 0, 1: inserting
        // at the front must not renumber older records.
        EXPECT_EQ(c->next, a);
        EXPECT_EQ(a->next, b);
        EXPECT_EQ(b->next, nullptr);
        EXPECT_EQ(sleep_find_frequency(300000), a);
        EXPECT_TRUE(ulog_text::has("Sleep Debug", "Adding frequency LUT (freq: 19200) (mode_LUT_idx: 0) (data_idx: 2)"));
        // The best mode is the shallowest enabled one.
        EXPECT_EQ(best_mode(a), nullptr);
        for (const char *l : {"cpu_vdd", "cxo", "rpm", "vdd_dig"}) lpr_apply_mask(*lpr_find(l), 0, 1);
        EXPECT_EQ(best_mode(a), &synth().modes[2]);
        EXPECT_EQ(synth_min_latency(a), 65000u);
    });
}

TEST(SleepFrequenciesDeathTest, MoreFrequenciesThanRecordsAreFatal) {
    EXPECT_DEATH(zv_test::run_in_kernel([] {
                     frequencies_reset();
                     // The bound is inclusive, one addition more than kMaxFrequencies. Each
                     // frequency differs, because a repeated one returns its existing record and
                     // would use up no new one.
                     for (uint32_t i = 0; i <= kMaxFrequencies; ++i) sleep_add_frequency(100000 + i);
                 }),
                 "");
}

}  // namespace
