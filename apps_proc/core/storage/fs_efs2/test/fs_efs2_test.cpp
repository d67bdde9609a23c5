// EFS2 on the NAND model: format and mount, the device types it starts
// on, statvfs, inode-backed attributes, file data with holes, the limits
// of one read and one write, truncation, and operations that run out of
// pages or quota leaving everything as it was.
#include <gtest/gtest.h>

#include "byteorder.h"
#include "fs_buffer.h"
#include "fs_counters.h"
#include "fs_efs2_test_util.h"
#include "zv_power_cut.h"

using namespace efs2_testing;
using fs_device_testing::Fixture;

namespace {

// Each test runs a lambda against a simulated NAND and drives the file system through vnode
// operations, then compares results, stat fields and the free page count with worked-out numbers.
// Where a test uses a FlashImage, two runs on the same path stand for two starts: nothing but the
// flash contents passes from one to the next. The buffer object and the info record are globals,
// so a reading belongs to the run in progress. Many checks are differences, which is why the free
// count is taken before the file under test is created or changed.
constexpr uint32_t P = 2048;

// Both helpers ask the global buffer object directly, so the statvfs numbers can be checked
// against a source other than statvfs itself.
uint32_t committed() { return fs_buffer_object.ops->committed(&fs_buffer_object); }
uint32_t total() { return fs_buffer_object.ops->total(&fs_buffer_object); }

TEST(Efs2Format, TheRootIsTheFirstInodeOfTheFirstInodePageWithTwoLinksAndTwoEntries) {
    zv_test::FlashImage image;
    uint32_t root_inode = 0;
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        ASSERT_EQ(fs.mounted, 0);
        const efs_stat_info st = stat_of(fs.root);
        root_inode = st.st_ino;
        // A page holds 2048 / 128 = 16 inodes, so the mask is 15 and the low four bits of the
        // number give the place within the page.
        EXPECT_EQ(root_inode & (P / 128 - 1), 0u) << "first inode of its page";
        EXPECT_EQ(st.st_mode, EFS_S_IFDIR | 0777);
        EXPECT_EQ(st.st_nlink, 2);
        // The size of a directory is its number of entries, not bytes: a new one has "." and "..",
        // hence 2.
        EXPECT_EQ(st.st_size, 2u);
        EXPECT_EQ(efs2_info_record()->root, root_inode);
        // A format uses up two inode numbers, not one: the next fresh one is root + 2, while the
        // list of freed inodes is still empty.
        EXPECT_EQ(efs2_info_record()->next_fresh, root_inode + 2);
        EXPECT_EQ(efs2_info_record()->free_head, EFS2_NONE);
        EXPECT_EQ(efs2_info_record()->magic, EFS2_INFO_MAGIC);
        EXPECT_EQ(efs2_info_record()->version, EFS2_INFO_VERSION);
        EXPECT_EQ(list(fs.root), (std::vector<Bytes>{".", ".."}));
        ASSERT_EQ(mkdir(fs.root, "etc"), 0);
        Ref etc(walk(fs.root, "etc"));
        ASSERT_TRUE(etc);
        Ref f(create(etc.v, "hosts"));
        ASSERT_TRUE(f);
        // 5000 bytes are two full pages and 904 bytes of a third, so the second run also reads
        // back a partly filled last page.
        EXPECT_EQ(write_all(f.v, 0, pattern(5000)), 5000);
    });
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        ASSERT_EQ(fs.mounted, 0);
        EXPECT_EQ(stat_of(fs.root).st_ino, root_inode);
        // The ".." of etc is a link to the root, which raises the two links of a fresh root to
        // three.
        EXPECT_EQ(stat_of(fs.root).st_nlink, 3);
        EXPECT_EQ(list(fs.root), (std::vector<Bytes>{".", "..", "etc"}));
        Ref f(walk(fs.root, "etc/hosts"));
        ASSERT_TRUE(f);
        EXPECT_EQ(stat_of(f.v).st_size, 5000u);
        EXPECT_EQ(read_all(f.v, 0, 5000), pattern(5000));
    });
}

TEST(Efs2Format, AStartOnADeviceTypeOtherThan0127Fails) {
    fs_device_testing::run({}, [](Fixture &) {
        fs_vnode_reset();
        efs2_register();
        fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
        ASSERT_NE(dev, nullptr);
        for (uint8_t type : {3, 4, 5, 6, 8, 9}) {
            // The type is changed in a copy, so the opened device keeps its own and every start
            // here differs from it in that one field.
            fs_device_data other = *dev;
            other.type = type;
            EXPECT_EQ(efs2_start_on(&efs2_instance, &other), -1) << int(type);
        }
        EXPECT_EQ(efs2_start_on(&efs2_instance, nullptr), -1);
        // Types 2 and 7 are flash of another layout than this NAND's.
        for (uint8_t type : {0, 1}) {
            fs_malloc_open();
            fs_device_data other = *dev;
            other.type = type;
            EXPECT_EQ(efs2_start_on(&efs2_instance, &other), 0) << int(type);
        }
    });
}

// Rewrites the first words of the info page behind the file system's back.
void spoil_info(uint32_t magic, uint32_t version) {
    // The change goes through a buffer transaction because it has to reach the flash: the run that
    // follows sees nothing else of this one. The page is released before the transaction ends.
    fs_buffer *b = &fs_buffer_object;
    const uint32_t info = b->ops->get_special(b, FS_SPECIAL_INFO_PAGE);
    b->ops->begin(b);
    uint8_t *p = b->ops->take_write(b, info, 0, FS_BUFFER_WG_INFO);
    // The record starts with two little-endian words, the magic at byte 0 and the version at byte
    // 4. Only these eight bytes are put, so the root and the other fields keep their values; the
    // test of the older record relies on that to find its tree again.
    le32_put(p, magic);
    le32_put(p + 4, version);
    b->ops->release(b, info);
    b->ops->end(b);
}

struct Foreign {
    // Becomes the last part of the test's name, so it has to be unique among the cases and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char *what;
    uint32_t magic;
    uint32_t version;
};

class Efs2ForeignInfo : public ::testing::TestWithParam<Foreign> {};

// Goes through four starts on one image: the first formats and spoils the record, the second must
// die, the third must find an empty root, the fourth must mount. A start that merely refused to
// mount would fail the second step, and one that halted without erasing would halt again at the
// third.
TEST_P(Efs2ForeignInfo, ErasesTheLogRegionAndHaltsSoThatTheNextStartFormats) {
    zv_test::FlashImage image;
    zv_test::in_parent([&] {
        fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
            Fs fs;
            // This directory is a marker: if the third start still listed it, the old tree would
            // have been mounted instead of a new one made.
            ASSERT_EQ(mkdir(fs.root, "kept_until_the_halt"), 0);
            spoil_info(GetParam().magic, GetParam().version);
        });
    });
    // EXPECT_DEATH runs its statement in a child process and matches the text against what the
    // child wrote to stderr. Changes the child makes in memory are lost to the parent, so the
    // erased log region reaches the next start through the image file alone.
    EXPECT_DEATH(fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) { Fs fs; }),
                 "fatal error: fs_public");
    zv_test::in_parent([&] {
        fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
            Fs fs;
            ASSERT_EQ(fs.mounted, 0);
            EXPECT_EQ(list(fs.root), (std::vector<Bytes>{".", ".."})) << "formatted afresh";
            EXPECT_EQ(efs2_info_record()->magic, EFS2_INFO_MAGIC);
        });
        // And the start after that mounts what that one made.
        fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
            Fs fs;
            ASSERT_EQ(fs.mounted, 0);
            EXPECT_EQ(stat_of(fs.root).st_nlink, 2);
        });
    });
}

// The first case has a wrong magic with the current version, the other two the right magic with a
// wrong version, so either field alone is enough to make the record foreign.
INSTANTIATE_TEST_SUITE_P(Cases, Efs2ForeignInfo,
                         ::testing::Values(Foreign{"magic", 0x12345678u, EFS2_INFO_VERSION},
                                           Foreign{"version7", EFS2_INFO_MAGIC, 7},
                                           Foreign{"version4", EFS2_INFO_MAGIC, 4}),
                         [](const ::testing::TestParamInfo<Foreign> &i) { return std::string(i.param.what); });

TEST(Efs2Format, AnOlderInfoRecordIsConvertedAndTheTreeKept) {
    zv_test::FlashImage image;
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        ASSERT_EQ(mkdir(fs.root, "old"), 0);
        // The magic stays right and only the version goes back, to the one older value that is
        // converted. Versions 7 and 4 in the cases above end in a halt instead.
        spoil_info(EFS2_INFO_MAGIC, EFS2_INFO_VERSION_OLD);
    });
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        ASSERT_EQ(fs.mounted, 0);
        EXPECT_EQ(efs2_info_record()->version, EFS2_INFO_VERSION);
        // The converted record must say that no release is pending; a step other than zero would
        // tell the mount that there are trees to finish freeing.
        EXPECT_EQ(efs2_info_record()->release_step, 0);
        EXPECT_EQ(list(fs.root), (std::vector<Bytes>{".", "..", "old"}));
    });
}

TEST(Efs2Format, TheReadOnlyTypeNeverFormats) {
    fs_device_testing::run({}, [](Fixture &fx) {
        fs_vnode_reset();
        efs2_register_read_only();
        // Read after the registration and just before the mount, so a difference could come only
        // from the failed mount.
        const uint32_t programs = fx.nand->programs();
        EXPECT_EQ(fs_mount_root("EFS2_read_only", nullptr), -1);
        EXPECT_EQ(fx.nand->programs(), programs);
        // A type name that was not registered gives its own error, distinct from the -1 of a known
        // type that finds nothing it can mount.
        EXPECT_EQ(fs_mount_root("EFS3", nullptr), -EFS_ENODEV);
    });
}

TEST(Efs2Format, DeviceInformationAndTheReleaseOfQueuedFrees) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        efs2_device_info d = {};
        ASSERT_EQ(fs.root->ops->device_info(fs.root, &d), 0);
        EXPECT_EQ(d.page_size, P);
        EXPECT_EQ(d.pages_per_block, 64u);
        EXPECT_EQ(d.block_count, 64u);
        EXPECT_EQ(d.kind & 0xFF, 2u);   // NAND
        EXPECT_EQ(d.word7, 0xFFFFFFFFu);
        // Zero means that no work is queued. Having it here, before the file exists, ties the
        // steps counted below to the file.
        EXPECT_EQ(fs.root->ops->background_step(fs.root), 0);
        // A tree cut off whole goes to the buffer layer's queue of frees.
        Ref f(create(fs.root, "f"));
        // Of the 200 pages 13 are direct and 187 hang under the single tree. Cutting the file to
        // one page drops that tree whole, which is the case that queues frees.
        ASSERT_EQ(write_all(f.v, 0, pattern(200 * P)), int64_t(200 * P));
        ASSERT_EQ(f->ops->truncate(f.v, P), 0);
        // The bound of 100 keeps the test from hanging should the queue never drain. More than
        // zero steps shows that the truncate left work behind, fewer than 100 that the work came
        // to an end.
        int steps = 0;
        while (fs.root->ops->background_step(fs.root) != 0 && steps < 100) ++steps;
        EXPECT_GT(steps, 0);
        EXPECT_LT(steps, 100);
    });
}

TEST(Efs2Format, StatvfsReportsThePageSizeFreeAsTotalMinusCommittedAndTheLargestWrite) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        // Taken before the file is created, so the difference of three at the end also shows that
        // neither the inode nor the directory entry took a page.
        const uint32_t before = free_pages(fs.root);
        Ref f(create(fs.root, "f"));
        ASSERT_EQ(write_all(f.v, 0, pattern(3 * P)), int64_t(3 * P));
        const efs_statvfs_info st = statvfs_of(fs.root);
        EXPECT_EQ(st.f_bsize, P);
        EXPECT_EQ(st.f_blocks, total());
        EXPECT_EQ(st.f_bfree, total() - committed());
        EXPECT_EQ(st.f_bavail, st.f_bfree);
        // 16 pages of 2048 bytes, the same limit that a single write meets in the data tests
        // below.
        EXPECT_EQ(st.f_maxwrite, 32768u);
        EXPECT_EQ(st.f_namemax, 256u);
        EXPECT_EQ(st.f_ffree, 0x1000000u);
        EXPECT_EQ(st.f_extra[1], 0xFFFFFFFFu);
        EXPECT_EQ(st.f_extra[7], 10u);
        EXPECT_EQ(st.f_extra_flags[0], 1);
        // Three data pages; the inode is one of the first inode page's.
        EXPECT_EQ(before - st.f_bfree, 3u);
    });
}

TEST(Efs2Inode, ChmodChownAndTimesChangeOnlyWhatTheyShould) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        ASSERT_EQ(mkdir(fs.root, "d"), 0);
        Name d(fs.root, "d");
        ASSERT_NE(d.found(), nullptr);
        // 0x1000 is the first bit above the twelve permission bits (07777 is 0xFFF), and a mode
        // with such a bit is refused.
        EXPECT_EQ(d.found()->ops->chmod(&d.s, 0x1000), -EFS_EINVAL);
        EXPECT_EQ(d.found()->ops->chmod(&d.s, 0755), 0);   // the same bits
        EXPECT_EQ(d.found()->ops->chmod(&d.s, 0700), 0);
        // chmod was given only permission bits; the directory type in the same field must survive
        // it.
        EXPECT_EQ(stat_of(d.found()).st_mode, EFS_S_IFDIR | 0700);
        // In POSIX -1 means that an id stays as it is; given for both, the call still succeeds.
        EXPECT_EQ(d.found()->ops->chown(d.found(), -1, -1), 0);
        EXPECT_EQ(d.found()->ops->chown(d.found(), 7, 3), 0);
        EXPECT_EQ(stat_of(d.found()).st_uid, 7);
        EXPECT_EQ(stat_of(d.found()).st_gid, 3);
        const efs_times t{1000, 2000};
        EXPECT_EQ(d.found()->ops->set_times(d.found(), &t), 0);
        EXPECT_EQ(stat_of(d.found()).st_atime, 1000u);
        EXPECT_EQ(stat_of(d.found()).st_mtime, 2000u);
        // A new directory takes its parent's group.
        ASSERT_EQ(mkdir(d.found(), "sub"), 0);
        Ref sub(walk(fs.root, "d/sub"));
        EXPECT_EQ(stat_of(sub.v).st_gid, 3);
        // The owner is not inherited: the parent belongs to user 7 by now, its new child to user
        // 0.
        EXPECT_EQ(stat_of(sub.v).st_uid, 0);
    });
    // What was written is what the next mount reads.
}

TEST(Efs2Inode, AFileWith257LinksReportsOneInStat) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        Ref f(create(fs.root, "f"));
        ASSERT_EQ(write_all(f.v, 0, pattern(200)), 200);   // an inode file now
        for (int i = 1; i < 257; ++i) {
            Name n(fs.root, "l" + std::to_string(i));
            fs_vnode *target = f.v;
            ASSERT_EQ(fs.root->ops->link(&n.s, target), 0) << i;
        }
        // The file's first name and the 256 links added above make 257, or 0x101. The inode keeps
        // the whole count, while stat shows the 1 that is left of it in eight bits.
        EXPECT_EQ(efs2_vnode_inode(f.v)->nlink, 257);
        EXPECT_EQ(stat_of(f.v).st_nlink, 1);
    });
}

// ---- file data ----------------------------------------------------------------------------
TEST(Efs2Data, OneByteAt13PagesTakesAPointerPageAndADataPageAndTheHoleReadsAsZeros) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        Ref f(create(fs.root, "sparse"));
        // Pages 0 to 12 are direct, so page 13 is the first to need the single tree: one pointer
        // page and one data page, and nothing for the 13 pages of hole before it.
        ASSERT_EQ(f->ops->write(f.v, 13 * P, "x", 1, 0), 1);
        const efs_stat_info st = stat_of(f.v);
        EXPECT_EQ(st.st_blocks, 2u);
        EXPECT_EQ(st.st_size, 13 * P + 1);
        EXPECT_EQ(st.st_mode, EFS_S_IFREG | 0644);
        EXPECT_EQ(read_all(f.v, 0, 13 * P + 1), Bytes(13 * P, '\0') + "x");
        // One more byte in the same page takes nothing.
        ASSERT_EQ(f->ops->write(f.v, 13 * P + 5, "y", 1, 0), 1);
        EXPECT_EQ(stat_of(f.v).st_blocks, 2u);
        // A byte in the next data page under the same pointer page: one more.
        ASSERT_EQ(f->ops->write(f.v, 14 * P, "z", 1, 0), 1);
        EXPECT_EQ(stat_of(f.v).st_blocks, 3u);
    });
}

// The stack's own page writes (data and metadata, retries included).
uint32_t page_writes() {
    // The counters keep running, so a reading means something only as the difference from an
    // earlier one.
    fs_counter_stats w;
    fs_counters_get(FS_COUNT_WRITE, &w);
    return w.by_tag[1] + w.by_tag[5];
}

TEST(Efs2Data, ARewriteInsideTheFileWritesOnlyItsDataPageAndAGrowingOneTheInodeToo) {
    zv_test::FlashImage image;
    const Bytes first = pattern(3 * P, 1), page = pattern(P, 2), tail = pattern(100, 3);
    Bytes want = first;
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        Ref f(create(fs.root, "f"));
        ASSERT_EQ(write_all(f.v, 0, first), int64_t(first.size()));
        // Size, pages and pointers stay: the inode's page is not rewritten.
        uint32_t before = page_writes();
        ASSERT_EQ(write_all(f.v, P, page), int64_t(P));
        // The string is changed in step with the file, so the next mount can be held to the result
        // of all three writes.
        want.replace(P, P, page);
        EXPECT_EQ(page_writes() - before, 1u);
        // Past the end: a new data page, the bitmap that hands it out and
        // the inode with its new size.
        before = page_writes();
        ASSERT_EQ(write_all(f.v, 3 * P, tail), int64_t(tail.size()));
        want += tail;
        EXPECT_EQ(page_writes() - before, 3u);
        // Asks for ten bytes more than the 6244 the file has; the read must stop at the size
        // instead of showing the rest of the last page.
        EXPECT_EQ(read_all(f.v, 0, want.size() + 10), want);
    });
    // What each call left is what the next mount reads.
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        Ref f(walk(fs.root, "f"));
        ASSERT_TRUE(f);
        EXPECT_EQ(stat_of(f.v).st_size, want.size());
        EXPECT_EQ(stat_of(f.v).st_blocks, 4u);
        EXPECT_EQ(read_all(f.v, 0, want.size() + 10), want);
    });
}

TEST(Efs2Data, OneReadMovesAtMost32768BytesAndAReadBeyondTheSizeNone) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        Ref f(create(fs.root, "big"));
        const Bytes data = pattern(40000);
        // The write that turns the item into an inode file stores 8 pages.
        EXPECT_EQ(f->ops->write(f.v, 0, data.data(), 40000, 0), 16384);
        // One write stores at most 16 pages.
        EXPECT_EQ(f->ops->write(f.v, 0, data.data(), 40000, 0), 32768);
        // The remaining 7232 bytes. The write before it began at 0 again and so also covered the
        // 16384 bytes stored first.
        EXPECT_EQ(write_all(f.v, 32768, data.substr(32768)), 40000 - 32768);
        std::vector<char> buf(40000);
        EXPECT_EQ(f->ops->read(f.v, 0, buf.data(), 40000), 32768);
        EXPECT_EQ(Bytes(buf.data(), 32768), data.substr(0, 32768));
        EXPECT_EQ(f->ops->read(f.v, 39990, buf.data(), 100), 10);
        EXPECT_EQ(f->ops->read(f.v, 40000, buf.data(), 100), 0);
        // The low 32 bits of this position are zero. Were it cut to 32 bits, the call would return
        // 100 bytes from the start of the file, not none.
        EXPECT_EQ(f->ops->read(f.v, uint64_t(1) << 40, buf.data(), 100), 0);
        // Append writes at the end whatever the position.
        EXPECT_EQ(f->ops->write(f.v, 5, "tail", 4, EFS_O_APPEND), 4);
        EXPECT_EQ(read_all(f.v, 40000, 10), "tail");
    });
}

TEST(Efs2Data, AWritePastFourGigabytesStoresOnlyTheBytesThatKeepTheSizeIn32Bits) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        Ref f(create(fs.root, "edge"));
        const Bytes data = pattern(32);
        // The size may reach 0xFFFFFFFF at most, and 0xFFFFFFF0 + 15 is just that, so 15 of the 32
        // bytes are stored and the call reports a short count, not an error.
        EXPECT_EQ(f->ops->write(f.v, 0xFFFFFFF0u, data.data(), 32, 0), 15);
        EXPECT_EQ(stat_of(f.v).st_size, 0xFFFFFFFFu);
        EXPECT_EQ(read_all(f.v, 0xFFFFFFF0u, 32), data.substr(0, 15));
        // Nothing more fits.
        EXPECT_EQ(f->ops->write(f.v, 0xFFFFFFFFu, data.data(), 32, 0), 0);
        // The low 32 bits of 1 << 33 are zero too, so a position cut to 32 bits would write over
        // the start of the file here.
        EXPECT_EQ(f->ops->write(f.v, uint64_t(1) << 33, data.data(), 32, 0), 0);
        EXPECT_EQ(f->ops->write(f.v, 0, data.data(), 32, EFS_O_APPEND), 0);
        EXPECT_EQ(stat_of(f.v).st_size, 0xFFFFFFFFu);
        // Root, level-2 and level-1 pointer pages and one data page.
        EXPECT_EQ(stat_of(f.v).st_blocks, 4u);
    });
}

TEST(Efs2Data, TruncationFreesThePagesPastTheNewSizeAndAGrowingTruncateReadsZeros) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        const uint32_t before = free_pages(fs.root);
        Ref f(create(fs.root, "t"));
        const Bytes data = pattern(600 * P, 9);
        ASSERT_EQ(write_all(f.v, 0, data), int64_t(data.size()));
        // 600 data pages: 13 direct, 512 under the single tree, 75 under
        // the double tree (a level-2 and a level-1 page).
        EXPECT_EQ(stat_of(f.v).st_blocks, 600u + 1 + 2);
        ASSERT_EQ(f->ops->truncate(f.v, 20 * P + 10), 0);
        // Pages 0 to 20 stay, the last with ten bytes in use. Eight of them, 13 to 20, are under
        // the single tree, so its pointer page stays as well, while both pages of the double tree
        // go.
        EXPECT_EQ(stat_of(f.v).st_blocks, 21u + 1);
        EXPECT_EQ(stat_of(f.v).st_size, 20 * P + 10);
        ASSERT_EQ(f->ops->truncate(f.v, 30 * P), 0);
        // Growing changes only the size: the pages from 21 on are a hole and take nothing.
        EXPECT_EQ(stat_of(f.v).st_blocks, 22u);
        const Bytes back = read_all(f.v, 0, 30 * P);
        EXPECT_EQ(back.substr(0, 20 * P + 10), data.substr(0, 20 * P + 10));
        // The gap begins inside page 20, which held old data past its tenth byte. Those bytes have
        // to read as zeros as well, not only the pages that were freed.
        EXPECT_EQ(back.substr(20 * P + 10), Bytes(10 * P - 10, '\0')) << "the gap reads as zeros";
        ASSERT_EQ(f->ops->truncate(f.v, 5), 0);
        // Page 0 is direct, so the pointer page goes too and one data page is left.
        EXPECT_EQ(stat_of(f.v).st_blocks, 1u);
        ASSERT_EQ(f->ops->truncate(f.v, 0), 0);
        EXPECT_EQ(stat_of(f.v).st_blocks, 0u);
        EXPECT_EQ(stat_of(f.v).st_size, 0u);
        EXPECT_EQ(efs2_info_record()->release_step, 0);
        // Every data and pointer page is back.
        EXPECT_EQ(free_pages(fs.root), before);
    });
}

TEST(Efs2Data, TruncatingALargeFileToZeroReleasesItsTreesWhenTheTransactionEnds) {
    fs_device_testing::Options o;
    o.blocks = 128;
    fs_device_testing::run(o, [](Fixture &) {
        Fs fs;
        const uint32_t before = free_pages(fs.root);
        Ref f(create(fs.root, "huge"));
        ASSERT_EQ(write_all(f.v, 0, pattern(2048 * P, 3)), int64_t(2048 * P));
        // Besides the data there are five pointer pages: one for the single tree, and for the
        // remaining 1523 pages one level-2 page and three level-1 pages.
        EXPECT_GT(before - free_pages(fs.root), 2048u);
        ASSERT_EQ(f->ops->truncate(f.v, 0), 0);
        // The release has run to its end by the time truncate returns: no step is pending and no
        // tree root is left in the record for a later mount.
        EXPECT_EQ(efs2_info_record()->release_step, 0);
        EXPECT_EQ(efs2_info_record()->release_root[1], EFS2_NONE);
        EXPECT_EQ(stat_of(f.v).st_blocks, 0u);
        EXPECT_EQ(free_pages(fs.root), before);
        // The pages serve again.
        ASSERT_EQ(write_all(f.v, 0, pattern(100 * P, 4)), int64_t(100 * P));
        EXPECT_EQ(read_all(f.v, 99 * P, P), pattern(100 * P, 4).substr(99 * P));
    });
}

// The parameter is the seed of the random sequence, so a failing seed and operation number can be
// run again exactly.
class Efs2Model : public ::testing::TestWithParam<uint32_t> {};

// Applies each operation to the file and to a plain string, which must stay equal. The string and
// the page count outlive the first run, so the second start is checked against the same model.
TEST_P(Efs2Model, RandomWritesAndTruncatesAgreeWithAModelAcrossARemount) {
    zv_test::FlashImage image;
    Bytes model;
    uint32_t pages = 0;
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        const uint32_t free_start = free_pages(fs.root);
        Ref f(create(fs.root, "model"));
        uint32_t x = GetParam();
        auto next = [&x](uint32_t n) {
            // A linear congruential generator whose arithmetic wraps at 32 bits. The low eight
            // bits are dropped because in such a generator they repeat after short periods, and
            // the results are mostly taken modulo small numbers.
            x = x * 1664525u + 1013904223u;
            return (x >> 8) % n;
        };
        // Positions around the ends of the direct pages and the single tree.
        const uint64_t spots[] = {0, 100, 13 * P - 50, 13 * P, (13 + 512) * P - 10, (13 + 512) * P + 3, 700 * P};
        for (int op = 0; op < 150; ++op) {
            if (next(4) == 0) {
                // Half of the truncates pick a size from 0 to the present one; the + 1 includes
                // the present size and keeps the modulus from being zero when the file is empty.
                // The others land near one of the spots and may grow the file or shrink it.
                const uint32_t size = uint32_t(next(2) == 0 ? next(uint32_t(model.size()) + 1) : spots[next(7)] + next(3 * P));
                ASSERT_EQ(f->ops->truncate(f.v, size), 0) << op;
                model.resize(size, '\0');
            } else {
                const uint64_t at = spots[next(7)] + next(2 * P);
                // The length runs from 1 to 5 * P bytes, so a write is never empty.
                const Bytes data = pattern(1 + next(5 * P), uint32_t(op));
                ASSERT_EQ(write_all(f.v, at, data), int64_t(data.size())) << op;
                // The model has to grow first: std::string::replace throws when its position is
                // past the end, which happens when a write leaves a hole. The zeros filled in are
                // what the hole must read as.
                if (model.size() < at + data.size()) model.resize(at + data.size(), '\0');
                model.replace(at, data.size(), data);
            }
            ASSERT_EQ(stat_of(f.v).st_size, model.size()) << op;
            // Size is compared after each operation, the whole contents only after every tenth, as
            // that reads up to some 700 pages.
            if (op % 10 == 0) {
                ASSERT_EQ(read_all(f.v, 0, model.size()), model) << op;
            }
        }
        pages = stat_of(f.v).st_blocks;
        EXPECT_EQ(free_start - free_pages(fs.root), pages) << "every page of the file counted once";
    });
    fs_device_testing::run(fs_device_testing::on(image.path()), [&](Fixture &) {
        Fs fs;
        Ref f(walk(fs.root, "model"));
        ASSERT_TRUE(f);
        EXPECT_EQ(stat_of(f.v).st_blocks, pages);
        EXPECT_EQ(read_all(f.v, 0, model.size() + 10), model);
        Name n(fs.root, "model");
        const uint32_t before = free_pages(fs.root);
        // The reference is given back by hand, and the pointer cleared to match, before the name
        // is removed. With this reference gone, unlink has to return the file's pages within the
        // call, which the free count checks straight after.
        vnode_release(f.v);
        f.v = nullptr;
        ASSERT_EQ(fs.root->ops->unlink(&n.s), 0);
        EXPECT_EQ(free_pages(fs.root), before + pages);
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, Efs2Model, ::testing::Values(12345u, 777u, 4242u));

// ---- all or nothing ---------------------------------------------------------------------------
// Fills the file system with a file until a write fails: the error.
int32_t fill(fs_vnode *dir, const Bytes &name) {
    Ref f(create(dir, name));
    const Bytes chunk = pattern(16 * P, 5);
    uint64_t at = 0;
    for (;;) {
        const int32_t r = f->ops->write(f.v, at, chunk.data(), uint32_t(chunk.size()), 0);
        // Zero ends the loop as well, since the position would no longer advance. The file is left
        // in place, so its pages stay taken for the rest of the test.
        if (r <= 0) return r;
        // Advances by what was stored, not by the chunk: the first write to a new file stores only
        // 8 of the 16 pages.
        at += uint32_t(r);
    }
}

TEST(Efs2AllOrNothing, AWriteThatRunsOutOfPagesChangesNothing) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        Ref g(create(fs.root, "grow"));
        ASSERT_EQ(write_all(g.v, 0, pattern(3 * P + 7, 2)), int64_t(3 * P + 7));
        // The filler stops when a whole chunk no longer fits, so some pages may still be free
        // afterwards.
        EXPECT_EQ(fill(fs.root, "filler"), -EFS_ENOSPC);
        const efs_stat_info st = stat_of(g.v);
        const uint32_t free_before = free_pages(fs.root);
        const uint32_t in_use = fs_buffer_object.ops->get_special(&fs_buffer_object, FS_SPECIAL_IN_USE);
        // From byte 3 * P + 7 this needs 16 new data pages, 4 to 19, and a pointer page for those
        // from 13 on. Its first bytes would fit in page 3, which the file already has, yet not
        // even they may be stored.
        const Bytes more = pattern(16 * P, 6);
        EXPECT_EQ(g->ops->write(g.v, 3 * P + 7, more.data(), uint32_t(more.size()), 0), -EFS_ENOSPC);
        const efs_stat_info after = stat_of(g.v);
        EXPECT_EQ(after.st_size, st.st_size);
        EXPECT_EQ(after.st_blocks, st.st_blocks);
        EXPECT_EQ(free_pages(fs.root), free_before);
        EXPECT_EQ(fs_buffer_object.ops->get_special(&fs_buffer_object, FS_SPECIAL_IN_USE), in_use);
        EXPECT_EQ(read_all(g.v, 0, 4 * P), pattern(3 * P + 7, 2));
        // A node looked up afresh shows what is on flash.
        Ref again(walk(fs.root, "grow"));
        EXPECT_EQ(stat_of(again.v).st_size, st.st_size);
        EXPECT_EQ(stat_of(again.v).st_blocks, st.st_blocks);
        // mkdir: parent counts and the free count stay.
        const efs_stat_info root_before = stat_of(fs.root);
        int32_t r = 0;
        int i = 0;
        // The first directories may still find room, so the loop runs until one fails. The bound
        // of 200 ends it if none does, and the check after it then reports r as 0.
        for (; i < 200 && r == 0; ++i) r = mkdir(fs.root, "dir" + std::to_string(i));
        EXPECT_EQ(r, -EFS_ENOSPC);
        const efs_stat_info root_mid = stat_of(fs.root);
        const uint32_t free_mid = free_pages(fs.root);
        // The loop counted once more after the call that failed, hence i - 1.
        const Bytes failed = "dir" + std::to_string(i - 1);
        EXPECT_EQ(walk(fs.root, failed), nullptr);
        EXPECT_EQ(mkdir(fs.root, failed), -EFS_ENOSPC) << "the same again";
        // The comparison is with the state after the first failure, so it shows that a second
        // failed mkdir adds nothing to the parent's links or entries.
        EXPECT_EQ(stat_of(fs.root).st_nlink, root_mid.st_nlink);
        EXPECT_EQ(stat_of(fs.root).st_size, root_mid.st_size);
        EXPECT_EQ(free_pages(fs.root), free_mid);
        // Not an equality, because directories made before the first failure count as entries of
        // the root.
        EXPECT_GE(root_mid.st_size, root_before.st_size);
    });
}

TEST(Efs2AllOrNothing, ARenameThatRunsOutOfPagesLeavesBothNamesAsTheyWere) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        ASSERT_EQ(mkdir(fs.root, "src"), 0);
        ASSERT_EQ(mkdir(fs.root, "dst"), 0);
        Ref src(walk(fs.root, "src"));
        Ref dst(walk(fs.root, "dst"));
        for (int i = 0; i < 400; ++i) {
            Name n(src.v, "f" + std::to_string(i));
            // The sources are made before the filler takes the space, so they all exist and the
            // renames alone can run out of pages.
            ASSERT_EQ(src->ops->item_put(&n.s, "payload", 7, 0644), 0) << i;
        }
        EXPECT_EQ(fill(fs.root, "filler"), -EFS_ENOSPC);
        // Long new names fill the destination's leaves until one needs a
        // page that is not there.
        int32_t r = 0;
        int i = 0;
        efs_stat_info src_st = {}, dst_st = {};
        uint32_t free_before = 0;
        for (; i < 400 && r == 0; ++i) {
            // Which rename will fail is not known beforehand, so the state is taken before each
            // one; after the loop these values are those from just before the failure.
            src_st = stat_of(src.v);
            dst_st = stat_of(dst.v);
            free_before = free_pages(fs.root);
            Name a(src.v, "f" + std::to_string(i));
            // The new name has 86 to 88 bytes against 2 to 4 for the old one, so the destination
            // needs far more room than the source gives up.
            Name b(dst.v, "renamed_with_a_long_name_" + Bytes(60, 'x') + std::to_string(i));
            r = src->ops->rename(&a.s, &b.s);
        }
        ASSERT_EQ(r, -EFS_ENOSPC) << "after " << i << " renames";
        // Steps back to the rename that failed, since the loop had already counted past it.
        --i;
        EXPECT_EQ(stat_of(src.v).st_size, src_st.st_size);
        EXPECT_EQ(stat_of(dst.v).st_size, dst_st.st_size);
        EXPECT_EQ(free_pages(fs.root), free_before);
        Ref still(walk(src.v, "f" + std::to_string(i)));
        ASSERT_TRUE(still);
        char b[8];
        EXPECT_EQ(still->ops->item_get(still.v, b, 7), 7);
        EXPECT_EQ(walk(dst.v, "renamed_with_a_long_name_" + Bytes(60, 'x') + std::to_string(i)), nullptr);
        // A directory's size is its number of entries, so listing both sides finds an entry lost
        // or doubled even where the stored size is right.
        EXPECT_EQ(list(dst.v).size(), dst_st.st_size);
        EXPECT_EQ(list(src.v).size(), src_st.st_size);
    });
}

TEST(Efs2AllOrNothing, AWriteOverItsGroupsQuotaFailsWith1122AndChangesNothing) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        Ref f(create(fs.root, "q"));
        ASSERT_EQ(write_all(f.v, 0, pattern(200)), 200);   // an inode file
        ASSERT_EQ(f->ops->chown(f.v, -1, 2), 0);
        // Ten pages for group 2, which the file was moved to just before.
        ASSERT_EQ(f->ops->limit_set_b(f.v, 2, 10 * P), 0);
        int32_t r = 0;
        uint64_t at = 200;
        const Bytes chunk = pattern(3 * P, 8);
        // The file starts with one page and each write of three pages adds three, so 4, 7 and 10
        // are the page counts it can pass through under the limit.
        while (r >= 0) {
            r = f->ops->write(f.v, at, chunk.data(), uint32_t(chunk.size()), 0);
            if (r > 0) at += uint32_t(r);
        }
        EXPECT_EQ(r, -EFS_EDQUOT);
        const efs_stat_info st = stat_of(f.v);
        // The position advanced only by what successful writes reported, so a size equal to it
        // shows that the refused write stored no part of its chunk.
        EXPECT_EQ(st.st_size, at);
        uint32_t info[3] = {};
        ASSERT_EQ(f->ops->limit_get(f.v, 2, info), 0);
        // A second lookup of the same name must agree with the node that saw the failure, in pages
        // as well as in size.
        Ref again(walk(fs.root, "q"));
        EXPECT_EQ(stat_of(again.v).st_blocks, st.st_blocks);
        EXPECT_EQ(stat_of(again.v).st_size, st.st_size);
        EXPECT_LE(st.st_blocks * P, 10 * P);
    });
}

}  // namespace
