// STAND-IN FOR THE FILE-SYSTEM TASK'S WHOLE-FILE CALLS, until the file-system
// task is built: its issue replaces this file, and no caller changes.
//
// Served by the whole-file put and get of the public interface.
#include "efs.h"

extern "C" {

int efs_write_file(const char *path, const void *buffer, uint32_t length) {
    return efs_put(path, buffer, length, EFS_O_CREAT | EFS_O_TRUNC | EFS_O_AUTODIR, 0644) == 0 ? 0 : -1;
}

int efs_read_file(const char *path, void *buffer, uint32_t length) {
    return efs_get(path, buffer, length) == int(length) ? 0 : -1;
}

}  // extern "C"
