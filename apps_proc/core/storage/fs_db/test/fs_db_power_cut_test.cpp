// Power cuts in a database transaction of many records: cut at each of its
// first NAND programs in turn, the restarted database holds all of the
// transaction or none of it, and the bitmap marks exactly the tree's pages
// (with page 0 and the bitmap) as in use.
#include <gtest/gtest.h>

#include "fs_db_testing.h"
#include "zv_power_cut.h"

using fs_db_testing::Bytes;
using fs_db_testing::DbStack;
using fs_device_testing::Fixture;

namespace {

using Records = std::vector<std::pair<Bytes, Bytes>>;

Bytes cut_key_of(uint32_t i) {
    char s[16];
    snprintf(s, sizeof s, "r%05u", i);
    return s;
}
Bytes cut_value_of(uint32_t i, uint32_t version) { return Bytes(60 + i % 70, char('a' + (i + version) % 26)); }

// 120 records committed before, in transactions of 20.
void base(DbStack &s) {
    for (uint32_t n = 0; n < 120; n += 20) {
        s.ops()->begin(s.b);
        for (uint32_t i = n; i < n + 20; ++i) ASSERT_EQ(s.insert(cut_key_of(2 * i), cut_value_of(i, 0)), 0);
        s.ops()->end(s.b);
    }
}

// The transaction that is cut: new records between the old ones, old ones
// replaced and a run of them deleted (merges, pages freed).
void work(DbStack &s) {
    s.ops()->begin(s.b);
    for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(s.insert(cut_key_of(2 * i + 1), cut_value_of(i, 1)), 0);
    for (uint32_t i = 40; i < 50; ++i) ASSERT_EQ(s.replace(cut_key_of(2 * i), cut_value_of(i, 2)), 0);
    for (uint32_t i = 60; i < 110; ++i) ASSERT_EQ(s.remove(cut_key_of(2 * i)), 0);
    s.ops()->end(s.b);
}

Records before_work() {
    Records r;
    for (uint32_t i = 0; i < 120; ++i) r.emplace_back(cut_key_of(2 * i), cut_value_of(i, 0));
    return r;
}

Records after_work() {
    std::map<Bytes, Bytes> m;
    for (uint32_t i = 0; i < 120; ++i) m[cut_key_of(2 * i)] = cut_value_of(i, 0);
    for (uint32_t i = 0; i < 40; ++i) m[cut_key_of(2 * i + 1)] = cut_value_of(i, 1);
    for (uint32_t i = 40; i < 50; ++i) m[cut_key_of(2 * i)] = cut_value_of(i, 2);
    for (uint32_t i = 60; i < 110; ++i) m.erase(cut_key_of(2 * i));
    return Records(m.begin(), m.end());
}

TEST(FsDbPowerCut, ATransactionOfManyRecordsCutAtEachOfItsProgramsRestartsWithAllOrNoneAndTheBitmapAgrees) {
    uint32_t cuts = 0, whole = 0, none = 0;
    for (uint32_t n = 1; n < 60; ++n) {
        zv_test::FlashImage image;
        const zv_test::PowerCut cut{SimNandController::Cut::Program, n, n * 2654435761u};
        const zv_test::Outcome outcome = zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
            fs_device_testing::run(fs_device_testing::on(path), [&](Fixture &) {
                DbStack s;
                base(s);
                cut.arm();
                work(s);
            });
        });
        bool finished = false;
        zv_test::in_parent([&] {
            finished = outcome == zv_test::Outcome::Finished;
            fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
                DbStack s;
                ASSERT_NE(s.db, nullptr) << n;
                const Records got = s.scan();
                const bool all = got == after_work(), nothing = got == before_work();
                EXPECT_TRUE(all || nothing) << "program " << n << ": " << got.size() << " records";
                if (finished) {
                    EXPECT_TRUE(all) << n;
                }
                whole += all;
                none += nothing;
                // In use: page 0, the bitmap page and the tree, nothing else.
                EXPECT_EQ(s.special(FS_SPECIAL_FREE_QUEUE), FS_BUFFER_NONE);
                const std::set<uint32_t> tree = s.tree_pages();
                std::set<uint32_t> used;
                for (uint32_t p = 0; p < s.ops()->total(s.b); ++p)
                    if (fs_buffer_page_is_free(s.b, p) == 0) used.insert(p);
                std::set<uint32_t> expect = tree;
                expect.insert({0u, 1u});
                EXPECT_EQ(used, expect) << "program " << n;
                EXPECT_EQ(s.ops()->committed(s.b), expect.size()) << n;
                // And it takes new work.
                s.ops()->begin(s.b);
                EXPECT_EQ(s.insert("after", "cut"), 0);
                s.ops()->end(s.b);
                EXPECT_EQ(s.lookup("after"), "cut");
            });
            ++cuts;
        });
        if (finished || ::testing::Test::HasFatalFailure()) break;
    }
    zv_test::in_parent([&] {
        EXPECT_GT(cuts, 3u);
        EXPECT_GT(whole, 0u);
        EXPECT_GT(none, 0u);
    });
}

}  // namespace
