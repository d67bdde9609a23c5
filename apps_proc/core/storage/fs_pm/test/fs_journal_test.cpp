// The journal against a std::map model: inserts, finds, both walks and
// removal while walking.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "fs_journal.h"
#include "fs_malloc.h"

namespace {

using Key = std::pair<uint8_t, uint32_t>;   // (level byte, key)
struct Value {
    int32_t value;
    uint8_t tag;
};

// Opens the heap before the journal is created and closes it at the end of the test, so that each
// test has its own.
struct Journal {
    fs_journal j{};
    explicit Journal(uint32_t capacity = 2048) {
        fs_malloc_open();
        fs_journal_create(&j, capacity);
    }
    ~Journal() { fs_malloc_close(); }
};

// Collects the entries of one tag without removing them. The map sorts what it gets, so this shows
// which entries exist but not the order of the walk.
std::map<Key, Value> contents(fs_journal *j, uint8_t tag) {
    std::map<Key, Value> out;
    fs_journal_walk_tag_start(j, tag);
    while (fs_journal_walk_tag_next(j, 0)) {
        uint32_t key;
        uint8_t level, t;
        int32_t value;
        fs_journal_walk_get(j, &key, &level, &value, &t);
        out[{level, key}] = {value, t};
    }
    return out;
}

TEST(FsJournal, TheSameKeyAndLevelTwiceKeepsOneEntryWithTheSecondValueAndTag) {
    Journal jr;
    EXPECT_EQ(fs_journal_capacity(&jr.j), 2048u);
    // One less than the capacity, since index 0 stands for no entry in the tree's links.
    EXPECT_EQ(fs_journal_free_count(&jr.j), 2047u);
    EXPECT_EQ(fs_journal_insert(&jr.j, 77, 0x41, 5, 3), 1u);
    // The insert returns the number of entries. It stays 1 here because the pair of key and level
    // is already present and only its value and tag are replaced.
    EXPECT_EQ(fs_journal_insert(&jr.j, 77, 0x41, -12, 9), 1u);
    EXPECT_EQ(fs_journal_insert(&jr.j, 77, 0x01, 6, 3), 2u);   // another level byte
    int32_t v = 0;
    uint8_t tag = 0;
    ASSERT_TRUE(fs_journal_find(&jr.j, 77, 0x41, &v, &tag));
    EXPECT_EQ(v, -12);
    EXPECT_EQ(tag, 9u);
    EXPECT_FALSE(fs_journal_find(&jr.j, 78, 0x41, &v, &tag));
    EXPECT_EQ(fs_journal_free_count(&jr.j), 2045u);
}

TEST(FsJournal, ARemovingTagWalkLeavesExactlyTheEntriesOfOtherTags) {
    Journal jr;
    std::mt19937 rng(29);
    std::map<Key, Value> model;
    for (int i = 0; i < 1500; ++i) {
        // The level byte is 0, 1 or 2, with bit 6 set in about half of the cases, so the order of
        // the walk is tested with small and large level bytes.
        const Key k{uint8_t(rng() % 3 | (rng() % 2) << 6), uint32_t(rng() % 4000)};
        const Value v{int32_t(rng()), uint8_t(rng() % 5)};
        fs_journal_insert(&jr.j, k.second, k.first, v.value, v.tag);
        model[k] = v;
    }
    ASSERT_EQ(fs_journal_count(&jr.j), model.size());
    // Every entry of tag 2 is visited in order and removed.
    std::vector<Key> visited;
    fs_journal_walk_tag_start(&jr.j, 2);
    // The first call has no visited entry to remove. From then on each call asks for the removal
    // of the entry just seen, and the call that ends the walk has to deal with the last one.
    bool remove = false;
    while (fs_journal_walk_tag_next(&jr.j, remove)) {
        uint32_t key;
        uint8_t level, tag;
        fs_journal_walk_get(&jr.j, &key, &level, nullptr, &tag);
        EXPECT_EQ(tag, 2u);
        visited.push_back({level, key});
        remove = true;
    }
    std::vector<Key> want;
    // The model is sorted by level and then key, so the comparison also fixes the order in which
    // the walk has to visit the entries.
    for (auto it = model.begin(); it != model.end();) {
        if (it->second.tag == 2) {
            want.push_back(it->first);
            it = model.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(visited, want);
    EXPECT_EQ(fs_journal_count(&jr.j), model.size());
    // Tag 2 is included and must come back empty.
    for (uint8_t t = 0; t < 5; ++t) {
        std::map<Key, Value> of_tag;
        for (const auto &[k, v] : model)
            if (v.tag == t) of_tag[k] = v;
        const auto got = contents(&jr.j, t);
        ASSERT_EQ(got.size(), of_tag.size()) << int(t);
        for (const auto &[k, v] : of_tag) EXPECT_EQ(got.at(k).value, v.value);
    }
}

TEST(FsJournal, ARangeWalkStopsAtTheFirstKeyAboveTheHighKey) {
    Journal jr;
    for (uint32_t key : {10u, 20u, 30u, 40u, 1000u}) fs_journal_insert(&jr.j, key, 0x01, int32_t(key), 0);
    fs_journal_insert(&jr.j, 25, 0x02, 0, 0);   // another level between
    fs_journal_insert(&jr.j, 5, 0x00, 0, 0);
    fs_journal_range_start(&jr.j, 0x01, 15, 35);
    std::vector<uint32_t> keys;
    while (fs_journal_range_next(&jr.j, 0)) {
        uint32_t key;
        fs_journal_range_get(&jr.j, &key, nullptr, nullptr, nullptr);
        keys.push_back(key);
    }
    // Key 25 lies between 15 and 35 but has level 2, so the walk must not return it.
    EXPECT_EQ(keys, (std::vector<uint32_t>{20, 30}));
    // Removing as it goes.
    fs_journal_range_start(&jr.j, 0x01, 0, 40);
    while (fs_journal_range_next(&jr.j, 1)) {
    }
    int32_t v;
    EXPECT_FALSE(fs_journal_find(&jr.j, 30, 0x01, &v, nullptr));
    EXPECT_TRUE(fs_journal_find(&jr.j, 1000, 0x01, &v, nullptr));
    EXPECT_TRUE(fs_journal_find(&jr.j, 25, 0x02, &v, nullptr));
    // Left are key 1000, which is above the range, and the entries of levels 0 and 2. Key 40 is
    // gone because the high key belongs to the range.
    EXPECT_EQ(fs_journal_count(&jr.j), 3u);
}

// A range walk inside a tag walk removes the entries the tag walk would
// visit next: it steps over them.
TEST(FsJournal, EntriesRemovedByARangeWalkAreSteppedOverByTheTagWalk) {
    Journal jr;
    // Odd keys get tag 1 and even keys tag 0.
    for (uint32_t key = 0; key < 40; ++key) fs_journal_insert(&jr.j, key, 0x01, 0, uint8_t(key % 2));
    fs_journal_walk_tag_start(&jr.j, 1);
    std::vector<uint32_t> firsts;
    while (fs_journal_walk_tag_next(&jr.j, 0)) {
        uint32_t key;
        fs_journal_walk_get(&jr.j, &key, nullptr, nullptr, nullptr);
        firsts.push_back(key);
        const uint32_t base = key & ~7u;   // a "page" of eight keys
        // The range covers the entry the tag walk stands on as well as those after it. At key 1 it
        // removes keys 0 to 7, so the next key with tag 1 is 9.
        fs_journal_range_start(&jr.j, 0x01, base, base + 7);
        while (fs_journal_range_next(&jr.j, 1)) {
        }
    }
    EXPECT_EQ(firsts, (std::vector<uint32_t>{1, 9, 17, 25, 33}));
    EXPECT_EQ(fs_journal_count(&jr.j), 0u);
}

// The red-black rules: no red entry with a red child, the same number of
// black entries on every path; the black height, or -1.
int black_height(const fs_journal *j, uint16_t n, uint16_t parent) {
    // A missing child counts as one black entry, so an empty tree has height 1 and passes the test
    // for more than 0.
    if (n == 0) return 1;
    if (j->parent[n] != parent) return -1;
    // The colours are a bitmap with one bit per entry: entry 13 is bit 5 of byte 1.
    const bool red = (j->red[n >> 3] >> (n & 7) & 1) != 0;
    const auto is_red = [j](uint16_t c) { return c != 0 && (j->red[c >> 3] >> (c & 7) & 1) != 0; };
    if (red && (is_red(j->left[n]) || is_red(j->right[n]))) return -1;
    const int l = black_height(j, j->left[n], n), r = black_height(j, j->right[n], n);
    // A right side of -1 is caught too, because it differs from any valid left height.
    if (l < 0 || l != r) return -1;
    return l + (red ? 0 : 1);
}

TEST(FsJournal, RandomInsertsAndRemovalsMatchTheModel) {
    Journal jr(512);
    std::mt19937 rng(30);
    std::map<Key, Value> model;
    for (int round = 0; round < 40; ++round) {
        // A capacity of 512 leaves room for 511 entries, so filling up to 500 never reaches the
        // fatal limit. The loop counts the model's size, as a repeated key adds no entry.
        while (model.size() < 500) {
            const Key k{uint8_t(rng() % 2), uint32_t(rng() % 3000)};
            const Value v{int32_t(rng()), uint8_t(rng() % 4)};
            fs_journal_insert(&jr.j, k.second, k.first, v.value, v.tag);
            model[k] = v;
        }
        const uint8_t level = uint8_t(rng() % 2);
        const uint32_t low = rng() % 3000, high = low + rng() % 400;
        fs_journal_range_start(&jr.j, level, low, high);
        while (fs_journal_range_next(&jr.j, 1)) {
        }
        // upper_bound makes the erased range include the high key, as the journal's range walk
        // does.
        model.erase(model.lower_bound({level, low}), model.upper_bound({level, high}));
        ASSERT_EQ(fs_journal_count(&jr.j), model.size()) << round;
        // Checked after each round of removals, since a lost balance or a wrong parent link need
        // not show in finds or counts.
        ASSERT_GT(black_height(&jr.j, jr.j.root, 0), 0) << round;
    }
    for (const auto &[k, v] : model) {
        int32_t value;
        ASSERT_TRUE(fs_journal_find(&jr.j, k.second, k.first, &value, nullptr));
        EXPECT_EQ(value, v.value);
    }
}

// A capacity of 8 holds seven entries, so the eighth insert is the fatal one. In the second case
// no walk has been started, so there is no current entry to get.
TEST(FsJournalDeathTest, AFullJournalAndAWalkWithoutAnEntryAreFatal) {
    EXPECT_DEATH(
        {
            Journal jr(8);
            for (uint32_t k = 0; k < 8; ++k) fs_journal_insert(&jr.j, k, 0, 0, 0);
        },
        "fatal error: fs_journal:");
    EXPECT_DEATH(
        {
            Journal jr(8);
            fs_journal_walk_get(&jr.j, nullptr, nullptr, nullptr, nullptr);
        },
        "fatal error: fs_journal:");
}

}  // namespace
