// Whole files over the public calls: put and get of item files and of
// files written under "<name>$", parent directories, running out of space,
// MD5 sums and the recursive delete.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "efs.h"
#include "fs_factory.h"
#include "fs_task_test_util.h"
#include "zv_temp_dir.h"

namespace {

using fs_task_test::exists;
using fs_task_test::names;
using fs_task_test::pattern;
using fs_task_test::read_file;

// A failed lookup gives 0 without touching st, which is uninitialised at that point. The lookup is
// efs_lstat, so a symbolic link reports its own type and not its target's.
uint32_t type_of(const char *path) {
    efs_stat_info st;
    return efs_lstat(path, &st) == 0 ? st.st_mode & EFS_S_IFMT : 0;
}

TEST(EfsFiles, PutCreatesParentsAndAnItemThenAFileGoesThroughTheTemporaryName) {
    // An ASSERT that fails in here returns from the lambda only, not from the TEST body. The same
    // holds for every test built on run.
    fs_task_test::run({}, [] {
        // Must come before the put with EFS_O_AUTODIR: once that one has made /d1 and /d1/d2,
        // there is no missing parent left to report.
        EXPECT_EQ(efs_put("/d1/d2/f", "item", 4, EFS_O_CREAT, 0644), -1);
        EXPECT_EQ(efs_errno, EFS_ENOENT);
        ASSERT_EQ(efs_put("/d1/d2/f", "item", 4, EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
        EXPECT_EQ(type_of("/d1"), EFS_S_IFDIR);
        EXPECT_EQ(type_of("/d1/d2"), EFS_S_IFDIR);
        EXPECT_EQ(type_of("/d1/d2/f"), EFS_S_IFITM);
        char buf[4];
        EXPECT_EQ(efs_get("/d1/d2/f", buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "item");
        // A buffer one byte short is refused as a whole: 3 bytes for a 4-byte item gives -1, not
        // the first 3 bytes.
        EXPECT_EQ(efs_get("/d1/d2/f", buf, 3), -1);
        EXPECT_EQ(efs_errno, EFS_ESIZE);

        const std::string big = pattern(2000);
        // 2000 bytes are too many for an item, so the same name changes type from item to regular
        // file. The data goes through "/d1/d2/f$" on the way, and that name has to be gone once
        // the put returns.
        ASSERT_EQ(efs_put("/d1/d2/f", big.data(), 2000, EFS_O_CREAT, 0644), 0);
        EXPECT_EQ(type_of("/d1/d2/f"), EFS_S_IFREG);
        EXPECT_FALSE(exists("/d1/d2/f$"));
        // Comparing the whole listing catches a leftover under any name, not just under "f$".
        EXPECT_EQ(names("/d1/d2"), (std::vector<std::string>{"f"}));
        std::string back(2000, '\0');
        EXPECT_EQ(efs_get("/d1/d2/f", back.data(), 2000), 2000);
        EXPECT_EQ(back, big);
        // The rule for a short buffer is the same for a regular file as for an item: 1999 for 2000
        // bytes is an error.
        EXPECT_EQ(efs_get("/d1/d2/f", back.data(), 1999), -1);
        EXPECT_EQ(efs_errno, EFS_ESIZE);

        // Mend: a put too large for an item over a regular file (the name
        // is no item) is written as a file too, not refused with 305.
        const std::string bigger = pattern(3000, 2);
        ASSERT_EQ(efs_put("/d1/d2/f", bigger.data(), 3000, EFS_O_CREAT, 0644), 0);
        EXPECT_EQ(read_file("/d1/d2/f"), bigger);
        EXPECT_FALSE(exists("/d1/d2/f$"));
        // A small put over the regular file makes it an item again, whole.
        ASSERT_EQ(efs_put("/d1/d2/f", "xy", 2, EFS_O_CREAT, 0644), 0);
        EXPECT_EQ(type_of("/d1/d2/f"), EFS_S_IFITM);
        EXPECT_FALSE(exists("/d1/d2/f$"));
        EXPECT_EQ(efs_get("/d1/d2/f", buf, 2), 2);

        // The 256-character path's temporary name ends in "$" in its place.
        const std::string p256 = "/" + std::string(255, 'q');
        // p256 is already 256 characters long, so appending "$" would make 257, which the check on
        // p257 below shows is refused. The last character is replaced instead: 255 characters plus
        // "$" is 256 again.
        ASSERT_EQ(efs_put(p256.c_str(), big.data(), 2000, EFS_O_CREAT, 0644), 0);
        EXPECT_EQ(read_file(p256.c_str()), big);
        EXPECT_FALSE(exists((p256.substr(0, 255) + "$").c_str()));
        const std::string p257 = p256 + "q";
        EXPECT_EQ(efs_put(p257.c_str(), "x", 1, EFS_O_CREAT, 0644), -1);
        EXPECT_EQ(efs_errno, EFS_ENAMETOOLONG);

        // Bad input.
        EXPECT_EQ(efs_put("", "x", 1, EFS_O_CREAT, 0644), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        // The length is 1 here, so the null buffer is what makes the call invalid.
        EXPECT_EQ(efs_put("/n", nullptr, 1, EFS_O_CREAT, 0644), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        // A directory exists but has no content to get, so the error is EFS_EINVAL, while the
        // missing name below gives EFS_ENOENT.
        EXPECT_EQ(efs_get("/d1", buf, 4), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        EXPECT_EQ(efs_get("/none", buf, 4), -1);
        EXPECT_EQ(efs_errno, EFS_ENOENT);
    });
}

TEST(EfsFiles, APutThatRunsOutOfSpaceLeavesTheFileAsItWas) {
    fs_task_test::run({}, [] {
        const std::string old = pattern(5000, 3);
        // The content that has to survive the failed put further down.
        ASSERT_EQ(efs_put("/f", old.data(), uint32_t(old.size()), EFS_O_CREAT, 0644), 0);
        efs_statvfs_info vfs;
        ASSERT_EQ(efs_statvfs("/", &vfs), 0);
        // More than the whole free space.
        const std::string huge = pattern(size_t(vfs.f_bfree + 8) * vfs.f_bsize, 4);
        // The size is eight blocks more than the free count reported above, so this put cannot fit
        // even if it takes every free block.
        EXPECT_EQ(efs_put("/f", huge.data(), uint32_t(huge.size()), EFS_O_CREAT, 0644), -1);
        // Only asks that some error number is set. The test of the full volume below is the one
        // that pins it to EFS_ENOSPC.
        EXPECT_NE(efs_errno, 0);
        EXPECT_FALSE(exists("/f$"));
        // The old content is still whole because the new data is written under the temporary name
        // and has not replaced "/f".
        EXPECT_EQ(read_file("/f"), old);
        // The space came back.
        const std::string again = pattern(5000, 5);
        // Goes to a new name, so it needs free blocks of its own and fails if the refused put kept
        // the ones it had taken.
        EXPECT_EQ(efs_put("/g", again.data(), uint32_t(again.size()), EFS_O_CREAT, 0644), 0);
        EXPECT_EQ(read_file("/g"), again);
    });
}

// The volume filled with files until a write fails with no space: every
// earlier file reads back whole, the one cut short holds what its writes
// reported, and once one file is gone writes succeed again.
TEST(EfsFiles, AFullVolumeKeepsEveryFileAndTakesWritesAgainOnceOneIsRemoved) {
    fs_task_test::run({}, [] {
        // 40 KiB in steps of 4 KiB is ten full writes a file, so the volume can run out in the
        // middle of a file as well as between two.
        constexpr uint32_t kFile = 40 * 1024, kStep = 4096;
        std::vector<std::string> written;
        std::string last_name, last_data;
        bool full = false;
        // The bound only keeps the loop from running forever: 10000 files of 40 KiB are about 390
        // MiB. Reaching it leaves full false, which the assertion after the loop reports.
        for (uint32_t i = 0; i < 10000 && !full; ++i) {
            const std::string name = "/fill" + std::to_string(i);
            const std::string data = pattern(kFile, 100 + i);
            const int fd = efs_open(name.c_str(), EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
            ASSERT_GE(fd, 0) << name << ": " << efs_errno;
            uint32_t done = 0;
            while (done < kFile) {
                const int32_t r = efs_write(fd, data.data() + done, kStep);
                if (r < 0) {
                    // The error number is looked at right after the failed write, before the close
                    // below has a chance to change it.
                    EXPECT_EQ(efs_errno, EFS_ENOSPC) << name << " at " << done;
                    full = true;
                    break;
                }
                // A result of 0 would leave done where it is and the loop would never end, so it
                // stops the test here.
                ASSERT_GT(r, 0);
                done += uint32_t(r);
            }
            // The close has to succeed for the file that was cut short too. What its earlier
            // writes reported is compared after this.
            ASSERT_EQ(efs_close(fd), 0) << name;
            if (full) {
                last_name = name;
                // done counts only bytes that writes reported as taken. If three full writes
                // succeed and the fourth fails, the file must hold exactly the first 12288 bytes.
                last_data = data.substr(0, done);
            } else {
                written.push_back(data);
            }
        }
        ASSERT_TRUE(full) << "the volume never filled";
        // More than ten whole files also guarantees that "/fill3", removed below, is one of them.
        ASSERT_GT(written.size(), 10u);
        // The index into written is also the number in the name, because only the last file can be
        // cut short and that one is not pushed. Comparing inside EXPECT_TRUE keeps a mismatch from
        // printing 40 KiB of data.
        for (size_t i = 0; i < written.size(); ++i)
            EXPECT_TRUE(read_file(("/fill" + std::to_string(i)).c_str()) == written[i]) << "/fill" << i;
        EXPECT_TRUE(read_file(last_name.c_str()) == last_data) << last_name;

        // Still full: a new file takes nothing.
        const std::string more = pattern(kFile, 7);
        // The cut-short file is still there and holds on to its space, so nothing was freed since
        // the last failure.
        EXPECT_EQ(efs_put("/more", more.data(), kFile, EFS_O_CREAT, 0644), -1);
        EXPECT_EQ(efs_errno, EFS_ENOSPC);
        EXPECT_FALSE(exists("/more"));
        EXPECT_FALSE(exists("/more$"));

        // One 40 KiB file goes and another of the same size takes its place, so the put below
        // relies on the removed file's space being usable again.
        ASSERT_EQ(efs_unlink("/fill3"), 0);
        ASSERT_EQ(efs_put("/more", more.data(), kFile, EFS_O_CREAT, 0644), 0);
        EXPECT_TRUE(read_file("/more") == more);
        for (size_t i = 0; i < written.size(); ++i) {
            if (i == 3) continue;
            EXPECT_TRUE(read_file(("/fill" + std::to_string(i)).c_str()) == written[i]) << "/fill" << i;
        }
    });
}

TEST(EfsFiles, Md5SumEqualsTheHostTool) {
    const std::string data = pattern(100000, 9);
    const ZvTempDir dir("efs_md5");
    const std::string host = dir.path() + "/data";
    FILE *f = fopen(host.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    // Closed before md5sum runs: until then part of the data may sit in the stdio buffer and the
    // tool would sum a shorter file.
    fclose(f);
    std::string expected;
    FILE *p = popen(("md5sum " + host).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    unlink(host.c_str());
    // md5sum prints the 32 hex digits first and the file name after them, so the first 32
    // characters are the sum.
    expected.assign(line, 32);
    fs_task_test::run({}, [&] {
        ASSERT_EQ(efs_put("/big", data.data(), uint32_t(data.size()), EFS_O_CREAT, 0644), 0);
        uint8_t digest[EFS_MD5_DIGEST_LEN];
        ASSERT_EQ(efs_md5sum("/big", digest), 0);
        char hex[33];
        // Each call writes two digits and a terminator, and the next call overwrites that
        // terminator. The last one, for i = 15, puts it at hex[32], which is why hex has 33 bytes.
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(std::string(hex, 32), expected);
        // The 100000-byte file and this 3-byte item make the sum run over both ways of storing
        // content.
        ASSERT_EQ(efs_put("/small", "abc", 3, EFS_O_CREAT, 0644), 0);
        ASSERT_EQ(efs_md5sum("/small", digest), 0);
        EXPECT_EQ(digest[0], 0x90);   // md5("abc") = 900150983cd24fb0...
        EXPECT_EQ(digest[15], 0x72);
        EXPECT_EQ(efs_md5sum("/none", digest), -1);
        EXPECT_EQ(efs_errno, EFS_ENOENT);
    });
}

TEST(EfsFiles, DeltreeRemovesATreeAndStopsAtAnOpenFileWithItsError) {
    fs_task_test::run({}, [] {
        for (const char *d : {"/t", "/t/a", "/t/a/b", "/t/c"}) ASSERT_EQ(efs_mkdir(d, 0755), 0);
        for (const char *f : {"/t/1", "/t/a/2", "/t/a/b/3", "/t/a/b/4", "/t/c/5"})
            ASSERT_EQ(efs_put(f, "x", 1, EFS_O_CREAT, 0644), 0);
        // The link leads to a directory of the same tree, so the delete also meets a name that
        // points at names it removes by another path.
        ASSERT_EQ(efs_symlink("/t/a", "/t/c/link"), 0);
        const std::string big = pattern(3000);
        ASSERT_EQ(efs_put("/t/a/b/big", big.data(), 3000, EFS_O_CREAT, 0644), 0);

        // Mend: an open file in the tree ends the delete with -1 and 1026,
        // no fatal error, and the open file and its directories stay.
        const int fd = efs_open("/t/a/b/big", EFS_O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        // Which of the other names are already gone at this point is not fixed, and only the open
        // file is checked.
        EXPECT_EQ(efs_deltree("/t"), -1);
        EXPECT_EQ(efs_errno, EFS_EBUSY);
        EXPECT_TRUE(exists("/t/a/b/big"));
        EXPECT_EQ(read_file("/t/a/b/big"), big);
        // Without this close the second delete would end with EFS_EBUSY again.
        EXPECT_EQ(efs_close(fd), 0);

        EXPECT_EQ(efs_deltree("/t"), 0);
        EXPECT_FALSE(exists("/t"));
        EXPECT_EQ(efs_deltree("/t"), -1);
        EXPECT_EQ(efs_errno, EFS_ENOENT);
        // A file is just unlinked.
        ASSERT_EQ(efs_put("/lone", "x", 1, EFS_O_CREAT, 0644), 0);
        EXPECT_EQ(efs_deltree("/lone"), 0);
        EXPECT_FALSE(exists("/lone"));
    });
}

TEST(EfsFiles, MkdirParentsCreatesWhatIsMissingAndAcceptsWhatExists) {
    fs_task_test::run({}, [] {
        // Only the part before the last slash is made: /p, /p/q and /p/q/r, but not "file".
        EXPECT_EQ(efs_mkdir_parents("/p/q/r/file"), 0);
        EXPECT_EQ(type_of("/p/q/r"), EFS_S_IFDIR);
        EXPECT_FALSE(exists("/p/q/r/file"));
        EXPECT_EQ(efs_mkdir_parents("/p/q/r/file"), 0);
        // The only parent is the root, so there is nothing to create and the call succeeds.
        EXPECT_EQ(efs_mkdir_parents("/top"), 0);
        ASSERT_EQ(efs_put("/p/file", "x", 1, EFS_O_CREAT, 0644), 0);
        // /p/file is an item and cannot hold a directory. Only the result is checked here, not the
        // error number.
        EXPECT_EQ(efs_mkdir_parents("/p/file/sub/x"), -1);
        EXPECT_EQ(efs_mkdir_parents(""), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
    });
}

// The factory loader's golden-copy marker, over the public calls.
TEST(EfsFiles, TheGoldenCopyMarkerIsSetOnce) {
    fs_task_test::run({}, [] {
        // The result 1 means the marker was written by this call, and 0 that it was there already,
        // so the order of these calls matters.
        EXPECT_EQ(efs_golden_copy_marker(), 1);
        uint8_t v[4] = {};
        EXPECT_EQ(efs_get("/.efs_private/made_golden_copy", v, sizeof v), 4);
        EXPECT_EQ(v[0], 1);
        EXPECT_EQ(efs_golden_copy_marker(), 0);
        EXPECT_EQ(efs_golden_copy_marker(), 0);
    });
}

}  // namespace
