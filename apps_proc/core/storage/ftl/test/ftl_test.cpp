// The flash-partition interface over the flash driver and the NAND model,
// with the model's program and erase failures and bad blocks.
#include "zvapi_ftl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../src/ftl_internal.h"
#include "flash.h"
#include "flash_testing.h"
#include "ftl_testing.h"
#include "sim_nand.h"
#include "zvapi_call.h"
#include "zvapi_dispatch.h"
#include "zv_power_cut.h"

namespace {

using flash_testing::Fixture;
using flash_testing::page_pattern;

constexpr uint32_t kPage = 2048, kPagesPerBlock = 64;

// The test partitions and where they start on the device.
struct Part {
    const char *name;
    uint32_t first, blocks;
};
constexpr Part kP64{"ftl64", 64, 64}, kP16{"ftl16", 144, 16}, kP8{"ftl8", 128, 8},
    kP4{"ftl4", 136, 4}, kP34{"ftl34", 160, 34};

std::vector<uint8_t> table() {
    const std::vector<sim_nand::Partition> parts = {
        {"0:MIBIB", 0, 2},           {"0:EFS2", 20, 24},          {kP64.name, kP64.first, kP64.blocks},
        {kP8.name, kP8.first, kP8.blocks}, {kP4.name, kP4.first, kP4.blocks},
        {kP16.name, kP16.first, kP16.blocks}, {kP34.name, kP34.first, kP34.blocks},
        {"0:EFS2APPS", 352, sim_nand::kToEnd},
    };
    return sim_nand::table_bytes(parts);
}

void run(const std::function<void(Fixture &)> &body, flash_testing::Options o = {}) {
    if (!o.item9) o.item9 = table();
    flash_testing::run(o, [&](Fixture &f) {
        body(f);
        ftl_testing::forget();   // closes what the test left open, forgets the lock with the chip
    });
}

// Bytes of logical page lpa, as a test writes them.
std::vector<uint8_t> pages(uint32_t lpa, uint32_t count, uint32_t seed = 0) {
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < count; ++i) {
        const auto p = page_pattern(lpa + i, kPage, seed);
        v.insert(v.end(), p.begin(), p.end());
    }
    return v;
}

std::vector<uint8_t> read(zvapi_FTL_handle h, uint32_t lpa, uint32_t count) {
    std::vector<uint8_t> v(count * kPage, 0x5A);
    EXPECT_EQ(zvapi_FTL_Read_lpa(h, lpa, count, v.data()), ZVAPI_FTL_OK) << lpa;
    return v;
}

bool erased(const std::vector<uint8_t> &v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0xFF; });
}

// Writes the first pages of each logical block in [first, last].
void fill_blocks(zvapi_FTL_handle h, uint32_t first, uint32_t last, uint32_t count = 3) {
    for (uint32_t b = first; b <= last; ++b) {
        const auto data = pages(b * kPagesPerBlock, count, b);
        ASSERT_EQ(zvapi_FTL_Write_lpa(h, b * kPagesPerBlock, count, data.data()), ZVAPI_FTL_OK) << b;
    }
}

void expect_blocks(zvapi_FTL_handle h, uint32_t first, uint32_t last, uint32_t count = 3) {
    for (uint32_t b = first; b <= last; ++b)
        EXPECT_EQ(read(h, b * kPagesPerBlock, count), pages(b * kPagesPerBlock, count, b)) << "block " << b;
}

bool marked_bad(Fixture &f, uint32_t device_block) {
    const std::vector<uint32_t> bad = f.nand->bad_blocks();
    return std::find(bad.begin(), bad.end(), device_block) != bad.end();
}

zvapi_FTL_info info_of(zvapi_FTL_handle h) {
    zvapi_FTL_info i{};
    EXPECT_EQ(zvapi_FTL_Get_info(h, &i), ZVAPI_FTL_OK);
    return i;
}

// Marks device blocks bad as the factory would, through a client.
void mark_bad_blocks(const Part &p, std::initializer_list<uint32_t> blocks) {
    flash_testing::Client c;
    ASSERT_EQ(c.open(p.name), FLASH_OK);
    for (uint32_t b : blocks) ASSERT_EQ(flash_block_set_state(c.handle(), b, FLASH_BLOCK_BAD), FLASH_OK);
}

TEST(Ftl, UsableBlocksLeaveAReserveOfAboutThreePercent) {
    const struct {
        uint32_t physical, usable;
    } cases[] = {{64, 61}, {1024, 991}, {16, 14}, {8, 6}, {4, 2}, {2, 0}, {1, 0}, {0, 0}};
    for (const auto &c : cases) EXPECT_EQ(ftl::usable_blocks(c.physical), c.usable) << c.physical;
}

TEST(Ftl, SixtyFourPhysicalBlocksOfferSixtyOneWithTheirGeometry) {
    run([](Fixture &) {
        zvapi_FTL_handle h = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&h, kP64.name), ZVAPI_FTL_OK);
        const zvapi_FTL_info i = info_of(h);
        EXPECT_EQ(i.erase_block_count, 61u);
        EXPECT_EQ(i.lpa_count, 61u * 64);
        EXPECT_EQ(i.lpa_size_in_kbytes, 2u);
        EXPECT_EQ(i.erase_block_size_in_kbytes, 128u);
        EXPECT_EQ(i.maker_id, 0xEFu);
        EXPECT_EQ(i.device_id, 0xBAu);
        EXPECT_GT(strnlen(i.device_name, sizeof i.device_name), 0u);
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
        EXPECT_EQ(h, nullptr);
    });
}

TEST(Ftl, AThousandAndTwentyFourPhysicalBlocksOffer991) {
    flash_testing::Options o;
    o.part = SimNandConfig{};
    const uint8_t id[4] = {0x98, 0xDA, 0x90, 0x15};   // 2,048 blocks of 64 pages
    std::memcpy(o.part->id, id, 4);
    o.item9 = sim_nand::table_bytes({{"0:MIBIB", 0, 2}, {"0:EFS2", 20, 24}, {"ftl1024", 1024, 1024}});
    run(
        [&](Fixture &f) {
            sim_nand::Geometry g;
            g.blocks = 2048;
            sim_nand::Array big(g);
            sim_nand::Array *fitted = f.nand->array();
            f.nand->reset(&big, *o.part);
            zvapi_FTL_handle h = nullptr;
            ASSERT_EQ(zvapi_FTL_Open(&h, "ftl1024"), ZVAPI_FTL_OK);
            EXPECT_EQ(info_of(h).erase_block_count, 991u);
            EXPECT_EQ(info_of(h).lpa_count, 991u * 64);
            // The last page is there to write and read.
            const auto data = pages(991 * 64 - 1, 1);
            EXPECT_EQ(zvapi_FTL_Write_lpa(h, 991 * 64 - 1, 1, data.data()), ZVAPI_FTL_OK);
            EXPECT_EQ(read(h, 991 * 64 - 1, 1), data);
            EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
            ftl_testing::forget();
            f.nand->reset(fitted, *o.part);
        },
        o);
}

TEST(Ftl, ANameOpenedTwiceSharesItsHandleAndNeedsTwoCloses) {
    run([](Fixture &) {
        zvapi_FTL_handle a = nullptr, b = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&a, kP16.name), ZVAPI_FTL_OK);
        ASSERT_EQ(zvapi_FTL_Open(&b, kP16.name), ZVAPI_FTL_OK);
        EXPECT_EQ(a, b);
        zvapi_FTL_handle first = a;
        EXPECT_EQ(zvapi_FTL_Close(&a), ZVAPI_FTL_OK);
        EXPECT_EQ(a, nullptr);
        // Still open for the other caller.
        EXPECT_EQ(read(b, 0, 1).size(), kPage);
        EXPECT_EQ(zvapi_FTL_Close(&b), ZVAPI_FTL_OK);
        // Closed: nothing is open any more.
        std::vector<uint8_t> buf(kPage);
        EXPECT_EQ(zvapi_FTL_Read_lpa(first, 0, 1, buf.data()), ZVAPI_FTL_NOT_OPEN);
        zvapi_FTL_info i{};
        EXPECT_EQ(zvapi_FTL_Get_info(first, &i), ZVAPI_FTL_NOT_OPEN);
        EXPECT_EQ(zvapi_FTL_Close(&first), ZVAPI_FTL_NOT_OPEN);
    });
}

TEST(Ftl, NamesUpTo31CharactersAreAcceptedAndLongerOrEmptyOnesRefused) {
    run([](Fixture &) {
        zvapi_FTL_handle h = nullptr;
        const std::string n31(31, 'p'), n32(32, 'p');
        // 31 characters pass the checks; the driver knows no such partition.
        EXPECT_EQ(zvapi_FTL_Open(&h, n31.c_str()), ZVAPI_FTL_FAILED);
        EXPECT_EQ(zvapi_FTL_Open(&h, n32.c_str()), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(zvapi_FTL_Open(&h, ""), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(zvapi_FTL_Open(&h, nullptr), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(zvapi_FTL_Open(nullptr, kP16.name), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(h, nullptr);
        // A handle that is no slot is refused.
        ASSERT_EQ(zvapi_FTL_Open(&h, kP16.name), ZVAPI_FTL_OK);
        ftl_slot fake{};
        zvapi_FTL_handle bogus = &fake;
        EXPECT_EQ(zvapi_FTL_Close(&bogus), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(zvapi_FTL_Erase_block(bogus, 0, 1), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(zvapi_FTL_Close(nullptr), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
    });
}

TEST(Ftl, WithTwoDistinctPartitionsOpenAThirdHasNoBounceBufferButAnOpenOneReopens) {
    run([](Fixture &) {
        zvapi_FTL_handle a = nullptr, b = nullptr, c = nullptr, again = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&a, kP16.name), ZVAPI_FTL_OK);
        ASSERT_EQ(zvapi_FTL_Open(&b, kP8.name), ZVAPI_FTL_OK);
        EXPECT_EQ(zvapi_FTL_Open(&c, kP64.name), ZVAPI_FTL_NO_MEMORY);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(zvapi_FTL_Open(&again, kP8.name), ZVAPI_FTL_OK);
        EXPECT_EQ(again, b);
        // The slot the failed open tried is free again: after a close the
        // third opens.
        EXPECT_EQ(zvapi_FTL_Close(&a), ZVAPI_FTL_OK);
        EXPECT_EQ(zvapi_FTL_Open(&c, kP64.name), ZVAPI_FTL_OK);
        for (zvapi_FTL_handle *h : {&b, &again, &c}) EXPECT_EQ(zvapi_FTL_Close(h), ZVAPI_FTL_OK);
    });
}

TEST(Ftl, PagesAndBlocksOutsideThePartitionAreRefused) {
    run([](Fixture &) {
        zvapi_FTL_handle h = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&h, kP16.name), ZVAPI_FTL_OK);
        const zvapi_FTL_info i = info_of(h);
        std::vector<uint8_t> buf(2 * kPage);
        const struct {
            uint32_t lpa, count;
            int32_t result;
        } cases[] = {
            {i.lpa_count - 1, 2, ZVAPI_FTL_BAD_PARAMETER}, {i.lpa_count, 1, ZVAPI_FTL_BAD_PARAMETER},
            {0, 0, ZVAPI_FTL_BAD_PARAMETER},               {0xFFFFFFFFu, 2, ZVAPI_FTL_BAD_PARAMETER},
            {i.lpa_count - 1, 1, ZVAPI_FTL_OK},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(zvapi_FTL_Read_lpa(h, c.lpa, c.count, buf.data()), c.result) << c.lpa << " " << c.count;
            EXPECT_EQ(zvapi_FTL_Write_lpa(h, c.lpa, c.count, buf.data()), c.result) << c.lpa << " " << c.count;
        }
        EXPECT_EQ(zvapi_FTL_Read_lpa(h, 0, 1, nullptr), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(zvapi_FTL_Erase_block(h, i.erase_block_count - 1, 2), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(zvapi_FTL_Erase_block(h, 0, 0), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(zvapi_FTL_Erase_block(h, i.erase_block_count - 1, 1), ZVAPI_FTL_OK);
        EXPECT_EQ(zvapi_FTL_Get_info(h, nullptr), ZVAPI_FTL_BAD_PARAMETER);
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
    });
}

TEST(Ftl, APartitionWithoutEnoughGoodBlocksDoesNotOpen) {
    // All four bad; or three of eight, one more than its reserve of two.
    run([](Fixture &) {
        mark_bad_blocks(kP4, {0, 1, 2, 3});
        mark_bad_blocks(kP8, {1, 4, 6});
        zvapi_FTL_handle h = nullptr;
        EXPECT_EQ(zvapi_FTL_Open(&h, kP4.name), ZVAPI_FTL_NO_GOOD_BLOCKS);
        EXPECT_EQ(zvapi_FTL_Open(&h, kP8.name), ZVAPI_FTL_NO_GOOD_BLOCKS);
        EXPECT_EQ(h, nullptr);
        // Nothing stayed held: two others open.
        zvapi_FTL_handle a = nullptr, b = nullptr;
        EXPECT_EQ(zvapi_FTL_Open(&a, kP16.name), ZVAPI_FTL_OK);
        EXPECT_EQ(zvapi_FTL_Open(&b, kP64.name), ZVAPI_FTL_OK);
        EXPECT_EQ(zvapi_FTL_Close(&a), ZVAPI_FTL_OK);
        EXPECT_EQ(zvapi_FTL_Close(&b), ZVAPI_FTL_OK);
    });
}

TEST(Ftl, PagesRoundTripAcrossBlocksAndBadBlocksAreSkipped) {
    run([](Fixture &f) {
        mark_bad_blocks(kP16, {1});
        zvapi_FTL_handle h = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&h, kP16.name), ZVAPI_FTL_OK);
        // 100 pages from page 60: blocks 0, 1 and 2, more than one run.
        const auto data = pages(60, 100);
        ASSERT_EQ(zvapi_FTL_Write_lpa(h, 60, 100, data.data()), ZVAPI_FTL_OK);
        EXPECT_EQ(read(h, 60, 100), data);
        // Logical block 1 lies in device block 2: block 1 is bad.
        flash_testing::Client c;
        ASSERT_EQ(c.open(kP16.name), FLASH_OK);
        std::vector<uint8_t> raw(kPage);
        ASSERT_EQ(c.read(2 * kPagesPerBlock, 1, raw.data(), nullptr, FLASH_MAIN), FLASH_OK);
        EXPECT_EQ(raw, pages(64, 1));
        // A page never written reads erased.
        EXPECT_TRUE(erased(read(h, 200, 1)));
        EXPECT_EQ(zvapi_FTL_Erase_block(h, 1, 1), ZVAPI_FTL_OK);
        EXPECT_TRUE(erased(read(h, 64, 64)));
        EXPECT_EQ(read(h, 60, 4), pages(60, 4));
        EXPECT_FALSE(marked_bad(f, kP16.first + 2));
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
    });
}

TEST(Ftl, ReadBytesAcrossAPageBoundaryJoinsTheEndOfOnePageAndTheStartOfTheNext) {
    run([](Fixture &) {
        zvapi_FTL_handle h = nullptr;
        ASSERT_EQ(ftl_open(&h, kP16.name), FTL_OK);
        const auto data = pages(0, 4);
        ASSERT_EQ(ftl_write_lpa(h, 0, 4, data.data()), FTL_OK);
        uint8_t ten[10];
        ASSERT_EQ(ftl_read_bytes(h, kPage - 5, 10, ten), FTL_OK);
        EXPECT_EQ(0, std::memcmp(ten, data.data() + kPage - 5, 10));
        // A leading part, two whole pages and a trailing part.
        std::vector<uint8_t> more(2 * kPage + 100);
        ASSERT_EQ(ftl_read_bytes(h, 1000, uint32_t(more.size()), more.data()), FTL_OK);
        EXPECT_EQ(0, std::memcmp(more.data(), data.data() + 1000, more.size()));
        // Within one page.
        ASSERT_EQ(ftl_read_bytes(h, 3 * kPage + 7, 10, ten), FTL_OK);
        EXPECT_EQ(0, std::memcmp(ten, data.data() + 3 * kPage + 7, 10));
        zvapi_FTL_info i{};
        ASSERT_EQ(ftl_get_info(h, &i), FTL_OK);
        const uint32_t total = i.lpa_count * kPage;
        EXPECT_EQ(ftl_read_bytes(h, 0, total + 1, more.data()), FTL_FAILED);
        EXPECT_EQ(ftl_read_bytes(h, total - 5, 10, ten), FTL_BAD_PARAMETER);
        EXPECT_EQ(ftl_read_bytes(h, total, 1, ten), FTL_BAD_PARAMETER);
        EXPECT_EQ(ftl_read_bytes(h, 0, 0, ten), FTL_BAD_PARAMETER);
        EXPECT_EQ(ftl_read_bytes(h, 0, 1, nullptr), FTL_BAD_PARAMETER);
        EXPECT_EQ(ftl_read_bytes(h, total - 5, 5, ten), FTL_OK);
        EXPECT_EQ(ftl_close(&h), FTL_OK);
        EXPECT_EQ(ftl_read_bytes(reinterpret_cast<zvapi_FTL_handle>(&i), 0, 1, ten), FTL_NOT_INITIALISED);
    });
}

// ftl16: 14 usable blocks and 2 spares, none bad: logical k is device block
// 144 + k until a block is retired.
TEST(Ftl, AProgramFailureRetiresTheBlockAndKeepsEveryBlocksData) {
    run([](Fixture &f) {
        zvapi_FTL_handle h = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&h, kP16.name), ZVAPI_FTL_OK);
        fill_blocks(h, 3, 13);
        const uint32_t k = 2;
        const auto head = pages(k * kPagesPerBlock, 10, 77);
        ASSERT_EQ(zvapi_FTL_Write_lpa(h, k * kPagesPerBlock, 10, head.data()), ZVAPI_FTL_OK);
        f.nand->fail_next_program(kP16.first + k);
        const auto tail = pages(k * kPagesPerBlock + 10, 5, 78);
        EXPECT_EQ(zvapi_FTL_Write_lpa(h, k * kPagesPerBlock + 10, 5, tail.data()), ZVAPI_FTL_OK);
        // Bad in the flash and in the bitmap.
        EXPECT_TRUE(marked_bad(f, kP16.first + k));
        EXPECT_TRUE(ftl::is_bad(h, k));
        // The block's first pages moved, the write completed there, and the
        // later blocks read what they held.
        EXPECT_EQ(read(h, k * kPagesPerBlock, 10), head);
        EXPECT_EQ(read(h, k * kPagesPerBlock + 10, 5), tail);
        EXPECT_TRUE(erased(read(h, k * kPagesPerBlock + 15, 1)));
        expect_blocks(h, 3, 13);
        EXPECT_EQ(info_of(h).erase_block_count, 14u);
        // A fresh open (the bitmap read from the flash) sees the same.
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
        ASSERT_EQ(zvapi_FTL_Open(&h, kP16.name), ZVAPI_FTL_OK);
        EXPECT_EQ(read(h, k * kPagesPerBlock, 10), head);
        expect_blocks(h, 3, 13);
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
    });
}

TEST(Ftl, AnEraseFailureRetiresTheBlockAndKeepsTheLaterBlocksData) {
    run([](Fixture &f) {
        zvapi_FTL_handle h = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&h, kP16.name), ZVAPI_FTL_OK);
        fill_blocks(h, 0, 13);
        f.nand->fail_erase(kP16.first + 5, true);
        EXPECT_EQ(zvapi_FTL_Erase_block(h, 5, 1), ZVAPI_FTL_OK);
        EXPECT_TRUE(marked_bad(f, kP16.first + 5));
        EXPECT_TRUE(ftl::is_bad(h, 5));
        EXPECT_TRUE(erased(read(h, 5 * kPagesPerBlock, kPagesPerBlock)));
        expect_blocks(h, 0, 4);
        expect_blocks(h, 6, 13);
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
    });
}

TEST(Ftl, AReplacementThatFailsTooIsRetiredAndTheDataStillMovesIntact) {
    run([](Fixture &f) {
        zvapi_FTL_handle h = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&h, kP16.name), ZVAPI_FTL_OK);
        fill_blocks(h, 0, 13);
        // Block 2 fails its program; device block 10, the new home of
        // logical block 9, fails its erase on the way.
        f.nand->fail_next_program(kP16.first + 2);
        f.nand->fail_erase(kP16.first + 10, true);
        const auto data = pages(2 * kPagesPerBlock + 3, 2, 99);
        EXPECT_EQ(zvapi_FTL_Write_lpa(h, 2 * kPagesPerBlock + 3, 2, data.data()), ZVAPI_FTL_OK);
        EXPECT_TRUE(marked_bad(f, kP16.first + 2));
        EXPECT_TRUE(marked_bad(f, kP16.first + 10));
        expect_blocks(h, 0, 1);
        EXPECT_EQ(read(h, 2 * kPagesPerBlock, 3), pages(2 * kPagesPerBlock, 3, 2));
        EXPECT_EQ(read(h, 2 * kPagesPerBlock + 3, 2), data);
        expect_blocks(h, 3, 13);
        // No spare is left now: the next failure is refused.
        f.nand->fail_program(kP16.first + 4, true);
        EXPECT_EQ(zvapi_FTL_Write_lpa(h, 3 * kPagesPerBlock + 10, 1, data.data()),
                  ZVAPI_FTL_NO_GOOD_BLOCKS);
        EXPECT_FALSE(marked_bad(f, kP16.first + 4));
        expect_blocks(h, 0, 1);
        expect_blocks(h, 3, 13);
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
    });
}

TEST(Ftl, WithNoSpareGoodBlockAFailureIsRefusedBeforeAnythingMoves) {
    run([](Fixture &f) {
        // ftl8: 6 usable blocks; its 2 spares are bad already.
        mark_bad_blocks(kP8, {6, 7});
        zvapi_FTL_handle h = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&h, kP8.name), ZVAPI_FTL_OK);
        fill_blocks(h, 0, 5);
        const uint32_t programs = f.nand->programs(), erases = f.nand->erases();
        f.nand->fail_program(kP8.first + 2, true);
        const auto data = pages(2 * kPagesPerBlock + 3, 1, 5);
        EXPECT_EQ(zvapi_FTL_Write_lpa(h, 2 * kPagesPerBlock + 3, 1, data.data()), ZVAPI_FTL_NO_GOOD_BLOCKS);
        // Only the failed program ran; nothing was erased or marked.
        EXPECT_EQ(f.nand->erases(), erases);
        EXPECT_LE(f.nand->programs(), programs + 1);
        EXPECT_FALSE(marked_bad(f, kP8.first + 2));
        EXPECT_FALSE(ftl::is_bad(h, 2));
        expect_blocks(h, 0, 5);
        f.nand->fail_erase(kP8.first + 4, true);
        EXPECT_EQ(zvapi_FTL_Erase_block(h, 4, 1), ZVAPI_FTL_NO_GOOD_BLOCKS);
        expect_blocks(h, 5, 5);
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
    });
}

TEST(Ftl, WithTwoPartitionsOpenAFailureHasNoBounceBufferAndCopiesNothing) {
    run([](Fixture &f) {
        zvapi_FTL_handle h = nullptr, other = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&h, kP16.name), ZVAPI_FTL_OK);
        fill_blocks(h, 0, 13);
        ASSERT_EQ(zvapi_FTL_Open(&other, kP8.name), ZVAPI_FTL_OK);
        const uint32_t erases = f.nand->erases();
        f.nand->fail_next_program(kP16.first + 2);
        const auto data = pages(2 * kPagesPerBlock + 3, 1, 5);
        EXPECT_EQ(zvapi_FTL_Write_lpa(h, 2 * kPagesPerBlock + 3, 1, data.data()), ZVAPI_FTL_NO_MEMORY);
        EXPECT_EQ(f.nand->erases(), erases);
        EXPECT_FALSE(marked_bad(f, kP16.first + 2));
        expect_blocks(h, 0, 13);
        // With the other partition closed the same write retires the block.
        EXPECT_EQ(zvapi_FTL_Close(&other), ZVAPI_FTL_OK);
        f.nand->fail_next_program(kP16.first + 2);
        EXPECT_EQ(zvapi_FTL_Write_lpa(h, 2 * kPagesPerBlock + 3, 1, data.data()), ZVAPI_FTL_OK);
        EXPECT_TRUE(marked_bad(f, kP16.first + 2));
        EXPECT_EQ(read(h, 2 * kPagesPerBlock + 3, 1), data);
        expect_blocks(h, 0, 13);
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
    });
}

// ---- power cuts during a retirement ---------------------------------------------

// A retirement as a test stages it: every logical block of the partition
// holds a page, but failed + 4 is empty and failed + 7 holds page 20 only;
// the failed block holds kHead pages of its own, and its next page's program
// fails. home_fails: a block (partition-relative) whose erases fail too, a
// new home going bad on the way.
struct Retirement {
    const Part *part;
    uint32_t failed;
    int home_fails;
};
constexpr uint32_t kHead = 4, kTail = 2;

void PrintTo(const Retirement &r, std::ostream *o) { *o << r.part->name << " block " << r.failed; }

uint32_t usable_of(const Retirement &r) { return ftl::usable_blocks(r.part->blocks); }

void retirement_setup(const Retirement &r, zvapi_FTL_handle h) {
    fill_blocks(h, 0, usable_of(r) - 1, 1);
    const uint32_t empty = r.failed + 4, late = r.failed + 7;
    if (empty < usable_of(r)) {
        ASSERT_EQ(zvapi_FTL_Erase_block(h, empty, 1), ZVAPI_FTL_OK);
    }
    if (late < usable_of(r)) {
        ASSERT_EQ(zvapi_FTL_Erase_block(h, late, 1), ZVAPI_FTL_OK);
        const auto page = pages(late * kPagesPerBlock + 20, 1, late);
        ASSERT_EQ(zvapi_FTL_Write_lpa(h, late * kPagesPerBlock + 20, 1, page.data()), ZVAPI_FTL_OK);
    }
    ASSERT_EQ(zvapi_FTL_Erase_block(h, r.failed, 1), ZVAPI_FTL_OK);
    const auto head = pages(r.failed * kPagesPerBlock, kHead, 77);
    ASSERT_EQ(zvapi_FTL_Write_lpa(h, r.failed * kPagesPerBlock, kHead, head.data()), ZVAPI_FTL_OK);
}

// The write whose program fails in the failed block and retires it.
int32_t retirement_write(const Retirement &r, Fixture &f, zvapi_FTL_handle h) {
    f.nand->fail_next_program(r.part->first + r.failed);
    if (r.home_fails >= 0) f.nand->fail_erase(r.part->first + uint32_t(r.home_fails), true);
    const auto tail = pages(r.failed * kPagesPerBlock + kHead, kTail, 78);
    return zvapi_FTL_Write_lpa(h, r.failed * kPagesPerBlock + kHead, kTail, tail.data());
}

// Every block reads what the set-up left, whichever mapping is in force; the
// write in flight is there whole or not at all.
void expect_retirement_data(const Retirement &r, zvapi_FTL_handle h, const std::string &where) {
    const uint32_t empty = r.failed + 4, late = r.failed + 7;
    for (uint32_t b = 0; b < usable_of(r); ++b) {
        const uint32_t first = b * kPagesPerBlock;
        if (b == r.failed) {
            EXPECT_EQ(read(h, first, kHead), pages(first, kHead, 77)) << where;
            const auto tail = read(h, first + kHead, kTail);
            EXPECT_TRUE(erased(tail) || tail == pages(first + kHead, kTail, 78)) << where;
            EXPECT_TRUE(erased(read(h, first + kHead + kTail, kPagesPerBlock - kHead - kTail))) << where;
        } else if (b == empty) {
            EXPECT_TRUE(erased(read(h, first, kPagesPerBlock))) << "block " << b << where;
        } else if (b == late) {
            EXPECT_TRUE(erased(read(h, first, 20))) << "block " << b << where;
            EXPECT_EQ(read(h, first + 20, 1), pages(first + 20, 1, b)) << "block " << b << where;
        } else {
            EXPECT_EQ(read(h, first, 1), pages(first, 1, b)) << "block " << b << where;
        }
    }
}

flash_testing::Options on_image(const zv_test::FlashImage &image) {
    flash_testing::Options o;
    o.flash_path = image.path().c_str();
    return o;
}

class FtlPowerCut : public ::testing::TestWithParam<Retirement> {};

TEST_P(FtlPowerCut, ARetirementCutAtAnyProgramOrEraseLeavesEveryBlockReadable) {
    const Retirement &r = GetParam();
    // How many programs and erases the retirement makes, uncut, on a NAND in
    // memory (so in the cut children too: they must see the same cases).
    uint32_t programs = 0, erases = 0;
    run([&](Fixture &f) {
        zvapi_FTL_handle h = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&h, r.part->name), ZVAPI_FTL_OK);
        retirement_setup(r, h);
        const uint32_t p0 = f.nand->programs(), e0 = f.nand->erases();
        ASSERT_EQ(retirement_write(r, f, h), ZVAPI_FTL_OK);
        programs = f.nand->programs() - p0;
        erases = f.nand->erases() - e0;
        expect_retirement_data(r, h, " (uncut)");
        if (r.home_fails >= 0) {
            EXPECT_TRUE(marked_bad(f, r.part->first + uint32_t(r.home_fails)));
        }
        EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
    });
    ASSERT_GT(programs, 4u + kTail);
    ASSERT_GT(erases, 4u);
    // The first program is the write's own that fails; the last ones write
    // the run again once the block is retired. Cuts there tear the page in
    // flight, as any write's cut does; those between are the retirement's.
    std::vector<zv_test::PowerCut> cuts;
    for (uint32_t n = 2; n + kTail <= programs; ++n) cuts.push_back({SimNandController::Cut::Program, n, n * 7919u});
    for (uint32_t n = 1; n <= erases; ++n) cuts.push_back({SimNandController::Cut::Erase, n, n * 104729u});
    for (const zv_test::PowerCut &cut : cuts) {
        const std::string where = std::string(cut.kind == SimNandController::Cut::Program ? " (cut at program "
                                                                                            : " (cut at erase ") +
                                  std::to_string(cut.n) + ")";
        zv_test::FlashImage image;
        const zv_test::Outcome outcome = zv_test::run_until_power_cut(image, cut, [&](const std::string &) {
            run(
                [&](Fixture &f) {
                    zvapi_FTL_handle h = nullptr;
                    ASSERT_EQ(zvapi_FTL_Open(&h, r.part->name), ZVAPI_FTL_OK);
                    retirement_setup(r, h);
                    cut.arm();
                    retirement_write(r, f, h);
                },
                on_image(image));
        });
        zv_test::in_parent([&] {
            EXPECT_EQ(outcome, zv_test::Outcome::Cut) << where;
            run(
                [&](Fixture &) {
                    zvapi_FTL_handle h = nullptr;
                    ASSERT_EQ(zvapi_FTL_Open(&h, r.part->name), ZVAPI_FTL_OK) << where;
                    expect_retirement_data(r, h, where);
                    // Still a partition that takes writes, and a fresh open agrees.
                    const uint32_t at = (r.failed - 1) * kPagesPerBlock + 30;
                    const auto again = pages(at, 2, 5);
                    EXPECT_EQ(zvapi_FTL_Write_lpa(h, at, 2, again.data()), ZVAPI_FTL_OK);
                    EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
                    ASSERT_EQ(zvapi_FTL_Open(&h, r.part->name), ZVAPI_FTL_OK);
                    expect_retirement_data(r, h, where + " (reopened)");
                    EXPECT_EQ(read(h, at, 2), again) << where;
                    EXPECT_EQ(zvapi_FTL_Close(&h), ZVAPI_FTL_OK);
                },
                on_image(image));
        });
    }
}

// ftl16: 14 usable blocks, two spares (one for the moves, one the journal).
// ftl34: 31 usable, three spares; the new home of failed + 2 fails its
// erase, so the moves start over under a second record page.
INSTANTIATE_TEST_SUITE_P(Cases, FtlPowerCut,
                         ::testing::Values(Retirement{&kP16, 2, -1}, Retirement{&kP34, 26, 29}),
                         [](const ::testing::TestParamInfo<Retirement> &i) {
                             return std::string(i.param.part->name) + (i.param.home_fails >= 0 ? "_homefails" : "");
                         });

TEST(Ftl, ModulesHaveNoRawPartitions) {
    run([](Fixture &) {
        zvapi_dispatch_init();
        for (uint32_t id = ZVAPI_FTL_SERVICE_FIRST; id < ZVAPI_FTL_SERVICE_FIRST + ZVAPI_FTL_SERVICE_COUNT; ++id)
            EXPECT_EQ(zvapi_test::call(id, 0x70004000u, 0x70004100u, {1, 2}), ZVAPI_FTL_NOT_SUPPORTED) << id;
    });
}

}  // namespace
