// Power cuts in the middle of programs and erases: what a fresh chip finds
// on the image afterwards.
#include <gtest/gtest.h>

#include <string>

#include "flash.h"
#include "flash_test_page.h"
#include "flash_testing.h"
#include "sim_nand_ctrl.h"
#include "zv_power_cut.h"

using flash_test::Page;
using flash_testing::Fixture;

namespace {

// The options keep just the pointer from c_str(), so path must stay alive and unchanged until the
// run that uses them is over.
flash_testing::Options on(const std::string &path) {
    flash_testing::Options o;
    o.flash_path = path.c_str();
    return o;
}

// The workload writes pages 0 to 9 in order and is cut at the n-th program; a second chip on the
// same image then reads them back. With n = 4, pages 0 to 2 must be intact, page 3 may fail or
// read erased, and pages 4 to 9 must read erased.
TEST(FlashPowerCut, ACutAtTheNthProgramLeavesThatPageFailedOrErasedAndEveryEarlierOneIntact) {
    struct Case {
        uint32_t n, seed;
    } const cases[] = {{1, 11}, {4, 22}, {7, 33}};
    for (const Case &k : cases) {
        zv_test::FlashImage image;
        const zv_test::PowerCut cut{SimNandController::Cut::Program, k.n, k.seed};
        const zv_test::Outcome outcome = zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
            flash_testing::run(on(path), [&](Fixture &) {
                Page p;
                // Arming comes after the partition is open, so n counts from the first write below
                // and the n-th program is that of page n - 1.
                cut.arm();
                for (uint32_t page = 0; page < 10; ++page) p.write(page);
            });
        });
        zv_test::in_parent([&] {
            EXPECT_EQ(outcome, zv_test::Outcome::Cut);
            flash_testing::run(on(image.path()), [&](Fixture &) {
                Page p;
                for (uint32_t page = 0; page + 1 < k.n; ++page) {
                    EXPECT_EQ(p.read(page), FLASH_OK) << "page " << page << " cut at " << k.n;
                    EXPECT_TRUE(p.intact(page)) << "page " << page << " cut at " << k.n;
                }
                const dal_result cut_page = p.read(k.n - 1);
                // Either result tells a client that the page holds no data; FLASH_OK here would
                // pass off a half-written page as good.
                EXPECT_TRUE(cut_page == FLASH_FAIL || cut_page == FLASH_PAGE_ERASED)
                    << "the page being programmed read " << cut_page << " (seed " << k.seed << ")";
                for (uint32_t page = k.n; page < 10; ++page) EXPECT_EQ(p.read(page), FLASH_PAGE_ERASED) << page;
            });
        });
    }
}

// Fills block 5 (pages 320 to 383), cuts its erase, and sorts the pages on a fresh chip into
// erased, intact and damaged. Both ends are checked as well: page 320 must be erased and page 383
// must still read.
TEST(FlashPowerCut, ACutInAnEraseLeavesTheBlockPartlyErased) {
    zv_test::FlashImage image;
    constexpr uint32_t kBlock = 5, kPpb = 64;
    zv_test::in_parent([&] {
        flash_testing::run(on(image.path()), [&](Fixture &) {
            Page p;
            for (uint32_t page = 0; page < kPpb; ++page) ASSERT_EQ(p.write(kBlock * kPpb + page), FLASH_OK);
        });
    });
    const zv_test::PowerCut cut{SimNandController::Cut::Erase, 1, 5};
    const zv_test::Outcome outcome = zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
        flash_testing::run(on(path), [&](Fixture &) {
            Page p;
            cut.arm();
            p.c.erase(kBlock);
        });
    });
    zv_test::in_parent([&] {
        EXPECT_EQ(outcome, zv_test::Outcome::Cut);
        flash_testing::run(on(image.path()), [&](Fixture &) {
            Page p;
            uint32_t erased = 0, intact = 0, damaged = 0;
            for (uint32_t page = 0; page < kPpb; ++page) {
                const dal_result r = p.read(kBlock * kPpb + page);
                if (r == FLASH_PAGE_ERASED) ++erased;
                else if (r == FLASH_OK && p.intact(kBlock * kPpb + page)) ++intact;
                else ++damaged;
            }
            // The erase got through part of the block, from its start.
            EXPECT_GT(erased, 0u);
            EXPECT_GT(intact, 0u);
            // One page may be caught between the two states at the point the erase had reached.
            EXPECT_LE(damaged, 1u);
            EXPECT_EQ(p.read(kBlock * kPpb), FLASH_PAGE_ERASED);
            EXPECT_EQ(p.read(kBlock * kPpb + kPpb - 1), FLASH_OK);
        });
    });
}

TEST(FlashPowerCut, AWorkloadThatEndsBeforeTheCutIsReportedFinished) {
    zv_test::FlashImage image;
    // One write against a cut at the 50th program: the workload returns before the cut is reached,
    // which must not be taken for a power loss.
    const zv_test::PowerCut cut{SimNandController::Cut::Program, 50, 1};
    const zv_test::Outcome outcome = zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
        flash_testing::run(on(path), [&](Fixture &) {
            Page p;
            cut.arm();
            p.write(0);
        });
    });
    zv_test::in_parent([&] {
        EXPECT_EQ(outcome, zv_test::Outcome::Finished);
        flash_testing::run(on(image.path()), [&](Fixture &) {
            Page p;
            EXPECT_EQ(p.read(0), FLASH_OK);
            EXPECT_TRUE(p.intact(0));
        });
    });
}

}  // namespace
