#include "sim_uart_line.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

int SimUartLine::join(uint32_t controller, int master_fd) {
    leave();
    if (sim_uart_line(controller) == nullptr || master_fd < 0) return -EINVAL;
    controller_ = controller;
    fd_ = master_fd;
    lossy_ = sim_uart_line(controller)->flow_control == 0;
    kick_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (kick_fd_ < 0 || stop_fd_ < 0) {
        const int e = errno;
        leave();
        return -e;
    }
    sim_uart::attach(controller_, this);
    thread_ = std::thread(&SimUartLine::serve, this);
    return 0;
}

void SimUartLine::leave() {
    if (fd_ >= 0) sim_uart::attach(controller_, nullptr);
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (write(stop_fd_, &one, sizeof one) < 0) perror("uart line: stop");
        thread_.join();
    }
    for (int *fd : {&kick_fd_, &stop_fd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    fd_ = -1;
}

void SimUartLine::inject(const uint8_t *data, size_t length) {
    {
        std::lock_guard<std::mutex> held(inject_mu_);
        injected_.insert(injected_.end(), data, data + length);
    }
    kick();
}

size_t SimUartLine::take(const uint8_t *data, size_t length) {
    const ssize_t n = write(fd_, data, length);
    size_t took = n > 0 ? size_t(n) : 0;
    if (lossy_) took = length;   // sent, whether anyone listens or not
    if (tap_ && took) tap_(data, took);
    if (took < length) {
        // The far side is not reading: wait until the pty has room again.
        want_out_ = true;
        kick();
    }
    return took;
}

void SimUartLine::changed() { kick(); }

bool SimUartLine::holds() {
    if (held_ != 0) return true;
    {
        std::lock_guard<std::mutex> lock(inject_mu_);
        if (!injected_.empty()) return true;
    }
    int waiting = 0;
    return fd_ >= 0 && ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0;
}

void SimUartLine::kick() {
    uint64_t one = 1;
    if (write(kick_fd_, &one, sizeof one) < 0 && errno != EAGAIN) perror("uart line: kick");
}

void SimUartLine::serve() {
    uint8_t buf[256];
    size_t held = 0;   // read from the pty, not yet taken by the line
    for (;;) {
        if (held == 0) {
            std::lock_guard<std::mutex> lock(inject_mu_);
            while (held < sizeof buf && !injected_.empty()) {
                buf[held++] = injected_.front();
                injected_.pop_front();
            }
            held_ = held;
        }
        if (held != 0) {
            const size_t n = sim_uart_host_send(controller_, buf, held);
            std::copy(buf + n, buf + held, buf);
            held -= n;
            held_ = held;
        }
        // Read only what the line takes now: the rest stays in the pty. With
        // less than a step's room the line tells when it has a step again.
        size_t room = held == 0 ? sim_uart_host_room(controller_) : 0;
        if (room < SIM_UART_HOST_ROOM_STEP) room = 0;
        const bool out = want_out_.load();
        struct pollfd p[3] = {{fd_, short((room ? POLLIN : 0) | (out ? POLLOUT : 0)), 0},
                              {kick_fd_, POLLIN, 0},
                              {stop_fd_, POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[2].revents) return;
        if (p[1].revents & POLLIN) {
            uint64_t v;
            if (read(kick_fd_, &v, sizeof v) < 0 && errno != EAGAIN) return;
        }
        if (out && (p[0].revents & POLLOUT)) {
            want_out_ = false;
            sim_uart::output_ready(controller_);
        }
        if (room != 0 && (p[0].revents & POLLIN)) {
            // Counted as held from before the read, so that the bytes are
            // never in neither place.
            held_ = 1;
            const ssize_t n = read(fd_, buf, std::min(room, sizeof buf));
            held_ = held = n > 0 ? size_t(n) : 0;
        }
    }
}
