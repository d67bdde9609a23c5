// Canonical paths over EFS2 on the NAND model with the task up, and the
// textual normal form, which looks nothing up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efs.h"
#include "fs_path.h"
#include "fs_task_test_util.h"

namespace {

struct Case {
    std::string path;
    int follow;             // follow the last link
    const char *result;     // null: fails with error
    int32_t error;
    uint32_t size = FS_PATH_CANONICAL_SIZE;
};

const std::string k257 = "/" + std::string(256, 'x');

// /a and /a/b directories, /a/c a regular file, /i an item file, /f a
// regular file; /l1 -> /l2 -> ... -> /l9 -> /a/c; /a/rel -> b and
// /a/abs -> /a/b; /a/loop -> loop.
void make_path_tree() {
    ASSERT_EQ(efs_mkdir("/a", 0755), 0);
    ASSERT_EQ(efs_mkdir("/a/b", 0755), 0);
    const std::string data(300, 'c');
    ASSERT_EQ(efs_put("/a/c", data.data(), uint32_t(data.size()), EFS_O_CREAT, 0644), 0);
    ASSERT_EQ(efs_put("/i", "it", 2, EFS_O_CREAT, 0644), 0);
    ASSERT_EQ(efs_put("/f", data.data(), uint32_t(data.size()), EFS_O_CREAT, 0644), 0);
    for (int i = 1; i <= 9; ++i) {
        const std::string link = "/l" + std::to_string(i);
        const std::string target = i == 9 ? "/a/c" : "/l" + std::to_string(i + 1);
        ASSERT_EQ(efs_symlink(target.c_str(), link.c_str()), 0) << link;
    }
    ASSERT_EQ(efs_symlink("b", "/a/rel"), 0);
    ASSERT_EQ(efs_symlink("/a/b", "/a/abs"), 0);
    ASSERT_EQ(efs_symlink("loop", "/a/loop"), 0);
}

TEST(FsPath, ResolvesAgainstTheFileSystem) {
    fs_task_test::run({}, [] {
        make_path_tree();
        const std::vector<Case> cases = {
            {"//a/./b/../c", 1, "/a/c", 0},
            {"/a/..", 1, "/", 0},
            {"/..", 1, "/", 0},
            {"/", 1, "/", 0},
            {"///", 1, "/", 0},
            {"a/b/", 1, "/a/b", 0},           // relative: from the root
            {"/a/c/", 1, "/a/c", 0},
            {"/i", 1, "/i", 0},
            {"/l2", 1, "/a/c", 0},            // eight links
            {"/l1", 1, nullptr, EFS_ELOOP},   // nine
            {"/a/loop", 1, nullptr, EFS_ELOOP},
            {"/a/rel/..", 1, "/a", 0},        // a relative link goes on from its directory
            {"/a/abs/../c", 1, "/a/c", 0},    // an absolute one from the root
            {"/a/abs", 1, "/a/b", 0},
            {"/a/abs", 0, "/a/abs", 0},       // the last link kept
            {"/a/abs/", 0, "/a/abs", 0},
            {"/a/abs/.", 0, "/a/b", 0},       // not the last: followed
            {"/f/x", 1, nullptr, EFS_ENOTDIR},
            {"/i/x", 1, nullptr, EFS_ENOTDIR},
            {"/a/c/..", 1, nullptr, EFS_ENOTDIR},
            {"/a/none", 1, nullptr, EFS_ENOENT},
            {"/none/..", 1, nullptr, EFS_ENOENT},
            {"", 1, nullptr, EFS_ENOENT},
            {k257, 1, nullptr, EFS_ENAMETOOLONG},
            {"/a/b", 1, nullptr, EFS_ENAMETOOLONG, 4},   // 4 characters need 5 bytes
            {"/a/b", 1, "/a/b", 0, 5},
            {"/", 1, nullptr, EFS_ENAMETOOLONG, 1},
        };
        for (const Case &c : cases) {
            std::vector<char> out(FS_PATH_CANONICAL_SIZE + 8, '#');
            efs_errno = 77;
            const char *r = fs_path_resolve(c.path.c_str(), out.data(), c.size, c.follow);
            if (c.result != nullptr) {
                ASSERT_EQ(r, out.data()) << c.path << " error " << efs_errno;
                EXPECT_STREQ(r, c.result) << c.path;
            } else {
                EXPECT_EQ(r, nullptr) << c.path << " gave " << (r ? r : "");
                EXPECT_EQ(efs_errno, c.error) << c.path;
            }
            EXPECT_EQ(out[c.size], '#') << c.path << ": written past the buffer";
        }

        // The canonical form follows the last link.
        char out[FS_PATH_CANONICAL_SIZE];
        EXPECT_STREQ(fs_path_canonical("/a/abs", out), "/a/b");
        EXPECT_STREQ(fs_path_canonical("/l5", out), "/a/c");
        EXPECT_EQ(fs_path_canonical(nullptr, out), nullptr);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        EXPECT_EQ(fs_path_canonical("/a", nullptr), nullptr);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        EXPECT_EQ(fs_path_resolve("/a", out, sizeof out, 1), out);
        const std::string deep = "/" + std::string(200, 'd');
        ASSERT_EQ(efs_mkdir(deep.c_str(), 0755), 0);
        // A 256-character result fits the canonical buffer with its NUL.
        const std::string p256 = deep + "/" + std::string(54, 'e');
        ASSERT_EQ(efs_put(p256.c_str(), "x", 1, EFS_O_CREAT, 0644), 0);
        EXPECT_STREQ(fs_path_canonical(p256.c_str(), out), p256.c_str());
        // A link's text goes in front of the rest of the path when it fits
        // there.
        const std::string d101 = "/" + std::string(100, 'm');
        ASSERT_EQ(efs_mkdir(d101.c_str(), 0755), 0);
        ASSERT_EQ(efs_symlink(d101.c_str(), "/long"), 0);
        EXPECT_STREQ(fs_path_canonical("/long", out), d101.c_str());
        EXPECT_STREQ(fs_path_canonical(("/long" + std::string(140, '/')).c_str(), out), d101.c_str());
        const std::string padded = "/long" + std::string(240, '/');
        EXPECT_EQ(fs_path_canonical(padded.c_str(), out), nullptr);
        EXPECT_EQ(efs_errno, EFS_ENAMETOOLONG);
        EXPECT_STREQ(fs_path_resolve("/long", out, sizeof out, 0), "/long");
    });
}

// What a create would reach: the last name may be missing, also at the end
// of a link's text; every link before it is followed.
TEST(FsPath, TheNameACreateMakesFollowsEveryLink) {
    fs_task_test::run({}, [] {
        make_path_tree();
        ASSERT_EQ(efs_symlink("rel/new", "/a/dangling"), 0);
        ASSERT_EQ(efs_symlink("/a/dangling", "/two"), 0);
        ASSERT_EQ(efs_symlink("/none/x", "/deep"), 0);
        struct NewCase {
            const char *path;
            const char *result;
            int32_t error;
        };
        const std::vector<NewCase> cases = {
            {"/a/abs", "/a/b", 0},
            {"/a/none", "/a/none", 0},
            {"/a/abs/none/", "/a/b/none", 0},
            {"/a/dangling", "/a/b/new", 0},
            {"/two", "/a/b/new", 0},
            {"/a/b/../none", "/a/none", 0},
            {"/none/x", nullptr, EFS_ENOENT},
            {"/deep", nullptr, EFS_ENOENT},
            {"/a/c/x", nullptr, EFS_ENOTDIR},
            {"/l1", nullptr, EFS_ELOOP},
            {"", nullptr, EFS_ENOENT},
        };
        for (const NewCase &c : cases) {
            char out[FS_PATH_CANONICAL_SIZE];
            const char *r = fs_path_canonical_new(c.path, out);
            if (c.result != nullptr) {
                ASSERT_EQ(r, out) << c.path << " error " << efs_errno;
                EXPECT_STREQ(r, c.result) << c.path;
            } else {
                EXPECT_EQ(r, nullptr) << c.path << " gave " << (r ? r : "");
                EXPECT_EQ(efs_errno, c.error) << c.path;
            }
        }
    });
}

// No file system at all: the normal form is text only.
TEST(FsPath, NormalisesWithoutALookup) {
    const std::vector<Case> cases = {
        {"//a/./b/../c", 0, "/a/c", 0},
        {"/..", 0, "/", 0},
        {"/a/..", 0, "/", 0},
        {"/x/y/../../..", 0, "/", 0},
        {"///", 0, "/", 0},
        {"a/./b//c/..", 0, "a/b", 0},
        {"../a", 0, "a", 0},
        {"a/..", 0, "/", 0},
        {"/a/b/", 0, "/a/b", 0},
        {"", 0, nullptr, EFS_ENOENT},
        {k257, 0, nullptr, EFS_ENAMETOOLONG},
        {"/abc", 0, nullptr, EFS_ENAMETOOLONG, 4},
        {"/abc", 0, "/abc", 0, 5},
        {"/abc/..", 0, "/", 0, 5},
    };
    for (const Case &c : cases) {
        std::vector<char> out(FS_PATH_CANONICAL_SIZE + 8, '#');
        efs_errno = 77;
        const char *r = fs_path_normalize(c.path.c_str(), out.data(), c.size);
        if (c.result != nullptr) {
            ASSERT_EQ(r, out.data()) << c.path << " error " << efs_errno;
            EXPECT_STREQ(r, c.result) << c.path;
        } else {
            EXPECT_EQ(r, nullptr) << c.path;
            EXPECT_EQ(efs_errno, c.error) << c.path;
        }
        EXPECT_EQ(out[c.size], '#') << c.path;
    }
    char out[8];
    EXPECT_EQ(fs_path_normalize(nullptr, out, sizeof out), nullptr);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(fs_path_normalize("/a", nullptr, 8), nullptr);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
}

}  // namespace
