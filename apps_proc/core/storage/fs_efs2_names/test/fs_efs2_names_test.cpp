// Directory keys over the database on the NAND model: key lengths and
// continuation records by name length, long names that share a prefix,
// the listing order, deletes with their continuations, and a put over an
// existing long-named entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs_db_testing.h"
#include "fs_efs2_names.h"
#include "hw_io.h"
#include "md5.h"

using fs_db_testing::DbStack;
using fs_device_testing::Fixture;

namespace {

// Checks the directory-entry functions by their results and by the raw records they leave in the
// database. Tests that need storage build their own DbStack inside fs_device_testing::run; entries
// are written through put within txn and read back through list, lookup or sequences. sequences
// scans the database directly, so it sees the separate records that a listing joins into one name.
// Because the functions share one key and value buffer, results are copied into strings before the
// next call.
constexpr uint32_t kDir = 0x01020304;

template <typename F>
void txn(DbStack &s, F &&f) {
    // An ASSERT that fails inside f returns from the lambda only, so end still runs.
    s.ops()->begin(s.b);
    f();
    s.ops()->end(s.b);
}

int32_t put(DbStack &s, const std::string &name, const std::string &value, uint32_t dir = kDir, int replace = 0,
            int *created = nullptr) {
    int c = 0;
    return fs_efs2_names_put(s.db, name.data(), uint32_t(name.size()), dir,
                             reinterpret_cast<const uint8_t *>(value.data()), uint32_t(value.size()), 0, replace,
                             created != nullptr ? created : &c);
}

std::vector<std::string> list(DbStack &s, uint32_t dir = kDir) {
    std::vector<std::string> names;
    fs_db_cursor *c = fs_efs2_names_open(s.db, dir);
    EXPECT_NE(c, nullptr);
    char name[FS_EFS2_NAME_MAX + 1];
    int32_t r;
    while ((r = fs_efs2_names_next(c, dir, name)) == 0) names.emplace_back(name);
    // The loop stops at any non-zero result, so this tells the end of the directory from a read
    // error.
    EXPECT_EQ(r, FS_EFS2_END);
    fs_efs2_names_close(c);
    return names;
}

// Records of the database under the 29 bytes of a long key (all sequence
// numbers): their sequence bytes.
std::vector<uint32_t> sequences(DbStack &s, const std::string &key29) {
    std::vector<uint32_t> seq;
    // Filtered again by length and prefix, so only long keys count; the uint8_t cast keeps
    // sequence bytes above 127 from sign-extending.
    for (const auto &[k, v] : s.scan(key29))
        if (k.size() == FS_EFS2_LONG_KEY && k.compare(0, 29, key29) == 0) seq.push_back(uint8_t(k[29]));
    return seq;
}

// The key last built.
std::string last_key() {
    uint32_t n = 0;
    const uint8_t *k = fs_efs2_names_key(&n);
    return std::string(reinterpret_cast<const char *>(k), n);
}

std::string name_of(uint32_t len, char first = 'n', char fill = 'x') {
    std::string n(len, fill);
    n[0] = first;
    // Set last, so it wins for a length of 1: name_of(1) is "1", and name_of(104) ends in "4". len
    // must be at least 1.
    n[len - 1] = char('0' + len % 10);
    return n;
}

TEST(FsEfs2Names, NameLengthsGiveTheirKeyLengthsAndContinuationRecords) {
    struct Case {
        uint32_t name_len, key_len, continuations;
    };
    // Lengths on both sides of each step: 103 still fits in the key (5 + 103 = 108), 104 goes to
    // the fixed 30 bytes (5 + 8 + 16 + 1), and a piece holds 108, so 109 needs 2 and 217 needs 3.
    const Case cases[] = {{0, 5, 0}, {1, 6, 0}, {103, 108, 0}, {104, 30, 1}, {108, 30, 1},
                          {109, 30, 2}, {216, 30, 2}, {217, 30, 3}, {256, 30, 3}};
    fs_device_testing::run({}, [&](Fixture &) {
        DbStack s;
        for (const Case &c : cases) {
            const std::string name = c.name_len == 0 ? "" : name_of(c.name_len);
            int is_long = -1;
            EXPECT_EQ(fs_efs2_names_make_key(kDir, name.data(), c.name_len, &is_long), c.key_len) << c.name_len;
            EXPECT_EQ(is_long, c.continuations > 0 ? 1 : 0) << c.name_len;
            uint32_t len = 0;
            const uint8_t *key = fs_efs2_names_key(&len);
            const std::string k(reinterpret_cast<const char *>(key), len);
            // The directory number is stored low byte first, so 0x01020304 appears as 04 03 02 01.
            EXPECT_EQ(k.substr(0, 5), "d\x04\x03\x02\x01") << c.name_len;
            if (c.continuations == 0) {
                EXPECT_EQ(k.substr(5), name);
                continue;
            }
            // "d", the directory, 8 name bytes, the MD5 of the name, 0.
            uint8_t digest[16];
            // The expected digest comes from the same MD5 code as the key, so the next test checks
            // that code against a published value.
            md5_context m;
            md5_init(&m);
            md5_update(&m, reinterpret_cast<const uint8_t *>(name.data()), uint32_t(name.size()));
            md5_final(digest, &m);
            EXPECT_EQ(k.substr(5, 8), name.substr(0, 8));
            EXPECT_EQ(k.substr(13, 16), std::string(reinterpret_cast<char *>(digest), 16));
            EXPECT_EQ(k[29], 0);
            txn(s, [&] { ASSERT_EQ(put(s, name, "v"), 0); });
            // Sequence 0 is the main record, so a name with 2 pieces must show 0, 1, 2.
            std::vector<uint32_t> expect(c.continuations + 1);
            for (uint32_t i = 0; i <= c.continuations; ++i) expect[i] = i;
            EXPECT_EQ(sequences(s, k.substr(0, 29)), expect) << c.name_len;
            // Each piece is "L" and the next 108 bytes.
            const auto recs = s.scan(k.substr(0, 29));
            std::string joined;
            for (uint32_t i = 1; i <= c.continuations; ++i) {
                ASSERT_EQ(recs[i].second[0], 'L');
                EXPECT_LE(recs[i].second.size(), 109u);
                joined += recs[i].second.substr(1);
            }
            EXPECT_EQ(joined, name);
        }
    });
}

TEST(FsEfs2Names, ADigestOfTheWholeNameMatchesAnIndependentMd5) {
    // RFC 1321's test value for "abc".
    md5_context m;
    uint8_t d[16];
    md5_init(&m);
    md5_update(&m, reinterpret_cast<const uint8_t *>("abc"), 3);
    md5_final(d, &m);
    const uint8_t expect[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(memcmp(d, expect, 16), 0);
}

TEST(FsEfs2Names, ANewDirectoryListsDotAndDotDotFirstThenItsEntriesInKeyOrder) {
    fs_device_testing::run({}, [](Fixture &) {
        DbStack s;
        txn(s, [&] {
            // The order of the puts differs from the listing order, so the list below must come
            // from the keys. The neighbours kDir - 1 and kDir + 1 differ in the first stored byte
            // and sort right before and after kDir's records.
            ASSERT_EQ(put(s, "zeta", "1"), 0);
            ASSERT_EQ(put(s, "..", "parent"), 0);
            ASSERT_EQ(put(s, "Alpha", "2"), 0);
            ASSERT_EQ(put(s, ".", "self"), 0);
            ASSERT_EQ(put(s, "other-dir", "3", kDir + 1), 0);
            ASSERT_EQ(put(s, "before", "4", kDir - 1), 0);
        });
        EXPECT_EQ(list(s), (std::vector<std::string>{".", "..", "Alpha", "zeta"}));
        EXPECT_EQ(list(s, kDir + 1), (std::vector<std::string>{"other-dir"}));
        // No record has this prefix: the cursor must still open, and the first step reports the
        // end.
        EXPECT_TRUE(list(s, 77).empty());
        ASSERT_EQ(fs_efs2_names_lookup(s.db, "..", 2, kDir), 0);
        uint32_t len = 0;
        const uint8_t *v = fs_efs2_names_value(&len);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), len), "parent");
        EXPECT_EQ(fs_efs2_names_lookup(s.db, "nothing", 7, kDir), FS_EFS2_ENOENT);
    });
}

TEST(FsEfs2Names, TwoLongNamesSharingTheirFirstEightBytesListWithTheirFullNames) {
    fs_device_testing::run({}, [](Fixture &) {
        DbStack s;
        // a has 158 bytes and b 208, so each takes 2 pieces; c, at 104, is the shortest long name
        // and takes 1.
        const std::string a = "shared-8" + std::string(150, 'a'), b = "shared-8" + std::string(200, 'b');
        const std::string c = "shared-8" + std::string(96, 'c');   // 104 bytes
        txn(s, [&] {
            ASSERT_EQ(put(s, a, "A"), 0);
            ASSERT_EQ(put(s, "short", "S"), 0);
            ASSERT_EQ(put(s, b, "B"), 0);
            ASSERT_EQ(put(s, c, "C"), 0);
        });
        int l = 0;
        fs_efs2_names_make_key(kDir, a.data(), uint32_t(a.size()), &l);
        const std::string ka = last_key();
        fs_efs2_names_make_key(kDir, b.data(), uint32_t(b.size()), &l);
        const std::string kb = last_key();
        ASSERT_EQ(ka.size(), 30u);
        EXPECT_NE(ka, kb);
        std::vector<std::string> got = list(s);
        // Past the shared 8 bytes the long names are ordered by digest, so both lists are sorted
        // before they are compared.
        std::sort(got.begin(), got.end());
        std::vector<std::string> expect{a, b, c, "short"};
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(got, expect);
        for (const auto &[name, value] : {std::pair{a, "A"}, {b, "B"}, {c, "C"}}) {
            ASSERT_EQ(fs_efs2_names_lookup(s.db, name.data(), uint32_t(name.size()), kDir), 0);
            uint32_t len = 0;
            const uint8_t *v = fs_efs2_names_value(&len);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), len), value);
        }
        // Deleting one takes its continuations and leaves the other whole.
        txn(s, [&] { ASSERT_EQ(fs_efs2_names_delete(s.db, a.data(), uint32_t(a.size()), kDir), 0); });
        EXPECT_TRUE(sequences(s, ka.substr(0, 29)).empty());
        EXPECT_EQ(sequences(s, kb.substr(0, 29)), (std::vector<uint32_t>{0, 1, 2}));
        EXPECT_EQ(fs_efs2_names_delete(s.db, a.data(), uint32_t(a.size()), kDir), FS_EFS2_ENOENT);
        got = list(s);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{b, c, "short"}));
    });
}

TEST(FsEfs2Names, APutOverAnExistingLongNamedEntrySucceedsAndLeavesOneSetOfContinuations) {
    fs_device_testing::run({}, [](Fixture &) {
        DbStack s;
        // 230 bytes make 3 pieces of 108, 108 and 14, hence the sequences 0 to 3 below.
        const std::string name = name_of(230, 'i');
        int created = -1;
        // Replacing is allowed but nothing is there yet, so store falls through to the insert and
        // sets created.
        txn(s, [&] { ASSERT_EQ(put(s, name, "first", kDir, 1, &created), 0); });
        EXPECT_EQ(created, 1);
        // This time the replace succeeds, so created is 0; each piece insert finds its record and
        // becomes a replace.
        txn(s, [&] { ASSERT_EQ(put(s, name, "second value", kDir, 1, &created), 0); });
        EXPECT_EQ(created, 0);
        int l = 0;
        fs_efs2_names_make_key(kDir, name.data(), uint32_t(name.size()), &l);
        const std::string k = last_key();
        ASSERT_EQ(k.size(), 30u);
        EXPECT_EQ(sequences(s, k.substr(0, 29)), (std::vector<uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(list(s), std::vector<std::string>{name});
        ASSERT_EQ(fs_efs2_names_lookup(s.db, name.data(), uint32_t(name.size()), kDir), 0);
        uint32_t len = 0;
        const uint8_t *v = fs_efs2_names_value(&len);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), len), "second value");
        // Without leave to replace: refused, nothing changed.
        s.ops()->begin(s.b);
        // store refuses before any piece is written; the rollback then closes the transaction
        // begun above.
        EXPECT_EQ(put(s, name, "third", kDir, 0, &created), FS_EFS2_ENOSPC);
        s.ops()->rollback(s.b);
        ASSERT_EQ(fs_efs2_names_lookup(s.db, name.data(), uint32_t(name.size()), kDir), 0);
        v = fs_efs2_names_value(&len);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), len), "second value");
    });
}

// EXPECT_EXIT runs the statement in a child process, so the reset ends that one and not the test
// program.
TEST(FsEfs2NamesDeathTest, ReadingTheValueAfterAFailedLookupIsFatal) {
    EXPECT_EXIT(fs_device_testing::run({}, [](Fixture &) {
                    DbStack s;
                    // Nothing was put, so this fails and marks the value as unreadable; the result
                    // is ignored because the read below is what must stop the system.
                    fs_efs2_names_lookup(s.db, "none", 4, kDir);
                    uint32_t len = 0;
                    fs_efs2_names_value(&len);
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_efs2_names:");
}

}  // namespace
