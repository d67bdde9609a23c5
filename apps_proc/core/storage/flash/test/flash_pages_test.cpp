// Pages, blocks and faults through the flash device.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "flash.h"
#include "flash_testing.h"
#include "npa_testing.h"
#include "sim_bam.h"
#include "sim_chip.h"
#include "sim_nand.h"
#include "zv_power_cut.h"
#include "zvrt.h"
#include "flash_test_page.h"

using flash_testing::ChipBuffer;
using flash_testing::Client;
using flash_testing::Fixture;
using flash_testing::page_pattern;
using flash_test::Page;

namespace {

// Driver calls count blocks and pages from the start of the partition, while the simulated part
// counts from the start of the device. Calls on f.nand therefore need this offset added.
constexpr uint32_t kAppsFirst = 352;  // "0:EFS2APPS" starts here
constexpr uint32_t kPagesPerBlock = 64;

// Turns a partition page into the device page the simulator expects: page 9 becomes 352 * 64 + 9 =
// 22537.
uint32_t device_page(uint32_t partition_page) { return kAppsFirst * kPagesPerBlock + partition_page; }

// Lists the descriptor sizes of one pipe in log order. In these tests pipe 0 carries data being
// written, pipe 1 data being read and pipe 2 the commands. The log keeps growing, so clear it
// before the operation to be measured.
std::vector<uint32_t> sizes_on(uint32_t pipe) {
    std::vector<uint32_t> v;
    for (const SimBam::Descriptor &d : sim_chip_bam(SIM_BAM_NAND_BASE)->descriptor_log()) {
        if (d.pipe == pipe) v.push_back(d.size);
    }
    return v;
}

TEST(FlashPages, AModeThreePageMovesThreeTimes516And500MainBytesAndSixteenSpareBytes) {
    flash_testing::run({}, [](Fixture &) {
        Page p;
        sim_chip_bam(SIM_BAM_NAND_BASE)->clear_logs();
        ASSERT_EQ(p.write(5), FLASH_OK);
        // Three codewords of 516 bytes and one of 500 make up the 2048 main bytes; the 16 spare
        // bytes follow in a descriptor of their own.
        EXPECT_EQ(sizes_on(0), (std::vector<uint32_t>{516, 516, 516, 500, 16}));
        sim_chip_bam(SIM_BAM_NAND_BASE)->clear_logs();
        ASSERT_EQ(p.read(5), FLASH_OK);
        EXPECT_EQ(sizes_on(1), (std::vector<uint32_t>{516, 516, 516, 500, 16}));
        EXPECT_TRUE(p.intact(5));
        // Raw, the page shows its codewords: 516 user bytes each from the
        // start of a 528-byte codeword, and the marker byte left alone.
        std::vector<uint8_t> raw(2048), raw_spare(64);
        ASSERT_EQ(p.c.read(5, 1, raw.data(), raw_spare.data(), FLASH_RAW), FLASH_OK);
        const auto m = page_pattern(5, 2048);
        EXPECT_EQ(0, memcmp(raw.data(), m.data(), 516));
        // The second codeword starts at raw column 528 but holds main data from byte 516 on,
        // because the 12 bytes in between are not user data.
        EXPECT_EQ(0, memcmp(raw.data() + 528, m.data() + 516, 516));
        // The last codeword starts at 3 * 528 = 1584, so the marker column lies 464 bytes inside
        // it. Data must be laid around that byte, or a written page would make its block look bad.
        EXPECT_EQ(raw_spare[0], 0xFF);  // column 2048
        // Main only: the last codeword's 500 bytes.
        sim_chip_bam(SIM_BAM_NAND_BASE)->clear_logs();
        std::vector<uint8_t> host(2048);  // not the chip's memory: carried by the driver
        ASSERT_EQ(p.c.read(5, 1, host.data(), nullptr, FLASH_MAIN), FLASH_OK);
        // No 16-byte descriptor this time, as no spare bytes were asked for.
        EXPECT_EQ(sizes_on(1), (std::vector<uint32_t>{516, 516, 516, 500}));
        EXPECT_EQ(host, m);
    });
}

TEST(FlashPages, FourFlippedBitsInACodewordAreCorrectedAndFiveAreNot) {
    struct Case {
        uint32_t flips;
        dal_result result;
    } const cases[] = {{1, FLASH_OK}, {4, FLASH_OK}, {5, FLASH_FAIL}};
    // Each case runs in a fresh fixture, so flips from one do not add to the next.
    for (const Case &k : cases) {
        flash_testing::run({}, [&](Fixture &f) {
            Page p;
            ASSERT_EQ(p.write(9), FLASH_OK);
            // Byte 528 opens the second codeword, and steps of 40 keep even the fifth flip, at
            // 688, below its end at 1056. The limit of four holds per codeword, so spreading the
            // flips over several would test nothing.
            for (uint32_t i = 0; i < k.flips; ++i) f.nand->flip(device_page(9), 528 + 40 * i, i % 8);
            EXPECT_EQ(p.read(9), k.result) << k.flips;
            if (k.result == FLASH_OK) {
                // The result code alone would not show that the data was repaired, so the bytes
                // are compared too.
                EXPECT_TRUE(p.intact(9)) << k.flips;
            }
        });
    }
}

TEST(FlashPages, AnErasedPageReadsErasedEvenWithThreeFlippedParityBits) {
    // Page 20 is never written. The flips land on columns 2100 to 2104, one bit in each byte:
    // three are still taken for an erased page, five are an error.
    struct Case {
        uint32_t flips;
        dal_result result;
    } const cases[] = {{0, FLASH_PAGE_ERASED}, {3, FLASH_PAGE_ERASED}, {5, FLASH_FAIL}};
    for (const Case &k : cases) {
        flash_testing::run({}, [&](Fixture &f) {
            Page p;
            // Parity bytes of the last codeword: 516 bytes into it.
            for (uint32_t i = 0; i < k.flips; ++i) f.nand->flip(device_page(20), 3 * 528 + 516 + i, 2);
            EXPECT_EQ(p.read(20), k.result) << k.flips;
            if (k.result == FLASH_PAGE_ERASED) {
                // The caller sees clean 0xFF data, although the page itself is no longer entirely
                // 0xFF.
                EXPECT_TRUE(p.main_all(0xFF)) << k.flips;
            }
        });
    }
}

TEST(FlashBlocks, AZeroMarkerOnPageZeroOrPageOneMakesABlockBad) {
    flash_testing::run({}, [](Fixture &f) {
        Page p;
        const uint8_t zero = 0;
        // Programs the marker straight into the array, past the driver, as a factory mark would
        // be. Block 3 gets it on its first page and block 4 on its second, so a check of page 0
        // alone would miss block 4.
        f.nand->array()->program((kAppsFirst + 3) * kPagesPerBlock, 2048, &zero, 1);
        f.nand->array()->program((kAppsFirst + 4) * kPagesPerBlock + 1, 2048, &zero, 1);
        EXPECT_EQ(p.c.block_state(2), uint32_t(FLASH_BLOCK_GOOD));
        EXPECT_EQ(p.c.block_state(3), uint32_t(FLASH_BLOCK_BAD));
        EXPECT_EQ(p.c.block_state(4), uint32_t(FLASH_BLOCK_BAD));
        // The factory's bad block in this partition.
        EXPECT_EQ(p.c.block_state(sim_nand::factory_bad_blocks()[1] - kAppsFirst), uint32_t(FLASH_BLOCK_BAD));
        uint32_t s = 0;
        // The partition has blocks 0 to 159, so 160 is the first one outside. That is out of
        // range, whereas the unknown state 3 below is a plain failure.
        EXPECT_EQ(flash_block_get_state(p.c.handle(), 160, &s), FLASH_OUT_OF_RANGE);
        EXPECT_EQ(flash_block_set_state(p.c.handle(), 2, 3), FLASH_FAIL);
    });
}

TEST(FlashBlocks, ABlockMarkedBadStaysBadAfterARestartAndAnEraseMakesOneGoodAgain) {
    // Declared outside both runs so that the second one starts from the array contents the first
    // one left, which stands for a restart.
    zv_test::FlashImage image;
    flash_testing::Options o;
    o.flash_path = image.path().c_str();
    flash_testing::run(o, [](Fixture &) {
        Page p;
        // Page 448, the first of block 7, so the block holds data when it is marked bad.
        ASSERT_EQ(p.write(7 * kPagesPerBlock), FLASH_OK);
        EXPECT_EQ(flash_block_set_state(p.c.handle(), 7, FLASH_BLOCK_BAD), FLASH_OK);
        EXPECT_EQ(p.c.block_state(7), uint32_t(FLASH_BLOCK_BAD));
        EXPECT_EQ(p.c.block_state(8), uint32_t(FLASH_BLOCK_GOOD));
    });
    flash_testing::run(o, [](Fixture &f) {
        Page p;
        EXPECT_EQ(p.c.block_state(7), uint32_t(FLASH_BLOCK_BAD));
        // These are device numbers: partition block 7 is 352 + 7 = 359, which falls between the
        // two factory blocks.
        EXPECT_EQ(f.nand->bad_blocks(),
                  (std::vector<uint32_t>{sim_nand::factory_bad_blocks()[0], kAppsFirst + 7,
                                         sim_nand::factory_bad_blocks()[1]}));
        // Programming can only clear bits, so a zero marker gets back to 0xFF only through an
        // erase. Whatever the block held is lost.
        EXPECT_EQ(flash_block_set_state(p.c.handle(), 7, FLASH_BLOCK_GOOD), FLASH_OK);
        EXPECT_EQ(p.c.block_state(7), uint32_t(FLASH_BLOCK_GOOD));
    });
}

TEST(FlashPages, RequestsOutsideThePartitionOrAcrossABlockAreRefusedWithTheArrayUntouched) {
    flash_testing::run({}, [](Fixture &f) {
        Page p;
        std::vector<uint8_t> two(2 * 2048);
        // Attaching has already run operations, so the checks compare against this count and not
        // against zero.
        const size_t ops = f.nand->operations().size();
        // In order: pages 63 and 64, which lie in two blocks; a count far beyond the partition;
        // page 10240, the first one outside; the last page and the one after it; and an empty
        // request.
        struct Case {
            uint32_t start, count;
        } const cases[] = {{63, 2}, {0, 0xFFFFFFFFu}, {160 * 64, 1}, {160 * 64 - 1, 2}, {0, 0}};
        for (const Case &k : cases) {
            flash_buffers b{two.data(), 0, uint32_t(two.size()), 0, nullptr, 0, 0, 0};
            const flash_page_req r{k.start, k.count, 2048, 0};
            // The buffer holds two pages, so the huge count would not fit it either. The expected
            // code shows that the range is judged before the buffer size.
            EXPECT_EQ(flash_read_pages(p.c.handle(), FLASH_MAIN, &b, &r), FLASH_OUT_OF_RANGE) << k.start;
            EXPECT_EQ(flash_write_pages(p.c.handle(), FLASH_MAIN, &b, &r), FLASH_OUT_OF_RANGE) << k.start;
        }
        int32_t results[2] = {7, 7};
        // The second request covers blocks 159 and 160, and only its last block is outside. The 7
        // placed in the results is no result code used here, so any write to them would show.
        flash_erase_req in{0, 1, results}, out{159, 2, results};
        flash_erase_req both[2] = {in, out};
        // The whole list is checked before the first erase starts, so one bad request also stops
        // the good one ahead of it.
        EXPECT_EQ(flash_erase_blocks(p.c.handle(), both, 2), FLASH_OUT_OF_RANGE);
        EXPECT_EQ(results[0], 7);  // nothing erased, not even the first
        // The source pages 0 and 1 are valid; the target runs from page 10239 to 10240 and leaves
        // the partition.
        const flash_copy_req copy{0, 160 * 64 - 1, 2};
        EXPECT_EQ(flash_copy_pages(p.c.handle(), &copy, 1), FLASH_OUT_OF_RANGE);
        EXPECT_EQ(f.nand->operations().size(), ops);
        // A buffer too short for the request is bad input.
        flash_buffers small{two.data(), 0, 100, 0, nullptr, 0, 0, 0};
        const flash_page_req one{0, 1, 2048, 0};
        EXPECT_EQ(flash_read_pages(p.c.handle(), FLASH_MAIN, &small, &one), FLASH_FAIL);
        EXPECT_EQ(flash_read_pages(p.c.handle(), 9, &small, &one), FLASH_FAIL);
        EXPECT_EQ(f.nand->operations().size(), ops);
    });
}

TEST(FlashPages, FailedProgramsAndErasesGiveMinusOne) {
    flash_testing::run({}, [](Fixture &f) {
        Page p;
        // Block 1 fails programs only and block 2 fails erases only, so block 1 can still be
        // erased and block 2 still written.
        f.nand->fail_program(kAppsFirst + 1, true);
        f.nand->fail_erase(kAppsFirst + 2, true);
        EXPECT_EQ(p.write(1 * kPagesPerBlock), FLASH_FAIL);
        EXPECT_EQ(p.write(2 * kPagesPerBlock), FLASH_OK);
        int32_t results[3] = {7, 7, 7};
        flash_erase_req r{1, 3, results};
        // One failed block fails the call, but the erase goes on to block 3. A caller has to look
        // at the per-block results to learn which one failed.
        EXPECT_EQ(flash_erase_blocks(p.c.handle(), &r, 1), FLASH_FAIL);
        EXPECT_EQ(results[0], FLASH_OK);
        EXPECT_EQ(results[1], FLASH_FAIL);
        EXPECT_EQ(results[2], FLASH_OK);
        // Block 2 kept its page; block 3 is erased.
        EXPECT_EQ(p.read(2 * kPagesPerBlock), FLASH_OK);
        EXPECT_TRUE(p.intact(2 * kPagesPerBlock));
        EXPECT_EQ(f.nand->erase_count(kAppsFirst + 3), 1u);
        EXPECT_EQ(f.nand->erase_count(kAppsFirst + 2), 0u);
        // Worn out by seeded wear: a block past its life fails its erases.
        f.nand->set_wear(7, 2);
        dal_result last = FLASH_OK;
        // Stops at the first failure. The bound of six keeps the test from looping forever if the
        // block never wears out; the check below then fails.
        for (int i = 0; i < 6 && last == FLASH_OK; ++i) last = p.c.erase(10);
        EXPECT_EQ(last, FLASH_FAIL);
    });
}

TEST(FlashPages, ALostCompletionFailsTheOperationAfter100000PollsAndTheNextOneWorks) {
    flash_testing::run({}, [](Fixture &f) {
        Page p;
        SimBam *bam = sim_chip_bam(SIM_BAM_NAND_BASE);
        // The counter also holds the polls made since the fixture started, so only the difference
        // is compared.
        const uint64_t polls_before = bam->offset_reads(2);
        // Affects one operation only: the write below fails and the one after it completes
        // normally, without a new attach.
        f.nand->lose_completion();
        EXPECT_EQ(p.write(30), FLASH_FAIL);
        // The command pipe was polled 100000 times (each poll reads its
        // offset once) before the driver gave up.
        EXPECT_EQ(bam->offset_reads(2) - polls_before, 100000u);
        EXPECT_EQ(p.write(31), FLASH_OK);
        EXPECT_EQ(p.read(31), FLASH_OK);
        EXPECT_TRUE(p.intact(31));
    });
}

TEST(FlashPages, CopiesMovePagesRaw) {
    flash_testing::run({}, [](Fixture &) {
        Page p;
        ASSERT_EQ(p.write(40), FLASH_OK);
        ASSERT_EQ(p.write(41), FLASH_OK);
        // Copies pages 40 and 41 to 70 and 71.
        const flash_copy_req copy{40, 70, 2};
        EXPECT_EQ(flash_copy_pages(p.c.handle(), &copy, 1), FLASH_OK);
        ASSERT_EQ(p.read(71), FLASH_OK);
        // The data came from page 71 but carries the pattern of page 41, where it was first
        // written.
        EXPECT_TRUE(p.intact(41));
        // Again onto the same bytes: a program only clears bits, so they stay.
        EXPECT_EQ(flash_copy_pages(p.c.handle(), &copy, 1), FLASH_OK);
        EXPECT_EQ(p.read(70), FLASH_OK);
        EXPECT_TRUE(p.intact(40));
    });
}

TEST(FlashVotes, OperationsA100MsApartVoteOnceAnd300MsApartTwice) {
    flash_testing::run({}, [](Fixture &) {
        Page p;  // the probe makes the clients
        // Returns a snapshot of the client's record, so it has to be called again after each step
        // to see new values.
        auto vote = [](const char *resource, const char *client) {
            npa_testing_client c{};
            EXPECT_EQ(npa_testing_find(resource, client, &c), 0) << client;
            return c;
        };
        EXPECT_EQ(vote("/clk/pcnoc", "FLASH-PCNOC").type, NPA_CLIENT_REQUIRED);
        EXPECT_EQ(vote("/clk/zvpic", "FLASH-ZVPIC-TX").type, NPA_CLIENT_REQUIRED);
        // Ten ticks are 100 ms, so this waits 500 ms, well past the 250 ms delay. Without it the
        // first read would find the votes still on and make no new request.
        zvrt_sleep(ZVRT_XO_PER_TICK * 50);  // the votes of the set-up are dropped
        EXPECT_EQ(vote("/clk/pcnoc", "FLASH-PCNOC").active, 0);
        const uint32_t before = vote("/clk/pcnoc", "FLASH-PCNOC").requests;
        ASSERT_EQ(p.read(0), FLASH_PAGE_ERASED);
        EXPECT_EQ(vote("/clk/pcnoc", "FLASH-PCNOC").state, 100000u);
        EXPECT_EQ(vote("/clk/zvpic", "FLASH-ZVPIC-TX").state, 100000u);
        zvrt_sleep(ZVRT_XO_PER_TICK * 10);  // 100 ms
        ASSERT_EQ(p.read(0), FLASH_PAGE_ERASED);
        // Two reads but one request: the second read came before the 250 ms were over, found the
        // votes on and only cleared the timer.
        EXPECT_EQ(vote("/clk/pcnoc", "FLASH-PCNOC").requests, before + 1);
        EXPECT_EQ(vote("/clk/pcnoc", "FLASH-PCNOC").active, 1);
        zvrt_sleep(ZVRT_XO_PER_TICK * 30);  // 300 ms: dropped at 250
        EXPECT_EQ(vote("/clk/pcnoc", "FLASH-PCNOC").active, 0);
        EXPECT_EQ(vote("/clk/zvpic", "FLASH-ZVPIC-TX").active, 0);
        ASSERT_EQ(p.read(0), FLASH_PAGE_ERASED);
        // The votes had been dropped, so this read had to ask again, which makes the second
        // request since the baseline.
        EXPECT_EQ(vote("/clk/pcnoc", "FLASH-PCNOC").requests, before + 2);
        EXPECT_EQ(vote("/clk/zvpic", "FLASH-ZVPIC-TX").requests, before + 2);
    });
}

}  // namespace
