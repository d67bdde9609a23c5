// Where the image and upgrade tests run: a chip with the project's
// partitions on the NAND model, the flash file system up on "0:EFS2APPS",
// a fresh firmware environment (its defaults); helpers that write raw partitions and files
// through the flash and file interfaces.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blv_board_testing.h"
#include "blv_fota.h"
#include "blv_fota_test_images.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "ftl_testing.h"
#include "sim_nand_ctrl.h"
#include "zvapi_fs.h"
#include "zvapi_ftl.h"
#include "zvrt.h"

extern "C" void blv_fota_pool_testing_forget(void);

namespace blv_fota_test {

// flash_path: keep the NAND in that image file (made fresh by the caller).
template <typename F>
void with_chip(F body, const char *flash_path = nullptr) {
    fs_device_testing::Options o;
    o.flash_path = flash_path;
    fs_device_testing::run(o, [&](fs_device_testing::Fixture &f) {
        ASSERT_TRUE(efs_task_testing::start());
        efs_mkdir("/belvra_fw", 0755);
        efs_mkdir("/belvra_cfg", 0755);
        blv_uart_pending_clear();
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        // The images made here carry no signature (no secure world holds a
        // key): the development setting takes them, with a warning each.
        // The whole-chip tests install signed images.
        ASSERT_EQ(fw_setenv(BLV_FOTA_ALLOW_UNSIGNED, "1"), 0);
        body(f);
        blv_fota_pool_testing_forget();
        fw_env_testing_forget();
        blv_board_testing_reboot();
        ftl_testing::forget();
    });
}

// A reset as the environment and the start-up caches see it: both read
// again from the flash.
inline void restart_env() {
    fw_env_testing_forget();
    blv_board_testing_reboot();
    ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
}

inline std::string printed() { return blv_uart_pending_text(); }

// Writes bytes (padded with 0xFF to whole pages) from page 0 of a partition,
// erasing the blocks first; the rest of the partition is erased too when
// erase_all.
inline void put_partition(const char *name, const Bytes &bytes, bool erase_all = true) {
    zvapi_FTL_handle h = nullptr;
    ASSERT_EQ(zvapi_FTL_Open(&h, name), 0) << name;
    zvapi_FTL_info info{};
    ASSERT_EQ(zvapi_FTL_Get_info(h, &info), 0);
    const uint32_t per_block = info.erase_block_size_in_kbytes / info.lpa_size_in_kbytes;
    const uint32_t pages = uint32_t((bytes.size() + kPage - 1) / kPage);
    const uint32_t blocks = erase_all ? info.erase_block_count : (pages + per_block - 1) / per_block;
    ASSERT_EQ(zvapi_FTL_Erase_block(h, 0, blocks), 0);
    std::vector<uint8_t> page(kPage);
    for (uint32_t i = 0; i < pages; ++i) {
        std::fill(page.begin(), page.end(), 0xFF);
        const size_t n = std::min<size_t>(kPage, bytes.size() - size_t(i) * kPage);
        memcpy(page.data(), bytes.data() + size_t(i) * kPage, n);
        ASSERT_EQ(zvapi_FTL_Write_lpa(h, i, 1, page.data()), 0);
    }
    zvapi_FTL_Close(&h);
}

// Bytes [offset, offset + n) of a partition.
inline Bytes get_partition(const char *name, uint32_t offset, uint32_t n) {
    zvapi_FTL_handle h = nullptr;
    Bytes out(n);
    EXPECT_EQ(zvapi_FTL_Open(&h, name), 0) << name;
    if (h == nullptr) return out;
    std::vector<uint8_t> page(kPage);
    for (uint32_t at = 0; at < n; at += kPage) {
        EXPECT_EQ(zvapi_FTL_Read_lpa(h, (offset + at) / kPage, 1, page.data()), 0);
        memcpy(out.data() + at, page.data(), std::min<uint32_t>(kPage, n - at));
    }
    zvapi_FTL_Close(&h);
    return out;
}

inline void put_file(const char *path, const Bytes &bytes) {
    int32_t fd = -1;
    ASSERT_EQ(zvapi_FS_Open(path, ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC, &fd), 0) << path;
    size_t done = 0;
    while (done < bytes.size()) {
        int32_t w = 0;
        ASSERT_EQ(zvapi_FS_Write(fd, bytes.data() + done, uint32_t(bytes.size() - done), &w), 0);
        ASSERT_GT(w, 0);
        done += size_t(w);
    }
    ASSERT_EQ(zvapi_FS_Close(fd), 0);
}

inline bool file_exists(const char *path) {
    efs_stat_info st{};
    return zvapi_FS_Stat(path, &st) == 0;
}

}  // namespace blv_fota_test
