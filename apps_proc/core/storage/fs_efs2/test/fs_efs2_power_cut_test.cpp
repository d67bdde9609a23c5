// Power cuts on the NAND model while EFS2 releases the trees of a
// truncated 8 MiB file: the next mount finishes the release, and the
// free count is back to its value from before the data was written (or,
// cut before the truncation committed, the file is whole).
#include <gtest/gtest.h>

#include "fs_efs2_test_util.h"
#include "zv_power_cut.h"

using namespace efs2_testing;
using fs_device_testing::Fixture;

namespace {

constexpr uint32_t P = 2048;
constexpr uint32_t kFileBytes = 8u << 20;

fs_device_testing::Options options(const char *path) {
    fs_device_testing::Options o;
    o.flash_path = path;
    o.blocks = 128;
    return o;
}

// A file with no pages yet, then its 8 MiB: the free count between.
uint32_t make_file(Fs &fs) {
    Ref f(create(fs.root, "big"));
    EXPECT_EQ(f->ops->truncate(f.v, 200), 0);   // an inode file, no data page
    const uint32_t before = free_pages(fs.root);
    for (uint32_t at = 0; at < kFileBytes; at += 16 * P) {
        const Bytes chunk = pattern(16 * P, at / (16 * P));
        EXPECT_EQ(f->ops->write(f.v, at, chunk.data(), uint32_t(chunk.size()), 0), int32_t(chunk.size()));
    }
    return before;
}

TEST(Efs2PowerCut, ACutDuringTheReleaseOfATruncated8MiBFileIsFinishedAtTheNextMount) {
    uint32_t before = 0;
    zv_test::in_parent([&] {
        fs_device_testing::run(options(nullptr), [&](Fixture &) {
            Fs fs;
            before = make_file(fs);
        });
    });
    uint32_t cuts = 0, released = 0, whole = 0, pending = 0;
    for (uint32_t n = 1; n < 64; n += 1) {
        zv_test::FlashImage image;
        const zv_test::PowerCut cut{SimNandController::Cut::Program, n, n * 2654435761u};
        const zv_test::Outcome outcome = zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
            fs_device_testing::run(options(path.c_str()), [&](Fixture &) {
                Fs fs;
                make_file(fs);
                Ref f(walk(fs.root, "big"));
                cut.arm();
                f->ops->truncate(f.v, 0);
            });
        });
        zv_test::in_parent([&] {
            fs_device_testing::run(options(image.path().c_str()), [&](Fixture &) {
                {
                    // What the cut left, seen by the read-only type, which writes nothing.
                    fs_malloc_open();
                    fs_vnode_reset();
                    efs2_register_read_only();
                    ASSERT_EQ(fs_mount_root("EFS2_read_only", nullptr), 0) << n;
                    if (efs2_info_record()->release_step != 0) ++pending;
                    Ref root(fs_root_vnode());
                    Name d(root.v, "d");
                    EXPECT_EQ(root->ops->mkdir(&d.s, 0755), -EFS_EINVAL) << "the read-only type changes nothing";
                }
                Fs fs;
                ASSERT_EQ(fs.mounted, 0) << n;
                EXPECT_EQ(efs2_info_record()->release_step, 0) << n;
                Ref f(walk(fs.root, "big"));
                ASSERT_TRUE(f) << n;
                const efs_stat_info st = stat_of(f.v);
                if (st.st_size == 0) {
                    ++released;
                    EXPECT_EQ(st.st_blocks, 0u) << n;
                    EXPECT_EQ(free_pages(fs.root), before) << "program " << n;
                } else {
                    ++whole;
                    EXPECT_EQ(st.st_size, kFileBytes) << n;
                    EXPECT_EQ(read_all(f.v, kFileBytes - 16 * P, 16 * P), pattern(16 * P, kFileBytes / (16 * P) - 1))
                        << n;
                }
                // It takes new work.
                ASSERT_EQ(f->ops->truncate(f.v, 0), 0);
                EXPECT_EQ(free_pages(fs.root), before) << n;
                EXPECT_EQ(write_all(f.v, 0, pattern(5 * P, 77)), int64_t(5 * P));
            });
            ++cuts;
        });
        if (outcome == zv_test::Outcome::Finished || ::testing::Test::HasFatalFailure()) break;
    }
    zv_test::in_parent([&] {
        EXPECT_GT(cuts, 3u);
        EXPECT_GT(released, 0u);
        EXPECT_GT(whole, 0u);
        EXPECT_GT(pending, 0u) << "no cut fell inside the release";
    });
}

// A shrinking truncate across a pointer tree, cut at each of its programs
// in turn: the next mount finds the file whole (old size, every byte) or,
// once the truncate ran to its end, cut (new size, the kept bytes, zeros
// when it grows again), never its old size with part of the tail gone; and
// removing it frees every page.
TEST(Efs2PowerCut, AShrinkingTruncateCutAtAnyProgramLeavesTheFileWholeOrCut) {
    constexpr uint32_t kOld = 152 * P, kNew = 113182;
    const Bytes data = pattern(kOld, 55);
    auto make = [&](Fs &fs) {
        Ref f(create(fs.root, "big"));
        EXPECT_EQ(f->ops->truncate(f.v, 200), 0);
        const uint32_t before = free_pages(fs.root);
        EXPECT_EQ(write_all(f.v, 0, data), int64_t(kOld));
        return before;
    };
    uint32_t before = 0;
    zv_test::in_parent([&] {
        fs_device_testing::run(options(nullptr), [&](Fixture &) {
            Fs fs;
            before = make(fs);
        });
    });
    uint32_t whole = 0, cut_short = 0;
    bool finished = false;
    for (uint32_t n = 1; n < 200 && !finished; ++n) {
        zv_test::FlashImage image;
        const zv_test::PowerCut cut{SimNandController::Cut::Program, n, n * 40503u};
        finished = zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
            fs_device_testing::run(options(path.c_str()), [&](Fixture &) {
                Fs fs;
                make(fs);
                Ref f(walk(fs.root, "big"));
                cut.arm();
                f->ops->truncate(f.v, kNew);
            });
        }) == zv_test::Outcome::Finished;
        zv_test::in_parent([&] {
            fs_device_testing::run(options(image.path().c_str()), [&](Fixture &) {
                Fs fs;
                ASSERT_EQ(fs.mounted, 0) << n;
                Ref f(walk(fs.root, "big"));
                ASSERT_TRUE(f) << n;
                const efs_stat_info st = stat_of(f.v);
                if (st.st_size == kOld) {
                    ++whole;
                    EXPECT_FALSE(finished) << "the truncate ran to its end and left the old size";
                    EXPECT_TRUE(read_all(f.v, 0, kOld) == data) << "old size, other bytes: program " << n;
                } else {
                    ++cut_short;
                    ASSERT_EQ(st.st_size, kNew) << "program " << n;
                    EXPECT_TRUE(read_all(f.v, 0, kNew) == data.substr(0, kNew)) << "new size, other bytes: program " << n;
                    ASSERT_EQ(f->ops->truncate(f.v, kOld), 0);
                    EXPECT_TRUE(read_all(f.v, kNew, kOld - kNew) == Bytes(kOld - kNew, '\0'))
                        << "no zeros past the new end: program " << n;
                }
                ASSERT_EQ(f->ops->truncate(f.v, 0), 0);
                EXPECT_EQ(free_pages(fs.root), before) << "program " << n;
            });
        });
        if (::testing::Test::HasFatalFailure()) break;
    }
    zv_test::in_parent([&] {
        EXPECT_TRUE(finished);
        EXPECT_GT(whole, 0u);
        EXPECT_GT(cut_short, 0u);
    });
}

// A page of a file's data that the flash can no longer read (more bits
// flipped than its code corrects): the calls that need its bytes fail with
// an I/O error and change nothing, the file's other pages and other files
// read as before, and writing the whole page over it mends the file.
TEST(Efs2Damage, APageOfFileDataTheFlashCannotReadGivesAnIOErrorUntilWrittenOver) {
    const Bytes a = pattern(5 * P, 61), b = pattern(3 * P, 62);
    zv_test::FlashImage image;
    fs_device_testing::run(options(image.path().c_str()), [&](Fixture &) {
        Fs fs;
        Ref fa(create(fs.root, "a")), fb(create(fs.root, "b"));
        ASSERT_EQ(write_all(fa.v, 0, a), int64_t(a.size()));
        ASSERT_EQ(write_all(fb.v, 0, b), int64_t(b.size()));
    });
    fs_device_testing::run(options(image.path().c_str()), [&](Fixture &f) {
        // Every copy of a's third page.
        uint32_t damaged = 0;
        std::string raw(100, '\0');
        for (uint32_t page = fs_device_testing::nand_page(0); page < fs_device_testing::nand_page(128 * 64); ++page) {
            f.nand->array()->read(page, 0, reinterpret_cast<uint8_t *>(raw.data()), uint32_t(raw.size()));
            if (raw != a.substr(2 * P, 100)) continue;
            for (uint32_t bit = 0; bit < 5; ++bit) f.nand->flip(page, 100 + bit * 13, bit);
            ++damaged;
        }
        ASSERT_GT(damaged, 0u);
        Fs fs;
        ASSERT_EQ(fs.mounted, 0);
        Ref fa(walk(fs.root, "a")), fb(walk(fs.root, "b"));
        std::string buf(5 * P, '\0');
        EXPECT_EQ(fa->ops->read(fa.v, 0, buf.data(), 5 * P), int32_t(2 * P)) << "the bytes before the page";
        EXPECT_EQ(fa->ops->read(fa.v, 2 * P, buf.data(), P), -EFS_EIO);
        EXPECT_TRUE(read_all(fa.v, 3 * P, 2 * P) == a.substr(3 * P));
        EXPECT_TRUE(read_all(fb.v, 0, b.size()) == b);
        // What would keep some of its bytes fails and changes nothing.
        EXPECT_EQ(fa->ops->write(fa.v, 2 * P + 10, "xyz", 3, 0), -EFS_EIO);
        EXPECT_EQ(fa->ops->truncate(fa.v, 2 * P + 5), -EFS_EIO);
        EXPECT_EQ(stat_of(fa.v).st_size, 5 * P);
        EXPECT_TRUE(read_all(fa.v, 0, 2 * P) == a.substr(0, 2 * P));
        // A whole page written over it needs none of its bytes.
        const Bytes mend = pattern(P, 63);
        ASSERT_EQ(fa->ops->write(fa.v, 2 * P, mend.data(), P, 0), int32_t(P));
        EXPECT_TRUE(read_all(fa.v, 0, 5 * P) == a.substr(0, 2 * P) + mend + a.substr(3 * P));
    });
}

}  // namespace
