// Power cuts over the page manager: a seeded script on an aged partition,
// cut at each of its programs and erases in turn; then a read-write start
// on the image must always succeed with every page as its last ended
// transaction left it, the cut transaction whole or absent, the maps in
// agreement, and the partition still taking its space limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "fs_counters.h"
#include "fs_pm_cut_script.h"
#include "sim_nand.h"
#include "zv_power_cut.h"

using fs_device_testing::Fixture;
using fs_device_testing::nand_block;
using fs_pm_test::kPagesPerBlock;
using fs_pm_cut::kWorking;
using fs_pm_test::Pm;

namespace {

constexpr uint32_t kSeed = 3030;

// The aged partition, made once per test process (in the parent). Its name
// is outside the per-test count: a later test's child, which makes it anew
// in its own process, must come to the same names as its parent.
const std::string &template_image() {
    static zv_test::FlashImage *image = nullptr;
    if (image == nullptr) {
        image = new zv_test::FlashImage("aged-partition");
        zv_test::in_parent([&] {
            fs_device_testing::run(fs_device_testing::on(image->path()), [](Fixture &) {
                Pm p;
                fs_pm_cut::age(p);
            });
        });
    }
    return image->path();
}

// The partition's raw pages of one image put back from another: the rest
// of the device is the same in both.
void restore_partition(const std::string &from, const std::string &to) {
    const sim_nand::Geometry g;
    const uint64_t at = uint64_t(fs_device_testing::nand_page(0)) * g.raw_page();
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC), out = open(to.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    EXPECT_TRUE(zv_test::copy_range(in, out, at, at, uint64_t(64) * kPagesPerBlock * g.raw_page()));
    close(in);
    close(out);
}

// The state after a cut: starts, holds exactly the state after `ended` or
// `ended + 1` transactions, maps agree, takes the space limit.
void check_after_cut(const std::string &path, const fs_pm_cut::Script &script, uint32_t ended, const std::string &what,
                     bool fill) {
    fs_device_testing::run(fs_device_testing::on(path), [&](Fixture &) {
        Pm p;
        ASSERT_NE(p.pm, nullptr) << what;
        // The first transaction runs the deferred recovery.
        p.txn([&] {});
        std::vector<int64_t> got(kWorking);
        for (uint32_t l = 0; l < kWorking; ++l) got[l] = p.version(l);
        const bool before = got == fs_pm_cut::model_after(script, ended);
        const bool after = got == fs_pm_cut::model_after(script, ended + 1);
        EXPECT_TRUE(before || after) << what << ": neither the state after " << ended << " nor " << ended + 1
                                     << " transactions";
        EXPECT_EQ(p.maps_disagree(kWorking), "") << what;
        if (!fill) return;
        const uint32_t limit = p.pm->ops->space_limit(p.pm);
        for (uint32_t l = kWorking; l < limit; l += 16)
            p.txn([&] {
                for (uint32_t i = l; i < l + 16 && i < limit; ++i) p.write(i, 9, 1);
            });
        uint32_t wrong = 0;
        for (uint32_t l = kWorking; l < limit; ++l) wrong += p.version(l) != 9;
        EXPECT_EQ(wrong, 0u) << what << ": pages written up to the space limit";
        EXPECT_EQ(p.maps_disagree(limit), "") << what;
    });
}

// Cuts at the n-th program (or erase) for n = first, first + step, ...
// until the script runs to its end before the n-th. Every fourth state
// after a cut is also filled up to the space limit.
void sweep(SimNandController::Cut kind, uint32_t first, uint32_t step) {
    const std::string &aged = template_image();
    const fs_pm_cut::Script script = fs_pm_cut::make_script(kSeed);
    uint32_t cuts = 0;
    zv_test::FlashImage image;
    const std::string progress = image.path() + ".progress";
    for (uint32_t n = first;; n += step) {
        zv_test::in_parent([&] {
            restore_partition(aged, image.path());
            unlink(progress.c_str());
        });
        const zv_test::PowerCut cut{kind, n, n * 7919u + 1};
        const zv_test::Outcome outcome = zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
            fs_device_testing::run(fs_device_testing::on(path), [&](Fixture &f) {
                cut.arm();
                Pm p;
                fs_pm_cut::run(p, script, f.nand, [&](uint32_t t) { fs_pm_cut::note_ended(progress, t + 1); });
            });
        });
        bool finished = false;
        zv_test::in_parent([&] {
            finished = outcome == zv_test::Outcome::Finished;
            const uint32_t ended = fs_pm_cut::ended(progress);
            const std::string what = std::string(kind == SimNandController::Cut::Program ? "program " : "erase ") +
                                     std::to_string(n) + " (" + std::to_string(ended) + " ended)";
            if (finished) {
                EXPECT_EQ(ended, fs_pm_cut::kTransactions) << what;
            }
            check_after_cut(image.path(), script, ended, what, cuts % 4 == 0 || finished);
            unlink(progress.c_str());
            ++cuts;
        });
        if (finished || ::testing::Test::HasFatalFailure()) break;
    }
    zv_test::in_parent([&] { EXPECT_GT(cuts, 1u); });
}

// ---- cuts at chosen steps ---------------------------------------------------

// Runs setup then, armed, work in a child on a fresh image until the n-th
// program; the child may note a number for the parent in the returned
// image's side file.
struct Chosen {
    zv_test::FlashImage image;
    std::string note_path = image.path() + ".note";

    template <typename Setup, typename Work>
    void cut_at_program(uint32_t n, Setup setup, Work work) {
        const zv_test::PowerCut cut{SimNandController::Cut::Program, n, 77};
        const zv_test::Outcome outcome = zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
            fs_device_testing::run(fs_device_testing::on(path), [&](Fixture &f) {
                Pm p;
                setup(p, f);
                cut.arm();
                work(p, f);
            });
        });
        zv_test::in_parent([&] { EXPECT_EQ(outcome, zv_test::Outcome::Cut); });
    }
    void note(uint32_t v) const { fs_pm_cut::note_ended(note_path, v); }
    uint32_t noted() const { return fs_pm_cut::ended(note_path); }
    ~Chosen() {
        zv_test::in_parent([&] { unlink(note_path.c_str()); });
    }
};

// Transactions of one page each until cond holds.
template <typename Cond>
void write_until(Pm &p, uint32_t group, Cond cond) {
    for (uint32_t n = 0; !cond() && n < 3000; ++n) p.txn([&] { p.write(200 + n % 50, 1 + n / 50, group); });
}

TEST(FsPmPowerCut, ACutBetweenALogBlocksLastPageAndItsSuperblockIsMendedByTheStart) {
    Chosen c;
    // The transaction's end goes on the last page of a log block; the
    // superblock that opens the next block is cut.
    c.cut_at_program(
        2,
        [&](Pm &p, Fixture &) {
            for (uint32_t n = 0;; ++n) {
                p.pm->ops->start_transaction(p.pm);
                p.write(7, 5, 1);
                if (fs_pm_log_current_page(&p.pm->log) % kPagesPerBlock == kPagesPerBlock - 1 || n == 3000) break;
                p.pm->ops->end_transaction(p.pm);
            }
            c.note(fs_pm_log_current_page(&p.pm->log) / kPagesPerBlock);
        },
        [&](Pm &p, Fixture &) { p.pm->ops->end_transaction(p.pm); });
    zv_test::in_parent([&] {
        const uint32_t block = c.noted();
        fs_device_testing::run(fs_device_testing::on(c.image.path()), [&](Fixture &) {
            fs_super s{};
            s.page = fs_pm_test::page_buffer();
            ASSERT_EQ(fs_super_open_read_only(&s, fs_pm_test::open_device(), nullptr), 0);
            EXPECT_EQ(uint32_t(s.current) / kPagesPerBlock, block) << "the next block's superblock was cut";
            fs_malloc_open();
            Pm p;
            p.txn([&] {});
            EXPECT_EQ(uint32_t(p.pm->ptable.super.current), (block + 1) * kPagesPerBlock);
            EXPECT_EQ(p.version(7), 5);
            EXPECT_EQ(p.maps_disagree(300), "");
            p.txn([&] { p.write(8, 1, 1); });
            fs_malloc_open();
            Pm again;
            EXPECT_EQ(again.version(7), 5);
            EXPECT_EQ(again.version(8), 1);
        });
    });
}

TEST(FsPmPowerCut, AFreeBlockWhoseFirstPagesAreWrittenIsErasedBeforeItIsUsed) {
    Chosen c;
    // Stream B two pages before the end of its block; a transaction of four
    // pages goes on into a fresh block, and its log page is cut: the fresh
    // block still counts as free, with written first pages.
    c.cut_at_program(
        5,
        [&](Pm &p, Fixture &) {
            write_until(p, 1, [&] { return p.pm->stream[1].ptr % int32_t(kPagesPerBlock) == int32_t(kPagesPerBlock) - 2; });
            const fs_pm_free_queue &q = fs_pm_free_queue_state;
            c.note(q.block[q.take] / kPagesPerBlock);
            p.pm->ops->start_transaction(p.pm);
        },
        [&](Pm &p, Fixture &) {
            for (uint32_t l = 0; l < 4; ++l) p.write(l, 9, 1);
            p.pm->ops->end_transaction(p.pm);
        });
    zv_test::in_parent([&] {
        const uint32_t fresh = c.noted();
        fs_device_testing::run(fs_device_testing::on(c.image.path()), [&](Fixture &f) {
            fs_device_t dev = fs_pm_test::open_device();
            EXPECT_EQ(fs_device_is_erased(dev, fresh * kPagesPerBlock), 0);
            EXPECT_EQ(fs_device_is_erased(dev, fresh * kPagesPerBlock + 1), 0);
            fs_malloc_open();
            Pm p;
            EXPECT_EQ(p.reverse(fresh * kPagesPerBlock), FS_PM_FREE);
            p.txn([&] {});
            EXPECT_EQ(f.nand->erase_count(nand_block(fresh)), 1u) << "erased by the start";
            for (uint32_t l = 0; l < 4; ++l) EXPECT_EQ(p.version(l), -1) << l;
            for (uint32_t t = 0; t < 20; ++t)
                p.txn([&] {
                    for (uint32_t l = 0; l < 8; ++l) p.write(l, t, 1);
                });
            for (uint32_t l = 0; l < 8; ++l) EXPECT_EQ(p.version(l), 19) << l;
            EXPECT_EQ(p.maps_disagree(300), "");
        });
    });
}

// A failed page write commits the log in the middle of its transaction; a
// cut right after must not leave the transaction's first half.
TEST(FsPmPowerCut, ACutRightAfterAFailedPageWriteLeavesNoPartOfItsTransaction) {
    Chosen c;
    c.cut_at_program(
        3,
        [&](Pm &p, Fixture &f) {
            p.txn([&] {
                for (uint32_t l = 0; l < 3; ++l) p.write(l, 1, 1);
            });
            p.pm->ops->start_transaction(p.pm);
            p.write(0, 2, 1);
            c.note(uint32_t(p.pm->stream[1].ptr));
            f.nand->fail_program(nand_block(uint32_t(p.pm->stream[1].ptr) / kPagesPerBlock), true);
        },
        // 1: the failed program, 2: the log page with the failure, 3: the
        // write again, in a fresh block.
        [&](Pm &p, Fixture &) { p.write(1, 2, 1); });
    zv_test::in_parent([&] {
        const uint32_t failed = c.noted();
        fs_device_testing::run(fs_device_testing::on(c.image.path()), [&](Fixture &) {
            fs_malloc_open();
            Pm p;
            p.txn([&] {});
            EXPECT_EQ(p.reverse(failed), FS_PM_BAD) << "the failure applies";
            for (uint32_t l = 0; l < 3; ++l) EXPECT_EQ(p.version(l), 1) << l;
            EXPECT_EQ(p.maps_disagree(300), "");
        });
    });
}

// A transaction whose start made the collector move pages carries those
// moves in its own log page: it costs one log program, and a cut tearing
// that page leaves every page as the last ended transaction left it, the
// moved ones readable at their old places.
uint32_t coprime_stride(uint32_t n) {
    for (uint32_t s : {7u, 11u, 13u, 17u})
        if (n % s != 0) return s;
    return 1;
}

constexpr uint32_t kTagWrite = 1, kTagLog = 8;

uint32_t programs(uint32_t tag) {
    fs_counter_stats w;
    fs_counters_get(FS_COUNT_WRITE, &w);
    return w.by_tag[tag];
}

// Fills the partition to its space limit (version 1), then rewrites pages
// k * stride (version 2) one per transaction until a start moves pages;
// that transaction stays open. Returns the rewrites ended; *logs: the log
// programs before that start.
uint32_t open_a_transaction_after_moves(Pm &p, uint32_t *logs = nullptr) {
    const uint32_t limit = p.pm->ops->space_limit(p.pm), stride = coprime_stride(limit);
    for (uint32_t l = 0; l < limit; l += 16)
        p.txn([&] {
            for (uint32_t i = l; i < l + 16 && i < limit; ++i) p.write(i, 1, 1);
        });
    for (uint32_t k = 0; k < limit; ++k) {
        if (logs != nullptr) *logs = programs(kTagLog);
        p.pm->ops->start_transaction(p.pm);
        if (p.pm->gc_moves > 0) return k;
        p.write(k * stride % limit, 2, 1);
        p.pm->ops->end_transaction(p.pm);
    }
    ADD_FAILURE() << "the collector never moved a page";
    return 0;
}

// Page 0 holds version 3 when the last argument says so.
void expect_rewrites(Pm &p, uint32_t ended, const std::string &what, bool page0_at_3 = false) {
    const uint32_t limit = p.pm->ops->space_limit(p.pm), stride = coprime_stride(limit);
    std::vector<int64_t> want(limit, 1);
    for (uint32_t k = 0; k < ended; ++k) want[k * stride % limit] = 2;
    if (page0_at_3) want[0] = 3;
    uint32_t wrong = 0;
    for (uint32_t l = 0; l < limit; ++l) wrong += p.version(l) != want[l];
    EXPECT_EQ(wrong, 0u) << what;
    EXPECT_EQ(p.maps_disagree(limit), "") << what;
}

TEST(FsPm, ACollectorsMovesAtAStartShareTheTransactionsSingleLogPage) {
    fs_device_testing::run({}, [](Fixture &) {
        Pm p;
        uint32_t logs = 0;
        const uint32_t ended = open_a_transaction_after_moves(p, &logs);
        ASSERT_GT(p.pm->gc_moves, 0u);
        const uint32_t writes = programs(kTagWrite);
        p.write(0, 3, 1);
        p.pm->ops->end_transaction(p.pm);
        EXPECT_EQ(programs(kTagWrite) - writes, 1u);
        EXPECT_EQ(programs(kTagLog) - logs, 1u) << "the moves and the transaction in one log page";
        fs_malloc_open();
        Pm again;
        expect_rewrites(again, ended, "after a restart", true);
    });
}

TEST(FsPmPowerCut, ACutTearingTheLogPageOfATransactionAfterCollectorMovesLosesNothingEnded) {
    Chosen c;
    c.cut_at_program(
        2, [&](Pm &p, Fixture &) { c.note(open_a_transaction_after_moves(p)); },
        // 1: the page written, 2: the log page with the moves and the
        // transaction.
        [&](Pm &p, Fixture &) {
            p.write(0, 3, 1);
            p.pm->ops->end_transaction(p.pm);
        });
    zv_test::in_parent([&] {
        const uint32_t ended = c.noted();
        fs_device_testing::run(fs_device_testing::on(c.image.path()), [&](Fixture &) {
            fs_malloc_open();
            Pm p;
            p.txn([&] {});
            expect_rewrites(p, ended, "after the cut");
            // The collector starts again and the partition still takes its
            // limit's rewrites.
            const uint32_t limit = p.pm->ops->space_limit(p.pm);
            for (uint32_t l = 0; l < limit; l += 16)
                p.txn([&] {
                    for (uint32_t i = l; i < l + 16 && i < limit; ++i) p.write(i, 4, 1);
                });
            uint32_t wrong = 0;
            for (uint32_t l = 0; l < limit; ++l) wrong += p.version(l) != 4;
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(p.maps_disagree(limit), "");
        });
    });
}

// The sweeps in shards, so that they run side by side: shard k cuts at
// the (k + 1)-th program or erase, then every kShards-th after it.
constexpr uint32_t kProgramShards = 8, kEraseShards = 2;

class FsPmProgramCuts : public testing::TestWithParam<uint32_t> {};
class FsPmEraseCuts : public testing::TestWithParam<uint32_t> {};

TEST_P(FsPmEraseCuts, ACutAtAnyEraseOfTheScriptLeavesAWholeConsistentState) {
    sweep(SimNandController::Cut::Erase, 1 + GetParam(), kEraseShards);
}

TEST_P(FsPmProgramCuts, ACutAtAnyProgramOfTheScriptLeavesAWholeConsistentState) {
    sweep(SimNandController::Cut::Program, 1 + GetParam(), kProgramShards);
}

INSTANTIATE_TEST_SUITE_P(Shard, FsPmEraseCuts, testing::Range(0u, kEraseShards));
INSTANTIATE_TEST_SUITE_P(Shard, FsPmProgramCuts, testing::Range(0u, kProgramShards));

}  // namespace
