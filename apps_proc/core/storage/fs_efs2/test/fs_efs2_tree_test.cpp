// A directory tree under random mkdir, rmdir, create, put, write, unlink
// and rename agrees with a model of it: every directory's listing, entry
// count and link count, every file's bytes, across a remount; emptied
// again, the free count is what it was at the start.
#include <gtest/gtest.h>

#include <map>

#include "fs_efs2_test_util.h"
#include "zv_power_cut.h"

using namespace efs2_testing;
using fs_device_testing::Fixture;

namespace {

// path -> content; a directory's path maps to "/".
using Model = std::map<Bytes, Bytes>;
// Never a key, only a value, so it cannot clash with a path; paths here have no leading slash and
// the root is the empty string.
const Bytes kDir = "/";

// "d/e/f" gives "d/e", and a top-level name such as "n3" gives "", which stands for the root
// throughout.
Bytes parent_of(const Bytes &p) {
    const size_t s = p.rfind('/');
    return s == Bytes::npos ? "" : p.substr(0, s);
}
Bytes base_of(const Bytes &p) {
    const size_t s = p.rfind('/');
    return s == Bytes::npos ? p : p.substr(s + 1);
}
// Strictly below: a directory is not below itself. The added slash keeps a sibling with the same
// prefix out, so "n1/n2" is below "n1" but "n10" is not.
bool below(const Bytes &p, const Bytes &dir) { return p.size() > dir.size() && p.compare(0, dir.size() + 1, dir + "/") == 0; }

// Returns a reference the caller must release, or null when the path does not resolve. The root
// takes an extra reference so that both branches can be handed to a Ref alike.
fs_vnode *dir_vnode(fs_vnode *root, const Bytes &d) {
    if (d.empty()) {
        vnode_ref(root);
        return root;
    }
    return walk(root, d);
}

// Regroups the flat model by parent directory, compares each directory's listing and counts, then
// each file's size and bytes. A failed ASSERT leaves only this function, so the caller has to ask
// whether a failure occurred.
void check(fs_vnode *root, const Model &m) {
    std::map<Bytes, std::vector<Bytes>> children;
    // The root has no entry in the model, so it is added by hand and gets checked even when the
    // tree is empty.
    children[""];
    for (const auto &[p, c] : m) {
        children[parent_of(p)].push_back(base_of(p));
        // A directory without children would never appear as a parent above; this gives it an
        // empty list, so it must read back as just "." and "..".
        if (c == kDir) children[p];
    }
    for (auto &[d, names] : children) {
        Ref dv(dir_vnode(root, d));
        ASSERT_TRUE(dv) << d;
        std::vector<Bytes> want = {".", ".."};
        uint32_t subdirs = 0;
        for (const Bytes &n : names) {
            want.push_back(n);
            if (m.at(d.empty() ? n : d + "/" + n) == kDir) ++subdirs;
        }
        // The iterator's order is no part of the comparison, so both sides are sorted.
        std::sort(want.begin(), want.end());
        std::vector<Bytes> got = list(dv.v);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << "directory '" << d << "'";
        const efs_stat_info st = stat_of(dv.v);
        // A directory's size is its entry count with "." and ".." included: three children make 5.
        EXPECT_EQ(st.st_size, want.size()) << d;
        // Two links for the directory itself and one more for each subdirectory; files add none.
        EXPECT_EQ(st.st_nlink, 2 + subdirs) << d;
    }
    for (const auto &[p, c] : m) {
        if (c == kDir) continue;
        Ref f(walk(root, p));
        ASSERT_TRUE(f) << p;
        EXPECT_EQ(stat_of(f.v).st_size, c.size()) << p;
        // Asks for one byte more than the model holds, so a file that reads on past its expected
        // end fails too.
        EXPECT_EQ(read_all(f.v, 0, c.size() + 1), c) << p;
    }
}

class Efs2Tree : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Efs2Tree, RandomChangesToATreeAgreeWithAModelAcrossARemount) {
    // Declared outside both runs, so the second one mounts the flash the first one left.
    zv_test::FlashImage image;
    Model m;
    uint32_t free_start = 0;
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        free_start = free_pages(fs.root);
        uint32_t x = GetParam();
        // A linear congruential generator: the same seed replays the same operations. The low 8
        // bits are dropped because they repeat with short periods. The result is 0 to n - 1, and n
        // must not be 0.
        auto next = [&x](uint32_t n) {
            x = x * 1664525u + 1013904223u;
            return (x >> 8) % n;
        };
        auto pick_dir = [&]() {
            // The root is always a candidate, so the list is never empty and next never gets 0.
            std::vector<Bytes> dirs = {""};
            for (const auto &[p, c] : m)
                if (c == kDir) dirs.push_back(p);
            return dirs[next(uint32_t(dirs.size()))];
        };
        auto pick = [&]() -> Bytes {
            // next(0) would divide by zero; callers take the empty path as nothing to pick and
            // skip the operation.
            if (m.empty()) return "";
            auto it = m.begin();
            std::advance(it, next(uint32_t(m.size())));
            return it->first;
        };
        int renames = 0, removals = 0;
        for (int op = 0; op < 600; ++op) {
            const uint32_t kind = next(7);
            const Bytes d = pick_dir();
            // 40 numbers in two shapes give at most 80 names per directory, so hits on existing
            // entries are frequent. The long shape has 121 or 122 bytes, over the 103 a short key
            // can hold, and its first 8 bytes are the same for each such name.
            const Bytes name = (next(5) == 0 ? Bytes(120, 'L') : Bytes("n")) + std::to_string(next(40));
            const Bytes path = d.empty() ? name : d + "/" + name;
            // Held by all but removals (an rmdir of a referenced directory is refused).
            Ref dv(kind == 3 ? nullptr : dir_vnode(fs.root, d));
            ASSERT_TRUE(kind == 3 || dv) << op;
            const bool exists = m.count(path) != 0;
            if (kind == 0) {
                // An existing name must be refused whether it is a file or a directory, and the
                // model then stays as it is.
                const int32_t r = mkdir(dv.v, name);
                if (exists) {
                    EXPECT_NE(r, 0) << op;
                } else {
                    ASSERT_EQ(r, 0) << op << " mkdir " << path;
                    m[path] = kDir;
                }
            } else if (kind == 1 && !exists) {
                // The length may be 0; write_all then makes no call and the file stays as empty as
                // create left it.
                const Bytes data = pattern(next(300), uint32_t(op));
                Ref f(create(dv.v, name));
                ASSERT_TRUE(f) << op;
                ASSERT_EQ(write_all(f.v, 0, data), int64_t(data.size())) << op;
                m[path] = data;
            } else if (kind == 2 && (!exists || m[path] != kDir)) {
                const Bytes data = pattern(next(129), uint32_t(op));
                Name n(dv.v, name);
                const int32_t r = dv->ops->item_put(&n.s, data.data(), uint32_t(data.size()), 0644);
                // The model does not record which files have an inode of their own, so the vnode
                // is asked: an entry with inode -1 may be replaced, one with a real inode must be
                // refused.
                if (exists && n.found() != nullptr && n.found()->inode != -1) {
                    EXPECT_EQ(r, -EFS_EEXIST) << op;
                } else {
                    ASSERT_EQ(r, 0) << op;
                    m[path] = data;
                }
            } else if (kind == 3) {
                const Bytes victim = pick();
                if (victim.empty()) continue;
                Ref pv(dir_vnode(fs.root, parent_of(victim)));
                Name n(pv.v, base_of(victim));
                ASSERT_NE(n.found(), nullptr) << op << " " << victim;
                if (m[victim] == kDir) {
                    bool empty = true;
                    // The model has no child lists, so a directory counts as empty when no path
                    // lies below it.
                    for (const auto &[p, c] : m) empty = empty && !below(p, victim);
                    const int32_t r = pv->ops->rmdir(&n.s);
                    if (empty) {
                        ASSERT_EQ(r, 0) << op << " rmdir " << victim;
                        m.erase(victim);
                        ++removals;
                    } else {
                        EXPECT_EQ(r, -EFS_ENOTEMPTY) << op;
                    }
                } else {
                    ASSERT_EQ(pv->ops->unlink(&n.s), 0) << op << " unlink " << victim;
                    m.erase(victim);
                    ++removals;
                }
            } else if (kind == 4 || kind == 5) {
                const Bytes from = pick();
                if (from.empty() || from == path) continue;
                const bool from_dir = m[from] == kDir;
                // exists is tested first because m[path] on a missing path would insert it into
                // the model.
                const bool to_dir = exists && m[path] == kDir;
                bool to_empty = true;
                for (const auto &[p, c] : m) to_empty = to_empty && !below(p, path);
                Ref fv(dir_vnode(fs.root, parent_of(from)));
                Name a(fv.v, base_of(from));
                Name b(dv.v, name);
                const int32_t r = fv->ops->rename(&a.s, &b.s);
                int32_t want = 0;
                // The order of these tests is the expected precedence. Moving directory "n1" to
                // "n1/n2" gives EINVAL, but if "n1/n2" is an existing file the answer is ENOTDIR.
                if (from_dir && exists && !to_dir) want = -EFS_ENOTDIR;
                else if (from_dir && (path == from || below(path, from))) want = -EFS_EINVAL;
                else if (from_dir && to_dir && !to_empty) want = -EFS_ENOTEMPTY;
                else if (!from_dir && to_dir) want = -EFS_EISDIR;
                ASSERT_EQ(r, want) << op << " rename " << from << " -> " << path;
                if (r != 0) continue;
                ++renames;
                // Moved entries are collected apart, since inserting them during the walk could
                // put them ahead of the iterator to be visited again. Renaming "n1" to "n2" turns
                // "n1/n3" into "n2" plus "/n3".
                Model moved;
                for (auto it = m.begin(); it != m.end();) {
                    if (it->first == from || below(it->first, from)) {
                        moved[path + it->first.substr(from.size())] = it->second;
                        it = m.erase(it);
                    } else {
                        ++it;
                    }
                }
                // A replaced target is a file or an empty directory, so nothing below it needs
                // erasing.
                if (exists) m.erase(path);
                for (auto &[p, c] : moved) m[p] = c;
            } else if (kind == 6) {
                const Bytes target = pick();
                if (target.empty() || m[target] == kDir) continue;
                Ref f(walk(fs.root, target));
                ASSERT_TRUE(f) << op;
                const uint32_t at = next(400);
                const Bytes data = pattern(1 + next(3000), uint32_t(op) + 7);
                ASSERT_EQ(write_all(f.v, at, data), int64_t(data.size())) << op;
                Bytes &c = m[target];
                // A write past the end leaves a gap that must read as zeros: 100 bytes written to
                // at 350 have zeros from 100 to 349. Growing first also keeps replace inside the
                // string.
                if (c.size() < at + data.size()) c.resize(at + data.size(), '\0');
                c.replace(at, data.size(), data);
            }
            // Due after operations 49, 99 and so on to 599, unless the operation left the loop
            // body by continue.
            if (op % 50 == 49) {
                check(fs.root, m);
                if (::testing::Test::HasFailure()) return;
            }
        }
        EXPECT_EQ(fs_vnode_in_use(), 1u) << "only the root is referenced";
        // These floors make sure that the seed led to real work and not mostly to refused or
        // skipped operations.
        EXPECT_GT(renames, 20);
        EXPECT_GT(removals, 20);
        EXPECT_GT(m.size(), 20u);
    });
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        check(fs.root, m);
        // Empty it, deepest first.
        for (auto it = m.rbegin(); it != m.rend(); ++it) {
            // Reverse key order does this: a path sorts after its own prefix, so "n1/n2" goes
            // before "n1" and each rmdir meets an empty directory.
            Ref pv(dir_vnode(fs.root, parent_of(it->first)));
            Name n(pv.v, base_of(it->first));
            ASSERT_NE(n.found(), nullptr) << it->first;
            if (it->second == kDir) {
                ASSERT_EQ(pv->ops->rmdir(&n.s), 0) << it->first;
            } else {
                ASSERT_EQ(pv->ops->unlink(&n.s), 0) << it->first;
            }
        }
        EXPECT_EQ(list(fs.root), (std::vector<Bytes>{".", ".."}));
        EXPECT_EQ(stat_of(fs.root).st_nlink, 2);
        // Inode pages stay (their inodes wait on the free list), and so may
        // database pages; file pages may not.
        const uint32_t emptied = free_pages(fs.root);
        // The difference is unsigned, so more free pages than at the start would wrap to a huge
        // number and fail as well.
        EXPECT_LE(free_start - emptied, 12u);
        // The inodes on the free list serve again: as many nodes once more
        // take no page beyond their entries' and give it back.
        for (int i = 0; i < 60; ++i) ASSERT_EQ(mkdir(fs.root, "again" + std::to_string(i)), 0) << i;
        EXPECT_LE(emptied - free_pages(fs.root), 2u);
        for (int i = 0; i < 60; ++i) {
            Name n(fs.root, "again" + std::to_string(i));
            ASSERT_EQ(fs.root->ops->rmdir(&n.s), 0) << i;
        }
        EXPECT_LE(emptied - free_pages(fs.root), 1u);
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, Efs2Tree, ::testing::Values(99u, 2024u, 31337u));

}  // namespace
