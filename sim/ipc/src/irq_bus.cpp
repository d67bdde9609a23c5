#include "sim_irq_bus.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

int SimIrqBus::make_pair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return -errno;
    return 0;
}

int SimIrqBus::attach(int fd, Handler handler, void *ctx) {
    close();
    if (fd < 0) return -EBADF;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return -errno;
    {
        std::lock_guard<std::mutex> g(send_mu_);
        fd_ = fd;
    }
    handler_ = handler;
    ctx_ = ctx;
    thread_ = std::thread(&SimIrqBus::reader, this);
    return 0;
}

int SimIrqBus::signal(uint32_t line) {
    std::lock_guard<std::mutex> g(send_mu_);
    if (fd_ < 0) return -ENOTCONN;
    // A full socket buffer means the far side stopped reading; blocking here
    // would stall the core, so the signal is reported as not delivered.
    ssize_t n = send(fd_, &line, sizeof line, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == sizeof line) return 0;
    return n < 0 ? -errno : -EIO;
}

void SimIrqBus::close() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) < 0) perror("irq bus: stop");
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> g(send_mu_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
    handler_ = nullptr;
    ctx_ = nullptr;
}

// The reader runs from attach() until close() joins it: a peer that goes
// away (or a failing socket) ends the delivery, not the thread, which then
// waits for close(). A process that ends without closing leaves it running,
// never finished and unjoined.
void SimIrqBus::reader() {
    bool delivering = true;
    while (delivering) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) return;
        if (p[0].revents == 0) continue;
        uint32_t line;
        ssize_t n = recv(fd_, &line, sizeof line, 0);
        if (n == 0) break;  // the other end is gone
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == sizeof line && handler_ != nullptr) handler_(ctx_, line);
    }
    struct pollfd stop = {stop_fd_, POLLIN, 0};
    while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
    }
}
