// The start-up hooks' steps over a real file system on the NAND model and a
// real firmware environment in its partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blv_board_testing.h"
#include "blv_main.h"
#include "blv_modfile.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "ftl_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"

namespace {

// Runs body on a flash model with the file system and the environment started, in that order. An
// ASSERT failing in the set-up returns from the lambda, so body never runs without them.
template <typename F>
void with_chip(F body) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &) {
        ASSERT_TRUE(efs_task_testing::start());
        ASSERT_EQ(fw_env_init(), 0);
        blv_board_testing_reboot();
        blv_uart_pending_clear();
        body();
        ftl_testing::forget();
        fw_env_testing_forget();
        blv_board_testing_reboot();
    });
}

std::string said() { return blv_uart_pending_text(); }

// Returns void because ASSERT_EQ needs it. A failed write ends only this helper, while the test
// goes on with its failure recorded.
void put(const char *path, const std::string &text) {
    ASSERT_EQ(efs_write_file(path, text.data(), uint32_t(text.size())), 0) << path;
}

// Gives the file's content, or a marker that tells a missing file from an empty one. An empty file
// returns "" without a read.
std::string get(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return "<none>";
    std::string out(st.st_size, '\0');
    if (st.st_size != 0 && efs_read_file(path, out.data(), uint32_t(out.size())) != 0) return "<unreadable>";
    return out;
}

TEST(BlvMain, HooksZeroToFiveReturnZero) {
    int (*const hooks[])(void) = {blv_rcinit_0, blv_rcinit_1, blv_rcinit_2, blv_rcinit_3, blv_rcinit_4, blv_rcinit_5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(hooks[i](), 0) << i;
}

// What stays in "/belvra_fw" depends on the upgrade the environment has
// pending; everything else goes, and the configuration files are made.
TEST(BlvMain, FirmwareDirectoryKeepsOnlyWhatAPendingUpgradeNeeds) {
    // A null cookie or upgrading leaves that variable unset in the environment. The names in kept
    // are relative to "/belvra_fw".
    struct Case {
        const char *cookie, *upgrading;
        std::vector<const char *> kept;
    };
    const Case cases[] = {
        {nullptr, nullptr, {}},
        {"2", nullptr, {"delta_modem_multi.bin"}},
        {nullptr, "llos", {"full_multi", "delta_multi"}},
    };
    // Eight files are more than the four names the clean-up gathers in a round. With nothing kept
    // it removes four, then four more, and a third round finds the directory empty; one round
    // alone would leave files behind.
    const char *const files[] = {"delta_modem_multi.bin", "full_multi", "delta_multi", "a", "b", "c", "d", "e"};
    for (const Case &c : cases) {
        // Each case has its own chip run, so the variables and files of the case before do not
        // affect it.
        with_chip([&] {
            ASSERT_EQ(efs_mkdir("/belvra_fw", 0755), 0);
            for (const char *f : files) put(("/belvra_fw/" + std::string(f)).c_str(), f);
            if (c.cookie) {
                ASSERT_EQ(fw_setenv("fota_cookie", c.cookie), 0);
            }
            if (c.upgrading) {
                ASSERT_EQ(fw_setenv("image_upgrading", c.upgrading), 0);
            }
            blv_cfg_dirs_init();
            for (const char *f : files) {
                const std::string path = "/belvra_fw/" + std::string(f);
                const bool keep = std::find(c.kept.begin(), c.kept.end(), std::string(f)) != c.kept.end();
                // Each file was written with its own name as content, so this also shows that a
                // kept file was left unaltered.
                EXPECT_EQ(get(path.c_str()), keep ? std::string(f) : "<none>") << path;
                // "clean file" is also part of "skip clean file", so for a removed file this
                // search alone would not tell the two apart; the content check above does.
                EXPECT_NE(said().find((keep ? "skip clean file " : "clean file ") + path + "\r\n"), std::string::npos)
                    << path;
            }
            // "/belvra_cfg" was never created here, so it cannot be listed and the hook falls back
            // to the factory files.
            EXPECT_NE(get("/belvra_cfg/fota.conf").find("disable"), std::string::npos) << "factory files made";
            efs_stat_info st{};
            EXPECT_EQ(efs_stat("/customer/cert", &st), 0);
        });
    }
}

TEST(BlvMain, LocationSwitchAndFileWrites) {
    with_chip([] {
        ASSERT_EQ(efs_mkdir("/location", 0755), 0);
        put("/location/location.conf", "LOCATION_ENABLED=1\nBATCH_SIZE=40\nMODE=0\n");
        EXPECT_EQ(blv_location_files_init(0), 0);
        // The explicit length 19 takes in the terminator after the 18 characters, because the
        // switch-off text is stored with its zero. The other two settings are gone: the file is
        // replaced, not edited.
        EXPECT_EQ(get("/location/location.conf"), std::string("LOCATION_ENABLED=0", 19));
        // Already off: nothing written; asked on: the service's text.
        EXPECT_EQ(blv_location_files_init(0), 0);
        EXPECT_EQ(get("/location/location.conf"), std::string("LOCATION_ENABLED=0", 19));
        EXPECT_EQ(blv_location_files_init(1), 0);
        // Calling rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(get("/location/location.conf").rfind("LOCATION_ENABLED=1", 0), 0u);
        efs_stat_info st{};
        EXPECT_EQ(efs_stat("/location/security/cacerts", &st), 0);
        // A shorter write leaves nothing of the longer one before it.
        EXPECT_EQ(blv_file_write_all("0123456789", 10, "/t"), 0);
        EXPECT_EQ(blv_file_write_all("ab", 2, "/t"), 0);
        EXPECT_EQ(get("/t"), "ab");
        // The parent directory does not exist, so the open fails and the call returns 1 after
        // printing its line, before any write.
        EXPECT_EQ(blv_file_write_all("x", 1, "/no/such/dir/t"), 1);
        EXPECT_NE(said().find("Err: FS_Open(/no/such/dir/t) = "), std::string::npos);
    });
}

TEST(BlvMain, SecureLibrariesAreCheckedBoth) {
    with_chip([] {
        // Both libraries are missing and both lines must appear: the first failure does not cut
        // the second check short.
        EXPECT_EQ(blv_rootfs_check_ssl_libraries(), 1);
        EXPECT_NE(said().find("Error: missing commonlib.sec\r\n"), std::string::npos);
        EXPECT_NE(said().find("Error: missing keymgrapp32.sec\r\n"), std::string::npos);
        blv_uart_pending_clear();
        ASSERT_EQ(efs_mkdir("/firmware", 0755), 0);
        ASSERT_EQ(efs_mkdir("/firmware/image", 0755), 0);
        put("/firmware/image/commonlib.sec", "lib");
        // A directory under the library's name exists but is not a regular file, which reaches the
        // second error rather than the "missing" one.
        ASSERT_EQ(efs_mkdir("/firmware/image/keymgrapp32.sec", 0755), 0);
        EXPECT_EQ(blv_rootfs_check_ssl_libraries(), 1);
        // Comparing the whole output also shows that commonlib.sec, now present, printed nothing.
        EXPECT_EQ(said(), "Error: keymgrapp32.sec is not regular file\r\n");
        // The directory has to go first, since the file written next takes the same name.
        ASSERT_EQ(efs_rmdir("/firmware/image/keymgrapp32.sec"), 0);
        put("/firmware/image/keymgrapp32.sec", "lib");
        blv_uart_pending_clear();
        EXPECT_EQ(blv_rootfs_check_ssl_libraries(), 0);
        EXPECT_EQ(said(), "");
    });
}

}  // namespace
