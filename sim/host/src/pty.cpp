#include "sim_pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int SimPty::open(const char *run_dir, const char *name, Receiver receiver, void *ctx) {
    close();
    if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr) {
        fprintf(stderr, "pty: bad name\n");
        return -EINVAL;
    }
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        int e = errno;
        fprintf(stderr, "pty %s: cannot create: %s\n", name, strerror(e));
        close();
        return -e;
    }
    char path[128];
    if (ptsname_r(master_, path, sizeof path) != 0) {
        int e = errno;
        close();
        return -e;
    }
    device_ = path;
    // Holding the far end open keeps the line alive between programs that
    // open and close it (the master would otherwise read EIO).
    slave_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        int e = errno;
        fprintf(stderr, "pty %s: cannot open %s: %s\n", name, path, strerror(e));
        close();
        return -e;
    }
    struct termios t;
    if (tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);

    if (run_dir != nullptr) {
        std::string dir = std::string(run_dir) + "/tty";
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            int e = errno;
            fprintf(stderr, "pty %s: cannot create %s: %s\n", name, dir.c_str(), strerror(e));
            close();
            return -e;
        }
        link_ = dir + "/" + name;
        std::string tmp = link_ + ".new";
        unlink(tmp.c_str());
        // Replace the link in one step so a reader never sees it missing.
        if (symlink(path, tmp.c_str()) != 0 || rename(tmp.c_str(), link_.c_str()) != 0) {
            int e = errno;
            fprintf(stderr, "pty %s: cannot link %s: %s\n", name, link_.c_str(), strerror(e));
            unlink(tmp.c_str());
            link_.clear();
            close();
            return -e;
        }
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        int e = errno;
        close();
        return -e;
    }
    receiver_ = receiver;
    ctx_ = ctx;
    thread_ = std::thread(&SimPty::reader, this);
    return 0;
}

long SimPty::write(const uint8_t *data, size_t length) {
    if (master_ < 0) return -EBADF;
    if (length == 0) return 0;
    ssize_t n = ::write(master_, data, length);
    if (n >= 0) return long(n);
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
}

void SimPty::close() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) < 0) perror("pty: stop");
        thread_.join();
    }
    if (!link_.empty()) unlink(link_.c_str());
    for (int *fd : {&master_, &slave_, &stop_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    link_.clear();
    device_.clear();
    receiver_ = nullptr;
    ctx_ = nullptr;
}

void SimPty::reader() {
    uint8_t buf[4096];
    for (;;) {
        struct pollfd p[2] = {{master_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents & (POLLERR | POLLNVAL)) return;
            continue;
        }
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            if (receiver_ != nullptr) receiver_(ctx_, buf, size_t(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            return;
        }
    }
}
