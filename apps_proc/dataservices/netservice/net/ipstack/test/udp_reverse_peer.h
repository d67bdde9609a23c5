// A UDP peer on the host's loopback for the tests of the stack's relayed
// paths: it answers each datagram with its bytes reversed (after a delay
// in real time when asked, or never), and counts and hashes what it got.
// Apart from the stack's headers (the host's socket calls share names with
// the stack's).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

class ReversingPeer {
public:
    static constexpr uint32_t kNever = UINT32_MAX;
    explicit ReversingPeer(uint32_t answer_after_ms = 0);
    ~ReversingPeer();
    ReversingPeer(const ReversingPeer &) = delete;
    ReversingPeer &operator=(const ReversingPeer &) = delete;
    uint16_t port() const { return port_; }
    size_t count() const { return count_; }
    // FNV-1a over every byte received, in order.
    uint64_t hash() const { return hash_; }

private:
    void serve();
    const uint32_t answer_after_ms_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> count_{0};
    std::atomic<uint64_t> hash_{0xcbf29ce484222325ull};
    std::thread thread_;
};
