// Flash-operation counters, cookies, the start-up arena and the upgrade
// flags.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs_counters.h"
#include "fs_malloc.h"

namespace {

// Exercises the counters, the cookie area, the arena and the upgrade flags through their public
// calls. The modules keep static state that outlives a test, so the tests begin by resetting it or
// by opening or closing the arena. The death tests run the fatal calls in a child process, which
// leaves the state of the test process unchanged, and match the module's name in the message.
TEST(FsCounters, ErasesAddToTheirTotalTagAndDurationStatistics) {
    fs_counters_reset();
    fs_counters_add(FS_COUNT_ERASE, 3, 1, 40);
    fs_counters_add(FS_COUNT_ERASE, 3, 1, 10);
    fs_counter_stats s;
    fs_counters_get(FS_COUNT_ERASE, &s);
    EXPECT_EQ(s.total, 2u);
    EXPECT_EQ(s.by_tag[3], 2u);
    EXPECT_EQ(s.sum_time, 50u);
    EXPECT_EQ(s.max_time, 40u);
    EXPECT_EQ(s.min_time, 10u);
    uint32_t totals[FS_COUNT_KINDS];
    fs_counters_get_totals(totals);
    EXPECT_EQ(totals[FS_COUNT_ERASE], 2u);
    EXPECT_EQ(totals[FS_COUNT_READ], 0u);
}

// Passes a duration of 99 to an untimed kind to show that it is dropped, then checks that
// resetting the totals leaves the tag counts and times alone.
TEST(FsCounters, UntimedKindsKeepNoDurationsAndTotalsResetAlone) {
    fs_counters_reset();
    fs_counters_add(FS_COUNT_PARTIAL_WRITE, 10, 4, 99);
    fs_counters_add(FS_COUNT_READ, 0, 1, 7);
    fs_counter_stats s;
    fs_counters_get(FS_COUNT_PARTIAL_WRITE, &s);
    EXPECT_EQ(s.total, 4u);
    EXPECT_EQ(s.sum_time, 0u);
    fs_counters_get(FS_COUNT_WRITE, &s);
    EXPECT_EQ(s.min_time, 0xFFFFFFFFu);   // nothing timed yet
    fs_counters_reset_totals();
    fs_counters_get(FS_COUNT_READ, &s);
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.by_tag[0], 1u);
    EXPECT_EQ(s.sum_time, 7u);
    fs_counters_event(4);
    EXPECT_EQ(fs_counters_event_get(4), 1u);
}

// Uses the first value past each limit, so raising a limit would make the matching line fail.
TEST(FsCountersDeathTest, KindSixTagElevenAndEventFiveAreFatal) {
    EXPECT_DEATH(fs_counters_add(6, 0, 1, 0), "fatal error: fs_counters:");
    EXPECT_DEATH(fs_counters_add(0, 11, 1, 0), "fatal error: fs_counters:");
    EXPECT_DEATH(fs_counters_event(5), "fatal error: fs_counters:");
}

TEST(FsCookies, AnAreaBelowSixteenBytesIsRefused) {
    efs_cookie_area_reset();
    uint8_t mem[16];
    EXPECT_EQ(efs_cookie_area_init(mem, 15), -1);
    EXPECT_EQ(efs_cookie_area_init(nullptr, 64), -1);
    EXPECT_EQ(efs_cookie_area_init(mem, 16), 0);
    EXPECT_EQ(efs_cookie_area_init(mem, 16), -1);   // set already
    // Fills the area to its last byte, which proves that the room check allows an exact fit.
    EXPECT_EQ(efs_cookie_add(0, 1, "x", 1), 0);      // 12 + 3 + 1 = 16
    EXPECT_EQ(efs_cookie_add(0, 1, nullptr, 0), -1); // no room for another
    EXPECT_EQ(efs_cookie_release(0), 0);
}

TEST(FsCookies, AnAreaWithAValidHeaderKeepsItsRecords) {
    efs_cookie_area_reset();
    // The filler bytes do not match the header, so init has to format the area.
    std::vector<uint8_t> mem(64, 0xAA);
    ASSERT_EQ(efs_cookie_area_init(mem.data(), 64), 0);
    // The header, then zeros.
    const uint8_t header[12] = {1, 0, 0, 0, 'F', 'S', 'C', 'O', 'O', 'K', 'I', 'E'};
    EXPECT_EQ(std::memcmp(mem.data(), header, 12), 0);
    EXPECT_EQ(mem[12], 0);
    ASSERT_EQ(efs_cookie_add(0, 1, "abc", 3), 0);
    ASSERT_EQ(efs_cookie_add(0, 1, "de", 2), 0);
    EXPECT_EQ(efs_cookie_add(0, 2, "de", 2), -1);    // only type 1
    EXPECT_EQ(efs_cookie_add(1, 1, "de", 2), -1);    // only area 0
    EXPECT_EQ(efs_cookie_add(0, 1, nullptr, 2), -1);
    // Each record is the type, the length with its low byte first, then the data: 3 + 3 and 3 + 2
    // bytes, 11 in all.
    const uint8_t records[] = {1, 3, 0, 'a', 'b', 'c', 1, 2, 0, 'd', 'e'};
    EXPECT_EQ(std::memcmp(mem.data() + 12, records, sizeof records), 0);
    ASSERT_EQ(efs_cookie_release(0), 0);
    // A reset later, a record cut short by garbage after the valid ones.
    mem[12 + sizeof records] = 1;
    // The bytes now claim a record of 3 + 200 bytes where only 64 - 23 = 41 remain, so init must
    // stop in front of it and zero the rest.
    mem[12 + sizeof records + 1] = 200;
    efs_cookie_area_reset();
    ASSERT_EQ(efs_cookie_area_init(mem.data(), 64), 0);
    EXPECT_EQ(efs_cookie_used(0), sizeof records);
    EXPECT_EQ(std::memcmp(mem.data() + 12, records, sizeof records), 0);
    EXPECT_EQ(mem[12 + sizeof records], 0);
    efs_cookie_handle *h = efs_cookie_open(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->read_offset, 0u);
    EXPECT_EQ(efs_cookie_open(0), nullptr);          // open already
    // Clearing closes the open handle too, which is why the next open succeeds.
    EXPECT_EQ(efs_cookie_clear_all(0), 0);
    EXPECT_EQ(efs_cookie_used(0), 0u);
    EXPECT_NE(efs_cookie_open(0), nullptr);
    // A refused release must leave the area set, or the next one would be fatal.
    EXPECT_EQ(efs_cookie_release(-1), -1);
    EXPECT_EQ(efs_cookie_release(0), 0);
}

// Number 0 matters here: another number would return -1 even without an area.
TEST(FsCookiesDeathTest, CallsBeforeAnAreaIsSetAreFatal) {
    efs_cookie_area_reset();
    EXPECT_DEATH(efs_cookie_add(0, 1, "a", 1), "fatal error: fs_cookie:");
    EXPECT_DEATH(efs_cookie_release(0), "fatal error: fs_cookie:");
}

TEST(FsMalloc, TheArenaHandsOutAlignedBuffersUntilItIsFull) {
    fs_malloc_open();
    // Moves the offset to 3 so that the next, aligned block has to skip ahead to 128.
    auto *a = static_cast<uint8_t *>(fs_malloc_unaligned(3));
    auto *b = static_cast<uint8_t *>(fs_align_malloc(2048));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 128, 0u);
    EXPECT_EQ(b - a, 128);
    EXPECT_EQ(fs_malloc_used(), 128u + 2048u);
    // The failed request must not move the offset; the next line takes exactly what is left.
    EXPECT_EQ(fs_align_malloc_try(FS_MALLOC_ARENA_SIZE), nullptr);
    EXPECT_NE(fs_malloc(FS_MALLOC_ARENA_SIZE - fs_malloc_used(), 0), nullptr);
    EXPECT_EQ(fs_malloc(1, 0), nullptr);
    fs_malloc_close();
}

TEST(FsMallocDeathTest, AClosedArenaAFailedMustAndABadAlignmentAreFatal) {
    fs_malloc_close();
    EXPECT_DEATH(fs_malloc(1, 0), "fatal error: fs_public:");
    fs_malloc_open();
    EXPECT_DEATH(fs_malloc(1, 3), "fatal error: fs_public:");
    // The arena itself only returns null for too large a size; the wrapper that must succeed turns
    // that into a fatal error.
    EXPECT_DEATH(fs_align_malloc(FS_MALLOC_ARENA_SIZE + 1), "fatal error: fs_public:");
    fs_malloc_close();
}

TEST(FsUpgradeFlags, StepsAreBitsOfOneWord) {
    fs_upgrade_reset();
    EXPECT_TRUE(fs_upgrade_all_clear());
    fs_upgrade_set(2);
    fs_upgrade_set(3);
    // Bits 2 and 3 are 4 + 8 = 12, or 0xC.
    EXPECT_EQ(fs_upgrade_flags, 0xCu);
    EXPECT_TRUE(fs_upgrade_test(2));
    fs_upgrade_clear(2);
    EXPECT_FALSE(fs_upgrade_test(2));
    EXPECT_FALSE(fs_upgrade_all_clear());
    fs_upgrade_clear(3);
    EXPECT_TRUE(fs_upgrade_all_clear());
    // Step 31 is the last bit of the word, so 32 is the first to be refused.
    EXPECT_DEATH(fs_upgrade_set(32), "fatal error: fs_public:");
}

}  // namespace
