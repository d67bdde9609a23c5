// The warm loopback sink and sender of the TCP benchmarks.
#include "loopback_sink.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace bench_net {

// Binds a listener on the loopback and starts one thread that takes connections in turn, reads
// each to its end and queues its byte count and duration, which next() hands out under mu_. The
// destructor ends that thread through an eventfd that both of its polls watch. loopback_send is
// the client half and needs only a port: its close is what ends a transfer at the sink.
LoopbackSink::LoopbackSink(uint16_t port) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    // With port 0 the bound port is known only from getsockname. A failure at any step leaves
    // port_ at 0 and starts no thread.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackSink::~LoopbackSink() {
    const uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
    }
    // The join comes before the closes because the thread still polls both descriptors until it
    // sees the stop.
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
    close(stop_fd_);
}

LoopbackSink::Transfer LoopbackSink::next(int bound_ms) {
    std::unique_lock<std::mutex> g(mu_);
    // A transfer already queued returns at once; a timeout gives the default one, with seconds at
    // -1.
    if (!ended_cv_.wait_for(g, std::chrono::milliseconds(bound_ms), [&] { return !ended_.empty(); }))
        return Transfer{};
    const Transfer t = ended_.front();
    ended_.pop_front();
    return t;
}

// One connection at a time, each read to its end in large reads.
void LoopbackSink::serve() {
    using Clock = std::chrono::steady_clock;
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        // The eventfd is never read, so it stays readable and a stop raised during a transfer or
        // between two is seen either way.
        if (p[1].revents) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Transfer t;
        Clock::time_point first;
        for (;;) {
            pollfd q[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (poll(q, 2, -1) < 0) continue;
            if (q[1].revents) {
                close(fd);
                return;
            }
            const ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            // The clock starts when the first read returns, so an idle wait after the connection
            // is not counted.
            if (t.bytes == 0) first = Clock::now();
            t.bytes += uint64_t(n);
        }
        t.seconds = t.bytes == 0 ? 0 : std::chrono::duration<double>(Clock::now() - first).count();
        close(fd);
        std::lock_guard<std::mutex> g(mu_);
        ended_.push_back(t);
        ended_cv_.notify_all();
    }
}

bool loopback_send(uint16_t port, const uint8_t *data, size_t size, size_t chunk, int mss) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Set before connect, since the handshake announces the segment size.
    if (mss > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    for (size_t sent = 0; ok && sent < size;) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send
        // moves sent by what was taken: 10 bytes in chunks of 4 go as 4, 4 and 2 when each is
        // taken whole.
        const ssize_t n = send(fd, data + sent, std::min(chunk, size - sent), MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) sent += size_t(n);
    }
    close(fd);
    return ok;
}

}  // namespace bench_net
