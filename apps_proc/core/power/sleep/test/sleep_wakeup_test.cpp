// "/core/cpu/wakeup" across the slow clock's 32-bit wrap: the earliest
// deadline still ahead is the state, passed ones are dropped.
#include <gtest/gtest.h>

#include "sleep_test_graph.h"
#include "sleep_wakeup.h"

namespace {

constexpr uint64_t kTicksPerSclk = 586;
uint64_t g_now_sclk;

uint64_t fake_now() { return g_now_sclk * kTicksPerSclk; }
uint64_t no_hard_duration() { return ~uint64_t(0); }

uint32_t state() {
    npa_query_type q{};
    EXPECT_EQ(npa_query_by_name("/core/cpu/wakeup", NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS);
    return q.data.value;
}

uint32_t time_left() {
    npa_query_type q{};
    EXPECT_EQ(npa_query_by_name("/core/cpu/wakeup", sleep_fw::kWakeupQueryDeadline, &q), NPA_QUERY_SUCCESS);
    return q.data.value;
}

TEST(SleepWakeupDeadlines, TheEarliestDeadlineHoldsAndPassedOnesDropAcrossTheWrap) {
    sleep_test::run_on_graph([] {
        g_now_sclk = 0xFFFFFFF0u;   // 16 slow clocks before the 32-bit wrap
        sleep_fw::wakeup_define(fake_now, no_hard_duration);
        npa_client_handle a = npa_create_sync_client("/core/cpu/wakeup", "a", NPA_CLIENT_REQUIRED);
        npa_client_handle b = npa_create_sync_client("/core/cpu/wakeup", "b", NPA_CLIENT_IMPULSE);
        npa_client_handle c = npa_create_sync_client("/core/cpu/wakeup", "c", NPA_CLIENT_REQUIRED);
        ASSERT_NE(c, nullptr);
        npa_issue_scalar_request(b, 0x30);   // 0x20 after the wrap
        npa_issue_scalar_request(a, 0x20);   // 0x10 after the wrap: the earliest
        EXPECT_EQ(state(), 0x10u);
        EXPECT_EQ(time_left(), 0x20u);
        npa_issue_scalar_request(c, 0x08);   // before the wrap: earlier still
        EXPECT_EQ(state(), 0xFFFFFFF8u);
        g_now_sclk = 0x1'00000015u;          // past a's and c's deadlines
        EXPECT_EQ(time_left(), 0u);          // due
        npa_issue_scalar_request(c, 0x100);  // 0x115
        EXPECT_EQ(state(), 0x20u);           // b's; a's and c's old ones dropped
        EXPECT_EQ(time_left(), 0x0Bu);
        npa_complete_request(b);
        EXPECT_EQ(state(), 0x115u);
    });
}

}  // namespace
