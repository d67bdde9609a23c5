// The public calls over EFS2 on the NAND model, with the task up: paths,
// descriptors, seeks, names, directories and mounts, each case the call's
// result and the error number it leaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "efs.h"
#include "fs_efs2.h"
#include "fs_task_test_util.h"

namespace {

using fs_task_test::exists;
using fs_task_test::names;
using fs_task_test::read_file;

// One row of a table of calls. An expected result of -1 also says that error is to be compared.
// For any other result the call has to leave the error number alone, so the 0 those rows carry is
// only a filler.
struct Step {
    const char *what;
    std::function<int64_t()> call;
    int64_t result;          // kAny: any result >= 0
    int32_t error;           // the error number afterwards (kKeep: not looked at)
};
// Far from the results the tables expect, which are -1, 0 or a positive offset, so it cannot be
// taken for one of them.
constexpr int64_t kAny = -1000;
constexpr int32_t kKeep = -1;

// Rows run in order and share the file system and the descriptors, so a row may rely on what an
// earlier one opened, created or closed.
void run_steps(const std::vector<Step> &steps) {
    for (const Step &s : steps) {
        // A preset value shows whether a call wrote the error number at all. With 0 here, a
        // successful call that clears it could not be told from one that leaves it alone.
        efs_errno = 77;
        const int64_t r = s.call();
        if (s.result == kAny) {
            EXPECT_GE(r, 0) << s.what;
        } else {
            EXPECT_EQ(r, s.result) << s.what;
        }
        if (s.error != kKeep) {
            // For a row that expects -1 this compares the row's error. For the others, kAny
            // included, it wants the preset 77 back: the row for the 256-character path lists 0
            // but is checked against 77.
            EXPECT_EQ(efs_errno, s.result == -1 ? s.error : 77) << s.what;
        }
    }
}

// The slash counts towards the length: 1 + 255 is 256, the longest path accepted, and the next
// constant is one more. They live at namespace scope because the lambdas in the tables capture
// nothing.
const std::string kPath256 = "/" + std::string(255, 'p');
const std::string kPath257 = "/" + std::string(256, 'p');

TEST(EfsPublic, PathsDescriptorsSeeksAndNames) {
    fs_task_test::run({}, [] {
        ASSERT_EQ(efs_mkdir("/d", 0755), 0);
        ASSERT_EQ(efs_put("/d/f", "abc", 3, EFS_O_CREAT, 0644), 0);
        std::vector<int> fds;
        int fd = -1;
        // The first row gets descriptor 0, which the second closes by number. Later rows leave no
        // descriptor open, so the null buffer on descriptor 0 shows that the buffer is checked
        // before the descriptor, and the 0-byte calls that the length is checked before both. The
        // FIFO row returns -2 if making the FIFO fails, which cannot pass for the expected -1.
        run_steps({
            {"a 256-character path is accepted", [] { return efs_open(kPath256.c_str(), 0x41, 0644); }, kAny, 0},
            {"... and closed", [] { return efs_close(0); }, 0, 0},
            {"257 characters", [] { return efs_open(kPath257.c_str(), 0x41, 0644); }, -1, EFS_ENAMETOOLONG},
            {"the empty path", [] { return efs_open("", 0, 0); }, -1, EFS_EINVAL},
            {"a null path", [] { return efs_open(nullptr, 0, 0); }, -1, EFS_EINVAL},
            {"0xC0 on an existing name", [] { return efs_open("/d/f", 0xC1, 0644); }, -1, EFS_EEXIST},
            {"a directory opened for writing", [] { return efs_open("/d", EFS_O_WRONLY, 0); }, -1, EFS_EISDIR},
            {"a directory opened for reading", [] { return efs_close(efs_open("/d", EFS_O_RDONLY, 0)); }, 0, 0},
            {"a missing name without create", [] { return efs_open("/d/none", 0, 0); }, -1, EFS_ENOENT},
            {"a FIFO", [] { return efs_mkfifo("/d/fifo", 0644) == 0 ? efs_open("/d/fifo", 0, 0) : -2; }, -1,
             EFS_EEXIST},
            {"a 0-byte write on a bad descriptor", [] { return efs_write(9, "x", 0); }, 0, 0},
            {"a 0-byte read on a bad descriptor", [] { return efs_read(-3, nullptr, 0); }, 0, 0},
            {"a write on a bad descriptor", [] { return efs_write(9, "x", 1); }, -1, EFS_EBADF},
            {"a null buffer", [] { return efs_write(0, nullptr, 1); }, -1, EFS_EINVAL},
            {"close of a closed descriptor", [] { return efs_close(7); }, -1, EFS_EBADF},
            {"unlink of a directory", [] { return efs_unlink("/d"); }, -1, EFS_EPERM},
            {"rmdir of a directory with names", [] { return efs_rmdir("/d"); }, -1, 1039},
            {"rmdir of the root", [] { return efs_rmdir("/"); }, -1, EFS_EINVAL},
            {"opendir of a file", [] { return efs_opendir("/d/f") == nullptr ? -1 : 0; }, -1, EFS_ENOTDIR},
            {"stat with a null record", [] { return efs_stat("/d/f", nullptr); }, -1, EFS_EINVAL},
            {"mkdir over a name", [] { return efs_mkdir("/d/f", 0755); }, -1, EFS_EEXIST},
            {"readlink of a file", [] { char b[8]; return efs_readlink("/d/f", b, sizeof b); }, -1, kKeep},
        });

        // Ten descriptors, then 1024; closing 3 makes 3 the next one.
        for (int i = 0; i < EFS_MAX_FILE_DESCRIPTORS; ++i) {
            const std::string p = "/d/n" + std::to_string(i);
            fd = efs_open(p.c_str(), EFS_O_CREAT | EFS_O_RDWR, 0644);
            // Descriptors are handed out from the lowest free number up. The table above has to
            // have closed everything it opened, or the first one here would not be 0.
            ASSERT_EQ(fd, i);
            fds.push_back(fd);
        }
        // The refused open must not create its file despite EFS_O_CREAT. The count of names in /d
        // further down would be one too high if it did.
        EXPECT_EQ(efs_open("/d/n10", EFS_O_CREAT | EFS_O_RDWR, 0644), -1);
        EXPECT_EQ(efs_errno, EFS_EMFILE);
        ASSERT_EQ(efs_close(3), 0);
        // Number 3 now stands for "/d/f" instead of "/d/n3". The seeks below use the literal 3.
        EXPECT_EQ(efs_open("/d/f", EFS_O_RDWR, 0), 3);

        // An open file can be neither unlinked nor renamed over.
        EXPECT_EQ(efs_unlink("/d/f"), -1);
        EXPECT_EQ(efs_errno, EFS_EBUSY);
        EXPECT_EQ(efs_rename("/d/n0", "/d/f"), -1);
        EXPECT_EQ(efs_errno, EFS_EBUSY);

        // Seeks on descriptor 3 ("/d/f", 3 bytes).
        run_steps({
            {"lseek to -1", [] { return efs_lseek(3, -1, EFS_SEEK_SET); }, -1, EFS_EINVAL},
            {"lseek to 2^31 - 1", [] { return efs_lseek(3, INT32_MAX, EFS_SEEK_SET); }, INT32_MAX, 0},
            {"lseek to 2^31", [] { return efs_lseek(3, 1, EFS_SEEK_CUR); }, -1, EFS_EINVAL},
            {"lseek64 to 0xFFFFFFFF", [] { return efs_lseek64(3, 0xFFFFFFFFll, EFS_SEEK_SET); }, 0xFFFFFFFFll, 0},
            {"lseek64 past 2^32 - 1", [] { return efs_lseek64(3, 1, EFS_SEEK_CUR); }, -1, EFS_EINVAL},
            {"lseek64 with a high word of 1", [] { return efs_lseek64(3, 1ll << 32, EFS_SEEK_SET); }, -1,
             EFS_EINVAL},
            {"lseek to the end", [] { return efs_lseek(3, 0, EFS_SEEK_END); }, 3, 0},
            {"another whence", [] { return efs_lseek(3, 0, 7); }, -1, EFS_EINVAL},
            {"lseek on a bad descriptor", [] { return efs_lseek(11, 0, EFS_SEEK_SET); }, -1, EFS_EBADF},
        });
        // The last successful seek left the position at 3, the end of "abc", and the refused ones
        // after it did not move it. The two bytes therefore land right behind it and the file
        // becomes 5 bytes long.
        EXPECT_EQ(efs_write(3, "de", 2), 2);
        EXPECT_EQ(efs_lseek(3, 0, EFS_SEEK_SET), 0);
        char buf[8] = {};
        EXPECT_EQ(efs_read(3, buf, sizeof buf), 5);
        EXPECT_EQ(std::string(buf, 5), "abcde");
        // At the end of the file a read gives 0, which is not an error.
        EXPECT_EQ(efs_read(3, buf, sizeof buf), 0);
        for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(efs_close(i), 0);

        // A read-only descriptor does not write, a write-only one does not read.
        fd = efs_open("/d/f", EFS_O_RDONLY, 0);
        EXPECT_EQ(efs_write(fd, "x", 1), -1);
        EXPECT_EQ(efs_errno, EFS_EBADF);
        // The same read-only descriptor gives different errors: EFS_EBADF for the write above,
        // EFS_EINVAL for the truncation.
        EXPECT_EQ(efs_ftruncate(fd, 0), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        efs_close(fd);
        fd = efs_open("/d/f", EFS_O_WRONLY | EFS_O_APPEND, 0);
        EXPECT_EQ(efs_read(fd, buf, 1), -1);
        EXPECT_EQ(efs_errno, EFS_EBADF);
        // With EFS_O_APPEND the data goes to the end without a seek: 5 bytes plus 2 puts the
        // position at 7.
        EXPECT_EQ(efs_write(fd, "fg", 2), 2);
        EXPECT_EQ(efs_lseek(fd, 0, EFS_SEEK_CUR), 7);
        efs_close(fd);
        EXPECT_EQ(read_file("/d/f"), "abcdefg");
        EXPECT_EQ(efs_truncate("/d/f", 2), 0);
        EXPECT_EQ(read_file("/d/f"), "ab");
        EXPECT_EQ(efs_truncate("/d/f", -1), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);

        // Unlink of a closed file; readdir at the end keeps the error number.
        EXPECT_EQ(efs_unlink("/d/n5"), 0);
        EXPECT_FALSE(exists("/d/n5"));
        EFSDIR *dir = efs_opendir("/d");
        ASSERT_NE(dir, nullptr);
        int count = 0;
        while (efs_readdir(dir) != nullptr) ++count;
        EXPECT_EQ(count, 2 + 9 + 2);   // ".", "..", n0..n9 but n5, f, fifo
        // readdir returns null both at the end and on failure, so a caller can only tell them
        // apart by the error number. The preset value shows that the end leaves it alone, while
        // the null handle below sets EFS_EINVAL.
        efs_errno = 4242;
        EXPECT_EQ(efs_readdir(dir), nullptr);
        EXPECT_EQ(efs_errno, 4242);
        EXPECT_EQ(efs_closedir(dir), 0);
        // A handle that was closed already is refused with an error, as a null one is.
        EXPECT_EQ(efs_closedir(dir), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        EXPECT_EQ(efs_readdir(nullptr), nullptr);
        EXPECT_EQ(efs_errno, EFS_EINVAL);

        // Five iterators at once.
        std::vector<EFSDIR *> dirs;
        // Needs every iterator to be free, so the one used for the count above had to be closed
        // first.
        for (int i = 0; i < EFS_MAX_ITERATORS; ++i) dirs.push_back(efs_opendir("/"));
        EXPECT_EQ(efs_opendir("/"), nullptr);
        EXPECT_EQ(efs_errno, EFS_EMFILE);
        for (EFSDIR *d : dirs) EXPECT_EQ(efs_closedir(d), 0);

        // Rename onto another mount: 1018.
        ASSERT_EQ(efs_mkdir("/mnt", 0755), 0);
        // The "nodev" mount covers /mnt with something that is not EFS2. Renaming into it crosses
        // mounts, and a stat of the mount point gives EFS_ENODEV until the umount below.
        ASSERT_EQ(efs_mount("", "/mnt", "nodev", 0, nullptr), 0);
        EXPECT_EQ(efs_rename("/d/n0", "/mnt/x"), -1);
        EXPECT_EQ(efs_errno, EFS_EXDEV);
        EXPECT_EQ(efs_stat("/mnt/x", nullptr), -1);
        efs_stat_info st;
        EXPECT_EQ(efs_stat("/mnt", &st), -1);
        EXPECT_EQ(efs_errno, EFS_ENODEV);
        EXPECT_EQ(efs_umount("/mnt"), 0);
        EXPECT_EQ(efs_mount("", "/d/f", "nodev", 0, nullptr), -1);
        EXPECT_EQ(efs_errno, EFS_ENOTDIR);

        // Rename within the file system, links and modes.
        EXPECT_EQ(efs_rename("/d/n0", "/d/m0"), 0);
        EXPECT_FALSE(exists("/d/n0"));
        EXPECT_TRUE(exists("/d/m0"));
        EXPECT_EQ(efs_symlink("/d/f", "/d/l"), 0);
        char target[32] = {};
        // The result is the length of the target without a terminator, 4 for "/d/f", so only that
        // many characters are compared.
        EXPECT_EQ(efs_readlink("/d/l", target, sizeof target), 4);
        EXPECT_EQ(std::string(target, 4), "/d/f");
        EXPECT_EQ(efs_lstat("/d/l", &st), 0);
        EXPECT_EQ(st.st_mode & EFS_S_IFMT, EFS_S_IFLNK);
        EXPECT_EQ(efs_stat("/d/l", &st), 0);
        // efs_stat follows the link, so this is the size of "/d/f", cut to 2 bytes above.
        // efs_lstat just before looked at the link itself.
        EXPECT_EQ(st.st_size, 2u);
        // Removes the link and not its target: the chmod of "/d/f" on the next line still finds
        // the file.
        EXPECT_EQ(efs_unlink("/d/l"), 0);
        EXPECT_EQ(efs_chmod("/d/f", 0600), 0);
        EXPECT_EQ(efs_stat("/d/f", &st), 0);
        EXPECT_EQ(st.st_mode & EFS_S_PERMS, 0600u);
        efs_statvfs_info vfs;
        EXPECT_EQ(efs_statvfs("/", &vfs), 0);
        EXPECT_EQ(vfs.f_bsize, 2048u);
        EXPECT_EQ(vfs.f_namemax, 256u);
        EXPECT_EQ(efs_rmdir("/mnt"), 0);
        EXPECT_EQ(efs_sync("/"), 0);
        // The directory was removed two calls earlier, so its listing has to come back empty.
        EXPECT_EQ(names("/mnt").size(), 0u);
    });
}

TEST(EfsPublic, CallsForwardedToOneNodeOperation) {
    fs_task_test::run({}, [] {
        // The rows with a null record or value use the root, a path that exists, so the missing
        // argument alone is the reason for EFS_EINVAL. The last row is the one that has to succeed
        // and leave the error number untouched.
        run_steps({
            {"the golden copy, refused by EFS2", [] { return efs_make_golden_copy("/"); }, -1, EFS_EPERM},
            {"fs_lock of another path", [] { return efs_fs_lock("/d"); }, -1, EFS_EPERM},
            {"fs_lock of the root, refused by EFS2", [] { return efs_fs_lock("/"); }, -1, EFS_EPERM},
            {"unsupported", [] { return efs_unsupported("/", 1); }, -1, EFS_EINVAL},
            {"limit_get without a record", [] { return efs_limit_get("/", 0, nullptr); }, -1, EFS_EINVAL},
            {"device info without a record", [] { return efs_get_device_info("/", nullptr); }, -1, EFS_EINVAL},
            {"control_d without a value", [] { return efs_control_d("/", nullptr, 1); }, -1, EFS_EINVAL},
            {"control_e of 0", [] { return efs_control_e("/", 0); }, -1, EFS_EINVAL},
            {"a forwarded call on a missing path", [] { return efs_background_step("/none"); }, -1, EFS_ENOENT},
            {"refresh to its end", [] { return efs_control_b_all("/"); }, 0, 0},
        });
        // The geometry checked here makes a block of 64 pages of 2048 bytes, 128 KiB.
        efs2_device_info info = {};
        EXPECT_EQ(efs_get_device_info("/", &info), 0);
        EXPECT_EQ(info.page_size, 2048u);
        EXPECT_EQ(info.pages_per_block, 64u);
        // The global lock is free again after the refused fs_lock: a second
        // thread's call would go through; this one's does.
        efs_stat_info st;
        EXPECT_EQ(efs_stat("/", &st), 0);
    });
}

TEST(EfsPublic, AFileCallBeforeTheTaskHasItsLocksFails) {
    fs_device_testing::run({}, [](fs_device_testing::Fixture &) {
        // Done before any call, so that a task brought up by an earlier test in the same process
        // does not serve the ones below. The fixture is the plain device one for the same reason:
        // this test needs the task not to be up.
        efs_task_forget();
        efs_stat_info st;
        EXPECT_EQ(efs_stat("/", &st), -1);
        EXPECT_EQ(efs_errno, EFS_ENODEV);
        // A call that writes fails with the same error as one that only looks, so callers see one
        // error number for a task that is not ready.
        EXPECT_EQ(efs_put("/x", "1", 1, EFS_O_CREAT, 0644), -1);
        EXPECT_EQ(efs_errno, EFS_ENODEV);
    });
}

}  // namespace
