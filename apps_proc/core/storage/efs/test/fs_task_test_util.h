// The file system as the image has it, for the tests of the public calls
// and the task: a chip whose "0:EFS2APPS" (64 blocks unless asked) holds
// the file system, the task "fs" started on it and the file system up.
//
//   fs_task_test::run({}, [] {
//       ASSERT_EQ(efs_put("/f", "x", 1, EFS_O_CREAT, 0644), 0);
//   });
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "efs.h"
#include "efs_task.h"
#include "efs_task_testing.h"
#include "flash_testing.h"
#include "fs_device_testing.h"
#include "zvrt_test_util.h"

namespace fs_task_test {

using Options = fs_device_testing::Options;
using fs_device_testing::on;

using efs_task_testing::start;

inline void run(const Options &o, const std::function<void()> &body) {
    fs_device_testing::run(o, [&](fs_device_testing::Fixture &) {
        ASSERT_TRUE(start());
        body();
    });
}

// A whole start-up over the chip, as the image's start-up table runs it:
// group 0 brings up the timers, shared memory and the BAM driver, then
// the task "fs" (priority 145); group 3 calls efs_rcinit_group_3_func;
// records adds the test's own records. body runs once every group ran
// and the file system is up.
inline void group_3_entry() { (void)efs_rcinit_group_3_func(); }
inline void smem_entry() { smem_init(); }
inline void bam_entry() { (void)bam_drv_init(); }

inline void run_startup(const Options &opts, const std::function<void(rcinit_test::TestTable &)> &records,
                        const std::function<void()> &body) {
    smem_test::Options so;
    so.flash_path = opts.flash_path;
    smem_test::run(so, [&](smem_test::Chip &chip) {
        ulog_text::forget_all();
        npa_testing_forget_all();
        clk_regime();
        ASSERT_TRUE(chip.modem->load_partition_table(fs_device_testing::table(opts.blocks)));
        efs_task_forget();
        diag_test::capture_f3();
        rcinit_test::TestTable startup;
        startup.task("timer", 0, 11, nullptr);
        startup.task("tmr_slave1", 0, 15, nullptr);
        startup.init("timer_init", 0, timer_init);
        startup.init("timer_slave1", 0, timer_slave1);
        startup.init("timer_task", 0, timer_task);
        startup.init("smem", 0, smem_entry);
        startup.init("bam_drv", 0, bam_entry);
        startup.task("fs", 0, 145, fs_task, 8192);
        startup.init("efs_rcinit_group_3_func", 3, group_3_entry);
        records(startup);
        rcinit_test::start_in_kernel(startup);
        // The task may still be at its start: a file call waits for it.
        efs_stat_info st;
        ASSERT_EQ(efs_stat("/", &st), 0);
        body();
        bam_drv_deinit();
        rcinit_test::finish_in_kernel();
    });
}

inline std::string pattern(size_t n, uint32_t seed = 1) {
    std::string b(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : b) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return b;
}

// The whole file through descriptors, or "<error N>".
inline std::string read_file(const char *path) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return "<error " + std::to_string(efs_errno) + ">";
    std::string out;
    std::vector<char> buf(4096);
    for (;;) {
        const int32_t n = efs_read(fd, buf.data(), uint32_t(buf.size()));
        if (n <= 0) break;
        out.append(buf.data(), size_t(n));
    }
    efs_close(fd);
    return out;
}

// The names of a directory, "." and ".." left out.
inline std::vector<std::string> names(const char *path) {
    std::vector<std::string> out;
    EFSDIR *d = efs_opendir(path);
    if (d == nullptr) return out;
    while (efs_dir_entry *e = efs_readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    efs_closedir(d);
    return out;
}

inline bool exists(const char *path) {
    efs_stat_info st;
    return efs_lstat(path, &st) == 0;
}

}  // namespace fs_task_test
