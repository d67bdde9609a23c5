// The streaming baseline of the channel benchmarks: a byte ring in shared
// memory that the caller's thread fills while a reader thread of its own
// empties it at the same time, each side sleeping only when it cannot go on
// (the writer on a full ring, the reader on an empty one) and woken by the
// other side's next step. A transport to another processor streams the same
// way (its far side reads while the near side writes), so this is the
// like-for-like ring for a stream; a ring that stops and waits for its
// reader after every batch is slower than the transport it measures.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_ring {

class StreamRing {
public:
    // size bytes of ring at ring (head and tail stay in this object: the
    // two sides' indices, as a transport keeps them in its own header).
    StreamRing(uint8_t *ring, uint32_t size) : ring_(ring), size_(size), out_(size) {
        reader_ = std::thread([this] { read_loop(); });
    }
    ~StreamRing() {
        // The reader wakes on a new head; after the stop it copies nothing.
        stop_.store(true);
        head_.fetch_add(1, std::memory_order_release);
        head_.notify_one();
        reader_.join();
    }
    StreamRing(const StreamRing &) = delete;
    StreamRing &operator=(const StreamRing &) = delete;

    // Writes n records of len bytes (len at most the ring's size) and
    // returns once the reader has copied every one out.
    void stream(const uint8_t *src, uint32_t len, uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t tail = tail_.load(std::memory_order_acquire);
            const uint32_t head = head_.load(std::memory_order_relaxed);
            while (size_ - (head - tail) < len) {
                tail_.wait(tail, std::memory_order_acquire);
                tail = tail_.load(std::memory_order_acquire);
            }
            copy_in(head, src, len);
            head_.store(head + len, std::memory_order_release);
            head_.notify_one();
        }
        const uint32_t end = head_.load(std::memory_order_relaxed);
        for (uint32_t tail = tail_.load(std::memory_order_acquire); tail != end;
             tail = tail_.load(std::memory_order_acquire))
            tail_.wait(tail, std::memory_order_acquire);
    }

private:
    void read_loop() {
        uint32_t tail = 0;
        for (;;) {
            uint32_t head = head_.load(std::memory_order_acquire);
            while (head == tail) {
                head_.wait(head, std::memory_order_acquire);
                head = head_.load(std::memory_order_acquire);
            }
            if (stop_.load()) return;
            const uint32_t n = head - tail;
            copy_out(tail, n);
            tail += n;
            tail_.store(tail, std::memory_order_release);
            tail_.notify_one();
        }
    }

    void copy_in(uint32_t at, const uint8_t *src, uint32_t n) {
        at %= size_;
        const uint32_t first = std::min(n, size_ - at);
        std::memcpy(ring_ + at, src, first);
        std::memcpy(ring_, src + first, n - first);
    }
    void copy_out(uint32_t at, uint32_t n) {
        at %= size_;
        const uint32_t first = std::min(n, size_ - at);
        std::memcpy(out_.data(), ring_ + at, first);
        std::memcpy(out_.data() + first, ring_, n - first);
        benchmark::DoNotOptimize(out_.data());
    }

    uint8_t *ring_;
    const uint32_t size_;
    std::vector<uint8_t> out_;
    // Bytes written and read, running counters (the ring's size divides
    // 2^32 for the wrap to stay exact: the benchmarks use powers of two).
    std::atomic<uint32_t> head_{0}, tail_{0};
    std::atomic<bool> stop_{false};
    std::thread reader_;   // last: started once the rest is set
};

}  // namespace bench_ring
