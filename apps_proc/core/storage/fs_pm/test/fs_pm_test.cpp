// The page manager on the 64-block partition: format, writes and reads,
// bad pages, collection, sweeps, refreshes and the read-only variant.
#include <gtest/gtest.h>

#include <random>

#include "fs_pm_harness.h"
#include "md5.h"

using fs_device_testing::Fixture;
using fs_device_testing::nand_block;
using fs_pm_test::kPagesPerBlock;
using fs_pm_test::Pm;

namespace {

// Six blocks follow from the reserve: five blocks give 320 free pages, short of reserve_high's
// 334, and six give 384. With 64 pages to a block, the data region's 48 blocks end at page 3072.
TEST(FsPm, AFreshPartitionFormatsWithItsReservesAndASuperblockBeforeTheFirstTransaction) {
    fs_device_testing::run({}, [](Fixture &f) {
        Pm p;
        fs_pm *pm = p.pm;
        ASSERT_NE(pm, nullptr);
        EXPECT_EQ(pm->fresh, 1u);
        EXPECT_EQ(pm->region_end, 48u * kPagesPerBlock);
        EXPECT_EQ(pm->ops->space_limit(pm), 2404u);
        EXPECT_EQ(pm->reserve_low, 192u);
        EXPECT_EQ(pm->reserve_high, 334u);
        // Data blocks erased in order until 334 pages were free: six; the
        // first two feed the streams.
        for (uint32_t b = 0; b < 48; ++b)
            EXPECT_EQ(f.nand->erase_count(nand_block(b)), b < 6 ? 1u : 0u) << "block " << b;
        EXPECT_EQ(pm->stream[0].ptr, 0);
        EXPECT_EQ(pm->stream[1].ptr, int32_t(kPagesPerBlock));
        EXPECT_EQ(pm->free_pages, 6u * kPagesPerBlock);
        // A valid superblock is on flash already.
        fs_super s{};
        // The second superblock object needs a page buffer of its own, because it is opened from
        // the device and so tests what is on flash, not what the page manager holds in memory.
        s.page = fs_pm_test::page_buffer();
        ASSERT_EQ(fs_super_open_read_only(&s, p.dev, nullptr), 0);
        EXPECT_NE(fs_super_get(&s, FS_SUPER_OFF_LOG_HEAD), FS_SUPER_NONE);
        // Never written: 0xFF, and -1 at every level.
        EXPECT_EQ(p.version(5), -1);
        // Page 5 has no mapping anywhere, so the lookup has to give -1 whichever level it is asked
        // to stop at, max_level included.
        for (uint32_t level = 0; level <= pm->ptable.max_level; ++level) {
            EXPECT_EQ(fs_ptable_lookup(&pm->ptable, 5, 0, level), -1) << level;
        }
    });
}

}  // namespace

namespace {

// The page manager started again on what the last one left, as after a
// reset.
Pm remount() {
    // The allocator is opened again before the new page manager is built. Once this has run, tests
    // use only the returned Pm and leave the earlier one alone.
    fs_malloc_open();
    return Pm();
}

TEST(FsPm, WritesReadBackAndARewriteLeavesOneLiveCopy) {
    fs_device_testing::run({}, [](Fixture &) {
        Pm p;
        p.txn([&] {
            // The groups cycle 0, 1, 2, so L0 goes to stream A while L1 and L4 go to stream B; the
            // block checks further down depend on this.
            for (uint32_t l = 0; l < 10; ++l) p.write(l, 1, l % 3);
        });
        for (uint32_t l = 0; l < 10; ++l) EXPECT_EQ(p.version(l), 1) << l;
        EXPECT_EQ(p.version(10), -1);
        // The location has to be noted before the rewrite, since afterwards the forward map gives
        // only the new page and the old one could not be checked for garbage.
        const int32_t old = p.forward(4);
        p.txn([&] { p.write(4, 2, 1); });
        EXPECT_EQ(p.version(4), 2);
        const int32_t now = p.forward(4);
        EXPECT_NE(now, old);
        EXPECT_EQ(p.reverse(uint32_t(old)), FS_PM_GARBAGE);
        uint32_t group = 0;
        EXPECT_EQ(p.reverse(uint32_t(now), &group), 4);
        EXPECT_EQ(group, 1u);
        // Groups: 0 in stream A's block, others in B's.
        EXPECT_EQ(uint32_t(p.forward(0)) / kPagesPerBlock, 0u);
        EXPECT_EQ(uint32_t(p.forward(1)) / kPagesPerBlock, 1u);
        EXPECT_EQ(p.maps_disagree(20), "");
        // And after a restart.
        Pm again = remount();
        for (uint32_t l = 0; l < 10; ++l) EXPECT_EQ(again.version(l), l == 4 ? 2 : 1) << l;
        EXPECT_EQ(again.maps_disagree(20), "");
        // A restarted page manager must also accept writes, which shows that its streams and log
        // resumed at usable positions.
        again.txn([&] { again.write(11, 1, 0); });
        EXPECT_EQ(again.version(11), 1);
    });
}

TEST(FsPm, LookupsAgreeBeforeAndAfterTheJournalIsWrittenToTreePages) {
    fs_device_testing::run({}, [](Fixture &) {
        Pm p;
        // Enough transactions that log pages are released and the journal's
        // entries go to tree pages.
        std::vector<int32_t> before;
        for (uint32_t t = 0; t < 60; ++t)
            p.txn([&] {
                // Transaction t writes pages 4t to 4t + 3 with version t, so the expected version
                // of any page is l / 4: L239 is written by t = 59.
                for (uint32_t i = 0; i < 4; ++i) p.write(t * 4 + i, t, i % 2);
            });
        // These locations are taken while the journal still answers many lookups; the same values
        // must come back when tree pages answer instead.
        for (uint32_t l = 0; l < 240; ++l) before.push_back(p.forward(l));
        const uint32_t journal_before = fs_journal_count(&p.pm->ptable.journal);
        // Flush everything the journal holds for released pages.
        for (uint32_t t = 0; t < 40; ++t) p.txn([&] {});
        // The transactions above write no data, yet ending them still moves the log on, which is
        // what lets the journal shrink.
        EXPECT_LT(fs_journal_count(&p.pm->ptable.journal), journal_before);
        EXPECT_NE(fs_super_root_get(&p.pm->ptable.super, 0, 0), FS_SUPER_NONE);   // a forward tree page
        for (uint32_t l = 0; l < 240; ++l) {
            EXPECT_EQ(p.forward(l), before[l]) << l;
            EXPECT_EQ(p.version(l), l / 4) << l;
        }
        EXPECT_EQ(p.maps_disagree(300), "");
        Pm again = remount();
        for (uint32_t l = 0; l < 240; ++l) EXPECT_EQ(again.forward(l), before[l]) << l;
        EXPECT_EQ(again.maps_disagree(300), "");
    });
}

TEST(FsPm, ReplayingAPageTableFlushRemovesExactlyThatTreePagesEntries) {
    fs_device_testing::run({}, [](Fixture &) {
        Pm p;
        fs_ptable *pt = &p.pm->ptable;
        fs_journal *j = &pt->journal;
        const uint32_t before = fs_journal_count(j);
        // Forward entries in two leaf pages (512 entries each) and reverse
        // ones in the first.
        pt->replay_page = 3600;
        pt->journal_logging = 0;
        // With 512 entries to a leaf, keys 3, 100 and 511 fall in leaf 0 and keys 512 and 700 in
        // leaf 1; 511 and 512 test both sides of the boundary.
        for (uint32_t k : {3u, 100u, 511u, 512u, 700u}) pt->ops->set_forward(pt, k, int32_t(k + 1));
        pt->ops->set_reverse(pt, 5, 77, 1);
        ASSERT_EQ(fs_journal_count(j), before + 6);
        const uint32_t flush[2] = {0x01, 0};   // level 1 of the forward table, page key 0
        fs_ptable_replay(pt, FS_PM_LOG_PTABLE_FLUSH, flush);
        // Of the six entries added, the three forward ones below 512 go. Left are forward 512 and
        // 700 and the single reverse entry.
        EXPECT_EQ(fs_journal_count(j), before + 3);
        int32_t v;
        EXPECT_FALSE(fs_journal_find(j, 3, 0x01, &v, nullptr));
        EXPECT_FALSE(fs_journal_find(j, 511, 0x01, &v, nullptr));
        EXPECT_TRUE(fs_journal_find(j, 512, 0x01, &v, nullptr));
        EXPECT_TRUE(fs_journal_find(j, 700, 0x01, &v, nullptr));
        // Key 5 lies within the flushed leaf's range but belongs to the reverse table, 0x41
        // instead of 0x01, so a match on the key alone would wrongly drop it.
        EXPECT_TRUE(fs_journal_find(j, 5, 0x41, &v, nullptr));
    });
}

// The statement runs in a child process, so the fatal error ends only that child; both its exit
// code and its message must match.
TEST(FsPmDeathTest, AWriteOutsideATransactionIsFatal) {
    EXPECT_EXIT(fs_device_testing::run({}, [](Fixture &) {
                    Pm p;
                    p.write(1, 1);
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_pm:");
}

}  // namespace

namespace {

// A model of what each logical page should hold.
struct Model {
    // Indexed by logical page. The signed 64-bit type leaves room for -1, never written, beside
    // the unsigned 32-bit versions that are passed to write.
    std::vector<int64_t> version;
    explicit Model(uint32_t n) : version(n, -1) {}
};

// Compares every page of the model with what the page manager reads, then checks the two maps
// against each other over the same range. The model's size therefore sets how much is covered,
// unwritten pages included.
void check_all(Pm &p, const Model &m, const char *when) {
    uint32_t wrong = 0;
    for (uint32_t l = 0; l < m.version.size(); ++l) {
        const int64_t got = p.version(l);
        // The count goes up only on a mismatch, and only the first five are printed, so a broad
        // failure stays readable while the total below still shows its extent.
        if (got != m.version[l] && ++wrong <= 5) ADD_FAILURE() << when << ": L" << l << " holds " << got << " not " << m.version[l];
    }
    EXPECT_EQ(wrong, 0u) << when;
    EXPECT_EQ(p.maps_disagree(uint32_t(m.version.size())), "") << when;
}

TEST(FsPm, ThePartitionTakesItsSpaceLimitAndKeepsItThroughRandomRewrites) {
    fs_device_testing::run({}, [](Fixture &f) {
        Pm p;
        const uint32_t limit = p.pm->ops->space_limit(p.pm);
        Model m(limit);
        // Steps of 16 up to 2404 make 151 transactions; the last one starts at 2400 and writes
        // only four pages, hence the second bound in the inner loop.
        for (uint32_t l = 0; l < limit; l += 16)
            p.txn([&] {
                for (uint32_t i = l; i < l + 16 && i < limit; ++i) {
                    // One page in five goes to group 0 and the rest to group 1, so both streams
                    // fill and both later hold garbage.
                    p.write(i, 0, i % 5 == 0 ? 0 : 1);
                    m.version[i] = 0;
                }
            });
        check_all(p, m, "filled");
        // The fixed seed makes each run produce the same sequence of rewrites, so a failure can be
        // repeated.
        std::mt19937 rng(2404);
        for (uint32_t t = 0; t < 300; ++t) {
            const uint32_t n = 1 + rng() % 20;
            p.txn([&] {
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t l = rng() % limit;
                    // The same page may be drawn twice in one transaction. Since the model is
                    // advanced right after each write, the second one carries the next version,
                    // and the last write must win.
                    p.write(l, uint32_t(m.version[l] + 1), l % 5 == 0 ? 0 : 1);
                    ++m.version[l];
                }
            });
        }
        check_all(p, m, "rewritten");
        // Every block has been erased since the fill.
        uint32_t erased = 0;
        // A block's first erase only readies it for use; a count above 1 means it was collected
        // and used again. The rewrites average about 3150 pages against the 668 the limit leaves
        // over, so collection has to run.
        for (uint32_t b = 0; b < 48; ++b) erased += f.nand->erase_count(nand_block(b)) > 1;
        EXPECT_GT(erased, 20u);
        Pm again = remount();
        check_all(again, m, "after a restart");
        for (uint32_t t = 0; t < 50; ++t)
            again.txn([&] {
                const uint32_t l = rng() % limit;
                // Every page now goes to group 1, also those written to group 0 before, so a
                // rewrite may change a page's group.
                again.write(l, uint32_t(m.version[l] + 1), 1);
                ++m.version[l];
            });
        check_all(again, m, "written after the restart");
    });
}

}  // namespace

namespace {

// Follows one write through its retries: page 65 in stream B's block fails, page 128 in the next
// free block fails, and page 192 takes the data. Each failure abandons the rest of that block for
// the stream.
TEST(FsPm, AWriteWhoseFirstTwoPagesFailLandsOnTheThirdEachInAFreshBlock) {
    fs_device_testing::run({}, [](Fixture &f) {
        Pm p;
        p.txn([&] { p.write(1, 1, 1); });             // stream B: page 64
        ASSERT_EQ(p.forward(1), int32_t(kPagesPerBlock));
        // The free queue holds the first page of a block, not its number: 128 stands for block 2.
        // This fixes which block the first retry will take.
        EXPECT_EQ(fs_pm_free_queue_state.block[fs_pm_free_queue_state.take], 2u * kPagesPerBlock);
        f.nand->fail_program(nand_block(1), true);    // page 65 fails
        f.nand->fail_program(nand_block(2), true);    // so does the first of the queue's block
        p.txn([&] { p.write(2, 1, 1); });
        EXPECT_EQ(p.forward(2), int32_t(3 * kPagesPerBlock));
        EXPECT_EQ(p.version(2), 1);
        EXPECT_EQ(p.reverse(kPagesPerBlock + 1), FS_PM_BAD);
        EXPECT_EQ(p.reverse(2 * kPagesPerBlock), FS_PM_BAD);
        // The stream stays in the block that worked, just past the page written: 193.
        EXPECT_EQ(p.pm->stream[1].ptr, int32_t(3 * kPagesPerBlock + 1));
        // The faults are lifted before the restart, so the bad marks found afterwards can come
        // only from what was recorded, not from new failures.
        f.nand->fail_program(nand_block(1), false);
        f.nand->fail_program(nand_block(2), false);
        // The failures were logged: a restart sees them.
        Pm again = remount();
        EXPECT_EQ(again.reverse(kPagesPerBlock + 1), FS_PM_BAD);
        EXPECT_EQ(again.reverse(2 * kPagesPerBlock), FS_PM_BAD);
        EXPECT_EQ(again.version(2), 1);
        // L1 sits on page 64 of the block whose page 65 failed. Only the failed page is marked, so
        // data written earlier in the block stays readable.
        EXPECT_EQ(again.version(1), 1);
    });
}

// Blocks 1 to 3 are stream B's block and the next two in the free queue, so the first try and both
// retries fail and the limit of three is reached.
TEST(FsPmDeathTest, AThirdFailedPageWriteIsFatal) {
    EXPECT_EXIT(fs_device_testing::run({}, [](Fixture &f) {
                    Pm p;
                    for (uint32_t b = 1; b <= 3; ++b) f.nand->fail_program(nand_block(b), true);
                    p.txn([&] { p.write(2, 1, 1); });
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_pm:");
}

// The logical pages the file system still needs.
struct Liveness {
    std::vector<bool> dead;
    // A static function, so that it can be handed over as a plain callback with the Liveness as
    // its context. It returns 1 for a page still needed and 0 for a dead one; a page past the end
    // of the vector counts as needed.
    static int cb(void *context, uint32_t logical) {
        const auto *l = static_cast<const Liveness *>(context);
        return logical < l->dead.size() && l->dead[logical] ? 0 : 1;
    }
};

// Returns the first result other than 1, which is 0 for a completed sweep. If the cap of 100000
// calls is reached the result is still 1, so a caller expecting 0 also notices a sweep that never
// ends.
int32_t sweep_to_end(Pm &p, uint32_t *calls) {
    *calls = 0;
    int32_t rc;
    while ((rc = p.pm->ops->sweep(p.pm)) == 1 && *calls < 100000) ++*calls;
    return rc;
}

TEST(FsPm, ASweepCollectsEveryBlockWithGarbageSkipsFullOnesAndUnmapsDeadPages) {
    fs_device_testing::run({}, [](Fixture &f) {
        Pm p;
        Liveness live{std::vector<bool>(200, false)};
        // The page manager is given the address of live, so live has to stay in scope while sweeps
        // run, and later changes to its flags are seen by the collector.
        p.pm->ops->set_liveness_cb(p.pm, Liveness::cb, &live);
        // Block 0 (stream A) full of live pages; stream B's with rewrites.
        p.txn([&] {
            for (uint32_t l = 0; l < kPagesPerBlock; ++l) p.write(l, 1, 0);
        });
        p.txn([&] {
            for (uint32_t l = 100; l < 120; ++l) p.write(l, 1, 1);
        });
        p.txn([&] {
            // L100 to L119 took pages 64 to 83; rewriting the first ten puts them on 84 to 93 and
            // leaves 64 to 73 as the garbage that makes block 1 worth collecting.
            for (uint32_t l = 100; l < 110; ++l) p.write(l, 2, 1);
        });
        live.dead[115] = true;                        // the file system let it go
        const int32_t dead_page = p.forward(115);
        // Each call does one step of the collector; the sweep ends the call
        // after the collector has come back to the block it began at.
        uint32_t calls = 0;
        // Masking rounds the collector's position down to the first page of its block, which works
        // because a block has 64 pages, a power of two: 200 becomes 192.
        const int32_t start = int32_t(p.pm->gc_ptr & ~(kPagesPerBlock - 1));
        EXPECT_EQ(p.pm->ops->sweep(p.pm), 1);
        EXPECT_EQ(p.pm->sweep_target, start);
        // The call that clears sweep_target still returns 1; the 0 comes from the following call.
        // Hence the loop watches the target and not the result.
        while (p.pm->sweep_target != -1 && calls < 100000) {
            EXPECT_EQ(p.pm->ops->sweep(p.pm), 1);
            ++calls;
        }
        EXPECT_GT(calls, 40u);                        // a step for each block at least
        EXPECT_EQ(p.pm->ops->sweep(p.pm), 0);         // then 0, once
        EXPECT_EQ(p.pm->ops->sweep(p.pm), 1);         // a new sweep begins
        // Both counts include the erase made when formatting: 1 means not erased since, 2 means
        // collected once.
        EXPECT_EQ(f.nand->erase_count(nand_block(0)), 1u);   // all live: skipped
        EXPECT_EQ(f.nand->erase_count(nand_block(1)), 2u);   // garbage: collected
        EXPECT_EQ(p.forward(115), -1);
        EXPECT_EQ(p.version(115), -1);
        // Only the link back to L115 must be gone. What the physical page holds now depends on
        // whether its block has been used again, so no exact value is expected.
        EXPECT_NE(p.reverse(uint32_t(dead_page)), 115);
        for (uint32_t l = 0; l < kPagesPerBlock; ++l) EXPECT_EQ(p.version(l), 1) << l;
        for (uint32_t l = 100; l < 120; ++l) {
            if (l == 115) continue;
            EXPECT_EQ(p.version(l), l < 110 ? 2 : 1) << l;
        }
        EXPECT_EQ(p.maps_disagree(200), "");
    });
}

// The rewrites leave garbage in block 1, so the sweep moves its live pages out and then tries the
// erase. Because the copies come first, a failed erase costs the block but no data.
TEST(FsPm, ABlockWhoseEraseFailsIsRetired) {
    fs_device_testing::run({}, [](Fixture &f) {
        Pm p;
        p.txn([&] {
            for (uint32_t l = 0; l < 10; ++l) p.write(l, 1, 1);
        });
        p.txn([&] {
            for (uint32_t l = 0; l < 10; ++l) p.write(l, 2, 1);
        });
        f.nand->fail_erase(nand_block(1), true);
        uint32_t calls = 0;
        EXPECT_EQ(sweep_to_end(p, &calls), 0);
        EXPECT_EQ(p.reverse(kPagesPerBlock), FS_PM_BAD);
        // The block is marked bad twice: in the reverse map, which keeps the page manager off it,
        // and on the device itself.
        EXPECT_EQ(fs_device_bad_block_check(p.dev, 1), FS_DEVICE_BAD_BLOCK);
        for (uint32_t l = 0; l < 10; ++l) EXPECT_EQ(p.version(l), 2) << l;
        f.nand->fail_erase(nand_block(1), false);
        Pm again = remount();
        EXPECT_EQ(again.reverse(kPagesPerBlock), FS_PM_BAD);
        for (uint32_t l = 0; l < 10; ++l) EXPECT_EQ(again.version(l), 2) << l;
    });
}

TEST(FsPm, ARefreshErasesEveryBlockThatHeldDataStaticOnesTooAndChangesNoPage) {
    fs_device_testing::run({}, [](Fixture &f) {
        Pm p;
        const uint32_t limit = p.pm->ops->space_limit(p.pm);
        // The model spans the whole space limit although only 1600 pages are written, so the final
        // check also proves that the refresh maps none of the others.
        Model m(limit);
        // Most of the partition, written once: static data.
        for (uint32_t l = 0; l < 1600; l += 16)
            p.txn([&] {
                for (uint32_t i = l; i < l + 16; ++i) {
                    p.write(i, 0, i % 4 == 0 ? 0 : 1);
                    m.version[i] = 0;
                }
            });
        std::vector<uint32_t> held, erases;
        for (uint32_t b = 0; b < 48; ++b) {
            bool data = false;
            // A reverse entry of 0 or more names a logical page, and one is enough for the block
            // to count as holding data; the scan stops there.
            for (uint32_t pg = b * kPagesPerBlock; pg < (b + 1) * kPagesPerBlock && !data; ++pg) data = p.reverse(pg) >= 0;
            if (data) {
                held.push_back(b);
                erases.push_back(f.nand->erase_count(nand_block(b)));
            }
        }
        ASSERT_GT(held.size(), 20u);
        uint32_t calls = 0;
        int32_t rc;
        while ((rc = p.pm->ops->refresh(p.pm)) == 1 && calls < 200000) ++calls;
        EXPECT_EQ(rc, 0);
        // Each block is compared with its own count from before the refresh. A total would not do,
        // as a few busy blocks could hide a static one that was passed over.
        for (size_t i = 0; i < held.size(); ++i)
            EXPECT_GT(f.nand->erase_count(nand_block(held[i])), erases[i]) << "block " << held[i];
        check_all(p, m, "refreshed");
        EXPECT_EQ(p.pm->ops->refresh(p.pm), 1);   // another may begin
    });
}

// A page of file data the flash can no longer read, met by the collection
// (a refresh moves every page): it moves as it is, still an I/O error for
// its file, nothing stops, and every other page reads as before.
TEST(FsPm, AnUnreadableDataPageMovesAsItIsAndTheRestReadsAsBefore) {
    fs_device_testing::run({}, [](Fixture &f) {
        Pm p;
        Model m(p.pm->ops->space_limit(p.pm));
        for (uint32_t l = 0; l < 400; l += 16)
            p.txn([&] {
                for (uint32_t i = l; i < l + 16; ++i) {
                    p.write(i, 0, i % 4 == 0 ? 0 : 1);
                    m.version[i] = 0;
                }
            });
        const uint32_t victim = 8;   // group 0: a file's data
        const int32_t at = p.forward(victim);
        ASSERT_GE(at, 0);
        // Five flipped bits close together, at offsets 100, 113, 126, 139 and 152, are more than
        // the error correction can repair; the read that follows confirms this before the test
        // goes on.
        for (uint32_t bit = 0; bit < 5; ++bit) f.nand->flip(fs_device_testing::nand_page(uint32_t(at)), 100 + bit * 13, bit);
        ASSERT_NE(fs_pm_read_data(p.pm, victim, p.in), 0);
        uint32_t calls = 0;
        int32_t rc;
        while ((rc = p.pm->ops->refresh(p.pm)) == 1 && calls < 200000) ++calls;
        EXPECT_EQ(rc, 0);
        EXPECT_NE(p.forward(victim), at) << "the page moved";
        EXPECT_NE(fs_pm_read_data(p.pm, victim, p.in), 0) << "and still reads as an I/O error";
        uint32_t wrong = 0;
        for (uint32_t l = 0; l < 400; ++l)
            if (l != victim && p.version(l) != m.version[l] && ++wrong <= 5) ADD_FAILURE() << "L" << l;
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(p.maps_disagree(uint32_t(m.version.size())), "");
    });
}

TEST(FsPm, TheReadOnlyPageManagerRefusesOrIgnoresEveryChange) {
    fs_device_testing::run({}, [](Fixture &f) {
        {
            Pm p;
            p.txn([&] {
                for (uint32_t l = 0; l < 8; ++l) p.write(l, 3, 1);
            });
            p.pm->ops->start_transaction(p.pm);
            p.pm->ops->set_info(p.pm, 2, 0x1234);
            p.pm->ops->end_transaction(p.pm);
        }
        fs_malloc_open();
        // The counters are taken before the read-only manager starts, so the closing comparison
        // covers its start as well as the refused calls.
        const uint32_t programs = f.nand->programs(), erases = f.nand->erases();
        Pm ro(true);
        ASSERT_NE(ro.pm, nullptr);
        fs_pm *pm = ro.pm;
        EXPECT_EQ(pm->ops->get_info(pm, 2), 0x1234u);
        EXPECT_EQ(pm->ops->start_transaction(pm), 1);
        // This write and the set_info after it report nothing; that they had no effect shows only
        // below, where L3 still reads 3 and the info value is still 0x1234.
        ro.write(3, 9);
        pm->ops->set_info(pm, 2, 7);
        pm->ops->end_transaction(pm);
        EXPECT_EQ(pm->ops->sweep(pm), FS_PM_NOT_SUPPORTED);
        EXPECT_EQ(pm->ops->refresh(pm), FS_PM_NOT_SUPPORTED);
        EXPECT_EQ(pm->ops->slot18(pm), FS_PM_NOT_SUPPORTED);
        EXPECT_EQ(pm->ops->slot24(pm), FS_PM_NOT_SUPPORTED);
        EXPECT_EQ(pm->ops->slot13(pm), 1);
        // Both start at 9 so that the zeros checked below must have been stored by the call, even
        // though it returns an error.
        uint32_t a = 9, b = 9;
        EXPECT_EQ(pm->ops->slot21(pm, &a, &b), -6);
        EXPECT_EQ(a + b, 0u);
        EXPECT_EQ(pm->ops->space_limit(pm), 2404u);
        for (uint32_t l = 0; l < 8; ++l) EXPECT_EQ(ro.version(l), 3) << l;
        EXPECT_EQ(pm->ops->get_info(pm, 2), 0x1234u);
        EXPECT_EQ(f.nand->programs(), programs);
        EXPECT_EQ(f.nand->erases(), erases);
    });
}

}  // namespace

namespace {

// Transactions of one small write each until cond holds (at most limit).
template <typename Cond>
uint32_t write_until(Pm &p, Model &m, Cond cond, uint32_t limit = 2000) {
    uint32_t n = 0;
    // The condition is tested before each write, so the result is 0 when it already holds. A
    // result equal to limit means the condition was not seen to hold in time, unless the last
    // write brought it about.
    while (!cond() && n < limit) {
        // Writes cycle through L0 to L99, so the model passed in needs at least 100 entries.
        const uint32_t l = n % 100;
        p.txn([&] { p.write(l, uint32_t(m.version[l] + 1), 1); });
        ++m.version[l];
        ++n;
    }
    return n;
}

// Converts the log's current page to a block of the partition: page 3800, for example, lies in
// block 59, which covers 3776 to 3839.
uint32_t log_block(fs_pm *pm) { return fs_pm_log_current_page(&pm->log) / kPagesPerBlock; }

TEST(FsPm, ABadLogBlockIsSkippedAndMarkedBadOnceTheLogHeadHasPassedIt) {
    fs_device_testing::run({}, [](Fixture &f) {
        Pm p;
        Model m(100);
        // Past the 48 data blocks, so only the log's writer is affected by the fault.
        constexpr uint32_t kBad = 59;
        // The writer in block 59 with its superblock there.
        write_until(p, m, [&] { return log_block(p.pm) == kBad && p.pm->pending_super < 0; });
        ASSERT_EQ(log_block(p.pm), kBad);
        f.nand->fail_program(nand_block(kBad), true);
        // The limit of 5 requires the writer to leave the failing block almost at once, with the
        // transactions still succeeding.
        write_until(p, m, [&] { return log_block(p.pm) != kBad; }, 5);
        EXPECT_EQ(log_block(p.pm), kBad + 1);
        f.nand->fail_program(nand_block(kBad), false);
        // Two marks are told apart here: the log region's own, set at once so the writer stays
        // away, and the device's, which has to wait until the log head has left the block.
        EXPECT_TRUE(fs_logr_is_marked_bad(&p.pm->logr, kBad));
        // Not on the device while the log still needs its pages.
        EXPECT_EQ(fs_device_bad_block_check(p.dev, kBad), 0);
        const uint32_t n = write_until(p, m, [&] { return fs_device_bad_block_check(p.dev, kBad) == FS_DEVICE_BAD_BLOCK; });
        EXPECT_LT(n, 2000u);
        const uint32_t head = fs_super_get(&p.pm->ptable.super, FS_SUPER_OFF_LOG_HEAD);
        EXPECT_NE(head / kPagesPerBlock, kBad);
        check_all(p, m, "log block retired");
        // The writer goes round the region without it.
        const uint32_t erases = f.nand->erase_count(nand_block(kBad));
        // The condition never holds, so all 700 transactions run; an unchanged erase count then
        // shows that the writer did not take the block again.
        write_until(p, m, [&] { return false; }, 700);
        EXPECT_EQ(f.nand->erase_count(nand_block(kBad)), erases);
        Pm again = remount();
        check_all(again, m, "after a restart");
    });
}

// The raw bytes of the partition, as one digest.
std::string partition_md5(Fixture &f) {
    md5_context ctx;
    md5_init(&ctx);
    std::vector<uint8_t> raw(2112);
    for (uint32_t page = 0; page < 64 * kPagesPerBlock; ++page) {
        // Reads the simulated flash array directly and takes 2112 bytes a page, spare bytes
        // included, so a change to either part of any of the 4096 pages alters the digest.
        f.nand->array()->read(fs_device_testing::nand_page(page), 0, raw.data(), uint32_t(raw.size()));
        md5_update(&ctx, raw.data(), uint32_t(raw.size()));
    }
    uint8_t digest[16];
    md5_final(digest, &ctx);
    // The length is given explicitly because a digest may contain zero bytes, which would cut
    // short a string built from a terminated pointer.
    return std::string(reinterpret_cast<char *>(digest), 16);
}

TEST(FsPm, OnAPartitionWithoutASuperblockTheReadOnlyStartGivesNullAndChangesNothing) {
    fs_device_testing::run({}, [](Fixture &f) {
        // Some pages written raw, none of them a superblock.
        fs_device_t dev = fs_pm_test::open_device();
        uint8_t *junk = fs_pm_test::page_buffer(0x5A);
        // One junk page goes into the data region, block 3, and one into the blocks behind it,
        // block 60, so the search for a superblock meets written pages that are not one.
        ASSERT_EQ(fs_device_erase_block(dev, 3, 0), 0);
        ASSERT_EQ(fs_device_write_page(dev, 3 * kPagesPerBlock, junk, 0), 0);
        ASSERT_EQ(fs_device_write_page(dev, 60 * kPagesPerBlock, junk, 0), 0);
        const std::string before = partition_md5(f);
        // The init function is called directly here, without the Pm helper, so the shared object
        // is cleared first and nothing from earlier use can affect the result.
        memset(static_cast<void *>(&fs_pm_object), 0, sizeof fs_pm_object);
        EXPECT_EQ(fs_pm_init_read_only(&fs_pm_object, dev), nullptr);
        EXPECT_EQ(partition_md5(f), before);
    });
}

}  // namespace
