// Trees over the public calls on EFS2 with the task up: the walk with a
// callback, chown and chmod of a tree, the one tree iterator, the raw
// reader's call and the start from a read-only root.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "efs.h"
#include "fs_factory.h"
#include "fs_task_test_util.h"

namespace {

using fs_task_test::exists;

// /w: a, a/b (deep), c; files at each level; a link; an item and a file.
void make_tree() {
    // Parents stand before their children in the list. A failed ASSERT only leaves this function,
    // and the calling test goes on with an incomplete tree.
    for (const char *d : {"/w", "/w/a", "/w/a/b", "/w/c"}) ASSERT_EQ(efs_mkdir(d, 0755), 0) << d;
    for (const char *f : {"/w/1", "/w/a/2", "/w/a/b/3", "/w/c/4"}) ASSERT_EQ(efs_put(f, "x", 1, EFS_O_CREAT, 0644), 0);
    const std::string big = fs_task_test::pattern(3000);
    // 3000 bytes are too many for an item, so the tree holds a regular file next to the one-byte
    // items.
    ASSERT_EQ(efs_put("/w/a/big", big.data(), 3000, EFS_O_CREAT, 0644), 0);
    // The target is a directory inside the tree. A walk that followed the link would list
    // "/w/link/4" as well, and the comparisons with the expected names would fail.
    ASSERT_EQ(efs_symlink("/w/c", "/w/link"), 0);
}

// These two lists have to match make_tree name for name: 4 directories and 6 others, 10 in all.
const std::vector<std::string> kDirs = {"/w", "/w/a", "/w/a/b", "/w/c"};
// "/w/link" has to stay last, because the chmod and chown test leaves it out by stopping one short
// of the end.
const std::vector<std::string> kOthers = {"/w/1", "/w/a/2", "/w/a/b/3", "/w/c/4", "/w/a/big", "/w/link"};

struct Seen {
    std::vector<std::string> names;
    std::string fail_on;   // the callback fails here
};

// The walk hands its context pointer through unchanged, and it must point to a Seen that outlives
// the walk.
int record(const char *path, void *context) {
    Seen *s = static_cast<Seen *>(context);
    s->names.push_back(path);
    // The name is stored before this check, so the one that fails is counted as well. The error
    // number is set here because the walk is expected to pass it on to its caller.
    if (s->names.back() == s->fail_on) {
        efs_errno = EFS_EBUSY;
        return -1;
    }
    return 0;
}

// Takes a copy, so the caller's list keeps the order of the visits for the checks that depend on
// it.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Each name comes after the directory holding it.
void expect_parents_first(const std::vector<std::string> &names) {
    for (size_t i = 0; i < names.size(); ++i) {
        // "/w/a/2" gives "/w/a". For the starting directory "/w" the result is an empty string,
        // which is not in the list, so the check below skips it.
        const std::string parent = names[i].substr(0, names[i].rfind('/'));
        const auto at = std::find(names.begin(), names.end(), parent);
        if (at != names.end()) {
            EXPECT_LT(size_t(at - names.begin()), i) << names[i];
        }
    }
}

TEST(EfsTree, TheWalkCallsBackEveryNameOnceAndLeavesNoQueueBehind) {
    fs_task_test::run({}, [] {
        make_tree();
        Seen all;
        // With 1 as the second argument directories are reported too. With 0, used further down,
        // only the 6 other names are.
        ASSERT_EQ(efs_walk_tree("/w", 1, record, &all), 0);
        std::vector<std::string> want = kDirs;
        want.insert(want.end(), kOthers.begin(), kOthers.end());
        // Both sides are sorted because the order among names of one directory is not promised.
        // The order that is, a directory before its content, is checked separately.
        EXPECT_EQ(sorted(all.names), sorted(want));
        ASSERT_FALSE(all.names.empty());
        EXPECT_EQ(all.names.front(), "/w");
        expect_parents_first(all.names);
        // The walk keeps the directories still to be listed in the file system itself, under this
        // name, and has to clear it away before it returns.
        EXPECT_FALSE(exists("/.efs_private/iter"));

        Seen files;
        // The slash at the end of the path must make no difference. Only the number of names is
        // compared.
        ASSERT_EQ(efs_walk_tree("/w/", 0, record, &files), 0);
        EXPECT_EQ(sorted(files.names).size(), kOthers.size());

        // A file is its own tree; a missing name is the path's error.
        Seen one;
        EXPECT_EQ(efs_walk_tree("/w/a/big", 1, record, &one), 0);
        EXPECT_EQ(one.names, (std::vector<std::string>{"/w/a/big"}));
        Seen none;
        EXPECT_EQ(efs_walk_tree("/nothing", 1, record, &none), -1);
        EXPECT_EQ(efs_errno, EFS_ENOENT);
        EXPECT_TRUE(none.names.empty());

        // A failing callback is reported at the end; the walk goes on.
        Seen failing;
        // The failing name is a directory on purpose. All 10 names still have to arrive, so a
        // failure does not cut off what lies below it either.
        failing.fail_on = "/w/a";
        EXPECT_EQ(efs_walk_tree("/w", 1, record, &failing), -1);
        // The callback's error number has to survive the rest of the walk and the removal of the
        // queue.
        EXPECT_EQ(efs_errno, EFS_EBUSY);
        EXPECT_EQ(failing.names.size(), want.size());
        EXPECT_FALSE(exists("/.efs_private/iter"));

        // Bad arguments.
        EXPECT_EQ(efs_walk_tree("", 1, record, &none), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        EXPECT_EQ(efs_walk_tree("/w", 1, nullptr, nullptr), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
    });
}

TEST(EfsTree, AWalkOfTheRootDoesNotListItsOwnQueue) {
    fs_task_test::run({}, [] {
        make_tree();
        Seen all;
        // While this walk runs its own queue lies below the root, in the middle of what is being
        // listed, so it has to be left out explicitly.
        ASSERT_EQ(efs_walk_tree("/", 1, record, &all), 0);
        for (const std::string &n : all.names) EXPECT_EQ(n.find("/.efs_private/iter"), std::string::npos) << n;
        // Only checks that the known names are among those found, as the root may hold others that
        // make_tree did not create.
        for (const std::string &n : kOthers) EXPECT_NE(std::find(all.names.begin(), all.names.end(), n), all.names.end());
    });
}

// Mend: the queue holds paths of any length (a symbolic link's target is
// at most 107 bytes, which would leave deeper directories unlisted).
TEST(EfsTree, AWalkGoesAsDeepAsAPathMayBe) {
    fs_task_test::run({}, [] {
        // 80 levels: 242 characters of path.
        std::string p = "/deep";
        ASSERT_EQ(efs_mkdir(p.c_str(), 0755), 0);
        // The remainder keeps each number to one digit, so every level adds exactly 3 characters:
        // 5 for "/deep" plus 79 times 3 is 242.
        for (int i = 0; i < 79; ++i) {
            p += "/d" + std::to_string(i % 10);
            ASSERT_EQ(efs_mkdir(p.c_str(), 0755), 0) << p;
        }
        ASSERT_EQ(efs_put((p + "/f").c_str(), "x", 1, EFS_O_CREAT, 0644), 0);
        Seen all;
        ASSERT_EQ(efs_walk_tree("/deep", 1, record, &all), 0) << efs_errno << " after " << all.names.size();
        // 80 directories and the one file. Each directory holds a single name, so the file at the
        // bottom has to come last.
        EXPECT_EQ(all.names.size(), 81u);
        EXPECT_EQ(all.names.back(), p + "/f");
        // The same tree once more through the iterator, which has to reach the same depth as the
        // callback walk.
        EFS_TREE_ITER *it = efs_tree_iter_open("/deep");
        ASSERT_NE(it, nullptr);
        size_t n = 0;
        std::string last;
        while (const char *name = efs_tree_iter_next(it, 0)) {
            ++n;
            last = name;
        }
        EXPECT_EQ(efs_tree_iter_close(it), 0);
        EXPECT_EQ(n, 81u);
        EXPECT_EQ(last, p + "/f");
    });
}

TEST(EfsTree, ChmodAndChownOfATreeReachEveryNameUnderIt) {
    fs_task_test::run({}, [] {
        make_tree();
        // The loop below looks at names with efs_stat, which follows links and would show "/w/c"
        // in place of the link.
        ASSERT_EQ(efs_unlink("/w/link"), 0);
        // A file next to the tree, to show that neither call changes anything outside "/w".
        ASSERT_EQ(efs_put("/outside", "x", 1, EFS_O_CREAT, 0644), 0);
        ASSERT_EQ(efs_chmod_tree("/w", 0700), 0);
        ASSERT_EQ(efs_chown_tree("/w", 12, 34), 0);
        std::vector<std::string> all = kDirs;
        all.insert(all.end(), kOthers.begin(), kOthers.end() - 1);
        for (const std::string &n : all) {
            efs_stat_info st;
            ASSERT_EQ(efs_stat(n.c_str(), &st), 0) << n;
            EXPECT_EQ(st.st_mode & EFS_S_PERMS, 0700u) << n;
            EXPECT_EQ(st.st_uid, 12u) << n;
            EXPECT_EQ(st.st_gid, 34u) << n;
        }
        efs_stat_info st;
        ASSERT_EQ(efs_stat("/outside", &st), 0);
        EXPECT_EQ(st.st_mode & EFS_S_PERMS, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
        // -1 keeps an owner as it is.
        ASSERT_EQ(efs_chown_tree("/w", -1, 56), 0);
        // The deepest file stands for the rest: user 12 is kept from the call before, and the
        // group goes from 34 to 56.
        ASSERT_EQ(efs_stat("/w/a/b/3", &st), 0);
        EXPECT_EQ(st.st_uid, 12u);
        EXPECT_EQ(st.st_gid, 56u);
        EXPECT_EQ(efs_chmod_tree("/none", 0700), -1);
        EXPECT_EQ(efs_errno, EFS_ENOENT);
    });
}

// Stops at the first null, which may be the end or an error, and leaves the iterator open. The
// caller still has to close it.
std::vector<std::string> iterate(EFS_TREE_ITER *it, int skip_private) {
    std::vector<std::string> out;
    while (const char *n = efs_tree_iter_next(it, skip_private)) out.push_back(n);
    return out;
}

TEST(EfsTree, TheIteratorGivesTheDirectoryThenEveryNameBelowIt) {
    fs_task_test::run({}, [] {
        make_tree();
        // The path is recorded normalised and absolute.
        EFS_TREE_ITER *it = efs_tree_iter_open("w/./a/..//");
        // The path is worked out part by part: "w", then "." changes nothing, "a" and ".." cancel
        // out, and the extra slashes drop away. With a leading slash that leaves "/w".
        ASSERT_NE(it, nullptr) << efs_errno;
        const std::vector<std::string> got = iterate(it, 0);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "/w");
        std::vector<std::string> want = kDirs;
        want.insert(want.end(), kOthers.begin(), kOthers.end());
        EXPECT_EQ(sorted(got), sorted(want));
        expect_parents_first(got);
        // Asking again after the end is allowed and gives null again.
        EXPECT_EQ(efs_tree_iter_next(it, 0), nullptr);
        // Unlike the callback walk, which clears up by itself, the iterator keeps its queue after
        // the last name and removes it only in the close. Each successful open therefore needs a
        // close.
        EXPECT_TRUE(exists("/.efs_private/iter"));
        EXPECT_EQ(efs_tree_iter_close(it), 0);
        EXPECT_FALSE(exists("/.efs_private/iter"));
        // After the close the handle is refused by both calls, with EFS_EINVAL.
        EXPECT_EQ(efs_tree_iter_close(it), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        EXPECT_EQ(efs_tree_iter_next(it, 0), nullptr);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
    });
}

TEST(EfsTree, OneIteratorAtATimeAndItsPathLimits) {
    fs_task_test::run({}, [] {
        make_tree();
        EFS_TREE_ITER *it = efs_tree_iter_open("/w");
        ASSERT_NE(it, nullptr);
        // There is one iterator for the whole file system, so a second open fails even for another
        // directory. The first one is not disturbed and closes normally.
        EXPECT_EQ(efs_tree_iter_open("/w/a"), nullptr);
        EXPECT_EQ(efs_errno, EFS_EMFILE);
        EXPECT_EQ(efs_tree_iter_close(it), 0);

        // The iterator's limit is 255 characters, one less than the 256 that efs_open accepts. 1 +
        // 254 is just allowed, and one more character is refused below.
        const std::string p255 = "/" + std::string(254, 'd');
        ASSERT_EQ(efs_mkdir(p255.c_str(), 0755), 0);
        it = efs_tree_iter_open(p255.c_str());
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(iterate(it, 0), (std::vector<std::string>{p255}));
        EXPECT_EQ(efs_tree_iter_close(it), 0);
        const std::string p256 = p255 + "d";
        // No directory of this name was made, yet the error is about the length and not
        // EFS_ENOENT, so the length is checked before the path is looked up.
        EXPECT_EQ(efs_tree_iter_open(p256.c_str()), nullptr);
        EXPECT_EQ(efs_errno, EFS_ENAMETOOLONG);
        EXPECT_EQ(efs_tree_iter_open(""), nullptr);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        EXPECT_EQ(efs_tree_iter_open("/none"), nullptr);
        EXPECT_EQ(efs_errno, EFS_ENOENT);
        // A file is refused here, while efs_walk_tree takes one as a tree of a single name.
        EXPECT_EQ(efs_tree_iter_open("/w/1"), nullptr);
        EXPECT_EQ(efs_errno, EFS_ENOTDIR);
        // A refused open keeps nothing: the next one goes through.
        it = efs_tree_iter_open("/w/c");
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(efs_tree_iter_close(it), 0);
    });
}

TEST(EfsTree, TheIteratorSkipsSafeSfsOnRequestAndCountsWhatItCouldNotVisit) {
    fs_task_test::run({}, [] {
        ASSERT_EQ(efs_mkdir("/safe/sfs", 0755), 0);
        ASSERT_EQ(efs_put("/safe/sfs/k", "x", 1, EFS_O_CREAT, 0644), 0);
        ASSERT_EQ(efs_put("/safe/other", "x", 1, EFS_O_CREAT, 0644), 0);
        EFS_TREE_ITER *it = efs_tree_iter_open("/safe");
        ASSERT_NE(it, nullptr);
        // With 1 the directory "/safe/sfs" itself is left out along with everything below it.
        EXPECT_EQ(sorted(iterate(it, 1)), (std::vector<std::string>{"/safe", "/safe/other"}));
        // Names skipped on request do not count as not visited, so the close still gives 0.
        EXPECT_EQ(efs_tree_iter_close(it), 0);
        it = efs_tree_iter_open("/safe");
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(sorted(iterate(it, 0)), (std::vector<std::string>{"/safe", "/safe/other", "/safe/sfs", "/safe/sfs/k"}));
        EXPECT_EQ(efs_tree_iter_close(it), 0);

        // A directory found, then removed before it is listed: one name
        // not visited.
        make_tree();
        it = efs_tree_iter_open("/w");
        ASSERT_NE(it, nullptr);
        std::vector<std::string> got;
        while (const char *n = efs_tree_iter_next(it, 0)) {
            got.push_back(n);
            // The iterator has handed out the directory but not yet listed it, so removing it now
            // makes the later attempt to list it fail.
            if (got.back() == "/w/c") {
                ASSERT_EQ(efs_deltree("/w/c"), 0);
            }
        }
        EXPECT_EQ(std::count(got.begin(), got.end(), "/w/c/4"), 0);
        // The result is the number of directories that could not be listed: "/w/c" counts once,
        // and the name it held is not counted.
        EXPECT_EQ(efs_tree_iter_close(it), 1);
    });
}

TEST(EfsTree, TheRawReaderCallChecksItsRecordAndStreamsTheImage) {
    fs_task_test::run({}, [] {
        ASSERT_EQ(efs_put("/r", "raw", 3, EFS_O_CREAT, 0644), 0);
        uint8_t chunk[512];
        fs_factory_request r = {};
        EXPECT_EQ(efs_read_raw("/", nullptr, chunk), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        EXPECT_EQ(efs_read_raw("/", &r, nullptr), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        // 128 and 255 are the two ends of the range that is refused before the call reaches the
        // file system. The state is compared afterwards to show that the record was not changed.
        for (uint8_t kind : {uint8_t(128), uint8_t(255)}) {
            r.state = kind;
            EXPECT_EQ(efs_read_raw("/", &r, chunk), -1) << int(kind);
            EXPECT_EQ(efs_errno, EFS_EINVAL);
            EXPECT_EQ(r.state, kind) << "the file system never saw it";
        }
        // Below 128 but unknown to the reader: its refusal.
        r.state = 7;
        EXPECT_EQ(efs_read_raw("/", &r, chunk), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        r = {};
        // The record is not reset after this failure. The stream below starts from it, so a call
        // that fails on its path has to leave it at the start.
        EXPECT_EQ(efs_read_raw("/none", &r, chunk), -1);
        EXPECT_EQ(efs_errno, EFS_ENOENT);

        // The whole stream: the header, then chunks until the state is
        // back at the header.
        ASSERT_EQ(efs_read_raw("/", &r, chunk), 0);
        // The first four bytes are the magic number with the lowest byte first, put together by
        // hand so the check does not depend on the host's byte order.
        EXPECT_EQ(uint32_t(chunk[0]) | uint32_t(chunk[1]) << 8 | uint32_t(chunk[2]) << 16 | uint32_t(chunk[3]) << 24,
                  FS_FACTORY_MAGIC1);
        // Starts at 1 for the header chunk already read. The closing step is counted too, so a
        // stream of the header page and two more pages would come to 4 + 8 + 1 = 13.
        size_t chunks = 1;
        // The record carries the position from call to call, so the same one has to be passed each
        // time. The bound ends the loop if the state never comes back to the header, and the check
        // after it then fails.
        while (r.state != FS_FACTORY_HEADER && chunks < 100000) {
            ASSERT_EQ(efs_read_raw("/", &r, chunk), 0);
            ++chunks;
        }
        EXPECT_EQ(r.state, FS_FACTORY_HEADER);
        EXPECT_GT(chunks, 4u);
        // The header page (the header and three zero chunks), four chunks
        // per 2048-byte page, and the closing step that fills nothing.
        EXPECT_EQ((chunks - 1) % 4, 0u);
    });
}

TEST(EfsTreeDeathTest, TheStartFromARomfsRootIsFatalWithoutThatType) {
    // The statement runs in a child process, so the fatal error ends that child and not the whole
    // test program. The text is matched against what the child writes to standard error.
    EXPECT_DEATH(fs_device_testing::run({},
                                        [](fs_device_testing::Fixture &) {
                                            // Clears the task state first, so that the start below
                                            // begins from nothing whatever ran earlier in this
                                            // process.
                                            efs_task_forget();
                                            efs_boot_mount_romfs();
                                        }),
                 "fatal error: fs_task");
}

}  // namespace
