// Fuzz targets whose code must run on a kernel thread: one kernel runs for
// the whole session on a thread of its own, and each input goes from the
// fuzzer's thread to the kernel thread and is handled there, one at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "sim_chip.h"
#include "sim_kernel.h"
#include "zvrt.h"

namespace fuzz_kernel {

using SetUp = bool (*)();
using Handler = void (*)(const uint8_t *data, size_t size);

struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool done = false;
    zvrt_signal go;
    bool up = false;
    bool failed = false;
    SetUp set_up = nullptr;
    Handler handle = nullptr;
};

inline Channel &channel() {
    static Channel ch;
    return ch;
}

// The kernel thread: the thread lists and thread-local storage, the target's
// own set-up, then one input per signal.
inline void serve() {
    Channel &ch = channel();
    zvrt_thread_lists_init();
    zvrt_tls_init();
    const bool ok = ch.set_up == nullptr || ch.set_up();
    zvrt_signal_init_default(&ch.go);
    {
        std::lock_guard<std::mutex> g(ch.mu);
        ch.up = true;
        ch.failed = !ok;
    }
    ch.cv.notify_all();
    for (;;) {
        zvrt_signal_wait(&ch.go, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        ch.handle(ch.data, ch.size);
        {
            std::lock_guard<std::mutex> g(ch.mu);
            ch.done = true;
        }
        ch.cv.notify_all();
    }
}

// Builds the chip and starts the kernel (in real time: it may idle between
// inputs without being taken for deadlocked); returns once set_up has run.
// A set-up that fails ends the session.
inline int start(SetUp set_up, Handler handle) {
    if (sim_chip_init(nullptr) != 0) return 1;
    Channel &ch = channel();
    ch.set_up = set_up;
    ch.handle = handle;
    std::thread([] { sim_kernel_run(SIM_CLOCK_REAL, [](void *) { serve(); }, nullptr, 10); }).detach();
    std::unique_lock<std::mutex> g(ch.mu);
    ch.cv.wait(g, [&ch] { return ch.up; });
    if (ch.failed) __builtin_trap();
    // At the session's end the process exits with the kernel still running:
    // its threads are stopped before the objects made until now (the
    // target's globals, what its set-up built) are destroyed under them.
    std::atexit([] { sim_cpu_halt(2000); });
    return 0;
}

// Hands one input to the kernel thread and waits until it is handled.
inline void run(const uint8_t *data, size_t size) {
    Channel &ch = channel();
    std::unique_lock<std::mutex> g(ch.mu);
    ch.data = data;
    ch.size = size;
    ch.done = false;
    zvrt_signal_set(&ch.go, 1);   // a post from outside the kernel
    ch.cv.wait(g, [&ch] { return ch.done; });
}

}  // namespace fuzz_kernel
