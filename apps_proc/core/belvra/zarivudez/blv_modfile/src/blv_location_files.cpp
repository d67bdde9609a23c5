// The location service's directories and its on/off switch, prepared at
// start-up and by terrestrial positioning before it opens its client.
#include <cstring>
#include <initializer_list>

#include "blv_modfile.h"
#include "blv_print.h"
#include "efs.h"
#include "zvapi_fs.h"

namespace {

constexpr uint32_t kDirMode = 0666;
constexpr const char *kLocationConf = "/location/location.conf";
constexpr char kLocationOff[] = "LOCATION_ENABLED=0";   // written with its zero: 19 bytes
constexpr char kLocationOn[] = "LOCATION_ENABLED=1";
// The location service's own defaults fill in everything else it reads.
constexpr char kLocationDefault[] = "LOCATION_ENABLED=1\n";

}  // namespace

extern "C" {

// Opens with truncation, so what a longer earlier file held is gone before the first byte is
// written. Returns 1 if the open, a write or the close fails.
int blv_file_write_all(const char *text, uint32_t length, const char *path) {
    int32_t fd = -1;
    const zvapi_FS_status rc =
        zvapi_FS_Open(path, ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC | ZVAPI_FS_O_WRONLY, &fd);
    if (rc != ZVAPI_FS_OK || fd < 0) {
        blv_printf("Err: FS_Open(%s) = %d\n\r", path, int(rc));
        return 1;
    }
    int result = 0;
    // Writes may be partial: of 19 bytes, 12 may go first and 7 on the next turn. A write that
    // reports success but moves nothing counts as a failure, or the loop would never end.
    for (uint32_t done = 0; done < length;) {
        int32_t wrote = 0;
        const zvapi_FS_status w = zvapi_FS_Write(fd, text + done, length - done, &wrote);
        if (w != ZVAPI_FS_OK || wrote <= 0) {
            blv_printf("Err: zvapi_FS_Write - %d\n\r", int(w));
            result = 1;
            break;
        }
        done += uint32_t(wrote);
    }
    // Reached after a failed write as well, so the descriptor is released on every path that
    // opened it.
    const zvapi_FS_status c = zvapi_FS_Close(fd);
    if (c != ZVAPI_FS_OK) {
        blv_printf("Err: zvapi_FS_Close() = %d\n\r", int(c));
        result = 1;
    }
    return result;
}

// Also known as location_conf_defaults.
int blv_location_files_init(int enable) {
    // Parents come before children. The results are ignored because on a later start the
    // directories already exist.
    for (const char *dir : {"/location", "/location/security", "/location/security/cacerts"}) efs_mkdir(dir, kDirMode);
    char head[sizeof kLocationOff] = {};
    int32_t fd = -1, got = 0;
    bool enabled = false;
    if (zvapi_FS_Open(kLocationConf, ZVAPI_FS_O_RDONLY, &fd) == ZVAPI_FS_OK && fd >= 0) {
        // The switch counts as on only when the file begins with the 18 characters of kLocationOn.
        // A missing, unreadable or shorter file leaves enabled false.
        if (zvapi_FS_Read(fd, head, sizeof head, &got) == ZVAPI_FS_OK && got >= int32_t(sizeof kLocationOn - 1))
            enabled = std::memcmp(head, kLocationOn, sizeof kLocationOn - 1) == 0;
        zvapi_FS_Close(fd);
    }
    // Writes only when the state has to change, so repeated starts do not rewrite the file. Asking
    // for off when there is no file writes nothing and returns 0.
    if (enabled && enable == 0) return blv_file_write_all(kLocationOff, sizeof kLocationOff, kLocationConf);
    if (!enabled && enable == 1)
        return blv_file_write_all(kLocationDefault, sizeof kLocationDefault - 1, kLocationConf);
    return 0;
}

}  // extern "C"
