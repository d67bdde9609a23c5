// One chip for a whole fuzzing session: the project's partitions on the
// NAND model, the file system up on "0:EFS2APPS" with the device
// application's directories and a fresh firmware environment; each input is
// handed from the fuzzer's thread to the chip's kernel thread and handled
// there, one at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "blv_uart_testing.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "fw_env.h"
#include "zv_rtos.h"

namespace fuzz_flash {

using Handler = void (*)(const uint8_t *data, size_t size, fs_device_testing::Fixture &f);

struct Session {
    std::mutex mu;
    std::condition_variable cv;
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool pending = false, done = false, up = false;
    Handler handle = nullptr;
};

inline Session &session() {
    static Session s;
    return s;
}

inline int start(Handler handle) {
    Session &s = session();
    s.handle = handle;
    std::thread([] {
        fs_device_testing::run({}, [](fs_device_testing::Fixture &f) {
            Session &s = session();
            if (!efs_task_testing::start()) abort();
            efs_mkdir("/belvra_cfg", 0755);
            efs_mkdir("/belvra_fw", 0755);
            blv_uart_pending_forget();
            if (fw_env_init() != 0) abort();
            {
                std::lock_guard<std::mutex> g(s.mu);
                s.up = true;
            }
            s.cv.notify_all();
            for (;;) {
                // The fuzzer's thread is outside the kernel: look for work
                // between ticks.
                bool work = false;
                {
                    std::lock_guard<std::mutex> g(s.mu);
                    work = s.pending;
                }
                if (!work) {
                    tx_thread_sleep(1);
                    continue;
                }
                s.handle(s.data, s.size, f);
                {
                    std::lock_guard<std::mutex> g(s.mu);
                    s.pending = false;
                    s.done = true;
                }
                s.cv.notify_all();
            }
        });
        abort();   // the chip never ends by itself
    }).detach();
    std::unique_lock<std::mutex> l(s.mu);
    s.cv.wait(l, [&] { return s.up; });
    return 0;
}

inline void run(const uint8_t *data, size_t size) {
    Session &s = session();
    std::unique_lock<std::mutex> l(s.mu);
    s.data = data;
    s.size = size;
    s.done = false;
    s.pending = true;
    s.cv.wait(l, [&] { return s.done; });
}

}  // namespace fuzz_flash
