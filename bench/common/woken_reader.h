// The reader side of the channel benchmarks' memcpy-ring baselines, on a
// host thread of its own: the writer wakes it once per batch and sleeps
// until it has copied the batch out. A transport to another processor must
// wake the other side too, so this ring is the like-for-like baseline; the
// ring that reads on the writer's thread stays as the cost of the copies
// alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace bench_ring {

class WokenReader {
public:
    WokenReader() : thread_([this] { loop(); }) {}
    ~WokenReader() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    WokenReader(const WokenReader &) = delete;
    WokenReader &operator=(const WokenReader &) = delete;

    // Runs work on the reader's thread and waits for it: one wake-up there
    // and one back.
    void run(const std::function<void()> &work) {
        std::unique_lock<std::mutex> lk(mu_);
        work_ = &work;
        ++posted_;
        lk.unlock();
        wake_.notify_one();
        lk.lock();
        done_cv_.wait(lk, [&] { return done_ == posted_; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            wake_.wait(lk, [&] { return stop_ || done_ != posted_; });
            if (stop_) return;
            const std::function<void()> *work = work_;
            const uint64_t batch = posted_;
            lk.unlock();
            (*work)();
            lk.lock();
            done_ = batch;
            lk.unlock();
            done_cv_.notify_one();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_, done_cv_;
    const std::function<void()> *work_ = nullptr;
    uint64_t posted_ = 0, done_ = 0;
    bool stop_ = false;
    std::thread thread_;   // last: started once the rest is set
};

}  // namespace bench_ring
