// The task "fs" on a running test chip, as the image starts it.
#pragma once

#include "efs.h"
#include "efs_task.h"
#include "zvrt_test_util.h"

namespace efs_task_testing {

inline void task_entry(void *) { fs_task(0); }

// Starts the task on the running chip (a new start: its state forgotten)
// and waits until a file call of this thread gets through; false when the
// task could not be made or the file system never came up.
inline bool start() {
    efs_task_forget();
    if (zvrt_test::spawn("fs", 145, task_entry, nullptr) == nullptr) return false;
    efs_stat_info st;
    for (int i = 0; i < 6000; ++i) {
        if (efs_stat("/", &st) == 0) return true;
        zvrt_sleep(192000);
    }
    return false;
}

}  // namespace efs_task_testing
