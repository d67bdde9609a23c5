// The database over the buffer layer and the page manager on the NAND
// model: results of each operation, splits and merges up and down the
// tree against a std::map, cursors across splits, and allocation failures
// deep in a split.
#include <gtest/gtest.h>

#include <random>

using namespace std::string_literals;

#include "fs_db_testing.h"

using fs_db_testing::Bytes;
using fs_db_testing::DbStack;
using fs_device_testing::Fixture;
using Records = std::vector<std::pair<Bytes, Bytes>>;

namespace {

// Zero padding to five digits makes byte order equal number order up to 99999, so the tests can
// reason about neighbours by number. Each key is 6 bytes.
Bytes key_of(uint32_t i) {
    char s[16];
    snprintf(s, sizeof s, "k%05u", i);
    return s;
}
// One letter repeated, picked by i modulo 26: value_of(3, 137) is 137 times 'd'. Records 26 apart
// carry equal values, so a value alone does not identify its record.
Bytes value_of(uint32_t i, uint32_t len = 100) { return Bytes(len, char('a' + i % 26)); }

// A failing ASSERT inside f returns from f only, so end still runs and the transaction does not
// stay open. The caller goes on after such a failure as well.
template <typename F>
void txn(DbStack &s, F &&f) {
    s.ops()->begin(s.b);
    f();
    s.ops()->end(s.b);
}

TEST(FsDb, AnExistingKeyCannotBeInsertedAndAnAbsentOneCannotBeReplacedOrDeleted) {
    fs_device_testing::run({}, [](Fixture &) {
        DbStack s;
        ASSERT_NE(s.db, nullptr);
        EXPECT_EQ(fs_db_height(s.db), 0u);
        txn(s, [&] {
            EXPECT_EQ(s.insert("apple", "1"), 0);
            EXPECT_EQ(s.insert("apple", "2"), FS_DB_EXISTS);
            EXPECT_EQ(s.replace("pear", "3"), FS_DB_ABSENT);
            EXPECT_EQ(s.remove("pear"), FS_DB_ABSENT);
            // A proper prefix of a stored key must not match it.
            EXPECT_EQ(s.remove("appl"), FS_DB_ABSENT);
            EXPECT_EQ(s.replace("apple", "four"), 0);
            EXPECT_EQ(s.insert("", "empty key"), 0);
            // The s suffix keeps the zero byte, giving a 6-byte key. A plain literal would be cut
            // at the zero and collide with "apple". The empty value is a valid record, distinct
            // from an absent one.
            EXPECT_EQ(s.insert("apple\0"s, ""), 0);
        });
        EXPECT_EQ(s.lookup("apple"), "four");
        EXPECT_EQ(s.lookup(""), "empty key");
        EXPECT_EQ(s.lookup("apple\0"s), "");
        EXPECT_EQ(s.lookup("pear"), "<absent>");
        // Byte order, the shorter of a prefix pair first.
        const auto all = s.scan();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[0].first, "");
        EXPECT_EQ(all[1].first, "apple");
        EXPECT_EQ(all[2].first, "apple\0"s);
        uint8_t v[8];
        uint32_t size = sizeof v;
        // The lookup helper folds every non-zero result into "<absent>", so the exact code is
        // checked through the direct call.
        EXPECT_EQ(fs_db_lookup(s.db, DbStack::u("pear"), 4, v, &size), FS_DB_NOT_FOUND);
    });
}

TEST(FsDb, ALookupIntoABufferOneByteTooSmallGivesNameTooLongWithTheFullLength) {
    fs_device_testing::run({}, [](Fixture &) {
        DbStack s;
        const Bytes value = value_of(3, 137);
        txn(s, [&] { ASSERT_EQ(s.insert("key", value), 0); });
        // Zero filled, so that a write past the 136 bytes offered would show in v[136]; the value
        // itself holds no zero byte.
        uint8_t v[137] = {};
        // The size is the buffer's capacity going in and the value's full length coming out, 136
        // in and 137 out here. The caller can retry with what it got back.
        uint32_t size = 136;
        EXPECT_EQ(fs_db_lookup(s.db, DbStack::u("key"), 3, v, &size), FS_DB_TOO_SMALL);
        EXPECT_EQ(size, 137u);
        // The result is an error, yet the part that fits has been copied, unlike with the cursor
        // calls below.
        EXPECT_EQ(Bytes(reinterpret_cast<char *>(v), 136), value.substr(0, 136));
        EXPECT_EQ(v[136], 0);
        size = 137;
        EXPECT_EQ(fs_db_lookup(s.db, DbStack::u("key"), 3, v, &size), 0);
        EXPECT_EQ(size, 137u);
        // A cursor's buffer too small: -2 and nothing copied.
        fs_db_cursor *c = fs_db_cursor_open(s.db, nullptr, 0);
        ASSERT_NE(c, nullptr);
        uint8_t k[2] = {0x55, 0x55};
        uint32_t ks = 2;
        EXPECT_EQ(fs_db_cursor_key(c, k, &ks), FS_DB_CURSOR_SMALL);
        EXPECT_EQ(k[0], 0x55);
        // The only record is passed, so next reports the end, and the cursor then stays readable
        // only as FS_DB_CURSOR_END.
        EXPECT_EQ(fs_db_cursor_next(c), -1);
        ks = 2;
        EXPECT_EQ(fs_db_cursor_key(c, k, &ks), FS_DB_CURSOR_END);
        fs_db_cursor_close(c);
    });
}

TEST(FsDb, InsertingUntilTheRootSplitsRaisesTheHeightAndDeletingEverythingBringsItBackWithItsPagesFree) {
    fs_device_testing::run({}, [](Fixture &) {
        DbStack s;
        const uint32_t committed = s.ops()->committed(s.b);
        const uint32_t root = s.special(FS_SPECIAL_DB_ROOT);
        // A record is 2 + 6 + 100 bytes: 18 fill the 2030-byte data area.
        uint32_t n = 0;
        // One record per transaction, so the loop stops right at the insertion that splits the
        // root.
        while (fs_db_height(s.db) == 0) {
            txn(s, [&] { ASSERT_EQ(s.insert(key_of(n), value_of(n)), 0); });
            ++n;
            // Ends the loop should the height never rise; a failed insertion leaves only the
            // lambda and would not stop it.
            ASSERT_LT(n, 100u);
        }
        // 18 records take 18 * 108 = 1944 bytes of the 2030; a 19th would need 2052, so it is the
        // one that splits.
        EXPECT_EQ(n, 19u);
        EXPECT_EQ(fs_db_height(s.db), 1u);
        EXPECT_NE(s.special(FS_SPECIAL_DB_ROOT), root);
        // More, in transactions small enough for the cache.
        for (; n < 400; n += 20)
            txn(s, [&] {
                // The batches start at 19, so the last one starts at 399 and the minimum cuts it
                // to that single record.
                for (uint32_t i = n; i < std::min(n + 20, 400u); ++i) ASSERT_EQ(s.insert(key_of(i), value_of(i)), 0);
            });
        EXPECT_EQ(fs_db_height(s.db), 1u);
        const std::set<uint32_t> pages = s.tree_pages();
        // The first count already included the empty tree's one page, its root, hence the minus 1.
        EXPECT_EQ(s.ops()->committed(s.b), committed + pages.size() - 1);
        for (uint32_t i = 0; i < 400; i += 37) EXPECT_EQ(s.lookup(key_of(i)), value_of(i)) << i;
        // Deleted from both ends towards the middle.
        for (uint32_t i = 0; i < 200; i += 20)
            txn(s, [&] {
                // Each transaction takes 20 keys from either end: first 0 to 19 and 399 to 380, at
                // last 180 to 199 and 219 to 200. Together they cover all 400.
                for (uint32_t j = i; j < i + 20; ++j) {
                    ASSERT_EQ(s.remove(key_of(j)), 0) << j;
                    ASSERT_EQ(s.remove(key_of(399 - j)), 0) << j;
                }
            });
        EXPECT_EQ(fs_db_height(s.db), 0u);
        for (const auto &r : s.scan()) ADD_FAILURE() << "left: " << r.first << " " << r.second.size();
        EXPECT_EQ(s.tree_pages().size(), 1u);
        EXPECT_EQ(s.ops()->committed(s.b), committed);
        uint32_t still_used = 0;
        // Goes over the pages the tree had at its largest, so a page that left the tree but was
        // not freed is counted here.
        for (uint32_t p : pages) still_used += fs_buffer_page_is_free(s.b, p) == 0;
        EXPECT_EQ(still_used, 1u);   // the root
    });
}

TEST(FsDb, ACursorOpenedBeforeASplitReturnsEveryRecordOnceInKeyOrder) {
    fs_device_testing::run({}, [](Fixture &) {
        DbStack s;
        txn(s, [&] {
            // 17 records take 1836 bytes and still fit in a single leaf, so the cursor opens on a
            // tree of height 0.
            for (uint32_t i = 0; i < 17; ++i) ASSERT_EQ(s.insert(key_of(10 * i), value_of(i)), 0);
        });
        fs_db_cursor *c = fs_db_cursor_open(s.db, DbStack::u(key_of(0)), 6);
        ASSERT_NE(c, nullptr);
        std::vector<Bytes> seen;
        // Notes the key under the cursor without moving it; callers advance separately.
        auto read = [&] {
            uint8_t k[256];
            uint32_t ks = sizeof k;
            ASSERT_EQ(fs_db_cursor_key(c, k, &ks), 0);
            seen.emplace_back(reinterpret_cast<char *>(k), ks);
        };
        // Reads keys 0 to 70 and leaves the cursor on 80, which has not been read yet.
        for (int i = 0; i < 8; ++i) {
            read();
            ASSERT_EQ(fs_db_cursor_next(c), 0);
        }
        // Splits before, at and after the cursor's record.
        txn(s, [&] {
            for (uint32_t i = 0; i < 170; i += 3)
                if (i % 10 != 0) {
                    // Multiples of 30 are skipped because they exist already. The other 51 bring
                    // the leaf's 17 records to 68, far more than one page holds.
                    ASSERT_EQ(s.insert(key_of(i), value_of(i)), 0);
                }
        });
        EXPECT_EQ(fs_db_height(s.db), 1u);
        // Reads before it advances, since the cursor already stands on the unread record 80.
        do read();
        while (fs_db_cursor_next(c) == 0);
        fs_db_cursor_close(c);
        // Strictly ascending keys rule out a record returned twice as well as one out of order.
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << i;
        std::set<Bytes> got(seen.begin(), seen.end());
        for (uint32_t i = 0; i < 17; ++i) EXPECT_TRUE(got.count(key_of(10 * i))) << i;
        // Those inserted behind the cursor's record come along, the others not.
        for (uint32_t i = 0; i < 170; i += 3)
            if (i % 10 != 0) {
                // 78 went in before the cursor's record and is missed, 81 after it and is seen. 80
                // is no multiple of 3, so there is no borderline case.
                EXPECT_EQ(got.count(key_of(i)), i > 80 ? 1u : 0u) << i;
            }
    });
}

TEST(FsDb, CursorsStayOnTheirRecordsAcrossMergesAndDeletionsOfTheirRecord) {
    fs_device_testing::run({}, [](Fixture &) {
        DbStack s;
        for (uint32_t n = 0; n < 100; n += 20)
            txn(s, [&] {
                for (uint32_t i = n; i < n + 20; ++i) ASSERT_EQ(s.insert(key_of(i), value_of(i)), 0);
            });
        // The cursor is opened on record 50, which the transaction below deletes along with its
        // neighbours on both sides.
        fs_db_cursor *c = fs_db_cursor_open(s.db, DbStack::u(key_of(50)), 6);
        ASSERT_NE(c, nullptr);
        // Its record and many around it go; it moves on to the next left.
        txn(s, [&] {
            for (uint32_t i = 20; i < 80; ++i)
                if (i != 77) {
                    ASSERT_EQ(s.remove(key_of(i)), 0);
                }
        });
        uint8_t k[256];
        uint32_t ks = sizeof k;
        ASSERT_EQ(fs_db_cursor_key(c, k, &ks), 0);
        // 51 to 76 went together with 50, so 77, the one spared, is the next record left.
        EXPECT_EQ(Bytes(reinterpret_cast<char *>(k), ks), key_of(77));
        ASSERT_EQ(fs_db_cursor_next(c), 0);
        ks = sizeof k;
        ASSERT_EQ(fs_db_cursor_key(c, k, &ks), 0);
        // 78 and 79 are deleted too, so the step from 77 lands on 80.
        EXPECT_EQ(Bytes(reinterpret_cast<char *>(k), ks), key_of(80));
        fs_db_cursor_close(c);
    });
}

TEST(FsDb, ASixthCursorIsRefused) {
    fs_device_testing::run({}, [](Fixture &) {
        DbStack s;
        fs_db_cursor *c[6];
        for (int i = 0; i < 5; ++i) EXPECT_NE(c[i] = fs_db_cursor_open(s.db, nullptr, 0), nullptr) << i;
        EXPECT_EQ(fs_db_cursor_open(s.db, nullptr, 0), nullptr);
        fs_db_cursor_close(c[2]);
        // The closed cursor's place is handed out again, which shows as the same pointer.
        EXPECT_EQ(c[5] = fs_db_cursor_open(s.db, nullptr, 0), c[2]);
    });
}

// Random inserts, replaces and deletes of keys with long shared prefixes
// (long separators: internal nodes split too) against a std::map.
TEST(FsDb, RandomChangesAgreeWithAMapThroughSplitsAndMergesAtEveryLevelAndAfterARestart) {
    fs_device_testing::run({}, [](Fixture &) {
        std::map<Bytes, Bytes> model;
        // A fixed seed, so that a failure can be repeated.
        std::mt19937 rng(32);
        // The first and last prefix share 150 bytes, so telling such keys apart takes a long
        // separator. With 400 possible numbers behind each prefix there are 1600 keys, few enough
        // for repeated hits.
        const Bytes prefixes[] = {Bytes(150, 'p'), Bytes(60, 'q') + Bytes(90, 'r'), "s", Bytes(200, 'p')};
        auto random_key = [&] {
            Bytes k = prefixes[rng() % 4];
            k += std::to_string(rng() % 400);
            return k.substr(0, 250);
        };
        uint32_t max_height = 0;
        {
            DbStack s;
            for (uint32_t t = 0; t < 260; ++t) {
                // The last 80 transactions only delete, to drive merges after the growth.
                const bool shrink = t >= 180;
                txn(s, [&] {
                    for (int i = 0; i < 4; ++i) {
                        const Bytes k = random_key();
                        const Bytes v = Bytes(rng() % 138, char('A' + rng() % 26));
                        const bool present = model.count(k) != 0;
                        // While growing, 0 and 1 insert, 3 replaces, 2 and 4 delete: two fifths,
                        // one fifth and two fifths of the operations.
                        const uint32_t op = shrink ? 2 : rng() % 5;
                        if (op < 3 && op != 2) {
                            // The model predicts the result as well as the contents: a present key
                            // must be refused and keep its old value.
                            ASSERT_EQ(s.insert(k, v), present ? FS_DB_EXISTS : 0);
                            if (!present) model[k] = v;
                        } else if (op == 3) {
                            ASSERT_EQ(s.replace(k, v), present ? 0 : FS_DB_ABSENT);
                            if (present) model[k] = v;
                        } else {
                            ASSERT_EQ(s.remove(k), present ? 0 : FS_DB_ABSENT);
                            model.erase(k);
                        }
                    }
                });
                max_height = std::max(max_height, fs_db_height(s.db));
                if (t % 20 == 19) {
                    const auto all = s.scan();
                    ASSERT_EQ(all.size(), model.size()) << t;
                    // std::map orders strings by unsigned bytes, the order the cursor must give,
                    // so the two sequences compare directly.
                    ASSERT_TRUE(all == Records(model.begin(), model.end())) << t;
                }
            }
            // Height 2 means internal nodes below the root, so the root split at least once while
            // it was itself an internal node.
            EXPECT_GE(max_height, 2u);
            // Pages in use: page 0, the bitmap and the tree's pages.
            const std::set<uint32_t> tree = s.tree_pages();
            uint32_t used = 0;
            for (uint32_t p = 0; p < s.ops()->total(s.b); ++p) used += fs_buffer_page_is_free(s.b, p) == 0;
            EXPECT_EQ(used, 2 + tree.size());
            // The count alone would miss a leaked page offset by a tree page wrongly marked free.
            for (uint32_t p : tree) EXPECT_EQ(fs_buffer_page_is_free(s.b, p), 0) << p;
        }
        // Every DbStack opens the same fs_db_object, so the first one had to go out of scope
        // before this one starts from the flash.
        DbStack again;
        const auto all = again.scan();
        ASSERT_EQ(all.size(), model.size());
        EXPECT_TRUE(all == Records(model.begin(), model.end()));
        // The scan enters the tree once and walks on; these lookups check that each key is also
        // found by its own descent.
        for (const auto &[k, v] : model) EXPECT_EQ(again.lookup(k), v);
    });
}

TEST(FsDb, AQuotaRefusedDeepInASplitComesBackAndTheRollbackLeavesTheTreeAsItWas) {
    fs_device_testing::run({}, [](Fixture &f) {
        DbStack s;
        txn(s, [&] {
            // 18 records fill the root leaf, so the next insertion has to split it and needs new
            // pages.
            for (uint32_t i = 0; i < 18; ++i) ASSERT_EQ(s.insert(key_of(i), value_of(i), 0), 0);
            ASSERT_EQ(s.ops()->set_quota(s.b, 5, 1), 0);   // group 5 may hold no page
        });
        const auto before = s.scan();
        // Taken before the refused transaction, to show afterwards that neither the attempt nor
        // its rollback programmed the flash.
        const uint32_t programs = f.nand->programs();
        s.ops()->begin(s.b);
        EXPECT_EQ(s.insert(key_of(100), value_of(100), 5), FS_BUFFER_QUOTA);
        // Nothing is held: every page can be taken for writing.
        for (uint32_t i = 0; i < FS_BUFFER_SLOTS; ++i)
            EXPECT_NE(s.b->slot[i].state, FS_BUFFER_CLEAN_READ) << i;
        s.ops()->rollback(s.b);
        EXPECT_EQ(f.nand->programs(), programs);
        EXPECT_EQ(s.scan(), before);
        EXPECT_EQ(fs_db_height(s.db), 0u);
        // And no space: the same, with -1028.
        txn(s, [&] { ASSERT_EQ(s.ops()->set_reservation(s.b, 6, (s.ops()->total(s.b) - 3) * 2048), 0); });
        s.ops()->begin(s.b);
        // Group 6 has reserved all but three pages, and page 0, the bitmap and the root leaf
        // already use three. Nothing is left for group 0.
        EXPECT_EQ(s.insert(key_of(100), value_of(100), 0), FS_BUFFER_NO_SPACE);
        s.ops()->rollback(s.b);
        EXPECT_EQ(s.scan(), before);
        // The same insertion charged to group 6 may draw on the reservation, so the split now goes
        // through.
        txn(s, [&] { ASSERT_EQ(s.insert(key_of(100), value_of(100), 6), 0); });
        EXPECT_EQ(fs_db_height(s.db), 1u);
    });
}

TEST(FsDb, ARolledBackRootChangeIsForgottenByTheDatabase) {
    fs_device_testing::run({}, [](Fixture &) {
        DbStack s;
        txn(s, [&] {
            for (uint32_t i = 0; i < 18; ++i) ASSERT_EQ(s.insert(key_of(i), value_of(i)), 0);
        });
        s.ops()->begin(s.b);
        ASSERT_EQ(s.insert(key_of(18), value_of(18)), 0);
        // The new root is visible inside the open transaction; after the rollback the database
        // must be back on the old root, not on this one.
        EXPECT_EQ(fs_db_height(s.db), 1u);
        s.ops()->rollback(s.b);
        EXPECT_EQ(fs_db_height(s.db), 0u);
        EXPECT_EQ(s.scan().size(), 18u);
        // The result 0 rather than FS_DB_EXISTS shows that the rolled back record is really gone.
        txn(s, [&] { ASSERT_EQ(s.insert(key_of(18), value_of(18)), 0); });
        EXPECT_EQ(s.scan().size(), 19u);
    });
}

TEST(FsDb, TheGroupUpgradeMovesEveryNodeToGroupZeroOnceWhenItsFlagIsSet) {
    fs_device_testing::run({}, [](Fixture &) {
        {
            DbStack s;
            for (uint32_t n = 0; n < 200; n += 20)
                txn(s, [&] {
                    // Group 3 on each insertion, so that the zeros found after the upgrade are not
                    // there from the start.
                    for (uint32_t i = n; i < n + 20; ++i) ASSERT_EQ(s.insert(key_of(i), value_of(i), 3), 0);
                });
        }
        // Set between the two stacks, because the upgrade runs while the second one is being
        // opened.
        fs_upgrade_set(2);
        DbStack s;
        // The flag is cleared once the work is done, which keeps a later start from repeating it.
        EXPECT_EQ(fs_upgrade_test(2), 0);
        const std::set<uint32_t> pages = s.tree_pages();
        // At 18 records a leaf, 200 records need at least 12 leaves, so the loop below covers a
        // real tree.
        EXPECT_GT(pages.size(), 10u);
        for (uint32_t p : pages) {
            EXPECT_EQ(le32_get(s.ops()->take_read(s.b, p) + FS_DB_OFF_GROUP), 0u) << p;
            // Released before the next page is taken, so the loop holds one page at a time.
            s.ops()->release(s.b, p);
        }
        EXPECT_EQ(s.scan().size(), 200u);
    });
}

}  // namespace
