// STAND-IN FOR THE PUBLIC FILE INTERFACE'S ERASE-AND-HALT, until the
// file-system task and its public interface are built: their issue
// replaces this file (adding its sync and operation locks), and no caller
// changes.
//
// Under the global lock: the page manager's log region erased, then the
// fatal error, so that the next start formats.
#include "efs.h"
#include "err.h"
#include "fs_global_lock.h"
#include "fs_pm.h"

extern "C" void efs_erase_and_halt(void) {
    fs_global_lock();
    fs_super_erase_area(&fs_pm_object.ptable.super);
    fs_global_unlock();
    ERR_FATAL_IN("fs_efs2", 0, 0, 0);
}
