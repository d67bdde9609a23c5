// Collects interrupt lines delivered on a bus's reader thread, for the
// tests of both ends of the bus.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct SimIrqInbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> lines;

    // Handler for SimIrqBus::attach with the inbox as context.
    static void deliver(void *ctx, uint32_t line) {
        auto *self = static_cast<SimIrqInbox *>(ctx);
        std::lock_guard<std::mutex> g(self->mu);
        self->lines.push_back(line);
        self->cv.notify_all();
    }
    // The lines so far, once at least n have arrived.
    std::vector<uint32_t> wait_for(size_t n) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return lines.size() >= n; });
        return lines;
    }
};
