// The warm baseline of the TCP benchmarks: a sink on the host's loopback
// that lives through the whole benchmark, and a sender on a thread that is
// already running. A transfer is timed by the sink alone, from its
// connection's first byte to its end, whoever sends it (the module through
// the packet network, or the sender here over 127.0.0.1): no process start
// and no connection set-up in either figure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace bench_net {

class LoopbackSink {
public:
    struct Transfer {
        uint64_t bytes = 0;
        double seconds = -1;   // first byte to the end; -1: none ended in time
    };

    // Listens on 127.0.0.1:port (0: a port the kernel picks).
    explicit LoopbackSink(uint16_t port = 0);
    ~LoopbackSink();
    LoopbackSink(const LoopbackSink &) = delete;
    LoopbackSink &operator=(const LoopbackSink &) = delete;

    // 0 when it does not listen.
    uint16_t port() const { return port_; }
    // The next connection that ended (in the order they ended).
    Transfer next(int bound_ms);

private:
    void serve();

    int listen_fd_ = -1, stop_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable ended_cv_;
    std::deque<Transfer> ended_;
};

// Sends data to 127.0.0.1:port on the caller's (running) thread in writes of
// chunk bytes, then closes; false when it could not. mss > 0 caps the
// connection's segments at that size, as a link of that MTU would.
bool loopback_send(uint16_t port, const uint8_t *data, size_t size, size_t chunk, int mss = 0);

}  // namespace bench_net
