// The run directory's NAND image: made once as a new part, kept across
// runs, refused when it cannot be this NAND's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "chip_runner.h"
#include "temp_dir.h"

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

namespace {

// The size of a whole part, spare bytes included: 512 blocks * 64 pages * (2048 + 64) bytes =
// 69,206,016.
constexpr off_t kImageBytes = 69206016;

// A failed open or a short read gives an empty string, so a comparison with the expected bytes
// fails instead of matching leftover zeros.
std::string read_at(const std::string &path, off_t at, size_t n) {
    std::string s(n, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, s.data(), n, at) != ssize_t(n)) s.clear();
    if (fd >= 0) close(fd);
    return s;
}

// -1 when stat fails, which equals neither size the tests expect.
off_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(FlashImage, ANewRunDirectoryGetsAFreshPartWhichASecondRunKeeps) {
    TempDir tmp("zv_flash");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = tmp.path() + "/run", image = run + "/flash.bin";
    {
        // The inner scope ends this runner before the second one opens the same directory.
        ChipRunner l;
        // The test has not made run, only its parent, so this start meets a directory with no
        // image in it.
        ASSERT_TRUE(l.start_in(run));
        ASSERT_TRUE(l.wait_for("zv_launch: chip up", kBootBoundMs)) << l.output();
        EXPECT_NE(std::string::npos, l.output().find("zv_launch: new flash image")) << l.output();
        EXPECT_NE(std::string::npos, l.output().find("partition table of 14 entries in item 9")) << l.output();
        EXPECT_EQ(kImageBytes, size_of(image));
        EXPECT_EQ(std::string("\xAA\x73\xEE\x55"), read_at(image, 0, 4));  // the table, page 0 of block 0
        const std::string nand = l.control("nand\n");
        EXPECT_NE(std::string::npos, nand.find("bad blocks: 30 417")) << nand;
        EXPECT_NE(std::string::npos, nand.find("512 blocks of 64 pages of 2048+64 bytes")) << nand;
        // Faults are armed through the same command; bad arguments are refused.
        EXPECT_NE(std::string::npos, l.control("nand fail-erase 400\n").find("fail-erase 400")) << nand;
        // Blocks run from 0 to 511, so 99999 names none.
        EXPECT_NE(std::string::npos, l.control("nand fail-erase 99999\n").find("error: usage: nand")) << nand;
        // This mark is what the second run looks for. Block 400 stays off the list: arming an
        // erase fault does not by itself make a block bad.
        EXPECT_NE(std::string::npos, l.control("nand mark-bad 401\n").find("bad blocks: 30 401 417"));
        const int status = l.stop(kStopBoundMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << l.output();
    }
    {
        ChipRunner l;
        ASSERT_TRUE(l.start_in(run));
        ASSERT_TRUE(l.wait_for("zv_launch: chip up", kBootBoundMs)) << l.output();
        EXPECT_EQ(std::string::npos, l.output().find("new flash image")) << l.output();
        const std::string nand = l.control("nand\n");
        EXPECT_NE(std::string::npos, nand.find("bad blocks: 30 401 417")) << nand;  // kept
        l.stop(kStopBoundMs);
    }
}

TEST(FlashImage, AnImageOfAnotherSizeIsRefusedAndLeftAsItIs) {
    TempDir tmp("zv_flash");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = tmp.path() + "/run", image = run + "/flash.bin";
    // Made here, unlike in the test above, because the wrong-sized image must be in place before
    // the launcher starts.
    ASSERT_EQ(0, mkdir(run.c_str(), 0755));
    const std::string mine(4096, 'x');
    int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(mine.size()), write(fd, mine.data(), mine.size()));
    close(fd);
    ChipRunner l;
    ASSERT_TRUE(l.start_in(run));
    // No stop is sent: the launcher has to end by itself, with exit code 1 rather than by a
    // signal.
    const int status = l.wait_exit(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("69,206,016")) << l.output();
    EXPECT_EQ(std::string::npos, l.output().find("modem_sim started")) << l.output();
    EXPECT_EQ(off_t(4096), size_of(image));
    // Needed beside the size check: size alone would miss bytes overwritten in place, and this
    // read alone would miss a file that grew past 4096.
    EXPECT_EQ(mine, read_at(image, 0, 4096));
}

}  // namespace
