// Where the application file interface's tests run over the flash file
// system: a chip whose "0:EFS2APPS" holds it, the task "fs" started on it
// (its start-up makes the interface's lock), the file system up.
#pragma once

#include <gtest/gtest.h>

#include "efs.h"
#include "efs_task.h"
#include "fs_device_testing.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace zvapi_fs_test {

inline void task_entry(void *) { fs_task(0); }

template <typename F>
void with_file_system(F body) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &) {
        efs_task_forget();
        ASSERT_NE(zvrt_test::spawn("fs", 145, task_entry, nullptr), nullptr);
        // A file call of this thread gets through once the task is up.
        efs_stat_info st;
        bool up = false;
        for (int i = 0; i < 6000 && !up; ++i) {
            up = efs_stat("/", &st) == 0;
            if (!up) zvrt_sleep(192000);
        }
        ASSERT_TRUE(up);
        body();
    });
}

// The chip's memory map is up already.
inline void memory_map_up() {}

}  // namespace zvapi_fs_test
