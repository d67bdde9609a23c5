// What the file-system task and the public calls share.
#pragma once

#include <stdint.h>

#include "efs.h"
#include "fs_global_lock.h"
#include "fs_osal.h"
#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace fs_public {

// True once the task has made the file system's locks: a file call before
// that fails with EFS_ENODEV instead of taking a lock that is not there.
bool locks_ready();

// The shutdown flag: set by termination group 7, cleared by group 0's sync.
bool shutting_down();

// Started from a read-only root: efs_mount may cover a name that is no
// directory.
bool read_only_root();

// Sets the calling thread's error number and answers -1.
inline int fail(int32_t error) {
    efs_errno = error;
    return -1;
}
// A node operation's result: -1 with its error number when negative.
inline int result(int32_t r) { return r < 0 ? fail(-r) : r; }

// The global lock for a scope.
struct Global {
    Global() { fs_global_lock(); }
    ~Global() { fs_global_unlock(); }
    Global(const Global &) = delete;
    Global &operator=(const Global &) = delete;
};

// The operation lock then the global lock, for a scope.
struct OpAndGlobal {
    OpAndGlobal();
    ~OpAndGlobal();
    OpAndGlobal(const OpAndGlobal &) = delete;
    OpAndGlobal &operator=(const OpAndGlobal &) = delete;
};

// All three locks, in order, for a scope.
struct AllLocks {
    AllLocks();
    ~AllLocks();
    AllLocks(const AllLocks &) = delete;
    AllLocks &operator=(const AllLocks &) = delete;
};

// The one path scratch buffer of the operations under the operation lock.
char *scratch_path();

// The descriptor and iterator tables emptied (a new start).
void reset_tables();
// The tree iterator closed (a new start).
void reset_tree_iter();

// A null or empty path.
inline bool bad_path(const char *path) { return path == nullptr || path[0] == '\0'; }

}  // namespace fs_public
