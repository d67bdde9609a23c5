// Where the application file interface's tests run: over the file store in
// RAM that tests of components below the file system use, on a kernel of
// their own.
#pragma once

#include "efs_pending_testing.h"
#include "memory_map_testing.h"
#include "zv_kernel_test.h"
#include "zvapi_fs.h"
#include "zvrt_mem.h"

namespace zvapi_fs_test {

// Runs body on a kernel thread with an empty file system, the interface's
// lock made as the file-system task's start-up makes it.
template <typename F>
void with_file_system(F body) {
    zv_test::run_in_kernel([&] {
        efs_pending_reset();
        zvapi_FS_lock_init();
        body();
    });
}

// The memory map a user module's memory needs.
inline void memory_map_up() { kernel_boot_test::memory_map_up(0x81900000); }

}  // namespace zvapi_fs_test
