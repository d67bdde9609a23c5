// The buffer layer over the page manager on the NAND model: the bitmap's
// creation and reload, the cache's limit, allocation and frees, quotas and
// reservations, rollback and the queue of freed pointer trees.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "byteorder.h"
#include "fs_buffer_testing.h"
#include "hw_io.h"

using fs_buffer_testing::kPageSize;
using fs_buffer_testing::Stack;
using fs_device_testing::Fixture;

namespace {

// Stands for "no page" in several places: an output page that was not filled in, a group limit
// that is not set, and an empty free queue.
constexpr uint32_t kNone = FS_BUFFER_NONE;
// The page manager's space limit on the 64-block partition; one bitmap
// page covers 8 * 2048 = 16384 pages.
constexpr uint32_t kTotal = 2404;
// 2404 pages fit easily in the 16384 bits of one bitmap page. The bitmap sits at page 1 and page 0
// is in use as well, so a new file system starts with kBitmapPages + 1 = 2 pages in use and page 2
// is the first that can be allocated.
constexpr uint32_t kBitmapPages = 1;

// Copies the page out before releasing it, because the buffer pointer is only good while the page
// is held: a released clean page may be replaced by the next read. It needs no transaction.
std::vector<uint8_t> page_bytes(Stack &s, uint32_t page) {
    std::vector<uint8_t> v(kPageSize);
    const uint8_t *p = s.ops()->take_read(s.b, page);
    memcpy(v.data(), p, kPageSize);
    s.ops()->release(s.b, page);
    return v;
}

// Needs an open transaction, which each caller here provides with txn or begin. A failure is
// recorded without stopping the test, and the result is then whatever the call left in page,
// initially kNone; tests that expect a refusal therefore call the operation directly.
uint32_t allocate(Stack &s, uint32_t group) {
    uint32_t page = kNone;
    EXPECT_EQ(s.ops()->allocate(s.b, group, &page), 0);
    return page;
}

TEST(FsBuffer, AFirstStartCreatesTheBitmapWithPagesUpToItsLastInUse) {
    fs_device_testing::run({}, [](Fixture &) {
        Stack s;
        ASSERT_NE(s.b, nullptr);
        EXPECT_EQ(s.ops()->total(s.b), kTotal);
        EXPECT_EQ(s.special(FS_SPECIAL_BITMAP), 1u);
        // Page 0 plus the bitmap page. With no reservations the committed count equals the in-use
        // count.
        EXPECT_EQ(s.special(FS_SPECIAL_COMMITTED), kBitmapPages + 1);
        EXPECT_EQ(s.special(FS_SPECIAL_IN_USE), kBitmapPages + 1);
        EXPECT_EQ(s.special(FS_SPECIAL_TOTAL), kTotal);
        EXPECT_EQ(s.special(FS_SPECIAL_FREE_QUEUE), kNone);
        for (uint32_t g = 1; g <= 8; ++g) {
            EXPECT_EQ(s.special(FS_SPECIAL_LIMIT(g)), kNone) << g;
            EXPECT_EQ(s.special(FS_SPECIAL_RESERVED(g)), 0u) << g;
            EXPECT_EQ(s.special(FS_SPECIAL_USED(g)), 0u) << g;
        }
        for (uint32_t p = 0; p < kTotal; ++p) EXPECT_EQ(fs_buffer_page_is_free(s.b, p), p > kBitmapPages ? 1 : 0) << p;
        // The page on flash holds the same bits: 1 = free, bit i of word w
        // is page 32w + i, little-endian words.
        const std::vector<uint8_t> bm = page_bytes(s, 1);
        EXPECT_EQ(bm[0], 0xFC);               // pages 0 and 1 in use
        EXPECT_EQ(bm[1], 0xFF);
        EXPECT_EQ(bm[kTotal / 8 - 1], 0xFF);  // 2396..2403 free
        // 2404 / 8 = 300 remainder 4, so byte 300 covers pages 2400..2407 and only its low four
        // bits are set. Bits past the total stay 0, which reads as in use, so a search for a set
        // bit cannot hand out a page beyond the limit.
        EXPECT_EQ(bm[kTotal / 8], 0x0F);      // 2400..2403 free, 2404.. not
        EXPECT_EQ(bm[kTotal / 8 + 1], 0x00);
        // The first allocation is the first free page.
        s.txn([&] { EXPECT_EQ(allocate(s, 0), kBitmapPages + 1); });
    });
}

TEST(FsBuffer, ARestartReadsTheSpecialValuesAndTheBitmapBackEqual) {
    fs_device_testing::run({}, [](Fixture &) {
        std::vector<uint32_t> specials;
        std::vector<int> bits;
        {
            // This stack is gone at the end of the block, so what the second one reports must have
            // been read from flash and cannot come from a cache left in memory.
            Stack s;
            s.txn([&] {
                for (int i = 0; i < 40; ++i) allocate(s, 1 + i % 3);
                s.ops()->set_special(s.b, 3, 77);
                EXPECT_EQ(s.ops()->set_quota(s.b, 5, 100 * kPageSize), 0);
                // One byte short of three pages is rounded up to three, which is the count
                // expected after the restart.
                EXPECT_EQ(s.ops()->set_reservation(s.b, 6, 3 * kPageSize - 1), 0);
            });
            s.txn([&] { s.ops()->free_page(s.b, 10, 2); });
            for (uint32_t n = 0; n < FS_BUFFER_SPECIALS; ++n) specials.push_back(s.special(n));
            for (uint32_t p = 0; p < kTotal; ++p) bits.push_back(fs_buffer_page_is_free(s.b, p));
        }
        Stack again;
        ASSERT_NE(again.b, nullptr);
        for (uint32_t n = 0; n < FS_BUFFER_SPECIALS; ++n) EXPECT_EQ(again.special(n), specials[n]) << n;
        for (uint32_t p = 0; p < kTotal; ++p) EXPECT_EQ(fs_buffer_page_is_free(again.b, p), bits[p]) << p;
        EXPECT_EQ(again.special(3), 77u);
        EXPECT_EQ(again.special(FS_SPECIAL_LIMIT(5)), 100u);
        EXPECT_EQ(again.special(FS_SPECIAL_RESERVED(6)), 3u);
        // 2 initial pages + 40 allocated - 1 freed = 41 in use. Group 6 has allocated nothing, so
        // its whole reservation of 3 comes on top and the committed count is 44.
        EXPECT_EQ(again.special(FS_SPECIAL_COMMITTED), 2u + 40 - 1 + 3);
        EXPECT_EQ(again.special(FS_SPECIAL_IN_USE), 2u + 40 - 1);
        // Read-only over the same flash: the same view, nothing written.
        Stack ro(true);
        ASSERT_NE(ro.b, nullptr);
        EXPECT_EQ(ro.special(3), 77u);
        // Page 10 was freed in the second transaction, so the read-only view must show the last
        // commit and not the one before.
        EXPECT_EQ(fs_buffer_page_is_free(ro.b, 10), 1);
        uint32_t page = 0;
        EXPECT_EQ(ro.ops()->allocate(ro.b, 1, &page), FS_BUFFER_REFUSED);
        EXPECT_EQ(ro.ops()->set_quota(ro.b, 1, 10), FS_BUFFER_REFUSED);
        EXPECT_EQ(ro.ops()->sweep(ro.b), FS_BUFFER_REFUSED);
    });
}

TEST(FsBuffer, AReadOnlyStartOnAFileSystemNeverStartedFails) {
    fs_device_testing::run({}, [](Fixture &) {
        {
            // Only the page manager is brought up here, without the buffer layer, so the flash has
            // no bitmap yet. A normal start would create it; a read-only one may not write and has
            // to end with a null b.
            fs_malloc_open();
            fs_pm *pm = fs_pm_init(&fs_pm_object, fs_device_open(FS_DEVICE_KIND_NAND, 0));
            ASSERT_NE(pm, nullptr);
        }
        Stack ro(true);
        EXPECT_EQ(ro.b, nullptr);
    });
}

TEST(FsBuffer, PagesWrittenInATransactionReadBackAfterARestart) {
    fs_device_testing::run({}, [](Fixture &) {
        std::vector<uint32_t> pages;
        {
            Stack s;
            s.txn([&] {
                for (uint32_t i = 0; i < 12; ++i) {
                    const uint32_t p = allocate(s, 0);
                    uint8_t *w = s.ops()->take_write(s.b, p, 1, FS_BUFFER_WG_DATA);
                    EXPECT_EQ(w[100], 0xFF);   // fresh
                    // Each page gets its own fill value, 1 to 12, so pages swapped or lost across
                    // the restart would show up in the comparison.
                    memset(w, int(i + 1), kPageSize);
                    s.ops()->release(s.b, p);
                    pages.push_back(p);
                }
                // The twelve allocations all change bits in the same bitmap page, so it counts
                // once: 13 changed pages, still within the sixteen that too_large accepts.
                EXPECT_EQ(s.ops()->changed(s.b), 12u + 1);   // and the bitmap page
                EXPECT_EQ(s.ops()->too_large(s.b), 0);
            });
            EXPECT_EQ(s.ops()->changed(s.b), 0u);
        }
        Stack again;
        for (uint32_t i = 0; i < pages.size(); ++i)
            EXPECT_EQ(page_bytes(again, pages[i]), std::vector<uint8_t>(kPageSize, uint8_t(i + 1))) << i;
    });
}

TEST(FsBuffer, MoreThanSixteenChangedPagesMakeATransactionTooLargeAndAPartialFlushCommitsThem) {
    fs_device_testing::run({}, [](Fixture &) {
        Stack s;
        s.ops()->begin(s.b);
        // 17 data pages and the bitmap page they share make 18 changed pages, above the limit of
        // sixteen.
        for (uint32_t i = 0; i < 17; ++i) {
            const uint32_t p = allocate(s, 0);
            s.ops()->take_write(s.b, p, 1, FS_BUFFER_WG_DATA)[0] = uint8_t(i);
            s.ops()->release(s.b, p);
        }
        // too_large only reports. The writes beyond sixteen have all succeeded, and the hard stop
        // comes later, when the FS_BUFFER_SLOTS slots are used up. A caller with a long job is
        // expected to ask and flush in between.
        EXPECT_EQ(s.ops()->too_large(s.b), 1);
        // Commits what has changed so far but leaves the transaction open, so the begin above
        // still needs its end.
        s.ops()->partial_flush(s.b);
        EXPECT_EQ(s.ops()->too_large(s.b), 0);
        EXPECT_EQ(s.ops()->changed(s.b), 0u);
        s.ops()->end(s.b);
    });
}

using FsBufferDeathTest = ::testing::Test;

TEST(FsBufferDeathTest, TakingAThirtyFirstPageForWritingWhileThirtyAreHeldOrDirtyIsFatal) {
    // The first `held` pages stay taken and the others are released dirty. Neither kind can be
    // replaced before a commit, so the thirty-first page finds no slot in any mix of the two.
    const auto body = [](uint32_t held) {
        fs_device_testing::run({}, [&](Fixture &) {
            Stack s;
            s.ops()->begin(s.b);
            // Some held for writing, the rest dirty.
            for (uint32_t i = 0; i < FS_BUFFER_SLOTS; ++i) {
                // Pages 100 to 129 are written without being allocated, so no bitmap bit changes
                // and the number of written pages is exactly what the loop makes it.
                s.ops()->take_write(s.b, 100 + i, 1, FS_BUFFER_WG_DATA);
                if (i >= held) s.ops()->release(s.b, 100 + i);
            }
            s.ops()->take_write(s.b, 200, 1, FS_BUFFER_WG_DATA);
        });
    };
    // The three cases are all dirty, 12 held with 18 dirty, and all held. EXPECT_EXIT runs the
    // body in a child process, so the simulated reset ends that process and not the test run.
    for (uint32_t held : {0u, 12u, 30u})
        EXPECT_EXIT(body(held), testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_buffer:") << held;
}

TEST(FsBuffer, CleanPagesAreReplacedFreelyAndACommitMakesDirtyOnesCleanAgain) {
    fs_device_testing::run({}, [](Fixture &) {
        Stack s;
        // Clean pages are replaced freely: reading 100 pages needs no room.
        for (uint32_t p = 0; p < 100; ++p) page_bytes(s, p);
        s.txn([&] {
            // Fills all slots with dirty pages, the same state as in the death test with held = 0.
            // The only difference is the commit at the end of this transaction, after which page
            // 200 can be taken.
            for (uint32_t i = 0; i < FS_BUFFER_SLOTS; ++i) {
                s.ops()->take_write(s.b, 100 + i, 1, FS_BUFFER_WG_DATA);
                s.ops()->release(s.b, 100 + i);
            }
        });
        // After the commit all 30 are clean again.
        s.txn([&] {
            s.ops()->take_write(s.b, 200, 1, FS_BUFFER_WG_DATA);
            s.ops()->release(s.b, 200);
        });
    });
}

TEST(FsBuffer, AGroupWithALimitOfLPagesAllocatesLMinusOneAndTheNextGetsQuotaExceeded) {
    fs_device_testing::run({}, [](Fixture &) {
        Stack s;
        constexpr uint32_t kLimit = 5;
        s.txn([&] {
            // 5 * 2048 - 100 = 10140 bytes is a little under five pages, and the limit is kept in
            // whole pages.
            ASSERT_EQ(s.ops()->set_quota(s.b, 3, kLimit * kPageSize - 100), 0);   // rounded up to 5 pages
            for (uint32_t i = 0; i < kLimit - 1; ++i) allocate(s, 3);
            uint32_t page = kNone;
            // With four pages used, a fifth would make the used count reach the limit of 5, and
            // that is already refused. The output page must stay untouched on a refusal.
            EXPECT_EQ(s.ops()->allocate(s.b, 3, &page), FS_BUFFER_QUOTA);
            EXPECT_EQ(page, kNone);
            // Other groups are not limited by it.
            allocate(s, 4);
            // Filled with the limit, the reservation and the use, in bytes and not in pages:
            // 10240, 0 and 8192 here.
            uint32_t info[3];
            ASSERT_EQ(s.ops()->group_info(s.b, 3, info), 0);
            EXPECT_EQ(info[0], kLimit * kPageSize);
            EXPECT_EQ(info[1], 0u);
            EXPECT_EQ(info[2], (kLimit - 1) * kPageSize);
            // Moving pages into the full group is refused the same way.
            EXPECT_EQ(s.ops()->move_pages(s.b, 0, 0, 4, 3, 1), FS_BUFFER_QUOTA);
            // Quotas exist for groups 1 to 8. Group 0 can allocate, as other tests do, but cannot
            // be given a limit.
            EXPECT_EQ(s.ops()->set_quota(s.b, 0, 1), FS_BUFFER_REFUSED);
            EXPECT_EQ(s.ops()->set_quota(s.b, 9, 1), FS_BUFFER_REFUSED);
        });
    });
}

TEST(FsBuffer, AReservationThatWouldPushTheCommittedCountAboveTheTotalFailsAndChangesNothing) {
    fs_device_testing::run({}, [](Fixture &) {
        Stack s;
        s.txn([&] {
            for (int i = 0; i < 10; ++i) allocate(s, 2);
        });
        std::vector<uint32_t> before;
        for (uint32_t n = 0; n < FS_BUFFER_SPECIALS; ++n) before.push_back(s.special(n));
        // Committed: 2 bitmap pages + 10; a reservation may take the rest.
        const uint32_t fits = kTotal - 12;
        s.txn([&] {
            EXPECT_EQ(s.ops()->set_reservation(s.b, 1, (fits + 1) * kPageSize), FS_BUFFER_NO_SPACE);
            for (uint32_t n = 0; n < FS_BUFFER_SPECIALS; ++n) EXPECT_EQ(s.special(n), before[n]) << n;
            EXPECT_EQ(s.ops()->set_reservation(s.b, 1, fits * kPageSize), 0);
            EXPECT_EQ(s.ops()->committed(s.b), kTotal);
            // Others find no room; the group allocates inside its reservation
            // up to the committed count's limit.
            uint32_t page = kNone;
            // Only 12 pages are really in use, so the bitmap still has plenty of free bits. The
            // refusal comes from the committed count, which keeps the reserved pages for group 1.
            EXPECT_EQ(s.ops()->allocate(s.b, 2, &page), FS_BUFFER_NO_SPACE);
            // Dropping the reservation gives back all 2392 pages, since group 1 has used none of
            // them.
            EXPECT_EQ(s.ops()->set_reservation(s.b, 1, 0), 0);
            EXPECT_EQ(s.ops()->committed(s.b), 12u);
        });
    });
}

TEST(FsBuffer, ARolledBackTransactionLeavesItsPagesFreeAndNothingOnTheNand) {
    fs_device_testing::run({}, [](Fixture &f) {
        Stack s;
        s.txn([&] { allocate(s, 1); });
        std::vector<uint32_t> specials;
        for (uint32_t n = 0; n < FS_BUFFER_SPECIALS; ++n) specials.push_back(s.special(n));
        // Programs and erases are counted on the NAND model itself, so any write during the
        // transaction or the rollback would be noticed, whatever the buffer layer reports.
        const uint32_t programs = f.nand->programs(), erases = f.nand->erases();
        std::vector<uint32_t> taken;
        s.ops()->begin(s.b);
        s.ops()->begin(s.b);   // nested: one commit at the outer end
        for (int i = 0; i < 20; ++i) {
            const uint32_t p = allocate(s, 1 + i % 2);
            memset(s.ops()->take_write(s.b, p, 1, FS_BUFFER_WG_INODE), 0x11, kPageSize);
            s.ops()->release(s.b, p);
            taken.push_back(p);
            EXPECT_EQ(fs_buffer_page_is_free(s.b, p), 0);
        }
        s.ops()->set_special(s.b, 3, 1234);
        // Closes only the inner level. The changes stay in the cache and the program count must
        // not move.
        s.ops()->end(s.b);
        EXPECT_EQ(f.nand->programs(), programs);
        // Takes the place of the outer end: the changed pages, the bitmap bits and the special
        // values all return to the last commit.
        s.ops()->rollback(s.b);
        EXPECT_EQ(f.nand->programs(), programs);
        EXPECT_EQ(f.nand->erases(), erases);
        for (uint32_t p : taken) EXPECT_EQ(fs_buffer_page_is_free(s.b, p), 1) << p;
        for (uint32_t n = 0; n < FS_BUFFER_SPECIALS; ++n) EXPECT_EQ(s.special(n), specials[n]) << n;
        // The same pages are handed out again.
        s.txn([&] {
            std::set<uint32_t> again;
            for (int i = 0; i < 20; ++i) again.insert(allocate(s, 1));
            // Compared as sets because only the choice of pages matters, not their order. The
            // group differs from the first round for half of them, which makes no difference to
            // the bitmap.
            EXPECT_EQ(again, std::set<uint32_t>(taken.begin(), taken.end()));
        });
    });
}

TEST(FsBuffer, AFreedPageStaysLiveForTheCollectorUntilItsFreeIsCommitted) {
    fs_device_testing::run({}, [](Fixture &) {
        Stack s;
        uint32_t p = 0;
        s.txn([&] { p = allocate(s, 1); });
        // Asks through the page manager's own hook, which the collector uses to decide whether a
        // page's contents must be kept.
        auto live = [&](uint32_t page) { return s.pm->liveness(s.pm->liveness_context, page); };
        EXPECT_EQ(live(p), 1);
        EXPECT_EQ(live(p + 1), 0);
        s.ops()->begin(s.b);
        s.ops()->free_page(s.b, p, 1);
        EXPECT_EQ(fs_buffer_page_is_free(s.b, p), 1);
        EXPECT_EQ(live(p), 1);          // a reset now would bring it back
        s.ops()->end(s.b);
        EXPECT_EQ(live(p), 0);
    });
}

// A page counts as live if it is in use at the last commit or in the running transaction. So
// `kept` (in use, then freed) and `fresh` (free, then allocated) are both live until the
// transaction ends, while `gone` (free in both) is dead although its bitmap page is dirty.
TEST(FsBuffer, APageFreeAtTheLastCommitIsDeadWhileTheRunningTransactionChangesItsBitmapPage) {
    fs_device_testing::run({}, [](Fixture &) {
        Stack s;
        uint32_t kept = 0, gone = 0;
        s.txn([&] {
            kept = allocate(s, 1);
            gone = allocate(s, 1);
        });
        s.txn([&] { s.ops()->free_page(s.b, gone, 1); });
        auto live = [&](uint32_t page) { return s.pm->liveness(s.pm->liveness_context, page); };
        s.ops()->begin(s.b);
        s.ops()->free_page(s.b, kept, 1);   // the one bitmap page is now dirty
        EXPECT_EQ(live(gone), 0);
        EXPECT_EQ(live(kept), 1);    // freed, but not on flash yet
        s.ops()->end(s.b);
        EXPECT_EQ(live(kept), 0);
        // A rolled-back free leaves the page in use, a rolled-back
        // allocation leaves it dead.
        uint32_t used = 0;
        s.txn([&] { used = allocate(s, 1); });
        s.ops()->begin(s.b);
        const uint32_t fresh = allocate(s, 1);
        s.ops()->free_page(s.b, used, 1);
        EXPECT_EQ(live(fresh), 1);
        s.ops()->rollback(s.b);
        // After the rollback only the last commit counts: it has `used` in use and `fresh` free.
        EXPECT_EQ(live(used), 1);
        EXPECT_EQ(live(fresh), 0);
    });
}

// A pointer tree of height 1 or 2 over fresh pages: its root, all pages.
struct Tree {
    uint32_t root;
    // The root first, then each child followed by its own leaves.
    std::vector<uint32_t> pages;
};

// Builds 1 + fan pages for height 1 and 1 + fan + fan * fan for height 2, and needs an open
// transaction. Leaves are allocated but never written. Fresh pages read as 0xFF, so the pointer
// entries not set here hold 0xFFFFFFFF and stand for empty.
Tree make_tree(Stack &s, uint32_t height, uint32_t fan, uint32_t group) {
    Tree t;
    t.root = allocate(s, group);
    t.pages.push_back(t.root);
    uint8_t *r = s.ops()->take_write(s.b, t.root, 1, FS_BUFFER_WG_INODE);
    std::vector<uint32_t> children;
    for (uint32_t i = 0; i < fan; ++i) children.push_back(allocate(s, group));
    // The first child goes to byte 8, not byte 0, so code that walks the tree has to skip empty
    // entries and cannot stop at the first one.
    for (uint32_t i = 0; i < fan; ++i) le32_put(r + 4 * (i + 2), children[i]);   // a gap: pointers 0, 1 empty
    s.ops()->release(s.b, t.root);
    for (uint32_t c : children) {
        t.pages.push_back(c);
        uint8_t *cp = s.ops()->take_write(s.b, c, 1, FS_BUFFER_WG_INODE);
        if (height == 2)
            for (uint32_t i = 0; i < fan; ++i) {
                const uint32_t leaf = allocate(s, group);
                le32_put(cp + 4 * i, leaf);
                t.pages.push_back(leaf);
            }
        s.ops()->release(s.b, c);
    }
    return t;
}

TEST(FsBuffer, AFreedPointerTreeIsHandedBackOnePagePerAllocationAndUpToTenPerCommit) {
    fs_device_testing::run({}, [](Fixture &) {
        Stack s;
        Tree t;
        s.txn([&] { t = make_tree(s, 2, 4, 1); });   // 1 + 4 + 16 pages
        ASSERT_EQ(t.pages.size(), 21u);
        EXPECT_EQ(s.special(FS_SPECIAL_USED(1)), 21u);
        const uint32_t committed = s.ops()->committed(s.b);
        s.txn([&] {
            // Height 2, 21 pages, charged to group 1. The page count is passed in, which lets the
            // accounting drop at once without the tree being walked.
            s.ops()->free_tree(s.b, t.root, 2, 21, 1);
            // Accounted at once, the pages still in use.
            EXPECT_EQ(s.special(FS_SPECIAL_USED(1)), 0u);
            EXPECT_EQ(s.ops()->committed(s.b), committed - 21);
            EXPECT_NE(s.special(FS_SPECIAL_FREE_QUEUE), kNone);
        });
        // The queue page (one of the tree's leaves) and ten more went back
        // to the bitmap at that commit.
        uint32_t free_now = 0;
        for (uint32_t p : t.pages) free_now += uint32_t(fs_buffer_page_is_free(s.b, p));
        // The commit is limited to ten pages, so a large tree does not make one commit long; 21 -
        // 10 = 11 pages are still waiting in the queue.
        EXPECT_EQ(free_now, 10u);
        // Allocations take the rest from the queue first.
        std::set<uint32_t> got;
        s.txn([&] {
            // Eleven allocations at one queued page each drain the queue exactly, so its special
            // value goes back to kNone. The new owner is another group, as queued pages no longer
            // belong to the old one.
            for (uint32_t i = 0; i < 11; ++i) got.insert(allocate(s, 2));
        });
        EXPECT_EQ(s.special(FS_SPECIAL_FREE_QUEUE), kNone);
        std::set<uint32_t> tree_pages(t.pages.begin(), t.pages.end());
        for (uint32_t p : got) EXPECT_TRUE(tree_pages.count(p)) << p;
        // Every page of the tree is free or handed out again, none twice.
        uint32_t accounted = 0;
        // 10 free pages and 11 handed out make 21. A page handed out twice would appear once in
        // the set and leave the sum short.
        for (uint32_t p : t.pages) accounted += uint32_t(fs_buffer_page_is_free(s.b, p)) + uint32_t(got.count(p));
        EXPECT_EQ(accounted, 21u);
    });
}

TEST(FsBuffer, MovingPagesBetweenGroupsMovesTheirAccounting) {
    fs_device_testing::run({}, [](Fixture &) {
        Stack s;
        s.txn([&] {
            for (int i = 0; i < 6; ++i) allocate(s, 1);
            // Four of the six pages go from group 1 to group 2, which leaves 2 and 4.
            EXPECT_EQ(s.ops()->move_pages(s.b, 0, 1, 1, 2, 4), 0);
            EXPECT_EQ(s.special(FS_SPECIAL_USED(1)), 2u);
            EXPECT_EQ(s.special(FS_SPECIAL_USED(2)), 4u);
            // Group 12 lies outside 1 to 8, so the pages leave the count of group 2 and are added
            // to no other.
            EXPECT_EQ(s.ops()->move_pages(s.b, 0, 1, 2, 12, 4), 0);   // to no group
            EXPECT_EQ(s.special(FS_SPECIAL_USED(2)), 0u);
            // 2 initial pages + 6 allocated. Moving changes who is charged, not how many pages are
            // in use or committed.
            EXPECT_EQ(s.ops()->committed(s.b), 8u);
            EXPECT_EQ(s.special(FS_SPECIAL_IN_USE), 8u);
        });
    });
}

}  // namespace
