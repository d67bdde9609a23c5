// The device layer over the flash driver and the NAND model: geometry,
// counted and timed operations, erased pages, copies and misuse.
#include <gtest/gtest.h>

#include <string.h>

#include "flash.h"
#include "fs_device_testing.h"
#include "fs_flash_dal_shim.h"
#include "zvrt.h"

using fs_device_testing::Fixture;
using fs_device_testing::kPageSize;
using fs_device_testing::kPagesPerBlock;

namespace {

// Exercises the device layer and the shim against a NAND model, each test running inside its own
// fixture. Most tests open the device, erase a block of their own, act on pages through the
// wrappers or the operation table, and close again. Page numbers count from the start of the
// partition, so block b begins at b * kPagesPerBlock. Page buffers come from the aligned allocator
// because the read and write wrappers stop on any other. The fatal cases run as death tests, in a
// child process.
uint8_t *page_buffer(uint8_t fill) {
    auto *p = static_cast<uint8_t *>(fs_align_malloc(kPageSize));
    memset(p, fill, kPageSize);
    return p;
}

TEST(FsDevice, TheEfsPartitionIsANandOf64BlocksOf64PagesOf2048Bytes) {
    fs_device_testing::run({}, [](Fixture &) {
        fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(fs_device_block_count(dev), 64u);
        EXPECT_EQ(fs_device_pages_per_block(dev), 64u);
        EXPECT_EQ(fs_device_page_size(dev), 2048u);
        // The driver reports kind 2 (NAND): the device type is 0.
        EXPECT_EQ(dev->type, 0u);
        // NAND is kind 0, so the type alone looks like an unset field; this shows that the layer
        // treats it as a real kind.
        EXPECT_TRUE(fs_device_is_nand(dev));
        EXPECT_EQ(dev->flash_pages_per_page, 1u);
        EXPECT_EQ(dev->ops.maker_id(dev), 0xEF);
        EXPECT_EQ(dev->ops.device_id(dev), 0xBA);
        EXPECT_EQ(dev->ops.ecc_state(dev), 2);        // ECC over main and spare
        EXPECT_EQ(dev->ops.slot24(dev), 0);
        EXPECT_EQ(dev->ops.slot32(dev), -1);           // the defaults of the empty slots
        EXPECT_EQ(dev->ops.slot35(dev), 6);
        EXPECT_EQ(dev->ops.slot36(dev), 2);
        // The driver offers none of the pass-through operations.
        EXPECT_EQ(fs_device_driver_a(dev), -1);
        EXPECT_EQ(fs_device_driver_d(dev), -1);
        fs_device_close(dev);
        // Kinds without a device here.
        for (uint32_t kind : {3u, 4u, 5u, 6u, 8u}) EXPECT_EQ(fs_device_open(kind, 0), nullptr) << kind;
    });
}

TEST(FsDevice, EveryReadWriteAndEraseIsCountedWithItsTagAndDuration) {
    fs_device_testing::run({}, [](Fixture &) {
        fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
        ASSERT_NE(dev, nullptr);
        uint8_t *out = page_buffer(0x5A), *in = page_buffer(0);
        // The last argument is the tag. Each operation below uses a different one, so a count
        // filed under the wrong tag shows up.
        ASSERT_EQ(fs_device_erase_block(dev, 3, 9), 0);
        ASSERT_EQ(fs_device_write_page(dev, 3 * kPagesPerBlock + 1, out, 1), 0);
        ASSERT_EQ(fs_device_write_page(dev, 3 * kPagesPerBlock + 2, out, 5), 0);
        // The 1 is must_succeed and the 7 is the tag; a failed read would end the run here instead
        // of returning a code.
        ASSERT_EQ(fs_device_read_page(dev, 3 * kPagesPerBlock + 1, in, 1, 7), 0);
        EXPECT_EQ(memcmp(in, out, kPageSize), 0);
        struct Want {
            uint32_t kind, total;
            std::vector<std::pair<uint32_t, uint32_t>> tags;
        } const wants[] = {{FS_COUNT_ERASE, 1, {{9, 1}}},
                           {FS_COUNT_WRITE, 2, {{1, 1}, {5, 1}}},
                           {FS_COUNT_READ, 1, {{7, 1}}}};
        // Checks the total of each kind as well as the count per tag, so an operation counted
        // twice or under another kind is caught.
        for (const Want &w : wants) {
            fs_counter_stats s;
            fs_counters_get(w.kind, &s);
            EXPECT_EQ(s.total, w.total) << w.kind;
            for (auto [tag, n] : w.tags) EXPECT_EQ(s.by_tag[tag], n) << w.kind << " tag " << tag;
            // Each was timed (the NAND model takes no virtual time, so
            // every duration is 0 us).
            EXPECT_EQ(s.min_time, 0u) << w.kind;
            // Holds for any set of durations that are not negative, so it stays true if the model
            // starts to take time.
            EXPECT_LE(s.max_time, s.sum_time) << w.kind;
        }
        // The durations are the "SystemTimer" counter's, in microseconds.
        const uint64_t before = fs_time_now();
        // The counter runs at 19200 ticks per millisecond: 20 ms is 384000 ticks, which must
        // convert to 20000 us, and 192 ticks to 10 us.
        zvrt_sleep(19200u * 20);   // 20 ms
        EXPECT_EQ(fs_time_to_us(fs_time_now() - before), 20000u);
        EXPECT_EQ(fs_time_to_us(19200), 1000u);
        EXPECT_EQ(fs_time_to_us(192), 10u);
        fs_device_close(dev);
    });
}

TEST(FsDevice, AnErasedPageReadsMinusFiveAndCountsAsErased) {
    fs_device_testing::run({}, [](Fixture &) {
        fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
        ASSERT_NE(dev, nullptr);
        uint8_t *buf = page_buffer(0);
        ASSERT_EQ(fs_device_erase_block(dev, 5, 0), 0);
        // must_succeed is 0 because the erased code is not FLASH_OK and would otherwise be fatal.
        EXPECT_EQ(fs_device_read_page(dev, 5 * kPagesPerBlock, buf, 0, 0), FLASH_PAGE_ERASED);
        EXPECT_EQ(fs_device_is_erased(dev, 5 * kPagesPerBlock), 1);
        EXPECT_EQ(dev->ops.is_block_erased(dev, 5), 1);
        // Writes the last page of the block, 5 * 64 + 63 = 383, so the block check has to go
        // through all 64 pages to find it. The data is all zeros, as far from erased as a page can
        // be.
        ASSERT_EQ(fs_device_write_page(dev, 5 * kPagesPerBlock + 63, buf, 0), 0);
        EXPECT_EQ(fs_device_is_erased(dev, 5 * kPagesPerBlock + 63), 0);
        EXPECT_EQ(dev->ops.is_block_erased(dev, 5), 0);
        fs_device_close(dev);
    });
}

// A program cut short leaves the leading bytes of the page's first codeword
// programmed and its parity erased: the driver reads that as an erased
// page, but written again it would come back damaged.
TEST(FsDevice, APageWhoseProgramWasCutEarlyIsNotErasedWhileOneDisturbedBitIs) {
    fs_device_testing::run({}, [](Fixture &f) {
        fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
        ASSERT_NE(dev, nullptr);
        uint8_t *buf = page_buffer(0);
        ASSERT_EQ(fs_device_erase_block(dev, 6, 0), 0);
        const uint32_t cut = 6 * kPagesPerBlock + 2, disturbed = cut + 1;
        const uint8_t leading[40] = {0x12, 0x34, 0x56, 0x78, 0x00, 0x9A};
        // Programs the array directly, past the driver, so no parity is written. The first byte
        // alone settles it: 0x12 has two one bits and so six zero bits, more than the two allowed
        // per codeword.
        f.nand->array()->program(fs_device_testing::nand_page(cut), 0, leading, sizeof leading);
        // One flipped bit is within the two zero bits a codeword may have, so this page must still
        // pass as erased.
        f.nand->flip(fs_device_testing::nand_page(disturbed), 100, 3);
        EXPECT_EQ(fs_device_read_page(dev, cut, buf, 0, 0), FLASH_PAGE_ERASED) << "the driver's view";
        EXPECT_EQ(fs_device_is_erased(dev, cut), 0);
        EXPECT_EQ(fs_device_is_erased(dev, disturbed), 1);
        // One half-programmed page is enough to make the whole block count as not erased.
        EXPECT_EQ(dev->ops.is_block_erased(dev, 6), 0);
        fs_device_close(dev);
    });
}

TEST(FsDevice, ACopyTheDriverFailsIsReportedFailed) {
    fs_device_testing::run({}, [](Fixture &f) {
        fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
        ASSERT_NE(dev, nullptr);
        uint8_t *buf = page_buffer(0x33);
        ASSERT_EQ(fs_device_erase_block(dev, 1, 0), 0);
        ASSERT_EQ(fs_device_erase_block(dev, 2, 0), 0);
        ASSERT_EQ(fs_device_write_page(dev, kPagesPerBlock, buf, 0), 0);
        // Calls the table entry, not the wrapper, because fs_device_copy_page_raw reduces every
        // failure to -1 and would hide the code checked below. The numbers are flash pages, equal
        // to file-system pages here as there is one per page.
        EXPECT_EQ(dev->ops.copy_page(dev, kPagesPerBlock, 2 * kPagesPerBlock), 0);
        f.nand->fail_program(fs_device_testing::nand_block(2), true);
        EXPECT_EQ(dev->ops.copy_page(dev, kPagesPerBlock, 2 * kPagesPerBlock + 1), FLASH_COPY_WRITE_FAIL);
        EXPECT_EQ(dev->ops.copy_page(dev, kPagesPerBlock, kPagesPerBlock), 0);     // onto itself: nothing
        // The partition has 64 * 64 = 4096 pages, numbered 0 to 4095, so this is the first number
        // out of range. The shim refuses it without asking the driver.
        EXPECT_EQ(dev->ops.copy_page(dev, kPagesPerBlock, 64 * kPagesPerBlock), -1);  // past the partition
        uint8_t *in = page_buffer(0);
        // Reads back the first copy, made before the failure was switched on: the later failures
        // in the same block must not have changed it.
        EXPECT_EQ(fs_device_read_page(dev, 2 * kPagesPerBlock, in, 1, 0), 0);
        EXPECT_EQ(memcmp(in, buf, kPageSize), 0);
        fs_device_close(dev);
    });
}

TEST(FsDevice, ABlockMarkedBadReportsMinusTwelve) {
    fs_device_testing::run({}, [](Fixture &) {
        fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(fs_device_bad_block_check(dev, 7), 0);
        EXPECT_EQ(fs_device_mark_block_bad(dev, 7), 0);
        // The mark must be visible to the next check on the same handle, with no reopening in
        // between.
        EXPECT_EQ(fs_device_bad_block_check(dev, 7), FS_DEVICE_BAD_BLOCK);
        fs_device_close(dev);
    });
}

TEST(FsDevice, AFourthShimOpenGivesNoneWhileThreeAreOpen) {
    fs_device_testing::run({}, [](Fixture &) {
        fs_flash_shim *open[3];
        // s is a reference to the array element, so the loop fills open itself.
        for (fs_flash_shim *&s : open) {
            s = fs_shim::open(FS_DEVICE_PARTITION);
            ASSERT_NE(s, nullptr);
        }
        EXPECT_EQ(fs_shim::open(FS_DEVICE_PARTITION), nullptr);
        uint32_t first = 0, end = 0;
        EXPECT_EQ(fs_shim::partition_range(open[0], &first, &end), 0);
        EXPECT_EQ(first, fs_device_testing::kFirstBlock);
        // The range is half open and in blocks of the device, so end is one past the last of the
        // 64 blocks.
        EXPECT_EQ(end, fs_device_testing::kFirstBlock + 64);
        EXPECT_EQ(fs_shim::close(open[1]), 0);
        // Closing clears the pool entry, and the range query then refuses it. The test may still
        // use the pointer because entries live in a static pool.
        EXPECT_EQ(fs_shim::partition_range(open[1], &first, &end), -1);
        fs_flash_shim *again = fs_shim::open(FS_DEVICE_PARTITION);
        // Open takes the first unused entry, and only the middle one was freed, so the same
        // address comes back.
        EXPECT_EQ(again, open[1]);
        EXPECT_EQ(fs_shim::open("0:NOSUCH"), nullptr);
        // open[1] and again are the same entry, so this closes all three handles.
        for (fs_flash_shim *s : open) fs_shim::close(s);
    });
}

TEST(FsDeviceDeathTest, MisalignedBuffersUnknownKindsAndASecondIndexAreFatal) {
    // Opens a valid device and buffer first, so that the fatal error comes from the call under
    // test. There is no close, since the process is expected to end inside f.
    const auto in_device = [](const std::function<void(fs_device_t, uint8_t *)> &f) {
        fs_device_testing::run({}, [&](Fixture &) {
            fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
            f(dev, page_buffer(0));
        });
    };
    EXPECT_EXIT(in_device([](fs_device_t dev, uint8_t *b) { fs_device_write_page(dev, 0, b + 4, 0); }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_device:");
    // An offset of 64 bytes is refused as well, so aligning to 64 is not enough. must_succeed is
    // 0, which leaves the buffer check as the cause.
    EXPECT_EXIT(in_device([](fs_device_t dev, uint8_t *b) { fs_device_read_page(dev, 0, b + 64, 0, 0); }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_device:");
    // Kind 8 gives null in the first test, while 9 is past FS_DEVICE_KIND_LAST and therefore
    // fatal.
    EXPECT_EXIT(in_device([](fs_device_t, uint8_t *) { fs_device_open(9, 0); }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_device:");
    EXPECT_EXIT(in_device([](fs_device_t, uint8_t *) { fs_device_open(FS_DEVICE_KIND_NAND, 1); }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_device:");
    // A read that must succeed on an erased page.
    EXPECT_EXIT(in_device([](fs_device_t dev, uint8_t *b) { fs_device_read_page(dev, 0, b, 1, 0); }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_device:");
}

}  // namespace
