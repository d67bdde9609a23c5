// The files and directories only the start-up path prepares: the
// configuration and firmware directories, the check of the secure-application libraries and one modem item.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "blv_board.h"
#include "blv_efs.h"
#include "blv_main.h"
#include "blv_print.h"
#include "cms.h"
#include "efs.h"

namespace {

constexpr uint32_t kDirMode = 0666;
constexpr const char *kFirmwareDir = "/belvra_fw";

bool listable(const char *path) {
    EFSDIR *d = efs_opendir(path);
    if (d == nullptr) return false;
    efs_closedir(d);
    return true;
}

bool kept_in_firmware_dir(const char *path, bool delta_pending, bool image_upgrading) {
    if (delta_pending && std::strcmp(path, "/belvra_fw/delta_modem_multi.bin") == 0) return true;
    return image_upgrading &&
           (std::strcmp(path, "/belvra_fw/full_multi") == 0 || std::strcmp(path, "/belvra_fw/delta_multi") == 0);
}

// Removes every entry of "/belvra_fw" no pending upgrade needs. Names are
// gathered with the listing closed, in rounds, so that nothing is removed
// under an open listing; a kept or unremovable entry ends the rounds.
void clean_firmware_dir(bool delta_pending, bool image_upgrading) {
    constexpr int kRound = 4;
    for (;;) {
        EFSDIR *d = efs_opendir(kFirmwareDir);
        if (d == nullptr) return;
        char paths[kRound][EFS_PATH_MAX + 1];
        int count = 0, seen = 0;
        while (count < kRound) {
            const efs_dir_entry *e = efs_readdir(d);
            if (e == nullptr || e->d_name[0] == '\0') break;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            char path[EFS_PATH_MAX + 1];
            const int n = std::snprintf(path, sizeof path, "%s/%s", kFirmwareDir, e->d_name);
            if (n < 0 || n >= int(sizeof path)) continue;   // cannot be named: left where it is
            ++seen;
            if (kept_in_firmware_dir(path, delta_pending, image_upgrading)) {
                blv_printf("skip clean file %s\r\n", path);
                continue;
            }
            std::memcpy(paths[count++], path, size_t(n) + 1);
        }
        efs_closedir(d);
        int removed = 0;
        for (int i = 0; i < count; ++i) {
            blv_printf("clean file %s\r\n", paths[i]);
            if (efs_unlink(paths[i]) == 0) ++removed;
        }
        // Done when the listing held nothing more to remove, or nothing went.
        if (count < kRound || removed == 0 || seen == 0) return;
    }
}

bool regular_file(const char *path) {
    efs_stat_info st{};
    return efs_stat(path, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFREG;
}

bool exists(const char *path) {
    efs_stat_info st{};
    return efs_stat(path, &st) == 0;
}

// 0 when the library is a regular file; 1 with its line otherwise.
int check_library(const char *path, const char *name) {
    if (!exists(path)) {
        blv_printf("Error: missing %s\r\n", name);
        return 1;
    }
    if (!regular_file(path)) {
        blv_printf("Error: %s is not regular file\r\n", name);
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" {

void blv_cfg_dirs_init(void) {
    const bool delta_pending = blv_fota_cookie_get() > 0;
    const bool image_upgrading = blv_image_upgrading_get() != 0;
    if (!listable("/belvra_cfg")) blv_cfg_reset_default();
    for (const char *dir : {"/customer", "/customer/cert/"})
        if (!listable(dir)) efs_mkdir(dir, kDirMode);
    if (!listable(kFirmwareDir)) {
        efs_mkdir(kFirmwareDir, kDirMode);
        return;
    }
    clean_firmware_dir(delta_pending, image_upgrading);
}

int blv_rootfs_check_ssl_libraries(void) {
    int failed = check_library("/firmware/image/commonlib.sec", "commonlib.sec");
    failed |= check_library("/firmware/image/keymgrapp32.sec", "keymgrapp32.sec");
    return failed;
}

int blv_nas_manual_search_fix(void) {
    constexpr const char *kItem = "/nv/item_files/modem/nas/conn_mode_manual_search";
    uint8_t value = 0;
    if (blv_efs_get(kItem, &value, 1) == 1 && value == 1) return 1;
    value = 1;
    return blv_efs_put(kItem, &value, 1);
}

}  // extern "C"
