// The ADC request log.
#include "adc_log.h"

#include <gtest/gtest.h>

#include <vector>

#include "dalsys_test_chip.h"
#include "sim_kernel.h"
#include "zvrt.h"

namespace {

// Writes 31 alternating requests and results, then checks that the ring holds the last 30 with
// their fields and stamps.
TEST(AdcLog, TheThirtyFirstRecordOverwritesTheFirst) {
    dalsys_test::run([] {
        const adc_log *log = adc_log_get();
        // The log is global and may already hold records, so slots count from where next stands.
        const uint32_t start = log->next;
        std::vector<uint64_t> stamps;
        for (uint32_t i = 0; i < 31; ++i) {
            if (i % 2 == 0) adc_log_request(i, 100 + i);
            else adc_log_result(i, 100 + i, 200 + i);
            // Matches the stamp only if the simulated clock has not moved since the call.
            stamps.push_back(sim_clock_now());
            zvrt_sleep(ZVRT_XO_PER_TICK);   // the stamps move on
        }
        EXPECT_EQ(log->next, (start + 31) % 30);
        // Starts at 1: record 30 lands on (start + 30) % 30, the slot of record 0.
        for (uint32_t i = 1; i < 31; ++i) {
            const adc_log_record &r = log->records[(start + i) % 30];
            SCOPED_TRACE(i);
            EXPECT_EQ(r.kind, i % 2 == 0 ? 1u : 3u);
            EXPECT_EQ(r.channel, i);
            EXPECT_EQ(r.value, 100 + i);
            EXPECT_EQ(r.value2, i % 2 == 0 ? 0u : 200 + i);
            EXPECT_EQ(r.timestamp, stamps[i]);
        }
        // The 31st is where the first was.
        EXPECT_EQ(log->records[start].channel, 30u);
        EXPECT_EQ(log->records[start].timestamp, stamps[30]);
    });
}

}  // namespace
