// Temporary folders of test processes: a folder whose process ended without
// removing it (killed, or gone at once) is removed by the next folder made
// with its prefix; a live process's folder stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "zv_temp_dir.h"

namespace {

constexpr char kPrefix[] = "zv_temp_dir_test";

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A folder named as one of a process that has ended (with a file in it),
// as a killed test leaves it; its path.
std::string left_by_a_process_that_ended() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child < 0 || waitpid(child, nullptr, 0) != child) return "";
    const std::string dir = std::string("/tmp/") + kPrefix + "_" + std::to_string(child) + "_Ab12Cd";
    if (mkdir(dir.c_str(), 0700) != 0) return "";
    const int fd = open((dir + "/flash.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    return dir;
}

TEST(ZvTempDir, TheNextFolderRemovesOneWhoseProcessEndedAndKeepsALiveOnes) {
    const std::string mine = zv_make_temp_dir(kPrefix);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.find(std::string("/tmp/") + kPrefix + "_" + std::to_string(getpid()) + "_"), 0u) << mine;
    const std::string orphan = left_by_a_process_that_ended();
    ASSERT_FALSE(orphan.empty());
    ASSERT_TRUE(exists(orphan + "/flash.bin"));
    // Another prefix's folders are not looked at.
    const std::string other = zv_make_temp_dir("zv_temp_dir_other");
    EXPECT_TRUE(exists(orphan));

    const std::string next = zv_make_temp_dir(kPrefix);
    EXPECT_FALSE(exists(orphan)) << orphan;
    EXPECT_TRUE(exists(mine)) << "this process is alive";
    for (const std::string &d : {mine, next, other}) {
        zv_remove_tree(d);
        EXPECT_FALSE(exists(d)) << d;
    }
}

}  // namespace
