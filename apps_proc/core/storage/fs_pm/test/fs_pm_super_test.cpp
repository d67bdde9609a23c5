// The superblock on the 64-block partition: layout, the newest valid copy,
// versions and upgrade steps, bad copies and power cuts.
#include <gtest/gtest.h>

#include "crc.h"
#include "byteorder.h"
#include "fs_malloc.h"
#include "fs_pm_super.h"
#include "fs_pm_test_util.h"
#include "zv_power_cut.h"

using fs_device_testing::Fixture;
using fs_pm_test::kPagesPerBlock;
using fs_pm_test::read_page;

namespace {

// Blocks 56 to 63 form the log region, so a superblock copy placed by these tests goes on the
// first page of one of those blocks.
constexpr uint32_t kLogFirst = 56;   // of the 64 blocks

// An in-memory superblock bound to the device and a page buffer. Constructing it loads no copy;
// open() does that. A second Super in one test therefore stands for a restart, and finds its copy
// by what is on flash.
struct Super {
    fs_super s{};
    fs_device_t dev = nullptr;
    Super() {
        dev = fs_pm_test::open_device();
        s.page = fs_pm_test::page_buffer();
    }
    // Gives 1 when no valid copy was found and a new superblock was formatted, 0 when a copy was
    // loaded, and -1 if the call never set the flag. The result of fs_super_open itself is
    // dropped.
    int open() {
        int fresh = -1;
        fs_super_open(&s, dev, &fresh);
        return fresh;
    }
    // Writes the page with the given age (the write raises it by one).
    void write_copy(uint32_t block, uint16_t age) {
        // For age 1 the field holds 0 before the write. The ASSERT below returns only from this
        // helper, so the calling test goes on after a failure.
        fs_super_set16(&s, FS_SUPER_OFF_AGE, uint16_t(age - 1));
        ASSERT_EQ(fs_super_write(&s, block * kPagesPerBlock), 0);
    }
};

// Decodes the age from the raw page bytes, which checks what reached flash and not the buffer in
// memory.
uint16_t age_of(const std::vector<uint8_t> &page) { return le16_get(page.data() + FS_SUPER_OFF_AGE); }

TEST(FsSuper, LayoutOfA1024BlockPartitionOf2048BytePages) {
    // 1024 blocks of 64 pages are 65536 pages; at 512 entries to a table page that takes 128 table
    // pages. The log region is the last 8 blocks, so it starts at 1024 - 8 = 1016.
    const fs_super_layout l = fs_super_layout_of(2048, 64, 1024);
    EXPECT_EQ(l.entries, 512u);
    EXPECT_EQ(l.roots, 226u);
    EXPECT_EQ(l.levels, 2u);
    EXPECT_EQ(l.top_count, 128u);
    EXPECT_EQ(l.pages_per_table, 128u);
    EXPECT_EQ(l.log_first, 1016u);
    EXPECT_EQ(l.data_blocks, 1002u);
    // Small pages: a log region of 32 blocks.
    EXPECT_EQ(fs_super_layout_of(512, 32, 4096).log_first, 4096u - 32u);
}

TEST(FsSuper, AFreshPartitionFormatsInMemoryWithItsLogRegionErased) {
    fs_device_testing::run({}, [](Fixture &f) {
        // Taken before the open, so that a program made by formatting would show in the comparison
        // below.
        const uint32_t programs = f.nand->programs();
        Super s;
        EXPECT_EQ(s.open(), 1);
        EXPECT_EQ(s.s.current, -1);
        EXPECT_EQ(f.nand->programs(), programs);   // nothing written yet
        for (uint32_t b = kLogFirst; b < 64; ++b)
            EXPECT_EQ(f.nand->erase_count(fs_device_testing::nand_block(b)), 1u) << b;
        // The block just below the region must stay untouched: formatting erases the log blocks
        // and does not run over into block 55.
        EXPECT_EQ(f.nand->erase_count(fs_device_testing::nand_block(kLogFirst - 1)), 0u);
        EXPECT_EQ(fs_super_get(&s.s, FS_SUPER_OFF_TAG), FS_SUPER_TAG);
        EXPECT_EQ(fs_super_get16(&s.s, FS_SUPER_OFF_VERSION), 45u);
        EXPECT_EQ(fs_super_get16(&s.s, FS_SUPER_OFF_ENTRIES), 512u);
        EXPECT_EQ(fs_super_get16(&s.s, FS_SUPER_OFF_LEVELS), 2u);
        // 64 blocks of 64 pages are 4096 pages, and 4096 / 512 entries gives 8.
        EXPECT_EQ(fs_super_get16(&s.s, FS_SUPER_OFF_TOP_COUNT), 8u);
        EXPECT_EQ(fs_super_get16(&s.s, FS_SUPER_OFF_LOG_CHECK), 4u);
        EXPECT_EQ(fs_super_get(&s.s, FS_SUPER_OFF_DATA_BLOCKS), 48u);
        EXPECT_EQ(fs_super_get(&s.s, FS_SUPER_OFF_PT_END), kLogFirst);
        EXPECT_EQ(fs_super_get(&s.s, FS_SUPER_OFF_LOG_FIRST), kLogFirst);
        EXPECT_EQ(fs_super_get(&s.s, FS_SUPER_OFF_LOG_END), 64u);
        EXPECT_EQ(fs_super_get(&s.s, FS_SUPER_OFF_LOG_HEAD), FS_SUPER_NONE);
        EXPECT_EQ(fs_super_info_get(&s.s, 31), FS_SUPER_NONE);
        // With 226 roots to a page of this size, 225 is the last index, so this also checks that
        // the empty marking reaches the end of the array.
        EXPECT_EQ(fs_super_root_get(&s.s, 1, 225), FS_SUPER_NONE);
        EXPECT_EQ(s.s.total_pages, 64u * 64u);
        // Written: "EFSSuper" and a CRC-30 over all but the last word.
        s.write_copy(kLogFirst, 1);
        const std::vector<uint8_t> page = read_page(s.dev, kLogFirst * kPagesPerBlock);
        ASSERT_EQ(page.size(), 2048u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(page.data()) + 8, 8), "EFSSuper");
        // The CRC length is in bits: 2048 * 8 - 32 = 16352 bits, or 2044 bytes, which ends exactly
        // where the stored CRC word begins.
        EXPECT_EQ(le32_get(page.data() + 2044), crc30_calc(page.data(), 2048 * 8 - 32));
        EXPECT_EQ(age_of(page), 1u);
    });
}

TEST(FsSuper, TheNewestCopyWinsAcrossTheAgeWrapInEitherScanOrder) {
    // Ages are compared around the 16-bit wrap: 0x0003 is 5 steps past 0xFFFE, and 0x4002 steps
    // past 0xC001. Equal ages are not newer in either direction.
    EXPECT_TRUE(fs_super_age_newer(0x0003, 0xFFFE));
    EXPECT_FALSE(fs_super_age_newer(0xFFFE, 0x0003));
    EXPECT_TRUE(fs_super_age_newer(0x0003, 0xC001));
    EXPECT_FALSE(fs_super_age_newer(0xC001, 0x0003));
    EXPECT_TRUE(fs_super_age_newer(0x0101, 0x0100));
    EXPECT_FALSE(fs_super_age_newer(0x0100, 0x0100));
    struct Case {
        uint16_t first, second;   // ages in blocks 56 and 57
        uint32_t winner;
    } const cases[] = {{0xFFFE, 0x0003, kLogFirst + 1}, {0x0003, 0xFFFE, kLogFirst}, {0x0003, 0xC001, kLogFirst}};
    // The newer copy lies once in the later block and twice in the earlier one, so neither "first
    // found" nor "last found" would pass all the cases.
    for (const Case &c : cases) {
        fs_device_testing::run({}, [&](Fixture &) {
            Super s;
            ASSERT_EQ(s.open(), 1);
            s.write_copy(kLogFirst, c.first);
            s.write_copy(kLogFirst + 1, c.second);
            Super again;
            EXPECT_EQ(again.open(), 0);
            EXPECT_EQ(again.s.current, int32_t(c.winner * kPagesPerBlock)) << c.first << " " << c.second;
        });
    }
}

TEST(FsSuper, CopiesWithABadCrcOrAnotherBlockCountAreSkipped) {
    fs_device_testing::run({}, [](Fixture &) {
        Super s;
        ASSERT_EQ(s.open(), 1);
        s.write_copy(kLogFirst, 10);
        // Newer, its CRC right, but made for a partition of 65 blocks.
        fs_super_set(&s.s, FS_SUPER_OFF_BLOCKS, 65);
        s.write_copy(kLogFirst + 1, 11);
        // The right block count goes back in so that the next copy can be refused for its CRC
        // alone.
        fs_super_set(&s.s, FS_SUPER_OFF_BLOCKS, 64);
        // Newer still, one byte changed after its CRC was taken.
        fs_super_set16(&s.s, FS_SUPER_OFF_AGE, 11);
        const uint32_t size = 2048;
        // The page is sealed by hand and written straight through the device, because
        // fs_super_write would take a new CRC over the changed byte and make the copy valid.
        fs_super_set(&s.s, size - 4, crc30_calc(s.s.page, size * 8 - 32));
        s.s.page[0x100] ^= 1;
        ASSERT_EQ(fs_device_write_page(s.dev, (kLogFirst + 2) * kPagesPerBlock, s.s.page, 0), 0);
        Super again;
        EXPECT_EQ(again.open(), 0);
        // Both later copies carry a higher age than 10, so landing on block 56 shows that validity
        // is checked before age decides.
        EXPECT_EQ(again.s.current, int32_t(kLogFirst * kPagesPerBlock));
        EXPECT_EQ(fs_super_get16(&again.s, FS_SUPER_OFF_AGE), 10u);
    });
}

TEST(FsSuper, AVersion41CopyLeavesStepsTwoAndThreeAndIsWrittenAs45OnlyOnceBothAreClear) {
    fs_device_testing::run({}, [](Fixture &) {
        Super s;
        ASSERT_EQ(s.open(), 1);
        fs_super_set16(&s.s, FS_SUPER_OFF_VERSION, 41);
        fs_upgrade_set(FS_UPGRADE_STEP_2);   // so that the write keeps the old version
        s.write_copy(kLogFirst, 1);
        // The upgrade flags live outside the Super object. They are cleared here so that those
        // tested below can come only from opening the version 41 copy.
        fs_upgrade_reset();
        Super old;
        ASSERT_EQ(old.open(), 0);
        EXPECT_EQ(fs_super_get16(&old.s, FS_SUPER_OFF_VERSION), 41u);
        EXPECT_FALSE(fs_upgrade_test(FS_UPGRADE_STEP_1));
        EXPECT_TRUE(fs_upgrade_test(FS_UPGRADE_STEP_2));
        EXPECT_TRUE(fs_upgrade_test(FS_UPGRADE_STEP_3));
        // Writes the opened superblock to the given block and reads the version back from flash.
        // Each call needs another block, since a NAND page cannot be programmed again without an
        // erase.
        const auto version_written = [&](uint32_t block) {
            EXPECT_EQ(fs_super_write(&old.s, block * kPagesPerBlock), 0);
            return le16_get(read_page(old.dev, block * kPagesPerBlock).data() + FS_SUPER_OFF_VERSION);
        };
        EXPECT_EQ(version_written(kLogFirst + 1), 41u);
        fs_upgrade_clear(FS_UPGRADE_STEP_2);
        // Step 3 alone is still pending, and that is enough to keep the old version on flash.
        EXPECT_EQ(version_written(kLogFirst + 2), 41u);
        fs_upgrade_clear(FS_UPGRADE_STEP_3);
        EXPECT_EQ(version_written(kLogFirst + 3), 45u);
    });
}

TEST(FsSuper, OnAnErasedPartitionTheReadOnlyOpenFindsNothingAndWritesNothing) {
    fs_device_testing::run({}, [](Fixture &f) {
        const uint32_t programs = f.nand->programs(), erases = f.nand->erases();
        // Uses a bare fs_super because Super::open() would format the empty partition and erase
        // its log region.
        fs_super s{};
        s.page = fs_pm_test::page_buffer();
        // Starts at 0 so that the -1 expected below must have been stored by the call.
        int error = 0;
        EXPECT_EQ(fs_super_open_read_only(&s, fs_pm_test::open_device(), &error), -1);
        EXPECT_EQ(error, -1);
        EXPECT_EQ(s.current, -1);
        EXPECT_EQ(f.nand->programs(), programs);
        EXPECT_EQ(f.nand->erases(), erases);
    });
}

TEST(FsSuperDeathTest, ACopyOfTheOtherLayoutIsFatal) {
    EXPECT_EXIT(fs_device_testing::run({}, [](Fixture &) {
                    Super s;
                    s.open();
                    fs_super_set16(&s.s, FS_SUPER_OFF_VERSION, 44);
                    // A pending step makes the write keep version 44; with no step pending the
                    // page would go out as 45 and the second open would accept it.
                    fs_upgrade_set(FS_UPGRADE_STEP_3);
                    s.write_copy(kLogFirst, 1);
                    Super again;
                    again.open();
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_pm_super:");
}

// A superblock write cut part-way, at any point of the page: the copy
// before it is still the newest valid one.
TEST(FsSuperPowerCut, ACutSuperblockWriteLeavesThePreviousCopyTheNewest) {
    for (uint32_t seed : {1u, 7u, 23u, 99u}) {
        zv_test::FlashImage image;
        zv_test::in_parent([&] {
            fs_device_testing::run(fs_device_testing::on(image.path()), [](Fixture &) {
                Super s;
                ASSERT_EQ(s.open(), 1);
                s.write_copy(kLogFirst, 5);
            });
        });
        // The first program after arming is cut. Arming comes after the open below, so only the
        // superblock write can be hit.
        const zv_test::PowerCut cut{SimNandController::Cut::Program, 1, seed};
        const zv_test::Outcome outcome = zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
            fs_device_testing::run(fs_device_testing::on(path), [&](Fixture &) {
                Super s;
                ASSERT_EQ(s.open(), 0);
                cut.arm();
                s.write_copy(kLogFirst + 1, 6);
            });
        });
        zv_test::in_parent([&] {
            // Makes sure the write really was interrupted; had it finished, the copy of age 6
            // would rightly be the newest.
            EXPECT_EQ(outcome, zv_test::Outcome::Cut);
            fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
                fs_super s{};
                s.page = fs_pm_test::page_buffer();
                ASSERT_EQ(fs_super_open_read_only(&s, fs_pm_test::open_device(), nullptr), 0);
                // Block 56 with age 5 must win: the torn page in block 57 may hold part of the age
                // 6 copy but must not pass as valid.
                EXPECT_EQ(s.current, int32_t(kLogFirst * kPagesPerBlock)) << "seed " << seed;
                EXPECT_EQ(fs_super_get16(&s, FS_SUPER_OFF_AGE), 5u);
            });
        });
    }
}

}  // namespace
