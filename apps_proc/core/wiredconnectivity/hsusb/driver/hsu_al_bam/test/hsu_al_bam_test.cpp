// The USB BAM on a fresh chip with the BAM driver: the pipe memory carved
// from on-chip memory, the trace connection's configuration, the pipes-
// enabled flags and their filtered requests, the reset, the empty check and
// the device's fatal notification.
#include "hsu_al_bam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bam_testing.h"
#include "hsu_hal.h"
#include "hsu_log.h"
#include "hsu_log_testing.h"

namespace {

// Checks the BAM layer against the BAM driver on a chip set up anew for each test. The helper
// resets and creates the log, starts the hardware layer and the BAM device, and only then runs the
// test's body. The bodies read back the memory map, the connection's configuration, the two
// direction flags and the log lines, since filtered requests show only in the log. The death tests
// run the helper inside the process that is expected to die.
void run(const std::function<void()> &body) {
    bam_testing::run([&] {
        hsu_log_test::reset();
        hsu_log_state_reset(0);
        hsu_log_create(HSU_LOG_BAM);
        hsu_hal_init();
        hsu_al_bam_init();
        // A failed ASSERT returns from this lambda, so the body does not run without a device.
        ASSERT_NE(hsu_al_bam_handle(), nullptr);
        body();
    });
}

// Counts the lines that contain the text anywhere, so "filtered" matches both directions and
// "filtered, ul" only one.
size_t count_lines(const std::vector<std::string> &lines, const std::string &needle) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.find(needle) != std::string::npos; }));
}

TEST(HsuAlBam, PipeMemoryIsCarvedFromTheLastTwoKilobytesBeforeTheSharedBlock) {
    run([] {
        const hsu_al_bam_mem_record *m = hsu_al_bam_mem_map();
        EXPECT_EQ(m[2].region, HSU_AL_BAM_MEM_PIPE);
        EXPECT_EQ(m[2].address, 0x08627800u);
        EXPECT_EQ(m[2].size, 0x600u);
        EXPECT_EQ(m[3].region, HSU_AL_BAM_MEM_PIPE);
        EXPECT_EQ(m[3].address, 0x08627E00u);
        EXPECT_EQ(m[3].size, 0x200u);
        // The second FIFO ends exactly at the end of the carved memory: 0x08627E00 + 0x200 =
        // 0x08628000.
        EXPECT_EQ(m[3].address + m[3].size, 0x08628000u);
        // The other records must stay without memory; a further pipe record would need space that
        // the two FIFOs already use up.
        for (uint32_t i = 0; i < HSU_AL_BAM_MEM_RECORDS; ++i)
            if (i != 2 && i != 3) {
                EXPECT_EQ(m[i].region, HSU_AL_BAM_MEM_NO_MEMORY) << i;
            }
        EXPECT_NE(count_lines(hsu_log_test::log_lines(HSU_LOG_BAM), "bam_init"), 0u);
    });
}

TEST(HsuAlBam, TheTraceConnectionIsPrefilledWithThePeerAndConnectionZerosFifos) {
    run([] {
        hsu_al_bam_connection c{};
        c.type = HSU_AL_BAM_CONN_TRACE;
        EXPECT_EQ(hsu_al_bam_allocate_pipes(&c), 1);
        EXPECT_EQ(hsu_al_bam_connection_count(), 1u);
        EXPECT_EQ(c.config.peer_base_pa, 0x06064000u);
        EXPECT_EQ(c.config.evt_thresh, 16u);
        EXPECT_EQ(c.config.data_base_pa, 0x08627800u);
        EXPECT_EQ(c.config.data_size, 0x600u);
        EXPECT_EQ(c.config.desc_base_pa, 0x08627E00u);
        EXPECT_EQ(c.config.desc_size, 0x200u);
        EXPECT_EQ(c.producer_pipe, HSU_AL_BAM_NO_PIPE);
        EXPECT_EQ(c.consumer_pipe, 0u);
        // Registered once however often it is asked.
        hsu_al_bam_allocate_pipes(&c);
        EXPECT_EQ(hsu_al_bam_connection_count(), 1u);
        // Not connected: no consumer pipe holds anything.
        EXPECT_EQ(hsu_al_bam_utils_are_DL_pipes_empty(), 1);
        // The connection was never connected, so no pipe is torn down. It is the only one in the
        // table, though, and removing it shuts the device down, hence the null handle below.
        hsu_al_bam_pipe_disable_and_deinit(&c);
        EXPECT_EQ(hsu_al_bam_connection_count(), 0u);
        EXPECT_EQ(hsu_al_bam_handle(), nullptr);
    });
}

TEST(HsuAlBam, EnablingAllPipesTwiceIsFilteredTheSecondTime) {
    run([] {
        hsu_log_test::log_lines(HSU_LOG_BAM);
        // No connection is allocated here: the flags change and the filter works even with an
        // empty table.
        hsu_al_bam_utils_enable_all_pipes(1, 0);
        EXPECT_EQ(hsu_al_bam_ul_enabled(), 1);
        EXPECT_EQ(hsu_al_bam_dl_enabled(), 0);
        EXPECT_EQ(count_lines(hsu_log_test::log_lines(HSU_LOG_BAM), "filtered"), 0u);
        hsu_al_bam_utils_enable_all_pipes(1, 0);
        const std::vector<std::string> lines = hsu_log_test::log_lines(HSU_LOG_BAM);
        EXPECT_EQ(count_lines(lines, "filtered, ul"), 1u);
        EXPECT_EQ(hsu_al_bam_ul_enabled(), 1);
        // Disabling what is off is filtered the same way.
        hsu_al_bam_utils_disable_all_pipe(0, 1);
        EXPECT_EQ(count_lines(hsu_log_test::log_lines(HSU_LOG_BAM), "filtered, dl"), 1u);
    });
}

TEST(HsuAlBam, AResetClearsBothFlagsAndEnablingAfterItIsNotFiltered) {
    run([] {
        hsu_al_bam_utils_enable_all_pipes(1, 1);
        // This explicit reset is what clears the flags. The combined call further down skips its
        // own reset, as the table is empty, and would otherwise find both directions enabled and
        // filter them.
        hsu_al_bam_reset();
        EXPECT_EQ(hsu_al_bam_ul_enabled(), 0);
        EXPECT_EQ(hsu_al_bam_dl_enabled(), 0);
        hsu_log_test::log_lines(HSU_LOG_BAM);
        hsu_al_bam_utils_reset_and_enable_all_pipes(1, 1);
        EXPECT_EQ(count_lines(hsu_log_test::log_lines(HSU_LOG_BAM), "filtered"), 0u);
        EXPECT_EQ(hsu_al_bam_ul_enabled(), 1);
        EXPECT_EQ(hsu_al_bam_dl_enabled(), 1);
    });
}

TEST(HsuAlBamDeathTest, AConnectionOfAnotherTypeIsFatal) {
    EXPECT_DEATH(run([] {
                     hsu_al_bam_connection c{};
                     // Neither the modem nor the trace type, so allocation stops before the
                     // connection reaches the table.
                     c.type = 0x202;
                     hsu_al_bam_allocate_pipes(&c);
                 }),
                 "hsu_al_bam");
}

TEST(HsuAlBamDeathTest, TheDevicesTopLevelErrorIsFatal) {
    // Calls the handler directly, in place of an interrupt from the device. The expected text is
    // matched against what the dying process writes to its error output.
    EXPECT_DEATH(run([] { hsu_al_bam_utils_bam_notification_cb(0, 7); }), "hsu_al_bam");
}

TEST(HsuAlBamDeathTest, ResetAndEnableOnlyOneDirectionIsFatal) {
    // The check on the two directions comes first, so the process dies before a reset or an enable
    // is tried.
    EXPECT_DEATH(run([] { hsu_al_bam_utils_reset_and_enable_all_pipes(1, 0); }), "hsu_al_bam");
}

}  // namespace
