/*
 * A single background thread owns the loopback UDP socket: it receives, updates the hash and
 * count, and queues each reversed datagram until its answer is due. The constructor binds and
 * starts that thread; the destructor stops it, and answers still queued then are dropped. Other
 * threads see progress only through the atomics.
 */
#include "udp_reverse_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

ReversingPeer::ReversingPeer(uint32_t answer_after_ms) : answer_after_ms_(answer_after_ms) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
    // The bind asked for port 0, so the kernel picked the port; it stays 0 if setup failed.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ReversingPeer::~ReversingPeer() {
    stop_ = true;
    // Join before close, so the thread never uses a closed descriptor; after a failed setup there
    // is no thread to join.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void ReversingPeer::serve() {
    using Clock = std::chrono::steady_clock;
    struct Answer {
        Clock::time_point due;
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };
    std::deque<Answer> owed;   // in the order they fall due: one delay for all
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
        while (!owed.empty() && owed.front().due <= Clock::now()) {
            const Answer &a = owed.front();
            ::sendto(fd_, a.bytes.data(), a.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&a.to), sizeof a.to);
            owed.pop_front();
        }
        int wait_ms = 20;   // a short poll: the destructor's stop is seen soon
        if (!owed.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(owed.front().due - Clock::now()).count();
            // 7 ms left waits 7, 350 waits 20, overdue waits 0; a negative timeout would make poll
            // block indefinitely.
            wait_ms = int(std::clamp<long long>(left, 0, wait_ms));
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) continue;
        sockaddr_in from{};
        socklen_t l = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &l);
        // An empty datagram (n = 0) still counts and gets an empty answer.
        if (n < 0) continue;
        uint64_t h = hash_;
        for (ssize_t i = 0; i < n; ++i) h = (h ^ buf[size_t(i)]) * 0x100000001b3ull;
        // Stored before the count rises, so whoever sees the new count finds this datagram already
        // hashed.
        hash_ = h;
        ++count_;
        if (answer_after_ms_ == kNever) continue;
        std::vector<uint8_t> r(buf.begin(), buf.begin() + n);
        std::reverse(r.begin(), r.end());
        owed.push_back({Clock::now() + std::chrono::milliseconds(answer_after_ms_), from, std::move(r)});
    }
}
