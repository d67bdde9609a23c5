// Fuzz targets of the diagnostic task's inputs: one chip with the task
// running (in virtual time, diag_testing's fixture) serves the session, and
// each input goes from the fuzzer's thread to the fixture's kernel thread,
// one at a time. Between inputs that thread keeps the simulated processor,
// so the chip stands still while the fuzzer makes the next input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "diag_testing.h"

namespace fuzz_diag_task {

using Handler = void (*)(const std::vector<uint8_t> &input);

struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> input;
    bool has_input = false, done = false, up = false;
    Handler handle = nullptr;
};

inline Channel &channel() {
    static Channel ch;
    return ch;
}

// Requests framed with valid checks as a host's own client frames them,
// from records {u8 length, that many bytes} (length & 0x7F bytes; with the
// top bit set only the first half of the frame goes, then a flag: a frame
// cut short). Commands whose purpose is to reset or stop the module
// (download mode, the service's own subsystem with its stress tasks and
// mode switches) are left out. Returns the wire bytes.
inline diag_testing::Bytes requests(const uint8_t *in, size_t size) {
    using diag_testing::Bytes;
    Bytes wire;
    for (size_t at = 0; at < size;) {
        const uint8_t head = in[at++];
        const size_t n = head & 0x7F;
        if (at + n > size) break;
        const Bytes p(in + at, in + at + n);
        at += n;
        if (p.empty() || p[0] == 58 || ((p[0] == 75 || p[0] == 128) && p.size() >= 2 && p[1] == 18)) continue;
        Bytes f = diag_testing::hdlc(p);
        if (head & 0x80) f.resize(f.size() / 2);
        wire.insert(wire.end(), f.begin(), f.end());
        if (head & 0x80) wire.push_back(0x7E);
    }
    return wire;
}

// A version request (after a flag, as the last input may have ended inside
// a frame) is answered within 1 s of the task's time.
inline bool version_answered() {
    using diag_testing::Bytes;
    diag_testing::received(0);
    const Bytes frame = diag_testing::hdlc({0});
    Bytes wire = {0x7E};
    wire.insert(wire.end(), frame.begin(), frame.end());
    diag_host_send(wire.data(), wire.size());
    for (int i = 0; i < 40; ++i)
        for (const Bytes &p : diag_testing::received(25))
            if (p.size() > 20 && p[0] == 0) return true;
    return false;
}

// After an input: the version request answered, or the session ends in a
// crash naming the target.
inline void require_answer(const char *target) {
    if (version_answered()) return;
    fprintf(stderr, "%s: no answer to a version request after the input\n", target);
    __builtin_trap();
}

inline void serve() {
    Channel &ch = channel();
    diag_testing::with_diag([&ch] {
        {
            std::lock_guard<std::mutex> l(ch.mu);
            ch.up = true;
        }
        ch.cv.notify_all();
        for (;;) {
            std::vector<uint8_t> in;
            {
                std::unique_lock<std::mutex> l(ch.mu);
                ch.cv.wait(l, [&ch] { return ch.has_input; });
                in.swap(ch.input);
                ch.has_input = false;
            }
            ch.handle(in);
            {
                std::lock_guard<std::mutex> l(ch.mu);
                ch.done = true;
            }
            ch.cv.notify_all();
        }
    });
    fprintf(stderr, "fuzz: the diagnostic task did not start\n");
    __builtin_trap();
}

// From LLVMFuzzerInitialize: the chip up and the task started.
inline int start(Handler handle) {
    Channel &ch = channel();
    ch.handle = handle;
    std::thread(serve).detach();
    std::unique_lock<std::mutex> l(ch.mu);
    ch.cv.wait(l, [&ch] { return ch.up; });
    // The kernel's thread holds the simulated processor between inputs, so
    // the chip cannot be taken down at the session's end: the process ends
    // here, before the exit handlers that would wait for it (a fault ends
    // it earlier, through the fuzzer's own path).
    atexit([] {
        fflush(nullptr);
        _exit(0);
    });
    return 0;
}

// From LLVMFuzzerTestOneInput: the input handled on the kernel's thread.
inline void run(const uint8_t *data, size_t size) {
    Channel &ch = channel();
    std::unique_lock<std::mutex> l(ch.mu);
    ch.input.assign(data, data + size);
    ch.has_input = true;
    ch.done = false;
    ch.cv.notify_all();
    ch.cv.wait(l, [&ch] { return ch.done; });
}

}  // namespace fuzz_diag_task
