// EFS2 directories, links and item files on the NAND model: items that
// turn into inode files on the same vnode, item put and get, the refusals
// of rename, rmdir, symlink and link, the counts mkdir changes, and a
// directory moved to another parent without a spare inode.
#include <gtest/gtest.h>

#include "fs_buffer.h"
#include "fs_efs2_test_util.h"
#include "sim_nand_ctrl.h"
#include "zv_power_cut.h"

using namespace efs2_testing;
using fs_device_testing::Fixture;

namespace {

// Drives EFS2 directory, link and item operations through the vnodes' ops tables on a simulated
// NAND, then checks error codes, stat fields, listings, free pages and program counts. The small
// helpers wrap a directory and a name in a lookup state and call the matching operation. Each test
// runs its body inside the fixture and mounts its own Fs there; vnodes found by walk or create are
// held in Ref. Several tests compare against counts taken just before the step under test, so the
// order of statements matters. P is the page size that the page counts below assume.
constexpr uint32_t P = 2048;

int32_t put(fs_vnode *dir, const Bytes &name, const Bytes &data, uint32_t mode = 0644) {
    Name n(dir, name);
    return dir->ops->item_put(&n.s, data.data(), uint32_t(data.size()), mode);
}

// Calls the operation of the source directory with both lookup states, so the two names may lie in
// different directories.
int32_t rename(fs_vnode *from_dir, const Bytes &from, fs_vnode *to_dir, const Bytes &to) {
    Name a(from_dir, from);
    Name b(to_dir, to);
    return from_dir->ops->rename(&a.s, &b.s);
}

int32_t rmdir(fs_vnode *dir, const Bytes &name) {
    Name n(dir, name);
    return dir->ops->rmdir(&n.s);
}

int32_t unlink(fs_vnode *dir, const Bytes &name) {
    Name n(dir, name);
    return dir->ops->unlink(&n.s);
}

int32_t symlink(fs_vnode *dir, const Bytes &name, const Bytes &target) {
    Name n(dir, name);
    return dir->ops->symlink(&n.s, target.c_str());
}

// The boundary is 128 bytes: up to there the data stays in the item, and one byte more moves it to
// an inode file. Whoever already holds the vnode must not notice the change.
TEST(Efs2Item, ANewFileIsAnEmptyItemThatTurnsIntoAnInodeFileAtByte129OnTheSameVnode) {
    fs_device_testing::run({}, [](Fixture &fx) {
        Fs fs;
        Ref f(create(fs.root, "cfg", 0640));
        ASSERT_TRUE(f);
        efs_stat_info st = stat_of(f.v);
        EXPECT_EQ(st.st_mode, EFS_S_IFREG | 0640);
        EXPECT_EQ(st.st_nlink, 1);
        EXPECT_EQ(st.st_size, 0u);
        // An item has no inode, so stat reports the "none" number instead.
        EXPECT_EQ(st.st_ino, EFS2_NONE);
        // A directory's size counts its entries, here ".", ".." and "cfg".
        EXPECT_EQ(stat_of(fs.root).st_size, 3u);
        // Taken after create, so the comparison below covers the 128-byte write alone.
        const uint32_t free_before = free_pages(fs.root);
        const Bytes data = pattern(129, 4);
        EXPECT_EQ(f->ops->write(f.v, 0, data.data(), 128, 0), 128);
        EXPECT_EQ(f.v->inode, -1) << "still an item";
        EXPECT_EQ(free_pages(fs.root), free_before) << "no page taken";
        EXPECT_EQ(stat_of(f.v).st_size, 128u);
        EXPECT_EQ(stat_of(f.v).st_blocks, 1u);
        EXPECT_EQ(read_all(f.v, 0, 200), data.substr(0, 128));
        fs_vnode *const same = f.v;
        // This single byte makes the size 129. The 128 bytes already stored must be carried into
        // the new file, which the read of all 129 checks.
        EXPECT_EQ(f->ops->write(f.v, 128, data.data() + 128, 1, 0), 1);
        EXPECT_EQ(f.v, same);
        EXPECT_NE(f.v->inode, -1) << "an inode file now";
        st = stat_of(f.v);
        EXPECT_EQ(st.st_mode, EFS_S_IFREG | 0640);
        EXPECT_EQ(st.st_nlink, 1);
        EXPECT_EQ(st.st_size, 129u);
        EXPECT_EQ(read_all(f.v, 0, 200), data);
        // Still 3: the conversion replaces the entry and does not add a second one.
        EXPECT_EQ(stat_of(fs.root).st_size, 3u);
        // And it is the same file by its name.
        Ref again(walk(fs.root, "cfg"));
        // The walk by name must end at the vnode that is already open, or the two holders would
        // see different files.
        EXPECT_EQ(again.v, f.v);
        EXPECT_EQ(stat_of(again.v).st_size, 129u);
        (void)fx;
    });
}

TEST(Efs2Item, PutAndGetKeepSmallFilesWholeAndAnUnchangedPutWritesNothing) {
    fs_device_testing::run({}, [](Fixture &fx) {
        Fs fs;
        // One byte over the item limit is refused and leaves no entry behind, so the listing holds
        // just "." and "..".
        EXPECT_EQ(put(fs.root, "big", pattern(129)), -EFS_ESIZE);
        EXPECT_EQ(list(fs.root).size(), 2u);
        ASSERT_EQ(put(fs.root, "small", "hello"), 0);
        EXPECT_EQ(stat_of(fs.root).st_size, 3u);
        Ref v(walk(fs.root, "small"));
        ASSERT_TRUE(v);
        char buf[16];
        // item_get wants the exact length: for the 5 bytes stored, both 4 and 6 are refused.
        EXPECT_EQ(v->ops->item_get(v.v, buf, 5), 5);
        EXPECT_EQ(Bytes(buf, 5), "hello");
        EXPECT_EQ(v->ops->item_get(v.v, buf, 4), -EFS_ESIZE);
        EXPECT_EQ(v->ops->item_get(v.v, buf, 6), -EFS_ESIZE);
        efs_stat_info st = stat_of(v.v);
        // A put record shows the item type, while a file made with create shows as a regular file
        // even when it is stored as an item.
        EXPECT_EQ(st.st_mode, EFS_S_IFITM | 0644);
        EXPECT_EQ(st.st_size, 5u);
        // The program count shows whether flash was written. The same data and mode must leave it
        // alone; a new mode with the same data must raise it.
        const uint32_t programs = fx.nand->programs();
        EXPECT_EQ(put(fs.root, "small", "hello"), 0);
        EXPECT_EQ(fx.nand->programs(), programs) << "an unchanged put wrote";
        EXPECT_EQ(put(fs.root, "small", "hello", 0600), 0);
        EXPECT_GT(fx.nand->programs(), programs);
        EXPECT_EQ(put(fs.root, "small", pattern(128)), 0);
        // v was looked up before the put, yet it sees the new 128-byte record, so a 5-byte get no
        // longer matches.
        EXPECT_EQ(v->ops->item_get(v.v, buf, 5), -EFS_ESIZE);
        EXPECT_EQ(stat_of(fs.root).st_size, 3u) << "a replaced record adds no entry";
        // A put does not turn a file, a directory or a link into an item.
        ASSERT_EQ(mkdir(fs.root, "d"), 0);
        EXPECT_EQ(put(fs.root, "d", "x"), -EFS_EEXIST);
        Ref d(walk(fs.root, "d"));
        EXPECT_EQ(stat_of(d.v).st_mode & EFS_S_IFMT, EFS_S_IFDIR);
    });
}

TEST(Efs2Item, TruncateChmodAndTimesOfAnItem) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        Ref f(create(fs.root, "i"));
        ASSERT_EQ(f->ops->write(f.v, 0, "abcdef", 6, 0), 6);
        ASSERT_EQ(f->ops->truncate(f.v, 3), 0);
        EXPECT_EQ(read_all(f.v, 0, 10), "abc");
        // Growing fills with zeros, so "abc" at size 5 reads as "abc" and two NULs. The expected
        // string needs its explicit length, since a plain C string would end at the first NUL.
        ASSERT_EQ(f->ops->truncate(f.v, 5), 0);
        EXPECT_EQ(read_all(f.v, 0, 10), Bytes("abc\0\0", 5));
        {
            Name n(fs.root, "i");
            // 0x1000 lies above the permission bits, and chmod refuses it instead of masking it
            // off.
            EXPECT_EQ(f->ops->chmod(&n.s, 0x1000), -EFS_EINVAL);
            EXPECT_EQ(f->ops->chmod(&n.s, 0600), 0);
        }
        EXPECT_EQ(stat_of(f.v).st_mode, EFS_S_IFREG | 0600);
        const efs_times t{11, 22};
        // This form stores the modification time, 22, in the item itself, so the file still has no
        // inode afterwards.
        EXPECT_EQ(f->ops->set_times_b(f.v, &t), 0);
        EXPECT_EQ(stat_of(f.v).st_mtime, 22u);
        EXPECT_EQ(f.v->inode, -1);
        // The full form of set times needs an inode.
        EXPECT_EQ(f->ops->set_times(f.v, &t), 0);
        EXPECT_NE(f.v->inode, -1);
        EXPECT_EQ(stat_of(f.v).st_atime, 11u);
        EXPECT_EQ(read_all(f.v, 0, 10), Bytes("abc\0\0", 5));
        // An item put over a missing name is the short form: no time.
        ASSERT_EQ(put(fs.root, "n", "x"), 0);
        Ref n(walk(fs.root, "n"));
        // The short record has no place for a time, and this form refuses instead of converting
        // the item to an inode file.
        EXPECT_EQ(n->ops->set_times_b(n.v, &t), -EFS_EPERM);
        // 300 is over the item limit, so truncate alone forces the conversion; the one stored byte
        // is kept and 299 zeros follow.
        EXPECT_EQ(n->ops->truncate(n.v, 300), 0);
        EXPECT_NE(n.v->inode, -1);
        EXPECT_EQ(stat_of(n.v).st_size, 300u);
        EXPECT_EQ(read_all(n.v, 0, 300), "x" + Bytes(299, '\0'));
        // A chown to what the item has changes nothing; another owner needs an inode.
        ASSERT_EQ(put(fs.root, "o", "owned"), 0);
        Ref o(walk(fs.root, "o"));
        EXPECT_EQ(o->ops->chown(o.v, 0, 0), 0);
        EXPECT_EQ(o.v->inode, -1);
        // Only the owner is to change here, -1 standing for no change of group. The data must come
        // through the conversion intact.
        EXPECT_EQ(o->ops->chown(o.v, 5, -1), 0);
        EXPECT_NE(o.v->inode, -1);
        EXPECT_EQ(stat_of(o.v).st_uid, 5);
        EXPECT_EQ(stat_of(o.v).st_size, 5u);
        EXPECT_EQ(read_all(o.v, 0, 10), "owned");
    });
}

// The child's ".." is a link to its parent, which is why mkdir raises the parent's link count as
// well as its entry count.
TEST(Efs2Dir, MkdirAddsOneToTheParentsLinkAndEntryCountsAndRmdirTakesThemBack) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        const efs_stat_info before = stat_of(fs.root);
        const uint32_t free_before = free_pages(fs.root);
        ASSERT_EQ(mkdir(fs.root, "a"), 0);
        EXPECT_EQ(stat_of(fs.root).st_nlink, before.st_nlink + 1);
        EXPECT_EQ(stat_of(fs.root).st_size, before.st_size + 1);
        Ref a(walk(fs.root, "a"));
        EXPECT_EQ(stat_of(a.v).st_nlink, 2);
        EXPECT_EQ(stat_of(a.v).st_size, 2u);
        // mkdir answers a taken name with ENOSPC, whereas item_put over a directory gives EEXIST.
        EXPECT_EQ(mkdir(fs.root, "a"), -EFS_ENOSPC) << "the name is taken";
        EXPECT_EQ(list(a.v), (std::vector<Bytes>{".", ".."}));
        {
            Ref dotdot(walk(a.v, ".."));
            EXPECT_EQ(dotdot.v, fs.root);
        }
        Ref f(create(a.v, "file"));
        // The directory is both held and non-empty at this point, and the answer is ENOTEMPTY, so
        // that check wins over the busy one.
        EXPECT_EQ(rmdir(fs.root, "a"), -EFS_ENOTEMPTY);
        EXPECT_EQ(rmdir(a.v, "file"), -EFS_ENOTDIR);
        vnode_release(f.v);
        // Cleared so that the Ref no longer points at the vnode just released.
        f.v = nullptr;
        ASSERT_EQ(unlink(a.v, "file"), 0);
        // Now empty, the directory is refused only because a still holds it.
        EXPECT_EQ(rmdir(fs.root, "a"), -EFS_EBUSY) << "referenced";
        // Saved before the release, as the vnode must not be read after it.
        const int32_t a_inode = a.v->inode;
        vnode_release(a.v);
        a.v = nullptr;
        ASSERT_EQ(rmdir(fs.root, "a"), 0);
        EXPECT_EQ(stat_of(fs.root).st_nlink, before.st_nlink);
        EXPECT_EQ(stat_of(fs.root).st_size, before.st_size);
        EXPECT_EQ(walk(fs.root, "a"), nullptr);
        // A freed inode becomes the head of the free list.
        EXPECT_EQ(efs2_info_record()->free_head, uint32_t(a_inode)) << "its inode is free again";
        // The count from before mkdir is reached again, so the directory and its file leave no
        // page behind.
        EXPECT_EQ(free_pages(fs.root), free_before);
    });
}

TEST(Efs2Dir, RenameRmdirSymlinkAndLinkRefuseWhatTheyMust) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        ASSERT_EQ(mkdir(fs.root, "a"), 0);
        Ref a(walk(fs.root, "a"));
        ASSERT_EQ(mkdir(a.v, "sub"), 0);
        Ref sub(walk(fs.root, "a/sub"));
        ASSERT_EQ(mkdir(fs.root, "full"), 0);
        Ref full(walk(fs.root, "full"));
        ASSERT_EQ(put(full.v, "x", "1"), 0);
        ASSERT_EQ(mkdir(fs.root, "empty"), 0);
        ASSERT_EQ(put(fs.root, "file", "data"), 0);
        Ref big(create(fs.root, "big"));
        // 300 bytes make big an inode file, while "file" with 4 bytes stays an item, so the rename
        // cases meet both kinds of source.
        ASSERT_EQ(write_all(big.v, 0, pattern(300)), 300);
        struct Case {
            const char *what;
            int32_t got;
            int32_t want;
        };
        // The calls run while this array is built, in the order written and all on the same tree.
        // A case that succeeds changes what later ones find; only the 107-byte symlink is meant
        // to.
        const Case cases[] = {
            {"directory into its own subdirectory", rename(fs.root, "a", sub.v, "a2"), -EFS_EINVAL},
            {"directory into itself", rename(fs.root, "a", a.v, "a2"), -EFS_EINVAL},
            {"directory onto a non-empty directory", rename(fs.root, "a", fs.root, "full"), -EFS_ENOTEMPTY},
            {"directory onto a file", rename(fs.root, "a", fs.root, "file"), -EFS_ENOTDIR},
            {"item onto a directory", rename(fs.root, "file", fs.root, "empty"), -EFS_EISDIR},
            {"file onto a directory", rename(fs.root, "big", fs.root, "empty"), -EFS_EISDIR},
            {"missing source", rename(fs.root, "nothing", fs.root, "x"), -EFS_EINVAL},
            {"rmdir of a directory holding a file", rmdir(fs.root, "full"), -EFS_ENOTEMPTY},
            {"rmdir of a file", rmdir(fs.root, "file"), -EFS_ENOTDIR},
            {"symlink target of 108 bytes", symlink(fs.root, "l108", Bytes(108, 't')), -EFS_ENAMETOOLONG},
            {"symlink target of 107 bytes", symlink(fs.root, "l107", Bytes(107, 't')), 0},
            {"unlink of a directory", unlink(fs.root, "empty"), -EFS_EPERM},
        };
        for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
        // After all the refusals every old name is still in place, and l107 is the only new one.
        EXPECT_EQ(list(fs.root), (std::vector<Bytes>{".", "..", "a", "big", "empty", "file", "full", "l107"}));
        // The link that would pass 65535.
        const_cast<efs2_inode *>(efs2_vnode_inode(big.v))->nlink = EFS2_LINK_MAX;
        {
            Name n(fs.root, "one_too_many");
            EXPECT_EQ(fs.root->ops->link(&n.s, big.v), -EFS_ENOSPC);
        }
        EXPECT_EQ(walk(fs.root, "one_too_many"), nullptr);
    });
}

TEST(Efs2Dir, SymbolicLinksReadBackTheirTargetAndStatAsLinks) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        ASSERT_EQ(symlink(fs.root, "l", "/some/where"), 0);
        EXPECT_EQ(stat_of(fs.root).st_size, 3u);
        Ref l(walk(fs.root, "l"));
        ASSERT_TRUE(l);
        char buf[64];
        // readlink returns the length, 11, and the comparison uses exactly that many bytes,
        // relying on no terminator.
        EXPECT_EQ(l->ops->readlink(l.v, buf, sizeof buf), 11);
        EXPECT_EQ(Bytes(buf, 11), "/some/where");
        // A buffer one byte too short gives an error, not a shortened target.
        EXPECT_EQ(l->ops->readlink(l.v, buf, 10), -EFS_ENAMETOOLONG);
        const efs_stat_info st = stat_of(l.v);
        EXPECT_EQ(st.st_mode, EFS_S_IFLNK | 0777);
        EXPECT_EQ(st.st_size, 11u);
        // A symbolic link reports no links at all, unlike files and special nodes, which start at
        // 1.
        EXPECT_EQ(st.st_nlink, 0);
        ASSERT_EQ(rename(fs.root, "l", fs.root, "m"), 0);
        Ref m(walk(fs.root, "m"));
        EXPECT_EQ(m->ops->readlink(m.v, buf, sizeof buf), 11);
        EXPECT_EQ(walk(fs.root, "l"), nullptr);
        ASSERT_EQ(unlink(fs.root, "m"), 0);
        EXPECT_EQ(stat_of(fs.root).st_size, 2u);
    });
}

TEST(Efs2Dir, MknodMakesSpecialNodesWithTheirDeviceNumber) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        {
            Name n(fs.root, "fifo");
            // A regular file type is refused and nothing is created, so the same name can be used
            // for the next call.
            EXPECT_EQ(fs.root->ops->mknod(&n.s, EFS_S_IFREG | 0644, 0), -EFS_EINVAL);
            // The mode alone decides the type: despite its name this node is a character device.
            EXPECT_EQ(fs.root->ops->mknod(&n.s, EFS_S_IFCHR | 0600, 0x1234), 0);
        }
        Ref c(walk(fs.root, "fifo"));
        const efs_stat_info st = stat_of(c.v);
        EXPECT_EQ(st.st_mode, EFS_S_IFCHR | 0600);
        EXPECT_EQ(st.st_rdev, 0x1234u);
        EXPECT_EQ(st.st_size, 0u);
        EXPECT_EQ(st.st_nlink, 1);
        char b[4];
        EXPECT_EQ(c->ops->write(c.v, 0, b, 4, 0), -EFS_EINVAL);
    });
}

// The move must work without a spare inode, so the test compares the inode allocator's two fields
// and the free pages on both sides of the rename.
TEST(Efs2Dir, ADirectoryMovedToAnotherParentTakesNoInodeAndCarriesItsTree) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        ASSERT_EQ(mkdir(fs.root, "from"), 0);
        ASSERT_EQ(mkdir(fs.root, "to"), 0);
        Ref from(walk(fs.root, "from"));
        Ref to(walk(fs.root, "to"));
        ASSERT_EQ(mkdir(from.v, "d"), 0);
        Ref d(walk(from.v, "d"));
        Ref f(create(d.v, "f"));
        ASSERT_EQ(write_all(f.v, 0, pattern(5000)), 5000);
        // A copy, not a pointer: the record itself may change with the rename, and the old values
        // are needed for comparison.
        const efs2_info info = *efs2_info_record();
        const uint32_t free_before = free_pages(fs.root);
        ASSERT_EQ(rename(from.v, "d", to.v, "moved"), 0);
        EXPECT_EQ(efs2_info_record()->next_fresh, info.next_fresh) << "an inode was taken";
        EXPECT_EQ(efs2_info_record()->free_head, info.free_head);
        EXPECT_EQ(free_pages(fs.root), free_before);
        // The moved directory's ".." stops counting for the old parent, 3 links to 2, and counts
        // for the new one, 2 to 3. Entry counts shift the same way.
        EXPECT_EQ(stat_of(from.v).st_nlink, 2);
        EXPECT_EQ(stat_of(from.v).st_size, 2u);
        EXPECT_EQ(stat_of(to.v).st_nlink, 3);
        EXPECT_EQ(stat_of(to.v).st_size, 3u);
        EXPECT_EQ(stat_of(d.v).st_nlink, 2);
        // The moved directory keeps its own counts: ".", ".." and "f".
        EXPECT_EQ(stat_of(d.v).st_size, 3u);
        Ref dotdot(walk(to.v, "moved/.."));
        // ".." must have been pointed at the new parent, or a walk upwards would come out in the
        // old one.
        EXPECT_EQ(dotdot.v, to.v);
        Ref moved(walk(fs.root, "to/moved/f"));
        ASSERT_TRUE(moved);
        EXPECT_EQ(read_all(moved.v, 0, 5000), pattern(5000));
        EXPECT_EQ(walk(fs.root, "from/d"), nullptr);
        // A file over another file: the one replaced is gone with its pages.
        Ref g(create(fs.root, "g"));
        // Three full pages, 6144 bytes, which the inode's 13 direct pointers cover without a
        // pointer page. That is why exactly 3 pages come back after the rename below.
        ASSERT_EQ(write_all(g.v, 0, pattern(3 * P, 2)), int64_t(3 * P));
        vnode_release(g.v);
        g.v = nullptr;
        const uint32_t free_mid = free_pages(fs.root);
        ASSERT_EQ(rename(d.v, "f", fs.root, "g"), 0);
        EXPECT_EQ(free_pages(fs.root), free_mid + 3);
        Ref g2(walk(fs.root, "g"));
        // Asks for 6000 bytes and gets 5000: size and data both come from the moved file, with
        // nothing left of the 6144 bytes it replaced.
        EXPECT_EQ(read_all(g2.v, 0, 6000), pattern(5000));
        EXPECT_EQ(stat_of(g2.v).st_nlink, 1);
        // An empty directory replaced by another goes whole.
        ASSERT_EQ(mkdir(fs.root, "e1"), 0);
        ASSERT_EQ(mkdir(fs.root, "e2"), 0);
        const efs_stat_info root_before = stat_of(fs.root);
        ASSERT_EQ(rename(fs.root, "e1", fs.root, "e2"), 0);
        // One directory disappears from the root, so it loses one link and one entry, though two
        // names were involved.
        EXPECT_EQ(stat_of(fs.root).st_nlink, root_before.st_nlink - 1);
        EXPECT_EQ(stat_of(fs.root).st_size, root_before.st_size - 1);
        Ref e2(walk(fs.root, "e2"));
        EXPECT_EQ(list(e2.v), (std::vector<Bytes>{".", ".."}));
    });
}

// Both runs use the same flash image, so the second mounts what the first one wrote and finds
// nothing in memory to help it.
TEST(Efs2Dir, LongNamesAndManyEntriesSurviveARemount) {
    zv_test::FlashImage image;
    const Bytes long_name(200, 'n');
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        ASSERT_EQ(mkdir(fs.root, long_name), 0);
        Ref d(walk(fs.root, long_name));
        // Each entry's data is its own number, so an entry returned under the wrong name would
        // show.
        for (int i = 0; i < 300; ++i) ASSERT_EQ(put(d.v, "e" + std::to_string(i), std::to_string(i)), 0) << i;
        // 300 items plus "." and "..".
        EXPECT_EQ(stat_of(d.v).st_size, 302u);
    });
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        Ref d(walk(fs.root, long_name));
        ASSERT_TRUE(d);
        EXPECT_EQ(list(d.v).size(), 302u);
        EXPECT_EQ(list(fs.root), (std::vector<Bytes>{".", "..", long_name}));
        Ref e(walk(d.v, "e123"));
        char b[8];
        EXPECT_EQ(e->ops->item_get(e.v, b, 3), 3);
        EXPECT_EQ(Bytes(b, 3), "123");
    });
}

}  // namespace
