// Path lookup and mounts over EFS2 on the NAND model: trailing and doubled
// "/", chains of symbolic links, relative and absolute targets, the final
// link itself, missing final names, "nodev" instances mounted on
// directories, unmount and remount.
#include <gtest/gtest.h>

#include <string>

#include "fs_device_testing.h"
#include "fs_efs2.h"
#include "fs_malloc.h"
#include "fs_vnode.h"

using fs_device_testing::Fixture;

namespace {

// The referenced node at path (links followed), or null.
fs_vnode *node(const std::string &path, uint32_t flags = 0) {
    fs_lookup_state s;
    if (fs_lookup(&s, path.c_str(), flags) != 0) return nullptr;
    fs_vnode *v = s.found;
    // Takes the node out of the state, so the release below drops only the directory and the found
    // reference passes to the caller.
    s.found = nullptr;
    fs_lookup_release(&s);
    return v;
}

// Releases the held reference at the end of the scope, even when an ASSERT leaves the test early.
// Copying is deleted because two owners would release the same reference twice.
struct Ref {
    fs_vnode *v;
    explicit Ref(fs_vnode *p) : v(p) {}
    ~Ref() {
        if (v != nullptr) vnode_release(v);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
};

int32_t make(const std::string &path, bool dir) {
    fs_lookup_state s;
    // With both flags, success means that the name is free and `s.dir` and `s.name` say where to
    // create it. On failure the lookup holds nothing, so there is nothing to release.
    if (const int32_t r = fs_lookup(&s, path.c_str(), EFS_O_CREAT | EFS_O_EXCL); r != 0) return r;
    const int32_t r = dir ? s.dir->ops->mkdir(&s, 0755) : s.dir->ops->create(&s, 0644);
    fs_lookup_release(&s);
    return r;
}

int32_t link(const std::string &path, const std::string &target) {
    fs_lookup_state s;
    if (const int32_t r = fs_lookup(&s, path.c_str(), EFS_O_CREAT | EFS_O_EXCL); r != 0) return r;
    // The target is stored without being resolved, which lets the tree create a link before the
    // node it points to.
    const int32_t r = s.dir->ops->symlink(&s, target.c_str());
    fs_lookup_release(&s);
    return r;
}

// EFS2 at the root, the "nodev" instances registered, and a tree:
// /a/b, /d/y/z/w directories, the file /f, /d/x -> y/z, /d/abs -> /a,
// l1 -> ... -> l8 -> /a/b (8 links), m1 -> ... -> m9 -> /a (9 links).
struct Tree {
    fs_vnode *root = nullptr;
    Tree() {
        // The reset comes first because it empties the registration table that the next two calls
        // fill.
        fs_vnode_reset();
        efs2_register();
        fs_register_nodev();
        EXPECT_EQ(fs_mount_root("EFS2", nullptr), 0);
        for (const char *d : {"/a", "/a/b", "/d", "/d/y", "/d/y/z", "/d/y/z/w"}) EXPECT_EQ(make(d, true), 0) << d;
        EXPECT_EQ(make("/f", false), 0);
        EXPECT_EQ(link("/d/x", "y/z"), 0);
        EXPECT_EQ(link("/d/abs", "/a"), 0);
        for (int i = 1; i <= 8; ++i) EXPECT_EQ(link("/l" + std::to_string(i), i < 8 ? "/l" + std::to_string(i + 1) : "/a/b"), 0);
        // These targets are relative, unlike those of the l chain, so both ways of replacing a
        // link's name are covered. From m1 the walk needs 9 links and fails; from m2 it needs 8
        // and still succeeds.
        for (int i = 1; i <= 9; ++i) EXPECT_EQ(link("/m" + std::to_string(i), i < 9 ? "m" + std::to_string(i + 1) : "/a"), 0);
        root = fs_root_vnode();
    }
    ~Tree() { vnode_release(root); }
};

TEST(FsLookup, PathsResolveAsTheirCanonicalFormsAndHoldNothingAfterwards) {
    fs_device_testing::run({}, [](Fixture &) {
        Tree t;
        // Taken after the tree is built, so it includes the references that last for the whole
        // test. Any surplus after a case is one that the lookup failed to return.
        const uint32_t held = fs_vnode_in_use();
        struct Case {
            std::string path;
            uint32_t flags;
            int32_t result;
            const char *same_as;   // null: no node found
        };
        const std::string long_name = "/" + std::string(256, 'n');
        const Case cases[] = {
            {"/a/b/", 0, 0, "/a/b"},
            {"/a/b///", 0, 0, "/a/b"},
            {"//a", 0, 0, "/a"},
            {"/", 0, 0, "/"},
            {"///", 0, 0, "/"},
            {"/l1", 0, 0, "/a/b"},
            {"/l5/", 0, 0, "/a/b"},
            {"/m1", 0, -EFS_ELOOP, nullptr},
            {"/m2", 0, 0, "/a"},
            {"/d/x/w", 0, 0, "/d/y/z/w"},
            {"/d/x", 0, 0, "/d/y/z"},
            {"/d/abs/b", 0, 0, "/a/b"},
            {"/a/nope", EFS_O_CREAT, 0, nullptr},
            {"/a/nope", 0, -EFS_ENOENT, nullptr},
            {"/nope/x", EFS_O_CREAT, -EFS_ENOENT, nullptr},
            {"/a", EFS_O_CREAT | EFS_O_EXCL, -EFS_EEXIST, nullptr},
            {"/a/nope", EFS_O_CREAT | EFS_O_EXCL, 0, nullptr},
            {long_name, 0, -EFS_ENAMETOOLONG, nullptr},
            {long_name, EFS_O_CREAT, -EFS_ENAMETOOLONG, nullptr},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.path.size() > 40 ? c.path.substr(0, 40) + "..." : c.path);
            fs_lookup_state s;
            ASSERT_EQ(fs_lookup(&s, c.path.c_str(), c.flags), c.result);
            if (c.result != 0) {
                EXPECT_EQ(s.dir, nullptr);
                EXPECT_EQ(s.found, nullptr);
                continue;
            }
            if (c.same_as == nullptr) {
                EXPECT_EQ(s.found, nullptr);
                EXPECT_EQ(std::string(s.name, s.name_length), "nope");
                Ref a(node("/a"));
                // Comparing pointers works because vnode_get returns the same vnode for an inode
                // as long as somebody holds it, and `s` still does.
                EXPECT_EQ(s.dir, a.v);
            } else {
                Ref want(node(c.same_as));
                ASSERT_NE(want.v, nullptr);
                EXPECT_EQ(s.found, want.v);
            }
            // The Ref objects of the inner blocks are gone by now, so after this release the count
            // has to be back at `held`.
            fs_lookup_release(&s);
            EXPECT_EQ(fs_vnode_in_use(), held);
        }
        // 256 characters are a path (a missing name here).
        fs_lookup_state s;
        // "/" and 255 letters just fit, so the name is searched for and found missing; with one
        // more letter the same path failed above with -EFS_ENAMETOOLONG.
        EXPECT_EQ(fs_lookup(&s, long_name.substr(0, 256).c_str(), 0), -EFS_ENOENT);
        EXPECT_EQ(fs_vnode_in_use(), held);
    });
}

TEST(FsLookup, TheNoFollowFlagReturnsAFinalLinkItselfAndStillFollowsEarlierOnes) {
    fs_device_testing::run({}, [](Fixture &) {
        Tree t;
        Ref x(node("/d/x", FS_LOOKUP_NOFOLLOW));
        ASSERT_NE(x.v, nullptr);
        EXPECT_EQ(x.v->mode & EFS_S_IFMT, EFS_S_IFLNK);
        // The zeroed buffer supplies the end of the string for the comparison, as the returned
        // length of 3 covers only "y/z".
        char target[64] = {};
        EXPECT_EQ(x.v->ops->readlink(x.v, target, sizeof target), 3);
        EXPECT_STREQ(target, "y/z");
        Ref l8(node("/l8", FS_LOOKUP_NOFOLLOW));
        ASSERT_NE(l8.v, nullptr);
        EXPECT_EQ(l8.v->mode & EFS_S_IFMT, EFS_S_IFLNK);
        // The flag concerns the final name only: `abs` is followed on the way, and `b` is a plain
        // directory.
        Ref through(node("/d/abs/b", FS_LOOKUP_NOFOLLOW));
        Ref b(node("/a/b"));
        EXPECT_EQ(through.v, b.v);
    });
}

TEST(FsMount, ANodevMountOnADirectoryIsCrossedAndAnswersNoDeviceUntilItIsUnmounted) {
    fs_device_testing::run({}, [](Fixture &) {
        Tree t;
        const uint32_t held = fs_vnode_in_use();
        {
            // This reference ends with the block while the mount stays, as the entry remembers the
            // directory by device and inode.
            Ref d(node("/d"));
            EXPECT_EQ(fs_mount_on(d.v, "nodev", nullptr), 0);
            Ref f(node("/f"));
            EXPECT_EQ(fs_mount_on(f.v, "nodev", nullptr), -EFS_ENOTDIR);
            EXPECT_EQ(fs_mount_on(d.v, "no such type", nullptr), -EFS_ENODEV);
        }
        Ref top(node("/d"));
        ASSERT_NE(top.v, nullptr);
        EXPECT_GE(fs_mount_index(top.v), 1);
        EXPECT_EQ(top.v->mode, EFS_S_IFDIR | 0755u);
        efs_stat_info st;
        EXPECT_EQ(top.v->ops->getstat(top.v, &st), -EFS_ENODEV);
        EXPECT_EQ(top.v->ops->opendir(top.v), nullptr);
        EXPECT_EQ(top.v->ops->control_a(top.v), -EFS_EPERM);
        fs_lookup_state s;
        // The same failing lookup operation gives three results: as an earlier name "x" passes its
        // -EFS_ENODEV on, as the final name it counts as missing, and with EFS_O_CREAT a missing
        // name is a success. Only the create and mkdir calls then report the missing device.
        EXPECT_EQ(fs_lookup(&s, "/d/x/w", 0), -EFS_ENODEV);
        EXPECT_EQ(fs_lookup(&s, "/d/x", 0), -EFS_ENOENT);
        ASSERT_EQ(fs_lookup(&s, "/d/new", EFS_O_CREAT), 0);
        EXPECT_EQ(s.dir, top.v);
        EXPECT_EQ(s.dir->ops->create(&s, 0644), -EFS_ENODEV);
        EXPECT_EQ(s.dir->ops->mkdir(&s, 0755), -EFS_ENODEV);
        fs_lookup_release(&s);

        // The root file system stays; an unknown vnode is no mount.
        Ref root(node("/"));
        EXPECT_EQ(fs_unmount(root.v), -EFS_EINVAL);
        Ref a(node("/a"));
        EXPECT_EQ(fs_unmount(a.v), -EFS_EINVAL);
        EXPECT_EQ(fs_remount(root.v, a.v), -EFS_EINVAL);

        // Moved onto /a: /d is EFS2's again, /a the empty instance.
        EXPECT_EQ(fs_remount(top.v, a.v), 0);
        Ref w(node("/d/x/w"));
        EXPECT_NE(w.v, nullptr);
        // `/a` now leads to the "nodev" root, where the final name "b" counts as missing although
        // EFS2 still has the directory underneath.
        EXPECT_EQ(fs_lookup(&s, "/a/b", 0), -EFS_ENOENT);
        Ref moved(node("/a"));
        EXPECT_EQ(moved.v, top.v);

        // Unmounted: /a is the directory again; the vnode still held is
        // detached and answers no device.
        EXPECT_EQ(fs_unmount(top.v), 0);
        vnode_detach(top.v);
        EXPECT_EQ(top.v->ops->getstat(top.v, &st), -EFS_ENODEV);
        Ref b(node("/a/b"));
        EXPECT_NE(b.v, nullptr);
        // No entry refers to this root any more, so a second unmount finds nothing.
        EXPECT_EQ(fs_unmount(top.v), -EFS_EINVAL);
        (void)held;
    });
}

TEST(FsMount, NineteenNodevInstancesMountAndATwentiethIsRefused) {
    fs_device_testing::run({}, [](Fixture &) {
        Tree t;
        Ref d(node("/d"));
        // `d` was looked up before the first mount and stays the EFS2 directory, so every instance
        // covers the same one. A fresh lookup of "/d" would return a "nodev" root instead.
        for (uint32_t i = 0; i < FS_NODEV_INSTANCES; ++i) ASSERT_EQ(fs_mount_on(d.v, "nodev", nullptr), 0) << i;
        EXPECT_EQ(fs_mount_on(d.v, "nodev", nullptr), -EFS_EMFILE);
    });
}

TEST(FsMount, ANodevRootNeedsAFreeVnode) {
    fs_vnode_reset();
    fs_register_nodev();
    fs_vnode *v[FS_VNODE_POOL];
    // Uses up the whole pool, so the instance's start finds no vnode for its root.
    for (fs_vnode *&p : v) p = vnode_alloc();
    EXPECT_EQ(fs_mount_root("nodev", nullptr), -EFS_ENOSPC);
    vnode_release(v[0]);
    // The failed attempt left its entry free, so the same call works as soon as one vnode is back.
    EXPECT_EQ(fs_mount_root("nodev", nullptr), 0);
    fs_vnode *root = fs_root_vnode();
    // The free list returns the vnode released last, and v[0] is the only one in it.
    EXPECT_EQ(root, v[0]);
    vnode_release(root);
    // Starts at 1 because v[0] was already released and now belongs to the mount.
    for (uint32_t i = 1; i < FS_VNODE_POOL; ++i) vnode_release(v[i]);
}

// The table takes FS_MOUNT_ENTRIES registrations, and the one after that stops before anything is
// written past its end. The statement runs in a child process, so the table of the test process
// itself stays unchanged.
TEST(FsMountDeathTest, AThirtySeventhRegistrationIsFatal) {
    EXPECT_DEATH(
        {
            fs_vnode_reset();
            static fs_mount m[FS_MOUNT_ENTRIES + 1];
            for (fs_mount &i : m) fs_register_instance("nodev", &i);
        },
        "");
}

}  // namespace
