#include "udp_reverse_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

ReversingPeer::ReversingPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ReversingPeer::~ReversingPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void ReversingPeer::serve() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;   // a short poll: the destructor's stop is seen soon
        sockaddr_in from{};
        socklen_t l = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &l);
        if (n < 0) continue;
        uint64_t h = hash_;
        for (ssize_t i = 0; i < n; ++i) h = (h ^ buf[size_t(i)]) * 0x100000001b3ull;
        hash_ = h;
        ++count_;
        std::vector<uint8_t> r(buf.begin(), buf.begin() + n);
        std::reverse(r.begin(), r.end());
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), l);
    }
}
