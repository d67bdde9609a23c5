// The chip the storage rows run on, and its files.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "blv_board_testing.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "ftl_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "sim_nand_ctrl.h"

namespace blv_test_testing {

// A chip with the project's partitions on the NAND model, the flash file
// system up and a fresh environment.
template <typename F>
void with_chip(F body) {
    // Order matters: the file system task starts first, then the directories are made, then the
    // environment is initialised. A failed ASSERT leaves only this lambda, so the body and the
    // clean-up after it are then skipped.
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &f) {
        ASSERT_TRUE(efs_task_testing::start());
        efs_mkdir("/belvra_cfg", 0755);
        efs_mkdir("/data", 0755);
        // Output from earlier steps is dropped, so the failure message below shows only what
        // fw_env_init printed.
        blv_uart_pending_clear();
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        body(f);
        EXPECT_EQ(f.nand->reprograms(), 0u) << "a page was programmed twice without an erase";
        fw_env_testing_forget();
        blv_board_testing_reboot();
        ftl_testing::forget();
    });
}

inline void put_file(const char *path, const std::string &bytes) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    // A write may take fewer bytes than offered, so the loop goes on from what was accepted. Empty
    // input writes nothing and leaves an empty file.
    for (size_t done = 0; done < bytes.size();) {
        const int32_t n = efs_write(fd, bytes.data() + done, uint32_t(bytes.size() - done));
        ASSERT_GT(n, 0);
        done += size_t(n);
    }
    efs_close(fd);
}

inline std::string get_file(const char *path) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    // "(none)" marks a file that cannot be opened, which tests use to prove absence; an empty file
    // gives "".
    if (fd < 0) return "(none)";
    std::string out;
    char buf[1024];
    for (int32_t n; (n = efs_read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    efs_close(fd);
    return out;
}

}  // namespace blv_test_testing
